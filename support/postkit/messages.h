/*
 * messages.h - the message ids Postkit logs itself, named once.
 *
 * The numbers are the suite's message ids: each has its text (shown above
 * it, the inserts as %1, %2, ...) in Postkit's message table, and the numbers
 * never change, since logs and the database log keep them.
 */
#ifndef MERVANE_POSTKIT_MESSAGES_H
#define MERVANE_POSTKIT_MESSAGES_H

#include "platform/win32.h"

namespace postkit {

// >>> %1
inline constexpr DWORD kMsgLineReceived = 0x61400103;
// <<< %1
inline constexpr DWORD kMsgLineSent = 0x61400104;
// Outgoing SMTP call established to %1 at %2.
inline constexpr DWORD kMsgSmtpCallEstablished = 0x61400105;
// Outgoing SMTP call to %1 completed at %2.
inline constexpr DWORD kMsgSmtpCallCompleted = 0x61400106;
// Expiry: Deleted %2 messages (%3Kb) in Mailbox %1
inline constexpr DWORD kMsgMailboxExpired = 0x61400400;
// Expiry: Deleted %1 messages (%2Kb) in domain %3
inline constexpr DWORD kMsgDomainExpired = 0x61400401;
// Expiry: Messages expired in Mailbox %1
inline constexpr DWORD kMsgFolderExpired = 0x61400402;
// %1
inline constexpr DWORD kMsgText = 0x61400403;
// >>> %2 %3 %4
inline constexpr DWORD kMsgImapCommandReceived = 0x61404100;
// <<< %2
inline constexpr DWORD kMsgImapResponseSent = 0x61404101;
// ... %2
inline constexpr DWORD kMsgImapContinued = 0x61404104;
// SMTP command failed when talking to %3: <<< %1 >>> %2
inline constexpr DWORD kMsgSmtpCommandFailed = 0xA1400200;
// Network I/O error %2 encountered when sending command to %1.
inline constexpr DWORD kMsgSendCommandError = 0xE1400311;
// Network I/O error %2 encountered when awaiting response from %1.
inline constexpr DWORD kMsgAwaitResponseError = 0xE1400314;
// File I/O error %2 encountered when reading message data from %1.
inline constexpr DWORD kMsgReadMessageError = 0xE1400316;
// Network I/O error %2 encountered when sending message data to %1.
inline constexpr DWORD kMsgSendDataError = 0xE1400318;
// Win32 API routine "%1" failed with error: %2
inline constexpr DWORD kMsgApiFailed = 0xE1400300;
// Could not create directory %1. The Win32 error code was %2.
inline constexpr DWORD kMsgCreateDirectoryFailed = 0xE140031E;
// Error %3 encountered in function %4 when attempting to open mailbox %1 in domain %2.
inline constexpr DWORD kMsgMailboxOpenFailed = 0xE1400324;
// %1 (an error the suite mended on its own, such as a damaged file set aside)
inline constexpr DWORD kMsgMended = 0xE1400330;
// IMAP4 Change Password command too long: >>> %1
inline constexpr DWORD kMsgImapPasswordCommandTooLong = 0xE1404300;

} // namespace postkit

#endif
