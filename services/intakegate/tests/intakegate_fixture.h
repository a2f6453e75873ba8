// intakegate_fixture.h - a private root with an installed Intakegate on a
// free loopback port, a raw SMTP line client and a python3 runner (tests
// only).
#ifndef MERVANE_INTAKEGATE_TESTS_FIXTURE_H
#define MERVANE_INTAKEGATE_TESTS_FIXTURE_H

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mervane.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/testkit/testkit.h"

extern char** environ;

namespace igtest {

inline std::string intakegateProgram() {
    return mvtest::binDir() + "/Intakegate";
}

// A line-oriented SMTP client on a raw socket, from 127.0.0.1 or another
// loopback address.
class SmtpLine {
  public:
    explicit SmtpLine(int port, const char* from = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        timeval tv{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~SmtpLine() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void timeout(int seconds) {
        timeval tv{seconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
    // One line with its CR LF; "" when the connection ended or timed out.
    std::string line() {
        for (;;) {
            size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string out = buffer_.substr(0, lf + 1);
                buffer_.erase(0, lf + 1);
                return out;
            }
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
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
    // True when the server closed the connection.
    bool closedByPeer() {
        if (!buffer_.empty())
            return false;
        char c;
        return recv(fd_, &c, 1, 0) <= 0;
    }
    // Closes with a reset instead of an orderly close.
    void reset() {
        linger off{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    std::string buffer_;
};

// No sanitizer report but leaks of pooled connection records.
inline bool sanitizerClean(const std::string& output) {
    if (output.find("AddressSanitizer:") != std::string::npos &&
        output.find("ERROR: AddressSanitizer") != std::string::npos)
        return false;
    if (output.find("runtime error") != std::string::npos)
        return false;
    for (size_t at = output.find(" leak of "); at != std::string::npos;
         at = output.find(" leak of ", at + 1)) {
        size_t end = output.find("\n\n", at);
        if (output.substr(at, end - at).find("newRecord") == std::string::npos)
            return false;
    }
    return true;
}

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
        if (!logPath_.empty()) {
            std::string output = mvtest::readFile(logPath_);
            EXPECT_TRUE(sanitizerClean(output)) << output;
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
        std::string program = intakegateProgram();
        char* argv[] = {program.data(), nullptr};
        logPath_ = root_->path() + "/intakegate.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ASSERT_EQ(0, posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ));
        posix_spawn_file_actions_destroy(&actions);
        if (!wait)
            return;
        for (int i = 0; i < 600; ++i) {
            SmtpLine probe(port_);
            if (probe.ok() && probe.line().rfind("220", 0) == 0)
                return;
            usleep(50000);
        }
        FAIL() << "Intakegate did not answer: " << mvtest::readFile(logPath_);
    }
    void killServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // SIGTERM and wait; answers the exit status (-1 when it had to be killed).
    int stopServer() {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 400; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(50000);
        }
        killServer();
        return -1;
    }

    // Runs python3 with a script and arguments; answers its stdout.
    std::string python(const std::string& script, std::vector<std::string> args = {},
                       int* status = nullptr, int timeoutMs = 120000) {
        std::string path = root_->path() + "/script.py";
        mvtest::writeFile(path, script);
        args.insert(args.begin(), {"/usr/bin/python3", path});
        std::string out, err;
        int rc = mvtest::runProgramWithin(args, timeoutMs, &out, &err);
        if (status != nullptr)
            *status = rc;
        else
            EXPECT_EQ(0, rc) << err;
        return out;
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
    pid_t pid_ = -1;
    std::string logPath_;
};

} // namespace igtest

#endif
