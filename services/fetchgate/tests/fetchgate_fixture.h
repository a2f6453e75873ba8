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
#include "testkit/installed_service.h"
#include "testkit/mailbox_manager.h"
#include "testkit/mailbox_service_kit.h"
#include "testkit/service_process.h"
#include "testkit/testkit.h"

namespace fgtest {

// A line-oriented POP3 client.
class Pop3Line : public mvtest::LineClient {
  public:
    explicit Pop3Line(int port, const char* from = nullptr) : LineClient(port, from, 15) {}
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

class FetchgateTest : public mvtest::InstalledServiceTest {
  protected:
    static constexpr const char* kDomain = "main.test";

    FetchgateTest()
        : InstalledServiceTest("Fetchgate", {"Cofferplug0", "cram", "Passwright"}, kDomain) {}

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
    void startServer() { startService("+OK"); }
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
};

} // namespace fgtest

#endif
