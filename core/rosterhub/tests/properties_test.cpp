// List properties: computed rows, defaults, the stored password and the change counter.
#include "testkit/rosterhub_fixture.h"

namespace {

class PropertiesTest : public RosterhubTest {
  protected:
    void SetUp() override {
        RosterhubTest::SetUp();
        createDomain("Example.ORG");
        createList("Staff", 2, "example.org");
        createList("Plain", 2);
        mvtest::setDword(listKey("legacy"), "ListMembership", 3);
    }
};

TEST_F(PropertiesTest, ComputedRows) {
    ListPtr named = open("staff", "EXAMPLE.org");
    ListPtr plain = open("PLAIN");
    struct Case {
        MailingListHandle* list;
        const char* name;
        std::string value;
    } cases[] = {
        {named.get(), "ListName", "staff"},
        {named.get(), "listdomain", "Example.ORG"},
        {named.get(), "ListDomain2", "Example.ORG"},
        {named.get(), "ListDir", spool() + "/lists/~example.org/staff"},
        {named.get(), "RequestDir", spool() + "/lists/~example.org/staff-request"},
        {plain.get(), "ListName", "PLAIN"},
        {plain.get(), "ListDomain", ""},
        {plain.get(), "ListDomain2", kDefaultName},
        {plain.get(), "LISTDIR", spool() + "/lists/plain"},
        {plain.get(), "RequestDir", spool() + "/lists/plain-request"},
    };
    for (const Case& c : cases) {
        DWORD type = 99;
        EXPECT_EQ(c.value, listText(c.list, c.name, &type)) << c.name;
        EXPECT_EQ(REG_SZ, type) << c.name;
    }
    // Short buffers ask for the text and its NUL.
    char small[4];
    DWORD length = sizeof small;
    EXPECT_FALSE(GetMailingListProperty(named.get(), "ListDomain", small, &length, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(12u, length);
    // The folders ask for the spool path with its NUL, the domain, the name
    // and 10, even where the exact text would fit; RequestDir then for its own
    // text and NUL, and keeps the caller's length on success.
    const size_t s = spool().size();
    struct Room {
        MailingListHandle* list;
        const char* name;
        size_t given;
        DWORD needed; // 0: succeeds
    } rooms[] = {
        {plain.get(), "ListDir", 4, DWORD(s + 1 + 0 + 5 + 10)},
        {plain.get(), "ListDir", s + 13, DWORD(s + 16)}, // the exact text and NUL
        {plain.get(), "ListDir", s + 16, 0},
        {named.get(), "ListDir", s + 26, DWORD(s + 1 + 11 + 5 + 10)},
        {named.get(), "ListDir", s + 27, 0},
        {named.get(), "RequestDir", s + 26, DWORD(s + 27)},
        {named.get(), "RequestDir", s + 27, DWORD(s + 26 + 8)},
        {named.get(), "RequestDir", s + 34, 0},
    };
    for (const Room& r : rooms) {
        std::vector<char> buffer(r.given);
        length = static_cast<DWORD>(r.given);
        BOOL ok = GetMailingListProperty(r.list, r.name, buffer.data(), &length, nullptr);
        EXPECT_EQ(r.needed == 0, ok != FALSE) << r.name << " " << r.given;
        if (r.needed != 0) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError()) << r.name;
            EXPECT_EQ(r.needed, length) << r.name << " " << r.given;
        } else {
            EXPECT_EQ(std::strcmp(r.name, "RequestDir") == 0 ? r.given
                                                             : std::strlen(buffer.data()) + 1,
                      length)
                << r.name;
        }
    }

    // Joining and leaving follow the plug-in's entries; the whole buffer is set.
    ListPtr legacy = open("legacy");
    for (auto [list, expected] : {std::pair{plain.get(), 1u}, std::pair{legacy.get(), 0u}}) {
        for (const char* name : {"UserJoinAllowed", "UserLeaveAllowed"}) {
            DWORD value[2] = {0xFFFFFFFF, 0xFFFFFFFF};
            DWORD size = sizeof value;
            DWORD type = 0;
            ASSERT_TRUE(GetMailingListProperty(list, name, value, &size, &type));
            EXPECT_EQ(expected, value[0]) << name;
            EXPECT_EQ(0u, value[1]);
            EXPECT_EQ(REG_DWORD, type);
            EXPECT_EQ(sizeof value, size);
        }
    }
}

TEST_F(PropertiesTest, MissingValuesReadAsDefaultsWithTypeZero) {
    ListPtr list = open("plain");
    struct Case {
        const char* name;
        DWORD value;
    } dwords[] = {{"WhoCanSend", 1}, {"Disable", 0}, {"MaxMessageSize", 0}, {"whocansend", 0}};
    for (const Case& c : dwords) {
        DWORD value = 0xABCDEF;
        DWORD size = sizeof value;
        DWORD type = 99;
        ASSERT_TRUE(GetMailingListProperty(list.get(), c.name, &value, &size, &type)) << c.name;
        EXPECT_EQ(c.value, value) << c.name;
        EXPECT_EQ(0u, type) << c.name;
        EXPECT_EQ(sizeof value, size) << c.name;
    }
    DWORD type = 99;
    EXPECT_EQ("Help information", listText(list.get(), "HelpMessageSubject", &type));
    EXPECT_EQ(0u, type);
    EXPECT_EQ("Welcome", listText(list.get(), "WelcomeMessageSubject"));
    EXPECT_EQ("Goodbye", listText(list.get(), "GoodbyeMessageSubject"));
    EXPECT_EQ("", listText(list.get(), "Moderator"));

    // Stored values win, with their own type.
    DWORD two = 2;
    ASSERT_TRUE(SetMailingListProperty(list.get(), REG_DWORD, "WhoCanSend", &two, sizeof two));
    DWORD value = 0;
    DWORD size = sizeof value;
    ASSERT_TRUE(GetMailingListProperty(list.get(), "WhoCanSend", &value, &size, &type));
    EXPECT_EQ(2u, value);
    EXPECT_EQ(REG_DWORD, type);
}

TEST_F(PropertiesTest, WritesRefuseComputedRowsAndStoreAnythingElse) {
    ListPtr list = open("plain");
    const char text[] = "x";
    for (const char* name : {"ListName", "listdir", "UserJoinAllowed", "RequestDir"}) {
        EXPECT_FALSE(SetMailingListProperty(list.get(), REG_SZ, name, text, sizeof text)) << name;
        EXPECT_EQ(static_cast<DWORD>(ERROR_CANTWRITE), GetLastError()) << name;
    }
    for (const char* name : {"", "a\\b"}) {
        EXPECT_FALSE(SetMailingListProperty(list.get(), REG_SZ, name, text, sizeof text));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
    EXPECT_FALSE(SetMailingListProperty(list.get(), REG_SZ, "Moderator", text, 0));
    ASSERT_TRUE(SetMailingListProperty(list.get(), REG_SZ, "MyOwnSetting", text, sizeof text));
    EXPECT_EQ("x", mvtest::readString(listKey("plain"), "MyOwnSetting"));
    ASSERT_TRUE(SetMailingListProperty(list.get(), REG_SZ, "MyOwnSetting", "", 1));
    bool found = true;
    mvtest::readString(listKey("plain"), "MyOwnSetting", &found);
    EXPECT_FALSE(found);
    // Deleting a missing value succeeds.
    EXPECT_TRUE(SetMailingListProperty(list.get(), REG_SZ, "MyOwnSetting", "", 1));
}

// Addresses that lead a list's mail back into a list of this server: refused
// as BouncesTo and as a member, whoever writes them (tools, the management
// server, the console and the web all come through here).
TEST_F(PropertiesTest, BouncesAndMembersNeverLeadBackIntoAList) {
    ListPtr plain = open("plain");
    ListPtr staff = open("staff", "example.org");
    struct Row {
        MailingListHandle* List;
        const char* Address;
        bool Bounces, Member; // accepted as BouncesTo, as a member
    } rows[] = {
        {plain.get(), "plain@main.test", false, false},
        {plain.get(), "PLAIN", false, false},
        {plain.get(), "Lists <plain-request@Main.Test>", false, false},
        {plain.get(), "staff@example.org", false, true}, // another list: a member may be
        {staff.get(), "staff@EXAMPLE.org", false, false},
        {staff.get(), "plain@main.test", false, true},
        {plain.get(), "staff@main.test", true, true},     // no list of that name there
        {plain.get(), "a@x.test, b@x.test", true, false}, // two addresses are no member
        {plain.get(), "a@x.test b@x.test", true, false},
        {plain.get(), "owner@example.org", true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Address);
        DWORD size = static_cast<DWORD>(std::strlen(r.Address) + 1);
        EXPECT_EQ(r.Bounces,
                  SetMailingListProperty(r.List, REG_SZ, "BouncesTo", r.Address, size) != FALSE);
        if (!r.Bounces) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        }
        EXPECT_EQ(r.Member, AddMailingListMember(r.List, r.Address) != FALSE);
        if (!r.Member) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        }
    }
    // The last value accepted stands; none refused was written.
    EXPECT_EQ("owner@example.org", mvtest::readString(listKey("plain"), "BouncesTo"));
}

TEST_F(PropertiesTest, PasswordIsStoredSealedWhateverTheCaseOfItsName) {
    ListPtr list = open("plain");
    const std::string secret(64, 's');
    for (const char* name : {"Password", "password", "PASSWORD"}) {
        ASSERT_TRUE(SetMailingListProperty(list.get(), REG_SZ, name, secret.c_str(),
                                           static_cast<DWORD>(secret.size() + 1)))
            << name << ": " << GetLastError();
        std::string stored = mvtest::readString(listKey("plain"), "Password");
        EXPECT_EQ(std::string::npos, stored.find("sss")) << name;
        EXPECT_EQ('0', stored[0]) << name;
        // A buffer sized for the clear password is enough.
        char clear[65];
        DWORD length = sizeof clear;
        DWORD type = 0;
        ASSERT_TRUE(GetMailingListProperty(list.get(), "pAsSwOrD", clear, &length, &type))
            << GetLastError();
        EXPECT_EQ(secret, clear);
        EXPECT_EQ(65u, length);
        EXPECT_EQ(REG_SZ, type);
    }
    const std::string tooLong(65, 'x');
    EXPECT_FALSE(SetMailingListProperty(list.get(), REG_SZ, "password", tooLong.c_str(),
                                        static_cast<DWORD>(tooLong.size() + 1)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PASSWORDNAME), GetLastError());
    char small[8];
    DWORD length = sizeof small;
    EXPECT_FALSE(GetMailingListProperty(list.get(), "Password", small, &length, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(65u, length);

    ASSERT_TRUE(SetMailingListProperty(list.get(), REG_SZ, "Password", "", 1));
    bool found = true;
    mvtest::readString(listKey("plain"), "Password", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ("", listText(list.get(), "Password"));

    // A clear text planted in the key is not taken for a password.
    // A clear text or a garbled stored form planted in the key is not taken
    // for a password, and does not ask for a bigger buffer.
    for (const char* planted : {"planted", "0!", "0abc!"}) {
        mvtest::setString(listKey("plain"), "Password", planted);
        EXPECT_EQ("<error 1216>", listText(list.get(), "Password")) << planted;
    }
}

TEST_F(PropertiesTest, ChangesArePublishedOnceAtClose) {
    ListPtr reader = open("plain");
    EXPECT_FALSE(NewMailingListPropertiesAvailable(reader.get()));
    DWORD before = mvtest::readDword(listKey("plain"), "ConfigVersion");
    {
        ListPtr writer = open("plain");
        DWORD one = 1;
        ASSERT_TRUE(SetMailingListProperty(writer.get(), REG_DWORD, "Disable", &one, sizeof one));
        ASSERT_TRUE(SetMailingListProperty(writer.get(), REG_DWORD, "Trusted", &one, sizeof one));
        EXPECT_FALSE(NewMailingListPropertiesAvailable(reader.get()));
    }
    EXPECT_EQ(before + 1, mvtest::readDword(listKey("plain"), "ConfigVersion"));
    EXPECT_TRUE(NewMailingListPropertiesAvailable(reader.get()));
    EXPECT_TRUE(NewMailingListPropertiesAvailable(reader.get()));
    { ListPtr idle = open("plain"); }
    EXPECT_EQ(before + 1, mvtest::readDword(listKey("plain"), "ConfigVersion"));
    // A counter moved back below the one at open is a change too.
    ListPtr later = open("plain");
    EXPECT_FALSE(NewMailingListPropertiesAvailable(later.get()));
    mvtest::setDword(listKey("plain"), "ConfigVersion", before);
    EXPECT_TRUE(NewMailingListPropertiesAvailable(later.get()));
}

} // namespace
