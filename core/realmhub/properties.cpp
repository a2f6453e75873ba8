// Domain properties: the computed ones, stored values with their fallbacks, and checked writes.
#include <cstring>
#include <strings.h>

#include "basekit.h"
#include "core/realmhub/realmhub_internal.h"

using namespace realmhub;

namespace {

// Reads and writes the properties of one domain. A read goes first through the names computed from
// the domain's own name, then to the value stored under the domain's key, and last to a fallback
// that depends on the name. A write is checked against kDomainPropertyRules and then sets or
// deletes the stored value. Changing IpAddress also raises the Domains counter, which
// GetDomainFromAddress compares to decide whether its cached addresses still hold.
constexpr std::string_view kUserNameSuffix = "%USERNAME%";

// A computed REG_SZ answer with the buffer-and-length protocol.
BOOL putText(const std::string& text, void* buffer, DWORD* size, DWORD* type) {
    if (type != nullptr)
        *type = REG_SZ;
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (needed > *size) {
        *size = needed;
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, text.c_str(), needed);
    *size = needed;
    return TRUE;
}

// Cuts a trailing "%USERNAME%" (any case), then one trailing separator. A
// mailbox folder once named the per-user folder that way.
void cutUserNameSuffix(std::string& path) {
    // The length test comes first because the unsigned subtraction would wrap on a shorter path.
    // "/var/mail/%USERNAME%" becomes "/var/mail/" and then "/var/mail".
    if (path.size() >= kUserNameSuffix.size() &&
        equalsNoCase(std::string_view(path).substr(path.size() - kUserNameSuffix.size()),
                     kUserNameSuffix))
        path.erase(path.size() - kUserNameSuffix.size());
    if (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
}

void cutUserNameSuffixInPlace(void* buffer, DWORD size) {
    char* text = static_cast<char*>(buffer);
    // The search stays within the bytes the registry returned. Text without a NUL there is left as
    // it is, since building a string from it would read past them.
    const void* end = std::memchr(text, '\0', size);
    if (end == nullptr)
        return;
    std::string path(text);
    cutUserNameSuffix(path);
    // Cutting only ever shortens the text, so the result fits where the old one stood.
    std::memcpy(text, path.c_str(), path.size() + 1);
}

LONG serverMailboxDir(ServerHandle* server, std::string& dir) {
    std::string buffer(4096, '\0');
    // One byte is held back so that the text stays terminated whatever the call writes.
    DWORD size = static_cast<DWORD>(buffer.size() - 1);
    DWORD saved = GetLastError();
    if (!GetMailServerProperty(server, nullptr, "MailInBoxDir", buffer.data(), &size, nullptr)) {
        LONG rc = static_cast<LONG>(GetLastError());
        // The failure travels in the return value, so the last error goes back to what it was
        // before the call.
        SetLastError(saved);
        return rc;
    }
    dir = buffer.c_str();
    cutUserNameSuffix(dir);
    return ERROR_SUCCESS;
}

// A null result means the name has no rule; SetDomainProperty then writes it with whatever type
// the caller gave.
const PropertyRule* findRule(const char* name) {
    for (const PropertyRule* rule = kDomainPropertyRules; rule->Name != nullptr; ++rule) {
        if (strcasecmp(rule->Name, name) == 0)
            return rule;
    }
    return nullptr;
}

BOOL readProperty(DomainHandle* domain, const char* name, void* buffer, DWORD* size, DWORD* type) {
    const std::string stored = domain->Name;
    const bool isDefault = stored.empty();
    // The computed names are answered before the registry is asked, so a stored value of the same
    // name is never returned.
    if (strcasecmp(name, "PostMaster") == 0) {
        std::string host = stored;
        if (isDefault) {
            char defaultName[MV_PATH_SIZE] = {};
            if (!GetDefaultDomainName(domain->Server, defaultName, sizeof defaultName))
                return FALSE;
            host = defaultName;
        }
        return putText("postmaster@" + host, buffer, size, type);
    }
    if (strcasecmp(name, "RegKeyName") == 0)
        return putText(isDefault ? std::string() : std::string(kDomainsKey) + "\\" + stored, buffer,
                       size, type);
    if (strcasecmp(name, "DomainName") == 0)
        return putText(stored, buffer, size, type);
    if (strcasecmp(name, "DomainName2") == 0) {
        if (!isDefault)
            return putText(stored, buffer, size, type);
        char defaultName[MV_DOMAIN_NAME_SIZE] = {};
        if (!GetDefaultDomainName(domain->Server, defaultName, sizeof defaultName))
            return FALSE;
        return putText(defaultName, buffer, size, type);
    }

    const bool isMailboxDir = strcasecmp(name, "MailInBoxDir") == 0;
    // The query overwrites *size, and the fallbacks below need the real size of the buffer.
    const DWORD callerSize = *size;
    LONG rc = RegQueryValueEx(domain->Key, name, nullptr, type, static_cast<BYTE*>(buffer), size);
    if (rc == ERROR_SUCCESS) {
        if (isMailboxDir)
            cutUserNameSuffixInPlace(buffer, *size);
        return TRUE;
    }
    // Only a missing value goes on to the fallbacks. A buffer that is too small ends here with
    // ERROR_MORE_DATA.
    if (rc != ERROR_FILE_NOT_FOUND)
        return fail(rc);
    *size = callerSize;
    if (isMailboxDir) {
        // With a server folder of "/var/mail/%USERNAME%", the domain "Example.org" gets
        // "/var/mail/~example.org" and the default domain "/var/mail".
        std::string dir;
        if (rc = serverMailboxDir(domain->Server, dir); rc != ERROR_SUCCESS)
            return fail(rc);
        // Folders made from domain names are lower case.
        if (!isDefault)
            dir += "/~" + lowerCase(stored);
        return putText(dir, buffer, size, type);
    }
    // When unset, this property reads as 1, where the other stored ones without a fallback of
    // their own read as zero.
    if (strcasecmp(name, "UseSvrAccessKeys") == 0) {
        if (type != nullptr)
            *type = REG_DWORD;
        if (*size < sizeof(DWORD)) {
            *size = sizeof(DWORD);
            return fail(ERROR_MORE_DATA);
        }
        DWORD one = 1;
        std::memcpy(buffer, &one, sizeof one);
        *size = sizeof one;
        return TRUE;
    }
    // Any other unset name succeeds with the whole buffer zeroed and type 0. A stored DWORD of 0
    // reports REG_DWORD instead, so the type tells the two apart.
    std::memset(buffer, 0, *size);
    if (type != nullptr)
        *type = 0;
    return TRUE;
}

} // namespace

extern "C" BOOL GetDomainProperty(DomainHandle* domain, const char* name, void* buffer, DWORD* size,
                                  DWORD* type) {
    return guard(FALSE, [&]() -> BOOL {
        if (!isDomainHandle(domain) || name == nullptr || buffer == nullptr || size == nullptr ||
            std::strchr(name, '\\') != nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        return readProperty(domain, name, buffer, size, type);
    });
}

extern "C" BOOL SetDomainProperty(DomainHandle* domain, DWORD type, const char* name,
                                  const void* data, DWORD dataSize) {
    return guard(FALSE, [&]() -> BOOL {
        if (!isDomainHandle(domain) || name == nullptr || data == nullptr || dataSize == 0 ||
            std::strchr(name, '\\') != nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        // The type is checked before writability: "DomainName" as REG_DWORD gives
        // ERROR_INVALID_PARAMETER, as REG_SZ ERROR_CANTWRITE.
        if (const PropertyRule* rule = findRule(name); rule != nullptr) {
            if (rule->Type != type)
                return fail(ERROR_INVALID_PARAMETER);
            if (!rule->Writable)
                return fail(ERROR_CANTWRITE);
        }
        const bool isAddress = strcasecmp(name, "IpAddress") == 0;
        HKEY product = productKey(domain->Server);
        if (product == nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        // An address and the counter that publishes it land together.
        LONG rc = mv::retryChange([&]() -> LONG {
            Transaction transaction(product);
            LONG step = ERROR_SUCCESS;
            if (isAddress && (step = transaction.begin()) != ERROR_SUCCESS)
                return step;
            // Empty text deletes the value, so the next read takes the fallback; clearing
            // MailInBoxDir returns the domain to the folder derived from the server's. The first
            // byte can be read because a dataSize of 0 was refused above.
            if (type == REG_SZ && *static_cast<const char*>(data) == '\0') {
                step = RegDeleteValue(domain->Key, name);
                // Clearing a value that is not set leaves what was asked for.
                if (step == ERROR_FILE_NOT_FOUND)
                    step = ERROR_SUCCESS;
            } else {
                step = RegSetValueEx(domain->Key, name, 0, type, static_cast<const BYTE*>(data),
                                     dataSize);
            }
            if (step != ERROR_SUCCESS || !isAddress)
                return step;
            // Without a new counter value, address caches already built would go on answering with
            // the old address. Clearing an address that was not set raises it too.
            if (step = bumpDomainsCounter(domain->Server); step != ERROR_SUCCESS)
                return step;
            return transaction.commit();
        });
        if (rc != ERROR_SUCCESS)
            return fail(rc);
        return TRUE;
    });
}
