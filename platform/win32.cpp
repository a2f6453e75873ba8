// Last-error code, allocation shims, the errno table and the tick clock.
#include "platform/win32.h"
#include "platform/disk_full.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {
// Holds one last-error code per thread and translates errno values into it. After a failed system
// call, SetLastErrorFromErrno looks errno up through Win32FromErrno, stores the code and returns
// it. The disk-full checks work on Win32 codes, so an errno passes through the same table before
// it is classified. The allocation, clock and sleep functions wrap the C library and share no
// state beyond the last error, which a failed allocation sets.
thread_local DWORD t_lastError = 0;
}

extern "C" DWORD GetLastError(void) {
    return t_lastError;
}
extern "C" void SetLastError(DWORD code) {
    t_lastError = code;
}

extern "C" HGLOBAL GlobalAlloc(UINT flags, size_t bytes) {
    // A zero-byte request still answers a distinct block that GlobalFree takes.
    void* block = (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1)
                                          : std::malloc(bytes ? bytes : 1);
    if (block == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

// Null is accepted, since free ignores it, and the null answer is what Win32 callers take as
// success.
extern "C" HGLOBAL GlobalFree(HGLOBAL block) {
    std::free(block);
    return nullptr;
}

// Forwarding the flags unchanged works because LMEM_ZEROINIT and GMEM_ZEROINIT have the same
// value, 0x0040.
extern "C" HLOCAL LocalAlloc(UINT flags, size_t bytes) {
    return GlobalAlloc(flags, bytes);
}
extern "C" HLOCAL LocalFree(HLOCAL block) {
    return GlobalFree(block);
}

namespace {
// One row of the table, which is searched from the top, so the first match wins. On Linux
// EWOULDBLOCK is the same number as EAGAIN and therefore comes out as ERROR_BUSY.
struct ErrnoRow {
    int err;
    DWORD win32;
};
// The one errno-to-Win32 table of the suite.
constexpr ErrnoRow kErrnoTable[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_FILE_NOT_FOUND},
    {EINTR, WSAEINTR},
    {EIO, ERROR_GEN_FAILURE},
    {ENXIO, ERROR_FILE_NOT_FOUND},
    {E2BIG, ERROR_INVALID_PARAMETER},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
    {EBADF, ERROR_INVALID_HANDLE},
    {EAGAIN, ERROR_BUSY},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EXDEV, ERROR_NOT_SUPPORTED},
    {ENODEV, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_DIRECTORY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ENOSPC, ERROR_DISK_FULL},
    {ESPIPE, ERROR_INVALID_PARAMETER},
    {EROFS, ERROR_ACCESS_DENIED},
    {EMLINK, ERROR_CANNOT_MAKE},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ERANGE, ERROR_INSUFFICIENT_BUFFER},
    {EDEADLK, ERROR_LOCK_VIOLATION},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOLCK, ERROR_LOCK_VIOLATION},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_BAD_PATHNAME},
    {ENOTSOCK, WSAENOTSOCK},
    {EMSGSIZE, WSAEMSGSIZE},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {EINPROGRESS, WSAEINPROGRESS},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {EDQUOT, ERROR_DISK_QUOTA_EXCEEDED},
};
} // namespace

extern "C" DWORD Win32FromErrno(int err) {
    for (const ErrnoRow& row : kErrnoTable)
        if (row.err == err)
            return row.win32;
    // An errno without a row still gives a nonzero code, so a failure never reads as success.
    return ERROR_GEN_FAILURE;
}

extern "C" MvDiskErrorKind ClassifyDiskError(DWORD error) {
    switch (error) {
    case ERROR_DISK_FULL:
    // Win32 has two codes for a full disk, 39 and 112, and both count.
    case ERROR_HANDLE_DISK_FULL:
        return MV_DISK_FULL;
    case ERROR_DISK_QUOTA_EXCEEDED:
        return MV_DISK_QUOTA;
    case ERROR_FILE_TOO_LARGE:
        return MV_DISK_FILE_TOO_LARGE;
    default:
        return MV_DISK_OTHER;
    }
}

extern "C" BOOL IsDiskFullError(DWORD error) {
    return ClassifyDiskError(error) == MV_DISK_FULL ? TRUE : FALSE;
}

extern "C" BOOL IsDiskFullErrno(int err) {
    // ENOSPC becomes 112 and answers TRUE; EDQUOT becomes 1295, a quota error, and answers FALSE.
    return IsDiskFullError(Win32FromErrno(err));
}

// Call it straight after the failing call, since any library call in between may change errno.
// With errno 0 it stores ERROR_SUCCESS.
extern "C" DWORD SetLastErrorFromErrno(void) {
    DWORD code = Win32FromErrno(errno);
    SetLastError(code);
    return code;
}

extern "C" ULONGLONG GetTickCount64(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened to 64 bits before multiplying, and part milliseconds are dropped: 12
    // s and 345678901 ns give 12345.
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u +
           static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

extern "C" void Sleep(DWORD milliseconds) {
    // Split so that the nanoseconds stay below one second, as nanosleep demands: 1500 becomes 1 s
    // and 500000000 ns.
    timespec ts{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep writes the time left into ts, so the next
    // round sleeps just the remainder.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}
