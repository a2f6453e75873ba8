// DELETE: a folder's messages and index removed under its locks, at once
// even while other sessions have it selected; a level without index removed
// when empty.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "postkit_quota.h"
#include "postkit_spool.h"
#include "services/foldergate/folder_commands.h"
#include "services/foldergate/message_commands.h"
#include "services/foldergate/selected_folder.h"
#include "services/foldergate/store/folder_files.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/framework/svc_io.h"

namespace foldergate {

namespace {

std::string lastLevel(const std::string& lockPath) {
    size_t slash = lockPath.rfind('/');
    return slash == std::string::npos ? lockPath : lockPath.substr(slash + 1);
}

bool sameDirectory(int parentFd, const std::string& name, int folderFd) {
    struct stat a {
    }, b{};
    return fstatat(parentFd, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(folderFd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A directory level without index: removed only when it is empty.
bool removeLevel(const ResolvedFolder& folder, int parentFd) {
    std::string name = lastLevel(folder.LockPath);
    if (parentFd < 0 || !sameDirectory(parentFd, name, folder.DirectoryFd))
        return false;
    if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0)
        return false;
    SyncDirectory(parentFd);
    return true;
}

// Every entry goes: the session's own client hears of each at once, every
// other view has them queued. Answers the bytes and messages removed and
// whether the index was rewritten (an empty one is left as it is).
bool emptyIndex(ImapSession* session, OpenFolder* folder, FolderView* own, uint64_t* bytes,
                LONG* messages, const std::string& owner, QtaInFlight** removing) {
    const FolderIndexHeader* header = IndexHeader(folder);
    int32_t count = IndexMessageCount(folder);
    if (count == 0) {
        if (own != nullptr) {
            own->Recent.clear();
            AppendResponseText(session->Response, "* 0 EXISTS\r\n* 0 RECENT\r\n");
        }
        return false;
    }
    std::vector<uint32_t> uids;
    try {
        for (int32_t n = 1; n <= count; ++n) {
            const FolderIndexEntry* entry = EntryBySequence(header, n);
            uids.push_back(entry->Uid);
            struct stat st {};
            if (fstatat(folder->DirectoryFd, entry->FileName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode)) {
                *bytes += QtaChargedBytes(static_cast<uint64_t>(st.st_size));
                ++*messages;
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    *removing = HoldRemoval(session, owner, *bytes, *messages);
    SnapshotOtherSessions(folder, own);
    if (!RewriteFolderIndex(folder, [](const FolderIndexEntry&) { return false; }))
        return false;
    for (uint32_t uid : uids) {
        if (own != nullptr && own->Told > 0) {
            AppendResponseText(session->Response, "* 1 EXPUNGE\r\n");
            --own->Told;
        }
        QueueExpungeUpdate(folder, own, 1, uid);
    }
    if (own != nullptr) {
        own->Recent.clear();
        AppendResponseText(session->Response, "* 0 EXISTS\r\n* 0 RECENT\r\n");
    }
    return true;
}

} // namespace

BOOL HandleDelete(ImapSession* session) {
    const char* argument = ReadSingleMailboxArgument(session, "DELETE");
    if (argument == nullptr)
        return SendResponse(session);
    const char* tag = session->Request.Tag.c_str();
    ResponseBuffer& response = session->Response;
    std::string name = argument;
    std::string shown = Printable(name);
    ResolvedFolder resolved;
    DWORD error = 0;
    if (!ResolveMailbox(session->Store, name.c_str(), kRightDelete, &resolved, &error)) {
        AppendResponseFormat(response, "%s NO DELETE cannot access mailbox %s\r\n", tag,
                             shown.c_str());
        return SendResponse(session);
    }
    if (resolved.IsInbox) {
        CloseResolvedFolder(&resolved);
        AppendResponseFormat(response, "%s NO DELETE cannot delete INBOX\r\n", tag);
        return SendResponse(session);
    }
    SvcBlockingCall(); // directory syncs follow: other sessions may run meanwhile
    // The parent, for its sync once the folder is gone (a removed
    // directory's ".." can no longer be opened).
    int parentFd = openat(resolved.DirectoryFd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string summaryDirectory, summaryName;
    SummaryPlace(session, resolved, &summaryDirectory, &summaryName);
    OpenFolder* folder =
        AcquireFolderIndex(resolved.DirectoryFd, resolved.Path, false, &error, nullptr);
    if (folder == nullptr) {
        bool removed = error == ERROR_FILE_NOT_FOUND && removeLevel(resolved, parentFd);
        AppendResponseFormat(response,
                             removed ? "%s OK DELETE mailbox %s deleted\r\n"
                                     : "%s NO DELETE cannot delete mailbox %s\r\n",
                             tag, shown.c_str());
        if (parentFd >= 0)
            close(parentFd);
        CloseResolvedFolder(&resolved);
        return SendResponse(session);
    }
    FolderView* own =
        session->View != nullptr && session->View->Folder == folder ? session->View : nullptr;
    LockTwoFolders(session, folder);
    // What POP3 and delivery lock: the messages are not taken from under them.
    HANDLE dirLock = nullptr;
    if (!LockDir(resolved.LockPath.c_str(), 0, &dirLock)) {
        TemporaryFolder temporary{folder, std::move(resolved)};
        CloseTemporaryFolder(session, &temporary);
        if (parentFd >= 0)
            close(parentFd);
        if (RetryCommandLater(session))
            return TRUE;
        AppendResponseFormat(response, "%s NO DELETE mailbox %s is in use\r\n", tag, shown.c_str());
        return SendResponse(session);
    }
    folder->DeletePending.store(true);
    uint64_t bytes = 0;
    LONG messages = 0;
    bool changed = false;
    QtaInFlight* removing = nullptr;
    if (own == nullptr || !own->NoWrite)
        changed = emptyIndex(session, folder, own, &bytes, &messages, resolved.Owner, &removing);
    const FolderIndexHeader* header = IndexHeader(folder);
    std::string messagePattern(header->MessagePattern, strnlen(header->MessagePattern, 15));
    std::string extraPattern(header->ExtraPattern, strnlen(header->ExtraPattern, 15));
    for (const char* pattern : {messagePattern.c_str(), "*.stc", extraPattern.c_str()})
        changed = DeleteFilesByPattern(resolved.DirectoryFd, pattern) > 0 || changed;
    // The index goes now, though other sessions have the folder selected:
    // the name is free at once for a new folder (LIST, APPEND's TRYCREATE
    // and CREATE agree), and those sessions are told at their next command.
    for (const char* name : {"folder.imp", "keyword.imp", "acl.imp"}) {
        struct stat st {};
        if (fstatat(resolved.DirectoryFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            changed = unlinkat(resolved.DirectoryFd, name, 0) == 0 || changed;
    }
    // A folder that held nothing is unchanged: no sync to pay for.
    if (changed)
        SyncDirectory(resolved.DirectoryFd);
    UnlockDir(resolved.LockPath.c_str(), dirLock);
    GiveBackRemoved(session, resolved.Owner, bytes, messages);
    QtaSettle(removing);
    WithdrawFolderIndex(folder, FolderGone::Deleted);
    // The directory too, unless subfolders keep it as a level.
    removeLevel(resolved, parentFd);
    int folderFd = dup(resolved.DirectoryFd);
    TemporaryFolder temporary{folder, std::move(resolved)};
    CloseTemporaryFolder(session, &temporary);
    if (own != nullptr) {
        CloseSelectedFolder(session, false);
        session->ProtocolState = AwaitingAuthResponseCompletion;
    }
    struct stat st {};
    bool pending = folderFd >= 0 && fstatat(folderFd, "folder.imp", &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (folderFd >= 0) {
        // A level that stays for its subfolders; a removed directory has
        // nothing left to sync (its removal is synced with the parent).
        if (!pending && fstat(folderFd, &st) == 0 && st.st_nlink > 0)
            SyncDirectory(folderFd);
        close(folderFd);
    }
    SyncDirectory(parentFd);
    if (parentFd >= 0)
        close(parentFd);
    if (pending)
        AppendResponseFormat(response,
                             "%s OK [ALERT] Mailbox %s will be completely removed once no users "
                             "are connected to it\r\n",
                             tag, shown.c_str());
    else
        AppendResponseFormat(response, "%s OK DELETE mailbox %s deleted\r\n", tag, shown.c_str());
    NoteFolderInSummary(summaryDirectory, summaryName, false);
    return SendResponse(session);
}

} // namespace foldergate
