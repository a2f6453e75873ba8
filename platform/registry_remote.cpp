/*
 * registry_remote.cpp - the link to another machine's hive: one ssh child
 * running `mvreg --serve` per machine, shared by the keys opened through it.
 *
 * Guarantees: one request at a time on a link (Turn); every call waits at
 * most a call's time-out for its whole answer, and an answer out of bounds,
 * a failure or a stall loses the link (its ssh ended at once, nothing held
 * on either side); a lost link starts again on a later call; the far end's
 * stderr reaches ours up to 64 KiB. Requests about the far machine itself
 * (facts, a mailbox's folder set aside) are refused by a far end that
 * predates them, never misread.
 */
#include "platform/registry_remote_link.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "platform/remote_command.h"

extern char** environ;

namespace mvremote {

// A lost link is started again on a later call, not sooner than this after
// the loss (the calls between answer ERROR_UNEXP_NET_ERR at once).
constexpr int64_t kReviveMs = 5000;

std::mutex linksLock;
std::map<std::string, Link*> links; // live links by machine

int64_t nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int callTimeoutMs() {
    const char* env = std::getenv("MERVANE_REMOTE_TIMEOUT");
    long seconds = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return seconds > 0 && seconds <= 86400 ? static_cast<int>(seconds * 1000) : 30000;
}

// How long a listing's snapshot answers for the keys opened from it:
// MERVANE_REMOTE_CACHE_SECONDS, else 3.
int64_t snapshotMs() {
    const char* env = std::getenv("MERVANE_REMOTE_CACHE_SECONDS");
    long seconds = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return seconds > 0 && seconds <= 3600 ? static_cast<int64_t>(seconds) * 1000 : 3000;
}

void endChild(Link* link) {
    if (link->fd >= 0) {
        ::close(link->fd);
        link->fd = -1;
    }
    if (link->child > 0) {
        // ssh ends when its input does; one stuck on a dead network is ended.
        int status = 0;
        for (int waited = 0;; ++waited) {
            pid_t done = waitpid(link->child, &status, WNOHANG);
            if (done != 0 && !(done < 0 && errno == EINTR))
                break;
            if (waited == 200)
                kill(link->child, SIGKILL);
            usleep(10000);
        }
        link->child = -1;
    }
}

// The link is unusable from now on: its child is ended at once, so a stalled
// ssh holds nothing on either side.
void lose(Link* link) {
    link->lost = true;
    link->lostMs = nowMs();
    link->batches.clear();
    link->held.clear();
    link->holding = false;
    link->owed = 0;
    link->known.clear();
    if (link->depth > 0 && link->farGroup && link->broken == ERROR_SUCCESS)
        link->broken = ERROR_UNEXP_NET_ERR;
    if (link->fd >= 0)
        shutdown(link->fd, SHUT_RDWR);
    if (link->child > 0)
        kill(link->child, SIGKILL);
}

// The ssh command's words: MERVANE_SSH split on blanks, else "ssh".
std::vector<std::string> sshWords() {
    std::vector<std::string> words;
    const char* env = std::getenv("MERVANE_SSH");
    std::string_view rest = env != nullptr ? env : "";
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \t");
        words.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end);
    }
    if (words.empty())
        words.emplace_back("ssh");
    return words;
}

// Copies a far end's stderr to ours until it ends: its first kStderrBytes,
// then a note, then nothing (a far end cannot flood the tool's output).
constexpr size_t kStderrBytes = 64u << 10;
void passStderr(int fd) {
    size_t passed = 0;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t take =
            std::min(static_cast<size_t>(n), kStderrBytes - std::min(passed, kStderrBytes));
        if (take > 0 && !MvWriteAll(2, buffer, take))
            take = 0;
        if (passed < kStderrBytes && passed + static_cast<size_t>(n) >= kStderrBytes) {
            static const char note[] = "\n[the remote machine's further messages are left out]\n";
            MvWriteAll(2, note, sizeof note - 1);
        }
        passed += static_cast<size_t>(n);
    }
    ::close(fd);
}

LONG start(Link* link, std::string_view machine) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return ERROR_BAD_NETPATH;
    std::vector<std::string> words = sshWords();
    for (const char* w : {"-o", "BatchMode=yes", "--"})
        words.emplace_back(w);
    words.emplace_back(machine);
    words.emplace_back("mvreg");
    words.emplace_back("--serve");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // What the far end says on stderr reaches ours, up to a bound.
    int errs[2] = {-1, -1};
    if (pipe2(errs, O_CLOEXEC) == 0)
        posix_spawn_file_actions_adddup2(&actions, errs[1], 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    link->fd = fds[0];
    if (errs[1] >= 0) {
        ::close(errs[1]);
        if (rc == 0)
            std::thread(passStderr, errs[0]).detach();
        else
            ::close(errs[0]);
    }
    if (rc != 0) {
        endChild(link);
        return ERROR_BAD_NETPATH;
    }
    link->child = pid;
    std::string greeting;
    if (mvwire::readFrame(link->fd, &greeting, 64, callTimeoutMs()) != 1 ||
        (greeting != mvwire::kWireGreeting && greeting != mvwire::kWireGreetingV3 &&
         greeting != mvwire::kWireGreetingV2 && greeting != mvwire::kWireGreetingV1)) {
        lose(link);
        endChild(link);
        return ERROR_BAD_NETPATH;
    }
    // A far end of version 3 would apply a group without checking its
    // reads: it is spoken to as one of version 2 (the group open there from
    // its first read, its writers waiting a bounded time).
    link->version = greeting == mvwire::kWireGreeting     ? 4
                    : greeting == mvwire::kWireGreetingV1 ? 1
                                                          : 2;
    return ERROR_SUCCESS;
}

// Sends a request and reads its answer; the answer's code, or
// ERROR_UNEXP_NET_ERR (the link is then lost for good: a failure, a frame out
// of bounds or no whole answer within the call's time-out). Call with `turn`
// held.
LONG exchangeBody(Link* link, const std::string& request, std::string* answer) {
    if (link->lost)
        return ERROR_UNEXP_NET_ERR;
    int timeout = callTimeoutMs();
    int got = mvwire::writeFrame(link->fd, request, timeout) ? 1 : 0;
    // The answers to closes sent before come first.
    for (; got == 1 && link->owed > 0; --link->owed)
        got = mvwire::readFrame(link->fd, answer, mvwire::kMaxFrame, timeout);
    if (got == 1)
        got = mvwire::readFrame(link->fd, answer, mvwire::kMaxFrame, timeout);
    if (got != 1 || answer->size() < 4) {
        lose(link);
        // The far end closed (a dropped connection): the next call may start
        // a new one at once; one that stalls or misbehaves waits a while.
        if (got == 0)
            link->lostMs = 0;
        return ERROR_UNEXP_NET_ERR;
    }
    mvwire::Reader r(*answer);
    return static_cast<LONG>(r.u32());
}

LONG exchange(Link* link, const mvwire::Writer& request, std::string* answer) {
    return exchangeBody(link, request.body(), answer);
}

// Starts a lost link again, at most once in kReviveMs: its keys open again on
// the new session as they are next used; a change group open at the loss
// stays failed until it ends.
LONG revive(Link* link) {
    if (!link->lost && link->fd >= 0) {
        // Between calls the other side says nothing: anything readable now
        // is its end (ssh gone with a dropped connection), found without
        // failing a call, so a new session is started at once.
        // Answers to closes that came meanwhile are taken first.
        pollfd p{link->fd, POLLIN, 0};
        while (link->owed > 0 && poll(&p, 1, 0) > 0) {
            std::string skip;
            int got = mvwire::readFrame(link->fd, &skip, mvwire::kMaxFrame, callTimeoutMs());
            if (got != 1) {
                lose(link);
                if (got != 0)
                    return ERROR_UNEXP_NET_ERR;
                link->lostMs = 0;
                break;
            }
            --link->owed;
        }
        if (!link->lost && link->owed > 0)
            return ERROR_SUCCESS;
        if (!link->lost && poll(&p, 1, 0) == 0)
            return ERROR_SUCCESS;
        // Bytes where none are due: a far end speaking out of turn, whose
        // answers can no longer be matched to requests.
        char c = 0;
        bool spoke = !link->lost && recv(link->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        lose(link);
        if (spoke)
            return ERROR_UNEXP_NET_ERR;
        link->lostMs = 0;
    }
    if (!link->lost)
        return ERROR_SUCCESS;
    if (nowMs() - link->lostMs < kReviveMs)
        return ERROR_UNEXP_NET_ERR;
    endChild(link);
    if (start(link, link->host) != ERROR_SUCCESS) {
        lose(link);
        return ERROR_UNEXP_NET_ERR;
    }
    link->lost = false;
    ++link->session;
    ++link->generation;
    link->batches.clear();
    return ERROR_SUCCESS;
}

mvwire::Writer op(mvwire::Op which, uint32_t handle) {
    mvwire::Writer w;
    w.u8(which).u32(handle);
    return w;
}

bool validHostName(std::string_view name) {
    if (name.empty() || name.size() > 253 || name.front() == '-')
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

LONG connect(std::string_view machine, Link** out) {
    *out = nullptr;
    if (!validHostName(machine))
        return ERROR_BAD_NETPATH;
    std::string folded = mvreg::fold(machine);
    std::lock_guard<std::mutex> hold(linksLock);
    auto found = links.find(folded);
    if (found != links.end()) {
        // A lost link is started again at once when asked for anew.
        std::lock_guard<std::mutex> turn(found->second->turn);
        found->second->lostMs = 0;
        if (revive(found->second) != ERROR_SUCCESS)
            return ERROR_BAD_NETPATH;
        ++found->second->users;
        *out = found->second;
        return ERROR_SUCCESS;
    }
    Link* link = new Link;
    link->machine = folded;
    link->host = std::string(machine);
    LONG rc = start(link, machine);
    if (rc != ERROR_SUCCESS) {
        delete link;
        return rc;
    }
    link->users = 1;
    links[folded] = link;
    *out = link;
    return ERROR_SUCCESS;
}

void retain(Link* link) {
    std::lock_guard<std::mutex> hold(linksLock);
    ++link->users;
}

void release(Link* link) {
    {
        std::lock_guard<std::mutex> hold(linksLock);
        if (--link->users > 0)
            return;
        auto found = links.find(link->machine);
        if (found != links.end() && found->second == link)
            links.erase(found);
    }
    endChild(link);
    delete link;
}

LONG seal(Link* link, bool sealing, std::string_view in, std::string* out) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    mvwire::Writer request;
    request.u8(sealing ? mvwire::kSeal : mvwire::kUnseal).text(in);
    return withAnswer(link, request, [&](mvwire::Reader& r) { *out = r.text(mvwire::kMaxData); });
}

namespace {
// A request about the other machine itself: a server that predates it ends
// the session on it, which reads as a link its far end closed at once
// (ERROR_NOT_SUPPORTED when `asking` is true: the request changes nothing).
LONG machineRequest(Link* link, const mvwire::Writer& request, bool asking, std::string* answer) {
    if (link->version < 2)
        return ERROR_NOT_SUPPORTED;
    settle(link);
    if (!asking)
        ++link->generation;
    LONG rc = exchange(link, request, answer);
    if (asking && rc == ERROR_UNEXP_NET_ERR && link->lost && link->lostMs == 0)
        return ERROR_NOT_SUPPORTED;
    return rc;
}
} // namespace

LONG machineFacts(Link* link, std::string facts[4]) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    mvwire::Writer request;
    request.u8(mvwire::kMachineFacts).u32(0);
    std::string answer;
    LONG rc = machineRequest(link, request, true, &answer);
    if (rc != ERROR_SUCCESS)
        return rc;
    mvwire::Reader r(answer);
    r.u32();
    for (int i = 0; i < 4; ++i)
        facts[i] = r.text(mvwire::kMaxData);
    if (!r.ok() || !r.atEnd()) {
        lose(link);
        return ERROR_UNEXP_NET_ERR;
    }
    return ERROR_SUCCESS;
}

LONG destroyMailboxAside(Link* link, bool check, std::string_view domain, std::string_view name,
                         DWORD reason) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    mvwire::Writer request;
    request.u8(mvwire::kDestroyMailboxAside)
        .u32(0)
        .u8(check ? 1 : 0)
        .text(domain)
        .text(name)
        .u32(reason);
    std::string answer;
    // Callers check first: a link lost during the destroy itself is a loss
    // whose outcome is unknown, never a server that predates the request.
    return machineRequest(link, request, check, &answer);
}

} // namespace mvremote
