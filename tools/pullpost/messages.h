/*
 * messages.h - the message ids Pullpost logs, named once.
 *
 * The numbers are the suite's message ids: each has its text (shown above
 * it, the inserts as %1, %2, ...) in Postkit's message table, and the numbers
 * never change, since logs and the database log keep them.
 */
#ifndef MERVANE_PULLPOST_MESSAGES_H
#define MERVANE_PULLPOST_MESSAGES_H

#include "platform/win32.h"

namespace pullpost {

// >>> %1
inline constexpr DWORD kMsgLineReceived = 0x61400103;
// <<< %1
inline constexpr DWORD kMsgLineSent = 0x61400104;
// Outgoing POP call established to %1 at %2.
inline constexpr DWORD kMsgPopCallEstablished = 0x61400107;
// Outgoing POP call to %1 completed at %2.
inline constexpr DWORD kMsgPopCallCompleted = 0x61400108;
// POP command failed when talking to %3: <<< %1 >>> %2
inline constexpr DWORD kMsgPopCommandFailed = 0xA1400202;
// Win32 API routine "%1" failed with error: %2
inline constexpr DWORD kMsgApiFailed = 0xE1400300;
// Network I/O error %2 encountered when sending command to %1.
inline constexpr DWORD kMsgSendCommandError = 0xE1400311;
// Network I/O error %2 encountered when awaiting response from %1.
inline constexpr DWORD kMsgAwaitResponseError = 0xE1400314;

} // namespace pullpost

#endif
