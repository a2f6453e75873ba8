/*
 * messages.h - the event message numbers the SMTP receiver logs, named once,
 * each beside the text the suite's message table gives it (%1, %2 ... are
 * the inserts in the order the call passes them).
 *
 * Who includes it: the receiver's sources only. Code names a message by its
 * constant here, never by its number.
 */
#ifndef MERVANE_INTAKEGATE_MESSAGES_H
#define MERVANE_INTAKEGATE_MESSAGES_H

#include "mervane.h"

namespace intakegate {

// ---- Operations ---------------------------------------------------------------
// The %1 service has loaded new configuration information.
constexpr DWORD kMsgConfigurationLoaded = 0x61400102;
// >>> %1
constexpr DWORD kMsgCommandLine = 0x61400103;
// <<< %1
constexpr DWORD kMsgReplyLine = 0x61400104;
// Incoming SMTP call from %1 at %2.
constexpr DWORD kMsgCallStarted = 0x61400109;
// Incoming SMTP call from %1 completed at %2.
constexpr DWORD kMsgCallCompleted = 0x6140010A;
// Incoming SMTP call from %1 aborted at %2.
constexpr DWORD kMsgCallAborted = 0x6140010B;
// Message %1 received at %2 from %8 (%4 [%3]). Size: %7 bytes Return-path: %5 Recipients: %6
constexpr DWORD kMsgMessageReceived = 0x61402100;
// Address %1 resolves to %2.
constexpr DWORD kMsgAddressResolves = 0x61402101;
// The address %1 (%2) was found in the Realtime Black List.
constexpr DWORD kMsgAddressBlocklisted = 0x61402102;
// The address %1 (%2) was slowed down to prevent Anti-Bulk messaging.
constexpr DWORD kMsgAddressSlowedDown = 0x61402103;
// The address %1 (%2) disconnected due to idle timeout.
constexpr DWORD kMsgIdleDisconnect = 0x61402104;

// ---- Failures -----------------------------------------------------------------
// SMTP command failed when talking to %3: >>> %1 <<< %2
constexpr DWORD kMsgCommandFailed = 0xA1400201;
// The authentication DLL %1 could not be loaded: error %2.
constexpr DWORD kMsgLibraryNotLoaded = 0xE1400304;
// Network I/O error %2 encountered when sending command response to %1.
constexpr DWORD kMsgSendReplyFailed = 0xE1400312;
// Network I/O error %2 encountered when awaiting command from %1.
constexpr DWORD kMsgReadCommandFailed = 0xE1400313;
// File I/O error %2 encountered when writing message data to %1.
constexpr DWORD kMsgWriteDataFailed = 0xE1400317;
// Network I/O error %2 encountered when reading message data from %1.
constexpr DWORD kMsgReadDataFailed = 0xE1400319;
// Could not initialise mail list manager. The Win32 error code was %1.
constexpr DWORD kMsgListManagerFailed = 0xE1400321;
// Could not determine DNS server address.
constexpr DWORD kMsgNoDnsServer = 0xE1400322;
// Error %2 encountered when reading recipient file %1.
constexpr DWORD kMsgRecipientFileUnreadable = 0xE1400323;
// Cannot create or write to file %1 for message from %2.
constexpr DWORD kMsgMessageFileFailed = 0xE140130C;
// DNS reverse lookup of %1 fails with error %2.
constexpr DWORD kMsgReverseLookupFailed = 0xE1402301;
// AsyncDnsAccessOpen failed in %1.
constexpr DWORD kMsgDnsOpenFailed = 0xE1402302;
// RBL lookup not performed - the RblDomain name is empty.
constexpr DWORD kMsgRblDomainEmpty = 0xE1402303;
// Could not rename %1 to %2 The error code was %3.
constexpr DWORD kMsgRenameFailed = 0xE1402306;
// Could not lock directory %1 The error code was %2.
constexpr DWORD kMsgLockDirectoryFailed = 0xE1402307;
// Could not build command line with %1 and %2 The error code was %3.
constexpr DWORD kMsgCommandLineFailed = 0xE1402308;
// Could not execute command line %1 The error was: %2.
constexpr DWORD kMsgCommandRunFailed = 0xE1402309;
// Could not create new thread for %1. The error code was %2.
constexpr DWORD kMsgThreadFailed = 0xE140230A;
// Could not start/resume Timer Procedures Internal Error.
constexpr DWORD kMsgTimerFailed = 0xE140230B;

} // namespace intakegate

#endif
