// lighttpd serving Webkeeper through mvfcgi on a free loopback port, as
// scripts/run runs it, for one test; curl as the raw HTTP client (tests only).
#ifndef MERVANE_WEB_WEBKEEPER_TESTS_WEB_SERVER_H
#define MERVANE_WEB_WEBKEEPER_TESTS_WEB_SERVER_H

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

extern char** environ;

namespace webtest {

struct HttpAnswer {
    int status = 0; // curl's exit status
    std::string code, headers, body;
};

class WebServer {
  public:
    // Starts lighttpd for the current root and plug-in folder; started()
    // tells whether it answers.
    WebServer(const std::string& root, const std::string& plugins) : root_(root) {
        port_ = mvtest::freePort();
        std::string conf;
        std::string err;
        int rc =
            mvtest::runProgram({std::string(MERVANE_SOURCE_DIR) + "/web/host/lighttpd-conf",
                                "--root", root, "--bin", mvtest::binDir(), "--address", "127.0.0.1",
                                "--port", std::to_string(port_), "--plugins", plugins},
                               &conf, &err);
        EXPECT_EQ(rc, 0) << err;
        confPath_ = root + "/run/web/lighttpd.conf";
        mvtest::writeFile(confPath_, conf);
        std::vector<std::string> argv{"/usr/sbin/lighttpd", "-D", "-f", confPath_};
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0].c_str(), nullptr, nullptr, args.data(), environ), 0);
        started_ = waitForPort();
    }
    ~WebServer() { stop(); }
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    bool started() const { return started_; }
    int port() const { return port_; }
    std::string base() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/mervane/webkeeper";
    }
    std::string errorLog() const {
        return mvtest::readFilesStartingWith(root_ + "/LOGS", "lighttpd-error");
    }

    // The pids of lighttpd's children (mvfcgi).
    std::vector<pid_t> hostPids() const {
        std::vector<pid_t> pids;
        std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                         "/children");
        pid_t p;
        while (in >> p)
            pids.push_back(p);
        return pids;
    }

    // curl with extra arguments against base() + suffix; -i output split.
    HttpAnswer curl(const std::string& suffix, std::vector<std::string> extra = {}) const {
        // No "Expect: 100-continue": one answer per request.
        std::vector<std::string> argv{"/usr/bin/curl", "-sS", "-i", "--max-time", "30", "-g", "-H",
                                      "Expect:"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(base() + suffix);
        HttpAnswer a;
        std::string out, err;
        a.status = mvtest::runProgram(argv, &out, &err);
        size_t end = out.find("\r\n\r\n");
        a.headers = out.substr(0, end == std::string::npos ? out.size() : end + 2);
        a.body = end == std::string::npos ? "" : out.substr(end + 4);
        if (a.headers.size() > 12)
            a.code = a.headers.substr(9, 3);
        return a;
    }

    void stop() {
        if (pid_ <= 0)
            return;
        // lighttpd stops its FastCGI hosts on SIGTERM; anything of the root
        // left over is killed.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        mvtest::killProcessesOfRoot(root_);
        // The host's stderr is lighttpd's error log: a sanitizer's report
        // from it lands there.
        std::string log = errorLog();
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    }

  private:
    bool waitForPort() {
        for (int i = 0; i < 400; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            if (ok)
                return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            usleep(50000);
        }
        return false;
    }

    std::string root_;
    std::string confPath_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool started_ = false;
};

} // namespace webtest

#endif
