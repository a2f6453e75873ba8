// The file-log settings and the log-destination rows: read once, written in one transaction.
#include "admin/helmpanes/model/log_config.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "admin/helmpanes/model/failure_text.h"
#include "admin/helmpanes/model/press.h"
#include "platform/boundary.h"

namespace helmpanes {

namespace {

// Loads logging values into plain structures and vectors, and later writes back only what the user
// changed. The loaded copy is the baseline: the save functions compare the edited values with it,
// not with the server, so the caller must keep it until OK. Each save hands its writes to
// RunAsOnePress as one callback that answers false at the first failed write. A value that cannot
// be read is loaded as 0 or empty, and is not written unless it is edited.
DWORD readLogging(ServerHandle* server, const char* name) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (!GetMailServerLoggingProperty(server, name, &value, &size, &type) || size != sizeof value)
        return 0;
    return value;
}

bool writeLogging(ServerHandle* server, const char* name, DWORD value) {
    return SetMailServerLoggingProperty(server, REG_DWORD, name, &value, sizeof value) != FALSE;
}

} // namespace

FileLogSettings LoadFileLogSettings(ServerHandle* server) {
    FileLogSettings s;
    // 261 is only the first size tried; ReadServerString asks again for a longer path.
    s.directory = ReadServerString(server, nullptr, "MailLogDir", 261).value_or("");
    s.serverLifetime = readLogging(server, "ServerLogLifeTime");
    s.operationLifetime = readLogging(server, "OperationLogLifeTime");
    s.errorLifetime = readLogging(server, "ErrorLogLifeTime");
    s.expiryLifetime = readLogging(server, "ExpiryLogLifeTime");
    s.maxSize = readLogging(server, "MaxSizeLog");
    return s;
}

bool IsAcceptableLogDirectory(const std::string& text) {
    return text.empty() || text[0] == '/';
}

DWORD ReadLogNumberField(const std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return 0;
    std::string value = text.substr(start, text.find_last_not_of(" \t") - start + 1);
    if (strcasecmp(value.c_str(), "none") == 0)
        return 0;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise turn a small number into the largest.
    errno = 0;
    long long number = std::strtoll(value.c_str(), nullptr, 10);
    // Text without a leading number also ends here as 0, while "10 days" reads 10. The test
    // precedes the upper bound so that a hugely negative number, which sets ERANGE too, gives 0.
    if (number <= 0)
        return 0;
    return number > 0xFFFFFFFFLL || errno == ERANGE ? 0xFFFFFFFFu : static_cast<DWORD>(number);
}

bool SaveFileLogSettings(ServerHandle* server, const FileLogSettings& loaded,
                         const FileLogSettings& edited) {
    // Refused before RunAsOnePress is entered, so a relative path starts no writes at all.
    if (!IsAcceptableLogDirectory(edited.directory))
        return (SetLastError(ERROR_BAD_PATHNAME), false);
    return RunAsOnePress(server, [&] {
        auto number = [&](const char* name, DWORD value, DWORD stored) {
            // An unchanged value counts as success without a write. If only maxSize goes from 1024
            // to 2048, one property is written and the chain runs on to its end.
            return value == stored || writeLogging(server, name, value);
        };
        return number("MaxSizeLog", edited.maxSize, loaded.maxSize) &&
               (edited.directory == loaded.directory ||
                SetMailServerProperty(server, nullptr, REG_SZ, "MailLogDir",
                                      edited.directory.c_str(),
                                      static_cast<DWORD>(edited.directory.size() + 1))) &&
               number("ServerLogLifeTime", edited.serverLifetime, loaded.serverLifetime) &&
               number("OperationLogLifeTime", edited.operationLifetime, loaded.operationLifetime) &&
               number("ErrorLogLifeTime", edited.errorLifetime, loaded.errorLifetime) &&
               number("ExpiryLogLifeTime", edited.expiryLifetime, loaded.expiryLifetime);
    });
}

std::vector<LogFlagsRow> UsedLogFlagsRows(const LogFlagsRow* rows) {
    std::vector<LogFlagsRow> used;
    // The bound is tested before the row is read, so a full table of nine needs no closing NULL
    // row. A null table gives an empty result.
    for (int r = 0; rows != nullptr && r < 9 && rows[r].PropertyName != nullptr; ++r)
        used.push_back(rows[r]);
    return used;
}

std::vector<DWORD> LoadLogFlags(ServerHandle* server, const std::vector<LogFlagsRow>& rows) {
    std::vector<DWORD> stored;
    // An unreadable row still adds its 0, which keeps each index in step with rows, as
    // SaveLogFlags needs.
    for (const LogFlagsRow& row : rows)
        stored.push_back(readLogging(server, row.PropertyName));
    return stored;
}

bool SaveLogFlags(ServerHandle* server, const std::vector<LogFlagsRow>& rows,
                  const std::vector<DWORD>& stored, const std::vector<DWORD>& values) {
    return RunAsOnePress(server, [&] {
        // stored and values must be at least as long as rows, since they are indexed without a
        // check.
        for (size_t r = 0; r < rows.size(); ++r)
            if (values[r] != stored[r] && !writeLogging(server, rows[r].PropertyName, values[r]))
                return false;
        return true;
    });
}

} // namespace helmpanes
