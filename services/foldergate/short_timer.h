/*
 * short_timer.h - one-shot callbacks after a number of milliseconds, for
 * waits shorter than the framework's one-second timer queue (a command's
 * retries while its folder directory is busy).
 *
 * Who includes it: Foldergate's engine. Any thread may schedule; callbacks
 * run one after another on the timer's own thread (started on first use),
 * outside its lock, and must be short: they only post wake-ups. There is no
 * cancellation: the callback's context must stay valid until it has run.
 * Errors: FALSE when the thread cannot be started or memory runs out.
 */
#ifndef MERVANE_FOLDERGATE_SHORT_TIMER_H
#define MERVANE_FOLDERGATE_SHORT_TIMER_H

#include <cstdint>

#include "platform/win32.h"

namespace foldergate {

using ShortTimerCallback = void (*)(void* context);

BOOL ScheduleAfterMs(uint32_t ms, ShortTimerCallback callback, void* context);

} // namespace foldergate

#endif
