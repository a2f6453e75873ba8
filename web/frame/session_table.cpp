// The session table: random identities, cookie binding, lending and expiry.
#include "web/frame/session_table.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <sys/random.h>

#include "platform/ascii.h"

namespace webframe {

// Keeps each session under a random identity and lends it to one request at a time.
// RegisterSession enters a session its caller already holds, AddSession hands it back for storing,
// and TakeSession lends it out again, waiting on returned_ while another request has it. An entry
// without Stored is lent out; destroying the lent object instead of handing it back removes the
// entry through forget. One lock guards the tables, and the methods ending in Locked expect it to
// be held.
std::string RandomHex(size_t bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<size_t>(n);
    }
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Walks all bytes even after a difference, so the time taken does not show how many leading
// characters matched. Only a difference in length returns early.
bool SecretsEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

int64_t CWebSessionTable::MonotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

CWebSessionTable::CWebSessionTable(Clock clock) : clock_(std::move(clock)) {}

// 30 is the length of the 15 random bytes of IssueIdentity in hex, and RandomHex writes lower case
// only; a change there must be matched here.
bool CWebSessionTable::CheckSessionId(std::string_view id) {
    if (id.size() != 30)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

void CWebSessionTable::IssueIdentity(CWebSession& session) {
    session.Id = RandomHex(15);
    session.CookieSecret = RandomHex(16);
    session.CsrfToken = RandomHex(16);
}

// The caller keeps the object and the table only points to it as lent. On false the session has an
// identity but no entry, and its destructor leaves the table alone.
bool CWebSessionTable::RegisterSession(CWebSession& session) {
    IssueIdentity(session);
    std::lock_guard<std::mutex> hold(lock_);
    expireLocked();
    session.LastUse = clock_();
    return admitLocked(session, nullptr);
}

std::string CWebSessionTable::accountOf(const CWebSession& session) {
    return mv::ascii::lowerCase(session.Account.empty() ? session.UserAddress : session.Account);
}

CWebSession::~CWebSession() {
    if (lender_ != nullptr)
        lender_->forget(Id);
}

void CWebSessionTable::expireLocked() {
    int64_t now = clock_();
    // Idle times count in whole seconds: within the second of the last walk
    // nothing more can have expired (every request walks otherwise).
    if (now == lastExpiry_)
        return;
    lastExpiry_ = now;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const Entry& e = it->second;
        // A returned session with waiters is kept, because a woken request may not have had the
        // lock yet to take it.
        if (e.Stored && e.Waiting == 0 && now - e.Stored->LastUse > kIdleLimit)
            it = eraseLocked(it);
        else
            ++it;
    }
}

// Erasing single entries here keeps perAccount_ in step with sessions_; a count left too high
// would use up the account's cap for good.
CWebSessionTable::Sessions::iterator CWebSessionTable::eraseLocked(Sessions::iterator it) {
    auto count = perAccount_.find(it->second.Account);
    if (count != perAccount_.end() && --count->second == 0)
        perAccount_.erase(count);
    return sessions_.erase(it);
}

// Makes room by ending the account's own longest unused sessions, even when it is the whole table
// that is full. An account with none to end is then refused, rather than ending the session of
// somebody else.
bool CWebSessionTable::capLocked(const std::string& account) {
    auto counted = [&] {
        auto count = perAccount_.find(account);
        return count == perAccount_.end() ? size_t{0} : count->second;
    };
    // Walked only past a cap, which log-ons seldom reach.
    while (counted() >= kMaxPerAccount || sessions_.size() >= kMaxSessions) {
        auto oldest = sessions_.end();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            const Entry& e = it->second;
            if (!e.Stored || e.Waiting != 0 || e.Account != account)
                continue;
            if (oldest == sessions_.end() || e.Stored->LastUse < oldest->second.Stored->LastUse)
                oldest = it;
        }
        // All of them lent out (none can end under its request): past the
        // account's own cap it goes over by its requests in progress; the
        // table's cap holds.
        if (oldest == sessions_.end())
            return sessions_.size() < kMaxSessions;
        eraseLocked(oldest);
    }
    return true;
}

// The Id must not be in the table yet, or one entry would be counted twice for its account. With
// stored set the entry owns the session; without it the caller does.
bool CWebSessionTable::admitLocked(CWebSession& session, std::unique_ptr<CWebSession> stored) {
    std::string account = accountOf(session);
    if (!capLocked(account))
        return false;
    ++perAccount_[account];
    Entry& e = sessions_.try_emplace(session.Id).first->second;
    e.Account = std::move(account);
    e.CookieSecret = session.CookieSecret;
    if (stored) {
        e.Stored = std::move(stored);
    } else {
        e.Lent = &session;
        session.lender_ = this;
    }
    return true;
}

void CWebSessionTable::AddSession(std::unique_ptr<CWebSession> session) {
    if (!session)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    expireLocked();
    // Cleared before anything can destroy the session under lock_, as happens when admitLocked
    // refuses it: a set lender_ would make the destructor call forget, which takes the same lock.
    session->lender_ = nullptr;
    session->LastUse = clock_();
    auto known = sessions_.find(session->Id);
    if (known == sessions_.end()) {
        // The reference is taken first because the move in the call below could empty session
        // before *session was evaluated.
        CWebSession& added = *session;
        admitLocked(added, std::move(session));
        return;
    }
    Entry& e = known->second;
    e.CookieSecret = session->CookieSecret;
    e.Lent = nullptr;
    e.Stored = std::move(session);
    // Waiters of all sessions share returned_, so waking just one might wake a request for another
    // session.
    if (e.Waiting != 0)
        returned_.notify_all();
}

std::unique_ptr<CWebSession>
CWebSessionTable::TakeSession(std::string_view id, std::string_view cookieSecret, bool* busy) {
    if (busy != nullptr)
        *busy = false;
    std::unique_lock<std::mutex> hold(lock_);
    expireLocked();
    if (!CheckSessionId(id))
        return nullptr;
    std::string key(id);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || !SecretsEqual(it->second.CookieSecret, cookieSecret))
        return nullptr;
    if (!it->second.Stored) {
        // Another request of the session runs: this one waits its turn.
        if (it->second.Waiting >= kMaxWaiting) {
            if (busy != nullptr)
                *busy = true;
            return nullptr;
        }
        ++it->second.Waiting;
        // The deadline is fixed once, so wake-ups meant for other sessions do not lengthen the
        // wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLendWait);
        bool late = false;
        for (;;) {
            late = returned_.wait_until(hold, deadline) == std::cv_status::timeout;
            // The entry may have gone meanwhile (the session ended or expired).
            it = sessions_.find(key);
            // The Waiting count went with the entry, so there is nothing to take back.
            if (it == sessions_.end())
                return nullptr;
            if (it->second.Stored || late)
                break;
        }
        --it->second.Waiting;
        // Stored decides, not late: a session handed back just at the deadline is still taken.
        if (!it->second.Stored) {
            if (busy != nullptr)
                *busy = true;
            return nullptr;
        }
    }
    Entry& e = it->second;
    std::unique_ptr<CWebSession> taken = std::move(e.Stored);
    e.Lent = taken.get();
    taken->lender_ = this;
    return taken;
}

void CWebSessionTable::forget(const std::string& id) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.Stored)
        return;
    // Read before the entry is erased. Woken waiters find no entry and return at once instead of
    // sitting out their deadline.
    bool waiting = it->second.Waiting != 0;
    eraseLocked(it);
    if (waiting)
        returned_.notify_all();
}

bool CWebSessionTable::Contains(std::string_view id) {
    std::lock_guard<std::mutex> hold(lock_);
    expireLocked();
    return sessions_.count(std::string(id)) != 0;
}

void CWebSessionTable::ExpireSessions() {
    std::lock_guard<std::mutex> hold(lock_);
    expireLocked();
}

void CWebSessionTable::DeleteAllSessions() {
    std::lock_guard<std::mutex> hold(lock_);
    // Lent sessions outlive the table's entries, so they are cut loose here and their destructors
    // no longer call forget.
    for (auto& [id, e] : sessions_)
        if (e.Lent != nullptr)
            e.Lent->lender_ = nullptr;
    sessions_.clear();
    perAccount_.clear();
    returned_.notify_all();
}

// Expires nothing first, so idle sessions due to go may still be counted, as are those lent out.
size_t CWebSessionTable::Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return sessions_.size();
}

} // namespace webframe
