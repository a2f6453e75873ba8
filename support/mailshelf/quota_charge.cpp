// Quota charging: a mailbox's usage changed by any amount, in the steps QtaUpdate takes.
#include "mailshelf.h"

#include <climits>

#include "postkit_quota.h"

extern "C" void ShelfChargeQuota(ServerHandle* server, const char* domain, const char* mailbox,
                                 LONGLONG bytes, LONG messages) {
    // Steps of whole kilobytes, so they add up as one change would.
    constexpr LONGLONG kStep = (INT32_MAX / 1024) * 1024;
    while (bytes > kStep || bytes < -kStep) {
        LONGLONG step = bytes > 0 ? kStep : -kStep;
        QtaUpdate(server, domain, mailbox, static_cast<LONG>(step), 0);
        bytes -= step;
    }
    QtaUpdate(server, domain, mailbox, static_cast<LONG>(bytes), messages);
}
