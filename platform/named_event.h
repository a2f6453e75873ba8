/*
 * named_event.h - events shared by threads and processes, found by name.
 *
 * Who includes it: a program that wakes another one (the retry request sets
 * the delivery agent's event) or waits to be woken, possibly together with
 * file descriptors (inotify, sockets) through MvEventDescriptor. Names are
 * namespaced by the installation root: the objects of a name live under
 * MvGetRunDir() (root.h) with owner-only permissions.
 *
 * Semantics the callers rely on:
 *  - an event is set or not set. A manual-reset event stays set until
 *    ResetEvent and satisfies every wait meanwhile. An auto-reset event is
 *    taken by one satisfied wait, which leaves it not set; sets that come
 *    while it is set merge into one; a set with no waiter stays until a wait
 *    takes it. Setters never block.
 *  - the object lives while any process holds a handle to it; once the last
 *    holder is gone (closed, exited or killed), OpenEvent does not find it
 *    and a CreateEvent of the name makes a fresh one in its initial state.
 *  - a wait has a time-out in milliseconds (0 only tests, INFINITE never
 *    ends), measured on the monotonic clock.
 *
 * Names: 1 to MAX_PATH (260) characters of any kind, compared exactly. A NULL
 * name makes an event private to the process.
 *
 * Threads: every call may be made from any thread; a handle may be shared.
 * Wait with WaitForSingleObject and close with CloseHandle (handle.h).
 *
 * Errors: CreateEvent and OpenEvent answer NULL with the reason in the last
 * error (ERROR_INVALID_PARAMETER for an empty name, ERROR_FILENAME_EXCED_RANGE
 * over 260 characters, ERROR_FILE_NOT_FOUND when OpenEvent finds no live
 * event, or the file system's error); SetEvent and ResetEvent answer FALSE
 * with ERROR_INVALID_HANDLE for anything but a live event handle.
 */
#ifndef MERVANE_PLATFORM_NAMED_EVENT_H
#define MERVANE_PLATFORM_NAMED_EVENT_H

#include "platform/handle.h"
#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000u
#endif
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u

/* Creates the named event, or opens it when it exists (then the last-error
 * code is ERROR_ALREADY_EXISTS, and manualReset and initialState are those
 * of the existing one); else ERROR_SUCCESS. `security` is accepted and
 * ignored. */
HANDLE CreateEvent(void* security, BOOL manualReset, BOOL initialState, LPCSTR name);
/* Opens an existing event that a live process holds; ERROR_FILE_NOT_FOUND
 * otherwise. `access` and `inherit` are accepted and ignored. */
HANDLE OpenEvent(DWORD access, BOOL inherit, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
/* A descriptor that poll() reports readable (POLLIN) while the event is set;
 * it belongs to the handle (never read, write or close it) and lives until
 * CloseHandle. Seeing it readable takes nothing: for an auto-reset event,
 * follow with WaitForSingleObject(event, 0), which may still time out when
 * another waiter took the set first. -1 with ERROR_INVALID_HANDLE. */
int MvEventDescriptor(HANDLE event);

#ifdef __cplusplus
}
#endif

#endif
