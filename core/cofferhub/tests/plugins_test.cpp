// The manager's start and stop, the plug-in loader and enumeration, and the error text.
#include <thread>

#include "cofferhub_fixture.h"

namespace {

// Copy of one enumerated plug-in that outlives the enumeration. Name holds the text looked up
// through the module, so the tests can compare it after the close.
struct Reported {
    DWORD Number;
    DWORD CanCreate;
    DWORD CanRename;
    DWORD CanConfigure;
    std::string Name;
};

// Keeps the order in which the manager reports the plug-ins, since the tests check that order too.
// The steps of the enumeration are checked on the way, so each test that lists plug-ins also
// covers them.
std::vector<Reported> enumeratePlugins(ServerHandle* server) {
    std::vector<Reported> out;
    MailboxPluginEnumeration* e = StartMailboxPluginEnumeration(server);
    EXPECT_NE(nullptr, e);
    if (e == nullptr)
        return out;
    MailboxPluginInfo info{};
    // The caller states the size of its block; a size the manager does not accept makes the find
    // call fail.
    info.Size = sizeof info;
    while (FindNextMailboxPlugin(e, &info)) {
        char name[64] = "";
        GetMailboxPluginString(info.Module, info.NameStringId, name, sizeof name);
        out.push_back({info.PluginNumber, info.CanCreate, info.CanRename, info.CanConfigure, name});
        // The same block goes into the next call, so the manager must leave Size as it was.
        EXPECT_EQ(sizeof info, info.Size);
    }
    // The loop ends on any failure; this tells the regular end from an error. It has to come
    // before the close, which may replace the last error.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    EXPECT_TRUE(CloseMailboxPluginEnumeration(e));
    return out;
}

// Adds no plug-ins of its own; the tests expect just the registry store, under number 0.
class OnlyRegistryStore : public CofferhubTest {};

TEST_F(OnlyRegistryStore, ListsItWithItsNameAndAbilities) {
    auto listed = enumeratePlugins(server_);
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ(0u, listed[0].Number);
    EXPECT_EQ(1u, listed[0].CanCreate);
    EXPECT_EQ(1u, listed[0].CanRename);
    EXPECT_EQ(0u, listed[0].CanConfigure);
    EXPECT_EQ("Registry mailbox", listed[0].Name);

    MailboxPluginEnumeration* e = StartMailboxPluginEnumeration(nullptr);
    MailboxPluginInfo info{};
    // A refused size must not use up an entry: the next call, with the right size, still finds the
    // registry store.
    info.Size = 36;
    EXPECT_FALSE(FindNextMailboxPlugin(e, &info));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    info.Size = sizeof info;
    ASSERT_TRUE(FindNextMailboxPlugin(e, &info));
    EXPECT_EQ(1u, info.NameStringId);
    // Five bytes hold "Regi" and the terminator. The name is cut to fit and ERROR_MORE_DATA
    // reported, unlike the manager's error text, which comes back empty when it does not fit.
    char shortName[5] = "";
    EXPECT_FALSE(GetMailboxPluginString(info.Module, 1, shortName, sizeof shortName));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_STREQ("Regi", shortName);
    EXPECT_FALSE(GetMailboxPluginString(info.Module, 99, shortName, sizeof shortName));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());
    ASSERT_TRUE(CloseMailboxPluginEnumeration(e));
}

TEST_F(OnlyRegistryStore, InitialisationIsCountedAndLoadsOnce) {
    // The accepted block begins with 20 and 2. This one has 19 in the first place, the next one 3
    // in the second, so each is refused for one reason.
    ManagerInitBlock bad{19, 2, 0, 0, nullptr};
    EXPECT_FALSE(InitMailboxManager(&bad));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    bad = {20, 3, 0, 0, nullptr};
    EXPECT_FALSE(InitMailboxManager(&bad));
    EXPECT_EQ(nullptr, bad.PropertyRules);

    // A second init with the folder gone loads nothing again and keeps what is loaded.
    folder_.reset();
    ManagerInitBlock block{20, 2, 0, 0, nullptr};
    ASSERT_TRUE(InitMailboxManager(&block));
    // The table has 33 rules, index 0 to 32, and ends with an entry whose Name is null.
    EXPECT_STREQ("FullName", block.PropertyRules[0].Name);
    EXPECT_STREQ("ReplyOnlyIfToMe", block.PropertyRules[32].Name);
    EXPECT_EQ(nullptr, block.PropertyRules[33].Name);
    // Undoes the second init alone; the first still counts, so the registry store must still be
    // listed.
    TermMailboxManager();
    EXPECT_EQ(1u, enumeratePlugins(server_).size());
}

TEST_F(OnlyRegistryStore, ConfigurationDialogIsNotAvailable) {
    EXPECT_EQ(-1, EditMailboxPluginConfig(nullptr, server_, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    // An unknown domain is reported as such even for store 0, which has no dialog to show.
    EXPECT_EQ(-1, EditMailboxPluginConfig(nullptr, server_, 0, "no.such.domain"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN), GetLastError());
}

// Number 2 is the working test store. Number 3 refuses in InitMailboxPlugin because of its tag and
// number 4 lacks the password check, so the tests expect numbers 2 and 0 to be available.
class MixedPlugins : public CofferhubTest {
    Plugins plugins() const override {
        return {{"Cofferplug0", ""},
                {"Coffertest", "Cofferplug2"},
                {"CoffertestBadTag", "Cofferplug3"},
                {"CoffertestNoEntry", "Cofferplug4"}};
    }
};

TEST_F(MixedPlugins, IncompleteOrRefusingModulesAreAbsent) {
    auto listed = enumeratePlugins(server_);
    ASSERT_EQ(2u, listed.size());
    // Highest number first.
    EXPECT_EQ(2u, listed[0].Number);
    EXPECT_EQ("Test store", listed[0].Name);
    // These zeros come from PluginGetServerInfo; the registry store reports 1 for both.
    EXPECT_EQ(0u, listed[0].CanCreate);
    EXPECT_EQ(0u, listed[0].CanRename);
    EXPECT_EQ(1u, listed[0].CanConfigure);
    EXPECT_EQ(0u, listed[1].Number);

    // A mailbox of an absent plug-in cannot be created or opened.
    EXPECT_FALSE(CreateMailbox(server_, "carol", 4, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    // Written straight to the registry, as CreateMailbox has just refused plug-in 4. Opening fails
    // with ERROR_FILE_NOT_FOUND, a different code from creating.
    mvtest::setDword(mailboxKey("carol"), "UserType", 3);
    mvtest::createKey(mailboxKey("carol") + "\\AutoReply");
    EXPECT_EQ(nullptr, OpenMailbox(server_, "carol", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(MixedPlugins, ConfigurationDialogIsThePluginsOwn) {
    // Created in mixed case and asked for in lower case, so Seen shows that the plug-in gets the
    // name as registered.
    createDomain("Example.ORG");
    struct Case {
        DWORD Plugin;
        const char* Domain;
        intptr_t Result;
        const char* Seen; // the domain the plug-in was given
    } cases[] = {
        {2, "example.org", 1, "Example.ORG"},
        {2, nullptr, 1, "(default)"},
        {0, "example.org", -1, ""}, // no dialog entry
        {3, "example.org", -1, ""}, // not loaded
    };
    for (const Case& c : cases) {
        // Clears the text of the previous round; an empty Seen then shows that the test store was
        // not called.
        SetMailboxManagerErrorString(nullptr);
        EXPECT_EQ(c.Result, EditMailboxPluginConfig(nullptr, server_, c.Plugin, c.Domain))
            << c.Plugin;
        if (c.Result == -1) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError()) << c.Plugin;
        }
        char seen[64] = "";
        DWORD size = sizeof seen;
        GetMailboxManagerErrorString(seen, &size);
        EXPECT_STREQ(c.Seen, seen) << c.Plugin;
    }
    // A null domain handle is a bad argument, whereas a null domain name above means the default
    // domain.
    EXPECT_EQ(-1, EditMailboxPluginConfigByDomainHandle(nullptr, 2, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(MixedPlugins, MailboxReportsItsPlugin) {
    createMailbox("bob", 2);
    MailboxPtr bob(OpenMailbox(server_, "bob", nullptr));
    ASSERT_NE(nullptr, bob);
    MailboxPluginInfo info{};
    info.Size = sizeof info;
    ASSERT_TRUE(GetMailboxPluginInfo(bob.get(), &info));
    EXPECT_EQ(2u, info.PluginNumber);
    // Id 7 is the test store's own; the registry store's name has id 1.
    EXPECT_EQ(7u, info.NameStringId);
    info.Size = 39;
    EXPECT_FALSE(GetMailboxPluginInfo(bob.get(), &info));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(MailboxManagerErrorText, PerThreadBufferAndLength) {
    SetMailboxManagerErrorString("account locked"); // 14 characters
    char buffer[32] = "junk";
    // The text needs 15 bytes with its terminator. With 5 the call fails, empties the buffer
    // instead of cutting the text, and reports 15.
    DWORD size = 5;
    EXPECT_FALSE(GetMailboxManagerErrorString(buffer, &size));
    EXPECT_EQ(15u, size);
    EXPECT_STREQ("", buffer);
    size = sizeof buffer;
    ASSERT_TRUE(GetMailboxManagerErrorString(buffer, &size));
    EXPECT_STREQ("account locked", buffer);
    EXPECT_EQ(15u, size);

    // Text set by one thread must not show in another. "junk" makes sure the empty result was
    // really written.
    std::thread([] {
        char other[32] = "junk";
        DWORD otherSize = sizeof other;
        EXPECT_TRUE(GetMailboxManagerErrorString(other, &otherSize));
        EXPECT_STREQ("", other);
    }).join();

    SetMailboxManagerErrorString(nullptr);
    size = sizeof buffer;
    ASSERT_TRUE(GetMailboxManagerErrorString(buffer, &size));
    EXPECT_STREQ("", buffer);
    EXPECT_EQ(1u, size);
    // Even an empty text needs one byte for the terminator, so a size of 0 fails and reports 1.
    size = 0;
    EXPECT_FALSE(GetMailboxManagerErrorString(buffer, &size));
    EXPECT_EQ(1u, size);
}

} // namespace
