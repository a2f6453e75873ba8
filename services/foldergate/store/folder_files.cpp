// Deleting a removed folder's files and its directory.
#include "services/foldergate/store/folder_files.h"
#include "platform/tree.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "postkit_spool.h"

namespace foldergate {

namespace {
// Deletes a folder's regular files by name pattern and, for a removed folder, the directory as
// well. RemoveFolderDirectory opens the directory once and hands that descriptor to
// DeleteFilesByPattern for each pattern, while the locking and the final rmdir go by path.
constexpr int kFolderLockMs = 30000;
}

DWORD DeleteFilesByPattern(int dirFd, const char* pattern) {
    if (pattern == nullptr || pattern[0] == '\0')
        return 0;
    DIR* dir = MvOpenFolderListing(dirFd);
    if (dir == nullptr)
        return 0;
    // Names are collected first, so the deletions do not change the directory while readdir is
    // walking it.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        if (fnmatch(pattern, entry->d_name, FNM_CASEFOLD) != 0)
            continue;
        struct stat st {};
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    DWORD removed = 0;
    // A file that cannot be unlinked is skipped and not counted.
    for (const std::string& name : names)
        if (unlinkat(dirFd, name.c_str(), 0) == 0)
            ++removed;
    return removed;
}

int RemoveFolderDirectory(const char* folderPath, const char* messagePattern,
                          const char* extraPattern) {
    std::string path = folderPath != nullptr ? folderPath : "";
    // With a trailing slash, O_NOFOLLOW would not stop a link as the last component; the size
    // check keeps "/" itself whole.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    int dirFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return -1;
    HANDLE lock = nullptr;
    bool locked = LockDir(path.c_str(), kFolderLockMs, &lock) != FALSE;
    DeleteFilesByPattern(dirFd, messagePattern);
    DeleteFilesByPattern(dirFd, "*.stc");
    DeleteFilesByPattern(dirFd, extraPattern);
    if (locked)
        UnlockDir(path.c_str(), lock);
    for (const char* name : {"folder.imp", "keyword.imp", "acl.imp"}) {
        struct stat st {};
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dirFd, name, 0);
    }
    close(dirFd);
    // Failed deletions above are not reported singly; a file left behind makes rmdir fail, which
    // gives -1.
    return rmdir(path.c_str()) == 0 ? 0 : -1;
}

} // namespace foldergate
