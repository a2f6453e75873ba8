// Runs one piece of work on several threads at once and waits for them all.
// The helper threads are kept between runs: a run that started its own would
// pay each time for their stacks and for the registry connections each thread
// opens, which for short runs cost more than the work they share.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/side_by_side.h"

namespace {

// A helper idle this long ends: a burst's threads are given back.
constexpr auto kIdleLife = std::chrono::seconds(30);

// One call's helpers: the caller returns once none of them still runs work.
struct Run {
    std::mutex lock;
    std::condition_variable ended;
    size_t running = 0;
};

// A waiting helper, owned by its thread; in the pool's idle list while it waits.
struct Helper {
    std::condition_variable wake;
    const std::function<void()>* work = nullptr;
    Run* run = nullptr;
};

struct Pool {
    std::mutex lock;
    std::vector<Helper*> idle;
};
// Never destroyed: idle helpers wait on it while the process exits.
Pool* g_pool = new Pool;

const int kAtFork = pthread_atfork(nullptr, nullptr, [] {
    // The helpers are not in the child; the parent's may have held the lock.
    g_pool = new Pool;
});

void finish(Run* run) {
    std::lock_guard guard(run->lock);
    if (--run->running == 0)
        run->ended.notify_one();
}

void helperLoop(const std::function<void()>* work, Run* run) {
    Helper self;
    for (;;) {
        (*work)();
        Pool* pool = g_pool;
        {
            std::lock_guard guard(pool->lock);
            self.work = nullptr;
            pool->idle.push_back(&self);
        }
        // Idle before its run counts it ended: the caller's next run finds it.
        finish(run);
        std::unique_lock lock(pool->lock);
        if (!self.wake.wait_for(lock, kIdleLife, [&] { return self.work != nullptr; })) {
            // Nobody took it meanwhile (a taker sets work under the lock).
            pool->idle.erase(std::find(pool->idle.begin(), pool->idle.end(), &self));
            return;
        }
        work = self.work;
        run = self.run;
    }
}

} // namespace

void RunSideBySide(size_t threads, const std::function<void()>& work) {
    Run run;
    if (threads > 1) {
        std::vector<Helper*> taken;
        {
            Pool* pool = g_pool;
            std::lock_guard guard(pool->lock);
            while (taken.size() + 1 < threads && !pool->idle.empty()) {
                Helper* helper = pool->idle.back();
                pool->idle.pop_back();
                helper->work = &work;
                helper->run = &run;
                taken.push_back(helper);
            }
            {
                std::lock_guard counting(run.lock);
                run.running = taken.size();
            }
            // Under the pool's lock: a helper woken otherwise could run,
            // idle out and end before the call.
            for (Helper* helper : taken)
                helper->wake.notify_one();
        }
        for (size_t n = taken.size() + 1; n < threads; ++n) {
            {
                std::lock_guard counting(run.lock);
                ++run.running;
            }
            try {
                std::thread(helperLoop, &work, &run).detach();
            } catch (const std::system_error&) {
                finish(&run);
                break; // fewer helpers
            }
        }
    }
    work();
    std::unique_lock lock(run.lock);
    run.ended.wait(lock, [&] { return run.running == 0; });
}

void ForEachSideBySide(size_t threads, size_t count, const std::function<void(size_t)>& each) {
    std::atomic<size_t> next{0};
    RunSideBySide(std::min(threads, count), [&] {
        for (size_t i = next++; i < count; i = next++)
            each(i);
    });
}
