// Run locks, control sockets and detached starts of the service programs.
#include "platform/service.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/names.h"
#include "platform/root.h"

extern char** environ;

namespace {

// A service name names files in the run folder: one safe component, short.
bool safeName(const char* name) {
    return MvIsSafeComponent(name) && std::strlen(name) <= 64;
}

bool runPath(const char* name, const char* suffix, std::string& path) {
    if (!safeName(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const char* run = MvGetRunDir();
    if (run == nullptr)
        return false;
    path = std::string(run) + "/" + name + suffix;
    return true;
}

bool socketAddress(const char* name, sockaddr_un& addr) {
    std::string path;
    if (!runPath(name, ".ctl", path))
        return false;
    if (path.size() >= sizeof addr.sun_path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Sends on a socket; a peer that went away is an error, never a SIGPIPE.
bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

namespace {

// Takes the lock file at path for this process and writes its pid there.
bool takeLockFile(const std::string& path, int* lockFd) {
    // A status probe holds a shared lock for an instant, and a holder that
    // stops unlinks the file before it lets go: both are waited out briefly,
    // so only a live holder refuses the lock.
    for (int attempt = 0;; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            SetLastErrorFromErrno();
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK && attempt < 50) {
                ::usleep(10 * 1000);
                continue;
            }
            SetLastError(err == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : Win32FromErrno(err));
            return false;
        }
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            ::close(fd); // locked a file its last holder had already unlinked
            if (attempt < 50)
                continue;
            SetLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
        char pid[32];
        int len = std::snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid, static_cast<size_t>(len), 0) != len) {
            SetLastErrorFromErrno();
            ::close(fd);
            return false;
        }
        *lockFd = fd;
        return true;
    }
}

void dropLockFile(const std::string& path, int lockFd) {
    // Truncate while still holding the lock so a reader never sees a stale pid.
    if (::ftruncate(lockFd, 0) != 0) {
    }
    if (!path.empty())
        ::unlink(path.c_str());
    ::close(lockFd);
}

// True when a process holds the lock file; *pid gets the pid it wrote.
bool lockHeld(const std::string& path, DWORD* pid) {
    if (pid != nullptr)
        *pid = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE);
        return false;
    }
    bool held = false;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        held = errno == EWOULDBLOCK;
    } else {
        ::flock(fd, LOCK_UN);
    }
    if (held && pid != nullptr) {
        char text[32] = {};
        ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        if (n > 0)
            *pid = static_cast<DWORD>(std::strtoul(text, nullptr, 10));
    }
    ::close(fd);
    if (!held)
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return held;
}

} // namespace

extern "C" BOOL MvServiceTakeRunLock(const char* name, int* lockFd) {
    std::string path;
    if (lockFd == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return runPath(name, ".pid", path) && takeLockFile(path, lockFd) ? TRUE : FALSE;
}

extern "C" void MvServiceDropRunLock(const char* name, int lockFd) {
    if (lockFd < 0)
        return;
    std::string path;
    runPath(name, ".pid", path);
    dropLockFile(path, lockFd);
}

extern "C" BOOL MvServiceIsRunning(const char* name, DWORD* pid) {
    std::string path;
    if (pid != nullptr)
        *pid = 0;
    return runPath(name, ".pid", path) && lockHeld(path, pid) ? TRUE : FALSE;
}

extern "C" BOOL MvServiceTakeBootLock(const char* name, int* lockFd) {
    std::string path;
    if (lockFd == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return runPath(name, ".boot", path) && takeLockFile(path, lockFd) ? TRUE : FALSE;
}

extern "C" void MvServiceDropBootLock(const char* name, int lockFd) {
    if (lockFd < 0)
        return;
    std::string path;
    runPath(name, ".boot", path);
    dropLockFile(path, lockFd);
}

extern "C" BOOL MvServiceIsBootPending(const char* name, DWORD* pid) {
    std::string path;
    if (pid != nullptr)
        *pid = 0;
    return runPath(name, ".boot", path) && lockHeld(path, pid) ? TRUE : FALSE;
}

extern "C" BOOL MvServiceSignalHolder(const char* name, BOOL boot, int signo, DWORD* pid) {
    std::string path;
    if (pid != nullptr)
        *pid = 0;
    if (!runPath(name, boot ? ".boot" : ".pid", path))
        return FALSE;
    DWORD holder = 0;
    if (!lockHeld(path, &holder))
        return FALSE;
    if (holder == 0) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    // Pin the process first, then see that it still holds the lock: a pid
    // whose holder died meanwhile and came back on another process is
    // never signalled.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(holder), 0));
    if (pidfd < 0) {
        SetLastError(errno == ESRCH ? ERROR_SERVICE_NOT_ACTIVE : Win32FromErrno(errno));
        return FALSE;
    }
    DWORD again = 0;
    bool same = lockHeld(path, &again) && again == holder;
    int rc =
        same ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0)) : -1;
    int err = errno;
    ::close(pidfd);
    if (!same) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    if (rc != 0) {
        SetLastError(err == EPERM   ? ERROR_ACCESS_DENIED
                     : err == ESRCH ? ERROR_SERVICE_NOT_ACTIVE
                                    : Win32FromErrno(err));
        return FALSE;
    }
    if (pid != nullptr)
        *pid = holder;
    return TRUE;
}

namespace {
// True while the process exists and is not a zombie.
bool processAlive(DWORD pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lu/stat", static_cast<unsigned long>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    // The state follows the command name, which is in parentheses.
    const char* close = std::strrchr(text, ')');
    return close == nullptr || close[1] == '\0' || (close[2] != 'Z' && close[2] != 'X');
}
} // namespace

extern "C" BOOL MvServiceWaitExit(DWORD pid, DWORD timeoutMs) {
    if (pid == 0)
        return TRUE;
    for (DWORD waited = 0;; waited += 20) {
        if (!processAlive(pid))
            return TRUE;
        if (waited >= timeoutMs) {
            SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
            return FALSE;
        }
        ::usleep(20 * 1000);
    }
}

namespace {

constexpr const char* kStartStatusVariable = "MERVANE_START_STATUS_FD";

// Forks twice so that the program belongs to no caller (nobody has to reap
// it) and runs in a session of its own; keepFd (or -1) stays open in it.
BOOL spawnDetached(const char* program, const char* const* argv, char* const* envp, int keepFd) {
    // The status pipe carries the exec error back; it closes on a successful exec.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    pid_t child = ::fork();
    if (child < 0) {
        SetLastErrorFromErrno();
        ::close(status[0]);
        ::close(status[1]);
        return FALSE;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on: the caller may have threads.
        ::close(status[0]);
        ::setsid();
        // The service inherits none of the caller's descriptors: a caller's
        // pipe would otherwise stay open as long as the service runs.
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        if (keepFd >= 0)
            ::fcntl(keepFd, F_SETFD, 0);
        pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2)
                ::close(null);
        }
        ::execve(program, const_cast<char* const*>(argv), envp);
        int err = errno;
        ssize_t ignored = ::write(status[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(status[1]);
    int childStatus = 0;
    while (::waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    do {
        n = ::read(status[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(status[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        SetLastError(Win32FromErrno(err));
        return FALSE;
    }
    if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

bool validSpawn(const char* program, const char* const* argv) {
    if (program == nullptr || program[0] != '/' || argv == nullptr || argv[0] == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

} // namespace

extern "C" BOOL MvServiceSpawnDetached(const char* program, const char* const* argv) {
    if (!validSpawn(program, argv))
        return FALSE;
    return spawnDetached(program, argv, environ, -1);
}

extern "C" BOOL MvServiceSpawnDetachedWithStatus(const char* program, const char* const* argv,
                                                 int* statusFd) {
    if (!validSpawn(program, argv) || statusFd == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *statusFd = -1;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // The write end must not land on a standard descriptor, which the
    // started program gets as /dev/null.
    if (pipeFds[1] < 3) {
        int moved = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 3);
        ::close(pipeFds[1]);
        pipeFds[1] = moved;
    }
    if (pipeFds[1] < 0) {
        SetLastErrorFromErrno();
        ::close(pipeFds[0]);
        return FALSE;
    }
    // The program's environment: the caller's, with the pipe's number.
    std::string variable = std::string(kStartStatusVariable) + "=" + std::to_string(pipeFds[1]);
    std::vector<char*> envp;
    const size_t nameLength = std::strlen(kStartStatusVariable);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, kStartStatusVariable, nameLength) != 0 || (*e)[nameLength] != '=')
            envp.push_back(*e);
    envp.push_back(variable.data());
    envp.push_back(nullptr);
    BOOL ok = spawnDetached(program, argv, envp.data(), pipeFds[1]);
    DWORD error = GetLastError();
    ::close(pipeFds[1]);
    if (!ok) {
        ::close(pipeFds[0]);
        SetLastError(error);
        return FALSE;
    }
    *statusFd = pipeFds[0];
    return TRUE;
}

extern "C" BOOL MvServiceReadStartStatus(int statusFd, DWORD timeoutMs, char* said,
                                         DWORD saidSize) {
    std::string text;
    DWORD outcome = ERROR_SERVICE_REQUEST_TIMEOUT;
    const uint64_t deadline = GetTickCount64() + timeoutMs;
    char buffer[1024];
    for (;;) {
        const uint64_t now = GetTickCount64();
        if (now >= deadline)
            break;
        pollfd p{statusFd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, 60000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        ssize_t n = ::read(statusFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            outcome = ERROR_SERVICE_SPECIFIC_ERROR; // the run ended
            break;
        }
        const void* nul = std::memchr(buffer, '\0', static_cast<size_t>(n));
        size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - buffer)
                                       : static_cast<size_t>(n);
        if (text.size() < 65536)
            text.append(buffer, length);
        if (nul != nullptr) {
            outcome = ERROR_SUCCESS;
            break;
        }
    }
    if (said != nullptr && saidSize > 0) {
        size_t length = std::min<size_t>(text.size(), saidSize - 1);
        std::memcpy(said, text.data(), length);
        said[length] = '\0';
    }
    if (outcome != ERROR_SUCCESS) {
        SetLastError(outcome);
        return FALSE;
    }
    return TRUE;
}

extern "C" int MvServiceTakeStartStatus(void) {
    const char* text = std::getenv(kStartStatusVariable);
    if (text == nullptr)
        return -1;
    char* end = nullptr;
    long fd = std::strtol(text, &end, 10);
    ::unsetenv(kStartStatusVariable);
    struct stat st {};
    // Only a pipe given to us is written to; a stray number is ignored.
    if (end == text || *end != '\0' || fd < 3 || fd > 65535 ||
        ::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode))
        return -1;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

extern "C" BOOL MvServiceRequestStop(const char* name, DWORD* pid) {
    if (pid != nullptr)
        *pid = 0;
    // A waiting restart ends first, so it cannot start the service afterwards.
    DWORD booter = 0;
    bool cancelled = MvServiceSignalHolder(name, TRUE, SIGTERM, &booter) != FALSE;
    if (cancelled)
        MvServiceWaitExit(booter, 5000);
    else if (GetLastError() == ERROR_ACCESS_DENIED)
        return FALSE;
    DWORD service = 0;
    if (!MvServiceIsRunning(name, &service)) {
        if (GetLastError() == ERROR_ACCESS_DENIED)
            return FALSE;
        if (cancelled)
            return TRUE;
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    if (!MvServiceSendControl(name, MV_SERVICE_CONTROL_STOP, 5000)) {
        // A service that took the code and refused it has answered; one
        // whose socket is gone or refuses connections is asked by signal,
        // through the run lock's holder.
        if (GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
            return FALSE;
        if (!MvServiceSignalHolder(name, FALSE, SIGTERM, nullptr) &&
            GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
            return FALSE;
    }
    if (pid != nullptr)
        *pid = service;
    return TRUE;
}

extern "C" BOOL MvServiceSendControl(const char* name, DWORD code, DWORD timeoutMs) {
    sockaddr_un addr{};
    if (!socketAddress(name, addr))
        return FALSE;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !writeAll(fd, &code, sizeof code)) {
        int err = errno;
        ::close(fd);
        SetLastError(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED
                                                   : ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeoutMs == INFINITE ? -1 : static_cast<int>(timeoutMs));
    } while (ready < 0 && errno == EINTR);
    char ack = 0;
    bool answered = ready > 0 && ::read(fd, &ack, 1) == 1;
    ::close(fd);
    if (!answered || ack != 'A') {
        SetLastError(answered && ack == 'D' ? ERROR_ACCESS_DENIED
                     : ready == 0           ? ERROR_SERVICE_REQUEST_TIMEOUT
                                            : ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        return FALSE;
    }
    return TRUE;
}

extern "C" int MvServiceControlListen(const char* name) {
    sockaddr_un addr{};
    if (!socketAddress(name, addr))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    // Only the run lock's holder gets here, so a socket file left over from a
    // process that died is stale and may go.
    ::unlink(addr.sun_path);
    // The socket file gets its mode after bind (a umask change would reach
    // every thread); the run folder is the owner's alone, so nobody else can
    // reach it in between.
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0)
        rc = ::chmod(addr.sun_path, 0600);
    if (rc != 0 || ::listen(fd, 8) != 0) {
        SetLastErrorFromErrno();
        ::close(fd);
        return -1;
    }
    return fd;
}

extern "C" BOOL MvServiceControlAccept(int listenFd, DWORD* code, int* senderFd) {
    int fd;
    do {
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != 0 && cred.uid != ::geteuid())) {
        char denied = 'D'; // the sender learns why, rather than guess at a dead service
        ::send(fd, &denied, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A sender gets a short time to say its code; the service never hangs on it.
    pollfd p{fd, POLLIN, 0};
    DWORD value = 0;
    size_t got = 0;
    while (got < sizeof value) {
        int ready = ::poll(&p, 1, 2000);
        if (ready < 0 && errno == EINTR)
            continue;
        ssize_t n =
            ready > 0 ? ::read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got) : -1;
        if (n <= 0) {
            ::close(fd);
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        got += static_cast<size_t>(n);
    }
    *code = value;
    *senderFd = fd;
    return TRUE;
}

extern "C" void MvServiceControlAck(int senderFd) {
    if (senderFd < 0)
        return;
    char ack = 'A';
    writeAll(senderFd, &ack, 1);
    ::close(senderFd);
}

extern "C" void MvServiceControlClose(const char* name, int listenFd) {
    sockaddr_un addr{};
    if (listenFd >= 0)
        ::close(listenFd);
    if (socketAddress(name, addr))
        ::unlink(addr.sun_path);
}
