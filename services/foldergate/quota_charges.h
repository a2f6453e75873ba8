/*
 * quota_charges.h - the quota charges of new messages while quotas are not
 * enforced: added up per mailbox and written to the counters by one thread
 * of the process, so that no APPEND or COPY waits on the quota mutex or a
 * hive sync, and one sync covers every charge written since the last.
 *
 * Who includes it: APPEND and COPY (append_command.cpp, copy_command.cpp),
 * the service's stop, tests.
 *
 * Nothing refuses a message on these counters while they are not enforced;
 * a charge still queued when the process is killed is lost, and the quota
 * scanner's recount of the mailbox puts it back. Enforced quotas never come
 * here: they are charged before the message is taken (QtaIncrement).
 */
#ifndef MERVANE_FOLDERGATE_QUOTA_CHARGES_H
#define MERVANE_FOLDERGATE_QUOTA_CHARGES_H

#include <cstdint>
#include <string>

#include "helmhub.h"

namespace foldergate {

// Adds kb whole KB and messages to the owner's counters soon (domain "":
// the default domain).
void QueueQuotaCharge(ServerHandle* server, const std::string& domain, const std::string& owner,
                      uint64_t kb, LONG messages);
// Returns once every charge queued before the call is written and synced.
void FlushQuotaCharges();
// Writes what is queued and ends the writer thread; a later charge starts
// it again.
void StopQuotaCharges();

} // namespace foldergate

#endif
