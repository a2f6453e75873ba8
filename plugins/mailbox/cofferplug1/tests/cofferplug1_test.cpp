// The account store under fake accounts: logons, password cache, auto-creation, full names,
// and SASL logins (LOGIN, CRAM-MD5) over it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cofferhub.h"
#include "testkit/sasl_fixture.h"
#include "testkit/account_wrappers.h"
#include "realmhub.h"

namespace {

using namespace sasltest;

// Exercises the account store through the server's mailbox calls and through the LOGIN and
// CRAM-MD5 plugins, with fake accounts in place of the machine's. The fixture creates the domain
// os.test, and its helpers turn each call into an error code, a text or an AuthResult that a test
// can compare directly. Settings are written straight to the registry, where the store picks them
// up at its next use. The process must enter the account wrappers before any test runs, which main
// sees to.
constexpr const char* kOsDomain = "os.test";

// The registry store keeps the fixture's own mailboxes; os.test holds the
// account mailboxes.
class AccountStore : public SaslTest {
  protected:
    // Cofferplug1 stands at index 1, the same number that create() passes and that the tests
    // expect back from CreateOpenMailbox and UserType. Keep them in step when changing this list.
    std::vector<std::string> plugins() const override {
        return {"Cofferplug0", "Cofferplug1", "cram", "Passwright"};
    }
    void SetUp() override {
        SaslTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the lines below would run on a half-built fixture.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(CreateDomain(server_, kOsDomain)) << GetLastError();
        login_ = plugin("LOGIN");
        cram_ = plugin("CRAM-MD5");
    }
    // The domain's store settings: "<RegKeyName>\NtMailboxConfig".
    std::string configKey() {
        // Finds the key through RegKeyName just as configPath does, so the values written by the
        // tests land where Load looks. EXPECT is used because ASSERT needs a function returning
        // void.
        DomainHandle* domain = OpenDomain(server_, kOsDomain);
        EXPECT_NE(nullptr, domain);
        char name[MV_PATH_SIZE] = "";
        DWORD size = sizeof name;
        EXPECT_TRUE(GetDomainProperty(domain, "RegKeyName", name, &size, nullptr));
        CloseDomain(domain);
        return mvtest::productKey(std::string(name) + "\\NtMailboxConfig");
    }
    // Without a group, a group name set earlier stays in place; it is not cleared.
    // AutoCreateGroupType is never written, so it reads as 0 and the store checks local groups.
    void autoCreate(DWORD enable, const char* group = nullptr) {
        mvtest::setDword(configKey(), "EnableAutoCreate", enable);
        if (group)
            mvtest::setString(configKey(), "AutoCreateGroupName", group);
    }
    // Clears the last error first so that an old one cannot be mistaken for this call's. A call
    // that fails without setting an error would also give 0.
    template <typename F> DWORD code(F call) {
        SetLastError(0);
        return call() ? 0 : GetLastError();
    }
    DWORD create(const char* name) {
        return code([&] { return CreateMailbox(server_, name, 1, kOsDomain); });
    }
    // The mailbox check: 0, or the error.
    DWORD check(const char* name, const char* password) {
        MailboxHandle* mailbox = OpenMailbox(server_, name, kOsDomain);
        if (!mailbox)
            return GetLastError();
        // The code is taken before CloseMailbox, which could change the last error.
        const DWORD result = code([&] { return ValidMailboxPassword(mailbox, password); });
        CloseMailbox(mailbox);
        return result;
    }
    // Failure comes back as text, such as "error 2", so one string comparison covers both
    // outcomes.
    std::string cached(const char* name) {
        MailboxHandle* mailbox = OpenMailbox(server_, name, kOsDomain);
        EXPECT_NE(nullptr, mailbox);
        char password[256] = "";
        SetLastError(0);
        std::string text = GetMailboxPassword(mailbox, password, sizeof password)
                               ? password
                               : "error " + std::to_string(GetLastError());
        CloseMailbox(mailbox);
        return text;
    }
    // LOGIN takes two replies, the user and then the password, each in base64. The first must ask
    // for more; the second's result goes through finish.
    AuthResult loginAs(const std::string& user, const std::string& password) {
        AuthSession* session = nullptr;
        const char* prompt = nullptr;
        DWORD length = 0;
        EXPECT_EQ(AuthResultAuthenticated, login_->AuthInit(server_, login_->Context, "", &session,
                                                            &prompt, &length, FALSE));
        auto line = [&](const std::string& text) {
            std::string buffer = base64(text);
            // Measured before the terminator is added, so the plugin gets the text length alone:
            // "alice-pw" becomes 12 base64 characters in a 13-byte buffer.
            const DWORD size = static_cast<DWORD>(buffer.size());
            buffer.push_back('\0');
            const char* challenge = nullptr;
            DWORD n = 0;
            return login_->AuthResponse(session, buffer.data(), size, &challenge, &n);
        };
        EXPECT_EQ(AuthResultContinue, line(user));
        return finish(login_, session, line(password)).Result;
    }
    AuthResult cramAs(const std::string& user, const std::string& password) {
        AuthSession* session = nullptr;
        const char* line = nullptr;
        DWORD length = 0;
        EXPECT_EQ(AuthResultAuthenticated,
                  cram_->AuthInit(server_, cram_->Context, "", &session, &line, &length, FALSE));
        const std::string text(line, length);
        // Drops two characters at each end of the line before decoding: a line of 20 keeps the 16
        // in the middle.
        const std::string challenge = unbase64(text.substr(2, text.size() - 4));
        std::string proof;
        // The digest is computed outside the program under test, with the password as HMAC key and
        // the challenge as message. Both travel as arguments, so their characters need no quoting
        // in the script, and end='' keeps a newline out of the proof.
        EXPECT_EQ(0, runQuiet({"/usr/bin/python3", "-c",
                               "import hmac,hashlib,sys;"
                               "print(hmac.new(sys.argv[1].encode(),sys.argv[2].encode(),"
                               "hashlib.md5).hexdigest(),end='')",
                               password, challenge},
                              &proof));
        std::string response = base64(user + " " + proof);
        const DWORD size = static_cast<DWORD>(response.size());
        response.push_back('\0');
        const char* next = nullptr;
        DWORD n = 0;
        const AuthResult result = cram_->AuthResponse(session, response.data(), size, &next, &n);
        return finish(cram_, session, result).Result;
    }

    AuthPluginEntry* login_ = nullptr;
    AuthPluginEntry* cram_ = nullptr;
};

TEST_F(AccountStore, MailboxesAreUserAccountsCheckedByPam) {
    EXPECT_EQ(create("alice"), 0u);
    EXPECT_EQ(create("frank"), 0u);
    // createMailbox passes on the lookup's own error, so a name that is refused (1317) can be told
    // from one that is unknown (1332).
    EXPECT_EQ(create("staff"), 1317u);
    EXPECT_EQ(create("root"), 1317u);
    EXPECT_EQ(create("nobody-here"), 1332u);
    EXPECT_EQ(cached("alice"), "error 2"); // nothing cached before a logon
    struct Case {
        const char* name;
        const char* password;
        DWORD expected;
    };
    // The accepted logon comes last and fills the cache that the next check reads.
    for (const Case& c : std::vector<Case>{{"alice", "wrong", 1326},
                                           {"alice", "", 1326},
                                           {"frank", "frank-pw", 1327},
                                           {"alice", "alice-pw", 0}}) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.password);
        EXPECT_EQ(check(c.name, c.password), c.expected);
    }
    EXPECT_EQ(cached("alice"), "alice-pw");
    // validPassword returns on a failed logon before it reaches cachePassword, so the wrong
    // password does not replace the cached one.
    EXPECT_EQ(check("alice", "wrong"), 1326u); // the cache never opens a mailbox
    EXPECT_EQ(cached("alice"), "alice-pw");

    MailboxHandle* alice = OpenMailbox(server_, "alice", kOsDomain);
    ASSERT_NE(nullptr, alice);
    char name[64];
    DWORD size = sizeof name;
    DWORD type = 0;
    ASSERT_TRUE(GetMailboxProperty(alice, "FullName", name, &size, &type)) << GetLastError();
    EXPECT_STREQ(name, "Alice Liddell");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    CloseMailbox(alice);
}

TEST_F(AccountStore, AutoCreationFollowsTheDomainsSettings) {
    LONG number = -1;
    // Nothing is configured yet, so EnableAutoCreate loads as FALSE and the store refuses.
    EXPECT_EQ(CreateOpenMailbox(server_, "bob", kOsDomain, &number), nullptr);
    autoCreate(1);
    MailboxHandle* bob = CreateOpenMailbox(server_, "bob", kOsDomain, &number);
    ASSERT_NE(nullptr, bob) << GetLastError();
    EXPECT_EQ(number, 1);
    CloseMailbox(bob);
    // With no group set, the account lookup alone decides, and it refuses "staff" although
    // auto-creation is on.
    EXPECT_EQ(CreateOpenMailbox(server_, "staff", kOsDomain, &number), nullptr);

    autoCreate(1, "staff");
    for (const char* member : {"erin", "dave"}) {
        MailboxHandle* m = CreateOpenMailbox(server_, member, kOsDomain, &number);
        EXPECT_NE(nullptr, m) << member << ": " << GetLastError();
        if (m)
            CloseMailbox(m);
    }
    // frank has a user account, as the first test shows, so here it is the group check that keeps
    // him out. Plain "alice" is admitted under this setting in the SASL test; the prefixed form is
    // not.
    for (const char* outsider : {"frank", "root", "os\\alice"})
        EXPECT_EQ(CreateOpenMailbox(server_, outsider, kOsDomain, &number), nullptr) << outsider;
}

TEST_F(AccountStore, SaslLoginsUseTheSystemPassword) {
    autoCreate(1, "staff");
    // Wrong password rather than no mailbox shows that alice passed the group check and her
    // mailbox was made before the password was judged.
    EXPECT_EQ(loginAs("alice@os.test", "wrong"), AuthResultWrongPassword);
    EXPECT_EQ(loginAs("alice@os.test", "alice-pw"), AuthResultAuthenticated);
    DWORD userType = 0, size = sizeof userType;
    MailboxHandle* alice = OpenMailbox(server_, "alice", kOsDomain);
    ASSERT_NE(nullptr, alice);
    EXPECT_TRUE(GetMailboxProperty(alice, "UserType", &userType, &size, nullptr));
    EXPECT_EQ(userType, 1u);
    CloseMailbox(alice);
    for (const char* outsider : {"bob@os.test", "root@os.test", "nobody-here@os.test"})
        EXPECT_EQ(loginAs(outsider, "x"), AuthResultNoMailbox) << outsider;

    // CRAM-MD5 makes dave's mailbox but has no password before his first LOGIN.
    EXPECT_EQ(cramAs("dave@os.test", "dave-pw"), AuthResultMissingPassword);
    // This login must come between the two CRAM-MD5 attempts: validPassword caches the clear
    // password it accepted, and the second attempt needs it.
    EXPECT_EQ(loginAs("dave@os.test", "dave-pw"), AuthResultAuthenticated);
    EXPECT_EQ(cramAs("dave@os.test", "dave-pw"), AuthResultAuthenticated);

    // A change goes to PAM: the old password fails in both mechanisms.
    MailboxHandle* dave = OpenMailbox(server_, "dave", kOsDomain);
    ASSERT_NE(nullptr, dave);
    ASSERT_TRUE(ChangeMailboxPassword(dave, "dave-pw", "dave-new")) << GetLastError();
    CloseMailbox(dave);
    // Looks into the fake account file itself, since a changed cache alone would not prove that
    // the account's password changed.
    EXPECT_NE(mvtest::readFile(mvtest::PassdbPath()).find("dave:dave-new:mervane"),
              std::string::npos);
    EXPECT_EQ(loginAs("dave@os.test", "dave-pw"), AuthResultWrongPassword);
    // Runs before any login with the new password, so the cached text can only be what
    // changePassword stored.
    EXPECT_EQ(cramAs("dave@os.test", "dave-pw"), AuthResultWrongPassword);
    EXPECT_EQ(loginAs("dave@os.test", "dave-new"), AuthResultAuthenticated);
    EXPECT_EQ(cramAs("dave@os.test", "dave-new"), AuthResultAuthenticated);
}

} // namespace

int main(int argc, char** argv) {
    // Comes first because InitGoogleTest removes the flags it recognises from argc and argv; the
    // wrappers thus receive the full command line.
    mvtest::RunUnderAccountWrappers(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
