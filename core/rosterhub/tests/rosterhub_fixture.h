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
#include "platform/testkit/testkit.h"
#include "rosterhub.h"

namespace rosterhive {

// Gives tests of the mail-list manager a small installed server to run against and short ways to
// look at the result. The free helpers write and read registry values below HKEY_LOCAL_MACHINE.
// The fixture uses them in SetUp to seed the product key before it initialises the manager and
// opens the server, and TearDown undoes those steps in reverse. List handles are meant to be held
// in ListPtr, so that a handle local to a test body is closed before TearDown closes the server.
inline std::string product(const std::string& sub = "") {
    return sub.empty() ? std::string(MV_PRODUCT_KEY) : std::string(MV_PRODUCT_KEY) + "\\" + sub;
}
// Succeeds for a key that exists already, since RegCreateKeyEx then just opens it. The assertion
// is fatal only to this helper: the failure is recorded, but the caller carries on.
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
// Creates the key when it is missing, so callers need no createKey first.
inline void setValue(const std::string& path, const char* name, DWORD type, const void* data,
                     DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                            KEY_ALL_ACCESS, nullptr, &key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(key);
}
// The size counts the terminating NUL, as REG_SZ data should: "abc" is stored as 4 bytes.
inline void setString(const std::string& path, const char* name, const std::string& text) {
    setValue(path, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}
inline void setDword(const std::string& path, const char* name, DWORD value) {
    setValue(path, name, REG_DWORD, &value, sizeof value);
}
// An empty result can mean a missing key, a failed read or an empty value; pass found to tell the
// last from the others.
inline std::string readString(const std::string& path, const char* name, bool* found = nullptr) {
    if (found)
        *found = false;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    // Bounds what can be read: a value over 1024 bytes makes the query fail and counts as not
    // found.
    std::string data(1024, '\0');
    DWORD size = static_cast<DWORD>(data.size());
    LONG rc =
        RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return {};
    if (found)
        *found = true;
    // Drops the stored NUL and the zero filling behind it.
    return data.substr(0, data.find('\0'));
}
// A missing key or value reads as 0, the same as a stored 0.
inline DWORD readDword(const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return value;
}

} // namespace rosterhive

// Makes an installed server in a private root with the given plug-ins (built
// name, installed name); the manager is initialised when SetUp asks for it.
class RosterhubTest : public ::testing::Test {
  protected:
    using Plugins = std::vector<std::pair<std::string, std::string>>;
    static constexpr const char* kDefaultName = "main.test";

    // Override to change the set. The default installs one built plug-in under two names, so tests
    // have two separate plug-ins that behave alike.
    virtual Plugins plugins() const {
        return {{"Rostertest", "Rosterplug1"},
                {"Rostertest", "Rosterplug2"},
                {"RostertestMinimal", "Rosterplug3"}};
    }
    virtual bool initManager() const { return true; }

    // The plug-ins and registry values must be in place before the manager starts. If an assertion
    // fails here, GoogleTest skips the test body but still runs TearDown, which therefore checks
    // how far this got.
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        folder_ = std::make_unique<mvtest::PluginFolder>(std::vector<std::string>{});
        for (const auto& [plugin, asName] : plugins())
            folder_->add(plugin, asName);
        rosterhive::createKey(MV_PRODUCT_KEY);
        rosterhive::createKey(std::string(MV_SERVICES_KEY) + "\\Outbearer");
        rosterhive::setString(MV_PRODUCT_KEY, "DefaultDomainName", kDefaultName);
        rosterhive::setDword(MV_PRODUCT_KEY, "RegistryFormatVersion", 3);
        if (initManager()) {
            ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0,
                                   nullptr};
            ASSERT_TRUE(InitMailingListManager(&block)) << GetLastError();
            initialised_ = true;
        }
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, server_) << GetLastError();
    }
    // The server handle goes before the manager, and the hives are closed before the root that
    // holds them is removed.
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
        // With name "news" and domain "a.test" this gives "Domains\a.test\Lists\news" below the
        // product key; without a domain, "Lists\news".
        std::string base =
            domain.empty() ? std::string(parent) : "Domains\\" + domain + "\\" + parent;
        return rosterhive::product(base + "\\" + name);
    }
    std::string spool() const { return root_->path() + "/SPOOL"; }
    void createDomain(const char* name) {
        ASSERT_TRUE(CreateDomain(server_, name)) << GetLastError();
    }
    void createList(const char* name, DWORD plugin = 2, const char* domain = nullptr) {
        ASSERT_TRUE(CreateMailingList(server_, name, plugin, domain))
            << name << ": " << GetLastError();
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> folder_;
    ServerHandle* server_ = nullptr;
    // Set only after a successful init, so that TermMailingListManager is called exactly when
    // there is an init to match.
    bool initialised_ = false;
};

struct MailingListCloser {
    void operator()(MailingListHandle* list) const {
        if (list != nullptr)
            CloseMailingList(list);
    }
};
using ListPtr = std::unique_ptr<MailingListHandle, MailingListCloser>;

// A text property of a list, or "<error N>".
inline std::string listText(MailingListHandle* list, const char* name, DWORD* type = nullptr) {
    char buffer[1024] = "";
    DWORD length = sizeof buffer;
    // The error number becomes part of the text, so a test can compare either outcome with one
    // string, such as "<error 2>" for ERROR_FILE_NOT_FOUND.
    if (!GetMailingListProperty(list, name, buffer, &length, type))
        return "<error " + std::to_string(GetLastError()) + ">";
    return buffer;
}

// Every member, in the plug-in's order.
inline std::vector<std::string> members(MailingListHandle* list) {
    std::vector<std::string> out;
    // EXPECT rather than ASSERT, because ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(StartMailingListMemberEnumeration(list)) << GetLastError();
    char buffer[512];
    for (;;) {
        // The length is the buffer's capacity on the way in and may be changed by the call, so it
        // is set again for each member.
        DWORD length = sizeof buffer;
        if (!FindNextMailingListMember(list, buffer, &length)) {
            // Any other error also ends the loop but fails the test, so a list cut short is not
            // taken for a complete one.
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
            break;
        }
        out.emplace_back(buffer);
    }
    CloseMailingListMemberEnumeration(list);
    return out;
}

#endif
