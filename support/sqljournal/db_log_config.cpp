// The database-log configuration record: loading it from the logging
// properties, saving it in one transaction, and comparing.
#include "support/sqljournal/db_log_config.h"

#include <cstring>
#include <vector>

#include "basekit.h"
#include "platform/boundary.h"
#include "postkit_log.h"

namespace {

// A text property: first into 256 characters, then once more at the reported
// size plus 10; empty when unreadable.
std::string readText(ServerHandle* server, const char* name) {
    std::vector<char> buffer(256, '\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD type = 0;
    if (!GetMailServerLoggingProperty(server, name, buffer.data(), &size, &type)) {
        if (GetLastError() != ERROR_MORE_DATA)
            return {};
        // A value reported as 300 bytes is read into 310. There is no third attempt: if the second
        // read fails too, the caller gets empty text.
        buffer.assign(static_cast<size_t>(size) + 10, '\0');
        size = static_cast<DWORD>(buffer.size());
        if (!GetMailServerLoggingProperty(server, name, buffer.data(), &size, &type))
            return {};
    }
    // The scan is bounded by the buffer, so a value stored without a terminating NUL cannot run
    // past its end.
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

// A failed read gives 0, so callers cannot tell a missing number from a stored 0.
DWORD readNumber(ServerHandle* server, const char* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (!GetMailServerLoggingProperty(server, name, &value, &size, &type))
        return 0;
    return value;
}

void wipe(std::string& text) {
    // The erasure has to come before clear(), which sets the size to 0 and may leave the
    // characters in memory.
    explicit_bzero(text.data(), text.size());
    text.clear();
}

// The plain text of a stored password; empty when none is stored or it cannot be opened.
std::string openStored(ServerHandle* server) {
    std::string stored = readText(server, "DbDataSourcePass");
    char plain[100] = {};
    std::string text;
    if (!stored.empty() && UnscramblePassword(stored.c_str(), plain, sizeof plain))
        text = plain;
    // Reached whether or not the password was opened. The returned string still holds the plain
    // text, so the caller has to wipe it.
    explicit_bzero(plain, sizeof plain);
    return text;
}

bool writeText(ServerHandle* server, const char* name, const std::string& text) {
    // The size counts the terminating NUL: "abc" is written as 4 bytes, an empty text as 1.
    return SetMailServerLoggingProperty(server, REG_SZ, name, text.c_str(),
                                        static_cast<DWORD>(text.size() + 1)) != FALSE;
}

bool writeNumber(ServerHandle* server, const char* name, DWORD value) {
    return SetMailServerLoggingProperty(server, REG_DWORD, name, &value, sizeof value) != FALSE;
}

} // namespace

CDbLogConfig::~CDbLogConfig() {
    wipe(Password);
}

// Every field is overwritten even when the answer is FALSE, which means only that the data source
// name or the SQL template came back empty. Other unreadable values show up as 0 or empty text.
BOOL CDbLogConfig::Load(ServerHandle* server) {
    Enabled = readNumber(server, "DbEnabled") != 0 ? 1 : 0;
    DataSourceName = readText(server, "DbDataSourceName");
    DataSourceUser = readText(server, "DbDataSourceUser");
    // Assigning over the old password could release its buffer with the text still in it, so it is
    // erased first.
    wipe(Password);
    Password = openStored(server);
    SqlTemplate = readText(server, "DbSqlTemplate");
    LoginTimeout = readNumber(server, "DbLoginTimeout");
    QueryTimeout = readNumber(server, "DbQueryTimeout");
    // The database bit is masked out, so a loaded record does not send errors to the database.
    // Save does not write this value back.
    ErrorDestinations = readNumber(server, "ErrorGeneral") & ~LOG_DEST_DATABASE;
    ServiceNameLength = readNumber(server, "DbSvcNmLength");
    for (int i = 0; i < 8; ++i) {
        std::string name = "DbParamLength" + std::to_string(i);
        ParameterLengths[i] = readNumber(server, name.c_str());
    }
    return !DataSourceName.empty() && !SqlTemplate.empty();
}

BOOL CDbLogConfig::Save(ServerHandle* server) const {
    HKEY product = GetMainProductKey(server);
    if (product == nullptr)
        return FALSE;
    mv::HiveTransaction transaction(product);
    // Begun before the first write, so that a failure at any later value can take back the earlier
    // ones.
    LONG rc = transaction.begin();
    if (rc != ERROR_SUCCESS)
        return (SetLastError(static_cast<DWORD>(rc)), FALSE);
    bool written = writeNumber(server, "DbEnabled", Enabled != 0 ? 1 : 0) &&
                   writeText(server, "DbDataSourceName", DataSourceName) &&
                   writeText(server, "DbDataSourceUser", DataSourceUser);
    if (written) {
        // Passwords are compared as plain text, and an unchanged one is not sealed again. A stored
        // value that cannot be opened compares as empty, so a nonempty Password replaces it.
        std::string stored = openStored(server);
        if (stored != Password) {
            // Sealed for the machine whose hive this is.
            char sealed[200] = {};
            // No password is stored as empty text, which openStored answers without trying to
            // unscramble it. A failed sealing counts as a failed write and leads to the rollback.
            written = Password.empty()
                          ? writeText(server, "DbDataSourcePass", "")
                          : ScramblePasswordFor(product, Password.c_str(), sealed, sizeof sealed) &&
                                writeText(server, "DbDataSourcePass", sealed);
        }
        wipe(stored);
    }
    written = written && writeText(server, "DbSqlTemplate", SqlTemplate) &&
              writeNumber(server, "DbLoginTimeout", LoginTimeout) &&
              writeNumber(server, "DbQueryTimeout", QueryTimeout) &&
              writeNumber(server, "DbSvcNmLength", ServiceNameLength);
    // Stops at the first failure, so the last error is still that write's when it is picked up
    // below.
    for (int i = 0; written && i < 8; ++i) {
        std::string name = "DbParamLength" + std::to_string(i);
        written = writeNumber(server, name.c_str(), ParameterLengths[i]);
    }
    if (!written) {
        // Nothing of this save stays: the stored values are those before it.
        DWORD error = GetLastError();
        // The error is taken before this call because the rollback may change it. An error of 0 is
        // reported as ERROR_GEN_FAILURE, so a failed save does not look like a success.
        transaction.rollback();
        return (SetLastError(error != 0 ? error : ERROR_GEN_FAILURE), FALSE);
    }
    rc = transaction.commit();
    if (rc != ERROR_SUCCESS)
        return (SetLastError(static_cast<DWORD>(rc)), FALSE);
    return TRUE;
}

// Enabled is compared as it stands: 2 and 1 differ here, although Save stores both as 1.
BOOL CDbLogConfig::IsDifferent(const CDbLogConfig& other) const {
    if (Enabled != other.Enabled || DataSourceName != other.DataSourceName ||
        DataSourceUser != other.DataSourceUser || Password != other.Password ||
        SqlTemplate != other.SqlTemplate || LoginTimeout != other.LoginTimeout ||
        QueryTimeout != other.QueryTimeout || ErrorDestinations != other.ErrorDestinations ||
        ServiceNameLength != other.ServiceNameLength)
        return TRUE;
    for (int i = 0; i < 8; ++i)
        if (ParameterLengths[i] != other.ParameterLengths[i])
            return TRUE;
    return FALSE;
}
