// A program run on another machine over ssh: the command line, a whole job in
// one start with its input streamed in and its output gathered, and a
// service's control verb; every wait bounded.
#include "platform/remote_program.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/registry_remote.h"
#include "platform/remote_command.h"

extern char** environ;

namespace {

int64_t nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Whether the child ends within ms (its status then in *status); it is left
// running when it does not.
bool endsWithin(pid_t pid, int64_t ms, int* status) {
    const int64_t end = nowMs() + ms;
    for (;;) {
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0 && errno != EINTR)
            return true; // not ours to wait for any more
        if (nowMs() >= end)
            return false;
        usleep(5000);
    }
}

// What a service's control verb may write: more ends the link, and the
// first part of it is kept.
constexpr size_t kCommandOutLimit = 1u << 20;
constexpr size_t kCommandOutKept = 64u << 10;

} // namespace

namespace {

// ssh's own log (-E, at -v): read as it grows, it tells whether ssh got as
// far as sending the command; its lines other than the debug ones are what
// ssh said, kept for the user.
class SshLog {
  public:
    // fd: the log file made for ssh's -E, read through this one descriptor
    // for the whole run (ssh appends to the same file by its name).
    explicit SshLog(int fd) : fd_(fd) {}
    ~SshLog() { ::close(fd_); }
    SshLog(const SshLog&) = delete;
    SshLog& operator=(const SshLog&) = delete;
    // Reads what ssh added since the last call.
    void readMore(MvRemoteRun* run) {
        char buffer[16384];
        for (;;) {
            ssize_t n = pread(fd_, buffer, sizeof buffer, static_cast<off_t>(at_));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            at_ += static_cast<size_t>(n);
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    if (line_.size() < kLineKept)
                        line_ += buffer[i];
                    continue;
                }
                takeLine(run);
                line_.clear();
            }
        }
    }
    // Takes a last line without its end.
    void finish(MvRemoteRun* run) {
        readMore(run);
        if (!line_.empty())
            takeLine(run);
        line_.clear();
    }

  private:
    static constexpr size_t kLineKept = 4096;
    void takeLine(MvRemoteRun* run) {
        std::string_view l(line_);
        if (l.substr(0, 6) == "debug1" || l.substr(0, 6) == "debug2" || l.substr(0, 6) == "debug3")
            run->sshLogRead = true;
        // The command's request, or a session asked of a master connection
        // (which sends it): from here on the command may have run there.
        if (l.find("Sending command") != std::string_view::npos ||
            l.find("mux_client") != std::string_view::npos)
            run->commandSent = true;
        if (l.substr(0, 5) == "debug" || l.substr(0, 8) == "OpenSSH_" ||
            l.substr(0, 17) == "Authenticated to " || l.substr(0, 12) == "Transferred:" ||
            l.substr(0, 17) == "Bytes per second:")
            return;
        if (run->sshSaid.size() + l.size() + 1 <= kMvRemoteErrKept) {
            run->sshSaid.append(l);
            run->sshSaid += '\n';
        }
    }
    int fd_;
    size_t at_ = 0;
    std::string line_;
};

// What a marked run adds to a plain one: its start line, looked for in the
// far stderr wherever it stands, before which no input is sent; and ssh's
// own log.
struct Marking {
    std::string startLine; // with its line end
    SshLog* log = nullptr;
};

// The far stderr before the start line, with the start line taken out
// wherever it comes (glued to a banner, after any amount of log-on
// messages); only a start line's length of it is held back undecided.
class StartFinder {
  public:
    explicit StartFinder(const std::string& line) : line_(line) {}
    // Passes on the bytes that are not the start line (to `keep`), and the
    // bytes after it (to `after`); true once it has come.
    template <class Keep> bool take(const char* data, size_t size, Keep keep, std::string* after) {
        held_.append(data, size);
        size_t at = held_.find(line_);
        if (at != std::string::npos) {
            keep(held_.data(), at);
            after->assign(held_, at + line_.size(), std::string::npos);
            held_.clear();
            return true;
        }
        size_t undecided = std::min(held_.size(), line_.size() - 1);
        keep(held_.data(), held_.size() - undecided);
        held_.erase(0, held_.size() - undecided);
        return false;
    }
    template <class Keep> void finish(Keep keep) {
        keep(held_.data(), held_.size());
        held_.clear();
    }

  private:
    const std::string& line_;
    std::string held_;
};

// Runs argv (ssh and its words) with input on its stdin and gathers its output.
LONG runSsh(std::vector<std::string>& argv, std::string_view input, size_t outLimit,
            MvRemoteRun* run, const Marking* marking = nullptr) {
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    // stdin is a socket: what ssh has not read of it can be told.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        return ERROR_BAD_NETPATH;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]})
            closeFd(*fd);
        return ERROR_BAD_NETPATH;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[1], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // This end keeps ssh's end of stdin open too, so that what ssh left
    // unread when it ended can be told (SIOCINQ) rather than thrown away.
    int farIn = in[1];
    closeFd(out[1]);
    closeFd(err[1]);
    if (rc != 0) {
        closeFd(in[0]);
        closeFd(in[1]);
        closeFd(out[0]);
        closeFd(err[0]);
        return ERROR_BAD_NETPATH;
    }
    int toFar = in[0], fromFar = out[0], errFar = err[0];
    fcntl(toFar, F_SETFL, fcntl(toFar, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    if (input.empty()) {
        shutdown(toFar, SHUT_WR);
        run->inputTaken = true;
    }
    // A marked run's input waits for its start line: until then whatever
    // reads it there (a log-on script, a shell in place of the far shell) is
    // not the far line, and must not get a secret. Once ssh has sent the
    // command, a start line that does not come within a time-out of silence
    // ends the input with nothing sent: a far shell reading commands from it
    // then ends, and a far tool that was only slow refuses for want of it.
    std::unique_ptr<StartFinder> finder;
    if (marking != nullptr)
        finder = std::make_unique<StartFinder>(marking->startLine);
    bool holding = marking != nullptr && !input.empty();
    int64_t sentSeenMs = -1; // when the log first showed the command sent
    size_t errKeptBefore = 0, errKeptAfter = 0;
    auto keepErr = [&](const char* data, size_t size) {
        size_t& kept = run->started ? errKeptAfter : errKeptBefore;
        size_t take = std::min(size, kMvRemoteErrKept - std::min(kept, kMvRemoteErrKept));
        run->err.append(data, take);
        kept += take;
        run->errDropped += size - take;
    };

    // Once the far output has ended, ssh should end at once: ssh's own
    // stderr then gets one time-out, as does its exit below. One that lingers
    // (a link dropped after the far program ended) tells nothing of how that
    // program ended, so its status is never taken for the program's.
    const int64_t lingerMs = mvremote::callTimeoutMs();
    const int64_t idleMs = 4 * lingerMs;
    const int64_t endMs = nowMs() + 20 * lingerMs;
    int64_t lastMoveMs = nowMs();
    bool cut = false;
    size_t errSeen = 0;
    char buffer[65536];
    while (fromFar >= 0 || errFar >= 0) {
        int64_t now = nowMs();
        if (holding) {
            marking->log->readMore(run);
            if (run->commandSent && sentSeenMs < 0)
                sentSeenMs = now;
            if (sentSeenMs >= 0 && now - std::max(lastMoveMs, sentSeenMs) >= lingerMs) {
                holding = false;
                run->inputWithheld = true;
                shutdown(toFar, SHUT_WR);
            }
        }
        int64_t left = std::min(lastMoveMs + (fromFar >= 0 ? idleMs : lingerMs), endMs) - now;
        if (left <= 0) {
            run->lingered = fromFar < 0;
            cut = true;
            break;
        }
        if (holding)
            left = std::min<int64_t>(left, 100);
        pollfd p[3];
        nfds_t n = 0;
        int outAt = -1, errAt = -1, inAt = -1;
        if (fromFar >= 0) {
            outAt = static_cast<int>(n);
            p[n++] = {fromFar, POLLIN, 0};
        }
        if (errFar >= 0) {
            errAt = static_cast<int>(n);
            p[n++] = {errFar, POLLIN, 0};
        }
        if (toFar >= 0 && !run->inputTaken && !holding && !run->inputWithheld) {
            inAt = static_cast<int>(n);
            p[n++] = {toFar, POLLOUT, 0};
        }
        int ready = poll(p, n, static_cast<int>(left > 60000 ? 60000 : left));
        if (ready < 0 && errno != EINTR) {
            cut = true;
            break;
        }
        if (ready <= 0)
            continue;
        if (inAt >= 0 && p[inAt].revents != 0) {
            ssize_t w = send(toFar, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (w > 0) {
                sent += static_cast<size_t>(w);
                lastMoveMs = nowMs();
                if (sent == input.size()) {
                    run->inputTaken = true;
                    shutdown(toFar, SHUT_WR);
                }
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                cut = true;
                break;
            }
        }
        for (int at : {outAt, errAt}) {
            if (at < 0 || p[at].revents == 0)
                continue;
            int& fd = at == outAt ? fromFar : errFar;
            ssize_t r = read(fd, buffer, sizeof buffer);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (r <= 0) {
                closeFd(fd);
                continue;
            }
            lastMoveMs = nowMs();
            run->heard = true;
            size_t got = static_cast<size_t>(r);
            if (at == outAt) {
                if (run->out.size() + got > outLimit) {
                    cut = true;
                    break;
                }
                run->out.append(buffer, got);
            } else {
                errSeen += got;
                if (finder != nullptr && !run->started) {
                    std::string after;
                    if (finder->take(buffer, got, keepErr, &after)) {
                        // A banner without a line end stays off the far tool's lines.
                        if (!run->err.empty() && run->err.back() != '\n')
                            run->err += '\n';
                        run->started = true;
                        holding = false;
                        keepErr(after.data(), after.size());
                    }
                } else {
                    keepErr(buffer, got);
                }
                if (errSeen > kMvRemoteErrLimit) {
                    cut = true;
                    break;
                }
            }
        }
        if (cut)
            break;
    }
    if (finder != nullptr && !run->started)
        finder->finish(keepErr);
    int status = 0;
    if (!cut && !endsWithin(pid, lingerMs, &status)) {
        run->lingered = true;
        cut = true;
    }
    if (cut) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    int unread = 0;
    run->inputRead = sent;
    if (ioctl(farIn, SIOCINQ, &unread) == 0 && unread > 0)
        run->inputRead = sent - std::min(sent, static_cast<size_t>(unread));
    closeFd(farIn);
    closeFd(toFar);
    closeFd(fromFar);
    closeFd(errFar);
    if (marking != nullptr)
        marking->log->finish(run);
    if (cut)
        return ERROR_UNEXP_NET_ERR;
    run->exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    return ERROR_SUCCESS;
}

// The far shell's marks around the program: one line on stderr before it
// starts, whatever ssh or the log-on wrote there before; one after its
// output on stdout with its status, so that line's coming means the output
// came whole (stdout and stderr travel apart). Both carry a word chosen
// for the run, which no output read before it could hold.
constexpr std::string_view kMark = "#mervane-far-run ";
// The far shell's command line stays well below what one argument may hold
// on either machine (128 KiB); a longer one comes on stdin.
constexpr size_t kOneLineLimit = 64u << 10;
// Ends the command text sent on stdin: the far shell runs only a whole one.
constexpr std::string_view kWholeMark = " #whole";

std::string runWord() {
    unsigned char bytes[8] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        uint64_t mixed = static_cast<uint64_t>(t.tv_nsec) ^
                         (static_cast<uint64_t>(t.tv_sec) << 20) ^
                         (static_cast<uint64_t>(getpid()) << 44);
        std::memcpy(bytes, &mixed, sizeof bytes);
    }
    static const char digits[] = "0123456789abcdef";
    std::string word;
    for (unsigned char b : bytes) {
        word += digits[b >> 4];
        word += digits[b & 15];
    }
    return word;
}

// A word the remote shell takes as it stands: in single quotes.
std::string quoted(std::string_view word) {
    std::string text = "'";
    for (char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// Takes out of out the end line (the mark, 1 to 3 digits and a line end)
// wherever it stands, and answers its status (-1 when there is none); what
// follows it, written there after the far shell ended (a log-on's wrapper),
// goes to *after.
int takeEndMark(std::string& out, const std::string& mark, std::string* after) {
    for (size_t start = out.find(mark); start != std::string::npos;
         start = out.find(mark, start + 1)) {
        size_t at = start + mark.size();
        int status = 0;
        size_t digits = 0;
        while (at < out.size() && digits < 4 && out[at] >= '0' && out[at] <= '9') {
            status = status * 10 + (out[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || status > 255 || at >= out.size() || out[at] != '\n')
            continue;
        after->assign(out, at + 1, std::string::npos);
        out.erase(start);
        return status;
    }
    return -1;
}

} // namespace

LONG MvRemoteProgram(const char* machine, const std::vector<std::string>& words,
                     std::string_view input, size_t outLimit, MvRemoteRun* run) {
    *run = MvRemoteRun{};
    std::vector<std::string> argv;
    if (!mvremote::remoteCommandLine(machine, words, &argv))
        return ERROR_BAD_NETPATH;
    return runSsh(argv, input, outLimit, run);
}

LONG MvRemoteMarkedProgram(const char* machine, const std::vector<std::string>& words,
                           std::string_view input, size_t outLimit, MvRemoteRun* run) {
    *run = MvRemoteRun{};
    const std::string word = runWord();
    const std::string startMark = std::string(kMark) + word + " started";
    const std::string endMark = std::string(kMark) + word + " ended ";
    // "env": the program, never a shell's built-in of that name ("alias").
    std::string command = "env";
    for (const std::string& w : words)
        command += " " + quoted(w);
    command += "; s=$?; printf '%s%s\\n' " + quoted(endMark) + " \"$s\"; exit \"$s\"";
    std::string line = "printf '%s\\n' " + quoted(startMark) + " >&2; ";
    std::string stdinText;
    if (line.size() + command.size() <= kOneLineLimit) {
        line += command;
    } else {
        // dd reads no byte past the command, so the program's own input follows it.
        stdinText = command + std::string(kWholeMark);
        line += "c=$(dd bs=1 count=" + std::to_string(stdinText.size()) +
                " 2>/dev/null) && case $c in *" + quoted(kWholeMark) +
                ") eval \"$c\" ;; esac; exit 1";
        stdinText += input;
        input = stdinText;
    }
    std::vector<std::string> argv;
    if (!mvremote::remoteCommandLine(machine, {}, &argv))
        return ERROR_BAD_NETPATH;
    argv.back() = line;
    // ssh's own log apart from the far stderr, in a file only this user
    // can read: how far ssh got is read there, never guessed from the far
    // side's words.
    const char* tmp = std::getenv("TMPDIR");
    std::string logPath =
        std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/mervane-ssh-XXXXXX";
    int logFd = mkostemp(logPath.data(), O_CLOEXEC);
    if (logFd < 0 && (logPath = "/tmp/mervane-ssh-XXXXXX", true))
        logFd = mkostemp(logPath.data(), O_CLOEXEC);
    if (logFd < 0)
        return ERROR_BAD_NETPATH;
    argv.insert(argv.end() - 3, {"-E", logPath, "-v"});
    SshLog log(logFd);
    Marking marking{startMark + "\n", &log};
    LONG rc = runSsh(argv, input, outLimit + endMark.size() + 8, run, &marking);
    unlink(logPath.c_str());
    // The end line is taken out even when the start line never came, so
    // the run's word is never shown; its status counts only after a start.
    int status = takeEndMark(run->out, endMark, &run->outAfter);
    if (run->started)
        run->farStatus = status;
    return rc;
}

namespace mvremote {

bool remoteCommandLine(const char* machine, const std::vector<std::string>& words,
                       std::vector<std::string>* argv) {
    std::string_view name = machine != nullptr ? machine : "";
    while (!name.empty() && name.front() == '\\')
        name.remove_prefix(1);
    if (!validHostName(name))
        return false;
    *argv = sshWords();
    for (const char* w : {"-o", "BatchMode=yes", "--"})
        argv->emplace_back(w);
    argv->emplace_back(name);
    std::string command;
    for (const std::string& w : words)
        command += (command.empty() ? "" : " ") + quoted(w);
    argv->push_back(command);
    return true;
}
} // namespace mvremote

LONG MvRemoteCommand(const char* machine, const std::vector<std::string>& words, std::string* out,
                     int* exitStatus) {
    out->clear();
    *exitStatus = -1;
    MvRemoteRun run;
    LONG rc = MvRemoteProgram(machine, words, "", kCommandOutLimit, &run);
    if (!run.err.empty()) {
        std::fwrite(run.err.data(), 1, run.err.size(), stderr);
        std::fflush(stderr);
    }
    if (rc != ERROR_SUCCESS)
        return rc;
    if (run.exitStatus == 255)
        return ERROR_BAD_NETPATH;
    run.out.resize(std::min(run.out.size(), kCommandOutKept));
    *out = std::move(run.out);
    *exitStatus = run.exitStatus;
    return ERROR_SUCCESS;
}
