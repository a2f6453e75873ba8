// Publishing and copying spool files: rename without replacing, and the
// hardened copy into a new file (their folder's sync is in spool_sync.cpp).
#include "postkit_spool.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.h"

extern "C" BOOL SpoolPublishFile(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return TRUE;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // File systems without renameat2: a hard link fails on an existing target.
    if (::link(from, to) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    ::unlink(from);
    return TRUE;
}

extern "C" BOOL SpoolCopyFile(const char* source, const char* temporary, const char* target,
                              const void* prefix, size_t prefixSize, DWORD flags) {
    if (source == nullptr || temporary == nullptr || (prefix == nullptr && prefixSize != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        errno = EINVAL;
        return FALSE;
    }
    int err = 0;
    int in = ::open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        err = errno;
    int out = -1;
    const bool reuse = (flags & SPOOL_COPY_REUSE) != 0;
    if (err == 0) {
        out = reuse ? ::open(temporary, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)
                    : ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat st {};
        if (out >= 0 && reuse &&
            (::fstat(out, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
             st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600)) {
            // Another name or owner could read what is written: not ours to overwrite.
            ::close(out);
            out = -1;
            errno = EEXIST;
        }
        if (out < 0) {
            err = errno;
        } else {
            errno = 0;
            off_t end = -1;
            if (!MvWriteAll(out, prefix, prefixSize) || !MvCopyAll(in, out))
                err = errno != 0 ? errno : ENOSPC; // a write that took nothing: the disk is full
            else if (reuse && ((end = ::lseek(out, 0, SEEK_CUR)) < 0 || ::ftruncate(out, end) != 0))
                err = errno;
            else if (::fsync(out) != 0)
                err = errno;
        }
    }
    if (out >= 0)
        ::close(out);
    if (in >= 0)
        ::close(in);
    if (err == 0 && target != nullptr && !SpoolPublishFile(temporary, target)) {
        DWORD error = GetLastError();
        err = errno;
        ::unlink(temporary);
        SetLastError(error);
        errno = err;
        return FALSE;
    }
    if (err != 0) {
        if (out >= 0)
            ::unlink(temporary);
        SetLastError(static_cast<DWORD>(Win32FromErrno(err)));
        errno = err;
        return FALSE;
    }
    if ((flags & SPOOL_COPY_SYNC_FOLDER) != 0) {
        std::string copy = target != nullptr ? target : temporary;
        size_t slash = copy.rfind('/');
        std::string folder = slash == std::string::npos ? ""
                             : slash == 0               ? "/"
                                                        : copy.substr(0, slash);
        if (!SpoolSyncDirectory(folder.c_str()))
            return FALSE;
    }
    return TRUE;
}
