/*
 * log_config.h - the file-log and log-destination dialogs without Qt: the
 * values they show, read once, and their OK written in one transaction.
 *
 * Who includes it: the log dialogs and their tests. Threads: the caller's.
 * Errors: the save functions answer false with the last error set and
 * nothing written; unreadable values read as 0 or empty.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_LOG_CONFIG_H
#define MERVANE_ADMIN_HELMPANES_MODEL_LOG_CONFIG_H

#include <string>
#include <vector>

#include "helmpanes.h"

namespace helmpanes {

// The daily log files: MailLogDir (a server property) and the logging
// properties of their lifetimes (days) and size (KB).
struct FileLogSettings {
    std::string directory;
    DWORD serverLifetime = 0, operationLifetime = 0, errorLifetime = 0, expiryLifetime = 0;
    DWORD maxSize = 0;
};
FileLogSettings LoadFileLogSettings(ServerHandle* server);
// A directory the field may hold: empty (the default applies) or absolute.
bool IsAcceptableLogDirectory(const std::string& text);
// A lifetime or size field: blanks trimmed, "none" and negative numbers 0,
// else the leading decimal number (no number: 0; above 32 bits: the largest).
DWORD ReadLogNumberField(const std::string& text);
// Writes what differs from loaded; the directory compared exactly.
bool SaveFileLogSettings(ServerHandle* server, const FileLogSettings& loaded,
                         const FileLogSettings& edited);

// The rows of a destination table that are used (up to nine, to the NULL name).
std::vector<LogFlagsRow> UsedLogFlagsRows(const LogFlagsRow* rows);
// Each row's stored LogDestination bits, 0 when unreadable.
std::vector<DWORD> LoadLogFlags(ServerHandle* server, const std::vector<LogFlagsRow>& rows);
// Writes each row whose value differs from the stored one.
bool SaveLogFlags(ServerHandle* server, const std::vector<LogFlagsRow>& rows,
                  const std::vector<DWORD>& stored, const std::vector<DWORD>& values);

} // namespace helmpanes

#endif
