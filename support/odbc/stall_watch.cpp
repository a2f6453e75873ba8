// The watchdog that shuts a stalled database call's socket down, and finding that socket.
#include "support/odbc/stall_watch.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <set>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace mvodbc::stall {
namespace {

using Clock = std::chrono::steady_clock;

// One armed call. The watchdog borrows the socket and the flag and never closes or frees them, so
// both must stay valid until the watch is disarmed.
struct Watch {
    int socket;
    Clock::time_point deadline;
    std::atomic<bool>* fired;
};

// One thread for the process, started at the first watch. The object is
// never destroyed: the thread may still wait on it while the process exits.
class Watchdog {
  public:
    // Ids start at 1, which leaves 0 free for Arm to mean that nothing is watched.
    uint64_t arm(int socket, Clock::time_point deadline, std::atomic<bool>* fired) {
        std::lock_guard<std::mutex> guard(lock_);
        // The new thread first needs lock_, which is held here, so it cannot look at the map
        // before this watch is in it.
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        uint64_t id = ++next_;
        // The thread sleeps until the earliest deadline, so it needs waking only when the new one
        // comes first. With deadlines at 10 and 20 seconds, a new one at 12 is picked up when the
        // thread wakes at 10, while one at 5 must notify. An empty map also notifies, since the
        // thread then waits with no time limit.
        bool earliest = std::none_of(watches_.begin(), watches_.end(),
                                     [&](const auto& w) { return w.second.deadline <= deadline; });
        watches_.emplace(id, Watch{socket, deadline, fired});
        if (earliest)
            wake_.notify_one();
        return id;
    }

    // Once this returns, the thread no longer touches the socket or the flag, so the owner must
    // call it before closing the one or destroying the other. An id that has already fired is gone
    // from the map and erasing it does nothing. No wake is needed: the thread wakes at the old
    // deadline, finds nothing due and waits again.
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
            // The map is ordered by id, not by deadline, so the earliest has to be searched for.
            auto first = std::min_element(watches_.begin(), watches_.end(), [](auto& a, auto& b) {
                return a.second.deadline < b.second.deadline;
            });
            // A copy: the watch may be disarmed (erased) while this waits.
            Clock::time_point deadline = first->second.deadline;
            // Waiting gives up the lock, so watches may come and go meanwhile and the iterator may
            // be stale. Each wake, spurious ones included, therefore starts again from the top.
            if (Clock::now() < deadline) {
                wake_.wait_until(guard, deadline);
                continue;
            }
            // Under the lock: the owner's Disarm waits, so the copy is still open.
            shutdown(first->second.socket, SHUT_RDWR);
            // The shutdown acts on the connection itself, not on one descriptor, so a driver
            // blocked on its own descriptor wakes too. It may wake before this store, but an owner
            // that disarms first and then reads the flag sees it set, because the lock is held
            // across both.
            first->second.fired->store(true);
            // Without the erase the expired deadline would stay the earliest and the loop would
            // spin on it.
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

// The inodes of the sockets connections hold copies of: another connect to
// the same server must not take them.
std::mutex claimedLock;
// Use the set only with claimedLock held. The inode is the key because it is the same for the
// driver's descriptor and its copy, while their numbers differ.
std::set<ino_t>& claimed() {
    static auto* inodes = new std::set<ino_t>;
    return *inodes;
}

// An IPv4 address as IPv6 writes it (::ffff:a.b.c.d) compares as IPv4.
sockaddr_storage plain(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6)
        return address;
    const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&six.sin6_addr))
        return address;
    sockaddr_storage four{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(four);
    v4.sin_family = AF_INET;
    v4.sin_port = six.sin6_port;
    // The IPv4 part is the last four of the sixteen bytes, hence offset 12. Address and port are
    // in network byte order in both forms, so neither is converted.
    std::memcpy(&v4.sin_addr, six.sin6_addr.s6_addr + 12, 4);
    return four;
}

// Compares family, port and address alone. Comparing the whole structures would let padding, flow
// label or scope id make equal peers differ. Families other than IPv4 and IPv6 never match.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    sockaddr_storage x = plain(a), y = plain(b);
    if (x.ss_family != y.ss_family)
        return false;
    if (x.ss_family == AF_INET) {
        const auto &p = reinterpret_cast<const sockaddr_in&>(x),
                   &q = reinterpret_cast<const sockaddr_in&>(y);
        return p.sin_port == q.sin_port && p.sin_addr.s_addr == q.sin_addr.s_addr;
    }
    if (x.ss_family == AF_INET6) {
        const auto &p = reinterpret_cast<const sockaddr_in6&>(x),
                   &q = reinterpret_cast<const sockaddr_in6&>(y);
        return p.sin6_port == q.sin6_port &&
               std::memcmp(&p.sin6_addr, &q.sin6_addr, sizeof p.sin6_addr) == 0;
    }
    return false;
}

// The addresses a TCP server's name stands for.
std::vector<sockaddr_storage> resolve(const Server& server) {
    // A failed lookup gives an empty list, and then no TCP socket matches the server.
    std::vector<sockaddr_storage> out;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(server.host.c_str(), server.port.c_str(), &hints, &list) != 0)
        return out;
    for (addrinfo* at = list; at != nullptr; at = at->ai_next) {
        if (at->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        sockaddr_storage address{};
        std::memcpy(&address, at->ai_addr, at->ai_addrlen);
        out.push_back(address);
    }
    freeaddrinfo(list);
    return out;
}

// A unix-domain server: its socket's path, or a socket in that folder named
// for the port (".s.PGSQL.5432" style) when the host is a folder.
bool unixPeerMatches(const std::string& path, const Server& server) {
    // Example: host "/run/db/" with port 5432 is trimmed to "/run/db", and "/run/db/.s.PGSQL.5432"
    // matches: a slash follows the folder, no further slash comes after it, and the name ends in
    // ".5432".
    if (path == server.host)
        return true;
    std::string folder = server.host;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
        path[folder.size()] != '/' || path.find('/', folder.size() + 1) != std::string::npos)
        return false;
    // The leading dot makes the whole number count, so port 432 does not match a socket named for
    // 5432.
    std::string suffix = "." + server.port;
    return !server.port.empty() && path.size() > suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether fd is a connected stream socket whose peer is the server's.
bool toServer(int fd, const Server& server, const std::vector<sockaddr_storage>& addresses) {
    int type = 0, listening = 0;
    socklen_t size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return false;
    // getsockopt writes the size back, so it is set again before the second call.
    size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 0)
        return false;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return false;
    if (peer.ss_family == AF_UNIX) {
        const auto& un = reinterpret_cast<const sockaddr_un&>(peer);
        // The kernel's length bounds the path, which need not end in a NUL. An unnamed or abstract
        // socket comes out as an empty path and is refused below.
        size_t pathLength =
            length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
        std::string path(un.sun_path, strnlen(un.sun_path, pathLength));
        return !server.host.empty() && server.host.front() == '/' && !path.empty() &&
               unixPeerMatches(path, server);
    }
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const sockaddr_storage& a) { return sameAddress(a, peer); });
}

// Trims blanks around a connect string's key or value.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

// Returns pairs of descriptor and inode, sorted because NewSocket searches an earlier list by
// bisection. The list is empty when the folder cannot be opened.
SocketList ListSockets() {
    SocketList sockets;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return sockets;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        struct stat st {};
        // Skips "." and "..", which are not numbers, and the descriptor opendir itself is using.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir) ||
            fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockets.emplace_back(static_cast<int>(fd), st.st_ino);
    }
    closedir(dir);
    std::sort(sockets.begin(), sockets.end());
    return sockets;
}

// When several keys name the host, or one is repeated, the last in the text wins.
Server ServerOf(std::string_view text) {
    Server server;
    std::string socketPath;
    size_t at = 0;
    while (at < text.size()) {
        size_t equals = text.find('=', at);
        size_t end = text.find(';', at);
        // A piece without "=" is skipped. In "Foo;Port=5432" the semicolon at 3 comes before the
        // equals sign at 8, so parsing resumes at 4.
        if (equals == std::string_view::npos || (end != std::string_view::npos && end < equals)) {
            at = end == std::string_view::npos ? text.size() : end + 1;
            continue;
        }
        std::string_view key = trim(text.substr(at, equals - at));
        std::string value;
        size_t from = equals + 1;
        while (from < text.size() && text[from] == ' ')
            ++from;
        if (from < text.size() && text[from] == '{') {
            // A braced value: "}}" is a "}", the first lone "}" ends it.
            size_t i = from + 1;
            for (; i < text.size(); ++i) {
                if (text[i] == '}') {
                    if (i + 1 < text.size() && text[i + 1] == '}') {
                        value += '}';
                        ++i;
                        continue;
                    }
                    break;
                }
                value += text[i];
            }
            // The search starts at the closing brace, so semicolons inside the braces do not end
            // the attribute: "{a;b}}c}" reads as "a;b}c". An unclosed brace takes the rest of the
            // text as its value.
            end = text.find(';', i);
        } else {
            end = text.find(';', from);
            value = trim(text.substr(from, end == std::string_view::npos ? text.npos : end - from));
        }
        at = end == std::string_view::npos ? text.size() : end + 1;
        auto is = [&](const char* name) {
            // The key is a view without a closing NUL, so its length is checked before the
            // comparison, which ignores case.
            return key.size() == std::strlen(name) &&
                   strncasecmp(key.data(), name, key.size()) == 0;
        };
        if (is("Server") || is("Servername") || is("Host") || is("Hostname"))
            server.host = value;
        else if (is("Port"))
            server.port = value;
        else if (is("Socket"))
            socketPath = value;
    }
    // Applied after the loop so that a socket path beats a host name wherever the two stand in the
    // text.
    if (!socketPath.empty())
        server.host = socketPath;
    return server;
}

// Finds the socket that appeared since the list before was taken and leads to the server. Answers
// a copy that the caller must hand to Release, -1 when none is found or copying fails, or -2 when
// the choice is not certain.
int NewSocket(const SocketList& before, const Server& server) {
    if (server.host.empty())
        return -1;
    std::vector<sockaddr_storage> addresses;
    if (server.host.front() != '/')
        addresses = resolve(server);
    std::set<ino_t> taken;
    {
        std::lock_guard<std::mutex> guard(claimedLock);
        taken = claimed();
    }
    std::pair<int, ino_t> found{-1, 0};
    for (const auto& socket : ListSockets()) {
        // Descriptor and inode are compared together, so an old number reused for a new socket
        // still counts as new.
        if (std::binary_search(before.begin(), before.end(), socket) ||
            taken.count(socket.second) != 0 || !toServer(socket.first, server, addresses))
            continue;
        // Two candidates cannot be told apart, and watching the wrong one could shut down another
        // connection.
        if (found.first >= 0)
            return -2;
        found = socket;
    }
    if (found.first < 0)
        return -1;
    // The copy keeps its number and the socket open even if the driver closes its own descriptor.
    // Close-on-exec keeps it out of programs the process starts.
    int copy = fcntl(found.first, F_DUPFD_CLOEXEC, 0);
    struct stat st {};
    if (copy >= 0 && (fstat(copy, &st) != 0 || st.st_ino != found.second)) {
        // Closed and reused in between: not the driver's any more.
        close(copy);
        return -2;
    }
    if (copy >= 0) {
        std::lock_guard<std::mutex> guard(claimedLock);
        claimed().insert(st.st_ino);
    }
    return copy;
}

void Release(int socket) {
    if (socket < 0)
        return;
    struct stat st {};
    if (fstat(socket, &st) == 0) {
        std::lock_guard<std::mutex> guard(claimedLock);
        // The claim goes before the close, while the inode still belongs to this socket.
        // Afterwards the number could be given to a new socket, whose claim would then be erased.
        claimed().erase(st.st_ino);
    }
    close(socket);
}

void LogUnwatched(const Server& server, const char* why) {
    static std::mutex lock;
    static auto* logged = new std::set<std::string>;
    std::string name;
    // Control characters become "?" and the host is cut to 128 bytes, so a setting cannot break up
    // or flood the log line.
    for (unsigned char c : server.host.substr(0, 128))
        name += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    if (!server.port.empty())
        name += " port " + server.port.substr(0, 16);
    {
        std::lock_guard<std::mutex> guard(lock);
        // Each server is logged once per process. The reason is not part of the key, so a later,
        // different reason for the same server stays silent.
        if (!logged->insert(name).second)
            return;
    }
    syslog(LOG_MAIL | LOG_WARNING,
           "mervane: the database connection to %s is not watched for a server that stops "
           "answering (%s); only the driver's own time-outs hold",
           name.empty() ? "a data source that names no server" : name.c_str(), why);
}

// A negative socket, such as NewSocket's -1 or -2, gives 0, which Disarm ignores, so callers can
// pair the two without checking.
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
