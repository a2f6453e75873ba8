// Configured command lines run through /bin/sh -c: own process group,
// time-out, exit status.
#include "services/framework/command_runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Three public entry points funnel into RunShellCommandUntil, the first two only filling in the
// missing descriptors. It prepares the child's descriptors, signals and process group, spawns the
// shell, writes the input and closes that pipe, then leaves the waiting to waitUntil. A false
// answer from there leads to killing the group and reaping the child, so the result is complete on
// return. ShellStartFailure turns the Error of a run that never started into log wording.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second call on the same variable do nothing, and lets descriptors that
// were never opened pass through.
void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Waits for the child until the deadline or until cancelFd (when not -1) is
// readable (*cancelled set); true when it was reaped.
bool waitUntil(pid_t child, Clock::time_point deadline, int cancelFd, int* status,
               bool* cancelled) {
    // With neither a deadline nor a cancel descriptor there is nothing else to watch, so one
    // blocking wait is enough.
    if (deadline == Clock::time_point::max() && cancelFd < 0) {
        pid_t done;
        while ((done = ::waitpid(child, status, 0)) < 0 && errno == EINTR) {
        }
        return done == child;
    }
    // A pidfd turns readable when the child ends, which lets one poll watch both the child and
    // cancelFd.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    for (;;) {
        // Asked before the deadline is checked, so a child that has already ended is reaped
        // normally even when no time is left.
        pid_t done = ::waitpid(child, status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) {
            closeFd(pidfd);
            return done == child;
        }
        int64_t left = INT64_MAX;
        if (deadline != Clock::time_point::max())
            left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                       .count();
        if (left <= 0) {
            closeFd(pidfd);
            return false;
        }
        pollfd p[2] = {{pidfd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        // The cap also keeps the value within int when left is INT64_MAX. With 2500 ms left and no
        // event, the polls last about 1000, 1000 and 500 ms.
        int slice = static_cast<int>(std::min<int64_t>(left, 1000));
        if (pidfd < 0) {
            p[0].fd = -1; // kernels without pidfd: looked at again soon
            slice = std::min(slice, 10);
        }
        int ready = ::poll(p, 2, slice);
        // poll skips negative descriptors, so a cancelFd of -1 never reports here. Any event
        // counts, a hang-up included.
        if (ready > 0 && p[1].revents != 0) {
            *cancelled = true;
            closeFd(pidfd);
            return false;
        }
    }
}

} // namespace

bool RunShellCommand(const std::string& command, const std::string* input, int outputFd,
                     int64_t timeoutMs, ShellResult* result) {
    return RunShellCommandSplit(command, input, outputFd, outputFd, timeoutMs, result);
}

bool RunShellCommandSplit(const std::string& command, const std::string* input, int outputFd,
                          int errorFd, int64_t timeoutMs, ShellResult* result) {
    return RunShellCommandUntil(command, input, outputFd, errorFd, timeoutMs, -1, result);
}

bool RunShellCommandUntil(const std::string& command, const std::string* input, int outputFd,
                          int errorFd, int64_t timeoutMs, int cancelFd, ShellResult* result) {
    *result = ShellResult{};
    int in[2] = {-1, -1};
    // Close-on-exec keeps the child from inheriting the pipe's writing end, which would stop it
    // from ever seeing end of input. The dup2 copy made on descriptor 0 stays open across the
    // exec.
    if (input != nullptr && ::pipe2(in, O_CLOEXEC) != 0) {
        result->Error = errno;
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input != nullptr)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errorFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errorFd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own group, so a time-out ends whatever the command started.
    posix_spawnattr_setpgroup(&attributes, 0);
    // A signal mask and ignored signals survive exec, so without these settings the command would
    // inherit those of the calling thread and process.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // posix_spawn applies only the attributes whose flags are set here.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    char sh[] = "sh";
    char dashC[] = "-c";
    std::string line = command;
    char* argv[] = {sh, dashC, line.data(), nullptr};
    pid_t child = -1;
    int rc = ::posix_spawn(&child, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    closeFd(in[0]);
    // posix_spawn returns the error number itself. A command the shell cannot find is no failure
    // here: the shell starts and exits with 127.
    if (rc != 0) {
        closeFd(in[1]);
        result->Error = rc;
        return false;
    }
    result->Started = true;
    if (input != nullptr) {
        // Short inputs (a password) fit the pipe; a command that does not
        // read them simply leaves them there.
        const char* data = input->data();
        size_t left = input->size();
        int flags = ::fcntl(in[1], F_GETFL);
        ::fcntl(in[1], F_SETFL, flags | O_NONBLOCK);
        // On a non-blocking descriptor a full pipe ends the loop instead of stalling the caller
        // before the deadline is even set.
        while (left > 0) {
            ssize_t n = ::write(in[1], data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            data += n;
            left -= static_cast<size_t>(n);
        }
        // Closing the writing end gives the command its end of input.
        closeFd(in[1]);
    }
    int status = 0;
    auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                  : Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool cancelled = false;
    if (!waitUntil(child, deadline, cancelFd, &status, &cancelled)) {
        result->TimedOut = !cancelled;
        result->Cancelled = cancelled;
        ::kill(-child, SIGKILL);
        // The child is still unreaped when its group is signalled, so its pid, which is also the
        // group's id, cannot have been reused.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return true;
    }
    // After "exit 3" this stores 3; death by a signal leaves the initial -1.
    if (WIFEXITED(status))
        result->ExitStatus = WEXITSTATUS(status);
    return true;
}

std::string ShellStartFailure(int error) {
    switch (error) {
    case E2BIG:
        return "arg list too big";
    case ENOENT:
        return "command-line interpreter missing";
    case EACCES:
    case ENOEXEC:
        return "command-line interpreter not executable";
    case ENOMEM:
        return "insufficient memory";
    default:
        // For example EAGAIN, 11 on Linux, gives "11".
        return std::to_string(error);
    }
}
