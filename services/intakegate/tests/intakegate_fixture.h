// intakegate_fixture.h - a private root with an installed Intakegate on a
// free loopback port, a raw SMTP line client and a python3 runner (tests
// only).
#ifndef MERVANE_INTAKEGATE_TESTS_FIXTURE_H
#define MERVANE_INTAKEGATE_TESTS_FIXTURE_H

#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mervane.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/service_process.h"
#include "testkit/testkit.h"

namespace igtest {

inline std::string intakegateProgram() {
    return mvtest::binDir() + "/Intakegate";
}

// A line-oriented SMTP client, from 127.0.0.1 or another loopback address.
class SmtpLine : public mvtest::LineClient {
  public:
    explicit SmtpLine(int port, const char* from = nullptr) : LineClient(port, from, 20) {}
    // A whole reply: its lines up to the one whose code is followed by a blank.
    std::string reply() {
        std::string out;
        for (;;) {
            std::string l = line();
            out += l;
            if (l.size() < 4 || l[3] != '-')
                return out;
        }
    }
    std::string command(const std::string& text) {
        send(text + "\r\n");
        return reply();
    }
};

class IntakegateTest : public ::testing::Test {
  protected:
    static constexpr const char* kDomain = "example.test";

    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Rosterplug2", "Rosterplug4"});
        mvtest::seedServer({"Outbearer\\Parameters", "Intakegate\\Parameters"}, kDomain);
        port_ = mvtest::freePort();
        setServiceDword("PortNo", static_cast<DWORD>(port_));
        setServiceDword("WorkerThreads", 4);
        setServerText("MailSpoolDir", spool());
        for (const char* flag : {"ErrorGeneral", "ErrorFile", "ErrorNetwork", "ErrorFailure"})
            mvtest::setDword(mvtest::productKey("Logging"), flag, 1);
    }
    void TearDown() override {
        stopServer();
        // The service runs under the sanitizers: any report is a failure,
        // except the framework's pool of connection records, which its
        // static vector no longer holds once the exit has destroyed it.
        if (!service_.logPath().empty()) {
            std::string output = service_.output();
            EXPECT_TRUE(mvtest::sanitizerClean(output, "newRecord")) << output;
            EXPECT_EQ(output.find("WARNING: ThreadSanitizer"), std::string::npos) << output;
        }
        mvtest::killProcessesOfRoot(root_->path());
        MvRegCloseHives();
        plugins_.reset();
        root_.reset();
    }

    std::string spool() const { return root_->path() + "/SPOOL"; }
    std::string incoming() const { return spool() + "/incoming"; }
    std::string errorLogs() {
        return mvtest::readFilesStartingWith(root_->path() + "/LOGS", "ERR");
    }

    void setServiceDword(const char* name, DWORD value) {
        mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\Intakegate\\Parameters", name, value);
    }
    void setServiceText(const char* name, const std::string& value) {
        mvtest::setString(std::string(MV_SERVICES_KEY) + "\\Intakegate\\Parameters", name, value);
    }
    void setServerDword(const char* name, DWORD value) {
        mvtest::setDword(mvtest::productKey(), name, value);
    }
    void setServerText(const char* name, const std::string& value) {
        mvtest::setString(mvtest::productKey(), name, value);
    }

    // Starts the service in the foreground; with wait, until it greets.
    void startServer(bool wait = true) {
        ASSERT_TRUE(service_.start(intakegateProgram(), root_->path() + "/intakegate.out"));
        if (!wait)
            return;
        for (int i = 0; i < 600; ++i) {
            SmtpLine probe(port_);
            if (probe.ok() && probe.line().rfind("220", 0) == 0)
                return;
            usleep(50000);
        }
        FAIL() << "Intakegate did not answer: " << service_.output();
    }
    void killServer() { service_.kill(); }
    // SIGTERM and wait; answers the exit status (-1 when it had to be killed).
    int stopServer() { return service_.stop(20000); }

    // Runs python3 with a script and arguments; answers its stdout.
    std::string python(const std::string& script, std::vector<std::string> args = {},
                       int* status = nullptr, int timeoutMs = 120000) {
        return mvtest::runPython(root_->path(), script, std::move(args), status, timeoutMs);
    }

    // Names in the queue folder with the extension (any case).
    std::vector<std::string> queueFiles(const char* extension) {
        std::vector<std::string> names;
        if (DIR* folder = opendir(incoming().c_str())) {
            while (dirent* entry = readdir(folder)) {
                std::string name = entry->d_name;
                if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, extension) == 0)
                    names.push_back(name);
            }
            closedir(folder);
        }
        return names;
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    int port_ = 0;
    mvtest::ServiceProcess service_;
};

} // namespace igtest

#endif
