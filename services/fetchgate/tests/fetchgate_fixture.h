// fetchgate_fixture.h - a private root with an installed Fetchgate on a free
// loopback port, mailboxes made through Cofferhub, and small POP3 clients
// (tests only).
#ifndef MERVANE_FETCHGATE_TESTS_FIXTURE_H
#define MERVANE_FETCHGATE_TESTS_FIXTURE_H

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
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

#include "cofferhub.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/testkit/testkit.h"

extern char** environ;

namespace fgtest {

inline std::string fetchgateProgram() {
    return mvtest::binDir() + "/Fetchgate";
}

// A line-oriented POP3 client on a raw socket.
class Pop3Line {
  public:
    explicit Pop3Line(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        timeval tv{15, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Pop3Line() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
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
            char chunk[65536];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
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
    // True when the server closed the connection (nothing more to read).
    bool closedByPeer() {
        if (!buffer_.empty())
            return false;
        char c;
        return recv(fd_, &c, 1, 0) <= 0;
    }

  private:
    int fd_ = -1;
    std::string buffer_;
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
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailboxManager(&block)) << GetLastError();
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, server_);
    }
    void TearDown() override {
        stopServer();
        mvtest::killProcessesOfRoot(root_->path());
        if (server_ != nullptr)
            CloseMailServer(server_);
        TermMailboxManager();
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
        ASSERT_TRUE(CreateMailbox(server_, name.c_str(), 0, domain)) << name << GetLastError();
        MailboxHandle* mailbox = OpenMailbox(server_, name.c_str(), domain);
        ASSERT_NE(nullptr, mailbox);
        ASSERT_TRUE(SetMailboxPassword(mailbox, password.c_str())) << GetLastError();
        CloseMailbox(mailbox);
    }
    // A value of the mailbox's key (the default domain's mailboxes).
    void setMailboxText(const std::string& name, const char* property, const std::string& value) {
        mvtest::setString(mvtest::productKey("MailUsers\\" + name), property, value);
    }
    std::string inboxOf(const std::string& name, const char* domain = nullptr) {
        MailboxHandle* mailbox = OpenMailbox(server_, name.c_str(), domain);
        EXPECT_NE(nullptr, mailbox);
        char directory[512] = "";
        DWORD size = sizeof directory;
        GetMailboxProperty(mailbox, "MailboxDirectory", directory, &size, nullptr);
        CloseMailbox(mailbox);
        std::string inbox = std::string(directory) + "/INBOX";
        MvMakeDirs(inbox.c_str(), 0700);
        return inbox;
    }
    void putMessage(const std::string& inbox, const std::string& name, const std::string& bytes) {
        mvtest::writeFile(inbox + "/" + name, bytes);
    }

    // Starts the service in the foreground and waits until it accepts.
    void startServer() {
        std::string program = fetchgateProgram();
        char* argv[] = {program.data(), nullptr};
        logPath_ = root_->path() + "/fetchgate.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ASSERT_EQ(0, posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ));
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 600; ++i) {
            Pop3Line probe(port_);
            if (probe.ok() && probe.line().rfind("+OK", 0) == 0)
                return;
            usleep(50000);
        }
        FAIL() << "Fetchgate did not answer: " << mvtest::readFile(logPath_);
    }
    void killServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    void stopServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 200; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    return;
                }
                usleep(50000);
            }
            killServer();
        }
    }

    // Runs python3 with a script and arguments; answers its stdout.
    std::string python(const std::string& script, std::vector<std::string> args = {},
                       int* status = nullptr) {
        std::string path = root_->path() + "/script.py";
        mvtest::writeFile(path, script);
        args.insert(args.begin(), {"/usr/bin/python3", path});
        std::string out, err;
        int rc = mvtest::runProgramWithin(args, 120000, &out, &err);
        if (status != nullptr)
            *status = rc;
        else
            EXPECT_EQ(0, rc) << err;
        return out;
    }

    // Login with USER and PASS; answers the PASS reply.
    std::string login(Pop3Line& client, const std::string& user, const std::string& password) {
        client.line(); // greeting
        client.command("USER " + user);
        return client.command("PASS " + password);
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    ServerHandle* server_ = nullptr;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string logPath_;
};

} // namespace fgtest

#endif
