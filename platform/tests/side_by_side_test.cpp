// Work side by side on kept helpers: every item once, helpers reused, runs
// nested in a helper's work and runs from several callers at once.
#include "platform/side_by_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// The threads that ran a run's items, and how often each item ran.
struct Tally {
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::vector<std::atomic<int>> seen;
    explicit Tally(size_t count) : seen(count) {}
    void mark(size_t i) {
        ++seen[i];
        std::lock_guard guard(lock);
        threads.insert(std::this_thread::get_id());
    }
    bool eachOnce() const {
        for (const auto& n : seen)
            if (n != 1)
                return false;
        return true;
    }
};

// Items that wait a little, so that every helper takes some.
void slowItems(size_t threads, Tally& tally) {
    ForEachSideBySide(threads, tally.seen.size(), [&](size_t i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        tally.mark(i);
    });
}

TEST(SideBySide, EveryItemOnceOnHelpersKeptForTheNextRun) {
    Tally first(64), second(64);
    slowItems(8, first);
    slowItems(8, second);
    EXPECT_TRUE(first.eachOnce());
    EXPECT_TRUE(second.eachOnce());
    EXPECT_GT(first.threads.size(), 1u);
    first.threads.erase(std::this_thread::get_id());
    size_t reused = 0;
    for (std::thread::id id : second.threads)
        reused += first.threads.count(id);
    EXPECT_GT(reused, 0u) << "the second run started threads of its own only";
}

TEST(SideBySide, NestedAndConcurrentRunsAllEnd) {
    std::deque<Tally> inner; // Tally stays where it is made
    for (int i = 0; i < 4; ++i)
        inner.emplace_back(16);
    std::vector<std::thread> callers;
    for (int c = 0; c < 2; ++c)
        callers.emplace_back(
            [&, c] { ForEachSideBySide(2, 2, [&](size_t i) { slowItems(4, inner[c * 2 + i]); }); });
    for (std::thread& t : callers)
        t.join();
    for (const Tally& t : inner)
        EXPECT_TRUE(t.eachOnce());
}

TEST(SideBySide, OneThreadOrNoItemsRunsOnTheCaller) {
    Tally tally(5);
    slowItems(1, tally);
    EXPECT_TRUE(tally.eachOnce());
    EXPECT_EQ(tally.threads.size(), 1u);
    EXPECT_TRUE(tally.threads.count(std::this_thread::get_id()));
    int calls = 0;
    ForEachSideBySide(8, 0, [&](size_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

} // namespace
