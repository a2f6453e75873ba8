// The open domain of a property sheet, its free addresses and its synonyms.
#include "admin/helmpanes/model/domain.h"

#include <cstring>
#include <strings.h>

#include "basekit.h"

namespace helmpanes {

// Holds one domain handle for typed reads and writes, beside free functions that need just the
// server handle. The constructor settles the name and whether it means the default domain but
// opens nothing, so open must succeed before a value is read or written. reopen swaps the handle
// for a fresh one, and the destructor closes whichever is held. The address and synonym functions
// share no state with the record.
DomainRecord::DomainRecord(ServerHandle* server, const char* name)
    : server_(server), name_(name != nullptr ? name : "") {
    isDefault_ = name_.empty();
    if (!isDefault_) {
        char defaultName[258] = {};
        isDefault_ = GetDefaultDomainName(server, defaultName, 257) &&
                     strcasecmp(defaultName, name_.c_str()) == 0;
    }
}

DomainRecord::~DomainRecord() {
    if (domain_ != nullptr)
        CloseDomain(domain_);
}

bool DomainRecord::open() {
    domain_ = OpenDomain(server_, name_.c_str());
    return domain_ != nullptr;
}

bool DomainRecord::reopen() {
    // The old handle is closed first and domain_ is overwritten right after, so a failed reopen
    // leaves null and the destructor cannot close the old handle a second time.
    if (domain_ != nullptr)
        CloseDomain(domain_);
    domain_ = OpenDomain(server_, name_.c_str());
    return domain_ != nullptr;
}

std::string DomainRecord::readString(const char* name) const {
    std::vector<char> buffer(513, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The call is told one byte less than the buffer holds, which keeps a zero behind the
        // text. If 700 bytes are asked for, the second pass has a buffer of 711 and offers 710.
        DWORD size = static_cast<DWORD>(buffer.size() - 1), type = 0;
        if (GetDomainProperty(domain_, name, buffer.data(), &size, &type))
            return type == REG_SZ ? std::string(buffer.data()) : std::string();
        if (GetLastError() != ERROR_MORE_DATA)
            break;
        buffer.assign(size + 11, '\0');
    }
    return {};
}

DWORD DomainRecord::readDword(const char* name) const {
    DWORD value = 0, size = sizeof value, type = 0;
    if (!GetDomainProperty(domain_, name, &value, &size, &type))
        return 0;
    // A value not stored answers its default (UseSvrAccessKeys 1) or 0.
    return type == REG_DWORD || type == 0 ? value : 0;
}

bool DomainRecord::writeString(const char* name, const std::string& text) const {
    return SetDomainProperty(domain_, REG_SZ, name, text.c_str(),
                             static_cast<DWORD>(text.size() + 1)) != FALSE;
}

bool DomainRecord::writeDword(const char* name, DWORD value) const {
    return SetDomainProperty(domain_, REG_DWORD, name, &value, sizeof value) != FALSE;
}

std::vector<std::string> FreeIpAddresses(ServerHandle* server) {
    std::vector<std::string> free;
    char* list = GetIpAddressList(GetLocalMachineKey(server));
    if (list == nullptr)
        return free;
    // The list is a run of zero-terminated strings closed by an empty one, so each step skips a
    // text and its zero.
    for (const char* address = list; *address != '\0'; address += std::strlen(address) + 1) {
        char domain[258] = {};
        // An address some domain uses (this one included) is not offered.
        if (!GetDomainFromAddress(server, address, domain, 257))
            free.emplace_back(address);
    }
    GlobalFree(list);
    return free;
}

bool ListSynonyms(ServerHandle* server, const std::string& domain,
                  std::vector<std::string>* synonyms) {
    synonyms->clear();
    DomainEnumeration* names = StartDomainSynonymEnumeration(server, domain.c_str());
    if (names == nullptr)
        return false;
    for (;;) {
        char name[258] = {};
        // Passed by pointer as the room available, so it is set afresh for each name.
        DWORD length = 257;
        if (!FindNextDomain(names, name, &length))
            break;
        if (name[0] != '\0')
            synonyms->emplace_back(name);
    }
    CloseDomainEnumeration(names);
    return true;
}

SynonymRefusal CheckNewSynonym(ServerHandle* server, const std::string& synonym,
                               std::string* target) {
    char found[258] = {};
    // An empty answer stands for the default domain, whose name is then looked up; target stays
    // empty if that lookup fails.
    auto named = [&](const char* text) {
        *target = text;
        if (target->empty()) {
            char defaultName[258] = {};
            if (GetDefaultDomainName(server, defaultName, 257))
                *target = defaultName;
        }
    };
    if (ConvertDomainSynonym(server, synonym.c_str(), found, 257)) {
        named(found);
        return SynonymRefusal::AlreadySynonym;
    }
    if (IsDomainInSynonymMask(server, synonym.c_str(), found, 257)) {
        named(found);
        return SynonymRefusal::InMask;
    }
    // Opening serves as the existence test, and the handle is closed at once. It comes last, so a
    // name that is already a synonym or covered by a mask gets that more exact refusal.
    if (DomainHandle* existing = OpenDomain(server, synonym.c_str())) {
        CloseDomain(existing);
        *target = synonym;
        return SynonymRefusal::DomainExists;
    }
    return SynonymRefusal::None;
}

} // namespace helmpanes
