/*
 * quota_charge.h - how the POP3 server lowers a mailbox's quota usage after
 * QUIT removed messages.
 *
 * Who includes it: Fetchgate's sources. Any thread. Errors are not
 * reported: the messages are gone whatever the counters say.
 */
#ifndef MERVANE_FETCHGATE_QUOTA_CHARGE_H
#define MERVANE_FETCHGATE_QUOTA_CHARGE_H

#include <cstdint>

#include "helmhub.h"

namespace fetchgate {

// Adds bytes and messages (negative: removed) to the usage of the mailbox.
void ChargeQuota(ServerHandle* server, const char* domain, const char* mailbox, int64_t bytes,
                 LONG messages);

} // namespace fetchgate

#endif
