// The database mailbox store's context: settings, schema, the connection and the statements.
#include "plugins/mailbox/cofferplug2/context.h"

#include <cctype>
#include <cstring>

#include "basekit.h"
#include "cofferhub.h"
#include "plugins/mailbox/shared/domain_plugin_key.h"

namespace cofferplug2 {
namespace {

// Opens (making when missing) a key below the product key; null on failure.
HKEY openConfigKey(ServerHandle* server, const std::string& path) {
    // The product key is not closed here. The key opened below it belongs to the caller, who must
    // close it.
    HKEY product = GetMainProductKey(server);
    HKEY key = nullptr;
    if (product == nullptr || RegCreateKeyEx(product, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

// Closes the key when the scope ends, so the early returns after its declaration need no cleanup
// of their own.
struct KeyCloser {
    HKEY key;
    ~KeyCloser() {
        if (key != nullptr)
            RegCloseKey(key);
    }
};

// Guards g_context and g_contextId together, so the cached context and the id it was made for are
// never seen out of step.
std::mutex g_cacheLock;
std::shared_ptr<Context> g_context;
DWORD g_contextId = 0;

} // namespace

// ---- Settings -------------------------------------------------------------------

Settings::~Settings() {
    explicit_bzero(dataSourcePass.data(), dataSourcePass.size());
}

bool Settings::Load(ServerHandle* server) {
    HKEY key = openConfigKey(server, kConfigKey);
    if (key == nullptr)
        return false;
    KeyCloser closer{key};
    configVersion = static_cast<int32_t>(ReadDword(key, "ConfigVersion", 0));
    dataSourceName = ReadString(key, "DataSourceName");
    dataSourceUser = ReadString(key, "DataSourceUser");
    std::string stored = ReadString(key, "DataSourcePass");
    // The old password is overwritten before clear(), which only sets the length to zero and
    // leaves the bytes in the buffer.
    explicit_bzero(dataSourcePass.data(), dataSourcePass.size());
    dataSourcePass.clear();
    if (!stored.empty()) {
        // Two bytes per stored character plus one: a stored value of 10 characters gets a 21-byte
        // buffer. When unscrambling fails, the password stays empty.
        std::vector<char> plain(2 * stored.size() + 1, '\0');
        if (UnscramblePassword(stored.c_str(), plain.data(), static_cast<DWORD>(plain.size())))
            dataSourcePass = plain.data();
        explicit_bzero(plain.data(), plain.size());
    }
    // For both time-outs an absent value falls back to 0xFFFFFFFF, which the cast turns into -1,
    // "not configured". For a negative queryTimeout refreshLocked sets the default lock wait; 0
    // waits without limit.
    loginTimeout = static_cast<int32_t>(ReadDword(key, "LoginTimeout", 0xFFFFFFFF));
    queryTimeout = static_cast<int32_t>(ReadDword(key, "QueryTimeout", 0xFFFFFFFF));
    databaseType = ReadDword(key, "DatabaseType", SchemaGeneric);
    if (databaseType > SchemaEcoBuilder)
        databaseType = SchemaGeneric;
    caseSensitivePass = ReadDword(key, "CaseSensitivePass", 1);
    return true;
}

std::string Settings::ConnectString() const {
    return mvodbc::ConnectString(dataSourceName.empty() ? "Default" : dataSourceName,
                                 dataSourceUser, dataSourcePass);
}

// ---- Context --------------------------------------------------------------------

Context::Context(ServerHandle* server) : server_(server) {
    DWORD value = 0, size = sizeof value, type = 0;
    // When the property cannot be read the version stays 0, and IsCreationContextAllowed, which
    // needs at least 2, answers false.
    if (GetMailServerProperty(server, nullptr, "RegistryFormatVersion", &value, &size, &type))
        registryFormatVersion_ = value;
    // This first load makes settings_ and schema_ non-null before a caller has the object; code
    // that dereferences them without a check depends on it.
    RefreshConfiguration();
}

Context::~Context() {
    Disconnect();
}

std::shared_ptr<const Settings> Context::settings() {
    std::lock_guard<std::mutex> guard(current_);
    return settings_;
}

std::shared_ptr<const Schema> Context::schema() {
    std::lock_guard<std::mutex> guard(current_);
    return schema_;
}

// Call it only with lock_ held and settings_ set. Only a higher number counts as a change: with 5
// loaded, 6 causes a reload but 5 or 4 does not, so whoever edits the values must also raise
// ConfigVersion.
bool Context::settingsChanged() {
    HKEY key = openConfigKey(server_, kConfigKey);
    if (key == nullptr)
        return false;
    KeyCloser closer{key};
    return static_cast<int32_t>(ReadDword(key, "ConfigVersion", 0)) > settings_->configVersion;
}

// The hold owns the lock only when this answers true. The limit is read before the lock is held,
// which is why waitSeconds_ is atomic.
bool Context::lockWithin(Hold& hold) {
    hold = Hold(lock_, std::defer_lock);
    int limit = waitSeconds_.load();
    // Against the system clock the wait is pthread_mutex_timedlock, which the
    // thread checker sees; the steady clock's pthread_mutex_clocklock it does
    // not, and it then takes every unlock for one of an unlocked mutex.
    if (limit > 0)
        return hold.try_lock_until(std::chrono::system_clock::now() + std::chrono::seconds(limit));
    hold.lock();
    return true;
}

bool Context::RefreshConfiguration() {
    Hold hold;
    return lockWithin(hold) && refreshLocked();
}

// Only the lock's holder replaces the pointers; others read them under
// current_, which is never held across a database call.
bool Context::refreshLocked() {
    std::shared_ptr<const Settings> settings = settings_;
    std::shared_ptr<const Schema> schema = schema_;
    // New settings may name another DatabaseType, so the schema goes with them. A change in the
    // schema's own key replaces the schema alone.
    if (settings && settingsChanged()) {
        settings.reset();
        schema.reset();
    }
    if (schema && schema->IsConfigChanged())
        schema.reset();
    bool reloaded = false;
    if (!settings) {
        auto fresh = std::make_shared<Settings>();
        // If the key cannot be opened, the defaults stand with configVersion -1. Once it opens,
        // even a ConfigVersion of 0 is greater, so a later refresh loads again.
        fresh->Load(server_);
        waitSeconds_ =
            fresh->queryTimeout < 0 ? mvodbc::kDefaultTimeoutSeconds : fresh->queryTimeout;
        settings = std::move(fresh);
        reloaded = true;
    }
    if (!schema) {
        // A changed schema is a new object, filled before it is published. The old one is not
        // altered, because open mailboxes may still share it.
        auto fresh = MakeSchema(settings->databaseType, server_);
        fresh->LoadConfig();
        schema = std::move(fresh);
        reloaded = true;
    }
    if (reloaded) {
        std::lock_guard<std::mutex> guard(current_);
        settings_ = std::move(settings);
        schema_ = std::move(schema);
    }
    return reloaded;
}

void Context::report(const mvodbc::Error& error) {
    SetMailboxManagerErrorString(error.reportText().c_str());
    SetLastError(error.errorCode(kDatabaseErrorBase));
}

// Callers hold lock_, which protects timeout_ and timedOutAt_. The counter is atomic because
// begin() also reads it before it has the lock.
void Context::fail(const mvodbc::Error& error) {
    if (error.timedOut) {
        timeout_ = error;
        timedOutAt_ = std::chrono::steady_clock::now();
        ++timeouts_;
    }
    report(error);
}

bool Context::begin(Hold& hold) {
    // Right after a time-out the server is taken to be still silent for
    // this long: the same log-in's next lookup does not wait for it again.
    constexpr std::chrono::seconds kSilentFor{1};
    // Sampled before the wait, to notice a time-out that happens during it. If seen is 3 and the
    // operation ahead times out, the counter is 4 when this caller gets the lock, and it fails
    // with that stored error.
    uint64_t seen = timeouts_.load();
    if (!lockWithin(hold)) {
        // Goes through report(), not fail(): a busy lock is not an unanswered statement and must
        // not start the silent period.
        report(mvodbc::Error::Timeout(
            "Timeout expired: the database connection is busy with a statement that has not "
            "answered within " +
            std::to_string(waitSeconds_.load()) + " seconds"));
        return false;
    }
    // The seen != 0 test keeps the initial timedOutAt_ from counting as a time-out. A call 400 ms
    // after a real one fails here, a call 1.5 s after it goes on. Since report() records nothing,
    // these refusals do not prolong the period.
    if (timeouts_.load() != seen ||
        (seen != 0 && std::chrono::steady_clock::now() - timedOutAt_ < kSilentFor)) {
        report(timeout_);
        return false;
    }
    return true;
}

// The lock is held across both steps, so no statement runs on the old connection between them. If
// the lock is not had, ensureConnectedLocked does the same work before the next statement.
void Context::RefreshAndDropStale() {
    Hold hold;
    if (lockWithin(hold) && refreshLocked())
        Disconnect();
}

bool Context::EnsureConnected() {
    Hold hold;
    return begin(hold) && ensureConnectedLocked();
}

bool Context::ensureConnectedLocked() {
    // The refresh comes before the connected() test; otherwise a connection made with the old
    // settings would be reused.
    if (refreshLocked())
        Disconnect();
    if (connection_ && connection_->connected())
        return true;
    if (!connection_)
        connection_ = std::make_unique<mvodbc::Connection>();
    std::string connectString = settings_->ConnectString();
    mvodbc::Error error;
    bool ok = connection_->connect(connectString, settings_->loginTimeout, settings_->queryTimeout,
                                   &error);
    // The string contains the clear password, so it is wiped before the result is looked at, on
    // success and failure alike.
    explicit_bzero(connectString.data(), connectString.size());
    if (!ok) {
        fail(error);
        return false;
    }
    ++connects_;
    return true;
}

// Waits for the lock without a limit. Operations that already hold it can call this because the
// lock is re-entrant.
void Context::Disconnect() {
    std::lock_guard<std::recursive_timed_mutex> guard(lock_);
    connection_.reset();
}

template <typename OnRow> bool Context::read(const Sql& sql, OnRow onRow, bool* gotRow) {
    // A connection the server dropped (restart, failover) fails the first
    // statement after it; a read is safe to run once more on a new one. A
    // server that did not answer in time is not asked again.
    for (int attempt = 0;; ++attempt) {
        if (!ensureConnectedLocked())
            return false;
        mvodbc::Error error;
        bool failed = false;
        *gotRow = false;
        {
            // The inner block ends the statement's life before a Disconnect below destroys the
            // connection it was made on.
            mvodbc::Statement statement(*connection_);
            if (!statement.execute(sql.text, sql.params, &error)) {
                failed = true;
            } else {
                std::vector<std::string> row;
                for (;;) {
                    mvodbc::Fetch fetched = statement.fetch(row, &error);
                    if (fetched == mvodbc::Fetch::End)
                        break;
                    if (fetched == mvodbc::Fetch::Failed) {
                        failed = true;
                        break;
                    }
                    *gotRow = true;
                    if (!onRow(row))
                        break;
                }
            }
        }
        if (!failed)
            return true;
        if (attempt == 0 && error.connectionLost() && !error.timedOut) {
            Disconnect();
            continue;
        }
        fail(error);
        // This must follow fail(), which sets the last error. The low 16 bits carry the ODBC
        // return code, and SQL_ERROR, -1, appears there as 0xFFFF, giving 0xE110FFFF. The next
        // operation then connects anew.
        if ((GetLastError() & 0xFFFF) == 0xFFFF || error.connectionLost())
            Disconnect();
        return false;
    }
}

bool Context::FindMailboxRow(std::string_view mailbox, std::string_view domain) {
    Hold hold;
    // Connecting also refreshes, so the statement below is built by the current schema.
    if (!begin(hold) || !ensureConnectedLocked())
        return false;
    Sql sql = schema_->BuildFindSql(mailbox, domain);
    bool gotRow = false;
    if (!read(
            sql, [](const std::vector<std::string>&) { return false; }, &gotRow))
        return false;
    if (!gotRow) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

// The schema is the caller's, the one that built the select, and not schema_: a refresh inside
// read() may replace that, and the columns must be read by the layout that asked for them.
bool Context::FetchMailboxRow(const Schema& schema, const Sql& select, RowData& data) {
    Hold hold;
    if (!begin(hold))
        return false;
    bool gotRow = false;
    bool ok = read(
        select,
        [&](const std::vector<std::string>& row) {
            schema.ReadRow(row, data);
            return false;
        },
        &gotRow);
    if (!ok)
        return false;
    if (!gotRow) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

bool Context::ListMailboxNames(std::string_view domain, std::vector<std::string>& names) {
    Hold hold;
    if (!begin(hold) || !ensureConnectedLocked())
        return false;
    Sql sql = schema_->BuildListSql(domain);
    bool gotRow = false;
    return read(
        sql,
        [&](const std::vector<std::string>& row) {
            std::string name = Trim(row.empty() ? std::string() : row[0]);
            // Keeps only names that start with a letter or digit: " bob " is listed as "bob",
            // while "_tmp" and blank names are skipped.
            if (!name.empty() && std::isalnum(static_cast<unsigned char>(name[0])))
                names.push_back(std::move(name));
            return true;
        },
        &gotRow);
}

// Unlike read(), this does not repeat the statement after a lost connection: the server may have
// carried out the write before the link broke.
bool Context::ExecuteStatement(const Sql& sql, bool countRows) {
    Hold hold;
    if (!begin(hold) || !ensureConnectedLocked())
        return false;
    mvodbc::Error error;
    bool ok = false;
    long changed = -1;
    bool noData = false;
    {
        mvodbc::Statement statement(*connection_);
        ok = statement.execute(sql.text, sql.params, &error);
        if (ok) {
            noData = statement.noData();
            changed = statement.rowCount();
        }
    }
    if (!ok) {
        fail(error);
        if ((GetLastError() & 0xFFFF) == 0xFFFF || error.connectionLost())
            Disconnect();
        return false;
    }
    // A row count of -1, meaning unknown, passes as success; only "no data" or exactly 0 counts as
    // a missing row.
    if (countRows && (noData || changed == 0)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

bool Context::IsPasswordCaseSensitive() {
    HKEY key = openConfigKey(server_, kConfigKey);
    if (key == nullptr)
        return false;
    KeyCloser closer{key};
    // Read from the registry at each call, so a change takes effect without a higher
    // ConfigVersion. An absent value means case-sensitive.
    return ReadDword(key, "CaseSensitivePass", 1) != 0;
}

bool Context::IsAutoCreateEnabled(std::string_view domain) {
    std::string path;
    if (!mailboxplugin::GetDomainPluginKeyPath(server_, std::string(domain).c_str(), kConfigKey,
                                               path))
        return false;
    // The key is opened, not created, so asking about a domain leaves nothing behind. A missing
    // key or value means off.
    HKEY product = GetMainProductKey(server_);
    HKEY key = nullptr;
    if (product == nullptr ||
        RegOpenKeyEx(product, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    KeyCloser closer{key};
    return ReadDword(key, "AutoCreate", 0) != 0;
}

// ---- The process cache ------------------------------------------------------------

std::shared_ptr<Context> GetPluginContext(ServerHandle* server) {
    std::shared_ptr<Context> dropped; // destroyed outside the cache lock
    std::lock_guard<std::mutex> guard(g_cacheLock);
    if (server == nullptr) {
        dropped = std::move(g_context);
        g_context.reset();
        g_contextId = 0;
        return nullptr;
    }
    DWORD id = GetUniqueMailServerHandleId(server);
    if (g_context && id != g_contextId) {
        dropped = std::move(g_context);
        g_context.reset();
    }
    if (!g_context) {
        // Built under the cache lock, so threads arriving together share one context. Callers
        // still holding a replaced context keep it alive through their own pointer.
        g_context = std::make_shared<Context>(server);
        g_contextId = id;
    }
    return g_context;
}

} // namespace cofferplug2
