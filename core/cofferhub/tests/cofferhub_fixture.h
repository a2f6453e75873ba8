// cofferhub_fixture.h - a private root with an installed server and a chosen set of store
// plug-ins, open for the mailbox manager.
#ifndef MERVANE_COFFERHUB_FIXTURE_H
#define MERVANE_COFFERHUB_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cofferhub.h"
#include "platform/root.h"
#include "testkit/mailbox_manager.h"
#include "testkit/testkit.h"

// A test with its own root, the given plug-ins (name, or name and the name
// it is installed under), the mailbox manager and an open server.
class CofferhubTest : public ::testing::Test {
  protected:
    using Plugins = std::vector<std::pair<std::string, std::string>>;
    static constexpr const char* kDefaultName = "main.test";

    virtual Plugins plugins() const { return {{"Cofferplug0", ""}}; }

    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        folder_ = std::make_unique<mvtest::PluginFolder>(std::vector<std::string>{});
        for (const auto& [plugin, asName] : plugins())
            folder_->add(plugin, asName);
        mvtest::seedServer({"Outbearer"}, kDefaultName);
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        server_ = manager_.open(&block);
        ASSERT_NE(nullptr, server_) << GetLastError();
        ASSERT_EQ(2u, block.Version);
        ASSERT_NE(nullptr, block.PropertyRules);
    }
    void TearDown() override {
        manager_.close();
        MvRegCloseHives();
        folder_.reset();
        root_.reset();
    }

    // The registry path of a mailbox key.
    static std::string mailboxKey(const std::string& name, const std::string& domain = "") {
        return domain.empty() ? mvtest::productKey("MailUsers\\" + name)
                              : mvtest::productKey("Domains\\" + domain + "\\MailUsers\\" + name);
    }
    std::string mailboxRoot() const { return root_->path() + "/MAILBOXES"; }
    void createDomain(const char* name) {
        ASSERT_TRUE(CreateDomain(server_, name)) << GetLastError();
    }
    void createMailbox(const char* name, DWORD plugin = 0, const char* domain = nullptr) {
        ASSERT_TRUE(CreateMailbox(server_, name, plugin, domain)) << name << ": " << GetLastError();
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> folder_;
    mvtest::MailboxManager manager_;
    ServerHandle* server_ = nullptr;
};

// Closes a mailbox handle when it goes.
struct MailboxCloser {
    void operator()(MailboxHandle* mailbox) const {
        if (mailbox != nullptr)
            CloseMailbox(mailbox);
    }
};
using MailboxPtr = std::unique_ptr<MailboxHandle, MailboxCloser>;

#endif
