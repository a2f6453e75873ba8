// Cross-process locks of spool and mailbox directories through named mutexes.
#include "postkit_spool.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/named_mutex.h"
#include "spool_internal.h"

namespace postkit {

// Different spellings of one path must give one mutex name: "\Var\Spool\" and "/var/spool" both
// end as the prefix plus "/var/spool". Paths that differ only in case therefore share a lock.
std::string directoryLockName(const char* directory) {
    std::string path(directory);
    for (char& c : path) {
        if (c == '\\')
            c = '/';
        else
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    const std::string prefix = DIRECTORY_LOCK_MUTEX_PREFIX;
    // Too long a name keeps the path's end, where directories differ.
    size_t room = MAX_PATH - prefix.size();
    if (path.size() > room)
        path.erase(0, path.size() - room);
    return prefix + path;
}

} // namespace postkit

// One timeout covers both creating the mutex and waiting for it. On success the caller owns the
// mutex and its handle until UnlockDir; on a timeout or failed wait *lock stays null.
extern "C" BOOL LockDir(const char* directory, int timeoutMs, HANDLE* lock) {
    if (directory == nullptr || lock == nullptr || timeoutMs < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lock = nullptr;
    try {
        std::string name = postkit::directoryLockName(directory);
        ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
        HANDLE mutex = nullptr;
        // Creation fails while the object cannot be reached (its file is not
        // ours, the run folder is full): try again once a second until time
        // runs out.
        for (;;) {
            mutex = CreateMutex(nullptr, FALSE, name.c_str());
            if (mutex != nullptr)
                break;
            // The clock is checked only after a failed attempt, so a timeout of 0 still gets one
            // try. With 2500 ms the sleeps are 1000, 1000 and 500, then a last try.
            ULONGLONG now = GetTickCount64();
            if (now >= deadline)
                return FALSE;
            Sleep(static_cast<DWORD>(std::min<ULONGLONG>(1000, deadline - now)));
        }
        ULONGLONG now = GetTickCount64();
        // The subtraction is unsigned and would wrap to a huge wait once the deadline has passed.
        DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        DWORD waited = WaitForSingleObject(mutex, left);
        // An abandoned mutex still passes to the waiter: its last holder ended without releasing
        // it.
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
            *lock = mutex;
            return TRUE;
        }
        // A timed-out wait sets no last error, so the code is supplied here; other errors are read
        // before CloseHandle can replace them.
        DWORD error = waited == WAIT_TIMEOUT ? static_cast<DWORD>(WAIT_TIMEOUT) : GetLastError();
        CloseHandle(mutex);
        SetLastError(error);
        return FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Opens the mutex without taking it, for repeated use as the kept handle of LockDirKept.
extern "C" HANDLE OpenDirLock(const char* directory) {
    if (directory == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        return CreateMutex(nullptr, FALSE, postkit::directoryLockName(directory).c_str());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

extern "C" BOOL LockDirKept(HANDLE kept, const char* directory, int timeoutMs, HANDLE* lock) {
    if (kept == nullptr)
        return LockDir(directory, timeoutMs, lock);
    if (lock == nullptr || timeoutMs < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lock = nullptr;
    DWORD waited = WaitForSingleObject(kept, static_cast<DWORD>(timeoutMs));
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        *lock = kept;
        return TRUE;
    }
    if (waited == WAIT_TIMEOUT)
        SetLastError(WAIT_TIMEOUT);
    return FALSE;
}

extern "C" BOOL UnlockDirKept(HANDLE kept, const char* directory, HANDLE lock) {
    if (kept == nullptr)
        return UnlockDir(directory, lock);
    if (lock != nullptr) {
        // Keeps the caller's error intact when unlocking on a failure path.
        DWORD error = GetLastError();
        ReleaseMutex(lock);
        SetLastError(error);
    }
    return TRUE;
}

// A null lock is ignored, so this may follow a failed LockDir.
extern "C" BOOL UnlockDir(const char* /*directory*/, HANDLE lock) {
    if (lock != nullptr && lock != INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        ReleaseMutex(lock);
        CloseHandle(lock);
        SetLastError(error);
    }
    return TRUE;
}
