/*
 * messages.h - the SMTP receiver's event message numbers, each named once
 * with its inserts; the texts are in Postkit's message table
 * (support/postkit/message_table.cpp). The sources log by these names only.
 *
 * Who includes it: the receiver's sources.
 */
#ifndef MERVANE_INTAKEGATE_MESSAGES_H
#define MERVANE_INTAKEGATE_MESSAGES_H

#include "platform/win32.h"

namespace intakegate::messages {

// ---- Operations --------------------------------------------------------------
// Message id, local time, address, client, return path, recipients, size, HELO.
constexpr DWORD kReceived = 0x61402100;

// ---- Errors --------------------------------------------------------------------
// The file, errno.
constexpr DWORD kWriteError = 0xE1400317;
// The recipient file, the error.
constexpr DWORD kRecipientFileError = 0xE1400323;
// The file, the return path.
constexpr DWORD kFileNotWritten = 0xE140130C;
// Old name, new name, the error.
constexpr DWORD kNotRenamed = 0xE1402306;
// The directory, the error.
constexpr DWORD kDirectoryNotLocked = 0xE1402307;
// The template, the ".RCO" path, the error.
constexpr DWORD kCommandNotBuilt = 0xE1402308;
// The command line, the reason.
constexpr DWORD kCommandNotRun = 0xE1402309;
// The routine, the error.
constexpr DWORD kThreadNotCreated = 0xE140230A;

} // namespace intakegate::messages

#endif
