/*
 * side_by_side.h - one piece of work run on several threads at once.
 *
 * Why: steps that wait on the disk one by one (file syncs, deleting files on
 * a disk that discards freed blocks) finish sooner when their waits overlap.
 * Who uses it: the spool writer's lone commit, the delivery agent's routing
 * and local delivery, the POP3 server's deletions at QUIT. The calling
 * thread works too; where no thread can be made, fewer run and the work
 * still ends. Helper threads are kept
 * for later runs (and end after a while unused), so what a run leaves in a
 * helper's thread-local state outlives it: a run's work leaves none behind.
 * Errors: none here; each item's own outcome is the caller's to keep.
 */
#ifndef MERVANE_PLATFORM_SIDE_BY_SIDE_H
#define MERVANE_PLATFORM_SIDE_BY_SIDE_H

#include <cstddef>
#include <functional>

/* Runs work on the calling thread and on up to threads - 1 more, and returns
 * once every run has ended. Each run takes items from a shared cursor. */
void RunSideBySide(size_t threads, const std::function<void()>& work);
/* Calls each(i) once for every i below count, side by side on up to threads
 * threads (as RunSideBySide). */
void ForEachSideBySide(size_t threads, size_t count, const std::function<void(size_t)>& each);

#endif
