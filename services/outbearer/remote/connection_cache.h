/*
 * connection_cache.h - the delivery agent's idle SMTP connections, kept
 * after an attempt for the next attempt to the same next hop (its address
 * and port), whatever domain it is for: the messages routed behind those of
 * an attempt go over the connection that carried them instead of a new one.
 *
 * A connection is kept only when it carried a message, is under its limit
 * of messages and the peer has neither closed it nor spoken since; it is
 * taken at most kIdleMilliseconds after it was kept, and checked again when
 * taken. The queue thread closes the ones left longer (with QUIT).
 *
 * Who includes it: remote delivery, the queue thread, the stop and tests.
 *
 * Threads: any; a kept connection belongs to the cache alone until taken.
 */
#ifndef MERVANE_OUTBEARER_REMOTE_CONNECTION_CACHE_H
#define MERVANE_OUTBEARER_REMOTE_CONNECTION_CACHE_H

#include "services/outbearer/queue/domain_queue.h"
#include "services/outbearer/remote/remote.h"

namespace outbearer {

/* ---- Idle connections (connection_cache.cpp) ----------------------------------- */
inline constexpr int kIdleMilliseconds = 2000;

/* Takes the connection: kept when it may be, else closed. NULL ignored. */
void KeepMxConnection(MxConnection* connection);
/* A kept connection to one of the host's addresses on its port, or NULL. */
MxConnection* TakeKeptConnection(const MxHost& host);
/* Closes the connections kept longer than kIdleMilliseconds (every one with
 * all); answers the milliseconds until the next one is due, -1 for none. */
int CloseIdleConnections(bool all);

} // namespace outbearer

#endif
