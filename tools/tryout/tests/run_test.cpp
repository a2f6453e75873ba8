// scripts/run over the built tree: its services listen on loopback only, and
// after Ctrl-C (SIGINT) nothing it started is left and its output ends; a
// second run on the same root is refused at once, and a run whose ports are
// taken tells only that.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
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

using Ports = std::vector<std::pair<std::string, int>>;

// The environment of a run on these ports; the run's own default listen
// address is under test, so none is handed down.
std::vector<std::string> runEnvironment(const Ports& ports) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "MERVANE_LISTEN_ADDRESS=", 23) != 0)
            env.emplace_back(*e);
    for (const auto& [name, port] : ports)
        env.push_back(name + "=" + std::to_string(port));
    return env;
}

std::vector<std::string> runArguments(const std::string& root) {
    return {"/bin/bash", std::string(MERVANE_SOURCE_DIR) + "/scripts/run",
            "--stage",   mvtest::buildDir(),
            "--root",    root};
}

// Another run to its end, within two minutes: its status, stdout and stderr.
int runBeside(const Ports& ports, const std::string& root, std::string* out, std::string* err) {
    std::vector<std::string> args = {"/usr/bin/env", "-i"};
    for (std::string& item : runEnvironment(ports))
        args.push_back(std::move(item));
    for (std::string& arg : runArguments(root))
        args.push_back(std::move(arg));
    return mvtest::runProgramWithin(args, 120000, out, err);
}

TEST(ScriptsRun, ListensOnLoopbackOnlyAndCtrlCLeavesNothing) {
    mvtest::TempRoot temp;
    const std::string root = temp.path() + "/var";
    const Ports ports = {
        {"MERVANE_SMTP_PORT", mvtest::freePort()}, {"MERVANE_POP3_PORT", mvtest::freePort()},
        {"MERVANE_IMAP_PORT", mvtest::freePort()}, {"MERVANE_ADMIN_PORT", mvtest::freePort()},
        {"MERVANE_WEB_PORT", mvtest::freePort()},
    };
    std::vector<std::string> env = runEnvironment(ports);
    std::vector<char*> envp;
    for (std::string& item : env)
        envp.push_back(item.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = runArguments(root);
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
    // The first mailbox comes once the services listen, before the banner.
    EXPECT_LT(output.text.find("Password: "), output.text.find("Running: ")) << output.text;

    // A second run on the same root says so and ends at once: nothing of
    // its own is started or printed, no service of it refuses.
    std::string out, err;
    EXPECT_EQ(runBeside(ports, root, &out, &err), 211) << out << err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "scripts/run: Mervane is already running on " + root + " (scripts/run, pid " +
                       std::to_string(pid) + ")\n");

    // A run on a fresh root whose ports are taken (by the first run) tells
    // the services' bind failures first and nothing else, makes no mailbox
    // and leaves nothing running.
    const std::string other = temp.path() + "/other";
    EXPECT_EQ(runBeside(ports, other, &out, &err), 1) << out << err;
    EXPECT_EQ(out, "") << "printed before the services listened";
    const std::regex told("(Intakegate|Fetchgate|Foldergate|Postwarden): The service cannot "
                          "listen on TCP port [0-9]+: bind failed: Address already in use|"
                          "(Intakegate|Fetchgate|Foldergate|Postwarden): exit code 0x20000002|"
                          ".*can't bind to socket: 127.0.0.1:[0-9]+: Address already in use");
    std::istringstream lines(err);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (!last.empty()) {
            EXPECT_TRUE(std::regex_match(last, told)) << last << "\n" << err;
        }
        last = line;
    }
    EXPECT_EQ(last, "scripts/run: Intakegate Fetchgate Foldergate Postwarden did not start; the "
                    "run is stopped");
    EXPECT_EQ(mvtest::processesOfRoot(other).size(), 0u) << "processes of the failed run are left";
    EXPECT_NE(mvtest::runProgram({mvtest::binDir() + "/mvreg", "--root", other, "query",
                                  "HKLM\\Software\\Tellane\\Mervane\\MailUsers\\postmaster"}),
              0)
        << "a mailbox was made";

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
