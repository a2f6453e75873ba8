// AccountPluginConfig: the per-domain auto-creation settings of the account store, in the registry.
#include "plugins/mailbox/cofferplug1/account_config.h"

#include <cstring>

#include "platform/boundary.h"
#include "realmhub.h"

namespace cofferplug1 {
namespace {

// Reads and writes one domain's auto-creation settings in the registry. Load and Save both go
// through openConfig, which asks configPath for the domain's own key path and opens it below the
// product key, so Server and Domain must be set first. Load replaces the three setting fields;
// Save writes them inside one transaction.
constexpr const char* kConfigKey = "NtMailboxConfig";

// "<RegKeyName>\NtMailboxConfig", or the key alone for the default domain.
bool configPath(ServerHandle* server, const std::string& domain, std::string& path) {
    DomainHandle* handle = OpenDomain(server, domain.c_str());
    if (!handle)
        return false;
    char name[MV_PATH_SIZE] = {};
    DWORD size = sizeof name;
    DWORD type = 0;
    const BOOL read = GetDomainProperty(handle, "RegKeyName", name, &size, &type);
    // Taken before CloseDomain, which could overwrite the last error that the caller is to see.
    const DWORD error = GetLastError();
    CloseDomain(handle);
    if (!read) {
        SetLastError(error);
        return false;
    }
    path = name[0] ? std::string(name) + "\\" + kConfigKey : std::string(kConfigKey);
    return true;
}

bool openConfig(ServerHandle* server, const std::string& domain, REGSAM access, mv::RegKey& key) {
    std::string path;
    if (!configPath(server, domain, path))
        return false;
    HKEY product = GetMainProductKey(server);
    if (!product)
        return false;
    // Creates the key when it is absent, even for a read, so a domain that was never configured
    // loads as defaults instead of failing. The call returns its error rather than setting it,
    // hence the SetLastError below.
    const LONG rc =
        RegCreateKeyEx(product, path.c_str(), 0, nullptr, 0, access, nullptr, key.out(), nullptr);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    return true;
}

// A missing value, a wrong type and data larger than four bytes all read as 0, the same as a
// stored 0.
DWORD readDword(HKEY key, const char* name) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        return 0;
    return value;
}

} // namespace

// Fails only when the key cannot be opened, and then leaves the fields untouched; autoCreate in
// the store relies on that to fall back to the defaults.
BOOL AccountPluginConfig::Load() {
    mv::RegKey key;
    if (!openConfig(Server, Domain, KEY_READ, key))
        return FALSE;
    char name[MV_PATH_SIZE] = {};
    // One byte is held back because registry strings may lack a terminator; the zeroed last byte
    // then ends the name.
    DWORD size = sizeof name - 1, type = 0;
    if (RegQueryValueEx(key.get(), "AutoCreateGroupName", nullptr, &type,
                        reinterpret_cast<BYTE*>(name), &size) == ERROR_SUCCESS &&
        type == REG_SZ)
        AutoCreateGroupName = name;
    else
        AutoCreateGroupName.clear();
    AutoCreateGroupType = readDword(key.get(), "AutoCreateGroupType");
    EnableAutoCreate = readDword(key.get(), "EnableAutoCreate") ? TRUE : FALSE;
    return TRUE;
}

BOOL AccountPluginConfig::Save() const {
    mv::RegKey key;
    if (!openConfig(Server, Domain, KEY_ALL_ACCESS, key))
        return FALSE;
    // The three values land together or not at all.
    mv::HiveTransaction transaction(key.get());
    LONG rc = transaction.begin();
    if (rc != ERROR_SUCCESS)
        return mv::fail(static_cast<DWORD>(rc));
    // An empty name is stored as no value at all. Deleting one that is already absent counts as
    // success, or a second save without a group would fail.
    if (AutoCreateGroupName.empty()) {
        rc = RegDeleteValue(key.get(), "AutoCreateGroupName");
        if (rc == ERROR_FILE_NOT_FOUND)
            rc = ERROR_SUCCESS;
    } else {
        // The size includes the terminator: "staff" is written as 6 bytes.
        rc = RegSetValueEx(key.get(), "AutoCreateGroupName", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(AutoCreateGroupName.c_str()),
                           static_cast<DWORD>(AutoCreateGroupName.size() + 1));
    }
    const DWORD type = AutoCreateGroupType;
    const DWORD enable = EnableAutoCreate ? 1 : 0;
    // Each later write runs only while rc is still good, so the first failure is the one reported
    // after the rollback.
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueEx(key.get(), "AutoCreateGroupType", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&type), sizeof type);
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueEx(key.get(), "EnableAutoCreate", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&enable), sizeof enable);
    if (rc != ERROR_SUCCESS) {
        transaction.rollback();
        return mv::fail(static_cast<DWORD>(rc));
    }
    rc = transaction.commit();
    return rc == ERROR_SUCCESS ? TRUE : mv::fail(static_cast<DWORD>(rc));
}

} // namespace cofferplug1
