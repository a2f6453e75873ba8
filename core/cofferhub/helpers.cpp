// Name rules, domain look-ups and the mailbox property table shared by the manager's sources.
#include <cctype>
#include <cstring>

#include "cofferhub_internal.h"

namespace cofferhub {

// The row with the null name ends the table, so a new property goes above it.
const PropertyRule kMailboxProperties[] = {
    {"FullName", REG_SZ, 1},
    {"ForwardTo", REG_SZ, 1},
    {"DontDeliver", REG_DWORD, 1},
    {"EnableAutoReply", REG_DWORD, 1},
    {"ReplyOnce", REG_DWORD, 1},
    {"EchoMessage", REG_DWORD, 1},
    {"ReplyFrom", REG_SZ, 1},
    {"NoReplyTo", REG_MULTI_SZ, 1},
    {"Message", REG_SZ, 1},
    {"MailboxDirectory", REG_SZ, 0},
    {"Privilege", REG_DWORD, 1},
    {"CommandLine", REG_SZ, 1},
    {"Trusted", REG_DWORD, 1},
    {"QuotaLimit", REG_DWORD, 1},
    {"QuotaTrigger", REG_DWORD, 1},
    {"QuotaMsgSize", REG_DWORD, 1},
    {"MessageLife", REG_DWORD, 1},
    {"MailboxLife", REG_DWORD, 1},
    {"UserType", REG_DWORD, 1},
    {"QuotaNoMsgs", REG_DWORD, 1},
    {"QuotaTotSize", REG_DWORD, 1},
    {"QuotaLimitTime", REG_DWORD, 1},
    {"QuotaTriggerTime", REG_DWORD, 1},
    {"QuotaLastChecked", REG_DWORD, 1},
    {"MbxCreationDate", REG_DWORD, 1},
    {"MbxLastAccClient", REG_DWORD, 1},
    {"MailboxName", REG_SZ, 0},
    {"MailboxDomain", REG_SZ, 0},
    {"MailboxDomain2", REG_SZ, 0},
    {"RealMailbox", REG_SZ, 0},
    {"MbxAccessKeys", REG_SZ, 1},
    {"UseDomainAccessKeys", REG_DWORD, 1},
    {"ReplyOnlyIfToMe", REG_DWORD, 1},
    {nullptr, 0, 0},
};

// A backslash is refused because the name is joined into a hive path: "a\b" would reach a key one
// level further down instead of one mailbox key.
bool validOpenName(const char* name) {
    return name != nullptr && name[0] != '\0' && name[0] != '~' &&
           std::strchr(name, '\\') == nullptr;
}

bool validCreateName(ServerHandle* server, const char* name) {
    if (!validOpenName(name))
        return false;
    size_t length = std::strlen(name);
    if (length > kMaxMailboxName || !MvIsSafeComponent(name))
        return false;
    // The cast to unsigned char matters: std::isalnum has no defined result for a negative char,
    // which a byte above 127 can be.
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_')
            return false;
    }
    // Long names depend on the hive's format: 32 characters pass under any version, 33 need
    // RegistryFormatVersion 3 or higher, and a server without that value counts as 0.
    if (length > 32 && serverDword(server, "RegistryFormatVersion", 0) < 3)
        return false;
    return true;
}

// Looser than validCreateName: neither its letter, digit and punctuation set nor its format
// version test applies here.
bool validCreatePswName(const char* name) {
    return validOpenName(name) && std::strlen(name) <= kMaxMailboxName && MvIsSafeComponent(name);
}

bool domainStoredName(DomainHandle* domain, std::string& name) {
    char buffer[MV_DOMAIN_NAME_SIZE] = "";
    DWORD size = sizeof buffer;
    if (!GetDomainProperty(domain, "DomainName", buffer, &size, nullptr))
        return false;
    name.assign(buffer, strnlen(buffer, sizeof buffer));
    return true;
}

// The result is relative to the product key: a RegKeyName of "D\E" gives "D\E\MailUsers", an empty
// one gives plain "MailUsers".
bool mailUsersPath(DomainHandle* domain, std::string& path) {
    char buffer[MV_PATH_SIZE + MV_DOMAIN_NAME_SIZE] = "";
    DWORD size = sizeof buffer;
    if (!GetDomainProperty(domain, "RegKeyName", buffer, &size, nullptr))
        return false;
    path.assign(buffer, strnlen(buffer, sizeof buffer));
    if (!path.empty())
        path += "\\";
    path += "MailUsers";
    return true;
}

// The last error is put back after the read, so looking up an optional setting cannot overwrite a
// code the caller still has to report. The fallback stands in for any failed read, not just for a
// missing value.
DWORD serverDword(ServerHandle* server, const char* name, DWORD fallback) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD saved = GetLastError();
    BOOL ok = GetMailServerProperty(server, nullptr, name, &value, &size, nullptr);
    SetLastError(saved);
    return ok ? value : fallback;
}

// The name is put in lower case, so "Bob" and "bob" share one folder. With MailInBoxDir "/mail/"
// and the name "Bob" the trailing slash is trimmed and the path becomes "/mail/bob".
bool mailboxDirectory(ServerHandle* server, const std::string& domain, const char* name,
                      std::string& path) {
    if (!MvIsSafeComponent(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // An empty folder here would put the mailbox at the file-system root.
    DomainRef ref(OpenDomain(server, domain.c_str()));
    if (ref.get() == nullptr)
        return false;
    char folder[MV_PATH_SIZE * 2] = "";
    DWORD size = sizeof folder;
    if (!GetDomainProperty(ref.get(), "MailInBoxDir", folder, &size, nullptr))
        return false;
    std::string dir(folder, strnlen(folder, sizeof folder));
    if (dir.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    path = dir + "/" + lowerCase(name);
    // A path of exactly MAX_PATH characters still passes. path has already been overwritten when
    // this fails, so callers must go by the result.
    if (path.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

} // namespace cofferhub
