// The path of a store plug-in's per-domain settings key, from the domain's RegKeyName.
#include "plugins/mailbox/shared/domain_plugin_key.h"

#include <cstring>

#include "realmhub.h"

namespace mailboxplugin {

bool GetDomainPluginKeyPath(ServerHandle* server, const char* domain, const char* pluginKey,
                            std::string& path) {
    DomainHandle* handle = OpenDomain(server, domain != nullptr ? domain : "");
    if (handle == nullptr)
        return false;
    char keyName[261] = "";
    DWORD size = sizeof keyName;
    DWORD type = 0;
    BOOL ok = GetDomainProperty(handle, "RegKeyName", keyName, &size, &type);
    // Saved before CloseDomain, which may change the last error, and put back below for the
    // caller.
    DWORD error = GetLastError();
    CloseDomain(handle);
    if (!ok) {
        SetLastError(error);
        return false;
    }
    // Guarantees a terminator even if the property filled the whole buffer.
    keyName[sizeof keyName - 1] = '\0';
    path = keyName;
    // "Dom" and "Plug" give "Dom\Plug"; an empty key name gives just "Plug", without a leading
    // backslash.
    if (!path.empty())
        path += '\\';
    path += pluginKey;
    return true;
}

} // namespace mailboxplugin
