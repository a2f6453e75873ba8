/*
 * fd_io.h - writing a whole buffer to a file descriptor.
 *
 * Who includes it: any module that writes files itself (spool and mailbox
 * writers, key and list files). write(2) may take less than it is given and
 * may be interrupted; every writer needs the same loop, so it lives here once.
 * Sockets keep their own path (send with MSG_NOSIGNAL in the service layer).
 *
 * Errors: FALSE with the last-error code set from errno, or ERROR_WRITE_FAULT
 * when the kernel took no bytes without saying why. Any thread may call it.
 */
#ifndef MERVANE_PLATFORM_FD_IO_H
#define MERVANE_PLATFORM_FD_IO_H

#include "platform/win32.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes all size bytes of data to fd, going on after EINTR. */
BOOL MvWriteAll(int fd, const void* data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
