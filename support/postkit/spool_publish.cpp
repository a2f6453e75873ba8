// Publishing spool files: rename without replacing (their folder's sync is in
// spool_sync.cpp).
#include "postkit_spool.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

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
