// The reference echo service run end to end as real processes: install, start,
// status, a refused second instance, echo over TCP, the connection dump, a
// burst past the descriptor limit, stop and remove; and service control
// through Helmhub from another process.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "helmhub.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/service.h"
#include "testkit/testkit.h"

namespace {

std::string echoProgram() {
    return mvtest::binDir() + "/echo_service";
}

// Every run is bounded: a program that should have refused or finished but
// hangs is killed and fails the test instead of holding it.
int run(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    args.insert(args.begin(), echoProgram());
    return mvtest::runProgramWithin(args, 60000, out, err);
}

// A root with the product key and the delivery agent's key, which every open
// of the configuration needs.
void prepareRoot() {
    mvtest::seedServer({"Outbearer\\Parameters"}, nullptr);
    mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\Outbearer\\Parameters", "WorkerThreads", 0);
}

// Connects within a second or gives up: a listener whose backlog is full
// would otherwise leave connect() retrying for minutes.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        rc = (poll(&p, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
              err == 0)
                 ? 0
                 : -1;
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

bool echoes(int fd, const std::string& text) {
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        return false;
    std::string got;
    char buf[4096];
    while (got.size() < text.size()) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return got == text;
}

// Processes other than this one that run with MERVANE_ROOT set to root.
int processesOfRoot(const std::string& root) {
    const std::string wanted = "MERVANE_ROOT=" + root;
    int count = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == getpid())
            continue;
        std::string environment =
            mvtest::readFile("/proc/" + std::string(entry->d_name) + "/environ");
        for (size_t at = 0; at < environment.size();) {
            size_t end = environment.find('\0', at);
            if (environment.compare(at, end - at, wanted) == 0) {
                ++count;
                break;
            }
            at = end == std::string::npos ? environment.size() : end + 1;
        }
    }
    closedir(proc);
    return count;
}

// Asks the service for its connection dump and answers the count it gives.
int dumpedConnections(const std::string& root) {
    const std::string path = root + "/run/REDODURODOR.IVE";
    unlink(path.c_str());
    if (!MvServiceSendControl("Echogate", 132, 5000))
        return -1;
    for (int i = 0; i < 500; ++i) {
        std::string dump = mvtest::readFile(path);
        size_t at = dump.find(" Connections.\n");
        if (at != std::string::npos) {
            size_t line = dump.rfind('\n', at);
            return std::atoi(dump.c_str() + (line == std::string::npos ? 0 : line + 1));
        }
        usleep(10000);
    }
    return -1;
}

class ServiceProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("MERVANE_ECHO_SERVICE_NAME");
        prepareRoot();
        port_ = mvtest::freePort();
    }
    void TearDown() override {
        // Never leave a service behind, whatever failed: also one that was
        // started but had not yet taken its run lock.
        DWORD pid = 0;
        for (const char* name : {"Echogate", "Postwarden"})
            if (MvServiceIsRunning(name, &pid) && pid != 0)
                kill(static_cast<pid_t>(pid), SIGKILL);
        mvtest::killProcessesOfRoot(root_.path());
        unsetenv("MERVANE_ECHO_SERVICE_NAME");
    }
    void installOnPort(const char* serviceKeyName) {
        ASSERT_EQ(run({"-install", "-silent"}), 0);
        mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\" + serviceKeyName + "\\Parameters",
                         "PortNo", static_cast<DWORD>(port_));
        mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\" + serviceKeyName + "\\Parameters",
                         "WorkerThreads", 2);
    }
    mvtest::TempRoot root_;
    int port_ = 0;
};

} // namespace

TEST_F(ServiceProgram, LifeCycleFromInstallToRemove) {
    // A setting written before the install does not pass for an installation.
    mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\Echogate\\Parameters", "WorkerThreads", 2);
    installOnPort("Echogate");
    std::string out, err;
    EXPECT_EQ(run({"-install"}, &out, &err), 214) << "installed twice";
    EXPECT_NE(err.find("The service is already installed"), std::string::npos);

    ASSERT_EQ(run({"-start"}, &out, &err), 0) << err;
    EXPECT_NE(out.find("The service is started"), std::string::npos);
    DWORD pid = 0;
    ASSERT_TRUE(MvServiceIsRunning("Echogate", &pid));

    // The port may open a moment after the run lock is taken.
    int a = -1;
    for (int i = 0; i < 100 && a < 0; ++i) {
        a = connectTo(port_);
        if (a < 0)
            usleep(50000);
    }
    ASSERT_GE(a, 0);
    EXPECT_TRUE(echoes(a, "hello\r\n"));
    int b = connectTo(port_);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(echoes(b, std::string(100000, 'x')));

    // A second instance and a second start name the service and its pid,
    // and exit as the table's "service already running".
    const std::string running =
        "Echogate: The service is already running (pid " + std::to_string(pid) + ")";
    EXPECT_EQ(run({}, &out, &err), 211) << "a second instance";
    EXPECT_NE(err.find(running), std::string::npos) << err;
    EXPECT_EQ(run({"-start"}, &out, &err), 211) << "a second start";
    EXPECT_NE(out.find(running), std::string::npos) << out;
    EXPECT_EQ(run({"-status"}, &out, &err), 0);
    EXPECT_NE(out.find("The service is running"), std::string::npos);

    ASSERT_TRUE(MvServiceSendControl("Echogate", 132, 5000));
    std::string dumpPath = root_.path() + "/run/REDODURODOR.IVE";
    std::string dump;
    for (int i = 0; i < 100; ++i) {
        dump = mvtest::readFile(dumpPath);
        if (dump.find("Connections.") != std::string::npos)
            break;
        usleep(20000);
    }
    // Each connection's line ends with the time text's own line feed and then
    // the line's, followed by what the service says of its session.
    const std::regex connection("Sock: [0-9]+, RemoteAddr: 127\\.0\\.0\\.1 SFCO: 1 CC: 0 InUse: 0 "
                                "NoOfOperation: 0 TarPit: 0 LastActive:"
                                "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\n\n"
                                "\tNo protocol Dump Routine\n");
    const std::regex whole("Mail Service Information Dump for Echogate\n={49}\n"
                           "((?:Sock: [^\n]*\n\n\t[^\n]*\n)*)={14}\n2 Connections\\.\n");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(dump, parts, whole)) << dump;
    std::string listed = parts[1].str();
    EXPECT_EQ(std::distance(std::sregex_iterator(listed.begin(), listed.end(), connection),
                            std::sregex_iterator()),
              2)
        << dump;

    // A user code is acknowledged before it is handled; the reference service
    // walks its connections under the list's lock for code 140, asking about
    // each, and the control thread is free for the next code afterwards.
    ASSERT_TRUE(MvServiceSendControl("Echogate", 140, 5000));
    unlink(dumpPath.c_str());
    ASSERT_TRUE(MvServiceSendControl("Echogate", 132, 5000));
    for (int i = 0; i < 100 && mvtest::readFile(dumpPath).find("Connections.") == std::string::npos;
         ++i)
        usleep(20000);
    EXPECT_NE(mvtest::readFile(dumpPath).find("2 Connections.\n"), std::string::npos);
    close(a);
    close(b);

    ASSERT_EQ(run({"-stop"}, &out, &err), 0) << err;
    EXPECT_FALSE(MvServiceIsRunning("Echogate", nullptr));
    EXPECT_TRUE(MvServiceWaitExit(pid, 0)) << "the process is gone";
    EXPECT_EQ(run({"-status"}, &out, &err), 213);
    EXPECT_NE(out.find("The service is stopped"), std::string::npos);
    EXPECT_EQ(run({"-stop"}, &out, &err), 213);
    EXPECT_EQ(run({"-update", "-silent"}), 0);
    EXPECT_EQ(run({"-remove"}, &out, &err), 0);
    EXPECT_EQ(run({"-remove"}, &out, &err), 212);
    mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\Echogate\\Parameters", "WorkerThreads", 2);
    EXPECT_EQ(run({"-update"}, &out, &err), 212) << "an update installs nothing";
    EXPECT_NE(err.find("The service is not installed"), std::string::npos);
}

TEST_F(ServiceProgram, CommandLineErrors) {
    std::string out, err;
    EXPECT_EQ(run({"-bogus"}, &out, &err), 87);
    EXPECT_NE(err.find("Unrecognised command line option"), std::string::npos);
    EXPECT_NE(out.find("Usage:\n"), std::string::npos);
    EXPECT_NE(out.find(" -install\n"), std::string::npos);
    EXPECT_EQ(run({"-start", "-stop"}, &out, &err), 87);
    EXPECT_NE(err.find("You must specify exactly one of the following:"), std::string::npos);
    EXPECT_EQ(run({"-version"}, &out, &err), 0);
    EXPECT_EQ(out.find("Version: "), 0u);
    EXPECT_EQ(run({"-install", "-silent"}, &out, &err), 0);
    EXPECT_EQ(out + err, "") << "-silent shows nothing";
    // Words act in their order: what comes before "-silent" still speaks.
    EXPECT_EQ(run({"-bogus", "-silent"}, &out, &err), 87);
    EXPECT_NE(err.find("Unrecognised command line option"), std::string::npos);
    EXPECT_EQ(run({"-silent", "-bogus"}, &out, &err), 87);
    EXPECT_EQ(out + err, "");
}

TEST_F(ServiceProgram, FailedStartEndsTheRunWithAnErrorStatus) {
    // Without the product key the configuration cannot be opened, so the
    // server does not start: the run ends, and says so in its status.
    ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, MV_PRODUCT_KEY), ERROR_SUCCESS);
    std::string out, err;
    EXPECT_EQ(run({}, &out, &err), 200) << err;
    EXPECT_NE(err.find("0x20000002"), std::string::npos) << err;
    EXPECT_FALSE(MvServiceIsRunning("Echogate", nullptr));
}

TEST_F(ServiceProgram, AStartWithoutTheAgentsKeySaysWhy) {
    installOnPort("Echogate");
    // The delivery agent's key is what every open of the configuration needs.
    ASSERT_EQ(
        RegDeleteTree(HKEY_LOCAL_MACHINE, (std::string(MV_SERVICES_KEY) + "\\Outbearer").c_str()),
        ERROR_SUCCESS);
    const std::string reason = "\"OpenMailServer\" failed with error: 1060 (0x00000424) "
                               "The specified service does not exist as an installed service.";
    std::string out, err;
    EXPECT_EQ(run({"-start"}, &out, &err), 201);
    EXPECT_NE(err.find(reason), std::string::npos) << err;
    EXPECT_NE(err.find("The service did not start"), std::string::npos) << err;

    // Run in the foreground: the reason on stderr, and the entry in the system log.
    const std::string socketPath = root_.path() + "/log.sock";
    int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(log, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("MERVANE_SYSLOG_SOCKET", socketPath.c_str(), 1);
    EXPECT_EQ(run({}, &out, &err), 200);
    EXPECT_NE(err.find(reason), std::string::npos) << err;
    std::string entries;
    char datagram[8192];
    for (ssize_t n; (n = recv(log, datagram, sizeof datagram, 0)) > 0;)
        entries.append(datagram, static_cast<size_t>(n)).append("\n");
    close(log);
    EXPECT_NE(entries.find("<19>"), std::string::npos) << entries;
    EXPECT_NE(entries.find(" Echogate["), std::string::npos) << entries;
    EXPECT_NE(entries.find(reason), std::string::npos) << entries;

    // No log daemon: the entry is not lost, it goes to stderr.
    setenv("MERVANE_SYSLOG_SOCKET", (root_.path() + "/no-daemon.sock").c_str(), 1);
    EXPECT_EQ(run({}, &out, &err), 200);
    unsetenv("MERVANE_SYSLOG_SOCKET");
    const std::regex entry("(^|\n)Echogate\\[\\d+\\]: Win32 API routine \"OpenMailServer\" failed");
    EXPECT_TRUE(std::regex_search(err, entry)) << err;
}

TEST_F(ServiceProgram, BurstPastTheDescriptorLimitRecovers) {
    installOnPort("Echogate");
    // The service inherits a small descriptor limit from its starter.
    constexpr int kLimit = 48;
    const std::string limit = std::to_string(kLimit);
    ASSERT_EQ(mvtest::runProgramWithin({"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit,
                                        echoProgram(), "-start", "-silent"},
                                       60000),
              0);
    int probe = -1;
    for (int i = 0; i < 100 && probe < 0; ++i) {
        probe = connectTo(port_);
        if (probe < 0)
            usleep(50000);
    }
    ASSERT_GE(probe, 0);
    close(probe);
    std::vector<int> burst;
    for (int i = 0; i < 100; ++i) {
        int fd = connectTo(port_);
        if (fd >= 0)
            burst.push_back(fd);
    }
    // Held until the service has no descriptor left: its listener meets the
    // limit with connections still waiting.
    DWORD pid = 0;
    ASSERT_TRUE(MvServiceIsRunning("Echogate", &pid) && pid != 0);
    auto descriptors = [&] {
        int count = 0;
        if (DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
            while (dirent* entry = readdir(folder))
                count += entry->d_name[0] != '.';
            closedir(folder);
        }
        return count;
    };
    bool limited = false;
    for (int i = 0; i < 600 && !limited; ++i) {
        limited = descriptors() >= kLimit;
        if (!limited)
            usleep(50000);
    }
    EXPECT_TRUE(limited);
    for (int fd : burst)
        close(fd);
    // Once the burst is gone the listener accepts and serves again.
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        int fd = connectTo(port_);
        if (fd >= 0) {
            served = echoes(fd, "after the burst\r\n");
            close(fd);
        }
        if (!served)
            usleep(100000);
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(run({"-stop", "-silent"}), 0);
}

TEST_F(ServiceProgram, HelmhubServiceControlDrivesTheSameService) {
    setenv("MERVANE_ECHO_SERVICE_NAME", "Postwarden", 1);
    installOnPort("Postwarden");
    ServerHandle* server = OpenMailServer(nullptr);
    ASSERT_NE(server, nullptr) << GetLastError();
    EXPECT_TRUE(IsMailServiceInstalled(server, "postwarden"));
    EXPECT_FALSE(IsMailServiceInstalled(server, "fetchgate")) << "never installed";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_FALSE(IsMailServiceInstalled(server, "Nosuchgate"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    DWORD state = 0;
    ASSERT_TRUE(GetMailServiceStatus(server, "Postwarden", &state));
    EXPECT_EQ(state, 1u);
    EXPECT_FALSE(StopMailService(server, "Postwarden"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_FALSE(StartMailService(server, "Nosuchgate"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    ASSERT_TRUE(StartMailService(server, "Postwarden")) << GetLastError();
    ASSERT_TRUE(GetMailServiceStatus(server, "Postwarden", &state));
    EXPECT_EQ(state, 4u);
    std::string out;
    EXPECT_EQ(run({"-status"}, &out), 0) << "the shell sees what Helmhub started";
    ASSERT_TRUE(StopMailService(server, "Postwarden")) << GetLastError();
    ASSERT_TRUE(GetMailServiceStatus(server, "Postwarden", &state));
    EXPECT_EQ(state, 1u);
    CloseMailServer(server);
}

TEST_F(ServiceProgram, StartFailsWhenItsPortIsTaken) {
    installOnPort("Echogate");
    // This process holds the port: the service can bind nothing there.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 8), 0);
    const std::string portText = "TCP port " + std::to_string(port_);

    std::string out, err;
    EXPECT_EQ(run({"-start"}, &out, &err), 201) << out << err;
    EXPECT_NE(err.find(portText), std::string::npos) << err;
    EXPECT_NE(err.find("The service did not start"), std::string::npos) << err;
    EXPECT_EQ(out.find("The service is started"), std::string::npos) << out;
    EXPECT_FALSE(MvServiceIsRunning("Echogate", nullptr));
    // The service reports its failed start before it has finished exiting.
    int left = processesOfRoot(root_.path());
    for (int i = 0; i < 100 && left != 0; ++i) {
        usleep(50 * 1000);
        left = processesOfRoot(root_.path());
    }
    EXPECT_EQ(left, 0) << "no service process is left";

    // Run in the foreground, the run ends at once with its status and reason.
    EXPECT_EQ(run({}, &out, &err), 200);
    EXPECT_NE(err.find(portText), std::string::npos) << err;
    EXPECT_NE(err.find("0x20000002"), std::string::npos) << err;
    close(holder);
}

// Connects to address:port within a second; true when the connection was taken.
bool reaches(const char* address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

TEST_F(ServiceProgram, ListensOnlyOnTheAddressItIsGiven) {
    installOnPort("Echogate");
    struct Restore {
        ~Restore() { setenv("MERVANE_LISTEN_ADDRESS", "127.0.0.1", 1); }
    } restore;
    // A value that is no dotted IPv4 address stops the start with the reason.
    for (const char* bad : {"localhost", "::1", "127.0.0.1 ", "127.1", "300.0.0.1"}) {
        setenv("MERVANE_LISTEN_ADDRESS", bad, 1);
        std::string out, err;
        EXPECT_EQ(run({}, &out, &err), 200) << bad;
        EXPECT_NE(
            err.find(std::string("MERVANE_LISTEN_ADDRESS \"") + bad + "\" is not an IPv4 address"),
            std::string::npos)
            << err;
    }
    setenv("MERVANE_LISTEN_ADDRESS", "127.0.0.2", 1);
    std::string out, err;
    ASSERT_EQ(run({"-start"}, &out, &err), 0) << err;
    bool up = false;
    for (int i = 0; i < 100 && !(up = reaches("127.0.0.2", port_)); ++i)
        usleep(50000);
    EXPECT_TRUE(up);
    EXPECT_FALSE(reaches("127.0.0.1", port_)) << "bound to the one address only";
    EXPECT_EQ(run({"-stop"}, &out, &err), 0) << err;
}

TEST_F(ServiceProgram, BurstOfSilentClientsIsAcceptedAtOnce) {
    // Clients of a server-speaks-first protocol connect and wait: every one
    // must reach the service, none may sit in a queue that overflowed.
    constexpr int kClients = 1000;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 4 * kClients) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4 * kClients);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    installOnPort("Echogate");
    std::string out, err;
    ASSERT_EQ(run({"-start"}, &out, &err), 0) << err;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        int fd = connectTo(port_);
        ASSERT_GE(fd, 0) << "client " << i;
        clients.push_back(fd);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int seen = 0;
    while ((seen = dumpedConnections(root_.path())) < kClients &&
           std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(seen, kClients);
    // And they are served.
    EXPECT_TRUE(echoes(clients.front(), "first\r\n"));
    EXPECT_TRUE(echoes(clients.back(), "last\r\n"));
    for (int fd : clients)
        close(fd);
    EXPECT_EQ(run({"-stop", "-silent"}), 0);
}

TEST_F(ServiceProgram, StopWithoutTheControlSocketStillStopsTheService) {
    installOnPort("Echogate");
    ASSERT_EQ(run({"-start", "-silent"}), 0);
    DWORD pid = 0;
    ASSERT_TRUE(MvServiceIsRunning("Echogate", &pid));
    ASSERT_EQ(unlink((root_.path() + "/run/Echogate.ctl").c_str()), 0);
    std::string out, err;
    EXPECT_EQ(run({"-stop"}, &out, &err), 0) << err;
    EXPECT_NE(out.find("The service is stopped"), std::string::npos) << out;
    EXPECT_FALSE(MvServiceIsRunning("Echogate", nullptr));
    EXPECT_TRUE(MvServiceWaitExit(pid, 0));
}

TEST_F(ServiceProgram, BootWaitIsStartPendingAndStopCancelsIt) {
    installOnPort("Echogate");
    const std::string program = echoProgram();
    const char* argv[] = {program.c_str(), "-boot", nullptr};
    ASSERT_TRUE(MvServiceSpawnDetached(program.c_str(), argv));
    DWORD booter = 0;
    for (int i = 0; i < 500 && !MvServiceIsBootPending("Echogate", &booter); ++i)
        usleep(10000);
    ASSERT_NE(booter, 0u);

    std::string out, err;
    EXPECT_EQ(run({"-status"}, &out, &err), 0);
    EXPECT_NE(out.find("Service start pending\n"), std::string::npos) << out;
    EXPECT_EQ(run({"-stop"}, &out, &err), 0) << err;
    EXPECT_NE(out.find("The service is stopped"), std::string::npos) << out;
    // The waiting restart is gone, so nothing starts the service later.
    EXPECT_TRUE(MvServiceWaitExit(booter, 5000));
    EXPECT_FALSE(MvServiceIsBootPending("Echogate", nullptr));
    EXPECT_FALSE(MvServiceIsRunning("Echogate", nullptr));
    EXPECT_EQ(run({"-status"}, &out, &err), 213);
}
