// The permission values over a private root: where each is read and written,
// the plug-in lists, and one press's writes landing together or not at all.
#include <gtest/gtest.h>

#include "admin/helmpanes/model/press.h"
#include "admin/helmpanes/model/web_permissions.h"
#include "cofferhub.h"
#include "mervane.h"
#include "testkit/testkit.h"

namespace {

using helmpanes::PermissionScope;

// Checks the permission model by writing through a PermissionScope or a Press and reading the
// stored values straight back with mvtest; the plug-in list test works on texts and choices alone.
// The private root and the plug-in folder are members, so both stand before SetUp runs. SetUp then
// seeds the server, starts the manager, opens the server and opens a new domain, and TearDown
// closes them in reverse.
class PermissionValues : public ::testing::Test {
  protected:
    void SetUp() override {
        mvtest::seedServer();
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailboxManager(&block)) << GetLastError();
        managerUp_ = true;
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
        ASSERT_TRUE(CreateDomain(server_, "dom.test")) << GetLastError();
        domain_ = OpenDomain(server_, "dom.test");
        ASSERT_NE(domain_, nullptr) << GetLastError();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a failed ASSERT in SetUp, so each handle is checked:
        // if OpenDomain failed, domain_ is still null while the server and the manager have yet to
        // be closed.
        if (domain_ != nullptr)
            CloseDomain(domain_);
        if (server_ != nullptr)
            CloseMailServer(server_);
        if (managerUp_)
            TermMailboxManager();
    }
    mvtest::TempRoot root_;
    mvtest::PluginFolder plugins_{{"Cofferplug0", "Cofferplug1", "Cofferplug3"}};
    bool managerUp_ = false;
    ServerHandle* server_ = nullptr;
    DomainHandle* domain_ = nullptr;
};

// Rows 3 and 4 pair crosswise: the domain's AllowSetMsgLifeTime goes with the server's
// DomSecAllowSetMbxLifeTime, and the other way round. Straightening the names in the table would
// move a stored permission to the other row, which these cases catch.
TEST_F(PermissionValues, EachScopeWritesItsOwnNamesWithTheLifetimePairingKept) {
    const std::string domainKey = mvtest::productKey("Domains\\dom.test");
    struct Case {
        int row;
        const char* domainValue;
        const char* serverValue;
    } cases[] = {
        {0, "AllowSetDomainIP", "DomSecAllowSetIPAddress"},
        {3, "AllowSetMsgLifeTime", "DomSecAllowSetMbxLifeTime"},
        {4, "AllowSetMbxLifeTime", "DomSecAllowSetMsgLifeTime"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domainValue);
        const helmpanes::PermissionName& row = helmpanes::kDomainPropertyPermissions[c.row];
        PermissionScope domain = PermissionScope::OfDomain(domain_);
        PermissionScope server = PermissionScope::OfServer(server_);
        ASSERT_TRUE(domain.writeAll({{domain.nameOf(row), false, 1, {}}}));
        EXPECT_EQ(mvtest::readDword(domainKey, c.domainValue), 1u);
        bool found = true;
        mvtest::readDword(mvtest::productKey(), c.serverValue, &found);
        EXPECT_FALSE(found) << "a domain's write leaves the server's default alone";
        ASSERT_TRUE(server.writeAll({{server.nameOf(row), false, 1, {}}}));
        EXPECT_EQ(mvtest::readDword(mvtest::productKey(), c.serverValue), 1u);
        EXPECT_EQ(server.readFlag(c.serverValue), 1u);
    }
    // Any nonzero reads as allowed; a missing value as refused.
    mvtest::setDword(domainKey, "AllowSetSynonyms", 7);
    EXPECT_EQ(PermissionScope::OfDomain(domain_).readFlag("AllowSetSynonyms"), 1u);
    EXPECT_EQ(PermissionScope::OfDomain(domain_).readFlag("AllowNewDomainUser"), 0u);
}

// The good write has to come first in the list: with the refused one in front there would be
// nothing to undo, and the last check would prove nothing.
TEST_F(PermissionValues, AFailedWriteUndoesTheWholePress) {
    const std::string domainKey = mvtest::productKey("Domains\\dom.test");
    PermissionScope domain = PermissionScope::OfDomain(domain_);
    const char* failed = nullptr;
    // IpAddress is a string: written as a number it is refused, after the first write.
    EXPECT_FALSE(domain.writeAll({{"AllowSetDomainIP", false, 1, {}}, {"IpAddress", false, 1, {}}},
                                 &failed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_STREQ(failed, "IpAddress");
    bool found = true;
    mvtest::readDword(domainKey, "AllowSetDomainIP", &found);
    EXPECT_FALSE(found) << "the first write went back with the failing one";
}

TEST_F(PermissionValues, AFailedCommitNamesEveryWriteOfThePress) {
    // Each write succeeds; the group fails only at its commit (as a remote
    // group does, whose writes all travel then), so none of them landed.
    helmpanes::Press press;
    HKEY product = GetMainProductKey(server_);
    auto setOne = [product](const char* name) {
        DWORD one = 1;
        return RegSetValueEx(product, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                             sizeof one) == ERROR_SUCCESS;
    };
    press.add({[&] { return setOne("TestA"); }, "Cannot set TestA", {}});
    press.add({[&] { return setOne("TestB"); }, "Cannot set TestB", {}});
    // Carries the same message as the TestB step, and the expected text holds that line once, so
    // equal messages are folded: four steps give three lines.
    press.add({[&] { return setOne("TestC"); }, "Cannot set TestB", {}});
    press.add({[&] { // an inner group given up: the outer commit fails
                   // The rollback itself succeeds, so this step answers true and the press goes on
                   // to its commit, which is where the failure has to appear.
                   RegBeginTransaction(product);
                   return RegRollbackTransaction(product) == ERROR_SUCCESS;
               },
               "Cannot set TestD",
               {}});
    std::string failure;
    DWORD error = 0;
    EXPECT_FALSE(press.run(server_, &failure, &error));
    EXPECT_NE(error, 0u);
    EXPECT_EQ(failure, "Cannot set TestA\nCannot set TestB\nCannot set TestD");
    bool found = true;
    mvtest::readDword(mvtest::productKey(""), "TestA", &found);
    EXPECT_FALSE(found);
}

// A plug-in counts as allowed when its number occurs in the text: "30" ticks 3 and 0, while "12"
// ticks 1 alone because the folder has no plug-in 2.
TEST_F(PermissionValues, PluginListsAreTestedBySubstringAndWrittenInListOrder) {
    struct Case {
        const char* text;
        std::vector<bool> ticked; // plug-ins 3, 1, 0
    } cases[] = {
        {"30", {true, false, true}}, {"12", {false, true, false}}, {"", {false, false, false}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<helmpanes::PluginChoice> choices =
            helmpanes::ListPluginChoices(server_, helmpanes::PluginKind::Mailbox, c.text);
        ASSERT_EQ(choices.size(), 3u);
        std::vector<bool> ticked;
        for (const helmpanes::PluginChoice& choice : choices) {
            ticked.push_back(choice.allowed);
            EXPECT_FALSE(choice.name.empty());
        }
        EXPECT_EQ(choices[0].number, 3u);
        EXPECT_EQ(choices[2].number, 0u);
        EXPECT_EQ(ticked, c.ticked);
    }
    std::vector<helmpanes::PluginChoice> choices =
        helmpanes::ListPluginChoices(server_, helmpanes::PluginKind::Mailbox, "30");
    choices[0].allowed = false;
    // The choices run 3, 1, 0 and the text follows that order, not the order of ticking: unticking
    // 3 leaves "0", and ticking 1 then gives "10", not "01".
    EXPECT_EQ(helmpanes::PluginListText(choices), "0");
    choices[1].allowed = true;
    EXPECT_EQ(helmpanes::PluginListText(choices), "10");
}

} // namespace
