// CRAM-MD5 exchanges through the plug-in interface, proofs computed by python3's
// hmac, and GNU SASL's client as a peer over a loopback SMTP harness.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <thread>
#include <vector>
#include <string>

#include "testkit/sasl_fixture.h"

namespace {

using namespace sasltest;

// HMAC-MD5 in hexadecimal, computed outside the suite.
std::string pythonProof(const std::string& password, const std::string& challenge) {
    std::string out;
    // Password and challenge are passed as arguments of their own, so the "<" and ">" of the
    // challenge need no quoting in the script. The end='' keeps a newline out of the proof, which
    // must be exactly 32 characters.
    int rc = runQuiet({"/usr/bin/python3", "-c",
                       "import hmac,hashlib,sys;"
                       "print(hmac.new(sys.argv[1].encode(),sys.argv[2].encode(),"
                       "hashlib.md5).hexdigest(),end='')",
                       password, challenge},
                      &out);
    EXPECT_EQ(0, rc) << out;
    return out;
}

// Drives the plug-in through its entry table in three steps: start() gets a challenge, respond()
// sends the answer, and finish() collects the outcome. Tests that do not go through finish() close
// their session themselves.
class Cram : public SaslTest {
  protected:
    struct Started {
        AuthSession* Session = nullptr;
        std::string Challenge; // raw, decoded from the line
    };

    // Checks the framing of the challenge line on the way, so each test that starts a session
    // covers it too. The caller owns the returned session.
    Started start(BOOL checkAccessKey = FALSE, const char* defaultDomain = "") {
        Started started;
        const char* line = nullptr;
        DWORD length = 0;
        EXPECT_EQ(AuthResultAuthenticated,
                  cram_->AuthInit(server_, cram_->Context, defaultDomain, &started.Session, &line,
                                  &length, checkAccessKey));
        // Built from the reported length, so a wrong length shows up as a missing CRLF.
        std::string text(line, length);
        EXPECT_EQ("+ ", text.substr(0, 2));
        EXPECT_EQ("\r\n", text.substr(text.size() - 2));
        // Drops "+ " in front and CRLF behind, four characters in total: "+ QUJD\r\n" has 8 and
        // leaves the 4 of "QUJD".
        started.Challenge = unbase64(text.substr(2, text.size() - 4));
        return started;
    }

    AuthResult respond(AuthSession* session, const std::string& decoded) {
        std::string line = base64(decoded);
        line.push_back('\0'); // room for the plug-in's terminator
        // Values the plug-in would not produce itself, so the checks below prove that it clears
        // both outputs, whether the login succeeds or fails.
        const char* challenge = "unchanged";
        DWORD length = 99;
        // The length leaves out the byte appended above; the plug-in overwrites that byte with its
        // NUL.
        AuthResult result = cram_->AuthResponse(
            session, line.data(), static_cast<DWORD>(line.size() - 1), &challenge, &length);
        EXPECT_EQ(nullptr, challenge);
        EXPECT_EQ(0u, length);
        return result;
    }

    // One whole exchange: AuthInit, the response "user proof", and the outcome.
    Outcome exchange(const std::string& user, const std::string& password,
                     BOOL checkAccessKey = FALSE, bool upperCase = false) {
        Started started = start(checkAccessKey);
        std::string proof = pythonProof(password, started.Challenge);
        if (upperCase)
            for (char& c : proof)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        AuthResult result = respond(started.Session, user + " " + proof);
        return finish(cram_, started.Session, result);
    }

    void SetUp() override {
        SaslTest::SetUp();
        cram_ = plugin("CRAM-MD5");
        ASSERT_NE(nullptr, cram_);
    }

    AuthPluginEntry* cram_ = nullptr;
};

// Takes 16 challenges, compares their date and host with the machine's own values and collects the
// numbers to judge their spread.
TEST_F(Cram, ChallengeNamesTheMachineTheTimeAndAFreshNumber) {
    char host[MV_MACHINE_NAME_SIZE] = "";
    DWORD hostLength = sizeof host;
    ASSERT_TRUE(GetTcpipDomainName(HKEY_LOCAL_MACHINE, host, &hostLength));
    std::time_t before = std::time(nullptr);
    std::set<std::string> numbers;
    for (int i = 0; i < 16; ++i) {
        Started started = start();
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(started.Challenge, parts,
                                     std::regex(R"(<(\d+)\.(\d{2})(\d{10})@(.+)>)")))
            << started.Challenge;
        EXPECT_EQ(host, parts[4].str()); // a host without a DNS domain gives no trailing dot
        std::tm local{};
        localtime_r(&before, &local);
        // tm_year counts from 1900, so 2025 is 125 and gives 25 here; the plug-in reaches the same
        // 25 with 125 % 100.
        EXPECT_EQ((local.tm_year + 1900) % 100, std::stoi(parts[2].str())); // two digits
        char monthDay[32];
        std::snprintf(monthDay, sizeof monthDay, "%02d%02d", local.tm_mon + 1, local.tm_mday);
        EXPECT_EQ(monthDay, parts[3].str().substr(0, 4));
        // A set drops duplicates, so one repeated number leaves fewer than 16 entries.
        numbers.insert(parts[1].str());
        cram_->AuthClose(started.Session);
    }
    EXPECT_EQ(16u, numbers.size()) << "challenge numbers repeat";
    // Numbers span 32 bits: a small seeded generator (0 to 32767) would not.
    bool wide = false;
    // One number above 32767 is enough. With 32 random bits, the chance that all 16 stay below
    // that is negligible.
    for (const std::string& number : numbers)
        wide = wide || std::stoul(number) > 32767;
    EXPECT_TRUE(wide);
}

TEST_F(Cram, RightProofHandsOverTheMailbox) {
    // The same login with lower-case and upper-case digits, since clients may send either.
    for (bool upperCase : {false, true}) {
        Outcome outcome = exchange("alice@example.org", kAlicePassword, FALSE, upperCase);
        EXPECT_EQ(AuthResultAuthenticated, outcome.Result) << upperCase;
        EXPECT_TRUE(outcome.GotHandle);
        EXPECT_EQ("alice", outcome.Mailbox);
        EXPECT_EQ("example.org", outcome.Domain);
    }
    // A name without a domain is looked up in the default domain.
    Outcome bob = exchange("bob", "builder-7");
    EXPECT_EQ(AuthResultAuthenticated, bob.Result);
    // start() passes "" as the default domain, and that is the domain handed back for a name
    // without one.
    EXPECT_EQ("", bob.Domain);
}

TEST_F(Cram, FailuresAreToldApartAndNameTheUser) {
    // The rows separate a wrong password, an unknown mailbox in a known domain and an unknown
    // domain. The second row writes the name in other letter case: AuthResultWrongPassword instead
    // of AuthResultNoMailbox shows that the mailbox was still found.
    expectFailures(
        {
            {"alice@example.org", "wonderland-43", AuthResultWrongPassword},
            {"ALICE@Example.Org", "", AuthResultWrongPassword},
            {"nobody@example.org", kAlicePassword, AuthResultNoMailbox},
            {"alice@nowhere.test", kAlicePassword, AuthResultUnknownUser},
        },
        [&](const char* user, const char* password) { return exchange(user, password); });
}

TEST_F(Cram, MalformedResponsesAreProtocolErrorsAndEndTheSession) {
    // Valid digits but no real proof; that does not matter, because these cases are refused for
    // their shape before a mailbox is opened.
    const std::string proof(32, 'a');
    const std::string cases[] = {
        "alice@example.org" + proof,        // no blank
        "alice@example.org  " + proof,      // two blanks: a 33-character proof
        "alice@example.org " + proof + "0", // 33 digits
        "alice@example.org " + proof.substr(1),
    };
    for (const std::string& decoded : cases) {
        Started started = start();
        EXPECT_EQ(AuthResultProtocolError, respond(started.Session, decoded)) << decoded;
        // Exactly one response: the next one is refused.
        SetLastError(0);
        // The protocol error left the session Responding, not Started, so even the same text is
        // now refused with a state error.
        EXPECT_EQ(AuthResultServerProblem, respond(started.Session, decoded));
        EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_LOGON_SESSION_STATE), GetLastError());
        cram_->AuthClose(started.Session);
    }
    // Text that is not base64 at all.
    Started started = start();
    // A writable array, because the plug-in writes into the text; its own NUL is the spare byte
    // behind the length passed below.
    char line[] = "not base64 at all!";
    const char* challenge = nullptr;
    DWORD length = 0;
    EXPECT_EQ(AuthResultProtocolError,
              cram_->AuthResponse(started.Session, line, sizeof line - 1, &challenge, &length));
    cram_->AuthClose(started.Session);
}

TEST_F(Cram, NonHexadecimalProofNeverMatches) {
    Started started = start();
    std::string proof = pythonProof(kAlicePassword, started.Challenge);
    // The right proof of one challenge in 256 ends in 0xFF already: a
    // fresh challenge is taken for it.
    for (int round = 0; round < 8 && proof.compare(30, 2, "ff") == 0; ++round) {
        cram_->AuthClose(started.Session);
        started = start();
        // A proof fits just the challenge it was computed for, so a new session needs a new one.
        proof = pythonProof(kAlicePassword, started.Challenge);
    }
    proof[31] = 'g'; // counts as -1: the last byte becomes 0xFF
    // The answer is a wrong password and not a protocol error: the plug-in checks the number of
    // characters, while a bad digit just spoils the comparison.
    EXPECT_EQ(AuthResultWrongPassword, respond(started.Session, "alice@example.org " + proof));
    cram_->AuthClose(started.Session);
}

// Suspends the domain through its NoClientAccess property and then logs in with the right proof,
// so nothing but the suspension can refuse it.
TEST_F(Cram, SuspendedDomainIsRefusedWithoutEndingInFailure) {
    DomainHandle* domain = OpenDomain(server_, "example.org");
    ASSERT_NE(nullptr, domain);
    DWORD on = 1;
    ASSERT_TRUE(SetDomainProperty(domain, REG_DWORD, "NoClientAccess", &on, sizeof on));
    CloseDomain(domain);

    Started started = start();
    std::string proof = pythonProof(kAlicePassword, started.Challenge);
    EXPECT_EQ(AuthResultUnknownUser, respond(started.Session, "alice@example.org " + proof));
    char name[64];
    DWORD length = sizeof name;
    SetLastError(0);
    // The session is still Responding, neither failed nor authenticated, and gives out no user
    // name in that state.
    EXPECT_FALSE(cram_->AuthGetIdentifier(started.Session, name, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_LOGON_SESSION_STATE), GetLastError());
    cram_->AuthClose(started.Session);
}

TEST_F(Cram, StoreWithoutPasswordAndEmptyPasswordNeverAuthenticate) {
    // A store that cannot give the password.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyEx(HKEY_LOCAL_MACHINE, mailboxKey("alice", "example.org").c_str(), 0,
                           KEY_ALL_ACCESS, &key));
    // Removes the stored password behind the store's back. The exchange below uses the right
    // password, so its failure comes from the store having none to give.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValue(key, "Password1"));
    RegCloseKey(key);
    EXPECT_EQ(AuthResultMissingPassword, exchange("alice@example.org", kAlicePassword).Result);

    // An empty stored password: the proof keyed with "" is still refused.
    MailboxHandle* bob = OpenMailbox(server_, "bob", nullptr);
    ASSERT_NE(nullptr, bob);
    // With an empty key on both sides the two HMACs would be equal, so the refusal below rests on
    // the plug-in's own check for an empty password.
    ASSERT_TRUE(SetMailboxPassword(bob, ""));
    CloseMailbox(bob);
    EXPECT_EQ(AuthResultWrongPassword, exchange("bob", "").Result);
}

TEST_F(Cram, AccessKeyIsCheckedOnlyWhenAsked) {
    setMailboxProperty("alice", "example.org", "MbxAccessKeys", "XXX0XXXX");
    // The same property value refuses the login with checkAccessKey TRUE and lets it through with
    // FALSE. Changing just the fourth character from 0 to 1 then admits the checked login as well.
    EXPECT_EQ(AuthResultAccessDenied, exchange("alice@example.org", kAlicePassword, TRUE).Result);
    EXPECT_EQ(AuthResultAuthenticated, exchange("alice@example.org", kAlicePassword, FALSE).Result);
    setMailboxProperty("alice", "example.org", "MbxAccessKeys", "XXX1XXXX");
    EXPECT_EQ(AuthResultAuthenticated, exchange("alice@example.org", kAlicePassword, TRUE).Result);
}

TEST_F(Cram, RealMailboxIsFollowedAndALoopEnds) {
    addMailbox("carol", "example.org", "carol-pass");
    // Sends logins for alice to carol's mailbox, which has a password of its own; the proof below
    // therefore uses carol's.
    mvtest::setString(mailboxKey("alice", "example.org"), "RealMailbox", "carol");
    // The proof is checked against the mailbox actually opened; the names
    // handed back are those the user gave.
    Started started = start();
    AuthResult result = respond(started.Session, "alice@example.org " +
                                                     pythonProof("carol-pass", started.Challenge));
    ASSERT_EQ(AuthResultAuthenticated, result);
    char mailbox[8];
    // Too short on purpose: "alice" needs 6 bytes with its NUL. The call reports that size in the
    // same variable, which the second call then passes on unchanged.
    DWORD mailboxLength = 3;
    SetLastError(0);
    // A call that fails for lack of room must leave the handle in the session, or the retry below
    // would get nothing.
    EXPECT_EQ(nullptr,
              cram_->AuthGetMailbox(started.Session, mailbox, &mailboxLength, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(6u, mailboxLength);
    MailboxHandle* handle =
        cram_->AuthGetMailbox(started.Session, mailbox, &mailboxLength, nullptr, nullptr);
    ASSERT_NE(nullptr, handle);
    EXPECT_STREQ("alice", mailbox);
    char opened[MV_MAILBOX_NAME_SIZE] = "";
    DWORD size = sizeof opened;
    // Asks the opened mailbox for its own name, which tells carol's mailbox apart from the name
    // "alice" handed back above.
    EXPECT_TRUE(GetMailboxProperty(handle, "MailboxName", opened, &size, nullptr));
    EXPECT_STREQ("carol", opened);
    // The handle belongs to the caller once it is handed over, so it is closed here and not by
    // AuthClose.
    CloseMailbox(handle);
    // Handed over once.
    EXPECT_EQ(nullptr, cram_->AuthGetMailbox(started.Session, nullptr, nullptr, nullptr, nullptr));
    cram_->AuthClose(started.Session);

    // A chain that comes back on itself opens nothing.
    mvtest::setString(mailboxKey("carol", "example.org"), "RealMailbox", "alice");
    // alice now leads to carol and carol back to alice. The lookup has to end without a mailbox
    // instead of going round, even though the password is carol's.
    EXPECT_EQ(AuthResultNoMailbox, exchange("alice@example.org", "carol-pass").Result);
}

TEST_F(Cram, SessionChecks) {
    AuthPluginEntry* login = plugin("LOGIN");
    ASSERT_NE(nullptr, login);
    AuthSession* foreign = nullptr;
    const char* prompt = nullptr;
    DWORD promptLength = 0;
    // A real session of another mechanism: the pointer is valid and just its tag is not that of
    // CRAM-MD5.
    ASSERT_EQ(AuthResultAuthenticated, login->AuthInit(server_, login->Context, "", &foreign,
                                                       &prompt, &promptLength, FALSE));
    char text[] = "YWxpY2U=";
    SetLastError(0);
    EXPECT_EQ(AuthResultServerProblem,
              cram_->AuthResponse(foreign, text, sizeof text - 1, &prompt, &promptLength));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    cram_->AuthClose(foreign); // ignored: not a CRAM-MD5 session
    // LOGIN can still close its session, as the CRAM-MD5 close above left it untouched.
    login->AuthClose(foreign);
    cram_->AuthClose(nullptr);

    // Nothing to hand over or name before the exchange has ended.
    Started started = start();
    SetLastError(0);
    // The session is still Started, so asking for the mailbox is a state error and leaves the
    // session open for AuthClose.
    EXPECT_EQ(nullptr, cram_->AuthGetMailbox(started.Session, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_LOGON_SESSION_STATE), GetLastError());
    cram_->AuthClose(started.Session);
}

// Runs 8 workers with 5 exchanges each on one plug-in and one server handle, mixing right and
// wrong passwords, to show that sessions do not affect each other's result.
TEST_F(Cram, WorkersRunSessionsConcurrently) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 5;
    // One slot per worker, so the counters need no lock; they are read after the workers have been
    // joined.
    std::vector<int> asExpected(kThreads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; the rest is captured by reference and
        // outlives the workers thanks to the join below.
        workers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Neighbouring workers alternate in opposite step: worker 0 is right in rounds 0,
                // 2 and 4, worker 1 in rounds 1 and 3.
                bool right = (round + t) % 2 == 0;
                Started started = start();
                unsigned char digest[BK_MD5_DIGEST_SIZE];
                std::string password = right ? kAlicePassword : "wrong";
                // Computed in the test process with the function the plug-in uses too, which saves
                // a python process per round; the other tests compare against the outside result.
                HmacMd5(started.Challenge.data(), static_cast<DWORD>(started.Challenge.size()),
                        password.data(), static_cast<DWORD>(password.size()), digest);
                std::string proof;
                for (unsigned char byte : digest) {
                    // Two digits and the NUL; "%02x" keeps a leading zero, so 16 bytes give the 32
                    // digits the plug-in demands.
                    char hex[3];
                    std::snprintf(hex, sizeof hex, "%02x", byte);
                    proof += hex;
                }
                AuthResult result = respond(started.Session, "alice@example.org " + proof);
                Outcome outcome = finish(cram_, started.Session, result);
                if (outcome.Result == (right ? AuthResultAuthenticated : AuthResultWrongPassword))
                    ++asExpected[t];
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(kRounds, asExpected[t]) << "worker " << t;
}

TEST_F(Cram, GsaslClientAuthenticatesOverSmtp) {
    // The client side here is GNU SASL's and not the helpers above, so a misreading of the
    // protocol shared by plug-in and helpers would show up.
    expectGsaslLogins(server_, "CRAM-MD5");
}

} // namespace
