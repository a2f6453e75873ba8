/*
 * quota_charges.h - the quota charges of new messages while quotas are not
 * enforced, and the give-backs of the messages removed meanwhile: added up
 * per mailbox and written to the counters by one thread of the process, so
 * that no APPEND or COPY waits on the quota mutex or a hive sync, and one
 * sync covers every charge written since the last. Give-backs take the same
 * way so that they reach the counters after the charges queued before them:
 * one written first would be cut at 0 (the counters never go below it) and
 * the charge after it would leave them a message high.
 *
 * Who includes it: APPEND and COPY (append_command.cpp, copy_command.cpp),
 * EXPUNGE and DELETE through GiveBackRemoved (message_files.cpp), the
 * service's stop, tests.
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

// Adds kb whole KB and messages (below 0: takes them off) to the owner's
// counters soon, after every change queued before (domain "": the default
// domain).
void QueueQuotaCharge(ServerHandle* server, const std::string& domain, const std::string& owner,
                      int64_t kb, LONG messages);
// Returns once every charge queued before the call is written and synced.
void FlushQuotaCharges();
// Writes what is queued and ends the writer thread; a later charge starts
// it again.
void StopQuotaCharges();

} // namespace foldergate

#endif
