/*
 * handle.h - handles of the platform layer's synchronisation objects, and the
 * two calls every kind shares: WaitForSingleObject and CloseHandle.
 *
 * Who includes it: any module that waits on or closes a platform object
 * (named mutexes, and later kinds such as events). A kind of object registers
 * its wait and close functions once (MvHandleOps) and hands out handles made
 * by MvHandleNew; the shared calls dispatch through them.
 *
 * Threads: every call may be made from any thread. A handle stays valid until
 * CloseHandle; a closed or unknown handle is refused with ERROR_INVALID_HANDLE
 * (handles are checked against the table of live ones, never dereferenced
 * blindly).
 *
 * Errors: WaitForSingleObject answers WAIT_OBJECT_0, WAIT_ABANDONED,
 * WAIT_TIMEOUT or WAIT_FAILED (reason in the last-error code); CloseHandle
 * answers nonzero on success, zero with the last-error code on failure.
 */
#ifndef MERVANE_PLATFORM_HANDLE_H
#define MERVANE_PLATFORM_HANDLE_H

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a kind of object does on a wait and on close. `wait` answers a WAIT_*
 * value; `close` frees the object (the handle is already gone from the table). */
typedef struct MvHandleOps {
    const char* kind;
    DWORD (*wait)(void* object, DWORD milliseconds);
    BOOL (*close)(void* object);
} MvHandleOps;

/* A new handle for an object of the given kind; NULL (ERROR_NOT_ENOUGH_MEMORY)
 * when memory runs out, in which case the object is not taken over. */
HANDLE MvHandleNew(void* object, const MvHandleOps* ops);
/* The object behind a live handle of the given kind, else NULL with
 * ERROR_INVALID_HANDLE. A non-NULL answer holds the object alive (a CloseHandle
 * meanwhile is finished later) until the caller gives it back with
 * MvHandleUnref on the same handle. */
void* MvHandleRef(HANDLE handle, const MvHandleOps* ops);
void MvHandleUnref(HANDLE handle);

/* Waits until the object is signalled (for a mutex: acquired) or the time-out
 * in milliseconds passes; INFINITE waits for ever, 0 only tests. */
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
/* Closes a handle of any kind of platform object. */
BOOL CloseHandle(HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif
