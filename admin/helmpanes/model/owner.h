/*
 * owner.h - who may edit the fields that decide what runs with the
 * installation's rights: a mailbox's agent command and privilege, a list's
 * commands, the server's incoming-mail command. Those run as the services'
 * user, so only that user (or root) may set them; every other console shows
 * them read-only.
 *
 * Who includes it: Helmpanes' sheets and dialogs. Threads: any.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_OWNER_H
#define MERVANE_ADMIN_HELMPANES_MODEL_OWNER_H

#include "helmhub.h"

namespace helmpanes {

// True when the effective user owns the root folder or is root, for this
// machine's server; false for another machine's, whose owner this process
// cannot check.
bool MayActAsInstallationOwner(ServerHandle* server);

} // namespace helmpanes

#endif
