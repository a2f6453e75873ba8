// Echo throughput on loopback: the completion-port engine against a plain epoll echo loop.
#include "services/framework/tests/echo_harness.h"

#include <benchmark/benchmark.h>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unordered_map>

namespace {

// The comparison: one thread, level-triggered epoll, read then write back.
class RawEpollEchoServer {
  public:
    RawEpollEchoServer() {
        listenFd_ = echoharness::listenLoopback(&port_);
        epfd_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        add(listenFd_, EPOLLIN);
        add(wake_, EPOLLIN);
        thread_ = std::thread([this] { run(); });
    }
    ~RawEpollEchoServer() {
        uint64_t one = 1;
        ssize_t r = write(wake_, &one, sizeof one);
        (void)r;
        thread_.join();
        for (auto& [fd, conn] : conns_)
            close(fd);
        close(listenFd_);
        close(wake_);
        close(epfd_);
    }
    int tcpPort() const { return port_; }

  private:
    struct Conn {
        std::vector<char> buf = std::vector<char>(64 * 1024);
        size_t have = 0, sent = 0;
    };
    void add(int fd, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    }
    void modify(int fd, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
    }
    void drop(int fd) {
        conns_.erase(fd);
        close(fd);
    }
    void run() {
        epoll_event events[256];
        for (;;) {
            int n = epoll_wait(epfd_, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == wake_)
                    return;
                if (fd == listenFd_) {
                    int c = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c >= 0) {
                        int one = 1;
                        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        conns_[c];
                        add(c, EPOLLIN);
                    }
                    continue;
                }
                Conn& c = conns_[fd];
                if (c.have == 0) {
                    ssize_t r = recv(fd, c.buf.data(), c.buf.size(), 0);
                    if (r == 0 || (r < 0 && errno != EAGAIN)) {
                        drop(fd);
                        continue;
                    }
                    if (r < 0)
                        continue;
                    c.have = static_cast<size_t>(r);
                    c.sent = 0;
                }
                ssize_t w = send(fd, c.buf.data() + c.sent, c.have - c.sent, MSG_NOSIGNAL);
                if (w < 0 && errno != EAGAIN) {
                    drop(fd);
                    continue;
                }
                if (w > 0)
                    c.sent += static_cast<size_t>(w);
                if (c.sent == c.have) {
                    c.have = 0;
                    modify(fd, EPOLLIN);
                } else {
                    modify(fd, EPOLLOUT);
                }
            }
        }
    }
    int listenFd_ = -1, epfd_ = -1, wake_ = -1, port_ = 0;
    std::thread thread_;
    std::unordered_map<int, Conn> conns_;
};

void raiseDescriptorLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

size_t bytesPerConnection(int conns) {
    return std::max<size_t>(64 * 1024, (1u << 20) / static_cast<size_t>(conns));
}

template <class Server> void runEcho(benchmark::State& state, Server& server) {
    int conns = static_cast<int>(state.range(0));
    echoharness::EchoClients clients(server.tcpPort(), conns);
    if (!clients.error().empty()) {
        state.SkipWithError(clients.error().c_str());
        return;
    }
    size_t each = bytesPerConnection(conns);
    for (auto _ : state) {
        if (!clients.round(each)) {
            state.SkipWithError(clients.error().c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * conns *
                            static_cast<int64_t>(each));
}

void BM_SvcEngineEcho(benchmark::State& state) {
    raiseDescriptorLimit();
    echoharness::SvcEchoServer server(8);
    if (!server.ok()) {
        state.SkipWithError("server did not start");
        return;
    }
    runEcho(state, server);
}

void BM_RawEpollEcho(benchmark::State& state) {
    raiseDescriptorLimit();
    RawEpollEchoServer server;
    runEcho(state, server);
}

BENCHMARK(BM_SvcEngineEcho)
    ->Arg(1)
    ->Arg(64)
    ->Arg(512)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawEpollEcho)->Arg(1)->Arg(64)->Arg(512)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
