// The timer queue on a simulated clock: refusals, order, due seconds, a burst kept in full.
#include "services/framework/timer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Milliseconds, moved only by hand. The burst test's threads read it while the main thread waits
// in join, so no write overlaps those reads.
ULONGLONG g_now = 0;
// TimerQueue::Clock is a plain function pointer and can carry no state, so the simulated time has
// to be a global.
ULONGLONG fakeClock() {
    return g_now;
}

std::vector<std::string> g_fired;
// The connection argument must point to a NUL-terminated string. The seconds value is the delay
// asked for, not the due second: schedule(3, record, "first", 1) leaves "first:3:1".
void record(LONG seconds, void* connection, DWORD extra) {
    g_fired.push_back(std::string(static_cast<const char*>(connection)) + ":" +
                      std::to_string(seconds) + ":" + std::to_string(extra));
}

class TimerQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // 10'000 is the very start of second 10, so adding 3000 lands exactly on second 13. Both
        // globals outlive a test and must be reset.
        g_now = 10'000;
        g_fired.clear();
    }
    TimerQueue queue{fakeClock};
};

TEST_F(TimerQueueTest, RefusesNonPositiveDelaysAndSchedulingBeforeStart) {
    // The delay is positive here, so only the running check can refuse it.
    EXPECT_FALSE(queue.schedule(5, record, (void*)"a", 0)) << "not started";
    ASSERT_TRUE(queue.start());
    EXPECT_FALSE(queue.schedule(0, record, (void*)"a", 0));
    EXPECT_FALSE(queue.schedule(-5, record, (void*)"a", 0));
    EXPECT_TRUE(queue.schedule(1, record, (void*)"a", 0));
}

TEST_F(TimerQueueTest, SameSecondFiresInOrderOfScheduling) {
    queue.start();
    queue.schedule(3, record, (void*)"first", 1);
    queue.schedule(3, record, (void*)"second", 2);
    queue.schedule(1, record, (void*)"early", 0);
    queue.schedule(3, record, (void*)"third", 3);
    // One jump makes the due seconds 11 and 13 ripe in the same tick, so the order comes from the
    // queue's sorting and not from separate ticks.
    g_now += 3000;
    queue.tick();
    EXPECT_EQ(g_fired,
              (std::vector<std::string>{"early:1:0", "first:3:1", "second:3:2", "third:3:3"}));
}

TEST_F(TimerQueueTest, FiresAtTheDueSecondNeverBefore) {
    // Wherever in its second an entry is scheduled, a 2-second entry fires at
    // the second or third tick after, also across 2^32 ms and far beyond.
    const ULONGLONG starts[] = {10'000, 10'999, (1ull << 32) - 1500, (1ull << 32) - 1, 1ull << 44};
    // From 10'999 the due second is 10 + 2 = 12. The ticks at 11'999 and 12'999 see seconds 11 and
    // 12, so the entry fires at the second one.
    for (ULONGLONG start : starts) {
        SCOPED_TRACE(start);
        TimerQueue q(fakeClock);
        q.start();
        g_fired.clear();
        g_now = start;
        ASSERT_TRUE(q.schedule(2, record, (void*)"x", 0));
        int ticks = 0;
        // The cap of 10 ticks ends the loop if the entry never fires; the size check below then
        // fails.
        while (g_fired.empty() && ticks < 10) {
            g_now += 1000;
            ++ticks;
            q.tick();
            if (g_now / 1000 < start / 1000 + 2) {
                EXPECT_TRUE(g_fired.empty()) << "fired before its due second";
            }
        }
        EXPECT_EQ(g_fired.size(), 1u);
        EXPECT_TRUE(ticks == 2 || ticks == 3) << ticks;
    }
}

// A burst far past what one tick merged before (guessers failing by hundreds a
// second): every entry is taken, fires once, in its due second's order, and
// none before its due second.
TEST_F(TimerQueueTest, BurstOfEntriesAllTakenNoneEarly) {
    queue.start();
    constexpr int kThreads = 8, kPerThread = 500;
    // These are static because the callback must convert to a plain function pointer, so its
    // lambda can capture nothing. Static data also survives a repeated run, hence the resets
    // below.
    static std::vector<ULONGLONG> due(kThreads * kPerThread);
    static std::vector<ULONGLONG> firedAt(kThreads * kPerThread);
    static std::vector<DWORD> order;
    order.clear();
    std::fill(firedAt.begin(), firedAt.end(), 0);
    auto fired = [](LONG, void*, DWORD index) {
        firedAt[index] = g_now / 1000;
        order.push_back(index);
    };
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each thread owns its own index range, such as 1000 to 1499 for t = 2, so the
                // writes to due need no lock.
                DWORD index = static_cast<DWORD>(t * kPerThread + i);
                LONG seconds = 1 + (i % 3);
                due[index] = g_now / 1000 + static_cast<ULONGLONG>(seconds);
                if (!queue.schedule(seconds, fired, nullptr, index))
                    ++refused;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(refused.load(), 0);
    // The clock starts at second 10 and the due seconds are 11 to 13. The four ticks run at 10,
    // 11, 12 and 13: the first finds nothing due, the last takes the rest.
    for (int ticks = 0; ticks < 4; ++ticks) {
        queue.tick();
        g_now += 1000;
    }
    ASSERT_EQ(order.size(), due.size()) << "each entry fires once";
    for (size_t i = 0; i < due.size(); ++i)
        ASSERT_GE(firedAt[i], due[i]) << "entry " << i << " fired early";
    // Only due seconds are compared, since the threads' interleaving within one second is not
    // fixed.
    for (size_t i = 1; i < order.size(); ++i)
        ASSERT_LE(due[order[i - 1]], due[order[i]]) << "out of due order at " << i;
}

TimerQueue* g_queue = nullptr;
// Calls schedule from inside tick, which works only because callbacks run without the queue's
// non-recursive mutex held. g_queue must be set before the tick.
void reschedule(LONG, void*, DWORD) {
    g_fired.push_back("outer");
    g_queue->schedule(1, record, (void*)"inner", 0);
}

TEST_F(TimerQueueTest, EntryScheduledByACallbackFiresAtALaterTick) {
    queue.start();
    g_queue = &queue;
    queue.schedule(1, reschedule, nullptr, 0);
    g_now += 1000;
    queue.tick();
    EXPECT_EQ(g_fired, std::vector<std::string>{"outer"});
    // The inner entry was scheduled at second 11 with a delay of 1, so it is due at 12.
    g_now += 1000;
    queue.tick();
    EXPECT_EQ(g_fired, (std::vector<std::string>{"outer", "inner:1:0"}));
}

TEST(TimerQueueProcess, PlainFunctionsDriveTheProcessQueue) {
    static int fired = 0;
    ASSERT_TRUE(StartTimerQueue());
    ASSERT_TRUE(ScheduleTimerCallback(
        1, [](LONG, void*, DWORD) { ++fired; }, nullptr, 0));
    // This queue runs on the real clock, so the test polls for up to five seconds instead of
    // moving time itself.
    ULONGLONG until = GetTickCount64() + 5000;
    while (fired == 0 && GetTickCount64() < until) {
        TimerQueueTick();
        Sleep(100);
    }
    EXPECT_EQ(fired, 1);
}

} // namespace
