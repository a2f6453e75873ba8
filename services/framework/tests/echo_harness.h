// echo_harness.h - an echo server built only on the Svc* completion calls, and
// a loopback client driver that checks every byte it gets back (tests and the
// benchmark only).
#ifndef MERVANE_FRAMEWORK_TESTS_ECHO_HARNESS_H
#define MERVANE_FRAMEWORK_TESTS_ECHO_HARNESS_H

#include "services/framework/svc_io.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace echoharness {

// A listening loopback socket on a port the kernel picks.
inline int listenLoopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The empty braces leave sin_port at 0, which lets bind take a free port. getsockname
    // therefore has to follow bind, as it puts the port really given into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1024) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// Returns a blocking, connected socket that the caller must close, or -1. connect finishes once
// the kernel has queued the connection on the listener, so no accept has to run first.
inline int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // Without TCP_NODELAY a short send could be held back until earlier data is acknowledged,
    // which would slow small echo rounds.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Echoes every connection: a read completion starts a write of what arrived,
// a write completion starts the next read, 0 bytes or a failure closes.
class SvcEchoServer {
  public:
    // Threads start only after both the port and the listener exist, since they use port_ and
    // listenFd_ without a lock. If either is missing no thread runs, so callers should check ok()
    // first.
    explicit SvcEchoServer(int workers, size_t bufferSize = 64 * 1024) : bufferSize_(bufferSize) {
        port_ = SvcCreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        listenFd_ = listenLoopback(&tcpPort_);
        if (port_ == nullptr || listenFd_ < 0)
            return;
        for (int i = 0; i < workers; ++i)
            workers_.emplace_back([this] { work(); });
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // The order matters. shutdown makes the blocked accept4 fail, and the descriptor is closed
    // only after the acceptor has ended, so its number cannot be reused under a running accept.
    // With no new connections coming, closing the port ends the workers, and what is left in
    // conns_ can be freed without the lock.
    ~SvcEchoServer() {
        if (listenFd_ >= 0)
            shutdown(listenFd_, SHUT_RDWR);
        if (acceptor_.joinable())
            acceptor_.join();
        if (listenFd_ >= 0)
            close(listenFd_);
        if (port_)
            SvcCloseHandle(port_); // wakes the workers; later completions go nowhere
        for (std::thread& t : workers_)
            t.join();
        for (Conn* c : conns_) {
            SvcCloseSocket(c->sock);
            delete c;
        }
    }
    bool ok() const { return port_ != nullptr && listenFd_ >= 0; }
    int tcpPort() const { return tcpPort_; }
    size_t connections() {
        // The acceptor and the workers change the set while callers ask for its size.
        std::lock_guard lock(m_);
        return conns_.size();
    }
    // Completions that arrived failed for another reason than a peer's reset.
    int unexpectedFailures() const { return unexpected_.load(); }

  private:
    // One connection. Its address is the completion key, and both OVERLAPPED blocks live inside
    // it, so it must outlive a pending operation. One buffer serves both directions because a read
    // and a write are never pending together.
    struct Conn {
        SOCKET sock;
        OVERLAPPED readOv;
        OVERLAPPED writeOv;
        std::vector<char> buf;
    };

    // True means the read is pending and a completion will come. From then on another worker may
    // already have finished and deleted c, so a caller must not touch it after true. On false the
    // caller still owns c and has to drop it.
    bool startRead(Conn* c) {
        c->readOv = OVERLAPPED{};
        BOOL ok = SvcReadFile(SvcHandleFromFd(c->sock), c->buf.data(),
                              static_cast<DWORD>(c->buf.size()), nullptr, &c->readOv);
        return !ok && GetLastError() == ERROR_IO_PENDING;
    }

    // Only for the thread that holds the connection: the one that took its completion or failed to
    // start its next operation. Leaving conns_ first keeps the destructor from freeing it a second
    // time.
    void drop(Conn* c) {
        {
            std::lock_guard lock(m_);
            conns_.erase(c);
        }
        SvcCloseSocket(c->sock);
        delete c;
    }

    void acceptLoop() {
        for (;;) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // An interrupted call or a client that gave up before being accepted does not end
                // the server. Other errors do, among them the one that follows the destructor's
                // shutdown.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Conn* c = new Conn{fd, {}, {}, std::vector<char>(bufferSize_)};
            {
                // The insert comes before the first read: a worker may drop the connection as soon
                // as that read completes, and a later insert would leave a dangling pointer in the
                // set.
                std::lock_guard lock(m_);
                conns_.insert(c);
            }
            // The socket is tied to the port before the read starts, so that the read's completion
            // arrives there with c as its key.
            if (SvcCreateIoCompletionPort(SvcHandleFromFd(fd), port_,
                                          reinterpret_cast<ULONG_PTR>(c), 0) != port_ ||
                !startRead(c)) {
                ++unexpected_;
                drop(c);
            }
        }
    }

    void work() {
        for (;;) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* ov = nullptr;
            BOOL ok = SvcGetQueuedCompletionStatus(port_, &bytes, &key, &ov, INFINITE);
            if (ov == nullptr)
                return; // an endless wait ends without a completion only when the port goes
            Conn* c = reinterpret_cast<Conn*>(key);
            // A failed operation still brings its OVERLAPPED, so ok is looked at apart from ov. A
            // reset is not counted, because a client may close while echoed bytes are still on the
            // way.
            if (!ok && GetLastError() != WSAECONNRESET)
                ++unexpected_;
            // The address of the OVERLAPPED tells which of the two operations ended.
            if (ov == &c->readOv) {
                if (!ok || bytes == 0) {
                    drop(c);
                    continue;
                }
                // Just the bytes that arrived are written, straight from the read buffer. The next
                // read would overwrite them, so it waits for the write's completion.
                c->writeOv = OVERLAPPED{};
                BOOL started = SvcWriteFile(SvcHandleFromFd(c->sock), c->buf.data(), bytes, nullptr,
                                            &c->writeOv);
                if (started || GetLastError() != ERROR_IO_PENDING) {
                    ++unexpected_;
                    drop(c);
                }
            } else if (!ok || !startRead(c)) {
                drop(c);
            }
        }
    }

    size_t bufferSize_;
    HANDLE port_ = nullptr;
    int listenFd_ = -1;
    int tcpPort_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    // Guards conns_ only; a Conn itself needs no lock because one thread at a time works on it.
    std::mutex m_;
    std::unordered_set<Conn*> conns_;
    std::atomic<int> unexpected_{0};
};

// Connected clients that each send a stream of random bytes and check that
// exactly that stream comes back. One thread drives them all with epoll.
class EchoClients {
  public:
    EchoClients(int port, int count, uint32_t seed = 1) : pattern_(kPatternSize + 128 * 1024) {
        // A fixed seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937_64 rng(seed);
        for (size_t i = 0; i < kPatternSize; ++i)
            pattern_[i] = static_cast<char>(rng());
        std::copy(pattern_.begin(), pattern_.begin() + 128 * 1024, pattern_.begin() + kPatternSize);
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < count; ++i) {
            int fd = connectLoopback(port);
            if (fd < 0) {
                // The first failed connect ends the setup. The clients connected so far stay in
                // clients_ for the destructor to close, and round() refuses to run.
                error_ = "connect failed: " + std::string(strerror(errno));
                return;
            }
            // One thread serves both directions, so a blocking send could wait for a server that
            // is itself waiting for its echo to be read.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            // Each client reads the pattern from its own starting point, so
            // bytes that reach the wrong client do not match.
            clients_.push_back(Client{fd, static_cast<size_t>(i) * 4099 % 8192, 0, 0});
        }
    }
    ~EchoClients() {
        for (const Client& c : clients_)
            close(c.fd);
        if (epfd_ >= 0)
            close(epfd_);
    }
    const std::string& error() const { return error_; }
    size_t size() const { return clients_.size(); }

    // Every client sends bytesEach bytes and reads them back; false with
    // error() on a mismatch, a failure or a stall of timeoutMs.
    bool round(size_t bytesEach, int timeoutMs = 60000) {
        // An error is final. A failed round leaves sockets registered with epoll, and a later one
        // could not add them again.
        if (!error_.empty())
            return false;
        // Clients that still owe bytes. bytesEach must be at least 1, since a client is finished
        // only by a receive that completes its count.
        size_t open = 0;
        for (size_t i = 0; i < clients_.size(); ++i) {
            Client& c = clients_[i];
            c.sent = c.received = 0;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT;
            ev.data.u64 = i;
            epoll_ctl(epfd_, EPOLL_CTL_ADD, c.fd, &ev);
            ++open;
        }
        std::vector<char> in(64 * 1024);
        std::vector<epoll_event> events(256);
        while (open > 0) {
            // The timeout limits the quiet time between events, not the length of the whole round.
            int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeoutMs);
            if (n <= 0) {
                error_ = n == 0 ? "stalled" : "epoll_wait failed";
                return false;
            }
            for (int k = 0; k < n; ++k) {
                size_t i = events[k].data.u64;
                Client& c = clients_[i];
                if ((events[k].events & EPOLLOUT) && c.sent < bytesEach) {
                    size_t chunk = std::min<size_t>(bytesEach - c.sent, 64 * 1024);
                    ssize_t w = send(c.fd, streamAt(c, c.sent), chunk, MSG_NOSIGNAL);
                    if (w < 0 && errno != EAGAIN)
                        return fail("send failed: " + std::string(strerror(errno)));
                    if (w > 0)
                        c.sent += static_cast<size_t>(w);
                    // A socket with room to send stays ready, so leaving EPOLLOUT set after the
                    // last byte would keep epoll_wait returning at once.
                    if (c.sent == bytesEach) {
                        epoll_event ev{};
                        ev.events = EPOLLIN;
                        ev.data.u64 = i;
                        epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
                    }
                }
                // Hang-ups and errors go through recv too, which turns them into a result or an
                // errno to report.
                if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                    ssize_t r = recv(c.fd, in.data(), in.size(), 0);
                    if (r == 0)
                        return fail("server closed a connection");
                    if (r < 0 && errno != EAGAIN)
                        return fail("recv failed: " + std::string(strerror(errno)));
                    if (r > 0) {
                        size_t got = static_cast<size_t>(r);
                        // The count is checked before the content, so surplus bytes fail even if
                        // they would continue the pattern.
                        if (c.received + got > bytesEach ||
                            memcmp(in.data(), streamAt(c, c.received), got) != 0)
                            return fail("echoed bytes differ at offset " +
                                        std::to_string(c.received) + " of client " +
                                        std::to_string(i));
                        c.received += got;
                        if (c.received == bytesEach) {
                            // Removing the finished socket lets the next round add it again.
                            epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
                            --open;
                        }
                    }
                }
            }
        }
        return true;
    }

  private:
    static constexpr size_t kPatternSize = 1 << 20;
    struct Client {
        int fd;
        // Start in the pattern, i * 4099 % 8192: client 1 begins at 4099, client 2 at 6. As 4099
        // is odd, the first 8192 clients have different starts.
        size_t shift;
        size_t sent;
        size_t received;
    };
    // The client's stream at offset; the pattern repeats its start after its
    // end, so a chunk of up to 128 KiB reads straight through.
    const char* streamAt(const Client& c, size_t offset) const {
        // The remainder lets a round be longer than the pattern. At position 1048575 a 64 KiB
        // chunk ends at 1114110, inside the 1179648 bytes held.
        return pattern_.data() + (c.shift + offset) % kPatternSize;
    }
    bool fail(const std::string& why) {
        error_ = why;
        return false;
    }

    std::vector<char> pattern_;
    int epfd_ = -1;
    std::vector<Client> clients_;
    std::string error_;
};

} // namespace echoharness

#endif
