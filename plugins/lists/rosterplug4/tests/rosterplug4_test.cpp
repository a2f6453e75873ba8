// The mailbox-mask membership plug-in through the mail-list manager.
#include "cofferhub.h"
#include "testkit/rosterhub_fixture.h"

namespace {

// Runs the mailbox-mask plug-in through the mail-list manager's own calls and checks the answers
// against what the registry holds. SetUp makes four mailboxes in three domains, gives bob
// privilege 1 and carol privilege 2, leaves alice and dave with none stored, and creates the list
// "everyone" on plug-in number 4. The tests write masks straight into the list's Members key, then
// enumerate, look up, read or configure through a list handle. The base fixture is set up first
// and torn down last, since the mailbox manager works on top of it.
class MaskListTest : public RosterhubTest {
  protected:
    Plugins plugins() const override { return {{"Rosterplug4", ""}, {"Cofferplug0", ""}}; }

    void SetUp() override {
        RosterhubTest::SetUp();
        // The mailbox manager must be running before the first CreateMailbox below; TearDown stops
        // it before the base fixture goes.
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailboxManager(&block));
        createDomain("example.org");
        createDomain("test.example");
        for (auto [name, domain] :
             {std::pair{"alice", ""}, std::pair{"bob", ""}, std::pair{"carol", "example.org"},
              std::pair{"dave", "test.example"}})
            ASSERT_TRUE(CreateMailbox(server_, name, 0, domain)) << name << ": " << GetLastError();
        setPrivilege("bob", "", 1);
        setPrivilege("carol", "example.org", 2);
        createList("everyone", 4);
    }
    void TearDown() override {
        TermMailboxManager();
        RosterhubTest::TearDown();
    }
    // Builds the key where a mailbox's values lie: alice with no domain gives MailUsers\alice,
    // carol gives Domains\example.org\MailUsers\carol. Writing there directly lets a test store
    // values without going through the manager.
    static std::string mailboxKey(const std::string& name, const std::string& domain) {
        return mvtest::productKey((domain.empty() ? "" : "Domains\\" + domain + "\\") +
                                  "MailUsers\\" + name);
    }
    static void setPrivilege(const char* name, const std::string& domain, DWORD privilege) {
        mvtest::setDword(mailboxKey(name, domain), "Privilege", privilege);
    }
    std::string settings(const char* list = "everyone") const {
        return listKey(list) + "\\Members";
    }
    // Opens a new handle for each call, so a result never depends on a handle opened under earlier
    // settings. A failed open is recorded as a test failure and yields an empty vector.
    std::vector<std::string> membersOf(const char* list = "everyone") {
        ListPtr handle(OpenMailingList(server_, list, nullptr));
        EXPECT_NE(nullptr, handle) << GetLastError();
        return handle ? members(handle.get()) : std::vector<std::string>{};
    }
};

TEST_F(MaskListTest, DefaultSettingsAdmitEveryMailboxDefaultDomainFirst) {
    EXPECT_EQ((std::vector<std::string>{"alice@main.test", "bob@main.test", "carol@example.org",
                                        "dave@test.example"}),
              membersOf());
    // Without a settings key nobody is a member.
    mvtest::setDword(listKey("nobody"), "ListMembership", 4);
    // Writing ListMembership alone makes a list that can be opened, though no create call ever
    // made its Members subkey.
    EXPECT_TRUE(membersOf("nobody").empty());
}

// The first pattern that matches decides: "!test.*, *" shuts dave out, while "*, !test.*" lets him
// in because "*" has already matched. A name that no pattern matches is out. Letter case is
// ignored, and so are blanks, even inside a pattern, as "exam ple.org" shows.
TEST_F(MaskListTest, MasksAndPrivilegesSelectMembers) {
    struct Case {
        const char* domainMask;  // nullptr: not stored
        const char* mailboxMask; // nullptr: not stored
        // Bit n admits privilege n. 6 is bits 1 and 2, so bob (1) and carol (2) pass; 0x0D is bits
        // 0, 2 and 3, so bob alone fails.
        DWORD privilegeMask;     // 0xFF: not stored
        std::vector<std::string> expected;
    } cases[] = {
        {"!test.*, *", nullptr, 0xFF, {"alice@main.test", "bob@main.test", "carol@example.org"}},
        {"*, !test.*",
         nullptr,
         0xFF,
         {"alice@main.test", "bob@main.test", "carol@example.org", "dave@test.example"}},
        {"exam ple.org", nullptr, 0xFF, {"carol@example.org"}},
        {"  !main.test,EXAMPLE.*", "*", 0xFF, {"carol@example.org"}},
        {nullptr, "a*,  d*", 0xFF, {"alice@main.test", "dave@test.example"}},
        {nullptr, "!bob, *", 6, {"carol@example.org"}},
        {nullptr, nullptr, 6, {"bob@main.test", "carol@example.org"}},
        {nullptr, nullptr, 0x0D, {"alice@main.test", "carol@example.org", "dave@test.example"}},
        {"", ",,", 0xFF, {}},
    };
    for (const Case& c : cases) {
        mvtest::createKey(settings());
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegOpenKeyEx(HKEY_LOCAL_MACHINE, settings().c_str(), 0, KEY_ALL_ACCESS, &key));
        // The values of the previous case are removed first; otherwise a nullptr field would test
        // the old mask instead of an absent one.
        RegDeleteValue(key, "DomainMask");
        RegDeleteValue(key, "MailboxMask");
        RegDeleteValue(key, "PrivilegeMask");
        RegCloseKey(key);
        if (c.domainMask)
            mvtest::setString(settings(), "DomainMask", c.domainMask);
        if (c.mailboxMask)
            mvtest::setString(settings(), "MailboxMask", c.mailboxMask);
        if (c.privilegeMask != 0xFF)
            mvtest::setDword(settings(), "PrivilegeMask", c.privilegeMask);
        // Comparing vectors checks the order of the members as well as who they are.
        EXPECT_EQ(c.expected, membersOf())
            << (c.domainMask ? c.domainMask : "-") << " / " << (c.mailboxMask ? c.mailboxMask : "-")
            << " / " << c.privilegeMask;
    }
}

TEST_F(MaskListTest, MembershipTest) {
    // Mask 1 has only bit 0, so just the mailboxes without a privilege are members.
    mvtest::setDword(settings(), "PrivilegeMask", 1);
    // An unreadable privilege counts as none.
    mvtest::setString(mailboxKey("alice", ""), "Privilege", "high");
    ListPtr list(OpenMailingList(server_, "everyone", nullptr));
    struct Case {
        const char* address;
        bool member;
        DWORD error;
    } cases[] = {
        {"alice@main.test", true, 0},
        {"ALICE@Main.Test", true, 0},
        {"dave@test.example", true, 0},
        {"bob@main.test", false, 0}, // domain privilege only
        {"ghost@main.test", false, ERROR_FILE_NOT_FOUND},
        {"alice@no.such.domain", false, ERROR_FILE_NOT_FOUND},
        {"alice", false, ERROR_FILE_NOT_FOUND}, // members carry their domain
    };
    for (const Case& c : cases) {
        // Clears the last error, so that a code left by the previous address cannot pass for this
        // one's.
        SetLastError(0);
        EXPECT_EQ(c.member, IsMailingListMember(list.get(), c.address) != FALSE) << c.address;
        // An error of 0 in the table means the code is not checked. Bob exists but is not
        // admitted, which is a plain FALSE; an address with no mailbox behind it must also set
        // ERROR_FILE_NOT_FOUND.
        if (c.error != 0) {
            EXPECT_EQ(c.error, GetLastError()) << c.address;
        }
    }
}

TEST_F(MaskListTest, AShortBufferKeepsTheMember) {
    ASSERT_TRUE(CreateMailbox(server_, "x..y", 0, "example.org")) << GetLastError();
    // No other mailbox name begins with x, so the list has exactly one member and the end follows
    // right after it.
    mvtest::setString(settings(), "MailboxMask", "x*");
    ListPtr list(OpenMailingList(server_, "everyone", nullptr));
    ASSERT_TRUE(StartMailingListMemberEnumeration(list.get()));
    const std::string expected = "\"x..y\"@example.org"; // not a dot-atom: quoted
    char buffer[64];
    // Too short on purpose: the quoted address has 18 characters and needs 19 bytes with its NUL.
    DWORD length = 4;
    EXPECT_FALSE(FindNextMailingListMember(list.get(), buffer, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    // The failed call puts the needed size, NUL included, into length, and the next call passes
    // that 19 back unchanged.
    EXPECT_EQ(expected.size() + 1, length);
    // The same member comes again, so a call that fails for want of room must not move the
    // enumeration on.
    ASSERT_TRUE(FindNextMailingListMember(list.get(), buffer, &length));
    EXPECT_EQ(expected, buffer);
    // Gives the whole buffer again, so the only reason left to fail is the end of the list.
    length = sizeof buffer;
    EXPECT_FALSE(FindNextMailingListMember(list.get(), buffer, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    EXPECT_TRUE(CloseMailingListMemberEnumeration(list.get()));
    // A new start forgets the domain enumeration; closing without one is refused.
    ASSERT_TRUE(StartMailingListMemberEnumeration(list.get()));
    // No member was asked for since this start, so there is nothing open to close, although the
    // earlier pass had been closed successfully.
    EXPECT_FALSE(CloseMailingListMemberEnumeration(list.get()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());
}

TEST_F(MaskListTest, MemberFullNamesOnlyOfAdmittedMailboxes) {
    // With this domain mask and privilege mask 1, alice is the only member left: carol's domain
    // does not match, and bob's privilege 1 needs bit 1.
    mvtest::setString(settings(), "DomainMask", "main.test");
    mvtest::setDword(settings(), "PrivilegeMask", 1);
    // Stored beforehand so that the end of the loop can show that the refused write left it alone.
    mvtest::setString(mailboxKey("carol", "example.org"), "FullName", "Carol");
    ListPtr list(OpenMailingList(server_, "everyone", nullptr));
    const std::string name = "Alice A.";
    ASSERT_TRUE(SetMailingListMemberProperty(list.get(), "alice@main.test", REG_SZ, "FullName",
                                             name.c_str(), static_cast<DWORD>(name.size() + 1)))
        << GetLastError();
    char buffer[64] = "";
    DWORD length = sizeof buffer;
    DWORD type = 0;
    // Asks for "fullname" after setting "FullName": property names are compared without regard to
    // case.
    ASSERT_TRUE(GetMailingListMemberProperty(list.get(), "alice@main.test", &type, "fullname",
                                             buffer, &length));
    EXPECT_EQ(name, buffer);
    EXPECT_EQ(REG_SZ, type);
    // The name is stored with the mailbox itself, not with the list, so setting it through one
    // list changes the mailbox's own value.
    EXPECT_EQ("Alice A.", mvtest::readString(mailboxKey("alice", ""), "FullName"));

    // Outside the domain mask, or without the privilege, nothing is read or written.
    for (const char* address : {"carol@example.org", "bob@main.test", "ghost@main.test"}) {
        // Reset for each address, as the call may change it.
        length = sizeof buffer;
        EXPECT_FALSE(
            GetMailingListMemberProperty(list.get(), address, nullptr, "FullName", buffer, &length))
            << address;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ADDRESS), GetLastError()) << address;
        // "Evil" with size 5 counts its NUL and is a well-formed value, so only the address can be
        // the reason for the refusal.
        EXPECT_FALSE(
            SetMailingListMemberProperty(list.get(), address, REG_SZ, "FullName", "Evil", 5))
            << address;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ADDRESS), GetLastError()) << address;
    }
    EXPECT_EQ("Carol", mvtest::readString(mailboxKey("carol", "example.org"), "FullName"));

    struct Case {
        DWORD type;
        const char* property;
        DWORD size;
        DWORD error;
    } cases[] = {{REG_DWORD, "FullName", 5, ERROR_NOT_SUPPORTED},
                 {REG_SZ, "Privilege", 5, ERROR_NOT_SUPPORTED},
                 {REG_SZ, "FullName", 4, ERROR_INVALID_PARAMETER}};
    // Each row spoils one argument of a call that would otherwise succeed for alice: the type, the
    // property name, or a size of 4 that leaves out the NUL.
    for (const Case& c : cases) {
        EXPECT_FALSE(SetMailingListMemberProperty(list.get(), "alice@main.test", c.type, c.property,
                                                  "Evil", c.size));
        EXPECT_EQ(c.error, GetLastError()) << c.property;
    }
}

TEST_F(MaskListTest, PluginFactsAndSettings) {
    ListPtr list(OpenMailingList(server_, "everyone", nullptr));
    MembershipPluginInfo info{};
    // The caller states the size of its structure before the call fills it.
    info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
    ASSERT_TRUE(GetMailingListPluginInfo(list.get(), &info));
    EXPECT_EQ(4u, info.PluginNumber);
    EXPECT_EQ(MemberAccessShow, info.MemberAccess);
    EXPECT_EQ(1u, info.CanCreate);
    EXPECT_EQ(1u, info.NameStringId);
    EXPECT_EQ(1000u, info.ConfigDialogId);
    // Members follow from the masks, so none can be added by hand.
    EXPECT_FALSE(AddMailingListMember(list.get(), "x@main.test"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    // Starts as 1, so the 0 checked below must have been written by the call.
    DWORD join = 1;
    DWORD size = sizeof join;
    ASSERT_TRUE(GetMailingListProperty(list.get(), "UserJoinAllowed", &join, &size, nullptr));
    EXPECT_EQ(0u, join);
    list.reset();

    // Saving the settings of a list without a settings key makes one whose
    // masks read as "*".
    mvtest::setDword(listKey("bare"), "ListMembership", 4);
    list.reset(OpenMailingList(server_, "bare", nullptr));
    ListMembershipConfig* config = nullptr;
    ASSERT_TRUE(LoadMailingListMembershipConfiguration(list.get(), &config));
    ASSERT_NE(nullptr, config);
    // Settings filled in by default do not count as a change, even though nothing is stored yet.
    EXPECT_FALSE(ChangedMailingListMembershipConfiguration(list.get(), config));
    EXPECT_TRUE(members(list.get()).empty());
    // Saving writes the settings even when they are unchanged; that is what creates the missing
    // key here.
    ASSERT_TRUE(SaveMailingListMembershipConfiguration(list.get(), config)) << GetLastError();
    FreeMailingListMembershipConfiguration(list.get(), config);
    // Starts as true, so false can only come from the read finding no MailboxMask.
    bool found = true;
    mvtest::readString(listKey("bare") + "\\Members", "MailboxMask", &found);
    EXPECT_FALSE(found);
    // 7 is bits 0, 1 and 2: no privilege, domain privilege and server privilege are all admitted.
    EXPECT_EQ(7u, mvtest::readDword(listKey("bare") + "\\Members", "PrivilegeMask"));
    // The handle was opened before the save and listed nobody then; it now lists all four
    // mailboxes, so an open list must pick up saved settings.
    EXPECT_EQ(4u, members(list.get()).size());
    list.reset();

    ASSERT_TRUE(DestroyMailingList(server_, "everyone", nullptr));
    // Destroying the list removes its whole key, not just the Members subkey the plug-in looks
    // after.
    EXPECT_FALSE(mvtest::keyExists(listKey("everyone")));
}

} // namespace
