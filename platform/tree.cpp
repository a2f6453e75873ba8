// Clearing and removing folder trees relative to open descriptors, following no link.
#include "platform/tree.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Empties a folder depth first: each level lists its names, then examines, opens and unlinks them
// relative to the parent's descriptor instead of by full path. MvClearFolderAt starts this on the
// caller's folder and leaves the descriptor open, while MvRemoveTree opens the path, clears it and
// then removes the folder itself. A failed step puts its code in the last error and makes the
// result false.
constexpr int kMaxDepth = 64;

bool clear(int folderFd, unsigned flags, int depth) {
    // The top folder has depth 0, so a folder 64 levels below it is still cleared and one 65 below
    // is refused. This bounds the recursion and the descriptors it holds open.
    if (depth > kMaxDepth) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    DIR* dir = MvOpenFolderListing(folderFd);
    if (dir == nullptr) {
        SetLastErrorFromErrno();
        return false;
    }
    // The names first: removing entries while reading may skip some.
    std::vector<std::string> names;
    bool ok = true;
    for (;;) {
        // readdir answers null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                SetLastErrorFromErrno();
                ok = false;
            }
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == ".." || ((flags & MV_TREE_KEEP_DOT_NAMES) && name[0] == '.'))
            continue;
        names.push_back(std::move(name));
    }
    closedir(dir);
    const bool goOn = (flags & MV_TREE_BEST_EFFORT) != 0;
    for (const std::string& name : names) {
        // A listing that broke off stops here too, before anything in this folder is removed.
        if (!ok && !goOn)
            break;
        struct stat st {};
        if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            SetLastErrorFromErrno();
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if a link has taken the folder's place since fstatat.
            int sub =
                openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                SetLastErrorFromErrno();
                ok = false;
                continue;
            }
            bool cleared = clear(sub, flags, depth + 1);
            close(sub);
            if (!cleared) {
                ok = false;
                continue;
            }
            if (unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) != 0) {
                SetLastErrorFromErrno();
                ok = false;
            }
        } else if (unlinkat(folderFd, name.c_str(), 0) != 0) { // a link goes, not its target
            SetLastErrorFromErrno();
            ok = false;
        }
    }
    return ok;
}

} // namespace

extern "C" BOOL MvClearFolderAt(int folderFd, unsigned flags) {
    return clear(folderFd, flags, 0) ? TRUE : FALSE;
}

extern "C" BOOL MvRemoveTree(const char* path, unsigned flags) {
    if (path == nullptr || *path == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A plain file or a link is refused here with ENOTDIR or ELOOP, which leads to the unlink
    // below.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        if (unlink(path) != 0) { // a file or a link, removed itself
            SetLastErrorFromErrno();
            return FALSE;
        }
        return TRUE;
    }
    bool cleared = clear(fd, flags, 0);
    close(fd);
    if (!cleared && !(flags & MV_TREE_BEST_EFFORT))
        return FALSE;
    if (rmdir(path) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // Still FALSE when rmdir worked after a failed step, as when an entry vanished between the
    // listing and fstatat.
    return cleared ? TRUE : FALSE;
}

extern "C" DIR* MvOpenFolderListing(int folderFd) {
    int listFd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return nullptr;
    DIR* dir = fdopendir(listFd);
    if (dir == nullptr) {
        // close may change errno, which the caller reads. On success the DIR owns listFd, and
        // closedir closes it.
        int err = errno;
        close(listFd);
        errno = err;
    }
    return dir;
}
