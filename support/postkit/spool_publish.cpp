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

namespace {

// The exported calls share these, never each other: a test program may put
// its own in front of any one of them.
BOOL publishAt(int fromFolder, const char* from, int toFolder, const char* to) {
    // Both names are checked before any system call, so a null one leaves the folders untouched.
    if (from == nullptr || to == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The rename and the test for an existing target are one atomic step: of two callers
    // publishing to the same name, one wins and the other gets EEXIST.
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0)
        return TRUE;
    // Just these three errors lead to the hard link below; EEXIST and the rest are final and are
    // reported here.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // File systems without renameat2: a hard link fails on an existing target.
    if (::linkat(fromFolder, from, toFolder, to, 0) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    ::unlinkat(fromFolder, from, 0);
    // Once linkat has made the target, the file counts as published, even if the old name could
    // not be removed.
    return TRUE;
}

BOOL syncFolder(int folder) {
    // AT_FDCWD is negative too and is refused here, which is why copyAt syncs by path in that
    // case.
    if (folder < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int failed = MvSyncFolderFd(folder);
    if (failed == 0)
        return TRUE;
    SetLastError(static_cast<DWORD>(Win32FromErrno(failed)));
    return FALSE;
}

// Writes prefix and then source into temporary, syncs it and publishes it as target; with a null
// target the temporary is itself the result. The first failure is kept in err, so that the cleanup
// calls cannot overwrite it before it is reported.
BOOL copyAt(const char* source, int temporaryFolder, const char* temporary, int targetFolder,
            const char* target, const void* prefix, size_t prefixSize, DWORD flags) {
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
        // Reuse opens without O_TRUNC, because the old content must stay until the checks below
        // have passed. O_NONBLOCK keeps a FIFO under that name from blocking the open.
        out = reuse ? ::openat(temporaryFolder, temporary,
                               O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)
                    : ::openat(temporaryFolder, temporary,
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat st {};
        if (out >= 0 && reuse &&
            (::fstat(out, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
             st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600)) {
            // Another name or owner could read what is written: not ours to overwrite.
            ::close(out);
            // With out at -1 the failure path below skips its unlink, so the refused file stays
            // where it is.
            out = -1;
            errno = EEXIST;
        }
        if (out < 0) {
            err = errno;
        } else {
            // Cleared so that a zero after a failed write means that no error was reported.
            errno = 0;
            // A reused file may be longer than the new content: with 5000 old bytes and 1000
            // written, end is 1000 and ftruncate drops the other 4000.
            off_t end = -1;
            if (!MvWriteAll(out, prefix, prefixSize) || !MvCopyAll(in, out))
                err = errno != 0 ? errno : ENOSPC; // a write that took nothing: the disk is full
            else if (reuse && ((end = ::lseek(out, 0, SEEK_CUR)) < 0 || ::ftruncate(out, end) != 0))
                err = errno;
            else if (::fsync(out) != 0)
                err = errno;
        }
    }
    // out keeps its number after the close; the failure path reads it as "this call created or
    // took over the temporary".
    if (out >= 0)
        ::close(out);
    if (in >= 0)
        ::close(in);
    // Published only after the fsync, so the target name never stands for content that was not yet
    // synced.
    if (err == 0 && target != nullptr &&
        !publishAt(temporaryFolder, temporary, targetFolder, target)) {
        // Both error values are saved first, since the unlinkat may change them.
        DWORD error = GetLastError();
        err = errno;
        ::unlinkat(temporaryFolder, temporary, 0);
        SetLastError(error);
        errno = err;
        return FALSE;
    }
    if (err != 0) {
        if (out >= 0)
            ::unlinkat(temporaryFolder, temporary, 0);
        SetLastError(static_cast<DWORD>(Win32FromErrno(err)));
        errno = err;
        return FALSE;
    }
    // The file's fsync does not cover its name, which lives in the folder. A failure from here on
    // returns FALSE but leaves the finished copy in place.
    if ((flags & SPOOL_COPY_SYNC_FOLDER) != 0) {
        int held = target != nullptr ? targetFolder : temporaryFolder;
        if (held != AT_FDCWD)
            return syncFolder(held);
        // "/q/a.tmp" gives "/q"; "/a.tmp" has its slash at 0 and needs "/" spelled out, as the
        // substr would be empty.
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

} // namespace

extern "C" BOOL SpoolPublishFile(const char* from, const char* to) {
    return publishAt(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" BOOL SpoolPublishFileAt(int fromFolder, const char* from, int toFolder, const char* to) {
    return publishAt(fromFolder, from, toFolder, to);
}

extern "C" BOOL SpoolSyncFolder(int folder) {
    return syncFolder(folder);
}

extern "C" BOOL SpoolCopyFile(const char* source, const char* temporary, const char* target,
                              const void* prefix, size_t prefixSize, DWORD flags) {
    return copyAt(source, AT_FDCWD, temporary, AT_FDCWD, target, prefix, prefixSize, flags);
}

// The descriptors apply to temporary and target; a relative source is still resolved from the
// working directory.
extern "C" BOOL SpoolCopyFileAt(const char* source, int temporaryFolder, const char* temporary,
                                int targetFolder, const char* target, const void* prefix,
                                size_t prefixSize, DWORD flags) {
    return copyAt(source, temporaryFolder, temporary, targetFolder, target, prefix, prefixSize,
                  flags);
}
