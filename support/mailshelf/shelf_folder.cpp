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

namespace {

constexpr char kHeldPrefix[] = "/proc/self/fd/";

// A path ShelfHeldFolderPath made: a link by nature, to a folder that was
// opened without following links when it was taken.
bool isHeldFolderPath(const char* path) {
    size_t prefix = sizeof kHeldPrefix - 1;
    return std::strncmp(path, kHeldPrefix, prefix) == 0 && path[prefix] != '\0' &&
           std::strspn(path + prefix, "0123456789") == std::strlen(path + prefix);
}

} // namespace

extern "C" int ShelfOpenFolder(const char* folder) {
    if (folder == nullptr || folder[0] == '\0') {
        mv::fail(ERROR_INVALID_PARAMETER);
        return -1;
    }
    int fd = open(folder,
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isHeldFolderPath(folder) ? 0 : O_NOFOLLOW));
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
    if ((flags & O_NONBLOCK) == 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

extern "C" BOOL ShelfHeldFolderPath(int folder, char* buffer, DWORD* size) {
    if (folder < 0)
        return mv::fail(ERROR_INVALID_PARAMETER);
    // The kernel resolves the descriptor's link to the open folder itself.
    return mailshelf::answerText(kHeldPrefix + std::to_string(folder), buffer, size);
}

extern "C" BOOL ShelfIsOwnFile(int fd) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           st.st_nlink == 1;
}
