/*
 * uid_clock.h - the UID clock of the folder indexes and the choice of a new
 * folder's UIDVALIDITY.
 *
 * Who includes it: Foldergate's folder store, the service's start-up and
 * tests. Any thread may call.
 *
 * UidClock counts seconds since 1990 in a calendar of 31-day months (so it
 * never decreases while real time goes on). NewUidValidity answers a value
 * above every UIDVALIDITY this installation handed out before: the greater
 * of the clock and the last value + 1. The last value is "UidValidityMark"
 * in the service's Parameters (written before the caller publishes an index
 * with it), so a folder made again within a second, or after the clock was
 * set back, never repeats or lowers its UIDVALIDITY. Callers that come while
 * the mark is being written wait and share the next write, which stores the
 * highest of their values: folders made at once cost one hive write, not
 * one each. Without a server handle (SetUidValidityServer not called) the
 * mark is kept in memory only.
 *
 * Errors: NewUidValidity answers FALSE with the hive's error when the mark
 * cannot be written.
 */
#ifndef MERVANE_FOLDERGATE_STORE_UID_CLOCK_H
#define MERVANE_FOLDERGATE_STORE_UID_CLOCK_H

#include <cstdint>
#include <ctime>

#include "helmhub.h"

namespace foldergate {

using UidClockSource = time_t (*)();

uint32_t UidClock();
// The clock value of a given UTC time (years before 1990 count as 1990).
uint32_t UidClockAt(time_t when);
// Tests: a replacement for time(); nullptr restores it.
void SetUidClockSource(UidClockSource source);

// The server handle through which the mark is read and written (the
// service's own, kept for its life); nullptr: memory only.
void SetUidValidityServer(ServerHandle* server);
BOOL NewUidValidity(uint32_t* out);

} // namespace foldergate

#endif
