/*
 * service.h - the delivery agent as a service: its name, the server handle
 * its threads share, its performance counters and the start's own steps.
 *
 * Who includes it: the sources of services/outbearer that count, log a
 * mailbox deletion or reach the server handle, and their tests.
 *
 * Threads: Server is set by the start before any thread of the agent runs
 * and cleared after they end; the counters are updated from any thread.
 */
#ifndef MERVANE_OUTBEARER_SERVICE_H
#define MERVANE_OUTBEARER_SERVICE_H

#include <cstdint>

#include "helmhub.h"

namespace outbearer {

inline constexpr const char* kServiceName = "Outbearer";

/* The server handle every thread of the agent uses (set by the start). */
extern ServerHandle* Server;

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
