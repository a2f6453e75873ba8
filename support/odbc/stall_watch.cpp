// The watchdog that shuts a stalled database call's socket down, and finding that socket.
#include "support/odbc/stall_watch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mvodbc::stall {
namespace {

using Clock = std::chrono::steady_clock;

struct Watch {
    int socket;
    Clock::time_point deadline;
    std::atomic<bool>* fired;
};

// One thread for the process, started at the first watch. The object is
// never destroyed: the thread may still wait on it while the process exits.
class Watchdog {
  public:
    uint64_t arm(int socket, Clock::time_point deadline, std::atomic<bool>* fired) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        uint64_t id = ++next_;
        bool earliest = std::none_of(watches_.begin(), watches_.end(),
                                     [&](const auto& w) { return w.second.deadline <= deadline; });
        watches_.emplace(id, Watch{socket, deadline, fired});
        if (earliest)
            wake_.notify_one();
        return id;
    }

    void disarm(uint64_t id) {
        std::lock_guard<std::mutex> guard(lock_);
        watches_.erase(id);
    }

  private:
    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            if (watches_.empty()) {
                wake_.wait(guard);
                continue;
            }
            auto first = std::min_element(watches_.begin(), watches_.end(), [](auto& a, auto& b) {
                return a.second.deadline < b.second.deadline;
            });
            // A copy: the watch may be disarmed (erased) while this waits.
            Clock::time_point deadline = first->second.deadline;
            if (Clock::now() < deadline) {
                wake_.wait_until(guard, deadline);
                continue;
            }
            // Under the lock: the owner's Disarm waits, so the copy is still open.
            shutdown(first->second.socket, SHUT_RDWR);
            first->second.fired->store(true);
            watches_.erase(first);
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::map<uint64_t, Watch> watches_;
    uint64_t next_ = 0;
    bool started_ = false;
};

Watchdog& watchdog() {
    static Watchdog* dog = new Watchdog;
    return *dog;
}

bool connectedStream(int fd) {
    int type = 0, listening = 0;
    socklen_t size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return false;
    size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 0)
        return false;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

} // namespace

SocketList ListSockets() {
    SocketList sockets;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return sockets;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        struct stat st {};
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir) ||
            fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockets.emplace_back(static_cast<int>(fd), st.st_ino);
    }
    closedir(dir);
    std::sort(sockets.begin(), sockets.end());
    return sockets;
}

int NewSocket(const SocketList& before) {
    std::pair<int, ino_t> found{-1, 0};
    for (const auto& socket : ListSockets()) {
        if (std::binary_search(before.begin(), before.end(), socket) ||
            !connectedStream(socket.first))
            continue;
        if (found.first >= 0)
            return -2;
        found = socket;
    }
    if (found.first < 0)
        return -1;
    int copy = fcntl(found.first, F_DUPFD_CLOEXEC, 0);
    struct stat st {};
    if (copy >= 0 && (fstat(copy, &st) != 0 || st.st_ino != found.second)) {
        // Closed and reused in between: not the driver's any more.
        close(copy);
        return -2;
    }
    return copy;
}

uint64_t Arm(int socket, Clock::time_point deadline, std::atomic<bool>* fired) {
    if (socket < 0)
        return 0;
    return watchdog().arm(socket, deadline, fired);
}

void Disarm(uint64_t id) {
    if (id != 0)
        watchdog().disarm(id);
}

} // namespace mvodbc::stall
