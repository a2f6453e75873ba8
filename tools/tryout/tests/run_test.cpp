// scripts/run over the built tree: its services listen on loopback only, and
// after Ctrl-C (SIGINT) nothing it started is left and its output ends; a
// second run on the same root is refused at once, while the first builds as
// while it serves, and a run whose ports are taken tells only that; the
// fetchmail lines it prints fetch as printed. A service that crashes ends
// the run and nothing of it serves after; Ctrl-C on the run piped to tee in
// a terminal ends it well, and so does the terminal's hang-up. A stop during
// the build ends the build at once; a bad environment or root is refused
// before anything is made or built; a dead lighttpd takes its FastCGI hosts
// along and no later run adopts one; paths with blanks serve the web pages.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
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

// A program to its end in the environment env, within two minutes: its
// status, stdout and stderr.
int runIn(const std::vector<std::string>& env, const std::vector<std::string>& command,
          std::string* out, std::string* err) {
    std::vector<std::string> args = {"/usr/bin/env", "-i"};
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), command.begin(), command.end());
    return mvtest::runProgramWithin(args, 120000, out, err);
}

// Another run to its end: its status, stdout and stderr.
int runBeside(const Ports& ports, const std::string& root, std::string* out, std::string* err) {
    return runIn(runEnvironment(ports), runArguments(root), out, err);
}

// Starts args in the background with stdout and stderr on outFd; in a
// process group of its own when asked, so that all of it can be killed.
pid_t startIn(const std::vector<std::string>& env, const std::vector<std::string>& args, int outFd,
              bool ownGroup) {
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The lines of text that start with prefix, the prefix left out.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line.substr(prefix.size()));
    return found;
}

// How many ".MSG" files folder holds.
int messagesIn(const std::string& folder) {
    int count = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            count += name.size() > 4 && name.compare(name.size() - 4, 4, ".MSG") == 0;
        }
        closedir(dir);
    }
    return count;
}

TEST(ScriptsRun, ListensOnLoopbackOnlyAndCtrlCLeavesNothing) {
    mvtest::TempRoot temp;
    const std::string root = temp.path() + "/var";
    const Ports ports = {
        {"MERVANE_SMTP_PORT", mvtest::freePort()}, {"MERVANE_POP3_PORT", mvtest::freePort()},
        {"MERVANE_IMAP_PORT", mvtest::freePort()}, {"MERVANE_ADMIN_PORT", mvtest::freePort()},
        {"MERVANE_WEB_PORT", mvtest::freePort()},
    };
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    pid_t pid = startIn(runEnvironment(ports), runArguments(root), pipeFds[1], false);
    close(pipeFds[1]);
    ASSERT_GT(pid, 0);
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

    // The fetchmail lines of the banner, as printed: into a mailbox
    // "fetched" made with the printed command, through this run's ports.
    std::smatch made;
    ASSERT_TRUE(std::regex_search(
        output.text, made,
        std::regex("Fetch with fetchmail into a mailbox \"fetched\" \\((.*)\\):")))
        << output.text;
    const std::vector<std::string> send = linesStartingWith(output.text, "  swaks ");
    const std::vector<std::string> poll = linesStartingWith(output.text, "  poll ");
    const std::vector<std::string> smtp = linesStartingWith(output.text, "    smtphost ");
    ASSERT_EQ(send.size(), 1u) << output.text;
    ASSERT_EQ(poll.size(), 1u) << output.text;
    ASSERT_EQ(smtp.size(), 1u) << output.text;
    std::string out, err;
    ASSERT_EQ(runIn(runEnvironment(ports), {"/bin/sh", "-c", made[1].str()}, &out, &err), 0) << err;
    ASSERT_EQ(runIn(runEnvironment(ports), {"/bin/sh", "-c", "swaks " + send[0]}, &out, &err), 0)
        << out << err;
    for (int i = 0; i < 600 && messagesIn(root + "/MAILBOXES/postmaster/INBOX") == 0; ++i)
        usleep(100000);
    const std::string home = temp.path() + "/fetchmail";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    mvtest::writeFile(home + "/fetchmailrc", "poll " + poll[0] + "\n  smtphost " + smtp[0] + "\n");
    ASSERT_EQ(chmod((home + "/fetchmailrc").c_str(), 0600), 0);
    std::vector<std::string> fetchEnv = runEnvironment(ports);
    fetchEnv.push_back("FETCHMAILHOME=" + home);
    EXPECT_EQ(runIn(fetchEnv, {"/usr/bin/fetchmail"}, &out, &err), 0) << out << err;
    for (int i = 0; i < 600 && messagesIn(root + "/MAILBOXES/fetched/INBOX") == 0; ++i)
        usleep(100000);
    EXPECT_EQ(messagesIn(root + "/MAILBOXES/fetched/INBOX"), 1) << out << err;

    // A second run on the same root says so and ends at once: nothing of
    // its own is started or printed, no service of it refuses.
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

// A clone whose package step does nothing and whose cmake records its calls
// and builds until it is stopped (its pid in build.pid), so that no test
// waits for a real build.
class FakeClone {
  public:
    explicit FakeClone(const std::string& top)
        : clone_(top + "/clone"), calls_(top + "/cmake-calls"), buildPid_(top + "/build.pid") {
        const std::string fake = top + "/fake";
        for (const std::string& dir : {clone_, clone_ + "/scripts", fake})
            EXPECT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
        const std::vector<std::pair<std::string, std::string>> scripts = {
            {clone_ + "/scripts/run",
             mvtest::readFile(std::string(MERVANE_SOURCE_DIR) + "/scripts/run")},
            {clone_ + "/scripts/deps", "#!/bin/sh\nexit 0\n"},
            {fake + "/cmake", "#!/bin/sh\necho \"$*\" >>'" + calls_ +
                                  "'\n[ \"$1\" = --build ] && echo $$ >'" + buildPid_ +
                                  "' && exec sleep 300\nexit 0\n"},
        };
        for (const auto& [path, text] : scripts) {
            mvtest::writeFile(path, text);
            EXPECT_EQ(chmod(path.c_str(), 0700), 0);
        }
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "PATH=", 5) != 0)
                env.emplace_back(*e);
        env.push_back("PATH=" + fake + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    }
    std::vector<std::string> args(const std::string& root) const {
        return {"/bin/bash", clone_ + "/scripts/run", "--root", root};
    }
    // What cmake was asked, one call a line.
    std::string calls() const {
        return access(calls_.c_str(), F_OK) == 0 ? mvtest::readFile(calls_) : "";
    }
    // The process of the build once it runs, else 0.
    pid_t building() const {
        return access(buildPid_.c_str(), F_OK) == 0
                   ? static_cast<pid_t>(std::atoi(mvtest::readFile(buildPid_).c_str()))
                   : 0;
    }
    std::vector<std::string> env;

  private:
    std::string clone_, calls_, buildPid_;
};

// While the first run installs and builds, a second one is refused as at
// any other time, and builds nothing. A stop during the build is taken at
// once, the build with it, and ends the run as a stop at any other time:
// SIGTERM, Ctrl-C in its terminal (SIGINT to its process group) or a hang-up.
TEST(ScriptsRun, SecondRunIsRefusedWhileTheFirstBuildsAndAStopEndsTheBuild) {
    const struct {
        int signal;
        bool group; // to the run's whole process group, as a terminal sends it
    } stops[] = {{SIGTERM, false}, {SIGINT, true}, {SIGHUP, false}};
    for (const auto& stop : stops) {
        SCOPED_TRACE(strsignal(stop.signal));
        mvtest::TempRoot temp;
        FakeClone clone(temp.path());
        const std::string root = temp.path() + "/var";
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        pid_t pid = startIn(clone.env, clone.args(root), pipeFds[1], true);
        close(pipeFds[1]);
        Output output(pipeFds[0]);
        ASSERT_GT(pid, 0);
        struct Reaper {
            pid_t pid;
            const FakeClone& clone;
            ~Reaper() {
                if (pid > 0) {
                    kill(-pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
                if (clone.building() > 0)
                    kill(clone.building(), SIGKILL);
            }
        } reaper{pid, clone};
        for (int i = 0; i < 600 && clone.building() == 0; ++i) {
            output.read(100);
            ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << output.text;
        }
        const pid_t build = clone.building();
        ASSERT_GT(build, 0) << output.text;

        if (stop.signal == SIGTERM) {
            std::string out, err;
            EXPECT_EQ(runIn(clone.env, clone.args(root), &out, &err), 211) << out << err;
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "scripts/run: Mervane is already running on " + root +
                               " (scripts/run, pid " + std::to_string(pid) + ")\n");
            EXPECT_EQ(linesStartingWith(clone.calls(), "--build").size(), 1u) << clone.calls();
        }

        ASSERT_EQ(kill(stop.group ? -pid : pid, stop.signal), 0);
        int status = -1;
        // At the end of the output a read returns at once.
        for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            if (output.read(100))
                usleep(100000);
        ASSERT_TRUE(WIFEXITED(status)) << "the stop waits for the build\n" << output.text;
        reaper.pid = -1;
        EXPECT_EQ(WEXITSTATUS(status), 0) << output.text;
        output.read(100);
        EXPECT_NE(output.text.find("Mervane stopped."), std::string::npos) << output.text;
        bool gone = false;
        for (int i = 0; i < 50 && !gone; ++i) {
            gone = kill(build, 0) != 0;
            if (!gone)
                usleep(100000);
        }
        EXPECT_TRUE(gone) << "the build outlives the run";
        EXPECT_EQ(clone.calls().find("--install"), std::string::npos) << clone.calls();
    }
}

// The command line, the environment and the root are checked before the run
// makes, installs or builds anything: a bad value exits 2 and names it, and
// the run writes nothing into a root that others could change, nor through
// a link there.
TEST(ScriptsRun, RefusesWhatItCannotUseBeforeItMakesAnything) {
    const struct {
        const char* setting; // an environment variable, or how the root is spoilt
        const char* told;
        bool rootMade;
    } cases[] = {
        {"MERVANE_SMTP_PORT=abc", "MERVANE_SMTP_PORT: abc is not a port number", false},
        {"MERVANE_WEB_PORT=65536", "MERVANE_WEB_PORT: 65536 is not a port number", false},
        {"MERVANE_IMAP_PORT=0", "MERVANE_IMAP_PORT: 0 is not a port number", false},
        {"MERVANE_LISTEN_ADDRESS=localhost", "localhost is no IPv4 address", false},
        {"MERVANE_DOMAIN=mail_host.example", "mail_host.example is no domain name", false},
        {"MERVANE_DOMAIN=-a.example", "-a.example is no domain name", false},
        {"root writable by others", "is writable by others", true},
        {"pid file a link", "scripts-run.pid is not a plain file", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        mvtest::TempRoot temp;
        FakeClone clone(temp.path());
        const std::string root = temp.path() + "/var", victim = temp.path() + "/victim";
        std::vector<std::string> env = clone.env;
        if (std::string(c.setting).find('=') != std::string::npos) {
            env.push_back(c.setting);
        } else {
            ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
            ASSERT_EQ(mkdir((root + "/run").c_str(), 0700), 0);
            mvtest::writeFile(victim, "kept\n");
            if (std::string(c.setting) == "root writable by others")
                ASSERT_EQ(chmod(root.c_str(), 0777), 0);
            else
                ASSERT_EQ(symlink(victim.c_str(), (root + "/run/scripts-run.pid").c_str()), 0);
        }
        std::string out, err;
        EXPECT_EQ(runIn(env, clone.args(root), &out, &err), 2) << out << err;
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find(c.told), std::string::npos) << err;
        EXPECT_EQ(clone.calls(), "") << "built";
        EXPECT_EQ(access(root.c_str(), F_OK) == 0, c.rootMade) << "the root was made";
        if (c.rootMade) {
            // No pid file was made, the link was not followed.
            struct stat st {};
            if (lstat((root + "/run/scripts-run.pid").c_str(), &st) == 0) {
                EXPECT_TRUE(S_ISLNK(st.st_mode));
            }
            EXPECT_EQ(mvtest::readFile(victim), "kept\n");
        }
    }
}

// The ports of a run, each free.
Ports freePorts() {
    return {
        {"MERVANE_SMTP_PORT", mvtest::freePort()}, {"MERVANE_POP3_PORT", mvtest::freePort()},
        {"MERVANE_IMAP_PORT", mvtest::freePort()}, {"MERVANE_ADMIN_PORT", mvtest::freePort()},
        {"MERVANE_WEB_PORT", mvtest::freePort()},
    };
}

// A run in the background until it ends or the test does.
class BackgroundRun {
  public:
    BackgroundRun(const Ports& ports, const std::string& root,
                  const std::vector<std::string>& more = {})
        : root_(root) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> env = runEnvironment(ports);
        env.insert(env.end(), more.begin(), more.end());
        pid_ = startIn(env, runArguments(root), pipeFds[1], false);
        close(pipeFds[1]);
        output_ = std::make_unique<Output>(pipeFds[0]);
    }
    ~BackgroundRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        mvtest::killProcessesOfRoot(root_);
    }
    // True once the run has told its commands (services built with
    // sanitizers start slowly).
    bool up() {
        for (int i = 0; i < 1800 && pid_ > 0; ++i) {
            output_->read(100);
            if (output_->text.find("Ctrl-C stops the suite.") != std::string::npos)
                return true;
            if (waitpid(pid_, nullptr, WNOHANG) != 0)
                pid_ = -1;
        }
        return false;
    }
    // The run's exit status once it ended, within a minute; -1 if it did not.
    int end() {
        int status = -1;
        bool ended = false;
        for (int i = 0; i < 600 && pid_ > 0; ++i) {
            // At the end of the output a read returns at once.
            if (ended)
                usleep(100000);
            else
                ended = output_->read(100);
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                pid_ = -1;
        }
        for (int i = 0; i < 20 && pid_ < 0 && !ended; ++i)
            ended = output_->read(100);
        return pid_ < 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return pid_; }
    const std::string& text() const { return output_->text; }

  private:
    std::string root_;
    pid_t pid_ = -1;
    std::unique_ptr<Output> output_;
};

// A service that crashes under the run ends the run and starts no restart
// of its own: after the run nothing of it is left or serves, and the next
// run on the root starts.
TEST(ScriptsRun, ACrashedServiceLeavesNothingServingAfterTheRun) {
    mvtest::TempRoot temp;
    const std::string root = temp.path() + "/var";
    const Ports ports = freePorts();
    const int pop3 = ports[1].second;
    {
        BackgroundRun run(ports, root);
        ASSERT_TRUE(run.up()) << run.text();
        const std::string pid = mvtest::readFile(root + "/run/Fetchgate.pid");
        ASSERT_GT(std::atoi(pid.c_str()), 0) << pid;
        ASSERT_EQ(kill(std::atoi(pid.c_str()), SIGSEGV), 0);
        EXPECT_EQ(run.end(), 1) << run.text();
        EXPECT_NE(
            run.text().find("scripts/run: Fetchgate ended with status 1; stopping the others"),
            std::string::npos)
            << run.text();
        // The crash handler forks its restart before the crashed process
        // ends, so a restart would be here now, waiting to start.
        EXPECT_EQ(mvtest::processesOfRoot(root).size(), 0u) << "a restart outlives the run";
        EXPECT_TRUE(listeners(pop3).empty());
    }
    BackgroundRun again(ports, root);
    ASSERT_TRUE(again.up()) << again.text();
    ASSERT_EQ(kill(again.pid(), SIGINT), 0);
    EXPECT_EQ(again.end(), 0) << again.text();
}

// MERVANE_DOMAIN names a new root's domain; a root that serves one keeps it
// and the run says so.
TEST(ScriptsRun, TheFirstRunTakesItsDomainFromTheEnvironment) {
    mvtest::TempRoot temp;
    const std::string root = temp.path() + "/var";
    const Ports ports = freePorts();
    const std::string hiveDomain = "HKLM\\Software\\Tellane\\Mervane";
    auto recorded = [&] {
        std::string out, err;
        mvtest::runProgram(
            {mvtest::binDir() + "/mvreg", "--root", root, "query", hiveDomain, "DefaultDomainName"},
            &out, &err);
        return out;
    };
    {
        BackgroundRun run(ports, root, {"MERVANE_DOMAIN=First.Example"});
        ASSERT_TRUE(run.up()) << run.text();
        EXPECT_NE(run.text().find("Mailbox: postmaster@first.example\n"), std::string::npos)
            << run.text();
        EXPECT_NE(run.text().find("--to postmaster@first.example"), std::string::npos)
            << run.text();
        ASSERT_EQ(kill(run.pid(), SIGINT), 0);
        EXPECT_EQ(run.end(), 0) << run.text();
    }
    EXPECT_EQ(recorded(), "first.example\n");
    BackgroundRun again(ports, root, {"MERVANE_DOMAIN=other.example"});
    ASSERT_TRUE(again.up()) << again.text();
    EXPECT_NE(again.text().find("MERVANE_DOMAIN=other.example is ignored: the root " + root +
                                " serves first.example already"),
              std::string::npos)
        << again.text();
    EXPECT_NE(again.text().find("--to postmaster@first.example"), std::string::npos)
        << again.text();
    ASSERT_EQ(kill(again.pid(), SIGINT), 0);
    EXPECT_EQ(again.end(), 0) << again.text();
    EXPECT_EQ(recorded(), "first.example\n");
}

// Ctrl-C in a terminal on "scripts/run | tee -i run.log" reaches tee as
// well, which lets it pass: the run still stops everything, exits 0, tells
// of no write error, and its last lines reach the log.
TEST(ScriptsRun, CtrlCThroughTeeInATerminalEndsWell) {
    mvtest::TempRoot temp;
    const std::string root = temp.path() + "/var";
    const Ports ports = freePorts();
    // The shell in the terminal survives the Ctrl-C (a trap) to tell the
    // run's own status.
    const char* terminal = R"(import os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv("/bin/bash", ["bash", "-c", 'trap : INT; "$@" | tee -i "$0"; echo "run status ${PIPESTATUS[0]}"']
             + sys.argv[1:])
out, sent = b"", False
deadline = time.monotonic() + 300
while time.monotonic() < deadline:
    if select.select([fd], [], [], 0.2)[0]:
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        out += data
    # Once tee has written the line to its file as well, so that the
    # Ctrl-C cannot cut tee short between its two writes.
    if (not sent and b"Ctrl-C stops the suite." in out
            and b"Ctrl-C stops the suite." in open(sys.argv[1], "rb").read()):
        os.write(fd, b"\x03")
        sent = True
os.waitpid(pid, 0)
sys.stdout.write(out.decode(errors="replace"))
)";
    std::vector<std::string> command = {"/usr/bin/python3", "-c", terminal,
                                        temp.path() + "/run.log"};
    const std::vector<std::string> run = runArguments(root);
    command.insert(command.end(), run.begin(), run.end());
    std::string out, err;
    EXPECT_EQ(runIn(runEnvironment(ports), command, &out, &err), 0) << err;
    mvtest::killProcessesOfRoot(root);
    EXPECT_NE(out.find("run status 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("write error"), std::string::npos) << out;
    const std::string log = mvtest::readFile(temp.path() + "/run.log");
    EXPECT_NE(log.find("Ctrl-C stops the suite."), std::string::npos) << log;
    EXPECT_NE(log.find("Mervane stopped."), std::string::npos) << log;
}

// The children of parent whose command name is comm.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& comm) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        // "pid (comm) state ppid ...": the name may hold blanks, not ")".
        const std::string stat = mvtest::readFile(std::string("/proc/") + entry->d_name + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm)
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

// The status of a GET of url, as curl tells it ("000": no answer).
std::string httpStatus(const std::string& url) {
    std::string out;
    mvtest::runProgramWithin(
        {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", url},
        30000, &out, nullptr);
    return out;
}

// Nothing of the root runs within ten seconds.
bool nothingLeft(const std::string& root) {
    for (int i = 0; i < 100; ++i) {
        if (mvtest::processesOfRoot(root).empty())
            return true;
        usleep(100000);
    }
    return false;
}

// A run in a terminal that closes (a closed window, a dropped ssh session)
// stops the suite as Ctrl-C does. Its stage and root hold blanks, as a clone
// under "~/My Projects" does: the web administration is served all the same.
// Its root was made with a mail domain of its own, which the banner names.
TEST(ScriptsRun, AHangUpStopsTheSuiteAndPathsMayHoldBlanks) {
    mvtest::TempRoot temp;
    const std::string stage = temp.path() + "/st age", root = temp.path() + "/v ar";
    ASSERT_EQ(mkdir(stage.c_str(), 0700), 0);
    for (const char* dir : {"bin", "lib"})
        ASSERT_EQ(symlink((mvtest::buildDir() + "/" + dir).c_str(), (stage + "/" + dir).c_str()),
                  0);
    const Ports ports = freePorts();
    // A mail domain chosen before the first run is the one the run tells.
    ASSERT_EQ(mvtest::runProgram({mvtest::binDir() + "/mvreg", "--root", root, "set",
                                  "HKLM\\Software\\Tellane\\Mervane", "DefaultDomainName", "sz",
                                  "tryout.example"}),
              0);
    // The run is the session leader of a terminal, whose master side is
    // closed once the banner is out (after a look at the web page); then
    // the terminal's hang-up is all the run is told.
    const char* terminal = R"(import os, pty, select, sys, time, urllib.request
pid, fd = pty.fork()
if pid == 0:
    os.execv("/bin/bash", ["bash"] + sys.argv[2:])
out = b""
deadline = time.monotonic() + 180
while b"Ctrl-C stops the suite." not in out and time.monotonic() < deadline:
    if select.select([fd], [], [], 0.2)[0]:
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        out += data
try:
    print("web", urllib.request.urlopen(sys.argv[1], timeout=20).status)
except Exception as e:
    print("web", e)
os.close(fd)
for _ in range(600):
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("run status", os.waitstatus_to_exitcode(status))
        break
    time.sleep(0.1)
sys.stdout.write(out.decode(errors="replace"))
)";
    const std::string web =
        "http://127.0.0.1:" + std::to_string(ports.back().second) + "/mervane/webkeeper";
    std::vector<std::string> command = {
        "/usr/bin/python3", "-c",  terminal, web, std::string(MERVANE_SOURCE_DIR) + "/scripts/run",
        "--stage",          stage, "--root", root};
    std::string out, err;
    EXPECT_EQ(runIn(runEnvironment(ports), command, &out, &err), 0) << err;
    EXPECT_NE(out.find("web 200"), std::string::npos) << out;
    EXPECT_NE(out.find("run status 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Mailbox: postmaster@tryout.example"), std::string::npos) << out;
    EXPECT_TRUE(nothingLeft(root)) << "processes of the run outlive its terminal\n" << out;
    for (const auto& [name, port] : ports)
        EXPECT_TRUE(listeners(port).empty()) << name;
    mvtest::killProcessesOfRoot(root);
}

// A lighttpd that dies ends the run and takes its FastCGI hosts along, and
// a run never hands its requests to a host another lighttpd left on its
// sockets: the next run's lighttpd starts its own. A configuration that
// cannot be written stops the run before anything starts.
TEST(ScriptsRun, ADeadLighttpdLeavesNoHostForTheNextRun) {
    mvtest::TempRoot temp;
    const std::string root = temp.path() + "/var";
    const Ports ports = freePorts();
    const std::string web =
        "http://127.0.0.1:" + std::to_string(ports.back().second) + "/mervane/webkeeper";

    const std::string conf = root + "/run/web-lighttpd.conf";
    ASSERT_EQ(mvtest::runProgram({"/bin/mkdir", "-p", "-m", "0700", root, root + "/run", conf}), 0);
    std::string out, err;
    EXPECT_EQ(runBeside(ports, root, &out, &err), 1) << out << err;
    EXPECT_NE(err.find("the web server's configuration could not be written"), std::string::npos)
        << err;
    EXPECT_TRUE(nothingLeft(root)) << err;
    ASSERT_EQ(rmdir(conf.c_str()), 0);

    {
        BackgroundRun run(ports, root);
        ASSERT_TRUE(run.up()) << run.text();
        const std::vector<pid_t> lighttpd = childrenNamed(run.pid(), "lighttpd");
        ASSERT_EQ(lighttpd.size(), 1u);
        ASSERT_EQ(childrenNamed(lighttpd[0], "mvfcgi").size(), 2u);
        ASSERT_EQ(kill(lighttpd[0], SIGKILL), 0);
        EXPECT_EQ(run.end(), 1) << run.text();
        EXPECT_TRUE(nothingLeft(root)) << "processes outlive the run";
    }

    // A host of some other lighttpd answering on the socket of this root's
    // log-on pages.
    const std::string socket = root + "/run/web/webkeeper.sock-0";
    pid_t stale = startIn(runEnvironment(ports),
                          {"/usr/bin/env", "MERVANE_ROOT=" + root, mvtest::binDir() + "/mvfcgi",
                           "Webkeeper", "--socket", socket},
                          2, false);
    ASSERT_GT(stale, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{stale};
    struct stat st {};
    for (int i = 0; i < 100 && stat(socket.c_str(), &st) != 0; ++i)
        usleep(100000);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));

    BackgroundRun run(ports, root);
    ASSERT_TRUE(run.up()) << run.text();
    const std::vector<pid_t> lighttpd = childrenNamed(run.pid(), "lighttpd");
    ASSERT_EQ(lighttpd.size(), 1u);
    EXPECT_EQ(childrenNamed(lighttpd[0], "mvfcgi").size(), 2u) << "a host was adopted";
    EXPECT_EQ(httpStatus(web), "200");
    ASSERT_EQ(kill(run.pid(), SIGINT), 0);
    EXPECT_EQ(run.end(), 0) << run.text();
}

// --help starts with a usage line and names every option.
TEST(ScriptsRun, HelpGivesItsUsage) {
    std::string out, err;
    EXPECT_EQ(
        mvtest::runProgram(
            {"/bin/bash", std::string(MERVANE_SOURCE_DIR) + "/scripts/run", "--help"}, &out, &err),
        0)
        << err;
    EXPECT_EQ(out.rfind("usage: scripts/run [--stage DIR] [--root DIR]\n", 0), 0u) << out;
    for (const char* option : {"--stage DIR", "--root DIR", "--help", "MERVANE_SMTP_PORT"})
        EXPECT_NE(out.find(option), std::string::npos) << option;
}

} // namespace
