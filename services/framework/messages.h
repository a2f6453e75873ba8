/*
 * messages.h - the message ids the service framework logs, named once.
 *
 * The numbers are the suite's message ids: each has its text (shown above
 * it, the inserts as %1, %2, ...) in Postkit's message table, and the numbers
 * never change, since logs and the database log keep them.
 */
#ifndef MERVANE_FRAMEWORK_MESSAGES_H
#define MERVANE_FRAMEWORK_MESSAGES_H

#include "platform/win32.h"

// The %1 service is starting.
inline constexpr DWORD kMsgServiceStarting = 0x61400100;
// The %1 service is stopping.
inline constexpr DWORD kMsgServiceStopping = 0x61400101;
// %1 (a text of the service's own, whole)
inline constexpr DWORD kMsgServiceText = 0x61400403;
// Win32 API routine "%1" failed with error: %2
inline constexpr DWORD kMsgApiFailed = 0xE1400300;
// C run-time library function "%1" failed.
inline constexpr DWORD kMsgRuntimeFailed = 0xE1400301;
// The service could not determine the IP address of this computer. Please check
inline constexpr DWORD kMsgNoHostAddress = 0xE1400302;
// The authentication DLL %1 could not be loaded: error %2.
inline constexpr DWORD kMsgSaslLoadFailed = 0xE1400304;
// Could not create directory %1. The Win32 error code was %2.
inline constexpr DWORD kMsgCreateDirectoryFailed = 0xE140031E;
// Could not initialise domain manager. The Win32 error code was %1.
inline constexpr DWORD kMsgDomainManagerFailed = 0xE140031F;
// Could not initialise mailbox manager. The Win32 error code was %1.
inline constexpr DWORD kMsgMailboxManagerFailed = 0xE1400320;
// Could not rename %1 to %2 The error code was %3.
inline constexpr DWORD kMsgRenameFailed = 0xE1402306;

#endif
