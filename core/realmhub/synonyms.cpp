// Domain synonyms and synonym masks: the values of the DomainSynonyms key.
#include <cstring>
#include <vector>

#include "basekit.h"
#include "core/realmhub/realmhub_internal.h"

namespace realmhub {

namespace {

// One value of a key by index: its name, its data as text and its type.
LONG enumValue(HKEY key, DWORD index, std::string& name, std::string& data, DWORD& type) {
    std::vector<char> nameBuffer(MV_REG_MAX_VALUE_NAME + 1);
    DWORD nameLength = static_cast<DWORD>(nameBuffer.size());
    DWORD size = 0;
    LONG rc =
        RegEnumValue(key, index, nameBuffer.data(), &nameLength, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS)
        return rc;
    std::vector<char> dataBuffer(size + 1, '\0');
    nameLength = static_cast<DWORD>(nameBuffer.size());
    rc = RegEnumValue(key, index, nameBuffer.data(), &nameLength, nullptr, &type,
                      reinterpret_cast<BYTE*>(dataBuffer.data()), &size);
    if (rc != ERROR_SUCCESS)
        return rc;
    name.assign(nameBuffer.data(), nameLength);
    data = dataBuffer.data(); // up to the first NUL
    return ERROR_SUCCESS;
}

LONG openSynonyms(ServerHandle* server, REGSAM access, HKEY* key) {
    HKEY product = productKey(server);
    if (product == nullptr)
        return ERROR_INVALID_PARAMETER;
    return RegCreateKeyEx(product, kSynonymsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                          nullptr, key, nullptr);
}

// Runs one change of the synonyms, its reads and its writes, as one change
// group: a local hive holds other writers off meanwhile, another machine's
// makes it only if what it read still holds (else it runs again).
template <class F> LONG changeSynonyms(ServerHandle* server, F&& change) {
    return mv::changeIn(productKey(server), [&](Transaction&) -> LONG { return change(); });
}

// Whether the domain of a handle is still there: a synonym of one destroyed
// meanwhile would name nothing.
LONG checkDomainThere(DomainHandle* domain) {
    Key key;
    LONG rc = openDomainKey(domain->Server, domain->Name, KEY_READ, key.out());
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_NO_SUCH_DOMAIN : rc;
}

} // namespace

LONG convertSynonym(ServerHandle* server, const char* synonym, std::string& target) {
    target.clear();
    if (LONG rc = checkSynonymFormat(server); rc != ERROR_SUCCESS)
        return rc;
    Key key;
    LONG rc = RegOpenKeyEx(productKey(server), kSynonymsKey, 0, KEY_READ, key.out());
    if (rc == ERROR_FILE_NOT_FOUND)
        return ERROR_NO_SUCH_DOMAIN;
    if (rc != ERROR_SUCCESS)
        return rc;
    char data[MV_DOMAIN_NAME_SIZE + 1] = {};
    DWORD size = MV_DOMAIN_NAME_SIZE;
    DWORD type = 0;
    rc = RegQueryValueEx(key.get(), synonym, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    if (rc == ERROR_FILE_NOT_FOUND)
        return ERROR_NO_SUCH_DOMAIN;
    if (rc != ERROR_SUCCESS)
        return rc;
    if (type != REG_SZ)
        return ERROR_INVALID_DATATYPE;
    target = data;
    return ERROR_SUCCESS;
}

LONG matchSynonymMask(ServerHandle* server, const char* domain, std::string& lastTarget) {
    if (LONG rc = checkSynonymFormat(server); rc != ERROR_SUCCESS)
        return rc;
    Key key;
    if (LONG rc = openSynonyms(server, KEY_READ, key.out()); rc != ERROR_SUCCESS)
        return rc;
    std::string name;
    std::string data;
    for (DWORD index = 0;; ++index) {
        DWORD type = 0;
        if (LONG rc = enumValue(key.get(), index, name, data, type); rc != ERROR_SUCCESS)
            return rc;
        lastTarget = data;
        // Exact synonyms are never masks.
        if (name.find('*') != std::string::npos && MatchWildcard(domain, name.c_str()))
            return ERROR_SUCCESS;
    }
}

LONG removeSynonymsOf(ServerHandle* server, const std::string& domain) {
    Key key;
    LONG rc = RegOpenKeyEx(productKey(server), kSynonymsKey, 0, KEY_ALL_ACCESS, key.out());
    if (rc == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS)
        return rc;
    std::string name;
    std::string data;
    for (DWORD index = 0;;) {
        DWORD type = 0;
        rc = enumValue(key.get(), index, name, data, type);
        if (rc == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS)
            return rc;
        if (type == REG_SZ && equalsNoCase(data, domain)) {
            // The later values move down onto this index.
            if (rc = RegDeleteValue(key.get(), name.c_str()); rc != ERROR_SUCCESS)
                return rc;
            continue;
        }
        ++index;
    }
}

// What a synonym call checks first: a live domain handle of an open server,
// a synonym given, and a store whose format has synonyms.
LONG checkSynonymCall(DomainHandle* domain, const char* synonym) {
    if (!isDomainHandle(domain) || synonym == nullptr || *synonym == '\0' ||
        productKey(domain->Server) == nullptr)
        return ERROR_INVALID_PARAMETER;
    return checkSynonymFormat(domain->Server);
}

} // namespace realmhub

using namespace realmhub;

extern "C" BOOL IsDomainInSynonymMask(ServerHandle* server, const char* domain, char* target,
                                      DWORD targetSize) {
    return guard(FALSE, [&]() -> BOOL {
        if (productKey(server) == nullptr || domain == nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        std::string found;
        LONG rc = matchSynonymMask(server, domain, found);
        if (target != nullptr && targetSize > 0 && (rc == ERROR_SUCCESS || !found.empty()))
            CopyStringBounded(target, found.c_str(), targetSize);
        return rc == ERROR_SUCCESS ? TRUE : fail(rc);
    });
}

extern "C" BOOL CreateDomainSynonym(DomainHandle* domain, const char* synonym) {
    return guard(FALSE, [&]() -> BOOL {
        if (LONG rc = checkSynonymCall(domain, synonym); rc != ERROR_SUCCESS)
            return fail(rc);
        ServerHandle* server = domain->Server;
        if (std::strlen(synonym) >= MV_DOMAIN_NAME_SIZE || !IsValidDomainMask(synonym) ||
            !labelsWellFormed(synonym))
            return fail(ERROR_INVALID_DOMAINNAME);
        // The name found free and the domain found there are read in the
        // change that writes the synonym: it is made only while both hold.
        LONG rc = changeSynonyms(server, [&]() -> LONG {
            if (LONG step = checkDomainThere(domain); step != ERROR_SUCCESS)
                return step;
            DomainHandle* taken = nullptr;
            LONG step = openDomain(server, synonym, &taken);
            if (step == ERROR_SUCCESS) {
                closeDomain(taken);
                return ERROR_DOMAIN_EXISTS;
            }
            // A mask is not a valid domain name, so it never opens.
            if (step != ERROR_NO_SUCH_DOMAIN && step != ERROR_INVALID_DOMAINNAME)
                return step;
            Key key;
            if (step = openSynonyms(server, KEY_ALL_ACCESS, key.out()); step != ERROR_SUCCESS)
                return step;
            return RegSetValueEx(key.get(), synonym, 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(domain->Name),
                                 static_cast<DWORD>(std::strlen(domain->Name) + 1));
        });
        return rc == ERROR_SUCCESS ? TRUE : fail(rc);
    });
}

extern "C" BOOL IsSynonymWithinDomain(DomainHandle* domain, const char* synonym) {
    return guard(FALSE, [&]() -> BOOL {
        if (!isDomainHandle(domain) || synonym == nullptr || *synonym == '\0')
            return fail(ERROR_INVALID_PARAMETER);
        std::string own = domain->Name;
        if (own.empty()) {
            if (LONG rc = readDefaultDomainName(domain->Server, own); rc != ERROR_SUCCESS)
                return fail(rc);
            if (own.empty())
                return fail(ERROR_NO_SUCH_DOMAIN);
        }
        std::string name = synonym;
        if (equalsNoCase(name, own))
            return TRUE;
        // Whatever stands before ".<own>" (masks included), the name ends in
        // it, so it matches nothing outside the domain.
        std::string tail = "." + own;
        return name.size() > tail.size() &&
               equalsNoCase(std::string_view(name).substr(name.size() - tail.size()), tail);
    });
}

extern "C" BOOL DestroyDomainSynonym(DomainHandle* domain, const char* synonym) {
    return guard(FALSE, [&]() -> BOOL {
        if (LONG rc = checkSynonymCall(domain, synonym); rc != ERROR_SUCCESS)
            return fail(rc);
        ServerHandle* server = domain->Server;
        // The synonym is deleted only while it still names this domain.
        LONG rc = changeSynonyms(server, [&]() -> LONG {
            Key key;
            LONG step =
                RegOpenKeyEx(productKey(server), kSynonymsKey, 0, KEY_ALL_ACCESS, key.out());
            if (step == ERROR_FILE_NOT_FOUND)
                return ERROR_NO_SUCH_DOMAIN;
            if (step != ERROR_SUCCESS)
                return step;
            char data[MV_DOMAIN_NAME_SIZE + 1] = {};
            DWORD size = MV_DOMAIN_NAME_SIZE;
            step = RegQueryValueEx(key.get(), synonym, nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(data), &size);
            if (step == ERROR_FILE_NOT_FOUND)
                return ERROR_NO_SUCH_DOMAIN;
            // Longer than any stored name: it names another domain.
            if (step == ERROR_MORE_DATA ||
                (step == ERROR_SUCCESS && !equalsNoCase(data, domain->Name)))
                return ERROR_INVALID_DATA;
            if (step != ERROR_SUCCESS)
                return step;
            step = RegDeleteValue(key.get(), synonym);
            return step == ERROR_FILE_NOT_FOUND ? ERROR_NO_SUCH_DOMAIN : step;
        });
        return rc == ERROR_SUCCESS ? TRUE : fail(rc);
    });
}

extern "C" BOOL ConvertDomainSynonym(ServerHandle* server, const char* synonym, char* out,
                                     DWORD outSize) {
    return guard(FALSE, [&]() -> BOOL {
        if (productKey(server) == nullptr || synonym == nullptr || *synonym == '\0')
            return fail(ERROR_INVALID_PARAMETER);
        if (out != nullptr && outSize > 0)
            *out = '\0';
        std::string target;
        if (LONG rc = convertSynonym(server, synonym, target); rc != ERROR_SUCCESS)
            return fail(rc);
        if (out == nullptr)
            return TRUE;
        if (target.size() + 1 > outSize)
            return fail(ERROR_BUFFER_OVERFLOW);
        std::memcpy(out, target.c_str(), target.size() + 1);
        return TRUE;
    });
}
