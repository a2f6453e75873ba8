// The MbxDeathRow queue of mailbox folders to delete: writing entries and draining them.
//
// The queue is the product key's subkey "MbxDeathRow" with numbered pairs
// "MbxDir<k>" (REG_SZ path) and "DelCode<k>" (REG_DWORD reason), k = 1, 2, ...
// Writers take the smallest free k inside one hive transaction, so concurrent
// destroys never share a slot.
//
// A destroyed mailbox's folder is moved aside into the ".deleted" folder
// beside it under a name no other folder has, that path queued just before
// the move: the mailbox's name owns no folder from then on, so a mailbox made
// again under it starts empty, the drain can only ever remove what was moved
// aside, and no folder is ever aside without an entry. A destroy cut between
// the move and the removal of the mailbox key leaves both the mailbox and
// the entry: the drain puts such a folder back into its mailbox instead of
// removing it. The named mutex kDeathRowMutex serialises the destroys' moves
// and entries with the drain's look at whether a mailbox is still there.
// A queued path that is not in a ".deleted" folder of a mailbox root (an
// entry written before, or one restored from an old backup) may name a live
// mailbox's folder: it is only reported. The drain never follows a symbolic
// link.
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
#include "platform/named_mutex.h"
#include "platform/tree.h"

namespace cofferhub {
namespace {

constexpr const char* kDeathRow = "MbxDeathRow";
// Where destroyed mailboxes' folders wait for the drain. Its leading "." keeps
// it apart from every mailbox and domain folder, whose names never begin so.
constexpr const char* kTrash = ".deleted";
// Per installation (named mutexes live under the run folder).
constexpr const char* kDeathRowMutex = "Mervane-MbxDeathRow-Mutex";
// A destroy holds the mutex for a few hive commits; the drain waits longer.
constexpr DWORD kDeathRowWaitMs = 30000;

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

// A mailbox folder root of the server and the domain it belongs to.
struct MailboxRoot {
    std::string Path; // resolved
    std::string Domain;
};

// The mailbox folders of the server: its own and every domain's.
std::vector<MailboxRoot> mailboxRoots(ServerHandle* server) {
    std::vector<MailboxRoot> roots;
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
            roots.push_back({root, name});
    }
    return roots;
}

std::string trashOf(const std::string& root) {
    return (root == "/" ? "" : root) + "/" + kTrash;
}

// The mailbox whose folder a destroy moved to leaf ("<name>.<12 hex digits>").
std::string mailboxOfAside(const std::string& leaf) {
    constexpr size_t kSuffix = 13;
    if (leaf.size() <= kSuffix || leaf[leaf.size() - kSuffix] != '.' ||
        leaf.find_first_not_of("0123456789abcdef", leaf.size() - kSuffix + 1) != std::string::npos)
        return {};
    return leaf.substr(0, leaf.size() - kSuffix);
}

// Removes a queued mailbox folder: its parent is resolved and must be the
// ".deleted" folder of one of the roots, its own name must be one safe
// component, and a link in its place is removed as a link.
void removeMailboxFolder(const std::string& path, const std::vector<MailboxRoot>& roots) {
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
    for (const MailboxRoot& root : roots)
        allowed = allowed || parent == trashOf(root.Path);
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

// The folder of a queued entry whose mailbox is still there, marked by the
// destroy that queued it (one cut after its move, or whose key could not be
// removed): answers the live folder to put it back to, empty when the entry
// is no such folder. known is false when the mailbox could not be looked up
// (the entry then waits). domain: the mailbox's domain, for clearing the mark.
std::string liveFolderOf(ServerHandle* server, const std::string& path,
                         const std::vector<MailboxRoot>& roots, bool& known, std::string& domain,
                         std::string& name) {
    known = true;
    size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash == 0)
        return {};
    name = mailboxOfAside(path.substr(slash + 1));
    std::string parent = resolved(path.substr(0, slash));
    if (name.empty() || parent.empty())
        return {};
    for (const MailboxRoot& root : roots) {
        if (parent != trashOf(root.Path))
            continue;
        std::string mark;
        if (!destroyMarkOf(server, root.Domain, name, mark)) {
            known = false;
            return {};
        }
        if (mark == path) {
            domain = root.Domain;
            return (root.Path == "/" ? "" : root.Path) + "/" + name;
        }
    }
    return {};
}

// Queues path and marks the mailbox key with it, in one commit.
bool queueAndMark(ServerHandle* server, HKEY mailboxKey, const std::string& path, DWORD reason,
                  DWORD* slot) {
    if (mailboxKey == nullptr)
        return queueMailboxDirectory(server, path, reason, slot);
    // The free slot read and the mark go in one change, run again when
    // another machine's queue moved meanwhile.
    LONG code = mv::changeIn(mailboxKey, [&](mv::HiveTransaction&) -> LONG {
        LONG rc = RegSetValueEx(mailboxKey, kDestroyMark, 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(path.c_str()),
                                static_cast<DWORD>(path.size() + 1));
        if (rc != ERROR_SUCCESS)
            return rc;
        return queueMailboxDirectory(server, path, reason, slot)
                   ? ERROR_SUCCESS
                   : static_cast<LONG>(GetLastError());
    });
    return code == ERROR_SUCCESS ? true : fail(static_cast<DWORD>(code));
}

// Moves the regular files of one INBOX into another without replacing any;
// what cannot be moved stays.
void mergeInbox(int fromFolder, int toFolder) {
    int from = openat(fromFolder, "INBOX", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0)
        return;
    if (mkdirat(toFolder, "INBOX", 0700) != 0 && errno != EEXIST) {
        close(from);
        return;
    }
    int to = openat(toFolder, "INBOX", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int listed = to >= 0 ? fcntl(from, F_DUPFD_CLOEXEC, 0) : -1;
    DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
    if (dir == nullptr && listed >= 0)
        close(listed);
    std::vector<std::string> names;
    while (dir != nullptr) {
        dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        struct stat st {};
        if (fstatat(from, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.emplace_back(entry->d_name);
    }
    if (dir != nullptr)
        closedir(dir);
    for (const std::string& name : names)
        renameNoReplace(from, name.c_str(), to, name.c_str());
    if (to >= 0) {
        fsync(to);
        close(to);
    }
    unlinkat(fromFolder, "INBOX", AT_REMOVEDIR); // only when emptied
    close(from);
}

} // namespace

DeathRowLock::DeathRowLock(DWORD waitMs) : mutex_(CreateMutex(nullptr, FALSE, kDeathRowMutex)) {
    DWORD waited = mutex_ != nullptr ? WaitForSingleObject(mutex_, waitMs) : WAIT_FAILED;
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    if (!held_) {
        DWORD error = mutex_ == nullptr        ? GetLastError()
                      : waited == WAIT_TIMEOUT ? static_cast<DWORD>(WAIT_TIMEOUT)
                                               : GetLastError();
        if (mutex_ != nullptr)
            CloseHandle(mutex_);
        mutex_ = nullptr;
        SetLastError(error);
    }
}

DeathRowLock::~DeathRowLock() {
    if (mutex_ != nullptr) {
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
}

bool moveFolderAside(ServerHandle* server, HKEY mailboxKey, const std::string& folder, DWORD reason,
                     std::string& aside, DWORD& slot) {
    aside.clear();
    slot = 0;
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
            // Queued before the move: whenever the destroy is cut, the folder
            // is either at its name or named by an entry.
            if (path.size() > MAX_PATH) {
                failure = ERROR_FILENAME_EXCED_RANGE;
            } else if (!queueAndMark(server, mailboxKey, path, reason, &slot)) {
                failure = GetLastError();
            } else if (renameNoReplace(parentFd, leaf.c_str(), trashFd, name.c_str()) == 0) {
                aside = path;
                failure = ERROR_SUCCESS;
            } else {
                int cause = errno;
                unqueueSlot(server, slot);
                if (mailboxKey != nullptr)
                    RegDeleteValue(mailboxKey, kDestroyMark);
                slot = 0;
                if (cause == ENOENT)
                    failure = ERROR_SUCCESS; // gone meanwhile
                else if (cause != EEXIST)
                    failure = Win32FromErrno(cause);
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

bool putFolderBack(const std::string& aside, const std::string& folder) {
    std::string parent, leaf;
    if (!splitPath(folder, parent, leaf))
        return false;
    int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        return false;
    bool back = renameNoReplace(AT_FDCWD, aside.c_str(), parentFd, leaf.c_str()) == 0;
    if (!back && errno == EEXIST &&
        renameat2(AT_FDCWD, aside.c_str(), parentFd, leaf.c_str(), RENAME_EXCHANGE) == 0) {
        // A folder made at the name meanwhile holds only what came since the
        // move: the old folder takes the name again, and the newer one's
        // INBOX files join it. Whatever else it holds stays aside.
        back = true;
        int older = openat(parentFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int newer = open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (older >= 0 && newer >= 0)
            mergeInbox(newer, older);
        if (older >= 0)
            close(older);
        if (newer >= 0)
            close(newer);
        rmdir(aside.c_str()); // only when emptied
    }
    if (back)
        fsync(parentFd);
    close(parentFd);
    return back;
}

bool queueMailboxDirectory(ServerHandle* server, const std::string& path, DWORD reason,
                           DWORD* slot) {
    HKEY product = GetMainProductKey(server);
    if (product == nullptr)
        return false;
    Key queue;
    LONG rc = RegCreateKeyEx(product, kDeathRow, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, queue.out(), nullptr);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    // The first free slot is read and taken in one change: on another
    // machine it is made only if that slot is still free there.
    DWORD k = 1;
    rc = mv::changeIn(queue.get(), [&](mv::HiveTransaction&) -> LONG {
        LONG step = ERROR_SUCCESS;
        for (k = 1;; ++k) {
            std::string name = slotName("MbxDir", k);
            step = RegQueryValueEx(queue.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr);
            if (step != ERROR_SUCCESS)
                break;
        }
        if (step == ERROR_FILE_NOT_FOUND) {
            std::string dirName = slotName("MbxDir", k);
            std::string codeName = slotName("DelCode", k);
            step = RegSetValueEx(queue.get(), dirName.c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(path.c_str()),
                                 static_cast<DWORD>(path.size() + 1));
            if (step == ERROR_SUCCESS)
                step = RegSetValueEx(queue.get(), codeName.c_str(), 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&reason), sizeof reason);
        }
        return step;
    });
    if (rc == ERROR_SUCCESS && slot != nullptr)
        *slot = k;
    return rc == ERROR_SUCCESS ? true : fail(static_cast<DWORD>(rc));
}

void unqueueSlot(ServerHandle* server, DWORD slot) {
    HKEY product = GetMainProductKey(server);
    Key queue;
    if (slot == 0 || product == nullptr ||
        RegOpenKeyEx(product, kDeathRow, 0, KEY_ALL_ACCESS, queue.out()) != ERROR_SUCCESS)
        return;
    // The entry written last under the mutex: no later one can be left behind a gap.
    mv::HiveTransaction transaction(queue.get());
    if (transaction.begin() != ERROR_SUCCESS)
        return;
    RegDeleteValue(queue.get(), slotName("MbxDir", slot).c_str());
    RegDeleteValue(queue.get(), slotName("DelCode", slot).c_str());
    transaction.commit();
}

} // namespace cofferhub

using namespace cofferhub;

extern "C" BOOL MbxDirDeletionCheck(ServerHandle* server, MbxDirDeletionCallback callback) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        HKEY product = GetMainProductKey(server);
        if (product == nullptr)
            return FALSE;
        // Queued folders are the queue's machine's: never removed from here.
        if (!IsLocalMachine(server))
            return fail(ERROR_BAD_NETPATH);
        Key queue;
        LONG rc = RegOpenKeyEx(product, kDeathRow, 0, KEY_ALL_ACCESS, queue.out());
        if (rc != ERROR_SUCCESS)
            return fail(static_cast<DWORD>(rc));
        struct Entry {
            DWORD Slot;
            std::string Path;
            DWORD Code;
        };
        std::vector<Entry> entries;
        for (DWORD k = 1;; ++k) {
            // A queued path holds up to MAX_PATH characters and its NUL.
            char path[MV_PATH_SIZE + 1] = "";
            DWORD size = MV_PATH_SIZE;
            DWORD type = 0;
            if (RegQueryValueEx(queue.get(), slotName("MbxDir", k).c_str(), nullptr, &type,
                                reinterpret_cast<BYTE*>(path), &size) != ERROR_SUCCESS)
                break;
            path[size < sizeof path ? size : sizeof path - 1] = '\0';
            DWORD code = DeletionReasonUnknown;
            DWORD codeSize = sizeof code;
            if (RegQueryValueEx(queue.get(), slotName("DelCode", k).c_str(), nullptr, nullptr,
                                reinterpret_cast<BYTE*>(&code), &codeSize) != ERROR_SUCCESS ||
                codeSize != sizeof code)
                code = DeletionReasonUnknown;
            entries.push_back({k, path, code});
        }
        std::vector<MailboxRoot> roots;
        if (!entries.empty())
            roots = mailboxRoots(server);
        auto drop = [&](DWORD k) {
            RegDeleteValue(queue.get(), slotName("MbxDir", k).c_str());
            RegDeleteValue(queue.get(), slotName("DelCode", k).c_str());
        };
        size_t done = 0;
        for (; done < entries.size(); ++done) {
            const Entry& entry = entries[done];
            {
                // No destroy is half-way while the mutex is held: a mailbox
                // still there now is one whose destroy was cut or failed.
                DeathRowLock lock;
                if (!lock.held())
                    break; // the rest waits for the next drain
                bool known = true;
                std::string domain, name;
                std::string live = liveFolderOf(server, entry.Path, roots, known, domain, name);
                if (!known)
                    break;
                if (!live.empty()) {
                    if (putFolderBack(entry.Path, live) && callback != nullptr)
                        callback(live.c_str(), DeletionFolderRestored);
                    clearDestroyMark(server, domain, name);
                    drop(entry.Slot);
                    continue;
                }
            }
            if (callback != nullptr)
                callback(entry.Path.c_str(), entry.Code);
            if ((entry.Code & DeletionRemoveDirectory) != 0 && entry.Path.size() > 10)
                removeMailboxFolder(entry.Path, roots);
            drop(entry.Slot);
        }
        // Entries left for the next drain move down to the lowest free slots,
        // where the next one starts reading.
        for (; done < entries.size(); ++done) {
            const Entry& entry = entries[done];
            mv::HiveTransaction transaction(queue.get());
            if (transaction.begin() != ERROR_SUCCESS)
                break;
            drop(entry.Slot);
            if (queueMailboxDirectory(server, entry.Path, entry.Code, nullptr))
                transaction.commit();
            else
                transaction.rollback();
        }
        return TRUE;
    });
}
