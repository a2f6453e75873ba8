// helmhub_fixture.h - a private root with a product key and chosen service keys.
#ifndef MERVANE_HELMHUB_FIXTURE_H
#define MERVANE_HELMHUB_FIXTURE_H

#include "core/helmhub/helmhub_internal.h"
#include "testkit/testkit.h"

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
            mvtest::createKey(MV_PRODUCT_KEY);
        for (const char* service : services)
            mvtest::createKey(std::string(MV_SERVICES_KEY) + "\\" + service);
    }

    // A string value, or "<missing>".
    static std::string readText(const std::string& path, const char* name) {
        bool found = false;
        std::string text = mvtest::readString(path, name, &found);
        return found ? text : "<missing>";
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
