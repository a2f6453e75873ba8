/*
 * odbc.h - the suite's thin layer over the ODBC API of unixODBC, shared by the
 * database log (Sqljournal) and the database mailbox and list plug-ins.
 *
 * A Connection is one ODBC connection made with SQLDriverConnect (never a
 * prompt) from a connect string built by ConnectString, which braces values
 * that would otherwise end an attribute or add others. Statements are
 * prepared, take text parameters bound to "?" markers in order (nullopt binds
 * SQL NULL), and read their rows forward-only as text (NULL reads empty).
 * Login and query time-outs are always set, since unixODBC has no default.
 * The query time-out also holds when the server stops answering at all: a
 * call that outlives it by a second has the driver's socket shut down
 * (stall_watch.h), fails with SQLSTATE HYT00, and leaves the connection
 * given up (connectionLost), to be made again by its owner.
 *
 * Who includes it: modules inside the suite (C++ only; not an interface).
 * Threads: one Connection and its Statements are used by one thread at a time
 * (callers hold their own lock); different connections are independent. The
 * ODBC environment is shared by the process and made once.
 * Errors: calls answer false (or a Fetch value) and leave an Error holding the
 * ODBC return code and the driver's diagnostic records; nothing throws but
 * std::bad_alloc.
 * Ownership: a Statement must die before its Connection is disconnected. A
 * connection keeps a few prepared statements for reuse until it disconnects.
 */
#ifndef MERVANE_SUPPORT_ODBC_H
#define MERVANE_SUPPORT_ODBC_H

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mvodbc {

// The time-out the suite means when a setting gives none (-1).
inline constexpr int kDefaultTimeoutSeconds = 15;

struct DiagRecord {
    std::string state; // SQLSTATE, five characters
    long native = 0;   // the driver's own code
    std::string text;  // message text, trailing white space removed
};

struct Error {
    short returnCode = 0; // SQL_ERROR, SQL_INVALID_HANDLE, ...
    std::vector<DiagRecord> records;
    bool dead = false;     // the driver reports the connection dead
    bool timedOut = false; // the server did not answer within the time-out

    // A failure of SQLSTATE HYT00 with text; the connection is given up.
    static Error Timeout(std::string text);

    bool empty() const { return records.empty(); }
    // The first record's values, or "" / 0 when there is none.
    std::string state() const;
    long native() const;
    std::string text() const;
    // "State:S1000,Native:1,Origin:[unixODBC]..." one line per record, joined by "\n".
    std::string stateNativeOrigin() const;
    // What a plug-in's manager error string shows: the text, then the
    // lines of stateNativeOrigin.
    std::string reportText() const;
    // A plug-in's last-error code: base with the return code in the low
    // word (SQL_ERROR's 0xFFFF when the failure has none of its own).
    uint32_t errorCode(uint32_t base) const;
    // The link to the server is gone (SQLSTATE class 08, 57P01: the server
    // shut down, or the driver marks the connection dead, or it did not
    // answer in time): only a new connection can help.
    bool connectionLost() const;
    void clear() {
        returnCode = 0;
        records.clear();
        dead = false;
        timedOut = false;
    }
};

// Braces an attribute value holding ";", "{", "}", "=" or outer blanks, with
// "}" doubled inside, as ODBC's connect-string grammar has it; others stay.
std::string QuoteConnectValue(std::string_view value);

// "DSN=<source>[;UID=<user>][;PWD=<password>]" with each value quoted as above;
// an empty user or password is left out.
std::string ConnectString(std::string_view source, std::string_view user,
                          std::string_view password);

// The SQL string literal of a text: quotes doubled, in single quotes. Used
// only to show statements in logs; values always go to the server bound.
std::string QuoteSqlString(std::string_view text);

class Statement;

class Connection {
  public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects (disconnecting first when connected). Time-outs in seconds; -1
    // means kDefaultTimeoutSeconds, 0 none. The connect string is never
    // logged here.
    bool connect(const std::string& connectString, int loginTimeout, int queryTimeout,
                 Error* error);
    void disconnect();
    bool connected() const { return dbc_ != nullptr; }
    int queryTimeout() const { return queryTimeout_; }
    void* handle() const { return dbc_; }

  private:
    friend class Statement;
    friend class CallWatch;
    // Prepared statements kept for reuse by their text: the values are
    // bound, so one text serves every call and the server parses it once.
    void* takePrepared(std::string_view sql);
    void keepPrepared(std::string sql, void* stmt);

    void* dbc_ = nullptr;
    int queryTimeout_ = kDefaultTimeoutSeconds;
    int socket_ = -1;                                     // a copy of the driver's socket, or -1
    std::atomic<bool> stalled_{false};                    // the watchdog shut the socket down
    std::vector<std::pair<std::string, void*>> prepared_; // most recent first
};

enum class Fetch { Row, End, Failed };

class Statement {
  public:
    explicit Statement(Connection& connection);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Prepares sql, binds params to its markers in order and executes it.
    // False on failure, with the error. A statement that changes no row
    // (SQL_NO_DATA) succeeds: rowCount() then answers 0.
    bool execute(std::string_view sql, std::span<const std::optional<std::string>> params,
                 Error* error);
    // The next row's columns as text; NULL reads as empty.
    Fetch fetch(std::vector<std::string>& row, Error* error);
    // Rows changed by the statement (-1 when the driver cannot tell).
    long rowCount();
    bool noData() const { return noData_; }

  private:
    void release();
    // execute and fetch under the watch of their connection's time-out.
    bool run(std::string_view sql, std::span<const std::optional<std::string>> params,
             Error* error);
    Fetch fetchRow(std::vector<std::string>& row, Error* error);

    Connection& connection_;
    void* stmt_ = nullptr;
    std::string sql_;
    bool reusable_ = false;
    bool noData_ = false;
    std::vector<std::optional<std::string>> values_; // bound buffers live until the next execute
    std::vector<long> lengths_;
};

} // namespace mvodbc

#endif
