/*
 * postkit_requests.h - requests to a running delivery agent (retry queues
 * now, dial up or hang up, read the dial-up state) and the alias lookup the
 * mail routers use.
 *
 * Who includes it: the SMTP receiver (ETRN), the retry tool, the console and
 * dialogs, the routers. Plain C. The requests travel only through the
 * configuration store (server properties, the product key's "Redrives"
 * subkey) and the named event RETRY_NOW_EVENT_NAME, which the delivery agent
 * creates and waits on; nothing is kept between calls and no lock is held.
 *
 * Threads: any thread of any process. Errors: FALSE with the Win32 reason in
 * the thread's last-error code, as each function says.
 */
#ifndef MERVANE_POSTKIT_REQUESTS_H
#define MERVANE_POSTKIT_REQUESTS_H

#include "helmhub.h"
#include "mervane.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RETRY_NOW_EVENT_NAME "Tellane-Mervane-RetryNow"

/* DialupAction's actions (the DialupNow property). */
#define DIALUP_ACTION_DIAL 1u
#define DIALUP_ACTION_HANG_UP 2u

/* SecondsToNext when no dial-up is scheduled. */
#define DIALUP_NONE_SCHEDULED ((LONG)0x80000000u)

/* The delivery agent's dial-up state, as GetDialupStatus reads it. */
typedef struct DialupStatusInfo {
    DWORD Status;       /* DialupStatus: 1 idle, 2 dialling, 3 connected, 4 hanging up, 5 waiting */
    LONG SecondsToNext; /* DialupTime - now, clamped to +-0x7FFFFFFF; DIALUP_NONE_SCHEDULED */
    BOOL Unconditional; /* DialupUnconditionally nonzero */
    DWORD Requested;    /* DialupNow */
} DialupStatusInfo;

/* Asks the delivery agent to retry the queues of the given domains or masks
 * (a NULL-terminated array, possibly empty: a plain wake-up). Each valid name
 * becomes a REG_DWORD 0 value under the product key's "Redrives"; names that
 * could never match a queue (empty, over 255 characters, holding "\" or a
 * control character, or no valid domain mask) are skipped. Sets RetryNow and,
 * on this machine, the retry event when an agent holds it. FALSE with
 * ERROR_INVALID_PARAMETER for a NULL server or array, or with the hive's error
 * when "Redrives" cannot be opened; TRUE otherwise, whatever happens to the
 * single values, the property and the event. */
BOOL InitiateRetry(ServerHandle* server, const char* const* names);
/* Whether InitiateRetry takes the name (the rule above), so that a caller
 * can refuse a name up front instead of having it skipped. */
BOOL IsValidRetryName(const char* name);
/* Writes DIALUP_ACTION_DIAL or DIALUP_ACTION_HANG_UP into DialupNow and wakes
 * the agent. Any other action fails with ERROR_INVALID_PARAMETER and writes
 * nothing; a failed write answers the property's error. */
BOOL DialupAction(ServerHandle* server, DWORD action);
/* Fills the record from DialupStatus, DialupTime, DialupUnconditionally and
 * DialupNow, in this order; the first that cannot be read ends the call with
 * its error and leaves the fields not yet filled at their presets (0,
 * DIALUP_NONE_SCHEDULED, 0, 0). ERROR_INVALID_PARAMETER for a NULL record. */
BOOL GetDialupStatus(ServerHandle* server, DialupStatusInfo* info);
/* Whether the delivery agent's dial command (the first word of the Outbearer
 * section's DialupDialCommand, "pon %e" when not stored) can run on this
 * machine: a path naming an executable file, or a bare name found so along
 * PATH. name (size bytes, may be NULL) receives that word, cut to fit. The
 * agent and the dial-up dialog both ask here, so they agree. */
BOOL IsDialCommandAvailable(ServerHandle* server, char* name, DWORD size);
/* Looks localPart@domain up in the alias list as the routers do, after
 * mapping a domain synonym or synonym mask to its domain; the default domain
 * (named or "" or NULL) counts as no domain. TRUE when an alias matched; the
 * first match's target goes to out (when out is not NULL), a target starting
 * with "*" keeping the caller's local part (quoted where needed) before the
 * rest. out is always terminated; a target that does not fit leaves it empty
 * and fails with ERROR_INSUFFICIENT_BUFFER (the only error set). FALSE
 * without an error code for a NULL local part or no match. */
BOOL GetAliasFor(ServerHandle* server, const AliasMappingNode* list, const char* localPart,
                 const char* domain, char* out, DWORD outSize);

#ifdef __cplusplus
}
#endif

#endif
