/*
 * installed_service.h - the fixture that the tests of a service program
 * share: a private root with the service installed (by its own "-install")
 * on a free loopback port with four workers, the plugins it loads, Cofferhub
 * open to make its mailboxes, and the program run in the foreground (tests
 * only).
 *
 * A test class names the service (its program and its key), its plugins and
 * the default domain. TearDown stops the program, shows its output when the
 * test failed and ends whatever is left of the root.
 */
#ifndef MERVANE_TESTKIT_INSTALLED_SERVICE_H
#define MERVANE_TESTKIT_INSTALLED_SERVICE_H

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cofferhub.h"
#include "mervane.h"
#include "platform/registry.h"
#include "testkit/mailbox_manager.h"
#include "testkit/service_process.h"
#include "testkit/testkit.h"

namespace mvtest {

class InstalledServiceTest : public ::testing::Test {
  protected:
    // service: the program's name and its key ("Fetchgate").
    InstalledServiceTest(std::string service, std::vector<std::string> plugins, std::string domain)
        : service_name_(std::move(service)), plugin_names_(std::move(plugins)),
          domain_(std::move(domain)) {}

    void SetUp() override {
        root_ = std::make_unique<TempRoot>();
        plugins_ = std::make_unique<PluginFolder>(plugin_names_);
        seedServer({"Outbearer\\Parameters"}, domain_.c_str());
        ASSERT_EQ(0, runProgramWithin({program(), "-install", "-silent"}, 60000));
        port_ = freePort();
        setServiceDword("PortNo", static_cast<DWORD>(port_));
        setServiceDword("WorkerThreads", 4);
        server_ = manager_.open();
        ASSERT_NE(nullptr, server_) << GetLastError();
    }
    void TearDown() override {
        service_.stop(10000);
        // Under ThreadSanitizer a race of the service shows only in its output.
        EXPECT_EQ(service_.output().find("WARNING: ThreadSanitizer"), std::string::npos);
        // A failure caused by the service shows in what it wrote.
        if (HasFailure())
            std::fprintf(stderr, "%s output:\n%s\n", service_name_.c_str(),
                         service_.output().c_str());
        killProcessesOfRoot(root_->path());
        manager_.close();
        MvRegCloseHives();
        plugins_.reset();
        root_.reset();
    }

    std::string program() const { return binDir() + "/" + service_name_; }
    void setServiceDword(const char* name, DWORD value) {
        setDword(std::string(MV_SERVICES_KEY) + "\\" + service_name_ + "\\Parameters", name, value);
    }

    // Starts the program in the foreground and waits until a probe's first
    // line begins with greeting.
    void startService(const char* greeting) {
        std::string name = service_name_;
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ASSERT_TRUE(service_.start(program(), root_->path() + "/" + name + ".out"));
        for (int i = 0; i < 600; ++i) {
            LineClient probe(port_);
            if (probe.ok() && probe.line().rfind(greeting, 0) == 0)
                return;
            if (service_.waitExit(0))
                break;
            usleep(50000);
        }
        FAIL() << service_name_ << " did not answer: " << service_.output();
    }

    std::unique_ptr<TempRoot> root_;
    std::unique_ptr<PluginFolder> plugins_;
    MailboxManager manager_;
    ServerHandle* server_ = nullptr;
    int port_ = 0;
    ServiceProcess service_;

  private:
    std::string service_name_;
    std::vector<std::string> plugin_names_;
    std::string domain_;
};

} // namespace mvtest

#endif
