// rosterhub_fixture.h - a private root with an installed server, a chosen set of membership
// plug-ins and the mail-list manager, shared by the manager's and the plug-ins' tests.
#ifndef MERVANE_ROSTERHUB_FIXTURE_H
#define MERVANE_ROSTERHUB_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/root.h"
#include "testkit/testkit.h"
#include "rosterhub.h"

struct MailingListCloser {
    void operator()(MailingListHandle* list) const {
        if (list != nullptr)
            CloseMailingList(list);
    }
};
using ListPtr = std::unique_ptr<MailingListHandle, MailingListCloser>;

// Makes an installed server in a private root with the given plug-ins (built
// name, installed name); the manager is initialised when SetUp asks for it.
class RosterhubTest : public ::testing::Test {
  protected:
    using Plugins = std::vector<std::pair<std::string, std::string>>;
    static constexpr const char* kDefaultName = "main.test";

    virtual Plugins plugins() const {
        return {{"Rostertest", "Rosterplug1"},
                {"Rostertest", "Rosterplug2"},
                {"RostertestMinimal", "Rosterplug3"}};
    }
    virtual bool initManager() const { return true; }

    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        folder_ = std::make_unique<mvtest::PluginFolder>(std::vector<std::string>{});
        for (const auto& [plugin, asName] : plugins())
            folder_->add(plugin, asName);
        mvtest::seedServer({"Outbearer"}, kDefaultName);
        if (initManager()) {
            ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0,
                                   nullptr};
            ASSERT_TRUE(InitMailingListManager(&block)) << GetLastError();
            initialised_ = true;
        }
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, server_) << GetLastError();
    }
    void TearDown() override {
        if (server_ != nullptr)
            CloseMailServer(server_);
        if (initialised_)
            TermMailingListManager();
        MvRegCloseHives();
        folder_.reset();
        root_.reset();
    }

    // The registry path of a list key below "Lists" (or "LGroups").
    static std::string listKey(const std::string& name, const std::string& domain = "",
                               const char* parent = "Lists") {
        std::string base =
            domain.empty() ? std::string(parent) : "Domains\\" + domain + "\\" + parent;
        return mvtest::productKey(base + "\\" + name);
    }
    std::string spool() const { return root_->path() + "/SPOOL"; }
    void createDomain(const char* name) {
        ASSERT_TRUE(CreateDomain(server_, name)) << GetLastError();
    }
    void createList(const char* name, DWORD plugin = 2, const char* domain = nullptr) {
        ASSERT_TRUE(CreateMailingList(server_, name, plugin, domain))
            << name << ": " << GetLastError();
    }

    // Opens a list that must open; the failure is the test's.
    ListPtr open(const char* name, const char* domain = nullptr) {
        ListPtr list(OpenMailingList(server_, name, domain));
        EXPECT_NE(nullptr, list) << name << ": " << GetLastError();
        return list;
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> folder_;
    ServerHandle* server_ = nullptr;
    bool initialised_ = false;
};

// A text property of a list, or "<error N>".
inline std::string listText(MailingListHandle* list, const char* name, DWORD* type = nullptr) {
    char buffer[1024] = "";
    DWORD length = sizeof buffer;
    if (!GetMailingListProperty(list, name, buffer, &length, type))
        return "<error " + std::to_string(GetLastError()) + ">";
    return buffer;
}

// Every member, in the plug-in's order.
inline std::vector<std::string> members(MailingListHandle* list) {
    std::vector<std::string> out;
    EXPECT_TRUE(StartMailingListMemberEnumeration(list)) << GetLastError();
    char buffer[512];
    for (;;) {
        DWORD length = sizeof buffer;
        if (!FindNextMailingListMember(list, buffer, &length)) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
            break;
        }
        out.emplace_back(buffer);
    }
    CloseMailingListMemberEnumeration(list);
    return out;
}

#endif
