// LOGIN exchanges through the plug-in interface, and GNU SASL's client as a peer
// over a loopback SMTP harness.
#include <gtest/gtest.h>

#include <string>

#include "testkit/sasl_fixture.h"

namespace {

using namespace sasltest;

// Drives the plug-in through its entry points against the fixture's server and checks both the
// result codes and what state each result leaves behind. start opens a session, line sends one raw
// client line, and exchange joins them into a full login whose outcome finish collects. Tests
// about retries call start and line themselves, because they need several answers from one
// session. The prompts are spelled out again here, so a change to the plug-in's wire text makes
// the tests fail.
constexpr const char kUserPrompt[] = "+ VXNlcm5hbWU6\r\n";
constexpr const char kPasswordPrompt[] = "+ UGFzc3dvcmQ6\r\n";

class Login : public SaslTest {
  protected:
    // The base set-up runs first, since the plug-in is looked up through the fixture. A failed
    // assertion here keeps the test body from running with a null login_.
    void SetUp() override {
        SaslTest::SetUp();
        login_ = plugin("LOGIN");
        ASSERT_NE(nullptr, login_);
    }

    // Expects AuthResultAuthenticated, which is how AuthInit reports a created session. The caller
    // must pass the session on to finish or AuthClose.
    AuthSession* start(BOOL checkAccessKey = FALSE, const char* defaultDomain = "") {
        AuthSession* session = nullptr;
        const char* prompt = nullptr;
        DWORD length = 0;
        EXPECT_EQ(AuthResultAuthenticated,
                  login_->AuthInit(server_, login_->Context, defaultDomain, &session, &prompt,
                                   &length, checkAccessKey));
        // Building the string from pointer and length checks the reported length as well as the
        // text.
        EXPECT_EQ(kUserPrompt, std::string(prompt, length));
        return session;
    }

    // Sends one raw line; the prompt that came back, if any.
    AuthResult line(AuthSession* session, const std::string& text, std::string* prompt = nullptr) {
        std::string buffer = text;
        // AuthResponse writes a NUL at text[length], so the buffer needs one byte more than the
        // size passed.
        buffer.push_back('\0');
        const char* challenge = nullptr;
        DWORD length = 0;
        AuthResult result = login_->AuthResponse(
            session, buffer.data(), static_cast<DWORD>(text.size()), &challenge, &length);
        if (prompt != nullptr)
            *prompt = challenge != nullptr ? std::string(challenge, length) : "";
        return result;
    }

    // The first line must be accepted even for a user who does not exist, because the name is
    // looked up only with the password. A user line that is refused at once has to be tested with
    // line instead.
    Outcome exchange(const std::string& user, const std::string& password,
                     BOOL checkAccessKey = FALSE, const char* defaultDomain = "") {
        AuthSession* session = start(checkAccessKey, defaultDomain);
        std::string prompt;
        EXPECT_EQ(AuthResultContinue, line(session, base64(user), &prompt));
        EXPECT_EQ(kPasswordPrompt, prompt);
        AuthResult result = line(session, base64(password), &prompt);
        // The final answer carries no challenge, whether the login worked or not.
        EXPECT_EQ("", prompt);
        return finish(login_, session, result);
    }

    AuthPluginEntry* login_ = nullptr;
};

TEST_F(Login, RightPasswordHandsOverTheMailbox) {
    Outcome alice = exchange("alice@example.org", kAlicePassword);
    EXPECT_EQ(AuthResultAuthenticated, alice.Result);
    EXPECT_TRUE(alice.GotHandle);
    EXPECT_EQ("alice", alice.Mailbox);
    EXPECT_EQ("example.org", alice.Domain);
    // A name without a domain is looked up in the default domain given to AuthInit.
    Outcome bare = exchange("alice", kAlicePassword, FALSE, "example.org");
    EXPECT_EQ(AuthResultAuthenticated, bare.Result);
    EXPECT_EQ("example.org", bare.Domain);
}

// The second row differs from the first in letter case too, and must still reach the password
// check. A missing mailbox in a known domain and a domain the server does not know give different
// results.
TEST_F(Login, FailuresAreToldApartAndNameTheUser) {
    expectFailures(
        {
            {"alice@example.org", "wonderland-43", AuthResultWrongPassword},
            {"Alice@Example.Org", "x", AuthResultWrongPassword},
            {"nobody@example.org", kAlicePassword, AuthResultNoMailbox},
            {"alice@nowhere.test", kAlicePassword, AuthResultUnknownUser},
        },
        [&](const char* user, const char* password) { return exchange(user, password); });
}

TEST_F(Login, EmptyStoredPasswordNeverAuthenticates) {
    MailboxHandle* bob = OpenMailbox(server_, "bob", nullptr);
    ASSERT_NE(nullptr, bob);
    // With an empty password stored, a plain comparison would accept an empty one from the client.
    ASSERT_TRUE(SetMailboxPassword(bob, ""));
    CloseMailbox(bob);
    EXPECT_EQ(AuthResultWrongPassword, exchange("bob", "anything").Result);
    // An empty password cannot even be sent: its line is too short.
    AuthSession* session = start();
    EXPECT_EQ(AuthResultContinue, line(session, base64("bob")));
    EXPECT_EQ(AuthResultProtocolError, line(session, ""));
    // Two characters pass the length check, but the padding completes no group of four, so
    // decoding refuses them. The session still awaits a password, which lets the next line use it.
    EXPECT_EQ(AuthResultProtocolError, line(session, "=="));
    // A password that decodes to nothing (one NUL byte) is refused as wrong.
    EXPECT_EQ(AuthResultWrongPassword, line(session, "AA=="));
    login_->AuthClose(session);
}

// Each case breaks a different rule of the user-name step, and each must leave the session in the
// failed state. In the second, the four characters from "!" on count as a tail longer than the two
// allowed; in the third, 88 * 3 / 4 = 66 is over the limit of 64.
TEST_F(Login, BadUserLineEndsTheExchangeAndTheNextLineIsRefused) {
    const std::string cases[] = {
        std::string(96, 'A'), // over 95 characters
        "YWxp!2U=",           // not base64
        std::string(88, 'Q'), // decodes to 66 bytes
    };
    for (const std::string& bad : cases) {
        AuthSession* session = start();
        // Starts non-empty so that the check below shows that no challenge came back.
        std::string prompt = "unchanged";
        EXPECT_EQ(AuthResultProtocolError, line(session, bad, &prompt)) << bad;
        EXPECT_EQ("", prompt);
        // Cleared so that the error code checked below can only come from the next call.
        SetLastError(0);
        EXPECT_EQ(AuthResultServerProblem, line(session, base64(kAlicePassword)));
        EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_LOGON_SESSION_STATE), GetLastError());
        login_->AuthClose(session);
    }
}

// Runs every refusal through one session, to show that none of them moves the state.
TEST_F(Login, ShortLinesAndLongPasswordsMayBeRetried) {
    AuthSession* session = start();
    // One character: refused, and the user name is still awaited.
    EXPECT_EQ(AuthResultProtocolError, line(session, "Y"));
    EXPECT_EQ(AuthResultContinue, line(session, base64("alice@example.org")));
    // A 96-character password line is refused; another password may follow.
    EXPECT_EQ(AuthResultProtocolError, line(session, std::string(96, 'A')));
    EXPECT_EQ(AuthResultProtocolError, line(session, "A"));
    // 95 characters is the longest line, but 71 bytes is over the password limit.
    EXPECT_EQ(AuthResultProtocolError, line(session, std::string(95, 'A')));
    // The user name sent before the three refused lines is still in force.
    EXPECT_EQ(AuthResultAuthenticated, line(session, base64(kAlicePassword)));
    // Nothing after success.
    SetLastError(0);
    EXPECT_EQ(AuthResultServerProblem, line(session, base64(kAlicePassword)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_LOGON_SESSION_STATE), GetLastError());
    finish(login_, session, AuthResultAuthenticated);
}

// Keeps one session open while the domain is suspended and released again. The unknown-user answer
// given for a suspended domain must not end the exchange, unlike the same answer for a name that
// cannot be mapped.
TEST_F(Login, SuspendedDomainLeavesThePasswordToBeRetried) {
    DomainHandle* domain = OpenDomain(server_, "example.org");
    ASSERT_NE(nullptr, domain);
    DWORD on = 1;
    ASSERT_TRUE(SetDomainProperty(domain, REG_DWORD, "NoClientAccess", &on, sizeof on));
    AuthSession* session = start();
    EXPECT_EQ(AuthResultContinue, line(session, base64("alice@example.org")));
    EXPECT_EQ(AuthResultUnknownUser, line(session, base64(kAlicePassword)));
    on = 0;
    ASSERT_TRUE(SetDomainProperty(domain, REG_DWORD, "NoClientAccess", &on, sizeof on));
    CloseDomain(domain);
    // Only the password is sent again; the domain's state is read afresh for each attempt.
    EXPECT_EQ(AuthResultAuthenticated, line(session, base64(kAlicePassword)));
    finish(login_, session, AuthResultAuthenticated);
}

// Mailbox, keys and password are the same in both logins, so the differing result comes from the
// flag alone.
TEST_F(Login, AccessKeyIsCheckedOnlyWhenAsked) {
    setMailboxProperty("alice", "example.org", "MbxAccessKeys", "XXX0XXXX");
    EXPECT_EQ(AuthResultAccessDenied, exchange("alice@example.org", kAlicePassword, TRUE).Result);
    EXPECT_EQ(AuthResultAuthenticated, exchange("alice@example.org", kAlicePassword, FALSE).Result);
}

// With one redirection the login ends at carol, so her password counts and not alice's. Once carol
// points back, the walk opens alice, carol, alice, carol and alice, then gives up with no mailbox.
TEST_F(Login, RealMailboxLoopEndsWithoutAMailbox) {
    addMailbox("carol", "example.org", "carol-pass");
    mvtest::setString(mailboxKey("alice", "example.org"), "RealMailbox", "carol");
    EXPECT_EQ(AuthResultAuthenticated, exchange("alice@example.org", "carol-pass").Result);
    mvtest::setString(mailboxKey("carol", "example.org"), "RealMailbox", "alice");
    EXPECT_EQ(AuthResultNoMailbox, exchange("alice@example.org", "carol-pass").Result);
}

// Uses an independent client, so a mistake shared by the plug-in and the helpers above would show.
TEST_F(Login, GsaslClientAuthenticatesOverSmtp) {
    expectGsaslLogins(server_, "LOGIN");
}

} // namespace
