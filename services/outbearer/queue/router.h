/*
 * router.h - the delivery agent's router: the spool folders, crash recovery
 * before the first pass, and the sweeps that take each message out of
 * "incoming" into the domain, local and list queues (aliases resolved,
 * failures bounced).
 *
 * Who includes it: the queue pass, the start, the parts that name a domain's
 * queue folder or resolve an alias, and their tests.
 *
 * Threads: routing runs on the queue thread; RemoveOrphanMessages may run
 * beside it, looking at the spool never at once with a sweep.
 */
#ifndef MERVANE_OUTBEARER_QUEUE_ROUTER_H
#define MERVANE_OUTBEARER_QUEUE_ROUTER_H

#include <functional>
#include <string>

#include "helmhub.h"
#include "postkit_spool.h"

namespace outbearer {

/* ---- Router (router.cpp) -------------------------------------------------- */
BOOL CreateSpoolDirectories(ServerHandle* server);
/* Crash recovery before the first pass: held messages of incoming recipient
 * files go back, queue files of a cut sweep are dropped or published. */
void RecoverSpool(ServerHandle* server);
/* Routes all incoming holds, in sweeps of a few hundred messages, and what
 * arrives meanwhile; each name at most once a pass. routed (when given) is
 * called after each sweep's queue files are published. With deliverLocal, a
 * message whose recipients are all local is delivered by the sweep itself
 * (no local queue file, no folder syncs of the spool for it). A pass that
 * is not cut short (a failed sync, commit or lock ends it) ends the start's
 * hold on list copies (HoldAllListCopies) and answers true. */
bool RouteIncoming(ServerHandle* server, const std::function<void()>& routed = {},
                   bool deliverLocal = false);
/* Removes held messages no queue file names, but those of sweeps a failed
 * sync cut short (and empty queue folders); finds them never at once with a
 * routing sweep and unlinks them beside the next, so it may run beside the
 * queue thread. */
void RemoveOrphanMessages();
std::string BuildDomainQueuePath(const char* domain, int index);
std::string DomainOfDirectory(const std::string& path);
BOOL ResolveAddressAlias(ServerHandle* server, const char* address, char* out, DWORD size);
BOOL SendRouteFailure(ServerHandle* server, const MessageInfo* message,
                      const RecipientInfo* recipient, const char* reason,
                      const std::string& messagePath);

} // namespace outbearer

#endif
