// scripts/run over the built tree: its services listen on loopback only, and
// after Ctrl-C (SIGINT) nothing it started is left and its output ends.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

extern char** environ;

namespace {

// The local addresses of the IPv4 and IPv6 sockets listening on port.
std::set<std::string> listeners(int port) {
    std::set<std::string> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(mvtest::readFile(table));
        std::string line;
        std::getline(lines, line); // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos ||
                std::strtol(local.c_str() + colon + 1, nullptr, 16) != port)
                continue;
            found.insert(local.substr(0, colon));
        }
    }
    return found;
}

// The run's output, read as it comes; EOF once every holder closed it.
class Output {
  public:
    explicit Output(int fd) : fd_(fd) { fcntl(fd_, F_SETFL, O_NONBLOCK); }
    ~Output() { close(fd_); }
    // Reads for up to ms; true at the end of the output.
    bool read(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        char buffer[4096];
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        return n == 0;
    }
    std::string text;

  private:
    int fd_;
};

TEST(ScriptsRun, ListensOnLoopbackOnlyAndCtrlCLeavesNothing) {
    mvtest::TempRoot temp;
    const std::string root = temp.path() + "/var";
    const std::vector<std::pair<std::string, int>> ports = {
        {"MERVANE_SMTP_PORT", mvtest::freePort()}, {"MERVANE_POP3_PORT", mvtest::freePort()},
        {"MERVANE_IMAP_PORT", mvtest::freePort()}, {"MERVANE_ADMIN_PORT", mvtest::freePort()},
        {"MERVANE_WEB_PORT", mvtest::freePort()},
    };
    // The run's own default is under test: no listen address is handed down.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "MERVANE_LISTEN_ADDRESS=", 23) != 0)
            env.emplace_back(*e);
    for (const auto& [name, port] : ports)
        env.push_back(name + "=" + std::to_string(port));
    std::vector<char*> envp;
    for (std::string& item : env)
        envp.push_back(item.data());
    envp.push_back(nullptr);

    std::string script = std::string(MERVANE_SOURCE_DIR) + "/scripts/run";
    std::string stage = mvtest::buildDir();
    std::vector<std::string> args = {"/bin/bash", script, "--stage", stage, "--root", root};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    Output output(pipeFds[0]);
    struct Reaper {
        pid_t pid;
        std::string root;
        ~Reaper() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            mvtest::killProcessesOfRoot(root);
        }
    } reaper{pid, root};

    // Up: every port listens (services built with sanitizers start slowly).
    bool up = false;
    for (int i = 0; i < 1800 && !up; ++i) {
        output.read(100);
        up = output.text.find("Ctrl-C stops the suite.") != std::string::npos;
        for (const auto& port : ports)
            up = up && !listeners(port.second).empty();
        ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << output.text;
    }
    ASSERT_TRUE(up) << output.text;
    for (const auto& [name, port] : ports)
        EXPECT_EQ(listeners(port), std::set<std::string>{"0100007F"}) << name << " " << port;
    EXPECT_NE(output.text.find("Logs: " + root + "/LOGS"), std::string::npos) << output.text;

    // Ctrl-C: the run ends with status 0, its output with it, and none of
    // its processes is left.
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int status = -1;
    for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        usleep(100000);
    ASSERT_TRUE(WIFEXITED(status)) << output.text;
    reaper.pid = -1;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output.text;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!ended && std::chrono::steady_clock::now() < deadline)
        ended = output.read(100);
    EXPECT_TRUE(ended) << "the output stays open after the run ended";
    EXPECT_EQ(mvtest::processesOfRoot(root).size(), 0u) << "processes of the run are left";
    EXPECT_NE(output.text.find("Mervane stopped."), std::string::npos) << output.text;
}

} // namespace
