// The timer queue: entries scheduled from any thread fire on the ticking thread at their second.
#include "services/framework/timer_queue.h"

BOOL TimerQueue::start() {
    std::lock_guard guard(lock_);
    running_ = true;
    return TRUE;
}

bool TimerQueue::running() const {
    std::lock_guard guard(lock_);
    return running_;
}

BOOL TimerQueue::schedule(LONG seconds, TimerCallback callback, void* connection, DWORD extra) {
    if (seconds <= 0)
        return FALSE;
    TimerEntry entry{clock_() / kTicksPerSecond + static_cast<ULONGLONG>(seconds), seconds,
                     callback, extra, connection};
    std::lock_guard guard(lock_);
    if (!running_)
        return FALSE;
    try {
        pending_.push_back(entry);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

void TimerQueue::tick() {
    std::list<TimerEntry> incoming;
    {
        std::lock_guard guard(lock_);
        if (!running_)
            return;
        incoming.swap(pending_);
    }
    ULONGLONG now = clock_() / kTicksPerSecond;
    // Each goes after the entries of its second, so equal seconds keep their order.
    while (!incoming.empty()) {
        try {
            scheduled_.emplace(incoming.front().Due, incoming.front());
        } catch (...) {
            // Out of memory: what is left waits for the next tick, later but never early.
            std::lock_guard guard(lock_);
            pending_.splice(pending_.begin(), incoming);
            break;
        }
        incoming.pop_front();
    }
    while (!scheduled_.empty() && scheduled_.begin()->first <= now) {
        TimerEntry entry = scheduled_.begin()->second;
        scheduled_.erase(scheduled_.begin());
        if (entry.Callback)
            entry.Callback(entry.Seconds, entry.Connection, entry.Extra);
    }
}

namespace {
TimerQueue& processQueue() {
    static TimerQueue* queue = new TimerQueue; // lives as long as the process
    return *queue;
}
} // namespace

BOOL StartTimerQueue(void) {
    return processQueue().start();
}

BOOL ScheduleTimerCallback(LONG seconds, TimerCallback callback, void* connection, DWORD extra) {
    return processQueue().schedule(seconds, callback, connection, extra);
}

void TimerQueueTick(void) {
    processQueue().tick();
}
