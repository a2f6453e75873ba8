// The database-log configuration record: loading it from the logging properties and comparing.
#include "support/sqljournal/db_log_config.h"

#include <cstring>
#include <vector>

#include "basekit.h"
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
        buffer.assign(static_cast<size_t>(size) + 10, '\0');
        size = static_cast<DWORD>(buffer.size());
        if (!GetMailServerLoggingProperty(server, name, buffer.data(), &size, &type))
            return {};
    }
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

DWORD readNumber(ServerHandle* server, const char* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (!GetMailServerLoggingProperty(server, name, &value, &size, &type))
        return 0;
    return value;
}

void wipe(std::string& text) {
    explicit_bzero(text.data(), text.size());
    text.clear();
}

} // namespace

CDbLogConfig::~CDbLogConfig() {
    wipe(Password);
}

BOOL CDbLogConfig::Load(ServerHandle* server) {
    Enabled = readNumber(server, "DbEnabled") != 0 ? 1 : 0;
    DataSourceName = readText(server, "DbDataSourceName");
    DataSourceUser = readText(server, "DbDataSourceUser");
    std::string stored = readText(server, "DbDataSourcePass");
    char plain[100] = {};
    wipe(Password);
    if (!stored.empty() && UnscramblePassword(stored.c_str(), plain, sizeof plain))
        Password = plain;
    explicit_bzero(plain, sizeof plain);
    SqlTemplate = readText(server, "DbSqlTemplate");
    LoginTimeout = readNumber(server, "DbLoginTimeout");
    QueryTimeout = readNumber(server, "DbQueryTimeout");
    ErrorDestinations = readNumber(server, "ErrorGeneral") & ~LOG_DEST_DATABASE;
    ServiceNameLength = readNumber(server, "DbSvcNmLength");
    for (int i = 0; i < 8; ++i) {
        std::string name = "DbParamLength" + std::to_string(i);
        ParameterLengths[i] = readNumber(server, name.c_str());
    }
    return !DataSourceName.empty() && !SqlTemplate.empty();
}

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
