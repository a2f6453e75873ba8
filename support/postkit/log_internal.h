/*
 * log_internal.h - the pieces of Postkit's logging shared by its own sources
 * and its tests: the message table, the formatter, the secret filter, the
 * daily log files and the system log writer. Not for other modules.
 */
#ifndef MERVANE_POSTKIT_LOG_INTERNAL_H
#define MERVANE_POSTKIT_LOG_INTERNAL_H

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "postkit_log.h"

namespace postkit::log {

// ---- Message table and formatter ----------------------------------------

struct MessageEntry {
    DWORD id;
    const char* text;
};

std::span<const MessageEntry> messageTable();
const char* messageText(DWORD id); // nullptr when the id has no entry

// Formats a template with the inserts (rules in postkit_log.h). Never reads
// beyond the inserts given; a NULL insert is empty text.
std::string formatTemplate(std::string_view text, std::span<const char* const> inserts);

// ---- Secrets ---------------------------------------------------------------

// Masks authentication secrets in the inserts of one record's entries. One
// filter lives in each record: it follows a SASL exchange across entries.
class SecretFilter {
  public:
    void apply(DWORD messageId, std::vector<std::string>& inserts);

  private:
    bool inSasl_ = false;
    bool literalPending_ = false;       // a login literal's data is still to come
    bool passwordReplyPending_ = false; // the next reply is a requested password
};

// ---- Daily log files -------------------------------------------------------

inline constexpr const char* kLogMutexName = "Tellane-Mervane-Log";
inline constexpr DWORD kLogMutexWaitMs = 20000;
inline constexpr const char* kLogKinds[4] = {"ERR", "OPR", "SRV", "EXP"};

// The file a chain goes to: the base name "<dir>/<kind><YYYYMMDD>.LOG" or, with
// a nonzero limit in KB, its first numbered continuation that is missing or
// below the limit, looked for from number `from` on (the files before it are
// taken as full); *number gets the file's number (0 for the base name).
std::string chooseLogFile(const std::string& directory, const char* kind, const struct tm* day,
                          DWORD maxSizeKb, int from = 0, int* number = nullptr);

// Writes the heading and text of each kind holding text (ERR, OPR, SRV, EXP)
// under the log mutex. sourceName is the record's name.
void writeDailyFiles(ServerHandle* server, const std::string& sourceName,
                     const std::string (&chains)[4]);

// ---- System log --------------------------------------------------------------

// Sends one entry to the system log: identity = source, priority from the
// severity bits, facility mail. The text is one line.
void reportEvent(const std::string& source, DWORD messageId, DWORD type,
                 std::span<const std::string> inserts);

// Where entries go (default "/dev/log"); tests point it at their own socket.
void setSyslogSocketPath(const std::string& path);

// ---- Test hooks ------------------------------------------------------------

// Forgets the database log binding so that the next open binds again.
void resetDatabaseBindingForTests();
// Forgets that a directory failure was reported.
void resetDirectoryReportForTests();

} // namespace postkit::log

#endif
