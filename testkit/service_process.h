/*
 * service_process.h - a service program run in the foreground for a test,
 * a raw line client to talk to it, and the checks its output must pass
 * (tests only).
 *
 * ServiceProcess spawns the program with its standard output and error
 * appended to a log file, and kills it (SIGKILL) when the object goes unless
 * stop, kill or waitExit has reaped it. LineClient connects to a loopback
 * port (from another loopback address when asked) with TCP_NODELAY and a
 * receive time-out, and reads CR LF lines or counted bytes; the protocol
 * fixtures add their reply shapes on top. Nothing here is thread-safe.
 */
#ifndef MERVANE_TESTKIT_SERVICE_PROCESS_H
#define MERVANE_TESTKIT_SERVICE_PROCESS_H

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

extern char** environ;

namespace mvtest {

class ServiceProcess {
  public:
    ServiceProcess() = default;
    ~ServiceProcess() { kill(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Spawns program with no arguments; false when it cannot be started.
    bool start(const std::string& program, const std::string& logPath) {
        kill();
        logPath_ = logPath;
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            pid_ = -1;
        return rc == 0;
    }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    const std::string& logPath() const { return logPath_; }
    std::string output() const { return logPath_.empty() ? std::string() : readFile(logPath_); }

    // Waits up to ms for the program to end by itself; true once reaped, with
    // its exit status (-1 when a signal ended it) in *status.
    bool waitExit(int ms, int* status = nullptr, int* tookMs = nullptr) {
        if (pid_ <= 0)
            return false;
        for (int waited = 0;; waited += kPollMs) {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                pid_ = -1;
                if (status != nullptr)
                    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                if (tookMs != nullptr)
                    *tookMs = waited;
                return true;
            }
            if (waited >= ms)
                return false;
            usleep(kPollMs * 1000);
        }
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // SIGTERM, then SIGKILL after ms; answers the exit status, -1 when it had
    // to be killed or was not running. *tookMs: how long the exit took.
    int stop(int ms, int* tookMs = nullptr) {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, SIGTERM);
        int status = -1;
        if (waitExit(ms, &status, tookMs))
            return status;
        kill();
        return -1;
    }

  private:
    static constexpr int kPollMs = 25;
    pid_t pid_ = -1;
    std::string logPath_;
};

class LineClient {
  public:
    explicit LineClient(int port, const char* from = nullptr, int timeoutSeconds = 20) {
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
        timeout(timeoutSeconds);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~LineClient() {
        if (fd_ >= 0)
            close(fd_);
    }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void timeout(int seconds) {
        timeval tv{seconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // False when the peer stopped taking bytes.
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Ends the sending half; the replies can still be read.
    void finish() { shutdown(fd_, SHUT_WR); }
    // One line with its CR LF; "" when the connection ended or timed out.
    std::string line() {
        for (;;) {
            size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string out = buffer_.substr(0, lf + 1);
                buffer_.erase(0, lf + 1);
                return out;
            }
            if (!fill())
                return "";
        }
    }
    // The next count bytes as they come (an IMAP literal's); fewer when the
    // connection ended or timed out.
    std::string bytes(size_t count) {
        while (buffer_.size() < count && fill()) {
        }
        std::string out = buffer_.substr(0, count);
        buffer_.erase(0, out.size());
        return out;
    }
    // Everything until the server closes (bounded by the receive time-out).
    std::string rest() {
        while (fill()) {
        }
        std::string out;
        out.swap(buffer_);
        return out;
    }
    // True when the server closed the connection (nothing more to read).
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
    bool fill() {
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    std::string buffer_;
};

// No sanitizer report in a service's output. A leak whose report names
// toleratedFrame (a pool the exit has already destroyed) does not count.
inline bool sanitizerClean(const std::string& output, const char* toleratedFrame = nullptr) {
    if (output.find("ERROR: AddressSanitizer") != std::string::npos)
        return false;
    if (output.find("runtime error") != std::string::npos)
        return false;
    for (size_t at = output.find(" leak of "); at != std::string::npos;
         at = output.find(" leak of ", at + 1)) {
        size_t end = output.find("\n\n", at);
        if (toleratedFrame == nullptr ||
            output.substr(at, end - at).find(toleratedFrame) == std::string::npos)
            return false;
    }
    return true;
}

// Runs python3 on a script written into dir; answers its standard output.
// Without status, a non-zero exit fails the test with the script's errors.
inline std::string runPython(const std::string& dir, const std::string& script,
                             std::vector<std::string> args = {}, int* status = nullptr,
                             int timeoutMs = 120000) {
    std::string path = dir + "/script.py";
    writeFile(path, script);
    args.insert(args.begin(), {"/usr/bin/python3", path});
    std::string out, err;
    int rc = runProgramWithin(args, timeoutMs, &out, &err);
    if (status != nullptr)
        *status = rc;
    else
        EXPECT_EQ(0, rc) << err;
    return out;
}

} // namespace mvtest

#endif
