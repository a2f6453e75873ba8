// fetchgate_fixture.h - a private root with an installed Fetchgate on a free
// loopback port, mailboxes made through Cofferhub, and small POP3 clients
// (tests only).
#ifndef MERVANE_FETCHGATE_TESTS_FIXTURE_H
#define MERVANE_FETCHGATE_TESTS_FIXTURE_H

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cofferhub.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/mailbox_manager.h"
#include "testkit/mailbox_service_kit.h"
#include "testkit/service_process.h"
#include "testkit/testkit.h"

namespace fgtest {

inline std::string fetchgateProgram() {
    return mvtest::binDir() + "/Fetchgate";
}

// A line-oriented POP3 client.
class Pop3Line : public mvtest::LineClient {
  public:
    explicit Pop3Line(int port) : LineClient(port, nullptr, 15) {}
    std::string command(const std::string& text) {
        send(text + "\r\n");
        return line();
    }
    // The lines of a multi-line reply up to and with the dot line.
    std::string multiLine() {
        std::string out;
        for (;;) {
            std::string l = line();
            out += l;
            if (l.empty() || l == ".\r\n")
                return out;
        }
    }
};

class FetchgateTest : public ::testing::Test {
  protected:
    static constexpr const char* kDomain = "main.test";

    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "cram", "Passwright"});
        mvtest::seedServer({"Outbearer\\Parameters"}, kDomain);
        ASSERT_EQ(0, mvtest::runProgramWithin({fetchgateProgram(), "-install", "-silent"}, 60000));
        port_ = mvtest::freePort();
        setServiceDword("PortNo", static_cast<DWORD>(port_));
        setServiceDword("WorkerThreads", 4);
        server_ = manager_.open();
        ASSERT_NE(nullptr, server_) << GetLastError();
    }
    void TearDown() override {
        stopServer();
        // A failure caused by the service shows in what it wrote.
        if (HasFailure())
            std::fprintf(stderr, "Fetchgate output:\n%s\n", service_.output().c_str());
        mvtest::killProcessesOfRoot(root_->path());
        manager_.close();
        MvRegCloseHives();
        plugins_.reset();
        root_.reset();
    }

    void setServiceDword(const char* name, DWORD value) {
        mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\Fetchgate\\Parameters", name, value);
    }
    void setServerDword(const char* name, DWORD value) {
        mvtest::setDword(mvtest::productKey(), name, value);
    }

    // A mailbox of the default domain (or of domain) with a password.
    void createMailbox(const std::string& name, const std::string& password,
                       const char* domain = nullptr) {
        mvtest::createMailbox(server_, name, password, domain);
    }
    // A value of the mailbox's key (the default domain's mailboxes).
    void setMailboxText(const std::string& name, const char* property, const std::string& value) {
        mvtest::setMailboxText(name, property, value);
    }
    std::string inboxOf(const std::string& name, const char* domain = nullptr) {
        std::string inbox = mvtest::mailboxDirectory(server_, name, domain) + "/INBOX";
        MvMakeDirs(inbox.c_str(), 0700);
        return inbox;
    }
    void putMessage(const std::string& inbox, const std::string& name, const std::string& bytes) {
        mvtest::writeFile(inbox + "/" + name, bytes);
    }

    // Starts the service in the foreground and waits until it accepts.
    void startServer() {
        ASSERT_TRUE(service_.start(fetchgateProgram(), root_->path() + "/fetchgate.out"));
        for (int i = 0; i < 600; ++i) {
            Pop3Line probe(port_);
            if (probe.ok() && probe.line().rfind("+OK", 0) == 0)
                return;
            usleep(50000);
        }
        FAIL() << "Fetchgate did not answer: " << service_.output();
    }
    void killServer() { service_.kill(); }
    void stopServer() { service_.stop(10000); }

    // Runs python3 with a script and arguments; answers its stdout.
    std::string python(const std::string& script, std::vector<std::string> args = {},
                       int* status = nullptr) {
        return mvtest::runPython(root_->path(), script, std::move(args), status);
    }

    // Login with USER and PASS; answers the PASS reply.
    std::string login(Pop3Line& client, const std::string& user, const std::string& password) {
        client.line(); // greeting
        client.command("USER " + user);
        return client.command("PASS " + password);
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    mvtest::MailboxManager manager_;
    ServerHandle* server_ = nullptr;
    int port_ = 0;
    mvtest::ServiceProcess service_;
};

} // namespace fgtest

#endif
