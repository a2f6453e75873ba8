// Millisecond one-shot callbacks on one timer thread.
#include "services/foldergate/short_timer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace foldergate {

namespace {

using Clock = std::chrono::steady_clock;

struct Due {
    ShortTimerCallback Callback;
    void* Context;
};

// Never destroyed: the timer thread still waits on them while the process
// exits, and a condition variable destroyed under a waiter blocks the exit.
std::mutex& g_lock = *new std::mutex;
std::condition_variable& g_changed = *new std::condition_variable;
std::multimap<Clock::time_point, Due>* g_due = nullptr;
bool g_started = false;

void timerThread() {
    std::unique_lock<std::mutex> guard(g_lock);
    for (;;) {
        if (g_due->empty()) {
            g_changed.wait(guard);
            continue;
        }
        auto first = g_due->begin();
        if (Clock::now() < first->first) {
            g_changed.wait_until(guard, first->first);
            continue;
        }
        Due due = first->second;
        g_due->erase(first);
        guard.unlock();
        due.Callback(due.Context);
        guard.lock();
    }
}

} // namespace

BOOL ScheduleAfterMs(uint32_t ms, ShortTimerCallback callback, void* context) {
    try {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_started) {
            g_due = new std::multimap<Clock::time_point, Due>;
            std::thread(timerThread).detach();
            g_started = true;
        }
        g_due->emplace(Clock::now() + std::chrono::milliseconds(ms), Due{callback, context});
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    g_changed.notify_one();
    return TRUE;
}

} // namespace foldergate
