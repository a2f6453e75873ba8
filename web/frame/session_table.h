/*
 * session_table.h - the logged-on browsers of an extension (CWebSession) and
 * the one table that keeps them (CWebSessionTable).
 *
 * A session is known by its Id, 30 lowercase hex digits drawn from getrandom,
 * which travels in links and forms. The Id alone opens nothing: log-on also
 * gives the browser a cookie holding CookieSecret (128 random bits), and
 * TakeSession hands a session out only when the id and the cookie's secret
 * both match (compared in constant time). CsrfToken (128 random bits) goes
 * into the forms and the URLs that change something; CheckCsrfToken tests a
 * request's copy.
 *
 * The table lends sessions out: TakeSession hands a session to the request,
 * AddSession puts it back (LastUse = now). A session lent out stays known to
 * the table and cannot expire; a second request for it meanwhile waits until
 * it comes back (double clicks and two tabs of one browser are both served),
 * at most kLendWait seconds and kMaxWaiting requests per session: past those
 * it is told the session is busy, never that it expired. A lent session that
 * is destroyed instead of coming back (log-off, a session ended) leaves the
 * table, and its waiters find nothing. Every operation first removes the
 * sessions idle longer than the limit (3600 s), measured on a 64-bit
 * monotonic clock that tests may replace. The table's lock is held per
 * operation only, and never while a request waits.
 *
 * Log-ons are not free to pile up: an account (Account, the mailbox the
 * log-on resolved to; else UserAddress, any case) keeps at most
 * kMaxPerAccount sessions, and a new session past that ends the account's
 * session used least recently. The table holds at most kMaxSessions: a new
 * session past that ends its own account's least recently used one, or is
 * refused when the account has none to end; one account's log-ons never end
 * another's session. A session lent out is never ended under its request.
 *
 * Threads: all operations may be called from any thread.
 */
#ifndef MERVANE_WEB_FRAME_SESSION_TABLE_H
#define MERVANE_WEB_FRAME_SESSION_TABLE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/win32.h"

namespace webframe {

// Privilege of a log-on: 0 user, 1 domain administrator, 2 server
// administrator; larger stored values are taken as 2.
constexpr DWORD kPrivilegeServer = 2;

class CWebSessionTable;

class CWebSession {
  public:
    CWebSession() = default;
    // A session lent out and destroyed leaves its table.
    virtual ~CWebSession();
    CWebSession(const CWebSession&) = delete;
    CWebSession& operator=(const CWebSession&) = delete;

    std::string Id;
    std::string CookieSecret;
    std::string CsrfToken;
    int64_t LastUse = 0;
    DWORD Privilege = 0;
    std::string UserAddress;
    std::string Account; // what the caps count (logon_account.h); "" for UserAddress
    std::string UserDomain;
    std::string UserMailbox;
    std::string CurrentMailbox;
    std::string CurrentDomain;

  private:
    friend class CWebSessionTable;
    CWebSessionTable* lender_ = nullptr; // while lent out of a table
};

class CWebSessionTable {
  public:
    using Clock = std::function<int64_t()>; // seconds

    static constexpr int64_t kIdleLimit = 3600;
    static constexpr int kLendWait = 30;       // seconds a request waits for its session
    static constexpr unsigned kMaxWaiting = 4; // requests waiting for one session
    static constexpr size_t kMaxPerAccount = 8;
    static constexpr size_t kMaxSessions = 4096;

    explicit CWebSessionTable(Clock clock = MonotonicSeconds);
    ~CWebSessionTable() { DeleteAllSessions(); }
    CWebSessionTable(const CWebSessionTable&) = delete;
    CWebSessionTable& operator=(const CWebSessionTable&) = delete;

    // Gives a new session its Id, CookieSecret and CsrfToken (not stored).
    static void IssueIdentity(CWebSession& session);
    // A log-on's new session: IssueIdentity, then it enters the table lent
    // to the log-on's request, whose AddSession returns it. FALSE, nothing
    // entered, when the table is full and the account has no session of its
    // own to end.
    bool RegisterSession(CWebSession& session);
    // Stores a new session (within the caps; past them dropped as
    // RegisterSession refuses it), or returns a lent one (its waiters wake).
    void AddSession(std::unique_ptr<CWebSession> session);
    // The session of id when cookieSecret is its secret, waiting while it is
    // lent out; else none and the table is untouched (expiry aside). *busy
    // (when given) tells a session that stayed lent past the wait bounds.
    std::unique_ptr<CWebSession> TakeSession(std::string_view id, std::string_view cookieSecret,
                                             bool* busy = nullptr);
    // Whether a session of id is known (stored or lent), whatever the cookie.
    bool Contains(std::string_view id);
    void ExpireSessions();
    // Forgets every session; no request may hold one meanwhile (unload).
    void DeleteAllSessions();
    size_t Count();

    static bool CheckSessionId(std::string_view id);
    static int64_t MonotonicSeconds();

  private:
    friend class CWebSession;
    struct Entry {
        std::unique_ptr<CWebSession> Stored; // empty while lent
        CWebSession* Lent = nullptr;
        std::string CookieSecret; // kept for look-ups while lent
        std::string Account;      // the session's account key, kept while lent
        unsigned Waiting = 0;
    };

    using Sessions = std::unordered_map<std::string, Entry>;

    void expireLocked();
    Sessions::iterator eraseLocked(Sessions::iterator it);
    // Makes room for a new session of account past the caps, ending only
    // that account's least recently used stored sessions; FALSE when the
    // table stays full.
    bool capLocked(const std::string& account);
    // Enters a new session within the caps: stored when given, else lent to
    // its log-on.
    bool admitLocked(CWebSession& session, std::unique_ptr<CWebSession> stored);
    static std::string accountOf(const CWebSession& session);
    // A lent session destroyed: it leaves the table.
    void forget(const std::string& id);

    Clock clock_;
    int64_t lastExpiry_ = INT64_MIN; // the clock at the last expiry walk
    std::mutex lock_;
    std::condition_variable returned_;
    Sessions sessions_;
    std::unordered_map<std::string, size_t> perAccount_; // sessions of each account
};

// Equal texts, in a time that depends on their lengths only.
bool SecretsEqual(std::string_view a, std::string_view b);
// n random bytes as 2n lowercase hex digits (getrandom).
std::string RandomHex(size_t bytes);

} // namespace webframe

#endif
