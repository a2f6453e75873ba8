// RENAME: a folder's directory moved (with its subfolders), or INBOX's
// messages moved into a new folder that leaves INBOX new and empty.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "postkit_spool.h"
#include "platform/ascii.h"
#include "platform/tree.h"
#include "services/foldergate/folder_commands.h"
#include "services/foldergate/selected_folder.h"
#include "services/foldergate/store/folder_files.h"
#include "services/foldergate/store/folder_index.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/foldergate/store/store_files.h"
#include "services/framework/svc_io.h"

namespace foldergate {

namespace {

// Moves a folder within or between mailboxes by renaming directories, never over an existing name.
// HandleRename resolves the old folder, prepares the new parent, takes the index and directory
// locks, moves, then withdraws the cached indexes, drops the locks and updates the folder
// summaries. INBOX differs: its directory stays, and its index, keywords, access list and messages
// go into a newly made directory. The descriptors of the old folder and of both parents are held
// throughout, and every way out must close them. Where the owner changes, access lists are
// rewritten after the move.
int renameNoReplace(int fromFd, const char* from, int toFd, const char* to) {
    return static_cast<int>(syscall(SYS_renameat2, fromFd, from, toFd, to, RENAME_NOREPLACE));
}

// AT_SYMLINK_NOFOLLOW makes a symbolic link count as a link, so it is not moved even if it points
// to a regular file.
bool isRegular(int dirFd, const char* name) {
    struct stat st {};
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// INBOX's messages and their parse caches into the new folder. Files in
// the making (".TMP") and anything else stay.
void moveMessages(int inboxFd, int newFd, const std::string& messagePattern) {
    DIR* dir = MvOpenFolderListing(inboxFd);
    if (dir == nullptr)
        return;
    // The names are gathered first, since renaming entries out of a directory while it is being
    // read could make readdir miss some.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if ((fnmatch(messagePattern.c_str(), name, FNM_CASEFOLD) == 0 ||
             fnmatch("*.stc", name, FNM_CASEFOLD) == 0) &&
            isRegular(inboxFd, name))
            names.emplace_back(name);
    }
    closedir(dir);
    // A name already present in the new folder is not overwritten; that file stays in INBOX.
    for (const std::string& name : names)
        renameNoReplace(inboxFd, name.c_str(), newFd, name.c_str());
}

// A folder that changes owner takes, with every folder below it, the access
// list of its new parent, as a folder created there does: no line of the old
// owner's lists (the old owner's own among them) follows it into a tree whose
// owner never granted it. A list that cannot be written is removed: the new
// owner alone then has rights.
void adoptParentAcl(int folderFd, const std::string& text, size_t depth) {
    if (text.empty() ||
        !PublishFileAt(folderFd, "acl.imp", text.data(), text.size(), true, nullptr))
        unlinkat(folderFd, "acl.imp", 0);
    if (depth * 2 >= kFolderPathMax) // every level takes a name and a "/"
        return;
    DIR* dir = MvOpenFolderListing(folderFd);
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    // Some file systems report no entry type, so DT_UNKNOWN is let through and the O_DIRECTORY
    // open below decides. Collecting the names also lets the listing be closed before going down,
    // so open listings do not pile up with depth.
    while (dirent* entry = readdir(dir))
        if ((entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) &&
            ValidFolderLevel(entry->d_name))
            names.emplace_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names) {
        // O_NOFOLLOW keeps the walk inside the moved tree: a symbolic link fails to open and is
        // passed over.
        int fd = openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        adoptParentAcl(fd, text, depth + 1);
        close(fd);
    }
}

// Device and inode together identify a directory, whatever path led to it.
bool sameDirectory(int a, int b) {
    struct stat x {
    }, y{};
    return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// True for the directory itself and for what lies under it. The "/" test keeps out mere name
// prefixes: for "a/work", "a/work/x" is below, but "a/workshop" has an "s" at index 6 and is not.
bool below(const std::string& path, const std::string& directory) {
    return path == directory ||
           (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
            path[directory.size()] == '/');
}

} // namespace

BOOL HandleRename(ImapSession* session) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    ResponseBuffer& response = session->Response;
    const char* error = nullptr;
    const char* first = NextArgument(session, &error);
    std::string oldName = first != nullptr ? first : "";
    const char* second = first != nullptr ? NextArgument(session, &error) : nullptr;
    if (first == nullptr || second == nullptr) {
        AppendResponseFormat(response, "%s %s for RENAME\r\n", tag,
                             error != nullptr ? error : "BAD too few arguments");
        SkipArguments(session);
        return SendResponse(session);
    }
    std::string newName = second;
    if (session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(response, "%s BAD too many arguments for RENAME\r\n", tag);
        return SendResponse(session);
    }
    // One leading "/" is dropped from each name, so "/Work" means "Work", while "//Work" keeps its
    // second slash and goes on as "/Work".
    for (std::string* name : {&oldName, &newName})
        if (!name->empty() && (*name)[0] == '/')
            name->erase(0, 1);
    std::string oldShown = Printable(oldName);
    std::string newShown = Printable(newName);
    if (strcasecmp(oldName.c_str(), "#news.") == 0 || strcasecmp(newName.c_str(), "#news.") == 0) {
        AppendResponseFormat(response, "%s NO RENAME %s cannot be renamed\r\n", tag,
                             oldShown.c_str());
        return SendResponse(session);
    }
    ResolvedFolder old;
    DWORD code = 0;
    bool resolved = ResolveMailbox(session->Store, oldName.c_str(), kRightRename, &old, &code);
    // Out of another owner's tree the folder leaves that tree: the right to
    // delete it there too.
    if (resolved && !old.OwnerIsUser && (old.Rights & kRightDelete) == 0) {
        // Treated from here on as if resolving had failed, so both missing rights give the same
        // reply.
        CloseResolvedFolder(&old);
        resolved = false;
        code = ERROR_ACCESS_DENIED;
    }
    if (!resolved) {
        AppendResponseFormat(response,
                             code == ERROR_ACCESS_DENIED
                                 ? "%s NO RENAME you do not have the right to rename %s\r\n"
                                 : "%s NO RENAME unable to access %s\r\n",
                             tag, oldShown.c_str());
        return SendResponse(session);
    }
    if (strcasecmp(newName.c_str(), "INBOX") == 0) {
        CloseResolvedFolder(&old);
        AppendResponseFormat(response, "%s NO RENAME mailbox cannot be renamed as INBOX\r\n", tag);
        return SendResponse(session);
    }
    FolderPath target;
    const char* reason = "";
    int newParentFd = CreateFolderPath(session, newName, false, &target, &reason);
    // The parent may be open although the path has too few levels, hence the separate close.
    if (newParentFd < 0 || target.Levels.size() < 2) {
        if (newParentFd >= 0)
            close(newParentFd);
        CloseResolvedFolder(&old);
        AppendResponseFormat(response, "%s NO RENAME %s\r\n", tag,
                             reason[0] != '\0' ? reason : "failed");
        return SendResponse(session);
    }
    const std::string& newLast = target.Levels.back();
    // Decides whether access lists are replaced and which summaries change. Owner names differing
    // only in case are the same owner.
    bool ownerChanges = !mv::ascii::equalsNoCase(old.Owner, target.Owner);
    std::string parentAcl;
    // Read before the folder moves: a parent list that cannot be read stops the command while the
    // folder is still in its old place.
    if (ownerChanges && !ReadAclFile(newParentFd, &parentAcl, nullptr)) {
        close(newParentFd);
        CloseResolvedFolder(&old);
        AppendResponseFormat(response, "%s NO RENAME failed\r\n", tag);
        return SendResponse(session);
    }
    // Opened through the folder's own descriptor. A failure is not reported yet, because moving
    // INBOX does not need the old parent.
    int oldParentFd = openat(old.DirectoryFd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The common way out once both parents are held; it sends whatever reply has been queued. It
    // does not release the folder index or the directory lock, which must be given up first.
    auto finish = [&]() {
        close(newParentFd);
        if (oldParentFd >= 0)
            close(oldParentFd);
        CloseResolvedFolder(&old);
        return SendResponse(session);
    };
    struct stat st {};
    // Gives the plain "already exists" answer early. It is no guarantee, as the name may appear
    // later; the mkdirat and the no-replace rename below settle that.
    if (fstatat(newParentFd, newLast.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        AppendResponseFormat(response, "%s NO RENAME mailbox %s already exists\r\n", tag,
                             newShown.c_str());
        return finish();
    }
    // The session's own folder there is closed; other sessions on folders
    // there are told at their next command, once the move is done.
    if (session->View != nullptr && below(session->View->Name.LockPath, old.LockPath)) {
        CloseSelectedFolder(session, false);
        session->ProtocolState = AwaitingAuthResponseCompletion;
    }
    OpenFolder* folder = AcquireFolderIndex(old.DirectoryFd, old.Path, false, &code, nullptr);
    // INBOX cannot go on without its index, from which the message pattern is read below. Another
    // folder is moved without one, so folder may be null from here on.
    if (folder == nullptr && old.IsInbox) {
        AppendResponseFormat(response, "%s NO RENAME unable to access %s\r\n", tag,
                             oldShown.c_str());
        return finish();
    }
    if (folder != nullptr)
        LockTwoFolders(session, folder);
    auto release = [&]() {
        if (folder != nullptr) {
            // Given an empty ResolvedFolder, because old still owns its descriptor and is closed
            // separately.
            TemporaryFolder temporary{folder, ResolvedFolder{}};
            CloseTemporaryFolder(session, &temporary);
        }
    };
    // POP3 and delivery take the same lock on INBOX.
    HANDLE dirLock = nullptr;
    if (!LockDir(old.LockPath.c_str(), 0, &dirLock)) {
        // Everything is given up before asking for a retry, since the command then starts again
        // from its first line. Finish is not used because it would send a response even when the
        // retry is granted.
        release();
        close(newParentFd);
        if (oldParentFd >= 0)
            close(oldParentFd);
        CloseResolvedFolder(&old);
        if (RetryCommandLater(session))
            return TRUE;
        AppendResponseFormat(response, "%s NO RENAME mailbox %s is in use\r\n", tag,
                             oldShown.c_str());
        return SendResponse(session);
    }
    SvcBlockingCall(); // directory syncs follow: other sessions may run meanwhile
    std::string summaryDirectory, oldSummaryName;
    SummaryPlace(session, old, &summaryDirectory, &oldSummaryName);
    std::string newSummaryName = SummaryName(target.Levels);
    bool moved = false;
    char text[256];
    if (old.IsInbox) {
        // At most 15 characters are taken, so the pattern need not end in a NUL within them.
        std::string messagePattern(IndexHeader(folder)->MessagePattern,
                                   strnlen(IndexHeader(folder)->MessagePattern, 15));
        int newFd = -1;
        if (mkdirat(newParentFd, newLast.c_str(), 0700) != 0 ||
            (newFd = openat(newParentFd, newLast.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
            AppendResponseFormat(response, "%s NO rename failed cannot create %s\r\n", tag,
                                 newShown.c_str());
        } else if (renameNoReplace(old.DirectoryFd, "folder.imp", newFd, "folder.imp") != 0) {
            // The error text is made before close and unlinkat, which could change errno.
            SystemErrorText(Win32FromErrno(errno), text, sizeof text);
            close(newFd);
            // Marks the descriptor as closed, so that the close after the branches does not close
            // it twice.
            newFd = -1;
            // The index goes first, so at this point the new directory is still empty and can be
            // removed, leaving INBOX as it was.
            unlinkat(newParentFd, newLast.c_str(), AT_REMOVEDIR);
            AppendResponseFormat(response, "%s NO rename failed - %s\r\n", tag, text);
        } else {
            // Both files are optional, and one that is absent is passed over.
            for (const char* name : {"keyword.imp", "acl.imp"})
                if (isRegular(old.DirectoryFd, name))
                    renameNoReplace(old.DirectoryFd, name, newFd, name);
            moveMessages(old.DirectoryFd, newFd, messagePattern);
            // Done after the old list has moved in, so that the new parent's list replaces it.
            if (ownerChanges)
                adoptParentAcl(newFd, parentAcl, 0);
            SyncDirectory(newFd);
            SyncDirectory(old.DirectoryFd);
            moved = true;
        }
        if (newFd >= 0)
            close(newFd);
        SyncDirectory(newParentFd);
    } else if (oldParentFd < 0) {
        SystemErrorText(ERROR_PATH_NOT_FOUND, text, sizeof text);
        AppendResponseFormat(response, "%s NO rename failed - %s\r\n", tag, text);
    } else {
        // The last level comes from the lock path: in "m/anna/Work" the last slash is at 6, which
        // gives "Work".
        size_t slash = old.LockPath.rfind('/');
        std::string oldLast = old.LockPath.substr(slash + 1);
        if (renameNoReplace(oldParentFd, oldLast.c_str(), newParentFd, newLast.c_str()) != 0) {
            SystemErrorText(Win32FromErrno(errno), text, sizeof text);
            AppendResponseFormat(response, "%s NO rename failed - %s\r\n", tag, text);
        } else {
            // A move within one directory changed only that one.
            SyncDirectory(newParentFd);
            if (!sameDirectory(oldParentFd, newParentFd))
                SyncDirectory(oldParentFd);
            moved = true;
            if (ownerChanges) {
                int movedFd = openat(newParentFd, newLast.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (movedFd >= 0) {
                    // The depth starts at the folder's level in its new path, so the limit on
                    // descent counts the levels above it too.
                    adoptParentAcl(movedFd, parentAcl, target.Levels.size());
                    close(movedFd);
                }
            }
        }
    }
    // Whoever opens a name there next gets a fresh entry for what it then
    // holds (INBOX's subfolders stay where they are).
    if (moved && old.IsInbox)
        WithdrawFolderIndex(folder, FolderGone::Renamed);
    else if (moved)
        WithdrawFoldersBelow(old.LockPath, FolderGone::Renamed);
    // The withdrawal above comes before both releases, so a session that gets the lock next does
    // not pick up the old entry.
    UnlockDir(old.LockPath.c_str(), dirLock);
    release();
    if (!moved)
        return finish();
    AppendResponseFormat(response, "%s OK RENAME mailbox renamed as %s\r\n", tag, newShown.c_str());
    if (old.IsInbox) {
        // A new, empty INBOX with a new UIDVALIDITY.
        DWORD ignored = 0;
        CreateFolderIndexAt(old.DirectoryFd, old.LockPath, &ignored, nullptr);
        // INBOX keeps its own summary entry, so the new folder is only added.
        NoteFolderPathInSummary(target.MailboxDirectory, newSummaryName);
    } else if (ownerChanges) {
        // Each owner has a summary of their own, so the entry leaves one and enters the other;
        // under one owner it is renamed in place.
        MoveBetweenFolderSummaries(summaryDirectory, oldSummaryName, target.MailboxDirectory,
                                   newSummaryName);
    } else {
        RenameInFolderSummary(summaryDirectory, oldSummaryName, newSummaryName);
        NoteFolderPathInSummary(target.MailboxDirectory, newSummaryName);
    }
    return finish();
}

} // namespace foldergate
