// Floods of idle connections against every listening service: the caps
// refuse at once with the protocol's words, others are still greeted, idle
// and trickling clients that never log in are ended, logged-in ones stay,
// and the memory of a flood goes back once it ends.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/root.h"
#include "testkit/installed_service.h"
#include "testkit/mailbox_service_kit.h"

namespace {

using Clock = std::chrono::steady_clock;

// A line to send and the prefix of the line that ends its answer.
struct Step {
    const char* send;
    const char* until;
};

struct GateCase {
    const char* service;
    const char* greeting;
    const char* refusal;
    std::vector<Step> login; // past the gate: a log-in, or SMTP's first command
    Step stillServed;        // answered by a session past the gate
    const char* timedOut;    // what a session the gate ends reads last
    const char* dumpCode;    // the control code of the connection dump
    const char* dumpFile;    // in the run folder
    const char* dumpCount;   // the words after the dump's count of connections
};

void PrintTo(const GateCase& c, std::ostream* out) {
    *out << c.service;
}

const GateCase kCases[] = {
    {"Foldergate",
     "* OK",
     "* BYE Too many connections",
     {{"a LOGIN carol pw", "a OK"}},
     {"b NOOP", "b OK"},
     "* BYE ",
     "130",
     "imapdump.txt",
     " connections in use\n"},
    {"Fetchgate",
     "+OK",
     "-ERR Too many connections",
     {{"USER carol", "+OK"}, {"PASS pw", "+OK"}},
     {"NOOP", "+OK"},
     "-ERR",
     "132",
     "REDODURODOR.IVE",
     " Connections.\n"},
    {"Intakegate",
     "220",
     "421 4.7.0 Too many connections",
     {{"EHLO client.test", "250 "}},
     {"NOOP", "250"},
     "421 4.4.2 ",
     "132",
     "REDODURODOR.IVE",
     " Connections.\n"},
    {"Postwarden",
     "200",
     "500 \"Too many connections",
     {{"LOGIN carol \"pw\"", "2"}},
     {"QUIT", "200"},
     "500 \"",
     "132",
     "REDODURODOR.IVE",
     " Connections.\n"},
};

// Bounds on what a loaded machine may stretch: ceilings far above the usual
// times (milliseconds to a few seconds) and far below what the fault they
// catch would take (a pre-login bound of 60 s or more). The checks poll and
// pass as soon as what they wait for holds; how fast is for benchmarks.
constexpr double kAtOnceCeiling = 30;
constexpr double kSlotsBackCeiling = 120;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads lines until one begins with `until`; false at the end of the stream.
bool answered(mvtest::LineClient& client, const char* until) {
    for (;;) {
        std::string line = client.line();
        if (line.empty())
            return false;
        if (line.rfind(until, 0) == 0)
            return true;
    }
}

class ConnectionGate : public mvtest::InstalledServiceTest,
                       public ::testing::WithParamInterface<GateCase> {
  protected:
    ConnectionGate()
        : InstalledServiceTest(GetParam().service, {"Cofferplug0", "Rosterplug2", "Rosterplug4"},
                               "example.test") {}

    void SetUp() override {
        InstalledServiceTest::SetUp();
        // Room for the floods, in this process and in the service it starts.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        if (::testing::Test::HasFatalFailure())
            return;
        mvtest::createMailbox(server_, "carol", "pw");
        mvtest::setMailboxText("carol", "MbxAccessKeys", "11111111");
        mvtest::setString(mvtest::productKey(), "DomainNameServer", "127.0.0.1");
    }

    // count connections from `from` (nullptr: 127.0.0.1), each with its first
    // line read: the greetings and refusals are counted, the clients kept.
    void flood(int count, const char* from, int* greeted, int* refused,
               std::vector<std::unique_ptr<mvtest::LineClient>>& keep) {
        const GateCase& c = GetParam();
        std::vector<std::unique_ptr<mvtest::LineClient>> opened;
        for (int i = 0; i < count; ++i)
            opened.push_back(std::make_unique<mvtest::LineClient>(port_, from, 10));
        for (auto& client : opened) {
            ASSERT_TRUE(client->ok());
            std::string line = client->line();
            if (line.rfind(c.greeting, 0) == 0) {
                ++*greeted;
                keep.push_back(std::move(client));
            } else {
                ASSERT_EQ(line.rfind(c.refusal, 0), 0u) << line;
                ++*refused;
                EXPECT_TRUE(client->closedByPeer());
            }
        }
    }

    void login(mvtest::LineClient& client) {
        for (const Step& step : GetParam().login) {
            ASSERT_TRUE(client.send(std::string(step.send) + "\r\n"));
            ASSERT_TRUE(answered(client, step.until)) << step.send;
        }
    }

    // The connections the service's dump counts (its -control code), once
    // it says `want` or after a minute; -1 without a dump.
    int dumpedConnections(int want) {
        const GateCase& c = GetParam();
        const std::string path = std::string(MvGetRunDir()) + "/" + c.dumpFile;
        int count = -1;
        for (Clock::time_point start = Clock::now(); secondsSince(start) < 2 * kAtOnceCeiling;) {
            unlink(path.c_str());
            std::string out, err;
            if (mvtest::runProgramWithin({program(), "-control", c.dumpCode}, 20000, &out, &err) !=
                0)
                return -1;
            // Acknowledged before it is written: wait for the dump's end.
            for (int i = 0; i < 250; ++i) {
                std::string text = mvtest::readFile(path);
                size_t at = text.rfind(c.dumpCount);
                if (at != std::string::npos) {
                    size_t from = text.rfind('\n', at);
                    count = std::atoi(text.c_str() + (from == std::string::npos ? 0 : from + 1));
                    break;
                }
                usleep(20000);
            }
            if (count == want)
                break;
            usleep(200000);
        }
        return count;
    }

    // The resident size once it stops falling: the lowest seen until it
    // moved less than 256 KiB for two seconds (bounded at twenty).
    long settledRssKiB() {
        usleep(1000 * 1000);
        long lowest = rssKiB();
        for (int quiet = 0, waited = 0; quiet < 4 && waited < 40; ++waited) {
            usleep(500 * 1000);
            long now = rssKiB();
            quiet = now < lowest - 256 ? 0 : quiet + 1;
            lowest = std::min(lowest, now);
        }
        return lowest;
    }

    // The service's open descriptors.
    int openDescriptors() {
        int count = 0;
        std::string folder = "/proc/" + std::to_string(service_.pid()) + "/fd";
        if (DIR* dir = opendir(folder.c_str())) {
            while (readdir(dir) != nullptr)
                ++count;
            closedir(dir);
        }
        return count;
    }

    long rssKiB() {
        std::ifstream status("/proc/" + std::to_string(service_.pid()) + "/status");
        std::string word;
        while (status >> word)
            if (word == "VmRSS:") {
                long kib = 0;
                status >> kib;
                return kib;
            }
        return -1;
    }
};

TEST_P(ConnectionGate, CapsRefuseAtOnceAndOthersAreStillServed) {
    const GateCase& c = GetParam();
    setServiceDword("MaxConnectionsPerAddress", 300);
    setServiceDword("MaxConnections", 500);
    startService(c.greeting);

    // One address: its first 300 are greeted, the rest refused and closed.
    std::vector<std::unique_ptr<mvtest::LineClient>> kept;
    int greeted = 0, refused = 0;
    flood(1500, nullptr, &greeted, &refused, kept);
    EXPECT_LE(greeted, 300);
    EXPECT_GE(greeted, 295);
    EXPECT_EQ(greeted + refused, 1500);

    // Another address is greeted at once, and its session goes on working.
    Clock::time_point start = Clock::now();
    mvtest::LineClient other(port_, "127.0.0.2");
    ASSERT_EQ(other.line().rfind(c.greeting, 0), 0u);
    EXPECT_LT(secondsSince(start), kAtOnceCeiling);
    login(other);

    // A cap raised while the service runs takes effect.
    setServiceDword("MaxConnectionsPerAddress", 350);
    usleep(2500 * 1000);
    greeted = refused = 0;
    flood(100, nullptr, &greeted, &refused, kept);
    EXPECT_EQ(greeted, 50);
    EXPECT_EQ(refused, 50);

    // Many addresses: past the total cap every new client is refused at
    // once, while the sessions already open keep working.
    greeted = refused = 0;
    for (int i = 0; i < 20; ++i) {
        std::string from = "127.0.1." + std::to_string(i + 1);
        flood(10, from.c_str(), &greeted, &refused, kept);
    }
    EXPECT_LE(greeted, 500 - 351);
    EXPECT_GE(refused, 200 - (500 - 351));
    start = Clock::now();
    mvtest::LineClient late(port_, "127.0.0.3");
    EXPECT_EQ(late.line().rfind(c.refusal, 0), 0u);
    EXPECT_LT(secondsSince(start), kAtOnceCeiling);
    ASSERT_TRUE(other.send(std::string(c.stillServed.send) + "\r\n"));
    EXPECT_TRUE(answered(other, c.stillServed.until));
}

TEST_P(ConnectionGate, SessionsThatNeverLogInEnd) {
    const GateCase& c = GetParam();
    setServiceDword("PreLoginTimeout", 2);
    setServiceDword("PreLoginLifetime", 6);
    startService(c.greeting);
    Clock::time_point start = Clock::now();
    mvtest::LineClient idle(port_, nullptr, 15);
    mvtest::LineClient trickling(port_, nullptr, 15);
    mvtest::LineClient member(port_, nullptr, 15);
    ASSERT_EQ(idle.line().rfind(c.greeting, 0), 0u);
    ASSERT_EQ(trickling.line().rfind(c.greeting, 0), 0u);
    ASSERT_EQ(member.line().rfind(c.greeting, 0), 0u);
    login(member);

    // A byte every half second never makes a line, nor a log-in.
    double trickleEnded = 0;
    while (trickleEnded == 0 && secondsSince(start) < kAtOnceCeiling * 2) {
        if (!trickling.send("x")) {
            trickleEnded = secondsSince(start);
            break;
        }
        pollfd p{trickling.fd(), POLLIN, 0};
        if (poll(&p, 1, 500) <= 0)
            continue;
        // The service's time-out line, if it could still be sent; then the end.
        std::string said = trickling.line();
        EXPECT_TRUE(said.empty() || said.rfind(c.timedOut, 0) == 0) << said;
        if (trickling.closedByPeer())
            trickleEnded = secondsSince(start);
    }
    // Not before its lifetime's end; 0: it outlived it by far.
    EXPECT_GE(trickleEnded, 5.0);
    // The idle one went long before, on its own, told why in the service's
    // own words.
    std::string last = idle.line();
    EXPECT_EQ(last.rfind(c.timedOut, 0), 0u) << last;
    EXPECT_TRUE(idle.closedByPeer());

    // Past the gate the pre-login bounds do not apply.
    ASSERT_TRUE(member.send(std::string(c.stillServed.send) + "\r\n"));
    EXPECT_TRUE(answered(member, c.stillServed.until));
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FLOOD_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define FLOOD_TEST_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow, and its size-class regions, keep pages of a
// flood that the plain allocator hands back.
constexpr long kSlackKiB = 96 * 1024;
#else
constexpr long kSlackKiB = 64 * 1024;
#endif

// A flood of idle clients that all go away, some with a reset: each slot is
// free the moment its peer closed, so another client is served within
// seconds (not when the pre-login bounds end the sessions), the dump counts
// what is left, and the flood's memory goes back.
TEST_P(ConnectionGate, AClosedFloodGivesBackItsSlotsAndMemory) {
    const GateCase& c = GetParam();
#ifdef FLOOD_TEST_TSAN
    constexpr int kAddresses = 2;
#else
    constexpr int kAddresses = 10;
#endif
    constexpr int kEach = 1000;
    setServiceDword("MaxConnectionsPerAddress", kEach);
    setServiceDword("MaxConnections", kAddresses * kEach);
    // Only the clients' closes can free the slots here.
    setServiceDword("PreLoginTimeout", 600);
    setServiceDword("PreLoginLifetime", 600);
    // Freed blocks go back at once, as without AddressSanitizer.
    setenv("ASAN_OPTIONS",
           "detect_leaks=0:quarantine_size_mb=0:allocator_release_to_os_interval_ms=0", 1);
    startService(c.greeting);
    unsetenv("ASAN_OPTIONS");
    {
        // What a session costs once is not the flood's.
        mvtest::LineClient first(port_, "127.0.2.1");
        ASSERT_EQ(first.line().rfind(c.greeting, 0), 0u);
        login(first);
    }
    [[maybe_unused]] const long before = settledRssKiB();
    const int descriptors = openDescriptors();
    [[maybe_unused]] long during = 0;
    double opening = 0;
    Clock::time_point opened = Clock::now();
    {
        std::vector<std::unique_ptr<mvtest::LineClient>> clients;
        int greeted = 0, refused = 0;
        for (int a = 0; a < kAddresses; ++a) {
            std::string from = "127.0.3." + std::to_string(a + 1);
            flood(kEach, from.c_str(), &greeted, &refused, clients);
        }
        ASSERT_EQ(greeted, kAddresses * kEach);
        during = rssKiB();
        opening = secondsSince(opened);
        for (size_t i = 0; i < clients.size(); i += 2) {
            linger reset{1, 0};
            setsockopt(clients[i]->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
    }
    Clock::time_point closed = Clock::now();
    std::unique_ptr<mvtest::LineClient> next;
    std::string said;
    while (!next && secondsSince(closed) < kSlotsBackCeiling) {
        next = std::make_unique<mvtest::LineClient>(port_, "127.0.2.1");
        said = next->line();
        if (said.rfind(c.greeting, 0) != 0) {
            next.reset();
            usleep(100 * 1000);
        }
    }
    // The slots come back as the peers close, long before the 600 s
    // pre-login bounds could end the sessions.
    ASSERT_TRUE(next) << "no slot back " << secondsSince(closed) << " s after the close: " << said;
    std::printf("%s: a slot back %.1f s after the close (%.1f s to open the flood)\n", c.service,
                secondsSince(closed), opening);
    login(*next);
    // Every flood socket is closed, not only its slot given back; the dump,
    // taken once they are, counts what the gate does.
    int left = openDescriptors();
    for (int i = 0; i < 100 && left > descriptors + 16; ++i) {
        usleep(100 * 1000);
        left = openDescriptors();
    }
    EXPECT_LE(left, descriptors + 16);
#ifndef FLOOD_TEST_TSAN
    // (The dump reads live sessions without their locks, which
    // ThreadSanitizer reports against their later closes.)
    EXPECT_EQ(dumpedConnections(1), 1);
#endif
#ifndef FLOOD_TEST_TSAN
    const long after = settledRssKiB();
    std::printf("%s resident: %ld kB before, %ld kB during %d connections, %ld kB after\n",
                c.service, before, during, kAddresses * kEach, after);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps the shadow of the flood's freed heap.
    EXPECT_LT(after - before, (during - before) * 3 / 10) << before << " kB before, " << during;
#else
    EXPECT_LT(after, before + 8 * 1024) << before << " kB before, " << during << " during";
#endif
#endif
    ASSERT_TRUE(next->send(std::string(c.stillServed.send) + "\r\n"));
    EXPECT_TRUE(answered(*next, c.stillServed.until));
}

// A flood that leaves before its greetings, with calls logged (which may
// look the caller's name up): a session whose client is gone costs no
// lookup, so the flood's slots come back and a client from another address
// is served and logs in within seconds.
TEST_P(ConnectionGate, AFloodGoneBeforeItsGreetingsIsNotWaitedFor) {
    const GateCase& c = GetParam();
    constexpr int kAddresses = 10;
    constexpr int kEach = 100;
    setServiceDword("MaxConnectionsPerAddress", kEach);
    setServiceDword("MaxConnections", kAddresses * kEach);
    setServiceDword("PreLoginTimeout", 600);
    setServiceDword("PreLoginLifetime", 600);
    mvtest::setDword(mvtest::productKey("Logging"), "OperationNetworkConnection", 1);
    startService(c.greeting);
    Clock::time_point opened = Clock::now();
    {
        std::vector<std::unique_ptr<mvtest::LineClient>> clients;
        for (int a = 0; a < kAddresses; ++a) {
            std::string from = "127.0.3." + std::to_string(a + 1);
            for (int i = 0; i < kEach; ++i) {
                clients.push_back(std::make_unique<mvtest::LineClient>(port_, from.c_str(), 10));
                ASSERT_TRUE(clients.back()->ok());
            }
        }
    }
    const double opening = secondsSince(opened);
    Clock::time_point closed = Clock::now();
    std::unique_ptr<mvtest::LineClient> next;
    std::string said;
    while (!next && secondsSince(closed) < kSlotsBackCeiling) {
        next = std::make_unique<mvtest::LineClient>(port_, "127.0.2.1", 5);
        said = next->line();
        if (said.rfind(c.greeting, 0) != 0) {
            next.reset();
            usleep(100 * 1000);
        }
    }
    ASSERT_TRUE(next) << "no slot back " << secondsSince(closed) << " s after the close: " << said;
    std::printf("%s: a slot back %.1f s after the close (%.1f s to open the flood)\n", c.service,
                secondsSince(closed), opening);
    login(*next);
}

INSTANTIATE_TEST_SUITE_P(EveryService, ConnectionGate, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GateCase>& info) {
                             return std::string(info.param.service);
                         });

class FloodMemory : public ConnectionGate {};

TEST_P(FloodMemory, FloodsDoNotRatchetTheResidentSize) {
#ifdef FLOOD_TEST_TSAN
    GTEST_SKIP() << "ThreadSanitizer keeps the shadow of freed memory";
#endif
    // Freed blocks go back at once, as without AddressSanitizer.
    setenv("ASAN_OPTIONS",
           "detect_leaks=0:quarantine_size_mb=0:allocator_release_to_os_interval_ms=0", 1);
    setServiceDword("MaxConnectionsPerAddress", 6000);
    setServiceDword("MaxConnections", 6000);
    startService(GetParam().greeting);
    unsetenv("ASAN_OPTIONS");
    const long baseline = rssKiB();
    ASSERT_GT(baseline, 0);
    std::vector<long> after;
    for (int round = 0; round < 5; ++round) {
        {
            std::vector<std::unique_ptr<mvtest::LineClient>> kept;
            int greeted = 0, refused = 0;
            flood(5000, nullptr, &greeted, &refused, kept);
            ASSERT_EQ(greeted, 5000);
        }
        // The sessions end, and the sweep gives their memory back: the
        // lowest size seen until it stops falling for two seconds (a loaded
        // machine takes a while to close them all).
        usleep(1000 * 1000);
        long lowest = rssKiB();
        for (int quiet = 0, waited = 0; quiet < 4 && waited < 40; ++waited) {
            usleep(500 * 1000);
            long now = rssKiB();
            quiet = now < lowest - 256 ? 0 : quiet + 1;
            lowest = std::min(lowest, now);
        }
        after.push_back(lowest);
    }
    std::string seen = std::to_string(baseline) + " kB before, after each flood:";
    for (long kib : after)
        seen += " " + std::to_string(kib);
    EXPECT_LT(after.back(), baseline + kSlackKiB) << seen;
    EXPECT_LT(after.back(), after.front() + 16 * 1024) << seen;
}

// The mail readers hold the most per session.
INSTANTIATE_TEST_SUITE_P(MailReaders, FloodMemory, ::testing::Values(kCases[0], kCases[1]),
                         [](const ::testing::TestParamInfo<GateCase>& info) {
                             return std::string(info.param.service);
                         });

} // namespace
