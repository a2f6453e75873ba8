// The ODBC layer: environment, connections, prepared statements with text parameters, diagnostics.
#include "support/odbc/odbc.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include "support/odbc/stall_watch.h"

namespace mvodbc {
namespace {

// Runs SQL through ODBC and turns driver diagnostics into Error values. A Connection owns the
// driver handle and a small store of prepared statements; a Statement takes one from it, binds
// text parameters, executes, fetches rows as strings and hands it back after a clean run. Calls
// that may wait for the server run under a CallWatch, which can give the connection up by setting
// stalled_; it then stays unusable until it is disconnected or connected again. The assertion lets
// parameter lengths held as long be passed to the driver as SQLLEN.
static_assert(sizeof(SQLLEN) == sizeof(long));

// One environment for the process, made at first use and kept: drivers may
// keep process-wide state that an environment's free would pull away.
SQLHENV environment() {
    // The initializer runs once even when threads race to it. A failed allocation is kept as well,
    // and connect then reports an error without records.
    static SQLHENV env = [] {
        SQLHENV h = SQL_NULL_HENV;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h)))
            return static_cast<SQLHENV>(SQL_NULL_HENV);
        // ODBC wants the version set before a connection handle is allocated from the environment.
        SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return h;
    }();
    return env;
}

std::string trimRight(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.pop_back();
    return text;
}

// Reads the diagnostics of the handle that failed, so it must run before that handle is freed or
// used for another call. A null handle leaves only the return code.
void collect(SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc, Error* error) {
    if (error == nullptr)
        return;
    error->returnCode = static_cast<short>(rc);
    error->records.clear();
    if (handle == SQL_NULL_HANDLE)
        return;
    // Record numbers start at 1; the loop ends at the first number without a record, or after 31.
    for (SQLSMALLINT i = 1; i < 32; ++i) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        std::string text(1024, '\0');
        SQLRETURN r =
            SQLGetDiagRec(type, handle, i, state, &native, reinterpret_cast<SQLCHAR*>(text.data()),
                          static_cast<SQLSMALLINT>(text.size()), &length);
        // length is the full text length without the NUL, so 1024 or more means the text was cut.
        // A text of 3000 is read again into 3001 bytes.
        if (r == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(text.size())) {
            text.assign(static_cast<size_t>(length) + 1, '\0');
            r = SQLGetDiagRec(type, handle, i, state, &native,
                              reinterpret_cast<SQLCHAR*>(text.data()),
                              static_cast<SQLSMALLINT>(text.size()), &length);
        }
        if (!SQL_SUCCEEDED(r))
            break;
        // Leaves out the NUL and stays within the buffer should the driver report more than it
        // wrote.
        text.resize(std::min<size_t>(static_cast<size_t>(length), text.size() - 1));
        error->records.push_back(
            {std::string(reinterpret_cast<char*>(state)), native, trimRight(std::move(text))});
    }
}

// Some drivers report a broken link with a general state (psqlODBC: HY000
// after the server went away); the connection's own flag tells.
void checkDead(SQLHDBC dbc, Error* error) {
    if (error == nullptr)
        return;
    // This only ever raises the flag; a driver that cannot answer leaves the error as it was.
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
        dead == SQL_CD_TRUE)
        error->dead = true;
}

SQLULEN seconds(int timeout) {
    // Only a negative value picks the default; 0 passes through and means no limit.
    return static_cast<SQLULEN>(timeout < 0 ? kDefaultTimeoutSeconds : timeout);
}

bool needsBraces(std::string_view value) {
    if (value.empty())
        return false;
    // Blanks at either end need braces to be kept; the characters below have a meaning of their
    // own in a connect string.
    if (value.front() == ' ' || value.back() == ' ')
        return true;
    return value.find_first_of(";{}=") != std::string_view::npos;
}

// A call may run this long past the query time-out before the watchdog
// steps in, so that a live server's own time-out answers first.
constexpr std::chrono::seconds kWatchGrace{1};

// How often a connect is made again when the driver's socket cannot be told
// from one another thread opened at the same moment.
constexpr int kConnectAttempts = 3;

} // namespace

// Watches one call on a connection: armed for the query time-out (plus the
// grace) while it lives.
class CallWatch {
  public:
    // With a query time-out of 30 the watch is due after 31 seconds. A time-out of 0 arms nothing
    // and id_ stays 0.
    explicit CallWatch(Connection& connection) : connection_(connection) {
        if (connection.queryTimeout_ > 0)
            id_ = stall::Arm(connection.socket_,
                             std::chrono::steady_clock::now() +
                                 std::chrono::seconds(connection.queryTimeout_) + kWatchGrace,
                             &connection.stalled_);
    }
    ~CallWatch() { stall::Disarm(id_); }
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

    // After the call: when the watchdog cut it short, the failure becomes a
    // time-out (true); the connection stays given up either way.
    bool timedOut(Error* error) {
        // The watch ends before stalled_ is read, and id_ goes back to 0 so that the destructor
        // does not disarm the same watch again.
        stall::Disarm(id_);
        id_ = 0;
        if (!connection_.stalled_.load())
            return false;
        if (error != nullptr) {
            // The time-out record goes first because state() and text() read the first record;
            // what the driver said follows it.
            Error timeout = Error::Timeout("Timeout expired: the database did not answer within " +
                                           std::to_string(connection_.queryTimeout_) + " seconds");
            timeout.records.insert(timeout.records.end(), error->records.begin(),
                                   error->records.end());
            *error = std::move(timeout);
        }
        return true;
    }

  private:
    Connection& connection_;
    uint64_t id_ = 0;
};

// HYT00 is ODBC's state for an expired time-out. Both flags are set, so connectionLost() holds for
// this error.
Error Error::Timeout(std::string text) {
    Error error;
    error.returnCode = SQL_ERROR;
    error.records.push_back({"HYT00", 0, std::move(text)});
    error.dead = true;
    error.timedOut = true;
    return error;
}

std::string Error::state() const {
    return records.empty() ? std::string() : records.front().state;
}
long Error::native() const {
    return records.empty() ? 0 : records.front().native;
}
std::string Error::text() const {
    return records.empty() ? std::string() : records.front().text;
}

// Writes one line for each record, such as "State:HYT00,Native:0,Origin:Timeout expired", with no
// newline after the last.
std::string Error::stateNativeOrigin() const {
    std::string out;
    for (const DiagRecord& record : records) {
        if (!out.empty())
            out += '\n';
        out += "State:" + record.state + ",Native:" + std::to_string(record.native) +
               ",Origin:" + record.text;
    }
    return out;
}

std::string Error::reportText() const {
    std::string out = text();
    std::string states = stateNativeOrigin();
    if (!states.empty())
        out += (out.empty() ? "" : "\n") + states;
    return out;
}

uint32_t Error::errorCode(uint32_t base) const {
    // Only the low 16 bits of the return code are kept: SQL_ERROR, which is -1, gives 0xFFFF, and
    // so does a code of 0. They are or-ed in, so base needs its low 16 bits clear.
    uint16_t code = returnCode != 0 ? static_cast<uint16_t>(returnCode) : 0xFFFF;
    return base | code;
}

bool Error::connectionLost() const {
    if (dead || timedOut)
        return true;
    // Looks at all records, since the telling state need not come first. Class 08 holds the
    // connection errors, and 57P01 is PostgreSQL's state for a shutdown by the administrator.
    for (const DiagRecord& record : records)
        if (record.state.starts_with("08") || record.state == "57P01")
            return true;
    return false;
}

std::string QuoteConnectValue(std::string_view value) {
    if (!needsBraces(value))
        return std::string(value);
    // A closing brace inside is doubled so that it does not end the value: "a}b" becomes "{a}}b}".
    std::string out = "{";
    for (char c : value) {
        out += c;
        if (c == '}')
            out += '}';
    }
    out += '}';
    return out;
}

std::string ConnectString(std::string_view source, std::string_view user,
                          std::string_view password) {
    // An empty user or password is left out altogether, not sent as an empty value.
    std::string out = "DSN=" + QuoteConnectValue(source);
    if (!user.empty())
        out += ";UID=" + QuoteConnectValue(user);
    if (!password.empty())
        out += ";PWD=" + QuoteConnectValue(password);
    return out;
}

std::string QuoteSqlString(std::string_view text) {
    // Quotes are doubled: O'Brien becomes 'O''Brien', with the outer quotes included.
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    out += '\'';
    return out;
}

// ---- Connection ---------------------------------------------------------------

Connection::~Connection() {
    disconnect();
}

bool Connection::connect(const std::string& connectString, int loginTimeout, int queryTimeout,
                         Error* error) {
    // The old connection goes first, so a failed connect leaves the object closed, not on its
    // former connection.
    disconnect();
    if (error != nullptr)
        error->clear();
    SQLHENV env = environment();
    if (env == SQL_NULL_HENV) {
        collect(SQL_HANDLE_ENV, SQL_NULL_HANDLE, SQL_ERROR, error);
        return false;
    }
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    if (!SQL_SUCCEEDED(rc)) {
        collect(SQL_HANDLE_ENV, env, rc, error);
        return false;
    }
    // Drivers that cannot honour a time-out say so with a warning; the
    // connection is still usable. psqlODBC hands the login time-out to libpq
    // as connect_timeout, which holds for a server that accepts and then
    // never answers.
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(seconds(loginTimeout)), 0);
    // The completed connect string names the server the driver reached; it
    // may hold the password, so it is wiped after reading.
    std::string completed(16384, '\0');
    for (int attempt = 1;; ++attempt) {
        // Taken before the connect, so that the driver's new socket can be found by comparison
        // afterwards.
        stall::SocketList before = stall::ListSockets();
        auto started = std::chrono::steady_clock::now();
        SQLSMALLINT outLength = 0;
        rc = SQLDriverConnect(
            dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(connectString.c_str())),
            SQL_NTS, reinterpret_cast<SQLCHAR*>(completed.data()),
            static_cast<SQLSMALLINT>(completed.size()), &outLength, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) {
            explicit_bzero(completed.data(), completed.size());
            // The records belong to dbc, so they are read before the handle is freed.
            collect(SQL_HANDLE_DBC, dbc, rc, error);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            // A failure that took the whole login time-out is one, whatever
            // words the driver found for it.
            auto limit = std::chrono::seconds(seconds(loginTimeout));
            // A limit of 0 means no time-out, so no failure can count as one then.
            if (error != nullptr && limit.count() > 0 &&
                std::chrono::steady_clock::now() - started >= limit) {
                Error timeout = Error::Timeout("Timeout expired: the database did not answer the "
                                               "log-in within " +
                                               std::to_string(limit.count()) + " seconds");
                timeout.records.insert(timeout.records.end(), error->records.begin(),
                                       error->records.end());
                *error = std::move(timeout);
            }
            return false;
        }
        stall::Server server = stall::ServerOf(
            std::string_view(completed.data(), strnlen(completed.data(), completed.size())));
        explicit_bzero(completed.data(), completed.size());
        int socket = stall::NewSocket(before, server);
        // -2 means several new sockets lead to the server. The connection is dropped and made
        // again on the same handle; the third attempt is kept even if it is still unclear.
        if (socket == -2 && attempt < kConnectAttempts) {
            SQLDisconnect(dbc);
            continue;
        }
        // A port without a host: a network driver at its default host, which
        // cannot be told apart here.
        if (socket < 0 && (!server.host.empty() || !server.port.empty()))
            stall::LogUnwatched(server, socket == -2 ? "several new sockets lead to its server"
                                                     : "no new socket leads to its server");
        // Without a known socket the connection is still used, with -1 in its place.
        socket_ = socket >= 0 ? socket : -1;
        break;
    }
    dbc_ = dbc;
    stalled_ = false;
    queryTimeout_ = static_cast<int>(seconds(queryTimeout));
    return true;
}

void* Connection::takePrepared(std::string_view sql) {
    for (auto it = prepared_.begin(); it != prepared_.end(); ++it) {
        // The text must match exactly. The entry leaves the store, so two Statements cannot hold
        // the same handle at once.
        if (it->first == sql) {
            void* stmt = it->second;
            prepared_.erase(it);
            return stmt;
        }
    }
    return nullptr;
}

void Connection::keepPrepared(std::string sql, void* stmt) {
    constexpr size_t kKept = 16;
    {
        // Closing a cursor may wait for the server, hence a watch of its own.
        CallWatch watch(*this);
        SQLFreeStmt(static_cast<SQLHSTMT>(stmt), SQL_CLOSE);
        // The bound addresses point into the Statement's values_ and lengths_, which may be gone
        // when the handle is used next.
        SQLFreeStmt(static_cast<SQLHSTMT>(stmt), SQL_RESET_PARAMS);
    }
    prepared_.insert(prepared_.begin(), {std::move(sql), stmt});
    // New entries go in front, so the seventeenth pushes out the one returned longest ago.
    if (prepared_.size() > kKept) {
        SQLFreeHandle(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(prepared_.back().second));
        prepared_.pop_back();
    }
}

void Connection::disconnect() {
    if (dbc_ == nullptr)
        return;
    {
        // Saying goodbye may wait for the server (a statement to close, a
        // transaction to end): a frozen one must not keep the caller.
        CallWatch watch(*this);
        for (auto& [sql, stmt] : prepared_)
            SQLFreeHandle(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(stmt));
        prepared_.clear();
        // Statement handles are freed before this call, and the connection handle can only be
        // freed after it.
        SQLDisconnect(static_cast<SQLHDBC>(dbc_));
    }
    SQLFreeHandle(SQL_HANDLE_DBC, static_cast<SQLHDBC>(dbc_));
    dbc_ = nullptr;
    stall::Release(socket_);
    socket_ = -1;
    // Cleared so that the object can connect anew after a time-out.
    stalled_ = false;
}

// ---- Statement ------------------------------------------------------------------

Statement::Statement(Connection& connection) : connection_(connection) {}

Statement::~Statement() {
    release();
}

// A statement that ran cleanly goes back to the connection for reuse; one
// that failed is freed, since its state after a failure is the driver's.
void Statement::release() {
    if (stmt_ == nullptr)
        return;
    // stalled_ is checked because a handle on a connection that was given up is of no further use.
    // sql_ moves along as the key under which the next execute finds it.
    if (reusable_ && connection_.connected() && !connection_.stalled_.load())
        connection_.keepPrepared(std::move(sql_), stmt_);
    else
        SQLFreeHandle(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(stmt_));
    stmt_ = nullptr;
    reusable_ = false;
}

bool Statement::execute(std::string_view sql, std::span<const std::optional<std::string>> params,
                        Error* error) {
    if (error != nullptr)
        error->clear();
    noData_ = false;
    if (!connection_.connected()) {
        if (error != nullptr) {
            error->returnCode = SQL_ERROR;
            error->records.push_back({"08003", 0, "Connection not open"});
        }
        return false;
    }
    if (connection_.stalled_.load()) {
        // Given up after a time-out: the socket is shut, nothing can pass.
        if (error != nullptr) {
            error->returnCode = SQL_ERROR;
            error->records.push_back({"08S01", 0, "Connection given up after a time-out"});
            error->dead = true;
        }
        return false;
    }
    // The former statement goes back first, so running the same SQL again finds it in the store
    // and skips the prepare.
    release();
    CallWatch watch(connection_);
    bool ok = run(sql, params, error);
    // A call that succeeded just as the watch struck keeps its success and leaves error untouched,
    // but its statement is not kept for reuse.
    if (watch.timedOut(ok ? nullptr : error))
        reusable_ = false;
    return ok;
}

bool Statement::run(std::string_view sql, std::span<const std::optional<std::string>> params,
                    Error* error) {
    SQLHDBC dbc = static_cast<SQLHDBC>(connection_.handle());
    SQLRETURN rc = SQL_SUCCESS;
    sql_.assign(sql);
    SQLHSTMT stmt = static_cast<SQLHSTMT>(connection_.takePrepared(sql));
    if (stmt == SQL_NULL_HSTMT) {
        rc = SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
        if (!SQL_SUCCEEDED(rc)) {
            // No statement handle exists yet, so the diagnostics come from the connection.
            collect(SQL_HANDLE_DBC, dbc, rc, error);
            return false;
        }
        // Stored at once so that release() frees the handle when the prepare fails.
        stmt_ = stmt;
        SQLSetStmtAttr(
            stmt, SQL_ATTR_QUERY_TIMEOUT,
            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(connection_.queryTimeout())), 0);
        // The length is passed along because a string_view need not end in a NUL.
        rc = SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                        static_cast<SQLINTEGER>(sql.size()));
        if (!SQL_SUCCEEDED(rc)) {
            collect(SQL_HANDLE_STMT, stmt, rc, error);
            checkDead(dbc, error);
            return false;
        }
    }
    stmt_ = stmt;
    // The driver reads the bound buffers only at SQLExecute, so the values are copied into
    // members. Both vectors get their full size before the first bind, as growing later would move
    // the addresses.
    values_.assign(params.begin(), params.end());
    lengths_.assign(values_.size(), 0);
    for (size_t i = 0; i < values_.size(); ++i) {
        std::optional<std::string>& value = values_[i];
        lengths_[i] = value ? static_cast<long>(value->size()) : SQL_NULL_DATA;
        // An empty string is bound with column size 1 and length 0, since a column size of 0 may
        // be refused. A missing value is marked by SQL_NULL_DATA in lengths_.
        SQLULEN columnSize = value ? std::max<size_t>(value->size(), 1) : 1;
        rc = SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                              SQL_VARCHAR, columnSize, 0,
                              value ? static_cast<SQLPOINTER>(value->data()) : nullptr,
                              value ? static_cast<SQLLEN>(value->size()) : 0,
                              reinterpret_cast<SQLLEN*>(&lengths_[i]));
        if (!SQL_SUCCEEDED(rc)) {
            collect(SQL_HANDLE_STMT, stmt, rc, error);
            return false;
        }
    }
    rc = SQLExecute(stmt);
    // An update or delete that touched no row answers this way. It is a success: fetch() then ends
    // at once and rowCount() gives 0.
    if (rc == SQL_NO_DATA) {
        noData_ = true;
        reusable_ = true;
        return true;
    }
    if (!SQL_SUCCEEDED(rc)) {
        collect(SQL_HANDLE_STMT, stmt, rc, error);
        checkDead(dbc, error);
        return false;
    }
    reusable_ = true;
    return true;
}

Fetch Statement::fetch(std::vector<std::string>& row, Error* error) {
    row.clear();
    if (stmt_ == nullptr || noData_)
        return Fetch::End;
    // The time-out counts anew for each row, not for the whole result.
    CallWatch watch(connection_);
    Fetch fetched = fetchRow(row, error);
    if (watch.timedOut(fetched == Fetch::Failed ? error : nullptr))
        reusable_ = false;
    return fetched;
}

Fetch Statement::fetchRow(std::vector<std::string>& row, Error* error) {
    SQLHSTMT stmt = static_cast<SQLHSTMT>(stmt_);
    SQLSMALLINT columns = 0;
    SQLRETURN rc = SQLNumResultCols(stmt, &columns);
    if (!SQL_SUCCEEDED(rc)) {
        collect(SQL_HANDLE_STMT, stmt, rc, error);
        reusable_ = false;
        return Fetch::Failed;
    }
    // A statement without a result set, such as an update, has nothing to fetch, and SQLFetch
    // would fail on it.
    if (columns == 0)
        return Fetch::End;
    rc = SQLFetch(stmt);
    if (rc == SQL_NO_DATA)
        return Fetch::End;
    if (!SQL_SUCCEEDED(rc)) {
        collect(SQL_HANDLE_STMT, stmt, rc, error);
        checkDead(static_cast<SQLHDBC>(connection_.handle()), error);
        reusable_ = false;
        return Fetch::Failed;
    }
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
        std::string value;
        char buffer[1024];
        // Long values come in pieces of 1023 characters plus a NUL. A text of 2500 arrives as
        // 1023, 1023 and 454, with the indicator at 2500, 1477 and 454.
        for (;;) {
            SQLLEN indicator = 0;
            rc = SQLGetData(stmt, c, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
            if (rc == SQL_NO_DATA)
                break;
            if (!SQL_SUCCEEDED(rc)) {
                collect(SQL_HANDLE_STMT, stmt, rc, error);
                reusable_ = false;
                return Fetch::Failed;
            }
            // NULL becomes an empty string, so callers cannot tell it from empty text.
            if (indicator == SQL_NULL_DATA)
                break;
            size_t got = (indicator == SQL_NO_TOTAL || indicator >= SQLLEN(sizeof buffer))
                             ? sizeof buffer - 1
                             : static_cast<size_t>(indicator);
            value.append(buffer, got);
            // A piece that was cut answers SQL_SUCCESS_WITH_INFO; plain success marks the last
            // one.
            if (rc == SQL_SUCCESS)
                break;
        }
        row.push_back(std::move(value));
    }
    return Fetch::Row;
}

long Statement::rowCount() {
    if (stmt_ == nullptr || noData_)
        return 0;
    // -1 stands for a count that is not known, while 0 above covers a statement that did not run
    // or touched no row.
    SQLLEN count = -1;
    if (!SQL_SUCCEEDED(SQLRowCount(static_cast<SQLHSTMT>(stmt_), &count)))
        return -1;
    return static_cast<long>(count);
}

} // namespace mvodbc
