/*
 * postkit_quota.h - mailbox quotas: effective limits, usage counters, the fit
 * rule and the owner's notices; and the day-long quota and expiry scanner.
 *
 * Who includes it: the SMTP receiver (QtaCheck, QtaGetQuotas), local delivery
 * and the IMAP4 server (QtaIncrement), POP3 and IMAP4 (QtaUpdate, the QUOTA
 * commands), the delivery agent (QtaScanner on a thread of its own). Plain C.
 *
 * Units: sizes in KB (byte counts rounded up to whole KB), times in seconds
 * since 1970. Levels are signed: -1 stored means "the domain's default", and an
 * effective level of 0 or -1 means "no limit" (no warning level).
 *
 * State lives only in the mailbox's properties (QuotaLimit, QuotaTrigger,
 * QuotaMsgSize, QuotaNoMsgs, QuotaTotSize, QuotaLimitTime, QuotaTriggerTime,
 * QuotaLastChecked); every read-modify-write runs under the machine-wide
 * named mutex QUOTA_MUTEX_NAME, which is never held while a notice is made.
 *
 * Threads: every call may be made from any thread of any process; the domain
 * and mailbox managers must be initialised (InitMailboxManager).
 *
 * Errors: 1 on success, 0 with the Win32 reason in the thread's last-error
 * code (OpenMailbox's when the mailbox cannot be opened, the store's when the
 * quota state cannot be written). QtaCheck never fails: it answers 1 when the
 * mailbox cannot be opened. Outputs are 0 on failure. domain: "" or NULL for
 * the default domain.
 */
#ifndef MERVANE_POSTKIT_QUOTA_H
#define MERVANE_POSTKIT_QUOTA_H

#include "helmhub.h"
#include "mervane.h"
#include "postkit_log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUOTA_MUTEX_NAME "Tellane-Mervane-Quota-Mutex"

/* The mailbox's Privilege, with 0 and 1 reported as 0 (only a server
 * administrator, 2 and above, counts). */
BOOL QtaIsUserPrivileged(ServerHandle* server, const char* domain, const char* mailbox,
                         DWORD* privilege);
/* The effective warning level and limit (KB, -1 or 0: none), the KB used by
 * messages, the number of messages and the KB of all files. */
BOOL QtaGetQuotas(ServerHandle* server, const char* domain, const char* mailbox, LONG* warning,
                  LONG* limit, DWORD* usedKb, DWORD* messages, DWORD* totalKb);
/* The mailbox's own levels, -1 meaning the domain's default. */
BOOL QtaGetStoredQuotas(ServerHandle* server, const char* domain, const char* mailbox,
                        LONG* warning, LONG* limit);
/* Stores the levels that differ from the stored ones (-1 restores the domain
 * default) and, when anything changed, evaluates the mailbox against them. */
BOOL QtaSetQuotas(ServerHandle* server, const char* domain, const char* mailbox, LONG warning,
                  LONG limit);
/* Adds signed changes to the counters: bytes rounded up to KB in magnitude
 * (to QuotaMsgSize and QuotaTotSize), messages to QuotaNoMsgs; a decrease
 * below 0 leaves 0. Both 0: 1 at once. */
BOOL QtaUpdate(ServerHandle* server, const char* domain, const char* mailbox, LONG bytesChange,
               LONG messagesChange);
/* What a message of `bytes` counts for in the usage: its size rounded up to
 * whole KB, as QtaIncrement charged it. A removal of several messages passes
 * QtaUpdate the sum of these (never the sum of the sizes, which rounds once
 * and leaves up to a KB per message behind), and so does a charge of several
 * at once. */
static inline ULONGLONG QtaChargedBytes(ULONGLONG bytes) {
    return (bytes + 1023) / 1024 * 1024;
}
/* Decides whether a new message of `bytes` fits and accounts it: *accepted
 * becomes 1 when it fits; the counters grow whenever *accepted is 1 (a caller
 * passing 1 forces the delivery). 0 left in *accepted: refuse the message.
 * When the mailbox cannot be opened and `record` is given, the failure is
 * logged there (ERR, ErrorGeneral). */
BOOL QtaIncrement(ServerHandle* server, const char* domain, const char* mailbox, DWORD bytes,
                  DWORD messages, DWORD* accepted, LogRecord* record);
/* A change of a mailbox's messages in flight: KB its counters hold and its
 * folder may not show yet. Every count from the folder (before a refusal,
 * after counts were lost, the quota scan) adds it, in any process, so it
 * never takes back a charge made before the message is put. A process that
 * ends lets go of its changes in flight. */
typedef struct QtaInFlight QtaInFlight;
/* QtaIncrement for a message not yet put: what it charges is held in flight
 * (*inFlight; NULL when nothing was charged or it could not be held) until
 * QtaSettle, called once the message is put or, when it will not be, after
 * its charge is given back. */
BOOL QtaIncrementInFlight(ServerHandle* server, const char* domain, const char* mailbox,
                          DWORD bytes, DWORD messages, DWORD* accepted, LogRecord* record,
                          QtaInFlight** inFlight);
/* Before messages are removed whose charges (QtaChargedBytes each) the
 * counters hold: held in flight until QtaSettle, called after QtaUpdate
 * gave them back. NULL when nothing is held. */
QtaInFlight* QtaRemovalInFlight(ServerHandle* server, const char* domain, const char* mailbox,
                                ULONGLONG chargedBytes, DWORD messages);
/* Lets go of a change in flight (NULL: nothing). Any thread. */
void QtaSettle(QtaInFlight* inFlight);
/* 1 when a message of `bytes` fits (also when the mailbox cannot be opened),
 * 0 when not. Changes nothing but the counters, counted from the folder
 * before a refusal as QtaCountBeforeRefusal does. A refusal that counted
 * nothing writes nothing. */
BOOL QtaCheck(ServerHandle* server, const char* domain, const char* mailbox, DWORD bytes);
/* For a caller about to refuse a message on the counters: counts the mailbox
 * from its folder and stores the counts, unless the same counters were
 * refused on before with the folder unchanged (so a full mailbox is not
 * walked for every message). 1 when it counted: read the counters again.
 * QtaIncrement and QtaCheck do this themselves. */
BOOL QtaCountBeforeRefusal(ServerHandle* server, const char* domain, const char* mailbox);

/* Runs the quota and expiry scanner on the calling thread until
 * QtaScanTerminate: one pass over every mailbox of every domain spread over
 * about a day (tagged deletions, expiry of messages and mailboxes, recounted
 * usage, domain and site totals, removal of old daily logs). `directory` is
 * where postmaster copies of notices are made (the spool's incoming folder;
 * at most 260 characters kept). Answers 0 after a stop, 3 when its stop
 * event cannot be made. One scanner per process. */
DWORD QtaScanner(ServerHandle* server, const char* directory);
/* Stops the scanner after the mailbox it is working on, without waiting out
 * its pause. Any thread. */
void QtaScanTerminate(void);

#ifdef __cplusplus
}
#endif

#endif
