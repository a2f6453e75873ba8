// A light IMAP4 load client for foldergate_bench's loads before login, so that
// the rate measured is the server's and not the client's: a Python client
// spends two to three times a server's CPU on each NOOP, and on shared cores
// that hides most of the difference between two servers.
//
// Each of `threads` threads drives its share of `connections` connections
// from one level-triggered epoll set, every connection strictly serial (one
// command in flight, as the Python client does):
//   commands     greeting, then "n NOOP" again and again; counts tagged OKs
//   connections  connect, greeting, "a CAPABILITY", "b LOGOUT", close; counts
//                whole cycles
// Prints the operations per second over the time given. Any reply other than
// the one expected, a closed connection or a wait past 10 s ends it with
// exit status 1. Loopback only.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Load { Commands, Connections };
enum class State { Greeting, Noop, Capability, Logout };

struct Slot {
    int fd = -1;
    State state = State::Greeting;
    std::string buffer;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "imap_load: %s: %s\n", what, errno ? std::strerror(errno) : "unexpected");
    std::exit(1);
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
        fail("connect");
    return fd;
}

void send(int fd, const char* text) {
    size_t length = std::strlen(text);
    if (::send(fd, text, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length))
        fail("send");
}

class Driver {
  public:
    Driver(Load load, int port, int connections) : load_(load), port_(port), slots_(connections) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0)
            fail("epoll_create1");
        for (size_t i = 0; i < slots_.size(); ++i)
            open(i);
    }

    // Operations done until the end; connections left open are closed.
    long run(Clock::time_point end) {
        epoll_event events[64];
        auto lastProgress = Clock::now();
        while (Clock::now() < end) {
            int n = ::epoll_wait(epoll_, events, 64, 100);
            if (n < 0 && errno != EINTR)
                fail("epoll_wait");
            for (int i = 0; i < n; ++i)
                readable(events[i].data.u64);
            if (n > 0)
                lastProgress = Clock::now();
            else if (Clock::now() - lastProgress > std::chrono::seconds(10))
                fail("no answer within 10 s");
        }
        for (Slot& slot : slots_)
            ::close(slot.fd);
        ::close(epoll_);
        return done_;
    }

  private:
    void open(size_t index) {
        Slot& slot = slots_[index];
        slot.fd = connectTo(port_);
        slot.state = State::Greeting;
        slot.buffer.clear();
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = index;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.fd, &event) != 0)
            fail("epoll_ctl");
    }

    void readable(size_t index) {
        Slot& slot = slots_[index];
        char chunk[4096];
        ssize_t got = ::recv(slot.fd, chunk, sizeof chunk, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (got <= 0) {
            if (got == 0)
                errno = 0;
            fail("connection closed");
        }
        slot.buffer.append(chunk, static_cast<size_t>(got));
        size_t at;
        while (slot.fd >= 0 && (at = slot.buffer.find("\r\n")) != std::string::npos) {
            std::string line = slot.buffer.substr(0, at);
            slot.buffer.erase(0, at + 2);
            answer(index, line);
        }
    }

    // One line of a reply; the next command goes out once the tagged one came.
    void answer(size_t index, const std::string& line) {
        Slot& slot = slots_[index];
        auto tagged = [&](const char* tag) {
            if (line.compare(0, std::strlen(tag), tag) != 0)
                return false; // untagged lines before the tagged one
            if (line.compare(std::strlen(tag), 3, " OK") != 0) {
                errno = 0;
                std::fprintf(stderr, "imap_load: reply: %s\n", line.c_str());
                std::exit(1);
            }
            return true;
        };
        switch (slot.state) {
        case State::Greeting:
            if (line.compare(0, 4, "* OK") != 0) {
                errno = 0;
                fail("greeting");
            }
            slot.state = load_ == Load::Commands ? State::Noop : State::Capability;
            send(slot.fd, load_ == Load::Commands ? "n NOOP\r\n" : "a CAPABILITY\r\n");
            break;
        case State::Noop:
            if (tagged("n")) {
                ++done_;
                send(slot.fd, "n NOOP\r\n");
            }
            break;
        case State::Capability:
            if (tagged("a")) {
                slot.state = State::Logout;
                send(slot.fd, "b LOGOUT\r\n");
            }
            break;
        case State::Logout:
            if (tagged("b")) {
                ++done_;
                ::close(slot.fd); // also leaves the epoll set
                slot.fd = -1;
                open(index);
            }
            break;
        }
    }

    Load load_;
    int port_;
    int epoll_ = -1;
    std::vector<Slot> slots_;
    long done_ = 0;
};

int number(const char* text, int low, int high) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < low || value > high) {
        std::fprintf(stderr, "imap_load: not a number from %d to %d: %s\n", low, high, text);
        std::exit(2);
    }
    return static_cast<int>(value);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 ||
        (std::strcmp(argv[1], "commands") != 0 && std::strcmp(argv[1], "connections") != 0)) {
        std::fprintf(stderr,
                     "usage: %s commands|connections PORT SECONDS CONNECTIONS THREADS\n"
                     "Prints the IMAP4 operations per second the server at 127.0.0.1:PORT "
                     "answered.\n",
                     argv[0]);
        return 2;
    }
    const Load load = std::strcmp(argv[1], "commands") == 0 ? Load::Commands : Load::Connections;
    const int port = number(argv[2], 1, 65535);
    const int seconds = number(argv[3], 1, 3600);
    const int connections = number(argv[4], 1, 10000);
    const int threads = number(argv[5], 1, 64);
    std::vector<long> done(static_cast<size_t>(threads));
    std::vector<std::thread> drivers;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    for (int t = 0; t < threads; ++t) {
        int share = connections / threads + (t < connections % threads ? 1 : 0);
        drivers.emplace_back([&, t, share] {
            if (share > 0)
                done[static_cast<size_t>(t)] = Driver(load, port, share).run(end);
        });
    }
    long total = 0;
    for (int t = 0; t < threads; ++t) {
        drivers[static_cast<size_t>(t)].join();
        total += done[static_cast<size_t>(t)];
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.1f\n", static_cast<double>(total) / elapsed);
    return 0;
}
