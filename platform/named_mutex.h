/*
 * named_mutex.h - mutexes shared by threads and processes, found by name.
 *
 * Who includes it: any module that needs exclusion across processes (the log
 * mutex, directory locks, message ids) or a plain recursive lock with a
 * time-out. Names are namespaced by the installation root: the object of a
 * name lives under MvGetRunDir() (root.h), so two roots never share one.
 *
 * Semantics the callers rely on:
 *  - a mutex is owned by one thread at a time and is recursive for it: every
 *    successful wait must be matched by one ReleaseMutex of the same thread;
 *  - a wait has a time-out in milliseconds (0 only tests, INFINITE never ends);
 *  - when the owning thread ends, or its process dies, without releasing it,
 *    the mutex is abandoned: the next waiter gets it and is told so with
 *    WAIT_ABANDONED (the data it guards may be half-written);
 *  - the object lives while any process holds a handle to it; a create after
 *    the last handle is gone makes a fresh, unowned object.
 *
 * Names: 1 to MAX_PATH (260) characters of any kind ("/" and "\" included);
 * they are compared exactly (case counts). A NULL name makes an unnamed mutex
 * private to the process.
 *
 * Threads: all calls may be made from any thread; a handle may be shared by
 * threads. Wait with WaitForSingleObject and close with CloseHandle (handle.h).
 * Closing the last handle while a thread of this process still owns the mutex
 * keeps the object alive until the process ends (never do it on purpose).
 *
 * Errors: CreateMutex and OpenMutex answer NULL with the reason in the last
 * error (ERROR_INVALID_PARAMETER, ERROR_FILENAME_EXCED_RANGE for a name over
 * 260 characters, ERROR_FILE_NOT_FOUND when OpenMutex finds no such object,
 * or the file system's error); ReleaseMutex answers FALSE with ERROR_NOT_OWNER
 * when the calling thread does not own the mutex.
 */
#ifndef MERVANE_PLATFORM_NAMED_MUTEX_H
#define MERVANE_PLATFORM_NAMED_MUTEX_H

#include "platform/handle.h"
#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SYNCHRONIZE 0x00100000u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u

/* Creates the named mutex, or opens it when it exists (then the last-error
 * code is ERROR_ALREADY_EXISTS, else ERROR_SUCCESS). With initialOwner and
 * a new object the calling thread also takes it; an existing one is only
 * opened, whatever initialOwner says. `security` is accepted and ignored: objects get the run
 * folder's owner-only permissions. */
HANDLE CreateMutex(void* security, BOOL initialOwner, LPCSTR name);
/* Opens an existing named mutex; ERROR_FILE_NOT_FOUND when nobody holds one of
 * that name. `access` and `inherit` are accepted and ignored. */
HANDLE OpenMutex(DWORD access, BOOL inherit, LPCSTR name);
/* Gives up one level of the calling thread's ownership. */
BOOL ReleaseMutex(HANDLE mutex);

#ifdef __cplusplus
}
#endif

#endif
