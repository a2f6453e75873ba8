/*
 * schedule_time.h - how the delivery agent reads a stored future time of its
 * schedules (a domain's next try, a message's next counted try, a wait for
 * disk space, a digest's next send, an answer's quiet time), and its "never"
 * mark.
 *
 * A time further from now than the schedule's largest step can only have
 * been made by a clock that was wrong (set ahead, then put right): it is
 * brought back to now plus that step, so a corrected clock never leaves work
 * waiting for the wrong clock's future. The never mark is 0x7FFFFFFF, as
 * the dump and DialupTime show it; it is a mark, not a time, and is only
 * ever compared through IsNeverTime, so it stays never after 2038.
 *
 * Who includes it: the domain queue, local delivery, the dial-up manager,
 * the auto-reply's recent answers, the list digests and their tests.
 * Threads: any; nothing here keeps state.
 */
#ifndef MERVANE_OUTBEARER_SCHEDULE_TIME_H
#define MERVANE_OUTBEARER_SCHEDULE_TIME_H

#include <cstdint>

#include "services/framework/service_config.h"

namespace outbearer {

inline constexpr int64_t kNeverTime = 0x7FFFFFFF;

constexpr bool IsNeverTime(int64_t when) {
    return when == kNeverTime;
}

/* Whether when lies further ahead of now than largestStep: a wrong clock's
 * time. Never for the never mark or a step of 0 (none known). */
constexpr bool IsBeyondLargestStep(int64_t when, int64_t now, int64_t largestStep) {
    return !IsNeverTime(when) && largestStep > 0 && when - now > largestStep;
}

/* when, or now + largestStep when when lies further ahead than that; the
 * never mark and a step of 0 (none known) leave it. */
constexpr int64_t BoundFutureTime(int64_t when, int64_t now, int64_t largestStep) {
    return IsBeyondLargestStep(when, now, largestStep) ? now + largestStep : when;
}

/* The largest step of a retry schedule in seconds; 0 without one. */
inline int64_t LargestStepSeconds(const RetryScheduleEntry* schedule) {
    int64_t largest = 0;
    for (int n = 0; schedule != nullptr && schedule[n].Minutes != 0; ++n)
        if (static_cast<int64_t>(schedule[n].Minutes) * 60 > largest)
            largest = static_cast<int64_t>(schedule[n].Minutes) * 60;
    return largest;
}

} // namespace outbearer

#endif
