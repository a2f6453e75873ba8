// GetAliasFor: an address looked up in the alias table as the routers do, after synonym mapping.
#include <cstring>
#include <string>
#include <vector>

#include "basekit.h"
#include "platform/ascii.h"
#include "postkit_requests.h"
#include "realmhub.h"

namespace {

// The real domain of a synonym or synonym mask, or the domain as given.
std::string realDomain(ServerHandle* server, const char* domain) {
    char mapped[MV_DOMAIN_NAME_SIZE] = "";
    if (ConvertDomainSynonym(server, domain, mapped, sizeof mapped) ||
        IsDomainInSynonymMask(server, domain, mapped, sizeof mapped))
        return std::string(mapped, strnlen(mapped, sizeof mapped));
    return domain;
}

// Empty for the default domain (and for no domain).
std::string withoutDefault(const std::string& domain, const std::string& defaultDomain) {
    return mv::ascii::equalsNoCase(domain, defaultDomain) ? std::string() : domain;
}

// The first record of an alias pattern holding an address, matched against the address.
bool aliasMatches(const char* pattern, const AddressRecord& address,
                  const std::string& defaultDomain) {
    AddressRecord* list = ParseAddressMaskList(pattern);
    bool match = false;
    if (list != nullptr) {
        AddressRecord mask = *list;
        std::string domain =
            withoutDefault(mask.Domain != nullptr ? mask.Domain : "", defaultDomain);
        mask.Domain = domain.empty() ? nullptr : domain.data();
        match = IsAddressInMask(&address, &mask) != FALSE;
        FreeAddressList(list);
    }
    return match;
}

} // namespace

extern "C" BOOL GetAliasFor(ServerHandle* server, const AliasMappingNode* list,
                            const char* localPart, const char* domain, char* out, DWORD outSize) {
    if (out != nullptr && outSize > 0)
        out[0] = '\0';
    if (localPart == nullptr)
        return FALSE;
    // The managers' own errors are not this function's to report.
    const DWORD saved = GetLastError();
    std::string wanted = domain != nullptr ? domain : "";
    if (!wanted.empty())
        wanted = realDomain(server, wanted.c_str());
    char defaultName[MV_DOMAIN_NAME_SIZE] = "";
    if (!GetDefaultDomainName(server, defaultName, sizeof defaultName))
        defaultName[0] = '\0';
    const std::string defaultDomain(defaultName, strnlen(defaultName, sizeof defaultName));
    wanted = withoutDefault(wanted, defaultDomain);

    std::string local = localPart;
    AddressRecord address{};
    address.LocalPart = local.data();
    address.Domain = wanted.empty() ? nullptr : wanted.data();
    const AliasMappingNode* match = nullptr;
    for (const AliasMappingNode* node = list; node != nullptr && match == nullptr;
         node = node->Next)
        if (aliasMatches(node->Alias, address, defaultDomain))
            match = node;
    SetLastError(saved);
    if (match == nullptr)
        return FALSE;
    if (out == nullptr)
        return TRUE;

    const char* target = match->MappedTo;
    std::string result;
    if (target[0] == '*') {
        std::vector<char> quoted(2 * local.size() + 8);
        QuoteLocalPart(local.c_str(), quoted.data(), static_cast<DWORD>(quoted.size()));
        result = quoted.data();
        result += target + 1;
    } else {
        result = target;
    }
    // A cut target would be another address, and a router would deliver to it.
    if (result.size() + 1 > outSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(out, result.c_str(), result.size() + 1);
    return TRUE;
}
