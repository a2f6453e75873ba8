/*
 * disk_full.h - what kind of want of room a failure is, if any.
 *
 * Who includes it: every caller that chooses between trying again later and
 * giving up (the delivery agent's router, deliveries, dead letters, the
 * spool's recovery). One test for all, so no caller lists the codes:
 *  - a full file system (ENOSPC, or a write that took nothing) passes once
 *    space is freed: the work is kept and tried again, never failed for good;
 *  - a used-up disk quota (EDQUOT) is temporary too, but where work counts
 *    its tries it counts them like any other temporary failure;
 *  - a file past the file system's (or the process's) size limit (EFBIG)
 *    never fits however long it waits: permanent for that file.
 */
#ifndef MERVANE_PLATFORM_DISK_FULL_H
#define MERVANE_PLATFORM_DISK_FULL_H

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum MvDiskErrorKind {
    MV_DISK_OTHER = 0,         /* not a want of room */
    MV_DISK_FULL = 1,          /* ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL (ENOSPC) */
    MV_DISK_QUOTA = 2,         /* ERROR_DISK_QUOTA_EXCEEDED (EDQUOT) */
    MV_DISK_FILE_TOO_LARGE = 3 /* ERROR_FILE_TOO_LARGE (EFBIG) */
} MvDiskErrorKind;

/* The kind of a last-error code. */
MvDiskErrorKind ClassifyDiskError(DWORD error);
/* Whether a last-error code is a full file system (MV_DISK_FULL). */
BOOL IsDiskFullError(DWORD error);
/* The same for an errno value. */
BOOL IsDiskFullErrno(int err);

#ifdef __cplusplus
}
#endif

#endif
