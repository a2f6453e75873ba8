// Completion ports and overlapped I/O: echo under load, transmission, cancellation, waits.
#include "services/framework/svc_io.h"
#include "services/framework/tests/echo_harness.h"

#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <future>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A connected stream socket pair; the first end is the one under test.
struct SocketPair {
    int a = -1, b = -1;
    // flags: SOCK_NONBLOCK for an end taken as accepted non-blocking.
    explicit SocketPair(int flags = 0) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~SocketPair() {
        if (b >= 0)
            close(b);
    }
};

struct PortGuard {
    HANDLE port = SvcCreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ~PortGuard() {
        if (port)
            SvcCloseHandle(port);
    }
};

struct Taken {
    BOOL ok;
    DWORD error;
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* ov;
};

Taken take(HANDLE port, DWORD timeout = 10000) {
    Taken t{};
    t.ok = SvcGetQueuedCompletionStatus(port, &t.bytes, &t.key, &t.ov, timeout);
    t.error = t.ok ? 0 : GetLastError();
    return t;
}

// A completion already queued, taken without waiting. Where none may be
// queued yet, a stray one would also be met by the test's next take, which
// checks what it gets: no pause can prove an absence better.
bool queued(HANDLE port) {
    return take(port, 0).ov != nullptr;
}

bool pending(BOOL started) {
    return !started && GetLastError() == ERROR_IO_PENDING;
}

std::string readAll(int fd, size_t want) {
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

TEST(SvcIo, EchoHarnessServesBusyAndIdleClientsByteExact) {
    echoharness::SvcEchoServer server(8);
    ASSERT_TRUE(server.ok());
    echoharness::EchoClients idle(server.tcpPort(), 50, 7);
    ASSERT_EQ(idle.error(), "");
    echoharness::EchoClients busy(server.tcpPort(), 200, 11);
    ASSERT_EQ(busy.error(), "");

    EXPECT_TRUE(busy.round(1 << 20)) << busy.error();
    EXPECT_EQ(server.connections(), 250u);
    // The idle clients were kept all along and are still served.
    EXPECT_TRUE(idle.round(1)) << idle.error();
    EXPECT_EQ(server.unexpectedFailures(), 0);
}

TEST(SvcIo, TransmitSendsHeadFileAndTailWithOneCompletion) {
    PortGuard pg;
    SocketPair sp;
    ASSERT_NE(SvcCreateIoCompletionPort(SvcHandleFromFd(sp.a), pg.port, 42, 0), nullptr);

    mvtest::TempRoot root;
    std::string path = root.path() + "/body.txt";
    std::string body(300000, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    mvtest::writeFile(path, body);
    HANDLE file = SvcCreateFile(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    char head[] = "HEAD\r\n";
    char tail[] = "\r\n.\r\n";
    TRANSMIT_FILE_BUFFERS tfb{head, 6, tail, 5};
    OVERLAPPED ov{};
    ov.Offset = 1000; // from byte 1000 to the end of the file
    ASSERT_TRUE(pending(SvcTransmitFile(sp.a, file, 0, 4096, &ov, &tfb, 0)));

    size_t expected = 6 + (body.size() - 1000) + 5;
    std::string got = readAll(sp.b, expected); // the peer reads while the socket fills
    EXPECT_EQ(got, "HEAD\r\n" + body.substr(1000) + "\r\n.\r\n");

    Taken t = take(pg.port);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.bytes, expected);
    EXPECT_EQ(t.key, 42u);
    EXPECT_EQ(t.ov, &ov);
    EXPECT_FALSE(queued(pg.port)) << "exactly one completion";

    // A byte count shorter than the file stops there.
    OVERLAPPED ov2{};
    ASSERT_TRUE(pending(SvcTransmitFile(sp.a, file, 10, 0, &ov2, nullptr, 0)));
    EXPECT_EQ(readAll(sp.b, 10), body.substr(0, 10));
    t = take(pg.port);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.bytes, 10u);
    SvcCloseHandle(file);
    SvcCloseSocket(sp.a);
}

TEST(SvcIo, ClosingCancelsPendingReadsBeforeTheNumberIsReused) {
    PortGuard pg;
    SocketPair sp;
    ASSERT_NE(SvcCreateIoCompletionPort(SvcHandleFromFd(sp.a), pg.port, 1, 0), nullptr);
    char buf1[16], buf2[16];
    OVERLAPPED ov1{}, ov2{};
    ASSERT_TRUE(pending(SvcReadFile(SvcHandleFromFd(sp.a), buf1, sizeof buf1, nullptr, &ov1)));
    ASSERT_TRUE(pending(SvcReadFile(SvcHandleFromFd(sp.a), buf2, sizeof buf2, nullptr, &ov2)));
    ASSERT_EQ(SvcCloseSocket(sp.a), 0);

    // The kernel hands the same number to the next socket at once; the new
    // socket must not inherit the old one's reads.
    SocketPair next;
    ASSERT_EQ(next.a, sp.a);
    ASSERT_NE(SvcCreateIoCompletionPort(SvcHandleFromFd(next.a), pg.port, 2, 0), nullptr);
    ASSERT_EQ(write(next.b, "x", 1), 1);

    Taken first = take(pg.port), second = take(pg.port);
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.error, static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_EQ(first.ov, &ov1);
    EXPECT_EQ(first.key, 1u);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_EQ(second.ov, &ov2);

    char buf3[16];
    OVERLAPPED ov3{};
    ASSERT_TRUE(pending(SvcReadFile(SvcHandleFromFd(next.a), buf3, sizeof buf3, nullptr, &ov3)));
    Taken third = take(pg.port);
    EXPECT_TRUE(third.ok);
    EXPECT_EQ(third.key, 2u);
    EXPECT_EQ(third.ov, &ov3);
    EXPECT_EQ(third.bytes, 1u);
    EXPECT_FALSE(queued(pg.port));
    SvcCloseSocket(next.a);
}

// Accepted sockets take pooled handles: the one a closed connection left
// must bring none of its reads, writes, end of stream or closing to the next.
TEST(SvcIo, APooledHandleCarriesNothingOfTheSocketBefore) {
    PortGuard pg;
    SocketPair old(SOCK_NONBLOCK);
    ASSERT_NE(SvcAssociateAcceptedSocket(old.a, pg.port, 1), nullptr);
    std::string big(256 * 1024, 'w'); // more than the socket takes at once
    char buf[16];
    OVERLAPPED endOv{}, readOv{}, writeOv{};
    // The peer's close is seen (the handle ends), then a read and a write
    // are left pending at the close.
    shutdown(old.b, SHUT_WR);
    ASSERT_TRUE(pending(SvcReadFile(SvcHandleFromFd(old.a), buf, sizeof buf, nullptr, &endOv)));
    Taken end = take(pg.port);
    ASSERT_TRUE(end.ok);
    ASSERT_EQ(end.bytes, 0u);
    ASSERT_TRUE(pending(SvcWriteFile(SvcHandleFromFd(old.a), big.data(),
                                     static_cast<DWORD>(big.size()), nullptr, &writeOv)));
    ASSERT_TRUE(pending(SvcReadFile(SvcHandleFromFd(old.a), buf, sizeof buf, nullptr, &readOv)));
    ASSERT_EQ(take(pg.port).ov, &readOv); // the end again: nothing more comes
    ASSERT_EQ(SvcCloseSocket(old.a), 0);
    Taken cancelled = take(pg.port);
    EXPECT_EQ(cancelled.ov, &writeOv);
    EXPECT_EQ(cancelled.error, static_cast<DWORD>(ERROR_CANCELLED));

    for (int round = 0; round < 3; ++round) {
        SocketPair next(SOCK_NONBLOCK);
        // The lowest free number need not be the old one while a port of an
        // earlier test still gives its descriptors back: take it on purpose.
        if (next.a != old.a && fcntl(old.a, F_GETFD) == -1 &&
            dup3(next.a, old.a, O_CLOEXEC) == old.a) {
            close(next.a);
            next.a = old.a;
        }
        ASSERT_EQ(next.a, old.a);
        ASSERT_NE(SvcAssociateAcceptedSocket(next.a, pg.port, 2), nullptr);
        // Not ended: a read waits for data, and its write goes out at once.
        OVERLAPPED r{}, w{};
        ASSERT_TRUE(pending(SvcReadFile(SvcHandleFromFd(next.a), buf, sizeof buf, nullptr, &r)));
        EXPECT_FALSE(queued(pg.port)) << "a read on the new socket completed without data";
        ASSERT_TRUE(pending(SvcWriteFile(SvcHandleFromFd(next.a), "hi", 2, nullptr, &w)));
        Taken wrote = take(pg.port);
        EXPECT_TRUE(wrote.ok);
        EXPECT_EQ(wrote.key, 2u);
        EXPECT_EQ(wrote.ov, &w);
        EXPECT_EQ(wrote.bytes, 2u);
        EXPECT_EQ(readAll(next.b, 2), "hi");
        ASSERT_EQ(write(next.b, "ok", 2), 2);
        Taken got = take(pg.port);
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.ov, &r);
        EXPECT_EQ(got.bytes, 2u);
        // A second association of the live socket is refused, not a reset of it.
        EXPECT_EQ(SvcCreateIoCompletionPort(SvcHandleFromFd(next.a), pg.port, 3, 0), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // Closing cancels its own pending read, once.
        ASSERT_TRUE(pending(SvcReadFile(SvcHandleFromFd(next.a), buf, sizeof buf, nullptr, &r)));
        ASSERT_EQ(SvcCloseSocket(next.a), 0);
        Taken closed = take(pg.port);
        EXPECT_EQ(closed.ov, &r);
        EXPECT_EQ(closed.key, 2u);
        EXPECT_EQ(closed.error, static_cast<DWORD>(ERROR_CANCELLED));
        EXPECT_FALSE(queued(pg.port));
    }
}

TEST(SvcIo, CloseRacingWithThePollerCompletesEachOperationOnce) {
    PortGuard pg;
    constexpr int kRounds = 200;
    std::vector<OVERLAPPED> readOv(kRounds), writeOv(kRounds);
    std::vector<char> readBuf(kRounds * 16);
    std::string big(256 * 1024, 'w'); // more than the socket takes at once
    for (int i = 0; i < kRounds; ++i) {
        SocketPair sp;
        ASSERT_NE(SvcCreateIoCompletionPort(SvcHandleFromFd(sp.a), pg.port, i, 0), nullptr);
        ASSERT_TRUE(
            pending(SvcReadFile(SvcHandleFromFd(sp.a), &readBuf[i * 16], 16, nullptr, &readOv[i])));
        ASSERT_TRUE(pending(SvcWriteFile(SvcHandleFromFd(sp.a), big.data(),
                                         static_cast<DWORD>(big.size()), nullptr, &writeOv[i])));
        // Give the poller work on this socket right as it is closed.
        ASSERT_EQ(write(sp.b, "r", 1), 1);
        char sink[4096];
        ASSERT_GT(read(sp.b, sink, sizeof sink), 0);
        ASSERT_EQ(SvcCloseSocket(sp.a), 0);
    }
    std::vector<int> reads(kRounds), writes(kRounds);
    for (;;) {
        Taken t = take(pg.port, 300);
        if (t.ov == nullptr)
            break;
        ASSERT_LT(t.key, static_cast<ULONG_PTR>(kRounds));
        if (t.ov == &readOv[t.key]) {
            ++reads[t.key];
            EXPECT_TRUE(t.ok ? t.bytes == 1 : t.error == ERROR_CANCELLED) << t.error;
        } else {
            ASSERT_EQ(t.ov, &writeOv[t.key]);
            ++writes[t.key];
            EXPECT_TRUE(t.ok || t.error == ERROR_CANCELLED) << t.error;
        }
    }
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(reads[i], 1) << i;
        EXPECT_EQ(writes[i], 1) << i;
    }
}

TEST(SvcIo, ReadsCompleteWithWhatArrivedAndZeroAtOrderlyClose) {
    PortGuard pg;
    SocketPair sp;
    ASSERT_NE(SvcCreateIoCompletionPort(SvcHandleFromFd(sp.a), pg.port, 5, 0), nullptr);
    char buf[100];
    OVERLAPPED ov{};
    ASSERT_TRUE(pending(SvcReadFile(SvcHandleFromFd(sp.a), buf, sizeof buf, nullptr, &ov)));
    EXPECT_FALSE(queued(pg.port)) << "nothing arrived yet";
    ASSERT_EQ(write(sp.b, "hello", 5), 5);
    Taken t = take(pg.port);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.bytes, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // A zero-byte read waits for data without taking it.
    ASSERT_TRUE(pending(SvcReadFile(SvcHandleFromFd(sp.a), buf, 0, nullptr, &ov)));
    EXPECT_FALSE(queued(pg.port));
    ASSERT_EQ(write(sp.b, "!", 1), 1);
    t = take(pg.port);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.bytes, 0u);
    ASSERT_TRUE(pending(SvcReadFile(SvcHandleFromFd(sp.a), buf, sizeof buf, nullptr, &ov)));
    t = take(pg.port);
    EXPECT_EQ(t.bytes, 1u);

    ASSERT_TRUE(pending(SvcReadFile(SvcHandleFromFd(sp.a), buf, sizeof buf, nullptr, &ov)));
    shutdown(sp.b, SHUT_WR);
    t = take(pg.port);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.bytes, 0u);
    EXPECT_EQ(t.ov, &ov);
    SvcCloseSocket(sp.a);
}

TEST(SvcIo, WriteCompletesOnlyWhenEveryByteIsSent) {
    PortGuard pg;
    SocketPair sp;
    ASSERT_NE(SvcCreateIoCompletionPort(SvcHandleFromFd(sp.a), pg.port, 9, 0), nullptr);
    std::string data(8 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31 + (i >> 12));
    OVERLAPPED ov{};
    ASSERT_TRUE(pending(SvcWriteFile(SvcHandleFromFd(sp.a), data.data(),
                                     static_cast<DWORD>(data.size()), nullptr, &ov)));
    EXPECT_FALSE(queued(pg.port)) << "the peer has not read yet";
    EXPECT_EQ(readAll(sp.b, data.size()), data);
    Taken t = take(pg.port);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.bytes, data.size());
    SvcCloseSocket(sp.a);
}

TEST(SvcIo, IdlePortTimedWaitReturnsFalseAndClearsOutputs) {
    PortGuard pg;
    ASSERT_NE(pg.port, nullptr);
    DWORD bytes = 77;
    ULONG_PTR key = 88;
    OVERLAPPED dummy{};
    OVERLAPPED* ov = &dummy;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SvcGetQueuedCompletionStatus(pg.port, &bytes, &key, &ov, 100));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(ov, nullptr);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(key, 0u);
    EXPECT_GE(waited, std::chrono::milliseconds(100));
}

TEST(SvcIo, PostedCompletionComesBackAsGiven) {
    PortGuard pg;
    OVERLAPPED ov{};
    ASSERT_TRUE(SvcPostQueuedCompletionStatus(pg.port, 1234, 0xBEEF, &ov));
    Taken t = take(pg.port);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.bytes, 1234u);
    EXPECT_EQ(t.key, 0xBEEFu);
    EXPECT_EQ(t.ov, &ov);

    EXPECT_FALSE(SvcPostQueuedCompletionStatus(nullptr, 1, 1, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(SvcIo, ClosingThePortReleasesItsWaiters) {
    HANDLE port = SvcCreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    Taken t{};
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        t = take(port, INFINITE);
    });
    // Closed once the waiter sleeps in its wait: closed before it, the take
    // would meet a closed handle instead of releasing a waiter.
    auto asleep = [&] {
        if (tid == 0)
            return false;
        std::string stat =
            mvtest::readFile("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
        size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
    };
    for (int i = 0; i < 10000 && !asleep(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(SvcCloseHandle(port));
    waiter.join();
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.error, static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
    EXPECT_EQ(t.ov, nullptr);
}

// A thread keeps the port it waits on; closing it there must still give
// back its epoll sets and leave its handle naming nothing.
TEST(SvcIo, AClosedPortKeepsNoDescriptorAndItsHandleNamesNothing) {
    // Descriptors by number and what they name: a port an earlier test closed
    // may still be giving its own back meanwhile, so only this port's count.
    auto openDescriptors = [] {
        std::map<int, std::string> open;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (target.rfind("/proc/", 0) != 0) // the listing's own descriptor
                open[std::stoi(entry.path().filename().string())] = target;
        }
        return open;
    };
    std::map<int, std::string> before = openDescriptors();
    HANDLE port = SvcCreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(take(port, 0).error, static_cast<DWORD>(WAIT_TIMEOUT));
    std::map<int, std::string> ported;
    for (const auto& [fd, target] : openDescriptors())
        if (auto was = before.find(fd); was == before.end() || was->second != target)
            ported[fd] = target;
    EXPECT_FALSE(ported.empty()) << "a port has its epoll sets";
    ASSERT_TRUE(SvcCloseHandle(port));
    std::map<int, std::string> after = openDescriptors();
    for (const auto& [fd, target] : ported) {
        auto still = after.find(fd);
        EXPECT_TRUE(still == after.end() || still->second != target) << fd << " " << target;
    }
    Taken taken = take(port, 0);
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(SvcIo, AtMostTheConcurrencyValueOfWorkersRunAtOnce) {
    // Eight workers on a port of concurrency 2: the others wait, as on a
    // real port, instead of all running (and fighting) at once.
    HANDLE port = SvcCreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
    ASSERT_NE(port, nullptr);
    constexpr int kItems = 2000;
    std::atomic<int> active{0}, most{0}, done{0};
    OVERLAPPED ov{};
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&] {
            for (;;) {
                Taken t = take(port, INFINITE);
                if (t.ov == nullptr)
                    return; // the port closed
                int now = ++active;
                for (int seen = most.load();
                     now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
                while (std::chrono::steady_clock::now() < until) {
                }
                --active;
                ++done;
            }
        });
    for (int i = 0; i < kItems; ++i)
        ASSERT_TRUE(SvcPostQueuedCompletionStatus(port, 0, 1, &ov));
    for (int i = 0; i < 3000 && done.load() < kItems; ++i)
        usleep(10000);
    EXPECT_EQ(done.load(), kItems);
    SvcCloseHandle(port);
    for (std::thread& t : workers)
        t.join();
    // Two, and at most a stalled moment's extra ones on a loaded machine.
    EXPECT_LE(most.load(), 4);
}

// What a watched listener's ready call does each time, and what the port
// must do about it: every set watches the listener, so a connection that
// arrives while one worker runs ready (or while ready gives up early,
// leaving connections queued) must still be accepted, by one call at a time.
struct ListenerCase {
    const char* name;
    int perCall;    // connections accepted per call; 0: until none waits
    int pauseUs;    // ready lingers this long after accepting, widening races
    bool associate; // accepted sockets join the port (and its sets)
};

struct ListenerRun {
    int fd = -1;
    HANDLE port = nullptr;
    const ListenerCase* c = nullptr;
    std::atomic<int> accepted{0}, inReady{0}, most{0};
};

BOOL listenerReady(void* context) {
    auto* run = static_cast<ListenerRun*>(context);
    int now = ++run->inReady;
    for (int seen = run->most.load(); now > seen && !run->most.compare_exchange_weak(seen, now);) {
    }
    for (int n = 0; run->c->perCall == 0 || n < run->c->perCall; ++n) {
        int fd = accept4(run->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            break;
        if (run->c->associate &&
            SvcCreateIoCompletionPort(SvcHandleFromFd(fd), run->port, 1, 0) != nullptr)
            SvcCloseSocket(fd);
        else
            close(fd);
        ++run->accepted;
    }
    if (run->c->pauseUs > 0)
        usleep(static_cast<useconds_t>(run->c->pauseUs));
    --run->inReady;
    return TRUE;
}

TEST(SvcIo, WatchedListenerStrandsNoConnectionAndRunsOneCallAtATime) {
    const ListenerCase cases[] = {
        {"drains each time", 0, 0, true},
        {"drains, then lingers", 0, 200, true},
        {"one per call", 1, 0, false},
        {"one per call, lingering", 1, 100, false},
    };
    constexpr int kClients = 300;
    for (const ListenerCase& c : cases) {
        SCOPED_TRACE(c.name);
        ListenerRun run;
        run.c = &c;
        run.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(run.fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(bind(run.fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
        ASSERT_EQ(listen(run.fd, 1024), 0);
        ASSERT_EQ(getsockname(run.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        run.port = SvcCreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(run.port, nullptr);
        std::vector<std::thread> workers;
        for (int i = 0; i < 6; ++i)
            workers.emplace_back([&] {
                while (take(run.port, INFINITE).error != ERROR_ABANDONED_WAIT_0) {
                }
            });
        ASSERT_TRUE(SvcWatchListener(run.port, run.fd, listenerReady, &run));
        // Bursts with gaps, so connections meet ready both idle and running.
        std::vector<int> clients;
        for (int i = 0; i < kClients; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            clients.push_back(fd);
            if (i % 25 == 24)
                usleep(2000);
        }
        for (int i = 0; i < 1000 && run.accepted.load() < kClients; ++i)
            usleep(10000);
        EXPECT_EQ(run.accepted.load(), kClients);
        EXPECT_EQ(run.most.load(), 1);
        SvcUnwatchListener(run.port, run.fd);
        SvcCloseHandle(run.port);
        for (std::thread& t : workers)
            t.join();
        for (int fd : clients)
            close(fd);
        close(run.fd);
    }
}

TEST(SvcIo, AWorkerThatBlocksLetsAWaiterTakeTheQueue) {
    // Concurrency 1 and the one running worker blocks: the next completion
    // still gets a worker, as a real port lets a thread run when one waits.
    HANDLE port = SvcCreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    ASSERT_NE(port, nullptr);
    OVERLAPPED first{}, second{};
    std::promise<void> release;
    std::promise<OVERLAPPED*> blockedHas;
    std::thread blocked([&] {
        Taken t = take(port);
        blockedHas.set_value(t.ov);
        release.get_future().wait();
    });
    ASSERT_TRUE(SvcPostQueuedCompletionStatus(port, 0, 1, &first));
    EXPECT_EQ(blockedHas.get_future().get(), &first);
    ASSERT_TRUE(SvcPostQueuedCompletionStatus(port, 0, 2, &second));
    Taken t = take(port);
    EXPECT_EQ(t.ov, &second);
    EXPECT_EQ(t.key, 2u);
    release.set_value();
    blocked.join();
    SvcCloseHandle(port);
}

// The ways a completion reaches a worker, each under load and ThreadSanitizer:
// taken in place by the idle worker that saw its socket ready, handed off
// when others must run it, and posted by a running worker to itself (which
// then returns, announces a blocking call, or blocks without a word: another
// worker must still take it). Every socket's messages arrive once, in order,
// and never two completions of one socket at once.
TEST(SvcIo, CompletionPathsDeliverEachOnceInOrder) {
    enum class Post { None, AndReturn, ThenBlockingCall, ThenBlockSilently };
    struct Case {
        const char* name;
        int workers;
        DWORD concurrency;
        int sockets;
        Post post;
    };
    const Case cases[] = {
        {"taken in place by the one worker", 1, 0, 1, Post::None},
        {"handed off: sockets outnumber the concurrency", 8, 2, 16, Post::None},
        // Many ready at one wait: the leader runs them in turn; a set its
        // leader is away from long goes to another worker with what it kept.
        {"kept: a leader finds many at one wait", 8, 4, 64, Post::None},
        {"posted by itself, then returns", 1, 0, 4, Post::AndReturn},
        // One worker more than sockets: each socket's may block at once.
        {"posted by itself, then a blocking call", 3, 1, 2, Post::ThenBlockingCall},
        {"posted by itself, then blocks unannounced", 3, 1, 2, Post::ThenBlockSilently},
    };
    constexpr int kRounds = 60;
    constexpr ULONG_PTR kPosted = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE port = SvcCreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, c.concurrency);
        ASSERT_NE(port, nullptr);
        struct Sock {
            SocketPair pair;
            OVERLAPPED readOv{}, writeOv{}, postOv{};
            char in[16];
            char ack = '+';
            int next = 0;                  // the message number expected
            std::atomic<bool> busy{false}; // a completion of it is being run
            std::atomic<int> postsTaken{0};
        };
        std::vector<std::unique_ptr<Sock>> socks;
        std::atomic<int> faults{0};
        for (int i = 0; i < c.sockets; ++i) {
            socks.push_back(std::make_unique<Sock>());
            Sock& s = *socks.back();
            ASSERT_NE(SvcCreateIoCompletionPort(SvcHandleFromFd(s.pair.a), port,
                                                static_cast<ULONG_PTR>(i), 0),
                      nullptr);
            ASSERT_TRUE(pending(
                SvcReadFile(SvcHandleFromFd(s.pair.a), s.in, sizeof s.in, nullptr, &s.readOv)));
        }
        auto ackBack = [&](Sock& s) {
            if (!pending(SvcWriteFile(SvcHandleFromFd(s.pair.a), &s.ack, 1, nullptr, &s.writeOv)))
                ++faults;
        };
        std::vector<std::thread> workers;
        for (int w = 0; w < c.workers; ++w)
            workers.emplace_back([&] {
                for (;;) {
                    Taken t = take(port, INFINITE);
                    if (t.ov == nullptr)
                        return; // the port closed
                    bool posted = t.key >= kPosted;
                    Sock& s = *socks[posted ? t.key - kPosted : t.key];
                    if (s.busy.exchange(true))
                        ++faults; // two completions of one socket at once
                    if (posted) {
                        ++s.postsTaken;
                        s.busy = false;
                        ackBack(s);
                        continue;
                    }
                    if (!t.ok) {
                        ++faults;
                    } else if (t.ov == &s.readOv) {
                        if (std::string(s.in, t.bytes) != std::to_string(s.next++))
                            ++faults;
                        if (c.post == Post::None) {
                            s.busy = false;
                            ackBack(s);
                            continue;
                        }
                        int taken = s.postsTaken + 1;
                        s.busy = false;
                        if (!SvcPostQueuedCompletionStatus(port, 0, kPosted + t.key, &s.postOv))
                            ++faults;
                        if (c.post == Post::ThenBlockingCall)
                            SvcBlockingCall();
                        if (c.post != Post::AndReturn) {
                            // Held until another worker took the post (bounded).
                            for (int i = 0; i < 20000 && s.postsTaken < taken; ++i)
                                usleep(500);
                            if (s.postsTaken < taken)
                                ++faults;
                        }
                        continue;
                    } else if (t.ov == &s.writeOv) {
                        // Free before the next start: its completion may be
                        // taken by another worker before the start returns.
                        s.busy = false;
                        if (!pending(SvcReadFile(SvcHandleFromFd(s.pair.a), s.in, sizeof s.in,
                                                 nullptr, &s.readOv)))
                            ++faults;
                        continue;
                    }
                    s.busy = false;
                }
            });
        // One client per socket: a numbered message, then its acknowledgement.
        std::vector<std::thread> clients;
        std::atomic<int> acked{0};
        for (auto& sp : socks)
            clients.emplace_back([&, fd = sp->pair.b] {
                timeval tv{10, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                for (int k = 0; k < kRounds; ++k) {
                    std::string text = std::to_string(k);
                    char got = 0;
                    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
                        read(fd, &got, 1) != 1 || got != '+')
                        return;
                    ++acked;
                }
            });
        for (std::thread& t : clients)
            t.join();
        EXPECT_EQ(acked.load(), kRounds * c.sockets);
        // The port first: the reads still pending then complete nowhere.
        SvcCloseHandle(port);
        for (std::thread& t : workers)
            t.join();
        for (auto& sp : socks)
            SvcCloseSocket(sp->pair.a);
        // Each read saw the next message, nothing twice or out of turn.
        for (auto& sp : socks)
            EXPECT_GE(sp->next, kRounds);
        EXPECT_EQ(faults.load(), 0);
    }
}

TEST(SvcIo, DiskFilesAreReadAndWrittenAtTheOverlappedOffset) {
    mvtest::TempRoot root;
    std::string path = root.path() + "/data.bin";
    std::string content(8192, 'a');
    content.replace(4096, 4, "WXYZ");
    mvtest::writeFile(path, content);
    HANDLE file = SvcCreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    PortGuard pg;
    ASSERT_NE(SvcCreateIoCompletionPort(file, pg.port, 3, 0), nullptr);
    lseek(SvcFdFromHandle(file), 100, SEEK_SET); // the file pointer plays no part

    char buf[4];
    OVERLAPPED ov{};
    ov.Offset = 4096;
    ASSERT_TRUE(pending(SvcReadFile(file, buf, 4, nullptr, &ov)));
    Taken t = take(pg.port);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.bytes, 4u);
    EXPECT_EQ(std::string(buf, 4), "WXYZ");

    OVERLAPPED wov{};
    wov.Offset = 8190; // extends the file by two bytes
    ASSERT_TRUE(pending(SvcWriteFile(file, "1234", 4, nullptr, &wov)));
    t = take(pg.port);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.bytes, 4u);
    EXPECT_TRUE(SvcCloseHandle(file));
    std::string after = mvtest::readFile(path);
    EXPECT_EQ(after.size(), 8194u);
    EXPECT_EQ(after.substr(8190), "1234");

    // Without a port the same calls answer at once.
    file = SvcCreateFile(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD got = 0;
    OVERLAPPED direct{};
    direct.Offset = 4096;
    EXPECT_TRUE(SvcReadFile(file, buf, 4, &got, &direct));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(buf, 4), "WXYZ");
    EXPECT_TRUE(SvcCloseHandle(file));
}

TEST(SvcIo, CreateFileDispositions) {
    mvtest::TempRoot root;
    std::string path = root.path() + "/new.txt";
    HANDLE h = SvcCreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    h = SvcCreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(SvcWriteFile(h, "abc", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    SvcCloseHandle(h);
    EXPECT_EQ(SvcCreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    h = SvcCreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    SvcCloseHandle(h);
    EXPECT_EQ(mvtest::readFile(path), "");
}

} // namespace
