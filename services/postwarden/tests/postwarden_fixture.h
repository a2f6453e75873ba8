// postwarden_fixture.h - a private root with an installed Postwarden on a free
// loopback port, mailboxes of each privilege, and the python client kept
// beside the tests (tests only).
#ifndef MERVANE_POSTWARDEN_TESTS_FIXTURE_H
#define MERVANE_POSTWARDEN_TESTS_FIXTURE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cofferhub.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "services/framework/perf_counters.h"
#include "testkit/installed_service.h"
#include "testkit/mailbox_manager.h"
#include "testkit/mailbox_service_kit.h"
#include "testkit/service_process.h"
#include "testkit/testkit.h"

namespace pwtest {

class PostwardenTest : public mvtest::InstalledServiceTest {
  protected:
    static constexpr const char* kDomain = "example.test";

    PostwardenTest()
        : InstalledServiceTest("Postwarden", {"Cofferplug0", "Rosterplug2", "cram", "Passwright"},
                               kDomain) {}

    void SetUp() override {
        InstalledServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        // The service announces itself on the system bus's Avahi: a test's
        // server is never announced on the machine's own network.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root_->path() + "/no-bus").c_str(), 1);
        // One mailbox of each privilege, all with the remote-administration key.
        createLogin("admin", "admin pw", 2);
        createLogin("dadmin", "dadmin pw", 1);
        createLogin("user", "user\"pw", 0);
    }
    void TearDown() override {
        service_.stop(10000);
        // Under ThreadSanitizer a race shows only in the service's output.
        EXPECT_EQ(std::string::npos, service_.output().find("WARNING: ThreadSanitizer"))
            << service_.output();
        InstalledServiceTest::TearDown();
    }

    void createLogin(const std::string& name, const std::string& password, DWORD privilege,
                     const std::string& keys = "11111111") {
        mvtest::createMailbox(server_, name, password);
        mvtest::setMailboxText(name, "MbxAccessKeys", keys);
        mvtest::setDword(mvtest::productKey("MailUsers\\" + name), "Privilege", privilege);
    }

    void startServer() { startService("200 Ok"); }

    // Runs a python script with the test client importable and the port as
    // sys.argv[1]; answers its standard output.
    std::string python(const std::string& script, int* status = nullptr) {
        std::string prologue = "import sys\nsys.path.insert(0, '" POSTWARDEN_TEST_DIR
                               "')\nfrom pwclient import *\nport = int(sys.argv[1])\n";
        return mvtest::runPython(root_->path(), prologue + script, {std::to_string(port_)}, status);
    }

    // The block's four words: 16, accepted, open, refused logins.
    std::vector<uint32_t> counterBlock() {
        std::string bytes =
            mvtest::readFile("/dev/shm" + SharedAreaObjectName("Postwarden_COUNTER_BLOCK"));
        std::vector<uint32_t> words(4);
        if (bytes.size() >= 16)
            std::memcpy(words.data(), bytes.data(), 16);
        return words;
    }
};

} // namespace pwtest

#endif
