// realmhub_fixture.h - a private root holding an installed server, open for the domain manager.
#ifndef MERVANE_REALMHUB_FIXTURE_H
#define MERVANE_REALMHUB_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "realmhub.h"

// Gives each test a temporary root with a seeded server, an initialised domain manager and an open
// server handle. The root must exist before the server is seeded and opened, and TearDown undoes
// the steps in reverse. Some helpers go through the domain manager and others straight to the
// registry, so a test can set up a state on one side and check it on the other.
class RealmhubTest : public ::testing::Test {
  protected:
    static constexpr const char* kDefaultName = "main.test";

    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        mvtest::seedServer({"Outbearer"}, kDefaultName);
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitDomainManager(&block));
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, server_) << GetLastError();
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT has stopped SetUp, and the server may not have been
        // opened by then.
        if (server_ != nullptr)
            CloseMailServer(server_);
        TermDomainManager();
        // The hive files lie under the root, so they are closed before it is removed.
        MvRegCloseHives();
        root_.reset();
    }

    // The names of a key's values, in registry order.
    static std::vector<std::string> valueNames(const std::string& path) {
        std::vector<std::string> names;
        HKEY key = nullptr;
        // A missing key gives an empty list, the same as a key without values.
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return names;
        for (DWORD i = 0;; ++i) {
            char name[512];
            DWORD length = sizeof name;
            if (RegEnumValue(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            names.emplace_back(name, length);
        }
        RegCloseKey(key);
        return names;
    }
    static void setFormat(DWORD version) {
        mvtest::setDword(MV_PRODUCT_KEY, "RegistryFormatVersion", version);
    }
    static DWORD domainsCounter() {
        return mvtest::readDword(mvtest::productKey("Domains"), "ConfigVersion");
    }

    // A failed ASSERT returns from this helper only; the calling test goes on.
    void create(const char* name) { ASSERT_TRUE(CreateDomain(server_, name)) << GetLastError(); }
    // The synonym value written as a mask or exact synonym, straight into the hive.
    static void writeSynonym(const char* synonym, const char* target) {
        mvtest::setString(mvtest::productKey("DomainSynonyms"), synonym, target);
    }

    // A text property of a domain opened by name ("<error N>" on failure).
    std::string property(const char* domainName, const char* name) {
        DomainHandle* domain = OpenDomain(server_, domainName);
        if (domain == nullptr)
            return "<error " + std::to_string(GetLastError()) + ">";
        char buffer[1024] = {};
        DWORD size = sizeof buffer;
        // The answer, error text included, is built before CloseDomain, which could change the
        // last error.
        std::string answer = GetDomainProperty(domain, name, buffer, &size, nullptr)
                                 ? std::string(buffer)
                                 : "<error " + std::to_string(GetLastError()) + ">";
        CloseDomain(domain);
        return answer;
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    ServerHandle* server_ = nullptr;
};

#endif
