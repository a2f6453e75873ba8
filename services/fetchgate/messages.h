/*
 * messages.h - the message ids the POP3 server logs, named once.
 *
 * The numbers are the suite's message ids: each has its text (shown above
 * it, the inserts as %1, %2, ...) in Postkit's message table, and the numbers
 * never change, since logs and the database log keep them.
 */
#ifndef MERVANE_FETCHGATE_MESSAGES_H
#define MERVANE_FETCHGATE_MESSAGES_H

#include "platform/win32.h"

namespace fetchgate {

// >>> %1
inline constexpr DWORD kMsgLineReceived = 0x61400103;
// <<< %1
inline constexpr DWORD kMsgLineSent = 0x61400104;
// Incoming POP call from %1 at %2.
inline constexpr DWORD kMsgPopCallIncoming = 0x6140010C;
// Incoming POP call from %1 completed at %2.
inline constexpr DWORD kMsgPopCallIncomingCompleted = 0x6140010D;
// Incoming POP call from %1 aborted at %2.
inline constexpr DWORD kMsgPopCallIncomingAborted = 0x6140010E;
// POP command failed when talking to %3: >>> %1 <<< %2
inline constexpr DWORD kMsgPopClientCommandFailed = 0xA1400203;
// Authentication failed for mailbox %1 in domain %2 with error %3
inline constexpr DWORD kMsgAuthenticationFailed = 0xA1400205;
// Network I/O error %2 encountered when sending command response to %1.
inline constexpr DWORD kMsgSendResponseError = 0xE1400312;
// Network I/O error %2 encountered when awaiting command from %1.
inline constexpr DWORD kMsgAwaitCommandError = 0xE1400313;
// Network I/O error %2 encountered when transmitting file to %1.
inline constexpr DWORD kMsgTransmitFileError = 0xE1400315;
// File I/O error %2 encountered when creating/opening a file in CMD %1.
inline constexpr DWORD kMsgPopFileOpenError = 0xE1403300;
// File I/O error %2 encountered when reading from file in CMD %1.
inline constexpr DWORD kMsgPopFileReadError = 0xE1403301;
// File I/O error %2 encountered when writing to file in CMD %1.
inline constexpr DWORD kMsgPopFileWriteError = 0xE1403302;
// File I/O error %2 encountered in GetFileSize in CMD %1.
inline constexpr DWORD kMsgPopFileSizeError = 0xE1403304;
// The mailbox for %1 in %2 is in use.
inline constexpr DWORD kMsgMailboxInUse = 0xE1403305;
// Cannot determine mailbox directory for %1 in %2.
inline constexpr DWORD kMsgNoMailboxDirectory = 0xE1403306;

} // namespace fetchgate

#endif
