/*
 * disk_full.h - whether a failure is the disk's having no room.
 *
 * Who includes it: every caller that chooses between trying again later and
 * giving up (the delivery agent's router, deliveries, dead letters, the
 * spool's recovery). A full disk, a used-up disk quota or a write that took
 * nothing passes once space is freed: the work is kept and tried again,
 * never failed for good. One test for all, so no caller lists the codes.
 */
#ifndef MERVANE_PLATFORM_DISK_FULL_H
#define MERVANE_PLATFORM_DISK_FULL_H

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether a last-error code is of the disk-full kind (ERROR_DISK_FULL, made
 * from ENOSPC, EDQUOT and EFBIG, or ERROR_HANDLE_DISK_FULL). */
BOOL IsDiskFullError(DWORD error);
/* The same for an errno value. */
BOOL IsDiskFullErrno(int err);

#ifdef __cplusplus
}
#endif

#endif
