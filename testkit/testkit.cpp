// Private roots, plug-in folders, files, ports, child processes and hive values for tests.
#include "testkit/testkit.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <random>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mervane.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/tree.h"

// Gives tests an isolated place to run: throwaway folders and roots, ports, child programs with
// captured output, and registry values under the product key. TempRoot and PluginFolder change
// process-wide state (the current root and environment variables), so the order in which they are
// made and destroyed matters. The child-process helpers share one runner with an optional time
// limit, while the processes of a root are found again through the environment recorded in /proc.
// The registry helpers build on setValue and readValue, and the writing ones report failures as
// fatal gtest assertions, which end only the helper and not the test that called it.
extern char** environ;

namespace mvtest {

std::string buildDir() {
    // An empty variable counts as unset, so the compiled-in folder is used for both.
    if (const char* env = std::getenv("MERVANE_BUILD_DIR"); env && *env)
        return env;
    return MERVANE_BUILD_DIR;
}

std::string binDir() {
    return buildDir() + "/bin";
}

std::string makeTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mervane-test-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so it needs a writable, NUL-terminated
    // copy of the pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

void removeTree(const std::string& path) {
    // An empty path, as from a folder that was never made, removes nothing.
    if (path.empty())
        return;
    MvRemoveTree(path.c_str(), MV_TREE_BEST_EFFORT);
}

// A file that cannot be opened reads as "", just like an empty one. Copying to the end of the
// stream, rather than asking for a size first, also suits /proc files, which report a size of 0.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Joins the matching files in the order readdir gives them, which is not sorted, with nothing
// between them. A folder that cannot be opened gives "".
std::string readFilesStartingWith(const std::string& folder, const std::string& prefix) {
    std::string all;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name).rfind(prefix, 0) == 0)
                all += readFile(folder + "/" + entry->d_name);
        closedir(dir);
    }
    return all;
}

TempRoot::TempRoot() {
    // Services a test starts listen on loopback only, never on the CI
    // machine's network (a test that wants another address sets its own).
    setenv("MERVANE_LISTEN_ADDRESS", "127.0.0.1", 0);
    // Must be read before MvSetRoot replaces it: the destructor puts it back, so nested roots
    // unwind correctly when destroyed in reverse order.
    previous_ = MvGetRoot();
    path_ = makeTempDir();
    MvSetRoot(path_.c_str());
}

TempRoot::~TempRoot() {
    MvSetRoot(previous_.c_str());
    // The variable's presence alone keeps the tree, even with an empty value.
    if (std::getenv("MERVANE_KEEP_TEST_ROOT") == nullptr)
        removeTree(path_);
}

PluginFolder::PluginFolder(const std::vector<std::string>& plugins) {
    path_ = makeTempDir();
    for (const std::string& name : plugins)
        add(name);
    // Set last, so a plug-in that cannot be linked throws before the environment has changed.
    setenv("MERVANE_PLUGIN_DIR", path_.c_str(), 1);
}

// Links the plug-in from the build's lib folder, or from the test plug-in folder where it is not
// there. With asName the link gets another name: add("x", "y") makes y.so point to x.so, so one
// plug-in can appear several times. A name already in the folder makes symlink fail, and this
// throws.
void PluginFolder::add(const std::string& plugin, const std::string& asName) {
    std::string file = plugin + ".so";
    std::string target = buildDir() + "/lib/" + file;
    if (access(target.c_str(), F_OK) != 0)
        target = std::string(MERVANE_TEST_PLUGIN_DIR) + "/" + file;
    std::string link = path_ + "/" + (asName.empty() ? file : asName + ".so");
    if (symlink(target.c_str(), link.c_str()) != 0)
        throw std::runtime_error("cannot link plug-in " + target);
}

PluginFolder::~PluginFolder() {
    // The variable is removed, not set back to an earlier value, so a folder made before this one
    // is no longer pointed to.
    unsetenv("MERVANE_PLUGIN_DIR");
    removeTree(path_);
}

namespace {

// The kernel hands ports from its local range to every outgoing connection,
// so a port it picked for us can be taken by some client before the service
// binds it. Ports are drawn below that range instead, and each is claimed
// with a lock held until this process ends, so parallel tests never share one.
int portRangeStart() {
    int low = 0, high = 0;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // 0 tells freePort to let the kernel choose. The 4096 floor also keeps freePort's span
    // positive, as its lowest port is then 2048.
    if (!(range >> low >> high) || low < 4096)
        return 0;
    return low;
}

bool portBindable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Binding to every address also catches a port that is in use on just one of them.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

bool claimPort(int port) {
    const char* folder = "/tmp/mervane-test-ports";
    // The umask can strip bits from mkdir's mode, so whoever creates the folder sets them again;
    // other users' tests must be able to add their files here.
    if (mkdir(folder, 01777) == 0)
        chmod(folder, 01777);
    std::string name = std::string(folder) + "/" + std::to_string(port);
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // The lock belongs to this open of the file, so a second claim of the same port fails even
    // within this process. LOCK_NB makes a taken port fail at once, so that freePort can draw
    // another.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true; // the descriptor stays open: the claim lasts as long as the process
}

// Binds port 0 on loopback and reads back what the kernel chose. The port is released on return
// and not claimed, so this is the fallback; -1 means none was obtained.
int kernelPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

} // namespace

int freePort() {
    int start = portRangeStart();
    if (start == 0)
        return kernelPort();
    // With a range starting at 32768, low is 20768 and span 12000, so draws run from 20768 to
    // 32767. With a start of 16384 or less, low is 2048.
    int low = start > 16384 ? start - 12000 : 2048, span = start - low;
    // Static, so later calls continue the sequence; the process id and clock make test processes
    // started together draw different ports.
    static std::mt19937 pick(
        static_cast<unsigned>(getpid()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 500; ++attempt) {
        int port = low + static_cast<int>(pick() % static_cast<unsigned>(span));
        // The bind test comes first, so no lock file is opened or held for a port some other
        // program already uses.
        if (portBindable(port) && claimPort(port))
            return port;
    }
    return kernelPort();
}

int runProgram(const std::vector<std::string>& argv, std::string* out, std::string* err) {
    // A negative limit means waiting as long as it takes.
    return runProgramWithin(argv, -1, out, err);
}

// Runs argv[0] as a path, without a PATH search, and collects both outputs. Returns the exit code,
// 128 plus the signal number if a signal ended it, or -1 if it could not be started. A program
// killed at the limit gives 128 + 9 = 137, and the output read until then is still handed back.
int runProgramWithin(const std::vector<std::string>& argv, int timeoutMs, std::string* out,
                     std::string* err) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe ends out of the child, apart from the copies dup2 makes as
    // descriptors 1 and 2.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the reads below would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    std::string o, e;
    if (rc == 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        int open = 2;
        char buf[4096];
        // Both pipes are polled together, because a child blocked on a full error pipe would never
        // finish its output. The loop ends when each has reached end of file, which also waits for
        // any descendants that still hold them.
        while (open > 0) {
            int wait = -1;
            if (timeoutMs >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // A remainder under one millisecond rounds down to 0 and counts as expired.
                if (left.count() <= 0) {
                    kill(pid, SIGKILL);
                    break;
                }
                wait = static_cast<int>(left.count());
            }
            int ready = poll(fds, 2, wait);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    // poll ignores a negative descriptor, so the finished pipe no longer wakes it;
                    // the real descriptor is closed after the loop.
                    fds[i].fd = -1;
                    --open;
                } else {
                    (i == 0 ? o : e).append(buf, static_cast<size_t>(n));
                }
            }
        }
    }
    close(outPipe[0]);
    close(errPipe[0]);
    if (out)
        *out = o;
    if (err)
        *err = e;
    if (rc != 0)
        return -1;
    int status = 0;
    if (timeoutMs >= 0) {
        // The pipes may close before the program ends: the limit holds here too.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        pid_t done;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            usleep(10000);
        if (done == 0)
            kill(pid, SIGKILL);
        // Waits for the killed child too, so that no zombie is left and status holds how it ended.
        if (done <= 0)
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
    } else {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Looks at the environment each process was started with; a later setenv in that process is not
// reliably seen. The whole entry must match, so root /tmp/a does not find a process of /tmp/ab.
// The calling process is left out, and one whose environment cannot be read is not found.
std::vector<pid_t> processesOfRoot(const std::string& root) {
    std::vector<pid_t> found;
    std::string wanted = "MERVANE_ROOT=" + root;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == getpid())
            continue;
        std::string env = readFile(std::string("/proc/") + entry->d_name + "/environ");
        std::istringstream items(env);
        // Entries in environ are separated by NUL bytes, not newlines.
        for (std::string item; std::getline(items, item, '\0');)
            if (item == wanted) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
    }
    closedir(proc);
    return found;
}

void killProcessesOfRoot(const std::string& root) {
    // An empty root would match every process with an empty MERVANE_ROOT.
    if (root.empty())
        return;
    // Scans again after each round, since a process may have started another between the listing
    // and the kill. Gives up quietly after 250 rounds of 20 ms, about 5 seconds plus the scans.
    for (int round = 0; round < 250; ++round) {
        std::vector<pid_t> left = processesOfRoot(root);
        if (left.empty())
            return;
        for (pid_t pid : left)
            kill(pid, SIGKILL);
        usleep(20000);
    }
}

std::string productKey(const std::string& sub) {
    return sub.empty() ? std::string(MV_PRODUCT_KEY) : std::string(MV_PRODUCT_KEY) + "\\" + sub;
}

void createKey(const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                            KEY_ALL_ACCESS, nullptr, &key, nullptr))
        << path;
    RegCloseKey(key);
}

bool keyExists(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

void setValue(const std::string& path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                            KEY_ALL_ACCESS, nullptr, &key, nullptr))
        << path;
    LONG rc = RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size);
    // Closed before the assertion, which returns from the function on failure.
    RegCloseKey(key);
    ASSERT_EQ(ERROR_SUCCESS, rc) << path << " " << name;
}

void setString(const std::string& path, const char* name, const std::string& text) {
    // The size includes the terminating NUL: "abc" is stored as 4 bytes.
    setValue(path, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

void setDword(const std::string& path, const char* name, DWORD value) {
    setValue(path, name, REG_DWORD, &value, sizeof value);
}

void enableEveryLoggingFlag() {
    for (const char* flag :
         {"ServerStartStop", "ServerRetryAll", "ServerChangeConfiguration", "OperationProtocol",
          "OperationReceivedData", "OperationTransmittedData", "OperationReceivedSummary",
          "OperationTransmittedSummary", "OperationNetworkConnection", "OperationDNSTransaction",
          "OperationDialup", "ErrorGeneral", "ErrorFailure", "ErrorAuthentication", "ErrorNetwork",
          "ErrorFile", "ErrorDNS", "ErrorDialup"})
        setDword(productKey("Logging"), flag, 1);
}

// Returns the raw bytes, or an empty string on failure; only found tells a missing value from an
// empty one. Both found and type may be null.
std::string readValue(const std::string& path, const char* name, bool* found, DWORD* type) {
    if (found)
        *found = false;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    std::string data;
    DWORD size = 0;
    // Without a buffer this call only asks for the size.
    LONG rc = RegQueryValueEx(key, name, nullptr, type, nullptr, &size);
    // A value rewritten between the two calls may have grown: ask again.
    while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
        data.resize(size);
        rc = RegQueryValueEx(key, name, nullptr, type, reinterpret_cast<BYTE*>(data.data()), &size);
        if (rc == ERROR_SUCCESS)
            break;
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return {};
    if (found)
        *found = true;
    // Cuts the buffer to what was read, as the value may have shrunk since its size was asked.
    data.resize(size);
    return data;
}

std::string readString(const std::string& path, const char* name, bool* found) {
    std::string data = readValue(path, name, found);
    // Drops the stored NUL and whatever follows; data without one is returned whole.
    return data.substr(0, data.find('\0'));
}

DWORD readDword(const std::string& path, const char* name, bool* found) {
    std::string data = readValue(path, name, found);
    DWORD value = 0;
    // A value of another size gives 0, though found is still true.
    if (data.size() == sizeof value)
        std::memcpy(&value, data.data(), sizeof value);
    return value;
}

void seedServer(const std::vector<std::string>& services, const char* defaultDomain) {
    createKey(MV_PRODUCT_KEY);
    for (const std::string& service : services)
        createKey(std::string(MV_SERVICES_KEY) + "\\" + service);
    // Null leaves the value unset, while "" stores an empty string.
    if (defaultDomain != nullptr)
        setString(MV_PRODUCT_KEY, "DefaultDomainName", defaultDomain);
    setDword(MV_PRODUCT_KEY, "RegistryFormatVersion", 3);
    // As scripts/run seeds a fresh root: a transaction is bounded.
    setDword(MV_PRODUCT_KEY, "MaxSmtpRecipients", 1000);
}

std::string aliasTableExport(int count) {
    std::string table = "# mvreg export, format 1\nkey HKLM\\" MV_PRODUCT_KEY "\\Aliases\n";
    for (int i = 1; i <= count; ++i)
        table += "key HKLM\\" MV_PRODUCT_KEY "\\Aliases\\" + std::to_string(i) +
                 "\nvalue \"Alias\" sz \"a" + std::to_string(i) +
                 "@example.test\"\nvalue \"MappedTo\" sz \"t@example.test\"\n";
    return table;
}

void replaceWithGarbage(const std::string& file) {
    writeFile(file + ".new", std::string(8192, 'g'));
    // The rename swaps the name in one step, so a process with the old file open keeps the old
    // contents rather than seeing them overwritten.
    rename((file + ".new").c_str(), file.c_str());
    // The side files belong to the replaced contents, so they go as well.
    unlink((file + "-wal").c_str());
    unlink((file + "-shm").c_str());
}

// Writes a shell script that stands in for ssh and points MERVANE_SSH at it. It takes the log file
// from -E, skips other words up to "--", then drops that and the host: "-E log -- far cmd" leaves
// cmd as $1 for body. The log gets the lines of a successful login before body runs; body can call
// refuse to replace them with an error and exit with 255. Body's commands use root as their root
// and find this build's programs first. Root stands in single quotes, so it must not contain one.
void useFakeSsh(const std::string& dir, const std::string& root, const std::string& body) {
    writeFile(dir + "/ssh",
              "#!/bin/sh\nSSH_LOG=/dev/null\n"
              "while [ $# -gt 0 ]; do case $1 in -E) SSH_LOG=$2; shift 2 ;; --) shift 2; break ;; "
              "*) shift ;; esac; done\n"
              "printf 'debug1: Connecting to far [127.0.0.1] port 22.\\nAuthenticated to far "
              "([127.0.0.1]:22) using \"publickey\".\\ndebug1: Sending command: %s\\n' \"$1\" "
              ">> \"$SSH_LOG\"\n"
              "refuse() { printf 'debug1: Connecting to far [127.0.0.1] port 22.\\n%s\\n' \"$1\" "
              "> \"$SSH_LOG\"; exit 255; }\n"
              "export MERVANE_ROOT='" +
                  root + "' PATH='" + binDir() + "':\"$PATH\"\n" + body + "\n");
    chmod((dir + "/ssh").c_str(), 0755);
    setenv("MERVANE_SSH", (dir + "/ssh").c_str(), 1);
}

} // namespace mvtest
