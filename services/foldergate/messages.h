/*
 * messages.h - the message ids the IMAP4 server logs, named once.
 *
 * The numbers are the suite's message ids: each has its text (shown above
 * it, the inserts as %1, %2, ...) in Postkit's message table, and the numbers
 * never change, since logs and the database log keep them.
 */
#ifndef MERVANE_FOLDERGATE_MESSAGES_H
#define MERVANE_FOLDERGATE_MESSAGES_H

#include "platform/win32.h"

namespace foldergate {

// Incoming IMAP call from %1 at %2.
inline constexpr DWORD kMsgImapCallIncoming = 0x61400112;
// Incoming IMAP call from %1 completed at %2.
inline constexpr DWORD kMsgImapCallIncomingCompleted = 0x61400113;
// Incoming IMAP call from %1 aborted at %2.
inline constexpr DWORD kMsgImapCallIncomingAborted = 0x61400114;
// >>> %2 %3 %4
inline constexpr DWORD kMsgImapCommandReceived = 0x61404100;
// <<< %2
inline constexpr DWORD kMsgImapResponseSent = 0x61404101;
// IMAP4 log record switched due to size of log at %1.
inline constexpr DWORD kMsgImapLogSwitched = 0x61404102;
// IMAP4 log record reopened for connection from %1 and user %2 at %3.
inline constexpr DWORD kMsgImapLogReopened = 0x61404103;
// ... %2
inline constexpr DWORD kMsgImapContinued = 0x61404104;
// Authentication failed for mailbox %1 in domain %2 with error %3
inline constexpr DWORD kMsgAuthenticationFailed = 0xA1400205;

} // namespace foldergate

#endif
