// Floods of idle connections against every listening service: the caps
// refuse at once with the protocol's words, others are still greeted, idle
// and trickling clients that never log in are ended, logged-in ones stay,
// and the memory of a flood goes back once it ends.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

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
};

void PrintTo(const GateCase& c, std::ostream* out) {
    *out << c.service;
}

const GateCase kCases[] = {
    {"Foldergate",
     "* OK",
     "* BYE Too many connections",
     {{"a LOGIN carol pw", "a OK"}},
     {"b NOOP", "b OK"}},
    {"Fetchgate",
     "+OK",
     "-ERR Too many connections",
     {{"USER carol", "+OK"}, {"PASS pw", "+OK"}},
     {"NOOP", "+OK"}},
    {"Intakegate",
     "220",
     "421 4.7.0 Too many connections",
     {{"EHLO client.test", "250 "}},
     {"NOOP", "250"}},
    {"Postwarden",
     "200",
     "500 \"Too many connections",
     {{"LOGIN carol \"pw\"", "2"}},
     {"QUIT", "200"}},
};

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
    // A greeting's time with no flood: on a loaded machine the bound below
    // is a second or a few of these, whichever is longer.
    Clock::time_point start = Clock::now();
    {
        mvtest::LineClient calm(port_, "127.0.0.2");
        ASSERT_EQ(calm.line().rfind(c.greeting, 0), 0u);
    }
    const double prompt = std::max(1.0, 4 * secondsSince(start));

    // One address: its first 300 are greeted, the rest refused and closed.
    std::vector<std::unique_ptr<mvtest::LineClient>> kept;
    int greeted = 0, refused = 0;
    flood(1500, nullptr, &greeted, &refused, kept);
    EXPECT_LE(greeted, 300);
    EXPECT_GE(greeted, 295);
    EXPECT_EQ(greeted + refused, 1500);

    // Another address is greeted at once, and its session goes on working.
    start = Clock::now();
    mvtest::LineClient other(port_, "127.0.0.2");
    ASSERT_EQ(other.line().rfind(c.greeting, 0), 0u);
    EXPECT_LT(secondsSince(start), prompt);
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
    EXPECT_LT(secondsSince(start), prompt);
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
    for (int i = 0; i < 24 && trickleEnded == 0; ++i) {
        if (!trickling.send("x")) {
            trickleEnded = secondsSince(start);
            break;
        }
        pollfd p{trickling.fd(), POLLIN, 0};
        if (poll(&p, 1, 500) > 0 && trickling.closedByPeer())
            trickleEnded = secondsSince(start);
    }
    EXPECT_GE(trickleEnded, 5.0);
    EXPECT_LT(trickleEnded, 9.5);
    // The idle one went long before, on its own.
    EXPECT_TRUE(idle.closedByPeer());

    // Past the gate the pre-login bounds do not apply.
    ASSERT_TRUE(member.send(std::string(c.stillServed.send) + "\r\n"));
    EXPECT_TRUE(answered(member, c.stillServed.until));
}

INSTANTIATE_TEST_SUITE_P(EveryService, ConnectionGate, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GateCase>& info) {
                             return std::string(info.param.service);
                         });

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
