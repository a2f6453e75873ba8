// Logins over Cofferplug2 through the real SASL plug-ins: LOGIN, CRAM-MD5 from the first login,
// GNU SASL's client over a loopback SMTP harness, and threads logging in while settings change.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plugins/mailbox/cofferplug2/tests/pg_fixture.h"
#include "testkit/sasl_fixture.h"

namespace {

using namespace sasltest;

// The fixture's alice becomes a database mailbox (her row holds kAlicePassword).
class DatabaseSasl : public SaslTest {
  protected:
    std::vector<std::string> plugins() const override {
        return {"Cofferplug0", "Cofferplug2", "cram", "Passwright"};
    }
    // Leaves the database type at its default of 0, the Generic schema, so the logins are checked
    // against the Mailboxes table.
    void configure() override { c2test::configure(c2test::PgAccounts::instance().freshDatabase()); }
    // The check comes before the base SetUp because the settings need a database from this server.
    // GTEST_SKIP returns from SetUp, and the test body is then not run.
    void SetUp() override {
        if (!c2test::PgAccounts::instance().available())
            GTEST_SKIP() << "PostgreSQL is not installed";
        SaslTest::SetUp();
        // The base fixture already has an alice, so she is removed before she can be created again
        // as a database mailbox.
        ASSERT_TRUE(DestroyMailbox(server_, "alice", "example.org", FALSE, 0)) << GetLastError();
        ASSERT_TRUE(CreateMailbox(server_, "alice", 2, "example.org")) << GetLastError();
        // Mixed and empty have rows in the Mailboxes table too: one password with capitals in it,
        // and one that is an empty string.
        ASSERT_TRUE(CreateMailbox(server_, "Mixed", 2, "example.org")) << GetLastError();
        ASSERT_TRUE(CreateMailbox(server_, "empty", 2, "example.org")) << GetLastError();
    }

    // Plays the client's side of LOGIN: open a session, answer with the user name, then with the
    // password, both in base64. Just the result of the last answer is passed to finish(), so a
    // refusal of the name shows up only through what the second step returns.
    AuthResult login(const std::string& user, const std::string& password) {
        AuthPluginEntry* login = plugin("LOGIN");
        AuthSession* session = nullptr;
        const char* prompt = nullptr;
        DWORD length = 0;
        // AuthResultAuthenticated from AuthInit means here that the session was opened, not that
        // someone has logged in.
        if (login->AuthInit(server_, login->Context, "", &session, &prompt, &length, FALSE) !=
            AuthResultAuthenticated)
            return AuthResultServerProblem;
        AuthResult result = AuthResultServerProblem;
        for (const std::string& text : {base64(user), base64(password)}) {
            // The buffer ends in a NUL that the length passed below leaves out. An empty password
            // encodes to an empty string and is sent with length 0.
            std::string buffer = text + '\0';
            const char* challenge = nullptr;
            result = login->AuthResponse(session, buffer.data(), static_cast<DWORD>(text.size()),
                                         &challenge, &length);
        }
        return finish(login, session, result).Result;
    }

    // CRAM-MD5 has a single answer: the user name, a blank, and the hex HMAC-MD5 of the server's
    // challenge keyed with the password, all in base64.
    AuthResult cram(const std::string& user, const std::string& password) {
        AuthPluginEntry* cram = plugin("CRAM-MD5");
        AuthSession* session = nullptr;
        const char* line = nullptr;
        DWORD length = 0;
        if (cram->AuthInit(server_, cram->Context, "", &session, &line, &length, FALSE) !=
            AuthResultAuthenticated)
            return AuthResultServerProblem;
        std::string text(line, length);
        // Drops two characters at each end, the "+ " before the base64 text and the line end after
        // it, so a line of 40 characters leaves 36 to decode.
        std::string challenge = unbase64(text.substr(2, text.size() - 4));
        std::string proof;
        // Python works out the digest, so the plug-in's result is compared with an independent
        // HMAC. The end='' keeps a newline out of the proof, which would otherwise become part of
        // the answer.
        EXPECT_EQ(0, runQuiet({"/usr/bin/python3", "-c",
                               "import hmac,hashlib,sys;print(hmac.new(sys.argv[1].encode(),"
                               "sys.argv[2].encode(),hashlib.md5).hexdigest(),end='')",
                               password, challenge},
                              &proof));
        // The NUL appended here is taken off again by the size() - 1 in the call.
        std::string response = base64(user + " " + proof) + '\0';
        const char* next = nullptr;
        AuthResult result = cram->AuthResponse(
            session, response.data(), static_cast<DWORD>(response.size() - 1), &next, &length);
        return finish(cram, session, result).Result;
    }
};

// Goes through LOGIN first, then CRAM-MD5, and ends with the setting that decides whether case
// matters in a password.
TEST_F(DatabaseSasl, LoginAndCramAgainstTheDatabaseRow) {
    struct Case {
        const char *user, *password;
        AuthResult expected;
    } cases[] = {
        {"alice@example.org", kAlicePassword, AuthResultAuthenticated},
        {"alice@example.org", "wrong", AuthResultWrongPassword},
        // LOGIN cannot carry an empty password (its line is too short).
        {"alice@example.org", "", AuthResultProtocolError},
        {"empty@example.org", "", AuthResultProtocolError},
        {"empty@example.org", "x", AuthResultWrongPassword},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, login(c.user, c.password)) << c.user << " / " << c.password;
    // CRAM-MD5 needs the clear password, which the database has from the start.
    EXPECT_EQ(AuthResultAuthenticated, cram("alice@example.org", kAlicePassword));
    EXPECT_EQ(AuthResultWrongPassword, cram("alice@example.org", "nope"));

    // The row holds "PassWord", so this attempt differs from it in case alone and fails as long as
    // CaseSensitivePass is not set to 0.
    EXPECT_EQ(AuthResultWrongPassword, login("Mixed@example.org", "password"));
    // Takes effect at the very next login, although ConfigVersion is not raised here.
    mvtest::setDword(mvtest::productKey("DatabaseMailboxConfig"), "CaseSensitivePass", 0);
    EXPECT_EQ(AuthResultAuthenticated, login("Mixed@example.org", "password"));
}

// The client is a separate implementation, so a mistake that login() or cram() shared with the
// plug-ins would still be noticed.
TEST_F(DatabaseSasl, GsaslClientLogsIn) {
    expectGsaslLogins(server_, "LOGIN");
    expectGsaslLogins(server_, "CRAM-MD5");
}

// Eight threads make 12 logins each, 96 in all, while another thread keeps raising the version
// numbers. Each result must match its own password, whichever settings were being read at that
// moment.
TEST_F(DatabaseSasl, ThreadsLogInWhileTheSettingsChange) {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, done{0};
    std::vector<std::thread> threads;
    // The index t is captured by value, since the loop changes it while earlier threads are
    // already running.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                // Every third attempt uses a wrong password: thread 0 at i = 0, 3, 6 and 9, thread
                // 1 at i = 2, 5, 8 and 11. Each thread thus makes 8 right and 4 wrong logins, and
                // threads at the same step mix both kinds.
                bool right = (i + t) % 3 != 0;
                AuthResult result = login("alice@example.org", right ? kAlicePassword : "not-it");
                // A server problem matches neither expected value, so it is counted as well.
                if (result != (right ? AuthResultAuthenticated : AuthResultWrongPassword))
                    ++wrong;
                ++done;
            }
        });
    std::thread changer([&] {
        // Even steps raise the common key's version and odd steps the Generic subkey's, at most
        // ten times each. A single thread does this, as the bump is not atomic.
        for (int i = 0; i < 20 && !stop; ++i) {
            c2test::bumpConfigVersion(i % 2 ? "Generic" : "");
            std::this_thread::yield();
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    // Set after the login threads have ended, so it cuts short only those changes that no login
    // would meet any more.
    stop = true;
    changer.join();
    EXPECT_EQ(96, done.load());
    EXPECT_EQ(0, wrong.load());
}

} // namespace
