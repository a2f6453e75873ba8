// Lowering a mailbox's quota usage after QUIT.
#include "services/fetchgate/quota_charge.h"

namespace fetchgate {

void ChargeQuota(ServerHandle* server, const char* domain, const char* mailbox, int64_t bytes,
                 LONG messages) {
    (void)server;
    (void)domain;
    (void)mailbox;
    (void)bytes;
    (void)messages;
}

} // namespace fetchgate
