/*
 * messages.h - the message ids the management server logs, named once.
 *
 * Each has its text (shown above it, the inserts as %1, %2, ...) in Postkit's
 * message table; the numbers never change, since logs keep them.
 *
 * Who includes it: the management server's sources.
 */
#ifndef MERVANE_POSTWARDEN_MESSAGES_H
#define MERVANE_POSTWARDEN_MESSAGES_H

#include "platform/win32.h"

namespace postwarden {

// >>> %1
inline constexpr DWORD kMsgLineReceived = 0x61400103;
// <<< %1
inline constexpr DWORD kMsgLineSent = 0x61400104;
// Incoming management call from %1 at %2.
inline constexpr DWORD kMsgCallStarted = 0x6140010F;
// Incoming management call from %1 completed at %2.
inline constexpr DWORD kMsgCallCompleted = 0x61400110;
// Incoming management call from %1 aborted at %2.
inline constexpr DWORD kMsgCallAborted = 0x61400111;
// Authentication failed for mailbox %1 in domain %2 with error %3
inline constexpr DWORD kMsgAuthenticationFailed = 0xA1400205;
// Win32 API routine "%1" failed with error: %2
inline constexpr DWORD kMsgApiFailed = 0xE1400300;
// Needs %1.dll version %2, found version %3.
inline constexpr DWORD kMsgVersionMismatch = 0xE1405301;

} // namespace postwarden

#endif
