// The accounts module over fake passwd, group and PAM files (nss_wrapper, pam_wrapper).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helmhub.h"
#include "platform/root.h"
#include "testkit/account_wrappers.h"
#include "testkit/private_sshd.h"
#include "testkit/testkit.h"

namespace {

// Checks account listing, group membership, full names, logons and password changes against fake
// account files. The fixture gives each of its tests a fresh root, a seeded server and a started
// module, and code() turns a call's outcome into one number that tables of cases can compare. The
// last test has no fixture: it seeds two roots, reaches one through a private ssh daemon, and
// checks that account calls on that server are refused while the fake files keep their contents.
class Accounts : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        mvtest::seedServer();
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, server_) << GetLastError();
        ASSERT_TRUE(InitMsccLanModule());
    }
    void TearDown() override {
        TermMsccLanModule();
        CloseMailServer(server_);
        // Hives are closed before the root goes, so none stays open on a deleted tree.
        MvRegCloseHives();
        root_.reset();
    }
    // 0 when the call succeeded, else its last error.
    template <typename F> DWORD code(F call) {
        // Cleared first, so an error left by an earlier call cannot pass for this one's.
        SetLastError(0);
        return call() ? 0 : GetLastError();
    }
    std::vector<std::string> members(const char* group) {
        std::vector<std::string> names;
        char name[64];
        LanMemberIterator* it = nullptr;
        // Null starts the iteration and each result feeds the next call. A loop that runs until
        // null has nothing left to close.
        while ((it = LocalGroupMemberEnum(it, server_, group, TRUE, name, sizeof name)))
            names.push_back(name);
        return names;
    }
    std::unique_ptr<mvtest::TempRoot> root_;
    ServerHandle* server_ = nullptr;
};

TEST_F(Accounts, EnumerationsPageThroughUserAccountsOnly) {
    std::vector<std::string> users;
    char name[64];
    LanUserIterator* it = nullptr;
    while ((it = LocalUserEnum(it, server_, name, sizeof name)))
        users.push_back(name);
    EXPECT_EQ(users.size(), 305u); // alice, bob, dave, erin, frank and user001..user300
    // System accounts stay out of the list, just as root's full name and logon are refused further
    // down.
    EXPECT_EQ(std::count(users.begin(), users.end(), "root"), 0);
    EXPECT_EQ(std::count(users.begin(), users.end(), "daemon"), 0);
    EXPECT_EQ(users.back(), "user300");

    // An abandoned iteration is closed; a cut name is cut to the buffer.
    char tiny[4];
    // Four bytes hold three letters and the terminator, so "alice" comes back as "ali" and the
    // call still succeeds.
    it = LocalUserEnum(nullptr, server_, tiny, sizeof tiny);
    ASSERT_NE(nullptr, it);
    EXPECT_STREQ(tiny, "ali");
    // This iteration stopped before null, so the caller has to close it.
    CloseLocalUserEnum(it);

    std::vector<std::string> groups;
    LanUserIterator* g = nullptr;
    while ((g = LocalGroupEnum(g, server_, name, sizeof name)))
        groups.push_back(name);
    EXPECT_NE(std::find(groups.begin(), groups.end(), "staff"), groups.end());
    // The local server has no domain groups: the first call already returns null, even for
    // "staff", which exists as a local group.
    EXPECT_EQ(DomainGroupEnum(nullptr, server_, name, sizeof name), nullptr);
    EXPECT_EQ(DomainGroupMemberEnum(nullptr, server_, "staff", name, sizeof name), nullptr);
}

TEST_F(Accounts, GroupMembersAreListedUsersAndPrimaryGroupUsers) {
    // The comparison is exact, so it fixes the order of the names and shows that nobody is listed
    // twice.
    EXPECT_EQ(members("staff"), (std::vector<std::string>{"alice", "dave", "erin"}));
    EXPECT_TRUE(members("many").size() == 300u);
    EXPECT_TRUE(members("no-such-group").empty());
    struct Case {
        const char* user;
        const char* group;
        DWORD local;
        DWORD domain;
    };
    // 2237 comes back for a known user outside the group, 2221 for a name that is no mailbox user.
    // The domain column is 2237 even for alice, and an unknown user gives 2221 in both columns.
    for (const Case& c : std::vector<Case>{{"alice", "staff", 0, 2237},
                                           {"erin", "staff", 0, 2237},
                                           {"Dave", "staff", 0, 2237}, // mailbox names ignore case
                                           {"bob", "staff", 2237, 2237},
                                           {"daemon", "staff", 2221, 2221},
                                           {"nobody-here", "staff", 2221, 2221}}) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(code([&] { return IsMemberOfLocalGroup(server_, c.user, c.group); }), c.local);
        EXPECT_EQ(code([&] { return IsMemberOfDomainGroup(server_, c.user, c.group); }), c.domain);
    }
}

TEST_F(Accounts, FullNamesAndTheDomainController) {
    char name[64];
    DWORD size = sizeof name;
    ASSERT_TRUE(GetUserFullName(server_, "alice", name, &size));
    EXPECT_STREQ(name, "Alice Liddell");
    // The size handed back counts the terminator: 13 letters plus one.
    EXPECT_EQ(size, 14u);
    // One byte short: the call fails and writes the needed 14 into size.
    size = 13;
    EXPECT_EQ(code([&] { return GetUserFullName(server_, "alice", name, &size); }),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 14u);
    // The size is both input and output, so it is reset to the full buffer before the next call.
    size = sizeof name;
    EXPECT_EQ(code([&] { return GetUserFullName(server_, "root", name, &size); }), 2221u);

    // Commas separate the GECOS fields in passwd, so a name containing one would spill into the
    // next field.
    EXPECT_EQ(code([&] { return SetUserFullName(server_, "alice", "Alice, Esq."); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The rewrite of the passwd file is tried only when running as root; other users skip this
    // part.
    if (geteuid() == 0) {
        ASSERT_EQ(code([&] { return SetUserFullName(server_, "alice", "Alice Pleasance"); }), 0u);
        size = sizeof name;
        ASSERT_TRUE(GetUserFullName(server_, "alice", name, &size));
        EXPECT_STREQ(name, "Alice Pleasance");
        // The other GECOS fields stay.
        EXPECT_NE(mvtest::readFile(mvtest::AccountWrapperDir() + "/etc/passwd")
                      .find("Alice Pleasance,Room 1,,"),
                  std::string::npos);
    }
    // Starts as "x" so that the empty result proves the call wrote to the buffer.
    char controller[8] = "x";
    EXPECT_TRUE(GetTheDomainControllerName(server_, controller, sizeof controller));
    EXPECT_STREQ(controller, "");
    EXPECT_TRUE(IsDomainController(server_));
    EXPECT_EQ(code([&] { return IsDomainController(nullptr); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Accounts, LogonsGoThroughPam) {
    struct Case {
        const char* user;
        const char* password;
        DWORD expected;
    };
    // Lives outside the table because the last case keeps only its c_str() pointer.
    const std::string long128(128, 'p');
    // A wrong or empty password gives 1326. The group name "staff" and root give 1317, root even
    // with a password of its own, while a name unknown altogether gives 1332. Frank's password
    // does not get him in: 1327. A password of 128 characters is refused with 122.
    for (const Case& c : std::vector<Case>{{"alice", "alice-pw", 0},
                                           {"ALICE", "alice-pw", 0},
                                           {"alice", "wrong", 1326},
                                           {"alice", "", 1326},
                                           {"staff", "x", 1317},
                                           {"root", "root-pw", 1317},
                                           {"nobody-here", "x", 1332},
                                           {"frank", "frank-pw", 1327},
                                           {"alice", long128.c_str(), 122}}) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        EXPECT_EQ(code([&] { return LogonAccountUser(server_, c.user, c.password); }), c.expected);
    }
    // Equal passwords change nothing and ask nobody, not even for an unknown user.
    EXPECT_TRUE(ChangeUserPassword(server_, "nobody-here", "same", "same"));
}

TEST_F(Accounts, PasswordChangesRewriteThePamDatabase) {
    // The failed attempt must leave the old password in force, or the next change, which gives
    // "bob-pw", would fail.
    EXPECT_EQ(code([&] { return ChangeUserPassword(server_, "bob", "wrong", "new-bob"); }), 1326u);
    ASSERT_EQ(code([&] { return ChangeUserPassword(server_, "bob", "bob-pw", "new-bob"); }), 0u);
    // An entry reads user:password:service; the third field matters in the service test below.
    EXPECT_NE(mvtest::readFile(mvtest::PassdbPath()).find("bob:new-bob:mervane"),
              std::string::npos);
    EXPECT_EQ(code([&] { return LogonAccountUser(server_, "bob", "bob-pw"); }), 1326u);
    EXPECT_EQ(code([&] { return LogonAccountUser(server_, "bob", "new-bob"); }), 0u);
    // A stack that asks the old password cannot be set without it.
    EXPECT_EQ(SetUserPassword(server_, "bob", "other"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Accounts, ThePamServiceMustBeAPlainName) {
    // The user and password are right in each round, so only the service name can cause the
    // refusal.
    for (const char* bad : {"../etc/shadow", ".hidden", "a/b", ""}) {
        SCOPED_TRACE(bad);
        // Written while the server is already open: the next logon picks up the new value without
        // a reopen.
        mvtest::setString(mvtest::productKey("NtMailboxConfig"), "PamService", bad);
        EXPECT_EQ(code([&] { return LogonAccountUser(server_, "alice", "alice-pw"); }),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    mvtest::setString(mvtest::productKey("NtMailboxConfig"), "PamService", "other");
    // Another service: alice's password entry belongs to "mervane".
    EXPECT_EQ(code([&] { return LogonAccountUser(server_, "alice", "alice-pw"); }), 1327u);
}

// A server reached over ssh: its accounts live on that machine, which NSS and
// PAM here do not reach. Every call is refused and this machine's stay as
// they were.
TEST(RemoteAccounts, EveryCallIsRefusedAndNothingHereChanges) {
    mvtest::TempRoot here;
    // A bare path with no owner, unlike the TempRoot above, so the test removes the tree itself at
    // the end.
    const std::string remote = mvtest::makeTempDir();
    MvRegCloseHives();
    // The process points at one root at a time. The remote one is seeded first, then the hives are
    // closed and the root is switched back, so that the later calls work on "main.test".
    ASSERT_TRUE(MvSetRoot(remote.c_str()));
    mvtest::seedServer({"Outbearer"}, "remote.test");
    MvRegCloseHives();
    ASSERT_TRUE(MvSetRoot(here.path().c_str()));
    mvtest::seedServer({"Outbearer"}, "main.test");
    std::unique_ptr<mvtest::PrivateSshd> sshd;
    {
        // The stand-in machine runs without this test's fake accounts and
        // preloaded sanitizer.
        std::string preload = getenv("LD_PRELOAD") != nullptr ? getenv("LD_PRELOAD") : "";
        // A child inherits the environment as it stands at its start, so the variable is dropped
        // only around the daemon's launch. Its value was copied beforehand because a getenv
        // pointer may not outlive the variable.
        unsetenv("LD_PRELOAD");
        sshd = std::make_unique<mvtest::PrivateSshd>(remote);
        setenv("LD_PRELOAD", preload.c_str(), 1);
        // Nor does the ssh client this process starts to reach it.
        if (const char* ssh = getenv("MERVANE_SSH"))
            setenv("MERVANE_SSH", (std::string("env -u LD_PRELOAD ") + ssh).c_str(), 1);
    }
    if (!sshd->available())
        GTEST_SKIP() << "no sshd";
    // Without the fixture, the module has to be started and ended by hand.
    ASSERT_TRUE(InitMsccLanModule());
    ServerHandle* local = OpenMailServer(nullptr);
    ServerHandle* server = OpenMailServer("remote1");
    ASSERT_NE(local, nullptr) << GetLastError();
    ASSERT_NE(server, nullptr) << GetLastError();
    const std::string passwd = mvtest::AccountWrapperDir() + "/etc/passwd";
    // Both files are joined into one snapshot, taken before the refused calls and compared after
    // them.
    const std::string before = mvtest::readFile(passwd) + mvtest::readFile(mvtest::PassdbPath());

    char name[64] = "x";
    // The argument is evaluated before the body, so GetLastError() still belongs to the
    // enumeration just made. Taking void* lets one check serve both iterator types.
    auto refusedIteration = [&](void* it) {
        return it == nullptr && GetLastError() == ERROR_BAD_NETPATH && name[0] == '\0';
    };
    // An iteration begun here cannot be continued there: it is freed.
    LanUserIterator* begun = LocalUserEnum(nullptr, local, name, sizeof name);
    ASSERT_NE(begun, nullptr);
    // The refused call has taken over begun, so closing it here as well would free it twice.
    EXPECT_TRUE(refusedIteration(LocalUserEnum(begun, server, name, sizeof name)));
    EXPECT_TRUE(refusedIteration(LocalGroupEnum(nullptr, server, name, sizeof name)));
    EXPECT_TRUE(refusedIteration(DomainUserEnum(nullptr, server, name, sizeof name)));
    EXPECT_TRUE(refusedIteration(DomainGroupEnum(nullptr, server, name, sizeof name)));
    EXPECT_TRUE(
        refusedIteration(LocalGroupMemberEnum(nullptr, server, "staff", TRUE, name, sizeof name)));
    EXPECT_TRUE(
        refusedIteration(DomainGroupMemberEnum(nullptr, server, "staff", name, sizeof name)));

    DWORD size = sizeof name;
    // The calls differ in arguments and one in return type, so each is wrapped as a BOOL function
    // with a label for failures.
    struct Case {
        const char* what;
        std::function<BOOL()> call;
    } cases[] = {
        {"local group", [&] { return IsMemberOfLocalGroup(server, "alice", "staff"); }},
        {"domain group", [&] { return IsMemberOfDomainGroup(server, "alice", "staff"); }},
        {"full name", [&] { return GetUserFullName(server, "alice", name, &size); }},
        {"new full name", [&] { return SetUserFullName(server, "alice", "Mallory"); }},
        {"logon", [&] { return LogonAccountUser(server, "alice", "alice-pw"); }},
        {"change", [&] { return ChangeUserPassword(server, "bob", "bob-pw", "taken"); }},
        {"same password", [&] { return ChangeUserPassword(server, "bob", "same", "same"); }},
        {"set password", [&] { return SetUserPassword(server, "bob", "taken") == 0; }},
    };
    // Equal passwords succeed on the local server without asking anybody. Here that case is
    // refused too, so the server is checked before the shortcut.
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH)) << c.what;
    }
    // This call returns its error code directly, so the value is checked here as well as the last
    // error above.
    EXPECT_EQ(SetUserPassword(server, "bob", "taken"), static_cast<DWORD>(ERROR_BAD_NETPATH));

    EXPECT_EQ(mvtest::readFile(passwd) + mvtest::readFile(mvtest::PassdbPath()), before);
    // The original passwords still work, so neither attempt to set "taken" reached this machine's
    // accounts.
    EXPECT_TRUE(LogonAccountUser(local, "alice", "alice-pw")) << GetLastError();
    EXPECT_TRUE(LogonAccountUser(local, "bob", "bob-pw")) << GetLastError();
    CloseMailServer(server);
    CloseMailServer(local);
    TermMsccLanModule();
    // The daemon was started on the remote tree, so it stops before that tree is removed.
    sshd.reset();
    MvRegCloseHives();
    mvtest::removeTree(remote);
}

} // namespace

int main(int argc, char** argv) {
    // Runs first and receives the arguments intact, since InitGoogleTest strips the flags it
    // recognises from argv.
    mvtest::RunUnderAccountWrappers(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
