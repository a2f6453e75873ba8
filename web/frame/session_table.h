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
 * The table lends sessions out: TakeSession removes a session and hands it to
 * the request, AddSession puts it back (LastUse = now). A session taken out
 * cannot expire, and a second request for it meanwhile finds nothing. Every
 * operation first removes the sessions idle longer than the limit (3600 s),
 * measured on a 64-bit monotonic clock that tests may replace. The table's
 * lock is held per operation only.
 *
 * Threads: all operations may be called from any thread.
 */
#ifndef MERVANE_WEB_FRAME_SESSION_TABLE_H
#define MERVANE_WEB_FRAME_SESSION_TABLE_H

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace webframe {

// Privilege of a log-on: 0 user, 1 domain administrator, 2 server
// administrator; larger stored values are taken as 2.
constexpr DWORD kPrivilegeServer = 2;

class CWebSession {
  public:
    virtual ~CWebSession() = default;

    std::string Id;
    std::string CookieSecret;
    std::string CsrfToken;
    int64_t LastUse = 0;
    DWORD Privilege = 0;
    std::string UserAddress;
    std::string UserDomain;
    std::string UserMailbox;
    std::string CurrentMailbox;
    std::string CurrentDomain;
};

class CWebSessionTable {
  public:
    using Clock = std::function<int64_t()>; // seconds

    static constexpr int64_t kIdleLimit = 3600;

    explicit CWebSessionTable(Clock clock = MonotonicSeconds);
    ~CWebSessionTable() { DeleteAllSessions(); }
    CWebSessionTable(const CWebSessionTable&) = delete;
    CWebSessionTable& operator=(const CWebSessionTable&) = delete;

    // Gives a new session its Id, CookieSecret and CsrfToken (not stored).
    static void IssueIdentity(CWebSession& session);
    // IssueIdentity, then AddSession.
    void RegisterSession(std::unique_ptr<CWebSession> session);
    void AddSession(std::unique_ptr<CWebSession> session);
    // The session of id when cookieSecret is its secret; else none and the
    // table is untouched (expiry aside).
    std::unique_ptr<CWebSession> TakeSession(std::string_view id, std::string_view cookieSecret);
    // Whether a session of id is stored, whatever the cookie (tests).
    bool Contains(std::string_view id);
    void ExpireSessions();
    void DeleteAllSessions();
    size_t Count();

    static bool CheckSessionId(std::string_view id);
    static int64_t MonotonicSeconds();

  private:
    void expireLocked();

    Clock clock_;
    int64_t lastExpiry_ = INT64_MIN; // the clock at the last expiry walk
    std::mutex lock_;
    std::list<std::unique_ptr<CWebSession>> sessions_; // most recently stored first
};

// Equal texts, in a time that depends on their lengths only.
bool SecretsEqual(std::string_view a, std::string_view b);
// n random bytes as 2n lowercase hex digits (getrandom).
std::string RandomHex(size_t bytes);

} // namespace webframe

#endif
