// Whole-buffer writes to a file descriptor.
#include "platform/fd_io.h"

#include <cerrno>
#include <unistd.h>

extern "C" BOOL MvWriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        if (n == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return FALSE;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return TRUE;
}
