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
#include "platform/testkit/testkit.h"

// Registry helpers on HKEY_LOCAL_MACHINE paths.
namespace hive {

inline std::string product(const std::string& sub = "") {
    return sub.empty() ? std::string(MV_PRODUCT_KEY) : std::string(MV_PRODUCT_KEY) + "\\" + sub;
}
inline void createKey(const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                            KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegCloseKey(key);
}
inline bool keyExists(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}
inline void setValue(const std::string& path, const char* name, DWORD type, const void* data,
                     DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                            KEY_ALL_ACCESS, nullptr, &key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(key);
}
inline void setString(const std::string& path, const char* name, const std::string& text) {
    setValue(path, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}
inline void setDword(const std::string& path, const char* name, DWORD value) {
    setValue(path, name, REG_DWORD, &value, sizeof value);
}
// The value's bytes, or nothing (with *found false) when it is missing.
inline std::string readValue(const std::string& path, const char* name, bool* found = nullptr,
                             DWORD* type = nullptr) {
    if (found)
        *found = false;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    std::string data(1024, '\0');
    DWORD size = static_cast<DWORD>(data.size());
    LONG rc =
        RegQueryValueEx(key, name, nullptr, type, reinterpret_cast<BYTE*>(data.data()), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return {};
    if (found)
        *found = true;
    data.resize(size);
    return data;
}
inline std::string readString(const std::string& path, const char* name, bool* found = nullptr) {
    std::string data = readValue(path, name, found);
    return data.substr(0, data.find('\0'));
}
inline DWORD readDword(const std::string& path, const char* name, bool* found = nullptr) {
    std::string data = readValue(path, name, found);
    DWORD value = 0;
    if (data.size() == sizeof value)
        std::memcpy(&value, data.data(), sizeof value);
    return value;
}

} // namespace hive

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
        hive::createKey(MV_PRODUCT_KEY);
        hive::createKey(std::string(MV_SERVICES_KEY) + "\\Outbearer");
        hive::setString(MV_PRODUCT_KEY, "DefaultDomainName", kDefaultName);
        hive::setDword(MV_PRODUCT_KEY, "RegistryFormatVersion", 3);
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailboxManager(&block)) << GetLastError();
        ASSERT_EQ(2u, block.Version);
        ASSERT_NE(nullptr, block.PropertyRules);
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, server_) << GetLastError();
    }
    void TearDown() override {
        if (server_ != nullptr)
            CloseMailServer(server_);
        TermMailboxManager();
        MvRegCloseHives();
        folder_.reset();
        root_.reset();
    }

    // The registry path of a mailbox key.
    static std::string mailboxKey(const std::string& name, const std::string& domain = "") {
        return domain.empty() ? hive::product("MailUsers\\" + name)
                              : hive::product("Domains\\" + domain + "\\MailUsers\\" + name);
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
