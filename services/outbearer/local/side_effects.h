/*
 * side_effects.h - what local delivery did for one mailbox of a held message
 * besides its copy (the auto-reply, the forward, an instance delivered), so a
 * recipient retried after a deferred copy does none of it twice.
 *
 * File: "<id>.SFX" beside the held message in holding, one line per record,
 * "<key> <marks>[ <forward id>]\n", appended and synced before the recipient
 * goes on (a forward's id names the held forward the record publishes); read
 * whole (it holds a line or two). It goes with the held message
 * (RetireHeldMessage) and, left by a crash, at the next start.
 *
 * Who includes it: local delivery and its tests. Threads: any; one message's
 * recipients are delivered by one thread, and a record is one append.
 */
#ifndef MERVANE_OUTBEARER_LOCAL_SIDE_EFFECTS_H
#define MERVANE_OUTBEARER_LOCAL_SIDE_EFFECTS_H

#include <set>
#include <string>

namespace outbearer {

struct SideEffects {
    bool Replied = false;   /* the auto-reply was dealt with */
    bool Forwarded = false; /* the forward was tried; ForwardOk: it was queued */
    bool ForwardOk = false;
    bool Delivered = false; /* the instance's copy is done (agent included) */
    std::string ForwardId;  /* written only: the held forward recorded */
    bool any() const { return Replied || Forwarded || Delivered; }
};

/* The key of one mailbox instance: "name@domain#instance", lower case. */
std::string SideEffectKey(const std::string& mailbox, const char* domain, unsigned instance);
/* What the records of the held message say for key (nothing when none). */
SideEffects ReadSideEffects(const char* messageId, const std::string& key);
/* Appends a record and syncs it; false (logged by the caller) when it
 * cannot: the side effects may then happen again on a retry. */
bool RecordSideEffects(const char* messageId, const std::string& key, const SideEffects& done);
/* Removes the records that go with a held message path ("<id>.MSG"). */
void RemoveSideEffects(const std::string& held);
/* Removes records whose held message is gone (at start). */
void RemoveStraySideEffects();
/* The forward ids the records in holding name (at start: their held
 * forwards are published, not made again). */
std::set<std::string> RecordedForwardIds();

} // namespace outbearer

#endif
