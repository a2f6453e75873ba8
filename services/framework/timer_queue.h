/*
 * timer_queue.h - one-shot delayed callbacks with a resolution of one second,
 * run on the service program's main-loop thread.
 *
 * Who includes it: the service framework and the service programs. The
 * program's main loop calls StartTimerQueue once and then TimerQueueTick about
 * once a second; any thread may schedule with ScheduleTimerCallback. Each
 * entry fires once, at the first tick whose second has reached its due
 * second, and there is no cancellation: a callback whose object may be gone
 * checks that itself. Callbacks run on the ticking thread, one after the
 * other, outside the queue's lock, so a callback may schedule again (the new
 * entry is merged at the next tick).
 *
 * Time is the 64-bit monotonic millisecond clock (GetTickCount64), so the
 * queue keeps firing however long the program runs. The TimerQueue class is
 * the queue itself; the plain functions use the process's one queue. A test
 * gives a TimerQueue its own clock.
 *
 * The queue has no limit of its own: a delay asked for is a delay kept, so a
 * burst of entries (every failed login of a guessing storm) waits in full.
 * What bounds it is its callers, each of which holds at most a few entries
 * per session or one per periodic job, and sessions are bounded.
 *
 * Errors: ScheduleTimerCallback answers FALSE when the queue is not running,
 * when seconds is 0 or negative, or when memory runs out. A caller whose
 * delay cannot be scheduled must never do early what the delay was for: a
 * delayed answer is not sent; the session is closed without it.
 */
#ifndef MERVANE_FRAMEWORK_TIMER_QUEUE_H
#define MERVANE_FRAMEWORK_TIMER_QUEUE_H

#include "platform/win32.h"

#include <list>
#include <map>
#include <mutex>

typedef void (*TimerCallback)(LONG seconds, void* connection, DWORD extra);

struct TimerEntry {
    ULONGLONG Due; // second on the queue's clock
    LONG Seconds;
    TimerCallback Callback; // NULL: the entry only expires
    DWORD Extra;
    void* Connection;
};

class TimerQueue {
  public:
    using Clock = ULONGLONG (*)(void); // milliseconds, monotonic
    static constexpr DWORD kTickInterval = 1000;
    static constexpr DWORD kTicksPerSecond = 1000;

    explicit TimerQueue(Clock clock = GetTickCount64) : clock_(clock) {}
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    BOOL start();
    BOOL schedule(LONG seconds, TimerCallback callback, void* connection, DWORD extra);
    void tick();
    bool running() const;

  private:
    Clock clock_;
    mutable std::mutex lock_; // guards running_ and pending_
    bool running_ = false;
    // By due second, equal seconds in order of scheduling (a multimap inserts
    // after its equal keys); the ticking thread's alone. Merging n entries
    // costs n log m, so a large burst stays cheap.
    std::multimap<ULONGLONG, TimerEntry> scheduled_;
    std::list<TimerEntry> pending_; // in order of scheduling
};

/* The process's queue. StartTimerQueue marks it running (the caller's main
 * loop supplies the ticks); TimerQueueTick runs the callbacks now due. */
BOOL StartTimerQueue(void);
BOOL ScheduleTimerCallback(LONG seconds, TimerCallback callback, void* connection, DWORD extra);
void TimerQueueTick(void);

/* The seconds to schedule so that a callback comes no sooner than
 * milliseconds from now: the queue fires on whole seconds, so one more than
 * the rest rounded up never comes early (a reply delayed after a failed
 * login). */
inline LONG TimerSecondsNotBefore(ULONGLONG milliseconds) {
    return static_cast<LONG>((milliseconds + 999) / 1000 + 1);
}

#endif
