// The reference echo service under load, against one-thread and four-thread raw epoll echo loops
// in the shape of a plain C echo server (edge-triggered, no locks).
//
// The service runs as its own process through the whole runtime (StartServer,
// the connection list, the default workers); the raw loops run in this
// process. Each round measures every server on: 4 KiB ping-pong over 1, 64
// and 512 connections; 64 busy connections beside 10,000 idle ones (busy ones
// connected first); sequential connect, 100-byte echo, close; a burst of
// 1,000 clients that connect and wait (how many the server accepted within
// 1 s). Every echoed byte is checked. The table shows the medians of three
// rounds and the ratios against the raw loops. Loopback only; every wait is
// bounded.
#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mervane.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/service.h"
#include "testkit/testkit.h"

// main() runs one server at a time, each on a fresh port, and drives it through the Server
// interface; the server is destroyed before the next one starts. The client functions open
// connections, send known bytes, check the echo and answer a rate, or -1 when something failed.
// accepted() tells the loads how far a server has got with their connections: a raw server's count
// only grows, while the service's can fall again, and settle() relies on that between loads. The
// descriptor limit is raised before any server starts, because child processes inherit it. Results
// are kept per server and load, one value a round, and reduced to medians at the end.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMessage = 4096;
constexpr int kIdle = 10000;
constexpr int kBurst = 1000;
constexpr auto kMeasure = std::chrono::milliseconds(1000);

// Answers a descriptor that the caller has to close, or -1. With nonBlocking the connect may still
// be under way on return: EINPROGRESS counts as success, so burst() can start its clients without
// waiting for one handshake after the other.
int connectTo(int port, bool nonBlocking = false) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    int one = 1;
    // Turns Nagle's algorithm off. With it on, the small last piece of a message could wait for an
    // acknowledgement of the piece before, and that delay would count against the server.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// ---------------------------------------------------------------------------
// The raw loops, in the shape of a plain C echo server: edge-triggered epoll,
// one thread, no locks; accept until EAGAIN, read until the socket is drained
// (a short read drains it), write back at once, wait for EPOLLOUT only when
// the socket is full. Four of them share the port through SO_REUSEPORT.

class RawLoop {
  public:
    // Starts the thread last, when all that run() touches is set up. ok_ covers bind and listen
    // only, and the owner has to ask for it. SO_REUSEPORT must be set before bind and on every
    // socket that shares the port, so all loops of one server get the same flag.
    RawLoop(int port, bool reusePort, std::atomic<long>* accepted) : accepted_(*accepted) {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (reusePort)
            setsockopt(listenFd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ok_ = bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              listen(listenFd_, 4096) == 0;
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The listener is edge-triggered, so acceptAll() has to empty the queue each time. The
        // wake-up descriptor is level-triggered and run() never reads it: once written it stays
        // ready, and a busy loop still finds it on its next wait.
        add(listenFd_, EPOLLIN | EPOLLET);
        add(wake_, EPOLLIN);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: wake the loop, join it, then close. conns_ has no lock and belongs to the
    // loop thread until the join, and a descriptor closed earlier could still be in use there.
    ~RawLoop() {
        uint64_t one = 1;
        ssize_t r = write(wake_, &one, sizeof one);
        (void)r;
        thread_.join();
        for (Conn& c : conns_)
            if (c.open)
                close(c.fd);
        close(listenFd_);
        close(wake_);
        close(epfd_);
    }
    bool ok() const { return ok_; }

  private:
    static constexpr size_t kBuffer = 16384;
    // A connection's own buffer exists only while a reply waits for room.
    struct Conn {
        int fd = -1;
        bool open = false;
        // The bytes of pending from sent up to have still wait to go out. have == 0 means that
        // nothing waits, and pending is then null.
        size_t have = 0, sent = 0;
        std::unique_ptr<char[]> pending;
    };
    void add(int fd, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    }
    // Closing the descriptor also takes it out of the epoll set. With open false the destructor
    // won't close the same number a second time. The entry itself stays in conns_ for the next
    // connection that gets this number.
    void drop(Conn& c) {
        close(c.fd);
        c.open = false;
        c.pending.reset();
    }
    void acceptAll() {
        for (;;) {
            int c = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) {
                // Both errors are passing: a signal came in, or one client left before it was
                // accepted. The loop must go on, because the clients queued behind may raise no
                // further edge. Any other error, EAGAIN in the usual case, ends the round.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            ++accepted_;
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // conns_ is indexed by descriptor. It grows to twice the number plus one, 41 entries
            // for descriptor 20, so that resizes stay few. A resize moves the entries, so the
            // reference below may be taken only afterwards.
            if (static_cast<size_t>(c) >= conns_.size())
                conns_.resize(static_cast<size_t>(c) * 2 + 1);
            Conn& conn = conns_[c];
            conn.fd = c;
            conn.open = true;
            conn.have = conn.sent = 0;
            // Both directions are registered once, so no further epoll_ctl() call is needed when a
            // reply gets stuck or moves again. Data that came in before this call is still
            // reported, as adding a descriptor checks its present state.
            add(c, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
        }
    }
    // Sends what waits; false when the socket is full (or the connection gone).
    bool flush(Conn& c) {
        // A partial send only moves sent forward. On EAGAIN the rest stays for the next EPOLLOUT
        // edge; on any other error the connection is gone. Either way the caller has to leave the
        // socket alone after false.
        while (c.sent < c.have) {
            ssize_t w = send(c.fd, c.pending.get() + c.sent, c.have - c.sent, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno != EAGAIN)
                    drop(c);
                return false;
            }
            c.sent += static_cast<size_t>(w);
        }
        c.have = c.sent = 0;
        c.pending.reset();
        return true;
    }
    // Waiting output goes first, which keeps the echo in order. After a full flush the method goes
    // on to read even if the event was for writing only: data that came in while the reply was
    // stuck has used up its edge, and nothing would announce it again.
    void serve(Conn& c) {
        if (c.have != 0 && !flush(c))
            return;
        for (;;) {
            ssize_t r = recv(c.fd, buffer_, kBuffer, 0);
            if (r <= 0) {
                if (r == 0 || errno != EAGAIN)
                    drop(c);
                return;
            }
            size_t sent = 0;
            while (sent < static_cast<size_t>(r)) {
                ssize_t w = send(c.fd, buffer_ + sent, static_cast<size_t>(r) - sent, MSG_NOSIGNAL);
                if (w < 0) {
                    if (errno != EAGAIN) {
                        drop(c);
                        return;
                    }
                    // Full: keep the rest until EPOLLOUT, read nothing more meanwhile.
                    c.pending = std::make_unique<char[]>(kBuffer);
                    // If 10,000 bytes of a 16,384-byte read went out, 6,384 are kept here. They
                    // always fit, because one read takes no more than kBuffer bytes.
                    c.have = static_cast<size_t>(r) - sent;
                    c.sent = 0;
                    std::memcpy(c.pending.get(), buffer_ + sent, c.have);
                    return;
                }
                sent += static_cast<size_t>(w);
            }
            if (static_cast<size_t>(r) < kBuffer)
                return; // drained: the next data raises a new edge
        }
    }
    void run() {
        epoll_event events[256];
        for (;;) {
            // There is no time-out; the wake-up descriptor ends the wait when the loop has to
            // stop. A failed wait, by a signal for instance, gives n = -1, so the inner loop is
            // skipped and the wait starts again.
            int n = epoll_wait(epfd_, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == wake_)
                    return;
                // A descriptor that is neither of these two came from acceptAll(), which made room
                // for it, so the index into conns_ is in range.
                if (fd == listenFd_)
                    acceptAll();
                else if (conns_[fd].open)
                    serve(conns_[fd]);
            }
        }
    }
    int listenFd_ = -1, epfd_ = -1, wake_ = -1;
    bool ok_ = false;
    std::atomic<long>& accepted_;
    std::thread thread_;
    std::vector<Conn> conns_;
    char buffer_[kBuffer];
};

// ---------------------------------------------------------------------------
// The servers under test, behind one face.

struct Server {
    // main() holds the servers by this base type, and destroying one is what stops it: the derived
    // destructors end their child process and wait for it.
    virtual ~Server() = default;
    virtual const char* name() const = 0;
    virtual int port() const = 0;
    virtual long accepted() = 0; // connections the server took so far
    // -1 stands for "not measured". The raw servers keep this answer, so a memory figure is worked
    // out for the echo service alone.
    virtual long residentBytes() { return -1; }
};

// The raw loops run in a child process of their own, so that their
// descriptors and the clients' each have a full descriptor limit.
class RawServer : public Server {
  public:
    RawServer(int threads, int port) : port_(port), threads_(threads) {
        // The counter lies in a shared mapping made before the fork, so the child's loops raise
        // the same number that the parent reads. An ordinary member would be copied by the fork
        // and stay 0 in the parent.
        void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            return;
        accepted_ = new (shared) std::atomic<long>(0);
        int ready[2];
        if (pipe2(stop_, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0)
            return;
        child_ = fork();
        if (child_ == 0) {
            // The child must give up its write end of stop_. It waits below for end of file, which
            // comes only when the last write end is closed.
            close(stop_[1]);
            close(ready[0]);
            bool ok = true;
            {
                std::vector<std::unique_ptr<RawLoop>> loops;
                for (int i = 0; i < threads; ++i) {
                    loops.push_back(std::make_unique<RawLoop>(port, threads > 1, accepted_));
                    ok = ok && loops.back()->ok();
                }
                // One byte tells the parent the outcome, 'y' only if every loop could bind and
                // listen. If the child dies before that, the parent's read meets end of file, as
                // it has closed its own write end, and its c stays 'n'.
                char c = ok ? 'y' : 'n';
                ssize_t w = write(ready[1], &c, 1);
                (void)w;
                while (read(stop_[0], &c, 1) < 0 && errno == EINTR) {
                }
            }
            // _exit() skips destructors and exit handlers, because objects such as main()'s root
            // belong to the parent and must not be torn down twice. The loops have a scope of
            // their own above, so they are stopped and joined before this call.
            _exit(0);
        }
        close(stop_[0]);
        close(ready[1]);
        char c = 'n';
        ok_ = child_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~RawServer() override {
        // Nothing is written to the pipe: closing it is the stop signal. It has to come before
        // waitpid(), or parent and child would wait for each other.
        close(stop_[1]);
        if (child_ > 0) {
            int status = 0;
            waitpid(child_, &status, 0);
        }
        if (accepted_ != nullptr)
            munmap(accepted_, sizeof(std::atomic<long>));
    }
    const char* name() const override { return threads_ == 1 ? "raw epoll x1" : "raw epoll x4"; }
    int port() const override { return port_; }
    long accepted() override { return accepted_ != nullptr ? accepted_->load() : -1; }
    bool ok() const { return ok_; }

  private:
    int port_, threads_;
    std::atomic<long>* accepted_ = nullptr;
    int stop_[2] = {-1, -1};
    pid_t child_ = -1;
    bool ok_ = false;
};

// The reference echo service, run in the foreground as a child process.
class EchoService : public Server {
  public:
    EchoService(const std::string& root, int port) : root_(root), port_(port) {
        std::string program = mvtest::binDir() + "/echo_service";
        // Installed by the first round; later rounds find it so.
        mvtest::runProgram({program, "-install", "-silent"});
        // The port and the worker count are written before the process is started, so that they
        // are in place when it comes up.
        std::string params = std::string(MV_SERVICES_KEY) + "\\Echogate\\Parameters";
        mvtest::setDword(params, "PortNo", static_cast<DWORD>(port));
        mvtest::setDword(params, "WorkerThreads", 0); // the default: four per processor
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
        // A successful connect is the sign that the service listens. 500 tries with pauses of 20
        // ms give it about ten seconds; after that ok_ stays false and main() gives up.
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            int fd = connectTo(port);
            if (fd >= 0) {
                close(fd);
                ok_ = true;
                break;
            }
            usleep(20000);
        }
    }
    ~EchoService() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    bool ok() const { return ok_; }
    const char* name() const override { return "echo service"; }
    int port() const override { return port_; }
    long accepted() override {
        // The connection dump counts what the service holds; plus what already closed.
        std::string path = root_ + "/run/REDODURODOR.IVE";
        // Removes the dump of an earlier call, so that the text found below belongs to this
        // request.
        unlink(path.c_str());
        if (!MvServiceSendControl("Echogate", 132, 5000))
            return -1;
        for (int i = 0; i < 500; ++i) {
            std::string dump = mvtest::readFile(path);
            size_t at = dump.find(" Connections.\n");
            if (at != std::string::npos) {
                // Goes back from the marker to the start of its line and reads the number there:
                // the line "577 Connections." gives 577. A file without the marker counts as not
                // yet written and is read again, up to 500 times with pauses of 2 ms.
                size_t line = dump.rfind('\n', at);
                return std::atol(dump.c_str() + (line == std::string::npos ? 0 : line + 1));
            }
            usleep(2000);
        }
        return -1;
    }
    long residentBytes() override {
        // The kernel gives this figure in kB, so "VmRSS:    2048 kB" becomes 2,097,152 bytes. The
        // 6 skips the label, and atol() skips the blanks after it.
        std::string status = mvtest::readFile("/proc/" + std::to_string(pid_) + "/status");
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6) * 1024;
    }

  private:
    std::string root_;
    int port_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

// ---------------------------------------------------------------------------
// Clients.

struct Pattern {
    // Twice a message, because a connection starts at a shift below 4,096 and reads 4,096 bytes
    // from there. The first term repeats every 256 bytes; i / 4096 sets the second half apart, so
    // byte 0 is 0 but byte 4,096 is 1.
    std::vector<char> bytes = std::vector<char>(kMessage * 2);
    Pattern() {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 131 + i / 4096);
    }
};
const Pattern g_pattern;

// Ping-pong of 4 KiB messages over the connections, driven by `threads`
// client threads for the time given; answers messages per second, or -1 on a
// wrong byte, a closed connection or a stall.
double pingPong(const std::vector<int>& fds, std::chrono::milliseconds duration) {
    // One driver per connection, four at most. Driver t takes connections t, t + threads and so
    // on, so 64 connections make 16 for each. No connection has two drivers, so its counters need
    // no lock; the atomics carry what the drivers share.
    int threads = std::min<int>(4, static_cast<int>(fds.size()));
    std::atomic<long> messages{0};
    std::atomic<bool> failed{false};
    auto until = Clock::now() + duration;
    std::vector<std::thread> drivers;
    for (int t = 0; t < threads; ++t) {
        drivers.emplace_back([&, t] {
            struct C {
                int fd;
                size_t sent, got, shift;
            };
            std::vector<C> mine;
            int ep = epoll_create1(EPOLL_CLOEXEC);
            for (size_t i = static_cast<size_t>(t); i < fds.size();
                 i += static_cast<size_t>(threads)) {
                // The shift gives each connection its own text. Connection 50 starts at 50 * 97 =
                // 4,850, less 4,096, which is 754. As 97 is odd, no two of the first 4,096
                // connections get the same shift, and an echo sent to the wrong one fails the
                // comparison.
                mine.push_back(C{fds[i], 0, 0, (i * 97) % kMessage});
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLOUT;
                ev.data.u64 = mine.size() - 1;
                epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
            }
            char in[kMessage];
            epoll_event events[256];
            long done = 0;
            bool stop = false;
            while (!stop && !failed) {
                int n = epoll_wait(ep, events, 256, 5000);
                if (n <= 0) {
                    failed = true;
                    break;
                }
                for (int k = 0; k < n; ++k) {
                    C& c = mine[events[k].data.u64];
                    if ((events[k].events & EPOLLOUT) && c.sent < kMessage) {
                        ssize_t w = send(c.fd, g_pattern.bytes.data() + c.shift + c.sent,
                                         kMessage - c.sent, MSG_NOSIGNAL);
                        if (w > 0)
                            c.sent += static_cast<size_t>(w);
                        else if (w < 0 && errno != EAGAIN)
                            failed = true;
                    }
                    if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                        // Asks only for what the current message still lacks, so the bytes never
                        // run into the next message and can be compared with the pattern from got
                        // on.
                        ssize_t r = recv(c.fd, in, kMessage - c.got, 0);
                        if (r == 0 || (r < 0 && errno != EAGAIN)) {
                            failed = true;
                        } else if (r > 0) {
                            if (std::memcmp(in, g_pattern.bytes.data() + c.shift + c.got,
                                            static_cast<size_t>(r)) != 0)
                                failed = true;
                            c.got += static_cast<size_t>(r);
                        }
                    }
                    // A full echo means that the message was sent in full, so both counters start
                    // again together. The deadline is looked at only here. Other connections of
                    // this driver may then be in the middle of a message, and such parts are not
                    // counted.
                    if (c.got == kMessage) {
                        ++done;
                        c.sent = c.got = 0;
                        if (Clock::now() >= until)
                            stop = true;
                    }
                }
            }
            messages += done;
            close(ep);
        });
    }
    auto start = Clock::now();
    for (std::thread& d : drivers)
        d.join();
    // The rate uses the time that really passed until the last driver ended, not the duration
    // asked for: 50,000 messages in 1.25 s make 40,000 per second.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Each connection may hold one message in flight at the end: drain it.
    for (int fd : fds) {
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return failed ? -1 : static_cast<double>(messages.load()) / seconds;
}

// Connects in blocking mode and switches each socket to non-blocking afterwards, as pingPong()
// needs it. It stops at the first failure and returns what it has, so the caller has to compare
// the size with count. A finished connect means that the kernel completed the handshake; the
// server may accept the connection later.
std::vector<int> openClients(int port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = connectTo(port);
        if (fd < 0)
            break;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fds.push_back(fd);
    }
    return fds;
}

void closeAll(std::vector<int>& fds) {
    for (int fd : fds)
        close(fd);
    fds.clear();
}

double connectionLoad(Server& s, int count) {
    std::vector<int> fds = openClients(s.port(), count);
    // With too few connections the answer is -1, so a smaller load is never reported under this
    // load's name.
    double rate = static_cast<int>(fds.size()) == count ? pingPong(fds, kMeasure) : -1;
    closeAll(fds);
    return rate;
}

// Busy ones first, then the idle ones; bytes per idle connection go to *perIdle.
double busyBesideIdle(Server& s, double* perIdle) {
    std::vector<int> busy = openClients(s.port(), 64);
    long before = s.residentBytes();
    std::vector<int> idle = openClients(s.port(), kIdle);
    double rate = -1;
    if (busy.size() == 64 && idle.size() == kIdle) {
        // Wait (bounded) for the server to hold them all before measuring.
        for (int i = 0; i < 200 && s.accepted() < 64 + kIdle; ++i)
            usleep(10000);
        // Only idle connections are opened between the two memory readings, so the growth is
        // shared out among them: 20,480,000 bytes more make 2,048 for each of the 10,000.
        long after = s.residentBytes();
        *perIdle = before > 0 && after > 0 ? static_cast<double>(after - before) / kIdle : -1;
        rate = pingPong(busy, kMeasure);
    }
    closeAll(idle);
    closeAll(busy);
    return rate;
}

double sequential(Server& s) {
    char text[100];
    std::memset(text, 'x', sizeof text);
    auto until = Clock::now() + kMeasure;
    auto start = Clock::now();
    long done = 0;
    while (Clock::now() < until) {
        int fd = connectTo(s.port());
        if (fd < 0)
            return -1;
        // Limits each recv() to five seconds. A server that stays silent then leaves got short and
        // the load ends with -1.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (send(fd, text, sizeof text, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof text)) {
            close(fd);
            return -1;
        }
        size_t got = 0;
        char in[100];
        // TCP may deliver the echo in pieces, 60 and then 40 bytes for instance. Only a complete
        // and equal echo raises done.
        while (got < sizeof in) {
            ssize_t r = recv(fd, in + got, sizeof in - got, 0);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        close(fd);
        if (got != sizeof in || std::memcmp(in, text, sizeof in) != 0)
            return -1;
        ++done;
    }
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// 1,000 clients connect at once and wait: how many the server took within 1 s.
double burst(Server& s) {
    // Earlier loads may already be part of the server's number, so only the growth counts: from 40
    // to 1,040 is 1,000 taken.
    long base = s.accepted();
    std::vector<int> fds;
    for (int i = 0; i < kBurst; ++i) {
        int fd = connectTo(s.port(), true);
        if (fd >= 0)
            fds.push_back(fd);
    }
    // The second starts when every connect has been issued. The wait ends early once all clients
    // are taken; otherwise the last reading is the result.
    auto until = Clock::now() + std::chrono::seconds(1);
    long taken = 0;
    while ((taken = s.accepted() - base) < kBurst && Clock::now() < until)
        usleep(20000);
    closeAll(fds);
    return static_cast<double>(taken);
}

// Waits (bounded) until the server holds no client connection.
void settle(Server& s, long base) {
    // Pauses of 10 ms add up to about three seconds, to which the time for each accepted() call is
    // added. A failed query answers -1, which also ends the wait if base is 0 or more.
    for (int i = 0; i < 300 && s.accepted() > base; ++i)
        usleep(10000);
}

double median(std::vector<double> v) {
    // Sorting 4, 1, 9 gives 1, 4, 9, and index 1 picks 4. With an even number of rounds the upper
    // of the two middle values is taken. A failed round's -1 sorts to the front, so one failure
    // among three good-sized samples does not become the median.
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: %s [ROUNDS]\nRuns the echo service and raw epoll loops under load "
                    "and prints the medians (loopback only).\n",
                    argv[0]);
        return 0;
    }
    if (argc > 1)
        rounds = std::max(1, std::atoi(argv[1]));
    rlimit rl{};
    // 10,000 idle connections plus twice the burst make 12,000. The largest load opens 10,064
    // client sockets at once, which leaves room for pipes, epoll sets and files.
    const rlim_t wanted = kIdle + 2 * kBurst;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        // Raising the hard limit needs the right to; otherwise use what it allows.
        rlimit more{std::max(wanted, rl.rlim_cur), std::max(wanted, rl.rlim_max)};
        if (setrlimit(RLIMIT_NOFILE, &more) != 0) {
            rl.rlim_cur = rl.rlim_max;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < wanted) {
        std::fprintf(stderr, "%s: needs %lu descriptors, has %lu\n", argv[0],
                     static_cast<unsigned long>(wanted), static_cast<unsigned long>(rl.rlim_cur));
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    mvtest::TempRoot root;
    mvtest::seedServer({"Outbearer\\Parameters"}, nullptr);

    const char* loads[] = {"1 connection (msg/s)",      "64 connections (msg/s)",
                           "512 connections (msg/s)",   "64 busy beside 10,000 idle (msg/s)",
                           "connect, echo, close (/s)", "burst of 1,000 accepted in 1 s"};
    constexpr int kLoads = 6;
    constexpr int kServers = 3;
    std::vector<double> results[kServers][kLoads];
    std::vector<double> perIdle;
    for (int round = 0; round < rounds; ++round) {
        for (int which = 0; which < kServers; ++which) {
            int port = mvtest::freePort();
            std::unique_ptr<Server> server;
            if (which == 0) {
                auto service = std::make_unique<EchoService>(root.path(), port);
                if (!service->ok()) {
                    std::fprintf(stderr, "the echo service did not start\n");
                    return 1;
                }
                server = std::move(service);
            } else {
                auto raw = std::make_unique<RawServer>(which == 1 ? 1 : 4, port);
                if (!raw->ok()) {
                    std::fprintf(stderr, "a raw loop could not listen\n");
                    return 1;
                }
                server = std::move(raw);
            }
            // The service's count before any load is the level that settle() waits for later. For
            // the raw servers base is not used.
            long base = which == 0 ? server->accepted() : 0;
            double idleBytes = -1;
            results[which][0].push_back(connectionLoad(*server, 1));
            results[which][1].push_back(connectionLoad(*server, 64));
            results[which][2].push_back(connectionLoad(*server, 512));
            // A raw server's count never falls, so it is compared with itself and the wait ends at
            // once. The service is given time to let go of the earlier clients before the idle
            // load starts.
            settle(*server, which == 0 ? base : server->accepted());
            results[which][3].push_back(busyBesideIdle(*server, &idleBytes));
            if (which == 0)
                perIdle.push_back(idleBytes);
            if (which == 0)
                settle(*server, base);
            results[which][4].push_back(sequential(*server));
            if (which == 0)
                settle(*server, base);
            results[which][5].push_back(burst(*server));
            std::fprintf(stderr, "round %d: %s done\n", round + 1, server->name());
        }
    }
    std::printf(
        "| load | echo service | raw epoll x1 | raw epoll x4 | service / x1 | service / x4 |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (int l = 0; l < kLoads; ++l) {
        // Ratios are service over raw loop, so 90,000 against 100,000 prints 0.90 and a value
        // above 1 means the service was faster. If the raw median is not positive, 0 is printed
        // instead of a division by it.
        double s = median(results[0][l]), one = median(results[1][l]), four = median(results[2][l]);
        std::printf("| %s | %.0f | %.0f | %.0f | %.2f | %.2f |\n", loads[l], s, one, four,
                    one > 0 ? s / one : 0, four > 0 ? s / four : 0);
    }
    std::printf("\nservice memory per idle connection: %.0f bytes (median of %d)\n",
                median(perIdle), rounds);
    return 0;
}
