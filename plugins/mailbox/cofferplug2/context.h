/*
 * context.h - the database mailbox store's process-wide state: the common
 * settings, the current schema, the one ODBC connection, and the four
 * database operations every entry and mailbox object goes through.
 *
 * Who includes it: Cofferplug2's sources and tests only.
 * Threads: one re-entrant lock serialises refreshes, connecting and every
 * statement, so the connection runs one statement at a time. An operation
 * waits for that lock no longer than the query time-out, and one that waited
 * while the server failed to answer in time (or comes just after) fails at
 * once with that failure rather than trying again itself: behind a frozen
 * server a lookup waits about one time-out, never a queue of them. Settings
 * and schema are held by shared_ptr<const> under a lock of their own, so that
 * reading them never waits for the database: a reader keeps what it copied
 * across a refresh. The context itself is shared by the process cache and the
 * mailbox objects, so a replaced context lives until its last mailbox closes.
 * Errors: operations answer false with the thread's last error; database
 * failures set 0xE1100000 | the ODBC return code and the manager's error text
 * (a time-out: SQL_ERROR, SQLSTATE HYT00).
 */
#ifndef MERVANE_PLUGINS_MAILBOX_COFFERPLUG2_CONTEXT_H
#define MERVANE_PLUGINS_MAILBOX_COFFERPLUG2_CONTEXT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/mailbox/cofferplug2/schema.h"
#include "support/odbc/odbc.h"

namespace cofferplug2 {

inline constexpr DWORD kDatabaseErrorBase = 0xE1100000;

struct Settings {
    Settings() = default;
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    ~Settings();
    // Reads the common key (made when missing); false when it cannot be opened.
    bool Load(ServerHandle* server);
    std::string ConnectString() const;

    long configVersion = -1;
    DWORD databaseType = SchemaGeneric;
    std::string dataSourceName;
    std::string dataSourceUser;
    std::string dataSourcePass; // clear, in memory only; wiped
    int loginTimeout = -1;
    int queryTimeout = -1;
    DWORD caseSensitivePass = 1;
};

class Context {
  public:
    explicit Context(ServerHandle* server);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    ServerHandle* server() const { return server_; }
    DWORD registryFormatVersion() const { return registryFormatVersion_; }

    // The current settings and schema (never null).
    std::shared_ptr<const Settings> settings();
    std::shared_ptr<const Schema> schema();

    // Reloads what changed; false when nothing was (or the lock was not had
    // within the time-out: a database operation refreshes later).
    bool RefreshConfiguration();
    // Refreshes and, when anything was reloaded, drops the connection made
    // with the old settings.
    void RefreshAndDropStale();
    bool EnsureConnected();
    void Disconnect();

    bool FindMailboxRow(std::string_view mailbox, std::string_view domain);
    // Runs select and hands the first row to schema.ReadRow into data.
    bool FetchMailboxRow(const Schema& schema, const Sql& select, RowData& data);
    bool ListMailboxNames(std::string_view domain, std::vector<std::string>& names);
    // Runs a write. With countRows, a statement that changed no row fails
    // with ERROR_FILE_NOT_FOUND.
    bool ExecuteStatement(const Sql& sql, bool countRows);

    bool IsPasswordCaseSensitive();
    bool IsAutoCreateEnabled(std::string_view domain);
    bool IsCreationContextAllowed() const { return registryFormatVersion_ >= 2; }

    // How many connections this context has made (tests and benchmarks).
    int connectCount() const { return connects_; }

  private:
    using Hold = std::unique_lock<std::recursive_timed_mutex>;
    // Takes the lock, waiting no longer than the query time-out.
    bool lockWithin(Hold& hold);
    // Takes the lock for a database operation (see Threads above); false
    // with the failure reported when the operation must not go on.
    bool begin(Hold& hold);
    // Only for the lock's holder.
    bool refreshLocked();
    bool ensureConnectedLocked();
    // Runs a reading statement; rows go to onRow until it answers false.
    template <typename OnRow> bool read(const Sql& sql, OnRow onRow, bool* gotRow);
    bool settingsChanged();
    void report(const mvodbc::Error& error);
    // Reports a failure; a time-out is also kept for the operations waiting.
    void fail(const mvodbc::Error& error);

    ServerHandle* server_;
    DWORD registryFormatVersion_ = 0;
    std::recursive_timed_mutex lock_;
    std::mutex current_; // settings_ and schema_
    std::shared_ptr<const Settings> settings_;
    std::shared_ptr<const Schema> schema_;
    std::atomic<int> waitSeconds_{mvodbc::kDefaultTimeoutSeconds}; // 0: no limit
    std::unique_ptr<mvodbc::Connection> connection_;
    int connects_ = 0;
    // The server's last time-out: how many so far, when, and what it said.
    std::atomic<uint64_t> timeouts_{0};
    std::chrono::steady_clock::time_point timedOutAt_{};
    mvodbc::Error timeout_;
};

// The process's context for a server handle: replaced when a handle with
// another unique id comes; with a null handle the cached one is dropped and
// null answered.
std::shared_ptr<Context> GetPluginContext(ServerHandle* server);

} // namespace cofferplug2

#endif
