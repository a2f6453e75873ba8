/*
 * imap_login.h - what LOGIN and AUTHENTICATE share: the logon-failure log
 * entry and count, the delayed failure reply, and completing a login (user
 * id, quota privilege, the mailbox directory prepared).
 *
 * Who includes it: Foldergate's login commands and tests. Called on the
 * session's strand only.
 */
#ifndef MERVANE_FOLDERGATE_IMAP_LOGIN_H
#define MERVANE_FOLDERGATE_IMAP_LOGIN_H

#include "services/foldergate/imap_session.h"

namespace foldergate {

// Replies that count a logon failure leave no sooner than this after their
// command arrived, so that a guesser learns nothing from timing and gains no
// speed.
constexpr uint64_t kLogonFailureDelayMs = 2000;

// The replies of a log-on that is not checked now (tag, then the command):
// the store could not answer, or the client's address is past its log-on
// penalty. Both say to try later (RFC 5530 UNAVAILABLE).
inline constexpr char kStoreUnavailable[] =
    "%s NO [UNAVAILABLE] %s temporary failure, try again later\r\n";
inline constexpr char kBusyLogon[] =
    "%s NO [UNAVAILABLE] %s too many failed logons, try again later\r\n";

// Message 0xA1400205 (mailbox, domain (the default domain when empty), the
// error number) under ErrorAuthentication, CountLogonFailure, and the reply
// held until the delay after arrivedMs (GetTickCount64) has passed. guess:
// the failure adds to the address's log-on penalty (not when the store could
// not answer).
void LogAuthenticationFailure(ImapSession* session, const char* mailbox, const char* domain,
                              DWORD error, uint64_t arrivedMs, bool guess = true);

// Before LOGIN or AUTHENTICATE checks a password: the address's log-on
// penalty. Wait: the command runs again after the wait (the handler returns
// without a reply); Refused: answer kBusyLogon.
enum class PenaltyStep { Check, Wait, Refused };
PenaltyStep WaitLogonPenalty(ImapSession* session);
// The user id: mailbox "@" domain (the default domain when none), within 128 bytes.
void BuildUserId(ImapSession* session);
// After the mailbox was admitted: user id, privilege, the mailbox directory.
// Appends okText (with the tag) or failText (tag and error number) and
// leaves the protocol state for the reply.
void CompleteLogin(ImapSession* session, const std::string& tag, const char* okText,
                   const char* failText);

} // namespace foldergate

#endif
