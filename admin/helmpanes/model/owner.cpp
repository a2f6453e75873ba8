// Whether this process may act as the installation's owner.
#include "admin/helmpanes/model/owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/root.h"

namespace helmpanes {

bool MayActAsInstallationOwner(ServerHandle* server) {
    if (server == nullptr || !IsLocalMachine(server))
        return false;
    uid_t me = geteuid();
    if (me == 0)
        return true;
    struct stat st {};
    return stat(MvGetRoot(), &st) == 0 && st.st_uid == me;
}

} // namespace helmpanes
