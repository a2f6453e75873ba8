// Listing a folder's message files in arrival order.
#include "mailshelf.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/boundary.h"

extern "C" BOOL ShelfListMessages(const char* folder, ShelfMessageVisitor visit, void* context) {
    if (folder == nullptr || visit == nullptr)
        return mv::fail(ERROR_INVALID_PARAMETER);
    int dirFd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return mv::fail(Win32FromErrno(errno));
    BOOL listed = ShelfListMessagesIn(dirFd, visit, context);
    DWORD error = GetLastError();
    close(dirFd);
    SetLastError(error);
    return listed;
}

extern "C" BOOL ShelfListMessagesIn(int folder, ShelfMessageVisitor visit, void* context) {
    if (folder < 0 || visit == nullptr)
        return mv::fail(ERROR_INVALID_PARAMETER);
    // A descriptor of its own: the listing reads from the start and closes it.
    int dirFd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return mv::fail(Win32FromErrno(errno));
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        DWORD error = Win32FromErrno(errno);
        close(dirFd);
        return mv::fail(error);
    }
    std::vector<std::pair<std::string, ULONGLONG>> messages;
    try {
        while (dirent* entry = readdir(dir)) {
            if (!ShelfIsMessageName(entry->d_name))
                continue;
            // Regular files only: a link or folder planted in the folder is never listed.
            struct stat st {};
            if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            messages.emplace_back(entry->d_name, static_cast<ULONGLONG>(st.st_size));
        }
    } catch (...) {
        closedir(dir);
        return mv::fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    closedir(dir);
    // Ids ascend with arrival, so name order is arrival order.
    std::sort(messages.begin(), messages.end());
    for (const auto& [name, size] : messages)
        if (!visit(context, name.c_str(), size))
            break;
    return TRUE;
}
