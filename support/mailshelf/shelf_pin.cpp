// A session's hold on its mailbox's folder: the folder as found at log-on, and
// whether the path still names it.
#include "mailshelf.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/boundary.h"

struct ShelfPin {
    std::string Path;
    int Fd = -1; // keeps the inode, so no later folder can take its number
    dev_t Device = 0;
    ino_t Inode = 0;
};

extern "C" ShelfPin* ShelfPinFolder(const char* folder) {
    if (folder == nullptr || folder[0] == '\0')
        return mv::failNull<ShelfPin>(ERROR_INVALID_PARAMETER);
    return mv::guard(static_cast<ShelfPin*>(nullptr), [&]() -> ShelfPin* {
        int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            DWORD error = Win32FromErrno(errno);
            if (fd >= 0)
                close(fd);
            return mv::failNull<ShelfPin>(error);
        }
        auto* pin = new ShelfPin{folder, fd, st.st_dev, st.st_ino};
        return pin;
    });
}

extern "C" BOOL ShelfPinHolds(const ShelfPin* pin) {
    if (pin == nullptr)
        return mv::fail(ERROR_INVALID_PARAMETER);
    struct stat st {};
    if (stat(pin->Path.c_str(), &st) != 0)
        return mv::fail(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND
                                                            : Win32FromErrno(errno));
    if (st.st_dev != pin->Device || st.st_ino != pin->Inode)
        return mv::fail(ERROR_FILE_NOT_FOUND);
    return TRUE;
}

extern "C" void ShelfUnpinFolder(ShelfPin* pin) {
    if (pin == nullptr)
        return;
    close(pin->Fd);
    delete pin;
}
