// The manager's start and stop, plug-in loading and enumeration, and the per-thread error text.
#include <thread>

#include "cofferhub.h"
#include "testkit/rosterhub_fixture.h"

namespace {

// Version goes in as the interface version and is overwritten by a successful start; the null last
// field receives the property table.
ManagerInitBlock initBlock() {
    return ManagerInitBlock{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
}

// Outstanding initialisations of the domain manager (probed with one init and term).
DWORD domainManagerCount() {
    // The probe takes one initialisation and gives it back, so the number returned by the term is
    // what others still hold: 0 when nobody does.
    ManagerInitBlock block = initBlock();
    EXPECT_TRUE(InitDomainManager(&block));
    return TermDomainManager();
}

std::vector<MembershipPluginInfo> enumeratePlugins(ServerHandle* server) {
    std::vector<MembershipPluginInfo> out;
    MembershipPluginEnumeration* e = StartMembershipPluginEnumeration(server);
    EXPECT_NE(nullptr, e);
    MembershipPluginInfo info{};
    info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
    // Size is set once, before the loop, and holds for each step. The check after the loop makes
    // sure that it ended because the entries ran out and not through some other failure.
    while (FindNextMembershipPlugin(e, &info))
        out.push_back(info);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    EXPECT_TRUE(CloseMembershipPluginEnumeration(e));
    return out;
}

class ManagerTest : public RosterhubTest {
  protected:
    // The fixture is told not to start the manager, so each test makes its own init and term calls
    // and can count them.
    bool initManager() const override { return false; }
    // The number at the end of the second name is the plug-in number the tests look for, 2 to 5.
    // Two of the four are there to be rejected at loading.
    Plugins plugins() const override {
        return {{"Rostertest", "Rosterplug2"},
                {"RostertestBadVersion", "Rosterplug3"},
                {"RostertestMinimal", "Rosterplug4"},
                {"RostertestNoEntry", "Rosterplug5"}};
    }
};

TEST_F(ManagerTest, InitChecksTheRecordAndWritesNothingOnAWrongSize) {
    ManagerInitBlock block = initBlock();
    block.Size = 24;
    // 77 is a marker: if it is still there after the call, the refused record was not written to.
    block.Version = 77;
    EXPECT_FALSE(InitMailingListManager(&block));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(77u, block.Version);
    EXPECT_EQ(nullptr, block.PropertyRules);
    EXPECT_FALSE(InitMailingListManager(nullptr));
}

TEST_F(ManagerTest, LoadsCompletePluginsOnlyAndReportsThemHighestFirst) {
    ManagerInitBlock block = initBlock();
    ASSERT_TRUE(InitMailingListManager(&block)) << GetLastError();
    EXPECT_EQ(2u, block.Version);
    // The table carries no count, so the rows are counted up to the one with a null Name, which is
    // not included in the 44.
    size_t rows = 0;
    while (block.PropertyRules[rows].Name != nullptr)
        ++rows;
    EXPECT_EQ(44u, rows);

    // 5 lacks an entry and 3 answers another version: neither is loaded.
    std::vector<MembershipPluginInfo> found = enumeratePlugins(nullptr);
    // Two of the four plug-ins remain, with the higher number first: found[0] is 4, the minimal
    // one, and found[1] is 2, the complete one.
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ(4u, found[0].PluginNumber);
    EXPECT_EQ(2u, found[1].PluginNumber);
    // The minimal plug-in refuses a null server: access and creation read 1.
    EXPECT_EQ(1u, found[0].MemberAccess);
    EXPECT_EQ(1u, found[0].CanCreate);
    EXPECT_EQ(MemberAccessHide, found[1].MemberAccess);
    EXPECT_EQ(0u, found[1].CanCreate);
    EXPECT_EQ(3u, found[1].NameStringId);
    EXPECT_EQ(77u, found[1].ConfigDialogId);
    EXPECT_EQ(5u, found[1].IconId);
    EXPECT_EQ(9u, found[1].Reserved);
    ASSERT_NE(nullptr, found[1].Module);
    char name[32];
    // NameStringId is a number to look up in the plug-in's own module, so Module and the 3 checked
    // above must work together to give the name.
    EXPECT_TRUE(GetMailboxPluginString(found[1].Module, 3, name, sizeof name));
    EXPECT_STREQ("Test list", name);
    // With a server handle the minimal plug-in answers itself.
    EXPECT_EQ(MemberAccessHide, enumeratePlugins(server_)[0].MemberAccess);
    TermMailingListManager();
}

TEST_F(ManagerTest, PluginInfoSizeMustBeExactly36) {
    ManagerInitBlock block = initBlock();
    ASSERT_TRUE(InitMailingListManager(&block));
    MembershipPluginEnumeration* e = StartMembershipPluginEnumeration(nullptr);
    MembershipPluginInfo info{};
    // Too small by everything, too small by one, and too large. Three refusals against two loaded
    // plug-ins also show that a refused call does not use up an entry, since the call with the
    // right size still finds one.
    for (DWORD size : {0u, 35u, 40u}) {
        info.Size = size;
        EXPECT_FALSE(FindNextMembershipPlugin(e, &info)) << size;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << size;
    }
    info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
    EXPECT_TRUE(FindNextMembershipPlugin(e, &info));
    EXPECT_FALSE(FindNextMembershipPlugin(nullptr, &info));
    EXPECT_TRUE(CloseMembershipPluginEnumeration(e));
    TermMailingListManager();
}

TEST_F(ManagerTest, NestedInitKeepsPluginsUntilTheMatchingTerm) {
    ManagerInitBlock block = initBlock();
    ASSERT_TRUE(InitMailingListManager(&block));
    ASSERT_TRUE(InitMailingListManager(&block));
    // The first of two terms only lowers the count, so both plug-ins are still listed. The second
    // one unloads them, and an enumeration afterwards is empty rather than an error.
    TermMailingListManager();
    EXPECT_EQ(2u, enumeratePlugins(nullptr).size());
    TermMailingListManager();
    EXPECT_TRUE(enumeratePlugins(nullptr).empty());
    // An unmatched call leaves the domain manager as it was.
    ManagerInitBlock domains = initBlock();
    // One initialisation is taken directly from the domain manager. The extra mailing-list term
    // must not give it back, so the test's own term is the one that brings the count to 0.
    ASSERT_TRUE(InitDomainManager(&domains));
    TermMailingListManager();
    EXPECT_EQ(0u, TermDomainManager());
}

class NoPluginTest : public ManagerTest {
  protected:
    // The only plug-in lacks an entry point and is rejected, which leaves the manager with none at
    // all.
    Plugins plugins() const override { return {{"RostertestNoEntry", "Rosterplug2"}}; }
};

TEST_F(NoPluginTest, InitFailsWithoutAPluginAndReleasesTheDomainManager) {
    ManagerInitBlock block = initBlock();
    EXPECT_FALSE(InitMailingListManager(&block));
    // A second failure in a row, so that a domain manager initialisation kept by either attempt
    // would show in the count below.
    EXPECT_FALSE(InitMailingListManager(&block));
    EXPECT_EQ(0u, domainManagerCount());
    // A plug-in installed later is found by the next call.
    folder_->add("Rostertest", "Rosterplug0");
    ASSERT_TRUE(InitMailingListManager(&block));
    EXPECT_EQ(1u, enumeratePlugins(nullptr).size());
    TermMailingListManager();
    EXPECT_EQ(0u, domainManagerCount());
}

// Uses no fixture: the error text works without the manager having been started.
TEST(ErrorText, FollowsTheBufferProtocolPerThread) {
    SetMailingListManagerErrorString(nullptr);
    char buffer[8] = "x";
    // Even an empty text needs one byte for its NUL, so a length of 0 fails and comes back as 1.
    DWORD length = 0;
    EXPECT_FALSE(GetMailingListManagerErrorString(buffer, &length));
    EXPECT_EQ(1u, length);
    length = sizeof buffer;
    EXPECT_TRUE(GetMailingListManagerErrorString(buffer, &length));
    EXPECT_EQ(1u, length);
    EXPECT_STREQ("", buffer);
    // An empty answer needs no buffer; a text does.
    length = 5;
    EXPECT_TRUE(GetMailingListManagerErrorString(nullptr, &length));
    EXPECT_EQ(1u, length);

    SetMailingListManagerErrorString("abc");
    // The room given would be enough for "abc"; the call fails because there is no buffer, and
    // still reports the 4 bytes needed.
    length = 16;
    EXPECT_FALSE(GetMailingListManagerErrorString(nullptr, &length));
    EXPECT_EQ(4u, length);
    // The failing read leaves the last error as it was, so the text can be fetched without losing
    // the code it belongs to.
    SetLastError(1234);
    length = 3;
    EXPECT_FALSE(GetMailingListManagerErrorString(buffer, &length));
    EXPECT_EQ(4u, length);
    EXPECT_EQ(1234u, GetLastError());
    // The length still holds the 4 from the failed call, exactly the room for "abc" and its NUL.
    EXPECT_TRUE(GetMailingListManagerErrorString(buffer, &length));
    EXPECT_STREQ("abc", buffer);
    // Reading keeps the text; other threads see only their own.
    EXPECT_TRUE(GetMailingListManagerErrorString(buffer, &length));
    std::thread([] {
        char other[8];
        DWORD size = sizeof other;
        EXPECT_TRUE(GetMailingListManagerErrorString(other, &size));
        EXPECT_EQ(1u, size);
    }).join();
    // Clears the text again so that tests running later on this thread start with none.
    SetMailingListManagerErrorString("");
    length = sizeof buffer;
    EXPECT_TRUE(GetMailingListManagerErrorString(buffer, &length));
    EXPECT_EQ(1u, length);
}

} // namespace
