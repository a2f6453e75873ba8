/*
 * counters.h - the management server's counter block
 * "Postwarden_COUNTER_BLOCK": 16 bytes of 32-bit words, read by other
 * processes: the header word 16, connections accepted since the start,
 * connections open now, and refused logins since the start.
 *
 * Who includes it: Postwarden's hooks and sessions. Threads: any; every
 * change is copied into the block under the one lock of the framework's
 * counter_block, so a reader sees whole words. Without a block the counts
 * go on in memory.
 */
#ifndef MERVANE_POSTWARDEN_COUNTERS_H
#define MERVANE_POSTWARDEN_COUNTERS_H

#include "helmhub.h"

namespace postwarden {

constexpr DWORD kCounterBlockBytes = 16;

void CountersStart(ServerHandle* server);
void CountersStop();
void CountConnectionAccepted();
void CountConnectionOpen();
void CountConnectionClosed();
void CountLogonFailure();

} // namespace postwarden

#endif
