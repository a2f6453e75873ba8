// A manager's first start: the domain manager it stands on, at the same interface version.
#include "core/pluginhost/plugin_host.h"
#include "realmhub.h"

namespace pluginhost {

BOOL startDomainManager(DWORD mismatchError) {
    ManagerInitBlock domains{};
    domains.Size = MANAGER_INIT_BLOCK_SIZE;
    domains.RequestedVersion = MANAGER_INTERFACE_VERSION;
    if (!InitDomainManager(&domains))
        return FALSE;
    if (domains.Version != MANAGER_INTERFACE_VERSION) {
        TermDomainManager();
        if (mismatchError != 0)
            SetLastError(mismatchError);
        return FALSE;
    }
    return TRUE;
}

} // namespace pluginhost
