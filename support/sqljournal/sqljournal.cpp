// Sqljournal: the database log library's four entries, its one connection and the id counter.
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/boundary.h"
#include "platform/registry.h"
#include "postkit_log.h"
#include "support/odbc/odbc.h"
#include "support/sqljournal/db_log_config.h"
#include "support/sqljournal/log_statement.h"
#include "support/sqljournal/messages.h"

struct DbLogRecord {
    std::string serviceName;
    DWORD connectionId = 0;
    LogRecord* logRecord = nullptr;
};

namespace {

constexpr const char* kCounterKey = MV_PRODUCT_KEY "\\Logging";

struct Library {
    std::mutex lock;
    std::unique_ptr<CDbLogConfig> config;
    // Where the hive stood when config was read (tokenKept): while it stands
    // there, an open reuses config instead of reading every setting again.
    MvRegChangeToken token{};
    bool tokenKept = false;
    std::unique_ptr<mvodbc::Connection> connection;
    bool shutDown = false;
    // A lost or failed connection is tried again by a later open, but not
    // more often than this.
    std::chrono::milliseconds retryInterval{60000};
    std::chrono::steady_clock::time_point lastTry{};
    bool everTried = false;
};

Library& library() {
    static Library state;
    return state;
}

int seconds(DWORD value) {
    return value > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

void report(LogRecord* record, DWORD destinations, DWORD messageId, const std::string& first,
            const mvodbc::Error& error) {
    std::string code = std::to_string(error.native());
    std::string text = error.text();
    std::string state = error.state();
    XLogAppendToRecord(LOG_TYPE_ERR, record, destinations, messageId, 4, first.c_str(),
                       code.c_str(), text.c_str(), state.c_str());
}

// Connects with the current configuration; on failure reports it into the
// caller's record (naming the data source only) and leaves no connection.
bool connect(Library& lib, LogRecord* record) {
    const CDbLogConfig& config = *lib.config;
    lib.lastTry = std::chrono::steady_clock::now();
    lib.everTried = true;
    auto connection = std::make_unique<mvodbc::Connection>();
    std::string connectString =
        mvodbc::ConnectString(config.DataSourceName, config.DataSourceUser, config.Password);
    mvodbc::Error error;
    bool ok = connection->connect(connectString, seconds(config.LoginTimeout),
                                  seconds(config.QueryTimeout), &error);
    explicit_bzero(connectString.data(), connectString.size());
    if (!ok) {
        lib.connection.reset();
        report(record, config.ErrorDestinations, sqljournal::kMsgJournalConnectFailed,
               config.DataSourceName, error);
        return false;
    }
    lib.connection = std::move(connection);
    return true;
}

bool retryDue(const Library& lib) {
    return !lib.everTried || std::chrono::steady_clock::now() - lib.lastTry >= lib.retryInterval;
}

// The next connection id of a service: read, increment and write in one hive
// transaction, so that processes sharing a service name never draw the same id.
DWORD nextConnectionId(const std::string& serviceName) {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kCounterKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                       &key, nullptr) != ERROR_SUCCESS)
        return 0;
    std::string name = "DbUnique-" + serviceName;
    DWORD id = 0;
    mv::HiveTransaction transaction(key);
    if (transaction.begin() == ERROR_SUCCESS) {
        DWORD value = 0, type = 0, size = sizeof value;
        if (RegQueryValueEx(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                            &size) != ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof value)
            value = 0;
        ++value;
        if (RegSetValueEx(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value) == ERROR_SUCCESS &&
            transaction.commit() == ERROR_SUCCESS)
            id = value;
        else
            transaction.rollback();
    }
    RegCloseKey(key);
    return id;
}

} // namespace

extern "C" {

DbLogRecord* SqljournalOpenRecord(ServerHandle* server, const char* serviceName,
                                  LogRecord* record) {
    try {
        Library& lib = library();
        {
            // Every session opens a record: the settings are read again only
            // when the hive has changed since they were read, and then before
            // the lock, so that the reads never queue the sessions up here.
            MvRegChangeToken before{};
            bool steady = GetLocalChangeToken(server, &before);
            bool current;
            {
                std::lock_guard<std::mutex> guard(lib.lock);
                current = steady && lib.config && lib.tokenKept &&
                          MvRegSameChangeToken(&lib.token, &before);
            }
            std::unique_ptr<CDbLogConfig> fresh;
            MvRegChangeToken after{};
            if (!current) {
                fresh = std::make_unique<CDbLogConfig>();
                fresh->Load(server);
                steady = steady && GetLocalChangeToken(server, &after) &&
                         MvRegSameChangeToken(&before, &after);
            }
            std::lock_guard<std::mutex> guard(lib.lock);
            if (lib.shutDown)
                return nullptr;
            if (fresh) {
                lib.tokenKept = steady;
                lib.token = before;
            }
            if (lib.config && (!fresh || !lib.config->IsDifferent(*fresh))) {
                // Unchanged: a connection lost or never made is tried again
                // now and then; the record is returned either way.
                if (lib.config->Enabled && !lib.connection && retryDue(lib))
                    connect(lib, record);
            } else {
                lib.config = std::move(fresh);
                if (!lib.config->Enabled) {
                    lib.connection.reset();
                    return nullptr;
                }
                lib.connection.reset();
                if (!connect(lib, record))
                    return nullptr;
            }
        }
        auto* db = new DbLogRecord;
        db->serviceName = serviceName != nullptr ? serviceName : "";
        db->logRecord = record;
        return db;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void SqljournalAppendToRecordVa(DWORD type, DbLogRecord* record, DWORD messageId, DWORD insertCount,
                                const char* const* inserts) {
    if (record == nullptr)
        return;
    try {
        Library& lib = library();
        std::lock_guard<std::mutex> guard(lib.lock);
        if (!lib.connection || !lib.config)
            return;
        if (record->connectionId == 0)
            record->connectionId = nextConnectionId(record->serviceName);
        std::span<const char* const> texts;
        if (inserts != nullptr)
            texts = std::span<const char* const>(inserts, insertCount);
        sqljournal::LogStatement statement = sqljournal::BuildLogStatement(
            *lib.config, record->serviceName, type, messageId, record->connectionId, texts);
        mvodbc::Error error;
        {
            mvodbc::Statement executed(*lib.connection);
            if (executed.execute(statement.sql, statement.params, &error))
                return;
        }
        report(record->logRecord, lib.config->ErrorDestinations,
               sqljournal::kMsgJournalStatementFailed, statement.literal, error);
        // Only a new connection helps; a later open makes it.
        if (error.connectionLost())
            lib.connection.reset();
    } catch (...) {
        // Out of memory: the row is lost, as a failed statement's would be.
    }
}

void SqljournalCloseRecord(DbLogRecord* record) {
    delete record;
}

void SqljournalShutdown(void) {
    Library& lib = library();
    std::lock_guard<std::mutex> guard(lib.lock);
    lib.connection.reset();
    lib.shutDown = true;
}

// Tests shorten the pause between connection attempts.
void SqljournalSetRetryIntervalForTests(DWORD milliseconds) {
    Library& lib = library();
    std::lock_guard<std::mutex> guard(lib.lock);
    lib.retryInterval = std::chrono::milliseconds(milliseconds);
}

} // extern "C"
