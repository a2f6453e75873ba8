// A mailbox folder held open: its files reached from the folder's descriptor.
#include "mailshelf.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/boundary.h"
#include "support/mailshelf/shelf_internal.h"

// Opens a mailbox folder once, then opens its files by a single name relative to that descriptor,
// so moving or replacing the folder's path later does not redirect them. A refused open answers -1
// with the last error set, and the caller closes what it is given. The ownership test works on the
// open descriptor too and leaves the last error alone.
extern "C" int ShelfOpenFolder(const char* folder) {
    if (folder == nullptr || folder[0] == '\0') {
        mv::fail(ERROR_INVALID_PARAMETER);
        return -1;
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        mv::fail(Win32FromErrno(errno));
    return fd;
}

extern "C" int ShelfOpenFileIn(int folder, const char* name, int flags, unsigned mode) {
    if (folder < 0 || name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
        std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        mv::fail(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // Without O_NONBLOCK a FIFO planted under the name would hold the open.
    int fd = openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                    static_cast<mode_t>(mode));
    if (fd < 0) {
        mv::fail(Win32FromErrno(errno));
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        mv::fail(ERROR_ACCESS_DENIED);
        return -1;
    }
    // O_NONBLOCK was added for the open alone, so it is taken off again unless the caller's flags
    // asked for it.
    if ((flags & O_NONBLOCK) == 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

extern "C" BOOL ShelfIsOwnFile(int fd) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           st.st_nlink == 1;
}
