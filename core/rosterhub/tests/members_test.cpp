// Members and membership settings through the list's plug-in.
#include <dlfcn.h>

#include "testkit/rosterhub_fixture.h"

namespace {

// The test plug-in's own setter of its settings object, found in its module.
void setNote(MailingListHandle* list, ListMembershipConfig* config, const char* note) {
    // The setter lives inside the shared library, so the module handle is taken from the manager's
    // plug-in info and the symbol looked up there.
    MembershipPluginInfo info{};
    info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
    // A failing ASSERT returns from this helper only; the calling test carries on with the note
    // unset.
    ASSERT_TRUE(GetMailingListPluginInfo(list, &info));
    using Setter = void (*)(ListMembershipConfig*, const char*);
    // The setter is declared extern "C", so its plain name can be looked up. The cast carries the
    // signature by hand and must be kept in step with the plug-in.
    auto setter = reinterpret_cast<Setter>(dlsym(info.Module, "RostertestSetNote"));
    ASSERT_NE(nullptr, setter);
    setter(config, note);
}

class MembersTest : public RosterhubTest {
  protected:
    // Both "staff" and "plain" go through createList. "legacy" is written straight into the
    // registry with membership 3, and its Members key is made by hand because PluginOpenList opens
    // that key but does not create it.
    void SetUp() override {
        RosterhubTest::SetUp();
        createDomain("example.org");
        createList("staff", 2, "example.org");
        createList("plain", 2);
        mvtest::setDword(listKey("legacy"), "ListMembership", 3);
        mvtest::createKey(listKey("legacy") + "\\Members");
    }
};

TEST_F(MembersTest, MembersPassThroughThePlugin) {
    {
        // The inner scope closes the list before the registry is read at the end; until then the
        // member changes exist only in the plug-in's memory.
        ListPtr list = open("staff", "example.org");
        char buffer[64];
        DWORD length = sizeof buffer;
        // No enumeration has been started. The plug-in would answer ERROR_NO_MORE_ITEMS for an
        // empty list, and its close would succeed, so ERROR_INVALID_FUNCTION shows the manager
        // stopping both calls itself.
        EXPECT_FALSE(FindNextMailingListMember(list.get(), buffer, &length));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());
        EXPECT_FALSE(CloseMailingListMemberEnumeration(list.get()));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());

        EXPECT_TRUE(AddMailingListMember(list.get(), "a@example.org"));
        EXPECT_TRUE(AddMailingListMember(list.get(), "b@other.net"));
        // The plug-in compares addresses without regard to case, so this is a duplicate of the
        // first member.
        EXPECT_FALSE(AddMailingListMember(list.get(), "A@EXAMPLE.ORG"));
        EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
        // PluginAddListMember has no check for an empty address; the refusal comes before it is
        // reached.
        EXPECT_FALSE(AddMailingListMember(list.get(), ""));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        EXPECT_EQ((std::vector<std::string>{"a@example.org", "b@other.net"}), members(list.get()));
        EXPECT_TRUE(RemoveMailingListMember(list.get(), "b@other.net"));

        char name[64];
        length = sizeof name;
        DWORD type = 0;
        ASSERT_TRUE(GetMailingListMemberProperty(list.get(), "a@example.org", &type, "FullName",
                                                 name, &length));
        EXPECT_STREQ("Name of a@example.org", name);
        // A length of zero is a bad parameter here, not a request for the needed size: the
        // plug-in's own answer to a short buffer would be ERROR_MORE_DATA.
        length = 0;
        EXPECT_FALSE(GetMailingListMemberProperty(list.get(), "a@example.org", &type, "FullName",
                                                  name, &length));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
    // The plug-in kept the change at close.
    EXPECT_EQ("a@example.org",
              mvtest::readString(listKey("staff", "example.org") + "\\Members", "List"));
}

TEST_F(MembersTest, OwnDomainAddressesAreAlsoTriedByLocalPart) {
    // The values must be in place before the first membership call, since the plug-in parses List
    // once, when it opens its list.
    mvtest::setString(listKey("staff", "example.org") + "\\Members", "List", "bob,x@far.net");
    mvtest::setString(listKey("plain") + "\\Members", "List", "carol");
    ListPtr named = open("staff", "example.org");
    ListPtr plain = open("plain");
    struct Case {
        MailingListHandle* list;
        const char* address;
        bool member;
    } cases[] = {
        {named.get(), "bob", true},
        {named.get(), "Bob@Example.ORG", true},
        {named.get(), "bob@elsewhere.org", false},
        {named.get(), "x@far.net", true},
        {named.get(), "@example.org", false},
        {plain.get(), "carol@main.test", true}, // the default domain by its name
        {plain.get(), "carol@MAIN.TEST", true},
        {plain.get(), "carol@example.org", false},
        {plain.get(), "carol", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.member, IsMailingListMember(c.list, c.address) != FALSE) << c.address;
    // The null has to be caught ahead of the plug-in, whose search hands the address straight to
    // strcasecmp.
    EXPECT_FALSE(IsMailingListMember(named.get(), nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(MembersTest, OptionalEntriesMissingAreNotSupported) {
    ListPtr list = open("legacy");
    char buffer[16];
    DWORD length = sizeof buffer;
    ListMembershipConfig* config = nullptr;
    // The address is well formed and the list opens, so each refusal below is due to the entry the
    // plug-in lacks.
    EXPECT_FALSE(AddMailingListMember(list.get(), "a@b.c"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    EXPECT_FALSE(RemoveMailingListMember(list.get(), "a@b.c"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    EXPECT_FALSE(
        GetMailingListMemberProperty(list.get(), "a@b.c", nullptr, "FullName", buffer, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    EXPECT_FALSE(SetMailingListMemberProperty(list.get(), "a@b.c", REG_SZ, "FullName", "x", 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    EXPECT_FALSE(LoadMailingListMembershipConfiguration(list.get(), &config));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    // The edit call reports the missing entry as 0; the full plug-in would return 2 for message 1.
    EXPECT_EQ(0, EditMailingListMembershipConfiguration(list.get(), nullptr, 1, 0, 0));
    // Enumeration is among the required entries, so it works here and finds no List value.
    EXPECT_TRUE(members(list.get()).empty());
}

TEST_F(MembersTest, PluginFailuresPassThrough) {
    std::string settings = listKey("plain") + "\\Members";
    // Opening the mailing list still succeeds with this set; the plug-in's list is opened by the
    // first membership call, which is where the error appears.
    mvtest::setDword(settings, "OpenError", ERROR_SHARING_VIOLATION);
    {
        ListPtr list = open("plain");
        // Resets the error text first, so that what is read below was left by this call.
        SetMailingListManagerErrorString(nullptr);
        EXPECT_FALSE(IsMailingListMember(list.get(), "a@b.c"));
        EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
        char text[32];
        DWORD length = sizeof text;
        EXPECT_TRUE(GetMailingListManagerErrorString(text, &length));
        EXPECT_STREQ("open refused", text);
    }
    mvtest::setDword(settings, "OpenError", 0);
    // PluginOpenList reads CloseError and keeps it, so the value must be set before the member is
    // added.
    mvtest::setDword(settings, "CloseError", ERROR_DISK_FULL);
    // A bare handle is used because the test needs the result of the close itself.
    MailingListHandle* list = OpenMailingList(server_, "plain", nullptr);
    ASSERT_TRUE(AddMailingListMember(list, "a@b.c"));
    EXPECT_FALSE(CloseMailingList(list));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), GetLastError());
    // Without a plug-in list the close is the manager's own.
    list = OpenMailingList(server_, "plain", nullptr);
    // CloseError is still set, but no membership call was made on this handle, so there is no
    // plug-in list whose close could fail.
    EXPECT_TRUE(CloseMailingList(list));
}

TEST_F(MembersTest, MembershipSettingsRoundTripAndReloadMembers) {
    ListPtr list = open("plain");
    ListMembershipConfig* config = nullptr;
    ASSERT_TRUE(LoadMailingListMembershipConfiguration(list.get(), &config));
    ASSERT_NE(nullptr, config);
    EXPECT_FALSE(ChangedMailingListMembershipConfiguration(list.get(), config));
    setNote(list.get(), config, "new settings");
    EXPECT_TRUE(ChangedMailingListMembershipConfiguration(list.get(), config));
    // The plug-in's edit entry returns the message plus one, which proves that message 1 arrived
    // and that the answer came back.
    EXPECT_EQ(1 + 1, EditMailingListMembershipConfiguration(list.get(), nullptr, 1, 0, 0));

    // Saving closes the open plug-in list first, so its pending member lands.
    ASSERT_TRUE(AddMailingListMember(list.get(), "new@member.org"));
    ASSERT_TRUE(SaveMailingListMembershipConfiguration(list.get(), config)) << GetLastError();
    // A successful save clears the flag that setNote raised.
    EXPECT_FALSE(ChangedMailingListMembershipConfiguration(list.get(), config));
    std::string settings = listKey("plain") + "\\Members";
    EXPECT_EQ("new settings", mvtest::readString(settings, "Note"));
    EXPECT_EQ("new@member.org", mvtest::readString(settings, "List"));
    // The save closed the plug-in's list, so this enumeration opens it anew and reads the stored
    // member back.
    EXPECT_EQ((std::vector<std::string>{"new@member.org"}), members(list.get()));
    // PluginSaveListConfig reads the object unchecked, so a null one must be answered without
    // calling it.
    EXPECT_TRUE(SaveMailingListMembershipConfiguration(list.get(), nullptr));
    // Saving does not release the object. It is freed here before the pointer is used again for
    // the second load.
    FreeMailingListMembershipConfiguration(list.get(), config);

    // A pending change that cannot be kept fails the save before it is made.
    mvtest::setDword(settings, "CloseError", ERROR_DISK_FULL);
    ListPtr other = open("plain");
    ASSERT_TRUE(LoadMailingListMembershipConfiguration(other.get(), &config));
    setNote(other.get(), config, "not saved");
    // This add opens the plug-in's list, which picks up CloseError and holds a change to be
    // written at close.
    ASSERT_TRUE(AddMailingListMember(other.get(), "x@y.z"));
    // The save first closes that list, gets ERROR_DISK_FULL and stops, so the note stays "new
    // settings". The object still belongs to the caller and is freed below.
    EXPECT_FALSE(SaveMailingListMembershipConfiguration(other.get(), config));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), GetLastError());
    EXPECT_EQ("new settings", mvtest::readString(settings, "Note"));
    FreeMailingListMembershipConfiguration(other.get(), config);
}

} // namespace
