/*
 * messages.h - the message ids the delivery agent logs, named once.
 *
 * The numbers are the suite's message ids: each has its text (shown above
 * it, the inserts as %1, %2, ...) in Postkit's message table, and the numbers
 * never change, since logs and the database log keep them.
 */
#ifndef MERVANE_OUTBEARER_MESSAGES_H
#define MERVANE_OUTBEARER_MESSAGES_H

#include "platform/win32.h"

namespace outbearer {

// The %1 service is starting.
inline constexpr DWORD kMsgServiceStarting = 0x61400100;
// The %1 service is stopping.
inline constexpr DWORD kMsgServiceStopping = 0x61400101;
// The %1 service has loaded new configuration information.
inline constexpr DWORD kMsgConfigurationLoaded = 0x61400102;
// MAILBOX DELETED (%1) Mailbox: %2
inline constexpr DWORD kMsgMailboxDeleted = 0x61400404;
// MAILBOX FOLDER RESTORED Mailbox: %1 (a destroy that did not end)
inline constexpr DWORD kMsgMailboxFolderRestored = 0x61400405;
// The %1 service will retry outstanding domains matching "%2".
inline constexpr DWORD kMsgRetryDomains = 0x61401100;
// Message %1 sent at %2 to %3 (%4). Size: %7 bytes Return-path:
inline constexpr DWORD kMsgMessageSent = 0x61401101;
// Looking up %1 with DNS request ID %2
inline constexpr DWORD kMsgDnsLookingUp = 0x61401102;
// Send the DNS request to %1
inline constexpr DWORD kMsgDnsRequestSent = 0x61401103;
// Response received from %1
inline constexpr DWORD kMsgDnsResponseReceived = 0x61401104;
// DNS response code (RCODE) %1 for DNS request ID %2.
inline constexpr DWORD kMsgDnsResponseCode = 0x61401105;
// The response contains %1.
inline constexpr DWORD kMsgDnsResponseContains = 0x61401106;
// AN Record: Name %1, %2.
inline constexpr DWORD kMsgDnsAnswerRecord = 0x61401107;
// MX Record: Preference %1, Name %2.
inline constexpr DWORD kMsgDnsMxRecord = 0x61401108;
// AR Record: Name %1, %2.
inline constexpr DWORD kMsgDnsAdditionalRecord = 0x61401109;
// A Record: IP Number %1.
inline constexpr DWORD kMsgDnsARecord = 0x6140110A;
// Response truncated. Sending DNS query to %1 using TCP.
inline constexpr DWORD kMsgDnsRetryOverTcp = 0x6140110B;
// Dialup connection to %1 successfully established at %2.
inline constexpr DWORD kMsgDialupEstablished = 0x6140110E;
// Dialup connection to %1 successfully hung up at %2.
inline constexpr DWORD kMsgDialupHungUp = 0x6140110F;
// Win32 API routine "%1" failed with error: %2
inline constexpr DWORD kMsgApiFailed = 0xE1400300;
// Message %1 is dead: %2
inline constexpr DWORD kMsgMessageDead = 0xE140031A;
// Could not create directory %1. The Win32 error code was %2.
inline constexpr DWORD kMsgCreateDirectoryFailed = 0xE140031E;
// Could not initialise domain manager. The Win32 error code was %1.
inline constexpr DWORD kMsgDomainManagerFailed = 0xE140031F;
// Could not initialise mailbox manager. The Win32 error code was %1.
inline constexpr DWORD kMsgMailboxManagerFailed = 0xE1400320;
// Could not initialise mail list manager. The Win32 error code was %1.
inline constexpr DWORD kMsgListManagerFailed = 0xE1400321;
// Could not determine DNS server address.
inline constexpr DWORD kMsgNoDnsServer = 0xE1400322;
// Error %2 encountered when reading recipient file %1.
inline constexpr DWORD kMsgRecipientFileError = 0xE1400323;
// %1 could not be loaded.  Dialup is disabled.
inline constexpr DWORD kMsgDialupNotLoaded = 0xE1401300;
// The message file %1 for message %2 could not be opened.
inline constexpr DWORD kMsgMessageFileNotOpened = 0xE140130A;
// The incoming message file %1 from %2 cannot be found.
inline constexpr DWORD kMsgIncomingFileMissing = 0xE140130B;
// Cannot create or write to file %1 for message from %2.
inline constexpr DWORD kMsgFileNotWritten = 0xE140130C;
// Autoreply to message %1 failed.
inline constexpr DWORD kMsgAutoreplyFailed = 0xE140130D;
// The incoming message file %1 from %2 is invalid.
inline constexpr DWORD kMsgIncomingFileInvalid = 0xE140130E;
// No response from any DNS server when searching for %1.
inline constexpr DWORD kMsgDnsNoResponse = 0xE140130F;
// Truncated DNS response for domain %1.
inline constexpr DWORD kMsgDnsTruncated = 0xE1401310;
// DNS response code (RCODE) indicates an error %1.
inline constexpr DWORD kMsgDnsErrorCode = 0xE1401312;
// Failed to parse the DNS response.
inline constexpr DWORD kMsgDnsParseFailed = 0xE1401313;
// Reached the maximum recursion limit. Failed to look up %1.
inline constexpr DWORD kMsgDnsRecursionLimit = 0xE1401314;
// Could not dial out to %1.  %2
inline constexpr DWORD kMsgDialupDialFailed = 0xE1401315;
// Could not hang up connection to %1.  %2
inline constexpr DWORD kMsgDialupHangUpFailed = 0xE1401316;
// Status error during hang up of connection to %1.  %2
inline constexpr DWORD kMsgDialupHangUpStatus = 0xE1401317;
// Error executing dialup delivery trigger command %1
inline constexpr DWORD kMsgDialupTriggerFailed = 0xE1401318;
// Error on dialup connection: %1
inline constexpr DWORD kMsgDialupLinkError = 0xE1401319;
// Dialup connection terminated unexpectedly.
inline constexpr DWORD kMsgDialupLinkLost = 0xE140131A;
// Unexpected state of dialup connection: %1
inline constexpr DWORD kMsgDialupUnexpectedState = 0xE140131B;
// Cannot lock "%1": error code %2.
inline constexpr DWORD kMsgLockFailed = 0xE140131C;
// Cannot move "%1" to "%2": error code %3.
inline constexpr DWORD kMsgMoveFailed = 0xE140131D;
// Can't obtain Hostname or Domain Name for this computer. Check DNS tab under
inline constexpr DWORD kMsgNoHostName = 0xE140131E;
// Could not rename %1 to %2 The error code was %3.
inline constexpr DWORD kMsgRenameFailed = 0xE1402306;
// Could not execute command line %1 The error was: %2.
inline constexpr DWORD kMsgCommandFailed = 0xE1402309;
// Could not create new thread for %1. The error code was %2.
inline constexpr DWORD kMsgThreadFailed = 0xE140230A;

} // namespace outbearer

#endif
