// helmhub_fixture.h - a private root with a product key and chosen service keys.
#ifndef MERVANE_HELMHUB_FIXTURE_H
#define MERVANE_HELMHUB_FIXTURE_H

#include "core/helmhub/helmhub_internal.h"
#include "platform/testkit/testkit.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

class HelmhubTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        // No host mail-name file unless a test writes one.
        mailname_ = root_->path() + "/mailname";
        HelmhubSetMailnameFile(mailname_.c_str());
    }
    void TearDown() override {
        HelmhubSetMailnameFile(nullptr);
        MvRegCloseHives();
        root_.reset();
    }

    // Creates the product key and the named services' keys.
    void install(std::initializer_list<const char*> services = {"Outbearer", "Intakegate"},
                 bool productKey = true) {
        if (productKey)
            createKey(MV_PRODUCT_KEY);
        for (const char* service : services)
            createKey(std::string(MV_SERVICES_KEY) + "\\" + service);
    }

    static void createKey(const std::string& path) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                                KEY_ALL_ACCESS, nullptr, &key, nullptr));
        RegCloseKey(key);
    }

    static std::string product(const std::string& sub = "") {
        return sub.empty() ? std::string(MV_PRODUCT_KEY) : std::string(MV_PRODUCT_KEY) + "\\" + sub;
    }

    // A DWORD value of a key below HKEY_LOCAL_MACHINE, 0 when missing.
    static DWORD readDword(const std::string& path, const char* name) {
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return 0;
        DWORD value = 0;
        DWORD size = sizeof value;
        if (RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS)
            value = 0;
        RegCloseKey(key);
        return value;
    }

    // A string value, or "<missing>".
    static std::string readText(const std::string& path, const char* name) {
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return "<missing>";
        char text[1100] = {};
        DWORD size = sizeof text - 1;
        LONG rc =
            RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS ? std::string(text) : "<missing>";
    }

    static void writeValue(const std::string& path, const char* name, const std::string& text) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                                KEY_ALL_ACCESS, nullptr, &key, nullptr));
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>(text.size() + 1)));
        RegCloseKey(key);
    }

    static void writeValue(const std::string& path, const char* name, DWORD value) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                                KEY_ALL_ACCESS, nullptr, &key, nullptr));
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                sizeof value));
        RegCloseKey(key);
    }

    static bool keyExists(const std::string& path) {
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::string mailname_;
};

// Closes a handle at scope end (tests that close explicitly release it first).
struct ServerGuard {
    ServerHandle* server;
    explicit ServerGuard(ServerHandle* s) : server(s) {}
    ~ServerGuard() {
        if (server != nullptr)
            CloseMailServer(server);
    }
    ServerGuard(const ServerGuard&) = delete;
    ServerGuard& operator=(const ServerGuard&) = delete;
    ServerHandle* get() const { return server; }
    ServerHandle* release() {
        ServerHandle* s = server;
        server = nullptr;
        return s;
    }
};

#endif
