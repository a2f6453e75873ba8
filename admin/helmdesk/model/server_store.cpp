// The store of registered servers under the user's settings key.
#include "admin/helmdesk/model/server_store.h"

#include "core/regkey/registry_key.h"

namespace helmdesk {

namespace {

// Returns true for a null or empty name, having set error 87 as the last error, so a caller can
// return FALSE at once without touching the registry.
bool emptyName(const char* name) {
    if (name != nullptr && *name != '\0')
        return false;
    SetLastError(ERROR_INVALID_PARAMETER);
    return true;
}

} // namespace

BOOL RegisterServer(const char* name) {
    if (emptyName(name))
        return FALSE;
    // The store key is created if absent, so the very first registration on a fresh profile works.
    CRegistryKey store;
    if (!store.Create(HKEY_CURRENT_USER, kRegisteredServersKey, KEY_ALL_ACCESS))
        return FALSE;
    CRegistryKey server;
    BOOL created = FALSE;
    if (!server.Create(store, name, KEY_ALL_ACCESS, &created))
        return FALSE;
    // Creating a key that exists simply opens it, so only this flag tells a new name from a
    // registered one. Registering "mail1" twice gives TRUE, then FALSE with 183, and leaves the
    // existing comment alone.
    if (!created) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    return TRUE;
}

BOOL SetServerComment(const char* name, const char* comment) {
    if (emptyName(name))
        return FALSE;
    CRegistryKey server;
    // Open, not Create: commenting on an unregistered name must fail rather than register it.
    if (!server.Open(HKEY_CURRENT_USER, (std::string(kRegisteredServersKey) + "\\" + name).c_str(),
                     KEY_ALL_ACCESS))
        return FALSE;
    return server.SetStringValue("Comment", comment != nullptr ? comment : "");
}

BOOL DeregisterServer(const char* name) {
    if (emptyName(name))
        return FALSE;
    CRegistryKey store;
    if (!store.Create(HKEY_CURRENT_USER, kRegisteredServersKey, KEY_ALL_ACCESS))
        return FALSE;
    return store.DeleteSubKey(name, FALSE);
}

std::vector<RegisteredServer> EnumerateRegisteredServers() {
    std::vector<RegisteredServer> servers;
    CRegistryKey store;
    // A store that cannot be opened gives an empty list, which the caller cannot tell from having
    // no servers.
    if (!store.Create(HKEY_CURRENT_USER, kRegisteredServersKey, KEY_ALL_ACCESS))
        return servers;
    DWORD index = 0;
    store.BeginEnum(index);
    std::string name;
    while (store.EnumSubKey(index, name)) {
        CRegistryKey server;
        if (!server.Open(store, name.c_str(), KEY_ALL_ACCESS))
            break;
        RegisteredServer row{name, ""};
        // A server without a readable comment still gets its row.
        if (!server.QueryStringValue("Comment", row.comment))
            row.comment.clear();
        servers.push_back(std::move(row));
    }
    return servers;
}

} // namespace helmdesk
