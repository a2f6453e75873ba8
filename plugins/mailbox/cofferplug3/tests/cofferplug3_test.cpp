// Cofferplug3 against a private FreeRADIUS: the three modes through the mailbox manager, the
// existence and password caches, Worldgroup properties, and logins through the SASL plug-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <dlfcn.h>
#include <functional>

#include "basekit.h"
#include "cofferhub.h"
#include "mailbox_plugin.h"
#include "testkit/sasl_fixture.h"
#include "plugins/mailbox/shared/domain_plugin_key.h"
#include "radius/radwarden/tests/radius_peers.h"

namespace {

using namespace sasltest;

// SetUp turns QorAutoCreate on for this domain alone, so a creation call with another domain, such
// as the empty one, gets no mailbox.
constexpr const char* kDomain = "example.org";

// Password users, existence answers (Service-Type 99) with the user's keys as
// product options, a user whose password the server now rejects with the
// options mark, and the invalid-user answer for everybody else.
std::string usersFile() {
    // Builds one users-file entry: the check items on the first line, then a reply line per
    // option, indented, with a comma after each line but the last. The check on Service-Type 99
    // keeps the entry from matching a password request for the same user.
    auto exists = [](const std::string& user, const std::string& options) {
        std::string entry = user + " Service-Type == 99, Auth-Type := Accept\n";
        std::string sep = "        ";
        size_t at = 0;
        std::vector<std::string> items;
        // Splits at commas. For "MERVANE=1,QORIMAP4=1" the first comma is at 9, so the second item
        // starts at 10; no further comma is found, the item runs to the size, 20, and at becomes
        // 21, which ends the loop.
        while (at < options.size()) {
            size_t comma = options.find(',', at);
            if (comma == std::string::npos)
                comma = options.size();
            items.push_back(options.substr(at, comma - at));
            at = comma + 1;
        }
        for (size_t i = 0; i < items.size(); ++i) {
            // Each item needs an '=': it marks where the name ends. "MERVANE=1" is written as
            // MERVANE, then a backslash and three zeros, then 1. The doubled backslash in the C++
            // string puts the escape itself into the file, so the server's parser, not this
            // program, turns it into the separating null byte.
            size_t eq = items[i].find('=');
            entry += sep + "Qor-Option-Query = \"" + items[i].substr(0, eq) + "\\000" +
                     items[i].substr(eq + 1) + "\"" + (i + 1 < items.size() ? ",\n" : "\n");
        }
        return entry;
    };
    // Order matters, as FreeRADIUS takes the first entry that matches. A user's existence entry is
    // passed over by a password request, which then reaches the Cleartext-Password or Reject entry
    // below it. The DEFAULT entry must stay last, or it would answer the existence question for
    // the users listed after it.
    return exists("bob", "MERVANE=1,QORIMAP4=1") + "bob Cleartext-Password := \"hello\"\n" +
           exists("carl", "MERVANE=1") + "carl Cleartext-Password := \"Mixed-Case\"\n" +
           exists("revoked", "MERVANE=1") +
           "revoked Auth-Type := Reject\n        Qor-Options-Present = \"1\"\n" +
           exists("wgmail", "MERVANE=1,QORIMAP4=1,tv!userid=U-17") + exists("wgfwd", "QORIMAP4=1") +
           exists("wgcopy", "MERVANE=1,VEVUROD=1") + exists("wgdel", "MERVANE=1,QORDELETE=1") +
           exists("wgrej", "MERVANE=1,QORREJECT=1") +
           exists("wgnoalias", "MERVANE=1,tv!alias=no*alias") +
           exists("wgalias", "MERVANE=1,tv!alias=realbox") +
           "DEFAULT Service-Type == 99, Auth-Type := Reject\n"
           "        Qor-Flag = \"InvalidUser\"\n";
}

// Fixture with a FreeRADIUS of its own and the store configured to use it. Tests go either through
// the mailbox manager (open, check, make) or straight into the plug-in's exported functions
// (entry, pluginProperty), which shows the store's answer without the manager's fallbacks. Derived
// fixtures change the operating mode alone.
class RadiusStore : public SaslTest {
  protected:
    std::vector<std::string> plugins() const override {
        return {"Cofferplug0", "Cofferplug3", "cram", "Passwright"};
    }
    // Written to QorSvrFlags by configure(). The fixtures use 1 here for Qor mode, 0 for standard
    // RADIUS and 3 for Worldgroup.
    virtual DWORD mode() const { return 1; }

    void configure() override {
        // The server has to exist before the settings are written, because its port is known only
        // from the running object.
        radius_ = std::make_unique<radtest::FreeRadius>(usersFile());
        std::string key = mvtest::productKey("QorParameters");
        mvtest::setString(key, "QorSvrHost", "127.0.0.1");
        mvtest::setDword(key, "QorSvrPort", static_cast<DWORD>(radius_->authPort()));
        // The secret is stored sealed, as the store expects it; the buffer is sized for a secret
        // of up to 64 characters. One test replaces it with the clear text to cover that form too.
        char sealed[BK_SCRAMBLED_PASSWORD_SIZE(64)] = "";
        ASSERT_TRUE(ScramblePassword(radtest::kSecret, sealed, sizeof sealed)) << GetLastError();
        mvtest::setString(key, "QorSvrSecret", sealed);
        mvtest::setDword(key, "QorSvrFlags", mode());
        // Milliseconds. Tests that silence the server lower this first, since a request without an
        // answer blocks for the whole wait.
        mvtest::setDword(key, "QorSvrWait", 2000);
        mvtest::setString(key, "QorWGSvrHost", "wg.example");
    }
    void SetUp() override {
        SaslTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so without this
        // check the lines below would run on a fixture that is half built.
        if (HasFatalFailure())
            return;
        std::string path;
        ASSERT_TRUE(mailboxplugin::GetDomainPluginKeyPath(server_, kDomain, "QorParameters", path));
        mvtest::setDword(mvtest::productKey(path), "QorAutoCreate", 1);
        // RTLD_NOLOAD yields a handle only if the module is already in the process, so entry()
        // reaches the very instance the manager loaded, with its state, and never a second copy.
        // The handle counts as a reference, which TearDown gives back.
        module_ = dlopen((folder_->path() + "/Cofferplug3.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(nullptr, module_);
    }
    void TearDown() override {
        // The handle is null when SetUp stopped early. The RADIUS server goes last, so it is still
        // there while the base class takes its part down.
        if (module_ != nullptr)
            dlclose(module_);
        SaslTest::TearDown();
        radius_.reset();
    }

    static std::string cacheKey(const std::string& name) {
        return mailboxKey(name, kDomain) + "\\QorParameters";
    }
    static void setServer(const char* name, DWORD value) {
        mvtest::setDword(mvtest::productKey("QorParameters"), name, value);
    }
    // Counts the requests the server has logged since it started. Tests compare two readings, so
    // what was sent before the first one does not matter. Moving one character past a match lets
    // the search find the next one.
    int requests() const {
        std::string log = radius_->log();
        int n = 0;
        for (size_t at = 0; (at = log.find("Received Access-Request", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    }
    // OpenMailbox on a fresh handle: 0 or the error.
    DWORD open(const char* name) {
        MailboxHandle* mailbox = OpenMailbox(server_, name, kDomain);
        if (mailbox == nullptr)
            return GetLastError();
        CloseMailbox(mailbox);
        return 0;
    }
    DWORD check(const char* name, const char* password) {
        MailboxHandle* mailbox = OpenMailbox(server_, name, kDomain);
        if (mailbox == nullptr)
            return GetLastError();
        // The error is read before CloseMailbox, which may set another. A failed open is returned
        // the same way as a failed check, so a test that must tell them apart compares the exact
        // code.
        DWORD result = ValidMailboxPassword(mailbox, password) ? 0 : GetLastError();
        CloseMailbox(mailbox);
        return result;
    }
    void make(const char* name) {
        // Creates the mailbox directly as type 3, the number the tests also read back as UserType.
        // The server is not consulted, which is how a mailbox for the unknown "ghost" can come
        // about. A failed assertion leaves this helper but not the calling test.
        ASSERT_TRUE(CreateMailbox(server_, name, 3, kDomain)) << name << ": " << GetLastError();
    }
    template <typename Fn> Fn entry(const char* name) {
        // Nothing checks the cast: Fn has to be the exact type of the exported function called
        // name.
        return reinterpret_cast<Fn>(dlsym(module_, name));
    }
    // The plug-in's own answer for a property of a mailbox of example.org, or
    // "<N>" for error N; a DWORD answer as its number.
    std::string pluginProperty(const char* name, const char* property, DWORD size = 512) {
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, mailboxKey(name, kDomain).c_str(), 0, KEY_ALL_ACCESS,
                         &key) != ERROR_SUCCESS)
            return "<no key>";
        // Opens through the plug-in and not the manager, so a property the store leaves to the
        // registry shows up as an error here.
        PluginMailbox* mailbox =
            entry<PluginOpenMailboxFn>("PluginOpenMailbox")(server_, name, key, kDomain);
        std::string answer;
        if (mailbox == nullptr) {
            answer = "<open " + std::to_string(GetLastError()) + ">";
        } else {
            // size goes in as the room in the buffer and comes back as the plug-in left it. On
            // failure it becomes part of the answer: "<50 512>" is ERROR_NOT_SUPPORTED with the
            // size untouched, "<234 9>" is ERROR_MORE_DATA with the nine bytes needed.
            std::vector<char> buffer(size, '\0');
            DWORD type = 0;
            if (!entry<PluginGetMailboxPropertyFn>("PluginGetMailboxProperty")(
                    mailbox, property, buffer.data(), &size, &type))
                answer = "<" + std::to_string(GetLastError()) + " " + std::to_string(size) + ">";
            else if (type == REG_DWORD)
                answer = std::to_string(*reinterpret_cast<DWORD*>(buffer.data()));
            else
                answer = buffer.data();
            entry<PluginCloseMailboxFn>("PluginCloseMailbox")(mailbox);
        }
        // The key was opened here and is closed here, after the mailbox object that was working on
        // it.
        RegCloseKey(key);
        return answer;
    }

    std::unique_ptr<radtest::FreeRadius> radius_;
    void* module_ = nullptr;
};

// Follows the existence answer in Qor mode: when an open asks the server, when the stored answer
// is enough, and what becomes of a user the server does not know. Request counts show whether the
// server was asked, as the open succeeds either way.
TEST_F(RadiusStore, QorOpensAskOncePerLifetimeAndUnknownUsersGo) {
    // Auto-creation with a password, then the open that asks whether bob exists.
    LONG plugin = -1;
    MailboxHandle* bob = CreateOpenMailboxPsw(server_, "bob", kDomain, &plugin, "hello");
    ASSERT_NE(nullptr, bob) << GetLastError();
    CloseMailbox(bob);
    EXPECT_EQ(3, plugin);
    EXPECT_EQ(3u, mvtest::readDword(mailboxKey("bob", kDomain), "UserType"));
    // Both readings are taken after the creation, so its own requests do not count. The stamp
    // being nonzero shows that the existence answer is already stored, which is why the two opens
    // below send nothing.
    int before = requests();
    DWORD stamp = mvtest::readDword(cacheKey("bob"), "LastRadiusCheck");
    EXPECT_GT(stamp, 0u);
    EXPECT_EQ(0u, open("bob"));
    EXPECT_EQ(0u, open("bob"));
    EXPECT_EQ(before, requests()); // within QORCacheLifetime: nothing sent
    // A check stamped a year ahead (the clock set back since) is stale.
    mvtest::setDword(cacheKey("bob"), "LastRadiusCheck", stamp + 365 * 86400);
    EXPECT_EQ(0u, open("bob"));
    EXPECT_EQ(before + 1, requests());
    before = requests();

    // With a lifetime of 0 no stored answer is fresh enough, so two opens make two requests.
    setServer("QORCacheLifetime", 0);
    EXPECT_EQ(0u, open("bob"));
    EXPECT_EQ(0u, open("bob"));
    EXPECT_EQ(before + 2, requests());

    // Auto-creation without a password asks whether the user exists.
    EXPECT_EQ(nullptr, CreateOpenMailbox(server_, "stranger", kDomain, nullptr));
    // A refused auto-creation must leave no mailbox key behind.
    EXPECT_FALSE(mvtest::keyExists(mailboxKey("stranger", kDomain)));
    MailboxHandle* carl = CreateOpenMailbox(server_, "carl", kDomain, nullptr);
    ASSERT_NE(nullptr, carl) << GetLastError();
    CloseMailbox(carl);

    // A user the server does not know: ERROR_FILE_NOT_FOUND, and the manager
    // destroys the mailbox when told to.
    make("ghost");
    mvtest::setDword(MV_PRODUCT_KEY, "AutoDelMailboxes", 1);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), open("ghost"));
    EXPECT_FALSE(mvtest::keyExists(mailboxKey("ghost", kDomain)));
    // Switched back before the next step: the open of "catchall" fails with the same
    // ERROR_FILE_NOT_FOUND, on which the manager would destroy that mailbox too.
    mvtest::setDword(MV_PRODUCT_KEY, "AutoDelMailboxes", 0);

    // "catchall" is never this store's, and nothing is asked.
    make("catchall");
    // Counted after the mailbox is made. The comparison at the end covers both the open and the
    // creation, the latter with the name in another letter case.
    before = requests();
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), open("catchall"));
    EXPECT_EQ(nullptr, CreateOpenMailboxPsw(server_, "CatchAll", "", nullptr, "x"));
    EXPECT_EQ(before, requests());
}

// Takes the password cache through its states: empty after creation, filled by an accepted check,
// of no help against a refusal, and standing in for a silent server.
TEST_F(RadiusStore, PasswordsAndTheExactOfflineCache) {
    MailboxHandle* bob = CreateOpenMailboxPsw(server_, "bob", kDomain, nullptr, "hello");
    ASSERT_NE(nullptr, bob);
    CloseMailbox(bob);
    // CRAM-MD5 and friends need a password the server accepted once.
    bob = OpenMailbox(server_, "bob", kDomain);
    ASSERT_NE(nullptr, bob);
    char clear[128] = "x";
    // The server accepted "hello" when bob was created, yet no password can be read here:
    // auto-creation does not fill the cache, a successful check on the mailbox does.
    EXPECT_FALSE(GetMailboxPassword(bob, clear, sizeof clear));
    CloseMailbox(bob);
    EXPECT_NE(0u, check("bob", "wrong"));
    EXPECT_NE(0u, check("bob", "HELLO"));
    EXPECT_EQ(0u, check("bob", "hello")); // cached from here: the server refused none since
    // The stored form must not contain the clear text. The read below proves that the value is
    // there and can be opened again.
    std::string sealed = mvtest::readString(cacheKey("bob"), "QORMBInfo");
    EXPECT_EQ(std::string::npos, sealed.find("hello"));
    bob = OpenMailbox(server_, "bob", kDomain);
    ASSERT_NE(nullptr, bob);
    EXPECT_TRUE(GetMailboxPassword(bob, clear, sizeof clear)) << GetLastError();
    EXPECT_STREQ("hello", clear);
    EXPECT_FALSE(GetMailboxPassword(bob, clear, 5)); // "hello" needs 6
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    CloseMailbox(bob);

    // A password the server now rejects, with the options mark, is refused
    // even though it is the cached one.
    make("revoked");
    // The server never accepts a password for this user, so the cached form is planted by hand.
    // The refusal must win over it.
    char form[256];
    ASSERT_TRUE(ScramblePassword("gone", form, sizeof form));
    mvtest::setString(cacheKey("revoked"), "QORMBInfo", form);
    EXPECT_NE(0u, check("revoked", "gone"));

    // The server silent: opens keep the cached answer and its time, checks
    // take the cached password only as the server accepted it.
    DWORD stamp = mvtest::readDword(cacheKey("bob"), "LastRadiusCheck");
    // With the default lifetime the open would be satisfied by the stored answer and never notice
    // that the server is gone. A lifetime of 0 forces it to ask.
    setServer("QORCacheLifetime", 0);
    setServer("QorSvrWait", 1000);
    radius_->stop();
    EXPECT_EQ(0u, open("bob"));
    // An unanswered request must not renew the stamp, or the old answer would count as freshly
    // confirmed.
    EXPECT_EQ(stamp, mvtest::readDword(cacheKey("bob"), "LastRadiusCheck"));
    EXPECT_EQ(0u, check("bob", "hello"));
    // Any other password: not known to be wrong, a temporary failure.
    EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), check("bob", "HELLO"));
    // "hell" is a prefix of the cached "hello", so this shows that the whole password is compared.
    EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), check("bob", "hell"));
    // Callers tell a temporary failure from a wrong password by this function, so the timeout has
    // to be classed as a failure of the store.
    EXPECT_TRUE(IsMailboxStoreFailure(check("bob", "hell")));
}

TEST_F(RadiusStore, WithoutASecretNothingIsSent) {
    make("bob");
    // Makes the open need the server; a fresh stored answer could otherwise hide the missing
    // secret.
    setServer("QORCacheLifetime", 0);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyEx(HKEY_LOCAL_MACHINE, mvtest::productKey("QorParameters").c_str(), 0,
                           KEY_ALL_ACCESS, &key));
    RegDeleteValue(key, "QorSvrSecret");
    RegCloseKey(key);
    int before = requests();
    SetMailboxManagerErrorString("");
    // The open fails before a packet goes out, and the manager's error text has to name the
    // setting that is missing, so that an administrator can find it. The request count at the end
    // covers the opens and the creation together.
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPEN_FAILED), open("bob"));
    char text[512] = "";
    DWORD size = sizeof text;
    GetMailboxManagerErrorString(text, &size);
    EXPECT_NE(std::string::npos, std::string(text).find("QorSvrSecret")) << text;
    EXPECT_EQ(nullptr, CreateOpenMailboxPsw(server_, "carl", kDomain, nullptr, "Mixed-Case"));
    mvtest::setString(mvtest::productKey("QorParameters"), "QorSvrSecret", "");
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPEN_FAILED), open("bob"));
    EXPECT_EQ(before, requests());
}

// The same rules seen from the log-on side, where each outcome has its own result code: no
// mailbox, wrong password, missing clear password, or a server problem.
TEST_F(RadiusStore, LoginsThroughTheSaslPlugins) {
    // LOGIN makes the mailbox of a user the server knows, with the password.
    EXPECT_EQ(AuthResultNoMailbox, loginExchange("bob@example.org", "wrong"));
    EXPECT_FALSE(mvtest::keyExists(mailboxKey("bob", kDomain)));
    EXPECT_EQ(AuthResultAuthenticated, loginExchange("bob@example.org", "hello"));
    EXPECT_EQ(3u, mvtest::readDword(mailboxKey("bob", kDomain), "UserType"));
    // The same wrong password gave AuthResultNoMailbox above, because bob had no mailbox then and
    // none was made for it. Now the mailbox exists and the answer is about the password.
    EXPECT_EQ(AuthResultWrongPassword, loginExchange("bob@example.org", "wrong"));
    EXPECT_EQ(AuthResultNoMailbox, loginExchange("nobody@example.org", "pw"));
    EXPECT_FALSE(mvtest::keyExists(mailboxKey("nobody", kDomain)));

    // CRAM-MD5 needs the clear password: not before the server accepted one.
    ASSERT_TRUE(CreateMailbox(server_, "carl", 3, kDomain));
    struct Case {
        const char* password;
        bool clientSucceeds;
    };
    // Runs one CRAM-MD5 exchange against a fresh harness and returns the server side's result.
    // What the client printed is not looked at.
    auto gsasl = [&](const char* user, const char* password) {
        SmtpAuthHarness harness(server_, "", FALSE);
        std::string transcript;
        runGsasl(harness.port(), "CRAM-MD5", user, password, &transcript);
        return harness.outcome().Result;
    };
    // The order is the point: CRAM-MD5 has no clear password to work with until the LOGIN on the
    // next line has one accepted and cached. After that the comparison runs against the cache, and
    // letter case counts.
    EXPECT_EQ(AuthResultMissingPassword, gsasl("carl@example.org", "Mixed-Case"));
    EXPECT_EQ(AuthResultAuthenticated, loginExchange("carl@example.org", "Mixed-Case"));
    EXPECT_EQ(AuthResultAuthenticated, gsasl("carl@example.org", "Mixed-Case"));
    EXPECT_EQ(AuthResultWrongPassword, gsasl("carl@example.org", "mixed-case"));
    setServer("QorSvrWait", 1000);
    radius_->stop();
    // CRAM-MD5 works from the cached password. That it still succeeds also shows that the failed
    // "mixed-case" attempt above did not remove the cache.
    EXPECT_EQ(AuthResultAuthenticated, gsasl("carl@example.org", "Mixed-Case"));
    EXPECT_EQ(AuthResultAuthenticated, loginExchange("carl@example.org", "Mixed-Case"));
    // Not the cached password, and no server to say: a temporary failure.
    EXPECT_EQ(AuthResultServerProblem, loginExchange("carl@example.org", "MIXED-CASE"));
}

// Checks the entries whose answers do not depend on the user: the version handshake, what the
// store says it can create, and the operations it refuses.
TEST_F(RadiusStore, EntriesThatAnswerAlike) {
    auto init = entry<InitMailboxPluginFn>("InitMailboxPlugin");
    PluginInitBlock block{PLUGIN_INIT_BLOCK_SIZE,
                          MV_PLUGIN_INTERFACE_VERSION,
                          0,
                          MV_PLUGIN_INTERFACE_TAG,
                          0,
                          0,
                          0,
                          0};
    ASSERT_TRUE(init(&block));
    EXPECT_EQ(105u, block.NameStringId);
    EXPECT_EQ(135u, block.IconId);
    // The block that was just accepted is refused once it asks for interface version 1, so the
    // error can only come from the version.
    block.RequestedVersion = 1;
    EXPECT_FALSE(init(&block));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    ServerInfoBlock info{SERVER_INFO_BLOCK_SIZE, 1, 1};
    ASSERT_TRUE(entry<PluginGetServerInfoFn>("PluginGetServerInfo")(server_, &info));
    EXPECT_EQ(0u, info.CanCreate); // only auto-creation makes these mailboxes

    make("bob");
    MailboxHandle* bob = OpenMailbox(server_, "bob", kDomain);
    ASSERT_NE(nullptr, bob);
    // Passwords belong to the RADIUS server. The store neither sets nor changes them, even when
    // the old password given is the right one.
    EXPECT_FALSE(SetMailboxPassword(bob, "new"));
    EXPECT_FALSE(ChangeMailboxPassword(bob, "hello", "new"));
    CloseMailbox(bob);
    EXPECT_EQ(nullptr, entry<PluginOpenMailboxCreationContextFn>(
                           "PluginOpenMailboxCreationContext")(nullptr, server_, kDomain));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    // -1 means that the dialog did not run; 1 and 2 would be its OK and Cancel.
    EXPECT_EQ(-1, entry<PluginEditMailboxPluginConfigFn>("PluginEditMailboxPluginConfig")(
                      nullptr, server_, kDomain));
}

// Standard mode: plain password requests, without the existence question or the user's keys.
class StandardRadius : public RadiusStore {
  protected:
    DWORD mode() const override { return 0; }
};

TEST_F(StandardRadius, PlainRequestsAndCreationOnlyWithAPassword) {
    // With no existence question in this mode, a creation without a password has nothing to go by
    // and fails, even for a user the server knows.
    EXPECT_EQ(nullptr, CreateOpenMailbox(server_, "bob", kDomain, nullptr));
    EXPECT_EQ(nullptr, CreateOpenMailboxPsw(server_, "bob", kDomain, nullptr, "wrong"));
    MailboxHandle* bob = CreateOpenMailboxPsw(server_, "bob", kDomain, nullptr, "hello");
    ASSERT_NE(nullptr, bob) << GetLastError();
    CloseMailbox(bob);
    int before = requests();
    EXPECT_EQ(0u, open("bob")); // opens ask nothing
    EXPECT_EQ(before, requests());
    EXPECT_EQ(0u, check("bob", "hello"));
    EXPECT_NE(0u, check("bob", "hello!"));
    // Opens do not ask here, so this stamp comes from password checks.
    EXPECT_NE(0u, mvtest::readDword(cacheKey("bob"), "LastRadiusCheck"));
    // Forwarding is answered from Worldgroup keys, so in this mode the property is not supported
    // and the size stays at 512.
    EXPECT_EQ("<50 512>", pluginProperty("bob", "ForwardTo"));
    // Without a setting for the domain, nothing is made.
    EXPECT_EQ(nullptr, CreateOpenMailboxPsw(server_, "carl", "", nullptr, "Mixed-Case"));
}

TEST_F(StandardRadius, ASecretAnOlderInstallationLeftInClearStillWorks) {
    // Overwrites the sealed secret from configure() with the clear text. A right password passing
    // and a wrong one failing show that the store signs and verifies with the same secret as the
    // server.
    mvtest::setString(mvtest::productKey("QorParameters"), "QorSvrSecret", radtest::kSecret);
    MailboxHandle* bob = CreateOpenMailboxPsw(server_, "bob", kDomain, nullptr, "hello");
    ASSERT_NE(nullptr, bob) << GetLastError();
    CloseMailbox(bob);
    EXPECT_EQ(0u, check("bob", "hello"));
    EXPECT_NE(0u, check("bob", "wrong"));
}

// A password the server accepted, then refused (changed at the server): from
// the refusal on, no fault of the server lets it in again; before it, the
// cached password stands in only within its lifetime.
TEST_F(StandardRadius, ARefusedPasswordNeverStandsInForTheServer) {
    // The peer's behaviour, switched by the test while the peer is serving, hence the atomic.
    // Accept and Reject are real answers; the other four are ways of giving none that can be used.
    enum Mode { Accept, Reject, Silent, Garbage, Short, Forged };
    std::atomic<int> mode{Accept};
    radtest::ScriptedPeer peer([&](const std::string& request, int) -> std::string {
        switch (mode.load()) {
        case Accept:
            return radtest::MakeAnswer(request, {});
        case Reject:
            // Code 3 is Access-Reject. MakeAnswer without a code is taken as an accept by these
            // tests.
            return radtest::MakeAnswer(request, {.code = 3});
        case Garbage:
            // Starts with the code of an accept, but the rest is no packet. The hex escape ends at
            // 02 because 'g' is not a hex digit.
            return "\x02garbage";
        case Short:
            // Twelve bytes are less than the 20-byte header of a RADIUS packet.
            return radtest::MakeAnswer(request, {}).substr(0, 12);
        case Forged:
            // A well-formed accept computed with another secret, so its authenticator does not
            // verify and it must not count as an accept.
            return radtest::MakeAnswer(request, {.secret = "not-the-secret"});
        default:
            return "";
        }
    });
    std::string key = mvtest::productKey("QorParameters");
    // Points the store at the scripted peer; the fixture's FreeRADIUS gets no requests in this
    // test. The short wait keeps the many silent checks below quick.
    setServer("QorSvrPort", static_cast<DWORD>(peer.port()));
    setServer("QorSvrWait", 300);
    // Kept in its stored form, so the wrong-secret fault can put it back unchanged.
    std::string secret = mvtest::readString(key, "QorSvrSecret");
    const DWORD closedPort = static_cast<DWORD>(radtest::FreeUdpPort());
    // Each fault: how the server fails to give a usable answer.
    struct Fault {
        const char* name;
        // apply(true) starts the fault and apply(false) ends it. The first four work through mode
        // and leave Accept behind; the last two change a setting of the store and do not touch
        // mode.
        std::function<void(bool on)> apply;
    } faults[] = {
        {"silent", [&](bool on) { mode = on ? Silent : Accept; }},
        {"garbage", [&](bool on) { mode = on ? Garbage : Accept; }},
        {"short packet", [&](bool on) { mode = on ? Short : Accept; }},
        {"forged answer", [&](bool on) { mode = on ? Forged : Accept; }},
        {"closed port",
         [&](bool on) {
             setServer("QorSvrPort", on ? closedPort : static_cast<DWORD>(peer.port()));
         }},
        {"wrong secret",
         [&](bool on) { mvtest::setString(key, "QorSvrSecret", on ? "another secret" : secret); }},
    };
    make("rad1");
    const DWORD temporary = ERROR_TIMEOUT;
    // Each round goes from accepted to fault to refused to fault again. "old" gets in during the
    // first fault, from the cache, and must not during the second, because the refusal in between
    // deleted the cached password. A password never accepted is a temporary failure, not a wrong
    // one.
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(0u, check("rad1", "old"));
        f.apply(true);
        EXPECT_EQ(0u, check("rad1", "old")); // accepted a moment ago
        EXPECT_EQ(temporary, check("rad1", "new"));
        f.apply(false);
        // Has to come after apply(false), which sets mode back to Accept for the first four
        // faults.
        mode = Reject; // "old" changed at the server
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), check("rad1", "old"));
        bool cached = true;
        // Sets cached to whether the value exists. It starts as true, so the check fails if it is
        // never written.
        mvtest::readValue(cacheKey("rad1"), "QORMBInfo", &cached);
        EXPECT_FALSE(cached);
        // Needed for the closed port and the wrong secret, which leave mode alone: without it the
        // next round, or the check after the loop, would start with a refusal.
        mode = Accept;
        f.apply(true);
        EXPECT_EQ(temporary, check("rad1", "old"));
        f.apply(false);
    }

    // Past its lifetime, or with none known, a cached password is not used,
    // not even for CRAM-MD5.
    ASSERT_EQ(0u, check("rad1", "old"));
    mode = Silent;
    auto clear = [&] {
        MailboxHandle* mailbox = OpenMailbox(server_, "rad1", kDomain);
        char text[64] = "";
        bool got = mailbox != nullptr && GetMailboxPassword(mailbox, text, sizeof text);
        if (mailbox != nullptr)
            CloseMailbox(mailbox);
        return got ? std::string(text) : std::string("<none>");
    };
    EXPECT_EQ("old", clear());
    DWORD accepted = mvtest::readDword(cacheKey("rad1"), "QORMBInfoTime");
    // Moves the acceptance 1441 minutes back, beyond the lifetime in force. With the lifetime
    // raised to 2000 the same stamp is valid again, since 1441 is less, so expiry ignores the
    // cached password but does not delete it. A lifetime of 0 turns the cache off.
    mvtest::setDword(cacheKey("rad1"), "QORMBInfoTime", accepted - 1441 * 60);
    EXPECT_EQ(temporary, check("rad1", "old"));
    EXPECT_EQ("<none>", clear());
    setServer("QORPasswordLifetime", 2000);
    EXPECT_EQ(0u, check("rad1", "old"));
    setServer("QORPasswordLifetime", 0);
    EXPECT_EQ(temporary, check("rad1", "old"));
}

// Only a refusal of the cached password itself ends it: a stranger's wrong
// guess leaves the owner the cache through an outage. A cache stamped ahead
// of the clock (set back since) beyond a small skew is expired.
TEST_F(StandardRadius, AStrangersGuessAndAClockSetBackLeaveTheCacheAsItWas) {
    enum Mode { Accept, Reject, Silent };
    std::atomic<int> mode{Accept};
    radtest::ScriptedPeer peer([&](const std::string& request, int) -> std::string {
        if (mode == Silent)
            return "";
        // Codes 2 and 3 are Access-Accept and Access-Reject.
        return radtest::MakeAnswer(request, {.code = mode == Accept ? 2 : 3});
    });
    setServer("QorSvrPort", static_cast<DWORD>(peer.port()));
    setServer("QorSvrWait", 300);
    make("owner");
    const DWORD temporary = ERROR_TIMEOUT;
    // Read once, so the stamps in the table are relative to the start of the test.
    const DWORD now = static_cast<DWORD>(std::time(nullptr));
    struct Case {
        const char* name;
        const char* refused; // a password the server refuses first, if any
        DWORD stamp;         // the cache's time, 0: as the accept left it
        DWORD silentCheck;   // the owner's log-on while the server is silent
    } cases[] = {
        {"a stranger's guess", "guess", 0, 0},
        {"the same password, another case", "OWNER-PW", 0, 0},
        {"the cached password itself", "owner-pw", 0, temporary},
        {"a minute ahead", nullptr, now + 60, 0},
        {"a year ahead", nullptr, now + 365 * 86400, temporary},
    };
    // Every round starts with an accept, which renews both the cached password and its time, so a
    // case does not depend on what the one before left behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mode = Accept;
        ASSERT_EQ(0u, check("owner", "owner-pw"));
        if (c.refused != nullptr) {
            mode = Reject;
            EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), check("owner", c.refused));
        }
        // Set after the accept, which writes its own time. One minute ahead still counts as valid,
        // a year ahead as expired.
        if (c.stamp != 0)
            mvtest::setDword(cacheKey("owner"), "QORMBInfoTime", c.stamp);
        mode = Silent;
        EXPECT_EQ(c.silentCheck, check("owner", "owner-pw"));
    }
}

// Worldgroup mode: the keys that come with the existence answer decide whether a mailbox opens and
// where its mail goes.
class WorldgroupRadius : public RadiusStore {
  protected:
    DWORD mode() const override { return 3; }
};

TEST_F(WorldgroupRadius, KeysDecideOpensAndProperties) {
    // Auto-creation asks for the reject and delete keys and refuses on either.
    for (const char* name : {"wgdel", "wgrej"})
        EXPECT_EQ(nullptr, CreateOpenMailbox(server_, name, kDomain, nullptr)) << name;
    MailboxHandle* created = CreateOpenMailbox(server_, "wgmail", kDomain, nullptr);
    ASSERT_NE(nullptr, created) << GetLastError();
    CloseMailbox(created);
    for (const char* name : {"wgfwd", "wgcopy", "wgdel", "wgrej", "wgnoalias", "wgalias"})
        make(name);
    // The two keys end in different errors. The delete key gives ERROR_FILE_NOT_FOUND, the code on
    // which the manager destroys a mailbox when told to; the reject key gives ERROR_ACCESS_DENIED,
    // which keeps it.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), open("wgdel"));
    EXPECT_EQ(1u, mvtest::readDword(cacheKey("wgdel"), "HasQORDeleteKey"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), open("wgrej"));

    // "wgmail" holds MERVANE, so its forwarding is left to the registry. "wgfwd" lacks it: mail
    // goes to the name at QorWGSvrHost and is not delivered here. "wgcopy" holds VEVUROD as well
    // and is forwarded without DontDeliver. "wgalias" forwards to realbox in its own domain, while
    // the alias "no*alias" counts as none.
    struct Case {
        const char* name;
        const char* property;
        std::string expected;
    } cases[] = {
        {"wgmail", "ForwardTo", "<50 512>"}, // the registry's
        {"wgmail", "DontDeliver", "<50 512>"},
        {"wgmail", "MbxAccessKeys", "1111111X"},
        {"wgmail", "RealMailbox", ""},
        {"wgfwd", "ForwardTo", "wgfwd@wg.example"},
        {"wgfwd", "DontDeliver", "1"},
        {"wgfwd", "MbxAccessKeys", "0011100X"},
        {"wgcopy", "ForwardTo", "wgcopy@wg.example"},
        {"wgcopy", "DontDeliver", "<50 512>"},
        {"wgcopy", "MbxAccessKeys", "1011111X"},
        {"wgnoalias", "RealMailbox", ""},
        {"wgalias", "RealMailbox", "realbox"},
        {"wgalias", "ForwardTo", "realbox@example.org"},
        {"wgalias", "DontDeliver", "1"},
        {"wgmail", "FullName", "<50 512>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, pluginProperty(c.name, c.property)) << c.name << " " << c.property;
    // The answer is eight characters and a null, so a buffer of 8 is one byte short and the size
    // needed, 9, comes back.
    EXPECT_EQ("<234 9>", pluginProperty("wgmail", "MbxAccessKeys", 8));
    EXPECT_EQ("U-17", mvtest::readString(cacheKey("wgmail"), "WGUserID"));
    auto supported = entry<PluginMailboxPropertySupportedFn>("PluginMailboxPropertySupported");
    // Property names are matched without regard to letter case.
    EXPECT_TRUE(supported(server_, "realmailbox"));
    EXPECT_FALSE(supported(server_, "FullName"));
}

} // namespace
