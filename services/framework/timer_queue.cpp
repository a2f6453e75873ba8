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
    // An entry is accepted while at most the limit wait, so pending can reach limit + 1.
    if (!running_ || pending_.size() > kPendingLimit)
        return FALSE;
    try {
        pending_.push_back(entry);
    } catch (...) {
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
    // Each goes before the first entry due later, so equal seconds keep their order.
    while (!incoming.empty()) {
        auto at = scheduled_.begin();
        while (at != scheduled_.end() && at->Due <= incoming.front().Due)
            ++at;
        scheduled_.splice(at, incoming, incoming.begin());
    }
    while (!scheduled_.empty() && scheduled_.front().Due <= now) {
        TimerEntry entry = scheduled_.front();
        scheduled_.pop_front();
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
