// Requests to the delivery agent (retry, dial-up) and the alias lookup.
#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "basekit.h"
#include "core/realmhub/tests/realmhub_fixture.h"
#include "platform/named_event.h"
#include "platform/registry.h"
#include "testkit/testkit.h"
#include "postkit_requests.h"
#include "realmhub.h"

namespace {

// Fixture for tests that make a request and then read back what it left behind, so a TRUE result
// alone proves nothing. redrives() lists the domain names a retry asked for, and serverDword()
// reads the flags stored beside them. Tests that also need the wake-up create a Waiter first,
// because it owns the event the request is meant to signal.
class RequestsTest : public RealmhubTest {
  protected:
    // The value names under Redrives (each checked to be a REG_DWORD 0).
    std::set<std::string> redrives() {
        std::set<std::string> names;
        HKEY key = nullptr;
        // A key that can't be opened gives the same empty set as a key without values, so an empty
        // result does not tell the two apart.
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, mvtest::productKey("Redrives").c_str(), 0, KEY_READ,
                         &key) != ERROR_SUCCESS)
            return names;
        for (DWORD i = 0;; ++i) {
            char name[512];
            // RegEnumValue overwrites length and size with the actual sizes, so both start afresh
            // on every round. A leftover short length would make a longer name fail and end the
            // loop early.
            DWORD length = sizeof name;
            // data starts at 7 so that a call leaving it untouched can't pass for a stored 0.
            DWORD type = 0, data = 7, size = sizeof data;
            if (RegEnumValue(key, i, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(&data),
                             &size) != ERROR_SUCCESS)
                break;
            EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type) << name;
            EXPECT_EQ(0u, data) << name;
            names.insert(name);
        }
        RegCloseKey(key);
        return names;
    }
    DWORD serverDword(const char* name) {
        DWORD value = 0, size = sizeof value;
        // A failed read is recorded but the function still returns, normally with 0. Checks that
        // compare with 0 therefore depend on this expectation to show the read really worked.
        EXPECT_TRUE(GetMailServerProperty(server_, nullptr, name, &value, &size, nullptr));
        return value;
    }
    void setServerDword(const char* name, DWORD value) {
        // ASSERT_TRUE returns from the enclosing function, which is why this helper is void. It
        // leaves only the helper: the test body goes on after a failure.
        ASSERT_TRUE(SetMailServerProperty(server_, nullptr, REG_DWORD, name, &value, sizeof value));
    }
};

// Blocks until the child ends, reaps it and folds both ways of ending into one number: the exit
// code, or 128 plus the signal. A child ended by SIGKILL (9) gives 137.
int exitStatus(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A process that creates the retry event, as the delivery agent does, and
// waits on it: exits 0 when woken within 20 s.
class Waiter {
  public:
    // Returns only after the child has reported over the pipe, so the event exists before a test
    // sends its request. Without this handshake the request could run first and find nothing to
    // signal.
    Waiter() {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_ = fork();
        if (pid_ == 0) {
            // Auto-reset and initially unsignalled, so a newly created event holds the child until
            // a request sets it.
            HANDLE h = CreateEvent(nullptr, FALSE, FALSE, RETRY_NOW_EVENT_NAME);
            char ok = h != nullptr ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            // _exit skips the exit handlers and stdio buffers that the fork copied from the test
            // process, which would otherwise run or be written twice.
            _exit(WaitForSingleObject(h, 20000) == WAIT_OBJECT_0 ? 0 : 1);
        }
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, 'y');
        close(ready[0]);
        close(ready[1]);
    }
    // pid_ is -1 once wait() or kill9() has run, because both swap it out before reaping. The
    // child is thus reaped once, and a number the system may have reused is not signalled.
    ~Waiter() {
        if (pid_ > 0)
            kill9();
    }
    int wait() { return exitStatus(std::exchange(pid_, -1)); }
    void kill9() {
        // SIGKILL can't be handled, so the child goes without any cleanup of its event handle, as
        // an agent that crashed would.
        kill(pid_, SIGKILL);
        exitStatus(std::exchange(pid_, -1));
    }

  private:
    pid_t pid_ = -1;
};

TEST_F(RequestsTest, RetryWritesValidNamesAndWakesTheAgent) {
    Waiter agent;
    std::string longName(256, 'a');
    // Of the seven names only the first two are stored. The empty name, the backslash, the space,
    // the control character and the 256-character name are dropped without failing the request.
    // The null pointer ends the list.
    const char* names[] = {"example.com", "*.org",          "",     "a\\b", "bad name",
                           "x\x01y",      longName.c_str(), nullptr};
    ASSERT_TRUE(InitiateRetry(server_, names));
    EXPECT_EQ(0, agent.wait());
    EXPECT_EQ((std::set<std::string>{"example.com", "*.org"}), redrives());
    // The request is kept in RetryNow as well as signalled through the event.
    EXPECT_EQ(1u, serverDword("RetryNow"));

    // mvreg shows what the agent will find.
    std::string out;
    EXPECT_EQ(0, mvtest::runProgram({mvtest::binDir() + "/mvreg", "query",
                                     "HKLM\\" + mvtest::productKey("Redrives")},
                                    &out));
    EXPECT_NE(out.find("example.com"), std::string::npos) << out;
    EXPECT_NE(out.find("*.org"), std::string::npos) << out;
}

TEST_F(RequestsTest, RetryWithoutALiveAgentReturnsAtOnce) {
    // A list without a usable name is still a valid request: it sets RetryNow and adds nothing
    // under Redrives. A null list, tested below, is refused.
    const char* empty[] = {"", nullptr};
    {
        Waiter agent;
        agent.kill9();
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(InitiateRetry(server_, empty));
        // At once: no wait for an answer (a ceiling for a loaded machine's
        // hive writes).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
    EXPECT_TRUE(InitiateRetry(server_, empty));
    EXPECT_TRUE(redrives().empty());
    EXPECT_EQ(1u, serverDword("RetryNow"));
    EXPECT_FALSE(InitiateRetry(server_, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(InitiateRetry(nullptr, empty));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(RequestsTest, DialupActionTakesOnlyItsTwoActions) {
    EXPECT_FALSE(DialupAction(server_, 3));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(DialupAction(server_, 0));
    // Both flags must still be 0 here, which shows that a refused action writes nothing.
    EXPECT_EQ(0u, serverDword("DialupNow"));
    EXPECT_EQ(0u, serverDword("RetryNow"));
    Waiter agent;
    ASSERT_TRUE(DialupAction(server_, DIALUP_ACTION_HANG_UP));
    EXPECT_EQ(0, agent.wait());
    // The hang-up action is stored as 2 in DialupNow. It also sets RetryNow and the event, so the
    // agent wakes in the same way as for InitiateRetry.
    EXPECT_EQ(2u, serverDword("DialupNow"));
    EXPECT_EQ(1u, serverDword("RetryNow"));
}

TEST_F(RequestsTest, DialupStatusComputesTheSecondsSafely) {
    DialupStatusInfo info{};
    // Never written: from the property's default, 0x80000000 (far ahead, not "none").
    ASSERT_TRUE(GetDialupStatus(server_, &info));
    EXPECT_GT(info.SecondsToNext, 0);
    // This one time value is reported as DIALUP_NONE_SCHEDULED and not as a distance from now.
    setServerDword("DialupTime", 0x7FFFFFFF);
    setServerDword("DialupStatus", 3);
    // The stored 9 must come back as exactly TRUE, not as 9.
    setServerDword("DialupUnconditionally", 9);
    setServerDword("DialupNow", 1);
    ASSERT_TRUE(GetDialupStatus(server_, &info));
    EXPECT_EQ(DIALUP_NONE_SCHEDULED, info.SecondsToNext);
    EXPECT_EQ(3u, info.Status);
    EXPECT_EQ(TRUE, info.Unconditional);
    EXPECT_EQ(1u, info.Requested);
    setServerDword("DialupTime", static_cast<DWORD>(time(nullptr) + 60));
    ASSERT_TRUE(GetDialupStatus(server_, &info));
    // If the clock ticks over between storing T + 60 and reading it back, the answer is 59;
    // otherwise it is 60.
    EXPECT_GE(info.SecondsToNext, 59);
    EXPECT_LE(info.SecondsToNext, 60);
    // Taken as a signed 32-bit number this would be -16, long past, so the time must be treated as
    // unsigned. The clamped distance must also stay different from DIALUP_NONE_SCHEDULED.
    setServerDword("DialupTime", 0xFFFFFFF0u); // after 2038: still ahead, clamped
    ASSERT_TRUE(GetDialupStatus(server_, &info));
    EXPECT_GT(info.SecondsToNext, 0);
    EXPECT_NE(DIALUP_NONE_SCHEDULED, info.SecondsToNext);

    // A failed read leaves the rest at the presets.
    mvtest::setString(mvtest::productKey(), "DialupTime", "not a number");
    // The registry still holds 9 and 1 for the last two fields, so FALSE and 0 show that they were
    // preset again and not left over from the call before.
    EXPECT_FALSE(GetDialupStatus(server_, &info));
    EXPECT_EQ(3u, info.Status);
    EXPECT_EQ(DIALUP_NONE_SCHEDULED, info.SecondsToNext);
    EXPECT_EQ(FALSE, info.Unconditional);
    EXPECT_EQ(0u, info.Requested);
    EXPECT_FALSE(GetDialupStatus(server_, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(RequestsTest, AliasLookupFollowsSynonymsAndTheDefaultDomain) {
    ASSERT_TRUE(CreateDomain(server_, "old.test")) << GetLastError();
    DomainHandle* old = OpenDomain(server_, "old.test");
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(CreateDomainSynonym(old, "alias.test")) << GetLastError();
    ASSERT_TRUE(CreateDomainSynonym(old, "*.syn.test")) << GetLastError();
    CloseDomain(old);

    std::string longTarget(100, 'x');
    AliasMappingNode nodes[4] = {};
    // Fills node i and links it to the next one; node 3 ends the list.
    auto set = [&](int i, const char* alias, const char* target) {
        CopyStringBounded(nodes[i].Alias, alias, sizeof nodes[i].Alias);
        CopyStringBounded(nodes[i].MappedTo, target, sizeof nodes[i].MappedTo);
        nodes[i].Next = i < 3 ? &nodes[i + 1] : nullptr;
    };
    set(0, "info", "postmaster");
    set(1, "*@old.test", "*@new.test");
    set(2, "sales@*", "team@main.test");
    set(3, "long", longTarget.c_str());

    // The first row shows the whole path: alias.test is a synonym of old.test, so "*@old.test"
    // matches, the star in the target takes the local part, and "a b" is quoted because of its
    // space. "info" has no domain of its own, so it matches for a missing, empty or default
    // domain, whatever the case, but not for old.test.
    struct Case {
        const char* Local;
        const char* Domain;
        BOOL Matches;
        const char* Target;
    } cases[] = {
        {"a b", "alias.test", TRUE, "\"a b\"@new.test"},
        {"x", "old.test", TRUE, "x@new.test"},
        {"x", "deep.syn.test", TRUE, "x@new.test"},
        {"info", nullptr, TRUE, "postmaster"},
        {"info", "", TRUE, "postmaster"},
        {"info", "MAIN.test", TRUE, "postmaster"},
        {"info", "old.test", TRUE, "info@new.test"}, // not the default domain's alias
        {"sales", "anywhere.example", TRUE, "team@main.test"},
        {"nobody", "other.test", FALSE, ""},
    };
    for (const Case& c : cases) {
        // The junk must be gone even when nothing matches: a miss has to leave an empty string.
        char out[64] = "junk";
        SetLastError(1234);
        EXPECT_EQ(c.Matches, GetAliasFor(server_, nodes, c.Local, c.Domain, out, sizeof out))
            << c.Local << "@" << (c.Domain ? c.Domain : "(null)");
        EXPECT_STREQ(c.Target, out) << c.Local;
        EXPECT_EQ(1234u, GetLastError()) << c.Local; // no error of its own
    }
    // With no buffer and size 0 the call just answers whether an alias matches.
    EXPECT_TRUE(GetAliasFor(server_, nodes, "info", nullptr, nullptr, 0));
    char out[64] = "junk";
    EXPECT_FALSE(GetAliasFor(server_, nodes, nullptr, nullptr, out, sizeof out));
    EXPECT_STREQ("", out);
    // A target that does not fit is never cut into another address.
    EXPECT_FALSE(GetAliasFor(server_, nodes, "long", nullptr, out, sizeof out));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_STREQ("", out);
    // "postmaster" has 10 characters, so 11 bytes hold it with its terminator and 10 bytes are
    // refused.
    char exact[11];
    EXPECT_TRUE(GetAliasFor(server_, nodes, "info", nullptr, exact, sizeof exact));
    EXPECT_STREQ("postmaster", exact);
    EXPECT_FALSE(GetAliasFor(server_, nodes, "info", nullptr, exact, sizeof exact - 1));
    EXPECT_STREQ("", exact);
}

} // namespace
