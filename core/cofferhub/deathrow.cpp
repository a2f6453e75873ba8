// The MbxDeathRow queue of mailbox folders to delete: writing entries and draining them.
//
// The queue is the product key's subkey "MbxDeathRow" with numbered pairs
// "MbxDir<k>" (REG_SZ path) and "DelCode<k>" (REG_DWORD reason), k = 1, 2, ...
// Writers take the smallest free k inside one hive transaction, so concurrent
// destroys never share a slot.
//
// A destroyed mailbox's folder is first moved aside into the ".deleted"
// folder beside it under a name no other folder has, and that path is
// queued: the mailbox's name owns no folder from then on, so a mailbox made
// again under it starts empty, and the drain can only ever remove what was
// moved aside. A queued path that is not in a ".deleted" folder of a mailbox
// root (an entry written before, or one restored from an old backup) may
// name a live mailbox's folder: it is only reported. The drain never
// follows a symbolic link.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cofferhub_internal.h"
#include "platform/tree.h"

namespace cofferhub {
namespace {

constexpr const char* kDeathRow = "MbxDeathRow";
// Where destroyed mailboxes' folders wait for the drain. Its leading "." keeps
// it apart from every mailbox and domain folder, whose names never begin so.
constexpr const char* kTrash = ".deleted";

// A suffix that makes a moved-aside name unique; a clash is retried anyway.
std::string uniqueSuffix() {
    static std::atomic<uint32_t> counter{0};
    uint64_t now =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t mixed = now ^ (static_cast<uint64_t>(getpid()) << 20) ^
                     (static_cast<uint64_t>(counter.fetch_add(1)) * 0x9E3779B97F4A7C15ull);
    char text[17];
    std::snprintf(text, sizeof text, "%012llx",
                  static_cast<unsigned long long>(mixed & 0xFFFFFFFFFFFFull));
    return text;
}

// renameat2 without replacing; where the file system lacks the flag, a check
// then a plain rename (the names are unique, so a clash is only a retry).
int renameNoReplace(int fromFd, const char* from, int toFd, const char* to) {
    if (renameat2(fromFd, from, toFd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat st {};
    if (fstatat(toFd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(fromFd, from, toFd, to);
}

// Splits "/a/b/leaf" into "/a/b" and "leaf"; false for no parent or leaf.
bool splitPath(const std::string& path, std::string& parent, std::string& leaf) {
    size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size())
        return false;
    parent = slash == 0 ? "/" : path.substr(0, slash);
    leaf = path.substr(slash + 1);
    return true;
}

std::string slotName(const char* prefix, DWORD k) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%u", prefix, k);
    return name;
}

std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr)
        return {};
    return buffer;
}

// The mailbox folders of the server: its own and every domain's.
std::vector<std::string> mailboxRoots(ServerHandle* server) {
    std::vector<std::string> roots;
    DomainEnumeration* domains = StartDomainEnumeration(server, FALSE);
    std::vector<std::string> names{""};
    if (domains != nullptr) {
        char name[MV_DOMAIN_NAME_SIZE];
        DWORD length = sizeof name;
        while (FindNextDomain(domains, name, &length)) {
            names.emplace_back(name);
            length = sizeof name;
        }
        CloseDomainEnumeration(domains);
    }
    for (const std::string& name : names) {
        DomainRef ref(OpenDomain(server, name.c_str()));
        if (ref.get() == nullptr)
            continue;
        char folder[MV_PATH_SIZE * 2] = "";
        DWORD size = sizeof folder;
        if (!GetDomainProperty(ref.get(), "MailInBoxDir", folder, &size, nullptr) || !*folder)
            continue;
        std::string root = resolved(folder);
        if (!root.empty())
            roots.push_back(root);
    }
    return roots;
}

// Removes a queued mailbox folder: its parent is resolved and must be the
// ".deleted" folder of one of the roots, its own name must be one safe
// component, and a link in its place is removed as a link.
void removeMailboxFolder(const std::string& path, const std::vector<std::string>& roots) {
    size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos)
        return;
    std::string leaf = path.substr(slash + 1);
    if (!MvIsSafeComponent(leaf.c_str()))
        return;
    std::string parent = resolved(slash == 0 ? "/" : path.substr(0, slash));
    if (parent.empty())
        return;
    // Only what a destroy moved aside: a live mailbox never owns a folder there.
    bool allowed = false;
    for (const std::string& root : roots)
        allowed = allowed || parent == (root == "/" ? "" : root) + "/" + kTrash;
    if (!allowed)
        return;
    int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parentFd < 0)
        return;
    struct stat st {};
    if (fstatat(parentFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            int fd =
                openat(parentFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                MvClearFolderAt(fd, MV_TREE_BEST_EFFORT);
                close(fd);
            }
            unlinkat(parentFd, leaf.c_str(), AT_REMOVEDIR);
        } else if (S_ISLNK(st.st_mode)) {
            unlinkat(parentFd, leaf.c_str(), 0);
        }
    }
    close(parentFd);
}

} // namespace

bool moveFolderAside(const std::string& folder, std::string& aside) {
    aside.clear();
    std::string parent, leaf;
    if (!splitPath(folder, parent, leaf))
        return fail(ERROR_INVALID_PARAMETER);
    int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        return errno == ENOENT ? true : fail(Win32FromErrno(errno));
    struct stat st {};
    int trashFd = -1;
    int error = 0;
    if (fstatat(parentFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    else if (mkdirat(parentFd, kTrash, 0700) != 0 && errno != EEXIST)
        error = errno;
    else if ((trashFd = openat(parentFd, kTrash, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) <
             0)
        error = errno;
    DWORD failure = ERROR_SUCCESS;
    if (error == ENOENT) {
        // No folder (nothing was ever delivered): nothing to move.
    } else if (error != 0) {
        failure = Win32FromErrno(error);
    } else {
        failure = ERROR_ALREADY_EXISTS;
        for (int attempt = 0; attempt < 8 && failure == ERROR_ALREADY_EXISTS; ++attempt) {
            std::string name = leaf + "." + uniqueSuffix();
            std::string path = (parent == "/" ? "" : parent) + "/" + kTrash + "/" + name;
            if (path.size() > MAX_PATH) {
                failure = ERROR_FILENAME_EXCED_RANGE;
            } else if (renameNoReplace(parentFd, leaf.c_str(), trashFd, name.c_str()) == 0) {
                aside = path;
                failure = ERROR_SUCCESS;
            } else if (errno == ENOENT) {
                failure = ERROR_SUCCESS; // gone meanwhile
            } else if (errno != EEXIST) {
                failure = Win32FromErrno(errno);
            }
        }
        if (failure == ERROR_SUCCESS && !aside.empty()) {
            // The move must outlive a crash before the mailbox key goes.
            fsync(trashFd);
            fsync(parentFd);
        }
    }
    if (trashFd >= 0)
        close(trashFd);
    close(parentFd);
    return failure == ERROR_SUCCESS ? true : fail(failure);
}

void moveFolderBack(const std::string& aside, const std::string& folder) {
    // A folder made at the name meanwhile is never replaced: the moved one
    // then stays aside, unqueued, and nothing is lost.
    renameNoReplace(AT_FDCWD, aside.c_str(), AT_FDCWD, folder.c_str());
}

bool queueMailboxDirectory(ServerHandle* server, const std::string& path, DWORD reason) {
    HKEY product = GetMainProductKey(server);
    if (product == nullptr)
        return false;
    Key queue;
    LONG rc = RegCreateKeyEx(product, kDeathRow, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, queue.out(), nullptr);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    mv::HiveTransaction transaction(queue.get());
    rc = transaction.begin();
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    DWORD k = 1;
    for (;; ++k) {
        std::string name = slotName("MbxDir", k);
        rc = RegQueryValueEx(queue.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS)
            break;
    }
    if (rc == ERROR_FILE_NOT_FOUND) {
        std::string dirName = slotName("MbxDir", k);
        std::string codeName = slotName("DelCode", k);
        rc = RegSetValueEx(queue.get(), dirName.c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>(path.size() + 1));
        if (rc == ERROR_SUCCESS)
            rc = RegSetValueEx(queue.get(), codeName.c_str(), 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&reason), sizeof reason);
    }
    if (rc == ERROR_SUCCESS)
        rc = transaction.commit();
    else
        transaction.rollback();
    return rc == ERROR_SUCCESS ? true : fail(static_cast<DWORD>(rc));
}

} // namespace cofferhub

using namespace cofferhub;

extern "C" BOOL MbxDirDeletionCheck(ServerHandle* server, MbxDirDeletionCallback callback) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        HKEY product = GetMainProductKey(server);
        if (product == nullptr)
            return FALSE;
        Key queue;
        LONG rc = RegOpenKeyEx(product, kDeathRow, 0, KEY_ALL_ACCESS, queue.out());
        if (rc != ERROR_SUCCESS)
            return fail(static_cast<DWORD>(rc));
        std::vector<std::string> roots;
        bool rootsKnown = false;
        for (DWORD k = 1;; ++k) {
            std::string dirName = slotName("MbxDir", k);
            std::string codeName = slotName("DelCode", k);
            // A queued path holds up to MAX_PATH characters and its NUL.
            char path[MV_PATH_SIZE + 1] = "";
            DWORD size = MV_PATH_SIZE;
            DWORD type = 0;
            if (RegQueryValueEx(queue.get(), dirName.c_str(), nullptr, &type,
                                reinterpret_cast<BYTE*>(path), &size) != ERROR_SUCCESS)
                break;
            path[size < sizeof path ? size : sizeof path - 1] = '\0';
            DWORD code = DeletionReasonUnknown;
            DWORD codeSize = sizeof code;
            if (RegQueryValueEx(queue.get(), codeName.c_str(), nullptr, nullptr,
                                reinterpret_cast<BYTE*>(&code), &codeSize) != ERROR_SUCCESS ||
                codeSize != sizeof code)
                code = DeletionReasonUnknown;
            if (callback != nullptr)
                callback(path, code);
            if ((code & DeletionRemoveDirectory) != 0 && std::strlen(path) > 10) {
                if (!rootsKnown) {
                    roots = mailboxRoots(server);
                    rootsKnown = true;
                }
                removeMailboxFolder(path, roots);
            }
            RegDeleteValue(queue.get(), dirName.c_str());
            RegDeleteValue(queue.get(), codeName.c_str());
        }
        return TRUE;
    });
}
