// The session table: random ids, cookie binding, lending and idle expiry.
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "web/frame/session_table.h"

namespace {

using webframe::CWebSession;
using webframe::CWebSessionTable;

struct Clocked {
    int64_t now = 1000;
    CWebSessionTable table{[this] { return now; }};
};

TEST(SessionTable, IdsAreRandomLowercaseHex) {
    std::set<std::string> ids;
    std::regex shape("[0-9a-f]{30}");
    for (int i = 0; i < 20; ++i) {
        CWebSession s;
        CWebSessionTable::IssueIdentity(s);
        EXPECT_TRUE(std::regex_match(s.Id, shape)) << s.Id;
        EXPECT_EQ(s.CookieSecret.size(), 32u);
        EXPECT_EQ(s.CsrfToken.size(), 32u);
        EXPECT_NE(s.CookieSecret, s.CsrfToken);
        ids.insert(s.Id);
    }
    EXPECT_EQ(ids.size(), 20u);
}

TEST(SessionTable, CheckSessionId) {
    std::string good(30, 'a');
    EXPECT_TRUE(CWebSessionTable::CheckSessionId(good));
    EXPECT_TRUE(CWebSessionTable::CheckSessionId("0123456789abcdef0123456789abcd"));
    for (std::string bad : {std::string(29, 'a'), std::string(31, 'a'), std::string(30, 'A'),
                            std::string(29, 'a') + "g", std::string(29, 'a') + " ", std::string()})
        EXPECT_FALSE(CWebSessionTable::CheckSessionId(bad)) << bad;
}

TEST(SessionTable, TakenOnlyWithItsOwnCookie) {
    Clocked c;
    auto a = std::make_unique<CWebSession>();
    CWebSessionTable::IssueIdentity(*a);
    std::string idA = a->Id, secretA = a->CookieSecret;
    c.table.AddSession(std::move(a));
    auto b = std::make_unique<CWebSession>();
    CWebSessionTable::IssueIdentity(*b);
    std::string idB = b->Id, secretB = b->CookieSecret;
    c.table.AddSession(std::move(b));

    std::string upper = idA;
    for (char& ch : upper)
        ch = static_cast<char>(toupper(ch));
    struct Case {
        const char* label;
        std::string id, secret;
    } refused[] = {
        {"no cookie", idA, ""},
        {"another session's cookie", idA, secretB},
        {"a cookie one character short", idA, secretA.substr(1)},
        {"the id in upper case", upper, secretA},
        {"29 characters", idA.substr(1), secretA},
        {"31 characters", idA + "0", secretA},
    };
    for (const Case& r : refused)
        EXPECT_EQ(c.table.TakeSession(r.id, r.secret), nullptr) << r.label;
    // A refusal leaves the session where it was.
    EXPECT_EQ(c.table.Count(), 2u);

    auto taken = c.table.TakeSession(idA, secretA);
    ASSERT_NE(taken, nullptr);
    // Lent out, it is still known: a wrong cookie finds nothing at once.
    EXPECT_EQ(c.table.TakeSession(idA, secretB), nullptr);
    EXPECT_TRUE(c.table.Contains(idA));
}

// A second request for a lent session waits for it and gets it when it comes
// back; a lent session destroyed instead (log-off) wakes its waiters with
// nothing; past kMaxWaiting waiters a request is told busy at once.
TEST(SessionTable, RequestsOfALentSessionWaitTheirTurn) {
    Clocked c;
    auto s = std::make_unique<CWebSession>();
    CWebSessionTable::IssueIdentity(*s);
    std::string id = s->Id, secret = s->CookieSecret;
    c.table.AddSession(std::move(s));

    auto first = c.table.TakeSession(id, secret);
    ASSERT_NE(first, nullptr);
    std::unique_ptr<CWebSession> second;
    std::thread waiter([&] { second = c.table.TakeSession(id, secret); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first->CurrentDomain = "seen";
    c.table.AddSession(std::move(first));
    waiter.join();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->CurrentDomain, "seen");

    std::vector<std::thread> waiters;
    std::atomic<int> empty{0};
    for (unsigned i = 0; i < CWebSessionTable::kMaxWaiting; ++i)
        waiters.emplace_back([&] {
            if (!c.table.TakeSession(id, secret))
                ++empty;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bool busy = false;
    EXPECT_EQ(c.table.TakeSession(id, secret, &busy), nullptr);
    EXPECT_TRUE(busy);
    second.reset(); // logged off while they wait
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(empty.load(), static_cast<int>(CWebSessionTable::kMaxWaiting));
    EXPECT_FALSE(c.table.Contains(id));
}

TEST(SessionTable, IdleExpiryAfter3600Seconds) {
    Clocked c;
    auto make = [&](std::string& id, std::string& secret) {
        auto s = std::make_unique<CWebSession>();
        CWebSessionTable::IssueIdentity(*s);
        id = s->Id;
        secret = s->CookieSecret;
        c.table.AddSession(std::move(s));
    };
    std::string id1, s1, id2, s2;
    make(id1, s1);
    c.now += 1;
    make(id2, s2);
    c.now += 3600; // id1 idle 3601 s, id2 exactly 3600 s
    c.table.ExpireSessions();
    EXPECT_FALSE(c.table.Contains(id1));
    auto kept = c.table.TakeSession(id2, s2);
    ASSERT_NE(kept, nullptr);
    // A session out of the table does not expire; storing it renews LastUse.
    c.now += 10000;
    c.table.AddSession(std::move(kept));
    c.now += 3600;
    EXPECT_NE(c.table.TakeSession(id2, s2), nullptr);
}

// Many log-ons of one account, however spelled (Account is the mailbox
// they resolved to), keep its newest sessions only; the oldest, by last use,
// end. A session lent out is not ended. A full table ends no other
// account's session for a log-on: it refuses the log-on, or ends the
// account's own least recently used session.
TEST(SessionTable, LogOnsPastTheCapsEndOnlyTheirOwnAccountsSessions) {
    Clocked c;
    auto logOn = [&](const std::string& typed, const std::string& account = "", int64_t later = 1) {
        auto s = std::make_unique<CWebSession>();
        s->UserAddress = typed;
        s->Account = account;
        CWebSessionTable::IssueIdentity(*s);
        std::pair<std::string, std::string> key{s->Id, s->CookieSecret};
        c.table.AddSession(std::move(s));
        c.now += later;
        return key;
    };
    const size_t cap = CWebSessionTable::kMaxPerAccount;
    const char* spellings[] = {"Boss@Example.test", "boss@syn.test", "BOSS@any.mask.test", "boss"};
    std::vector<std::pair<std::string, std::string>> mine;
    for (size_t i = 0; i < cap; ++i)
        mine.push_back(logOn(spellings[i % 4], "boss@example.test"));
    auto other = logOn("someone@example.test");
    // The first is used again (now the most recent); the second stays lent.
    auto first = c.table.TakeSession(mine[0].first, mine[0].second);
    ASSERT_TRUE(first);
    c.table.AddSession(std::move(first));
    auto lent = c.table.TakeSession(mine[1].first, mine[1].second);
    ASSERT_TRUE(lent);
    for (int i = 0; i < 3; ++i)
        logOn(spellings[i], "Boss@example.test");
    EXPECT_EQ(c.table.Count(), cap + 1);
    EXPECT_TRUE(c.table.Contains(mine[0].first));
    EXPECT_TRUE(c.table.Contains(mine[1].first));
    for (size_t i = 2; i < 5; ++i)
        EXPECT_FALSE(c.table.Contains(mine[i].first)) << i;
    EXPECT_TRUE(c.table.Contains(other.first));
    c.table.AddSession(std::move(lent));

    // A log-on's session enters lent to its request and leaves with it when
    // the request drops it.
    {
        CWebSession dropped;
        dropped.UserAddress = "someone@example.test";
        ASSERT_TRUE(c.table.RegisterSession(dropped));
        EXPECT_TRUE(c.table.Contains(dropped.Id));
    }
    EXPECT_EQ(c.table.Count(), cap + 1);

    // The whole table full.
    for (size_t i = c.table.Count(); i < CWebSessionTable::kMaxSessions; ++i)
        logOn("user" + std::to_string(i) + "@example.test", "", 0);
    EXPECT_EQ(c.table.Count(), CWebSessionTable::kMaxSessions);
    CWebSession late;
    late.UserAddress = "late@example.test";
    EXPECT_FALSE(c.table.RegisterSession(late));
    auto dropped = logOn("late@example.test");
    EXPECT_FALSE(c.table.Contains(late.Id));
    EXPECT_FALSE(c.table.Contains(dropped.first));
    EXPECT_EQ(c.table.Count(), CWebSessionTable::kMaxSessions);
    for (size_t i = 5; i < cap; ++i)
        EXPECT_TRUE(c.table.Contains(mine[i].first)) << i;
    // An account with a session of its own there ends that one.
    auto again = std::make_unique<CWebSession>();
    again->UserAddress = "SOMEONE@example.test";
    ASSERT_TRUE(c.table.RegisterSession(*again));
    EXPECT_FALSE(c.table.Contains(other.first));
    std::pair<std::string, std::string> key{again->Id, again->CookieSecret};
    c.table.AddSession(std::move(again));
    EXPECT_NE(c.table.TakeSession(key.first, key.second), nullptr);
    EXPECT_TRUE(c.table.Contains(mine[5].first));
}

TEST(SessionTable, SecretsEqual) {
    EXPECT_TRUE(webframe::SecretsEqual("abc", "abc"));
    EXPECT_FALSE(webframe::SecretsEqual("abc", "abd"));
    EXPECT_FALSE(webframe::SecretsEqual("abc", "ab"));
    EXPECT_FALSE(webframe::SecretsEqual("", "a"));
}

} // namespace
