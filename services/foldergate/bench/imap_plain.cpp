// The ceiling for foldergate_bench's loads before login: a plain IMAP4
// responder that does nothing but read lines and answer them, in the shape of
// a hand-written C server (edge-triggered epoll, one thread per loop, no
// locks, `threads` loops sharing the port through SO_REUSEPORT).
//
// It answers what foldergate_imap_load sends: a greeting on connect, then
// "tag NOOP" and "tag CAPABILITY" with a tagged OK, "tag LOGOUT" with BYE, OK
// and a close; anything else with a tagged BAD. A server doing real work per
// command cannot beat it on the same cores, so the rate it reaches bounds
// what any IMAP server can reach under the same client.
//
// Usage: foldergate_imap_plain PORT THREADS; runs until killed. Loopback only.
#include <arpa/inet.h>
#include <cerrno>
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

const char kGreeting[] = "* OK [CAPABILITY IMAP4rev1] ready\r\n";

struct Conn {
    bool open = false;
    std::string in;
};

class Loop {
  public:
    explicit Loop(int port) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listenFd_, 4096) != 0) {
            std::perror("foldergate_imap_plain: listen");
            std::exit(1);
        }
        epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
        add(listenFd_);
    }
    void run() {
        epoll_event events[256];
        for (;;) {
            int n = ::epoll_wait(epfd_, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == listenFd_)
                    acceptAll();
                else if (static_cast<size_t>(fd) < conns_.size() && conns_[fd].open)
                    serve(fd);
            }
        }
    }

  private:
    void add(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.fd = fd;
        ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    }
    void acceptAll() {
        for (;;) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (static_cast<size_t>(fd) >= conns_.size())
                conns_.resize(static_cast<size_t>(fd) * 2 + 1);
            conns_[fd].open = true;
            conns_[fd].in.clear();
            add(fd);
            if (::send(fd, kGreeting, sizeof kGreeting - 1, MSG_NOSIGNAL) < 0)
                drop(fd);
        }
    }
    void drop(int fd) {
        ::close(fd);
        conns_[fd].open = false;
    }
    // The client keeps one command in flight, so a reply always fits the
    // socket's buffer; a connection whose reply does not is dropped.
    void serve(int fd) {
        Conn& c = conns_[fd];
        char buffer[4096];
        for (;;) {
            ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
            if (r <= 0) {
                if (r == 0 || errno != EAGAIN)
                    drop(fd);
                return;
            }
            c.in.append(buffer, static_cast<size_t>(r));
            std::string out;
            bool logout = false;
            size_t start = 0, end;
            while (!logout && (end = c.in.find("\r\n", start)) != std::string::npos) {
                std::string line = c.in.substr(start, end - start);
                start = end + 2;
                size_t space = line.find(' ');
                std::string tag = line.substr(0, space);
                std::string command = space == std::string::npos ? "" : line.substr(space + 1);
                if (strcasecmp(command.c_str(), "NOOP") == 0) {
                    out += tag + " OK NOOP completed\r\n";
                } else if (strcasecmp(command.c_str(), "CAPABILITY") == 0) {
                    out += "* CAPABILITY IMAP4rev1\r\n" + tag + " OK CAPABILITY completed\r\n";
                } else if (strcasecmp(command.c_str(), "LOGOUT") == 0) {
                    out += "* BYE logging out\r\n" + tag + " OK LOGOUT completed\r\n";
                    logout = true;
                } else {
                    out += tag + " BAD unknown command\r\n";
                }
            }
            c.in.erase(0, start);
            if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) !=
                                    static_cast<ssize_t>(out.size()))
                logout = true;
            if (logout) {
                drop(fd);
                return;
            }
            if (static_cast<size_t>(r) < sizeof buffer)
                return; // drained: the next data raises a new edge
        }
    }
    int listenFd_ = -1, epfd_ = -1;
    std::vector<Conn> conns_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(argc == 2 ? stdout : stderr, "usage: %s PORT THREADS\n", argv[0]);
        return argc == 2 ? 0 : 2;
    }
    int port = std::atoi(argv[1]), threads = std::atoi(argv[2]);
    if (port <= 0 || port > 65535 || threads <= 0 || threads > 64) {
        std::fprintf(stderr, "foldergate_imap_plain: bad port or thread count\n");
        return 2;
    }
    std::vector<Loop*> loops;
    for (int i = 0; i < threads; ++i)
        loops.push_back(new Loop(port)); // all bound before any runs
    std::vector<std::thread> running;
    for (Loop* loop : loops)
        running.emplace_back([loop] { loop->run(); });
    for (std::thread& t : running)
        t.join();
    return 0;
}
