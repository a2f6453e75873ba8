/*
 * service.h - the delivery agent as a service: its name, its performance
 * counters and the start's own steps. The server handle the start opens is
 * the service's own; every part of the agent is handed it.
 *
 * Who includes it: the sources of services/outbearer that count or log a
 * mailbox deletion, and their tests.
 *
 * Threads: the counters are updated from any thread.
 */
#ifndef MERVANE_OUTBEARER_SERVICE_H
#define MERVANE_OUTBEARER_SERVICE_H

#include <cstdint>

#include "helmhub.h"

namespace outbearer {

inline constexpr const char* kServiceName = "Outbearer";

/* ---- Counters (counters.cpp) ------------------------------------------- */
void CountMessageSent();
void CountLocalDelivery();
void AddBytesSent(uint64_t bytes);
void AdjustActiveConnections(int delta);
/* The block as last written, for tests: sent, local, bytes, connections. */
void CounterValues(uint32_t* sent, uint32_t* local, uint64_t* bytes, uint32_t* active);

/* ---- Service (service.cpp, counters.cpp) ------------------------------------ */
BOOL LogMailboxDeletionReason(const char* directory, DWORD reason);
void DumpDomainTable();

} // namespace outbearer

#endif
