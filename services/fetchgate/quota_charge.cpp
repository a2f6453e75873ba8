// Lowering a mailbox's quota usage after QUIT.
#include "services/fetchgate/quota_charge.h"

#include <climits>

#include "postkit_quota.h"

namespace fetchgate {

void ChargeQuota(ServerHandle* server, const char* domain, const char* mailbox, int64_t bytes,
                 LONG messages) {
    // The counters take 32-bit changes: larger sums go in steps, rounded to
    // whole kilobytes each so the steps add up as one change would.
    constexpr int64_t kStep = (INT32_MAX / 1024) * 1024;
    while (bytes > kStep || bytes < -kStep) {
        int64_t step = bytes > 0 ? kStep : -kStep;
        QtaUpdate(server, domain, mailbox, static_cast<LONG>(step), 0);
        bytes -= step;
    }
    QtaUpdate(server, domain, mailbox, static_cast<LONG>(bytes), messages);
}

} // namespace fetchgate
