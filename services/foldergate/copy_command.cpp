// COPY and UID COPY: the selected folder's messages into another folder (or the same).
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win32.h"
#include "postkit_quota.h"
#include "services/foldergate/message_commands.h"
#include "services/foldergate/quota_charges.h"
#include "services/foldergate/selected_folder.h"
#include "services/foldergate/store/folder_rights.h"
#include "platform/disk_full.h"

namespace foldergate {

namespace {

// Copies the selected folder's messages named by a sequence set into a target folder, all of them
// or none. CopyCommand parses the arguments, opens the target and then works under the target's
// directory lock in a fixed order: charge quota, create the message files, add the index entries.
// The list of finished files links the last two steps and also drives the undo. A single failure
// code, set by whichever step stops first, decides between undo and success and selects the tagged
// reply. Only the flags in this mask travel with a message; other bits of its flag word stay
// behind.
constexpr uint16_t kCopiedFlags =
    kFlagAnswered | kFlagFlagged | kFlagDeleted | kFlagSeen | kFlagDraft;
constexpr uint16_t kHeaderDeleting = 0x0004;
// COPY's own failure (the customer bit, no system code): a message of the
// set was expunged meanwhile.
constexpr DWORD kMessageGone = 0x20000001;

// The trailing blank lets one format, "%sCOPY", give both "COPY" and "UID COPY".
const char* uidPrefix(bool uid) {
    return uid ? "UID " : "";
}

// What the file pass learns about one message and the index pass needs. The undo also uses it, to
// find the file to remove.
struct CopiedMessage {
    std::string Name; // in the target
    // The file's plain size in bytes; QtaChargedBytes is applied to it only when the total is
    // summed.
    uint64_t Size = 0;
    uint64_t InternalDate = 0;
    uint16_t Flags = 0;
    uint64_t Keywords = 0; // the target's slots
};

// A real copy of the source through a ".TMP" file, synced and published.
DWORD copyThroughTemporary(int sourceFd, int targetDirFd, std::string* name) {
    DWORD error = 0;
    std::string tmp;
    int out = CreateTemporaryMessageFile(targetDirFd, &tmp, &error);
    if (out < 0)
        return error;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(sourceFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = Win32FromErrno(errno);
            break;
        }
        if (n == 0)
            break;
        ssize_t done = 0;
        // A write may take fewer bytes than asked. With n = 65536 and a first write of 40000, the
        // next round writes the remaining 25536 from offset 40000.
        while (done < n) {
            ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                // A write of 0 bytes sets no errno, so it is reported as a full disk; retrying it
                // could loop forever.
                error = w < 0 ? Win32FromErrno(errno) : ERROR_DISK_FULL;
                break;
            }
            done += w;
        }
        // The break above leaves only the write loop; this one stops the reading.
        if (error != 0)
            break;
    }
    // The data must be on disk before the file gets its final name, or a crash could leave a
    // published message with missing content.
    if (error == 0 && fsync(out) != 0)
        error = Win32FromErrno(errno);
    close(out);
    if (error == 0)
        error = PublishMessageFile(targetDirFd, tmp, name);
    // On any failure, a failed publish included, the temporary name is removed so that no partial
    // file stays in the target.
    if (error != 0)
        unlinkat(targetDirFd, tmp.c_str(), 0);
    return error;
}

// The source message file as a new file of the target: a hard link under a
// fresh name (messages are never rewritten in place), else a real copy.
DWORD copyMessageFile(int sourceDirFd, const char* sourceName, int targetDirFd, std::string* name,
                      uint64_t* size) {
    // The descriptor stays open until the end: it gives the size and is the source of the real
    // copy if linking fails. O_NOFOLLOW makes a symbolic link fail here.
    int in = openat(sourceDirFd, sourceName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return Win32FromErrno(errno);
    struct stat st {};
    // Something other than a regular file is reported as not found, which CopyCommand turns into
    // kMessageGone.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return ERROR_FILE_NOT_FOUND;
    }
    *size = static_cast<uint64_t>(st.st_size);
    // This value is what the caller gets if all ten attempts meet a name already taken.
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string id;
        if (!NewMessageId(&id, &error))
            continue;
        std::string candidate = id + ".MSG";
        // The link shares the stored data, so no message bytes are copied, and removing either
        // name later leaves the other intact.
        if (linkat(sourceDirFd, sourceName, targetDirFd, candidate.c_str(), 0) == 0) {
            *name = candidate;
            close(in);
            return 0;
        }
        // Only a name collision is worth another attempt with a fresh id; any other errno goes to
        // the real copy, which ends the loop whatever its result.
        if (errno == EEXIST) {
            SkipTakenMessageIds(targetDirFd);
            continue;
        }
        // EXDEV, EMLINK, EPERM (protected hard links) and the like: a real copy.
        error = copyThroughTemporary(in, targetDirFd, name);
        break;
    }
    close(in);
    return error;
}

} // namespace

BOOL CopyCommand(ImapSession* session, bool uid) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    const char* prefix = uidPrefix(uid);
    ResponseBuffer& response = session->Response;
    const std::string& text = session->Request.Text;
    size_t at = session->Request.Cursor;
    SequenceSet set;
    if (at == ImapRequest::npos) {
        AppendResponseFormat(response, "%s BAD %sCOPY mising message sequence set\r\n", tag,
                             prefix);
        return SendResponse(session);
    }
    size_t end = text.find(' ', at);
    // For "1:3 Work" the set is "1:3", up to the blank. With no blank there is no folder name, and
    // the set is parsed once more just to choose between "too few arguments" and "invalid message
    // sequence set".
    if (end == std::string::npos || !set.Parse(std::string_view(text).substr(at, end - at))) {
        SkipArguments(session);
        if (end == std::string::npos && set.Parse(std::string_view(text).substr(at)))
            AppendResponseFormat(response, "%s BAD too few arguments for COPY\r\n", tag);
        else
            AppendResponseFormat(response, "%s BAD %sCOPY invalid message sequence set\r\n", tag,
                                 prefix);
        return SendResponse(session);
    }
    // Steps over the blank, so that NextArgument starts at the folder name.
    session->Request.Cursor = end + 1;
    const char* error = nullptr;
    const char* argument = NextArgument(session, &error);
    if (argument == nullptr) {
        SkipArguments(session);
        AppendResponseFormat(response, "%s %s for COPY\r\n", tag,
                             error != nullptr ? error : "BAD too few arguments");
        return SendResponse(session);
    }
    std::string name = argument;
    // A cursor other than npos means text is left after the folder name.
    if (session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(response, "%s BAD too many arguments for COPY\r\n", tag);
        return SendResponse(session);
    }
    FolderView* view = session->View;
    MappedName mapped;
    TemporaryFolder target;
    DWORD code = 0;
    if (!MapMailboxName(session->Store, name.c_str(), &mapped)) {
        AppendResponseFormat(response, "%s NO %sCOPY unable to open mailbox\r\n", tag, prefix);
        return SendResponse(session);
    }
    if (!OpenTemporaryFolder(session, name.c_str(), kRightInsert, &target, &code)) {
        // [TRYCREATE] tells the client that creating the mailbox may help. It is left out when
        // access was denied, as creating would not help there.
        if (code == ERROR_ACCESS_DENIED)
            AppendResponseFormat(response, "%s NO %sCOPY unable to open mailbox\r\n", tag, prefix);
        else
            AppendResponseFormat(response, "%s NO [TRYCREATE] %sCOPY unable to open mailbox\r\n",
                                 tag, prefix);
        return SendResponse(session);
    }
    OpenFolder* folder = target.Folder;
    // With source and target the same, keyword slots need no translation and this session must be
    // told about its own new messages.
    bool same = folder == view->Folder;
    // Every return after the target is opened must close it; the returns above this point have
    // nothing to close.
    auto finish = [&] {
        CloseTemporaryFolder(session, &target);
        return SendResponse(session);
    };
    if ((IndexHeader(folder)->HeaderFlags & kHeaderDeleting) != 0) {
        AppendResponseFormat(response, "%s NO COPY mailbox is being to delete..\r\n", tag);
        return finish();
    }
    if (target.Name.NoWrite) {
        AppendResponseFormat(response,
                             "%s NO [ALERT] %sCOPY you have only read access to the mailbox\r\n",
                             tag, prefix);
        return finish();
    }
    LockTwoFolders(session, folder);
    const FolderIndexHeader* header = CurrentHeader(view);
    // The target's count before the command. The undo cuts the index back to it, and the EXISTS
    // updates report growth from it.
    int32_t before = 0;
    int32_t copies = 0;
    DWORD failure = 0;
    std::vector<CopiedMessage> made;
    bool charged = false;
    uint64_t copiedBytes = 0;
    uint64_t claimed = 0; // the target's keyword slots the copies hold
    uint64_t chargedBytes = 0;
    DWORD chargedCount = 0;
    QtaInFlight* inFlight = nullptr; // the charge, until the copies are in or it is given back
    bool locked = WithDirLock(folder, target.Name.LockPath, [&] {
        before = IndexMessageCount(folder);
        try {
            // The whole copy charged at once, before any copy is made: one
            // quota step, a refusal leaves the target as before, and a
            // count of the folder made at the charge never holds the copies.
            // Unenforced quotas are queued once the copies are in.
            if (session->QuotasEnabled) {
                ForEachInSet(header, header->MessageCount, set, uid,
                             [&](int32_t, FolderIndexEntry* entry) {
                                 struct stat st {};
                                 int rc = fstatat(view->Folder->DirectoryFd, entry->FileName, &st,
                                                  AT_SYMLINK_NOFOLLOW);
                                 // ENOENT, or an entry that is not a regular file, counts as an
                                 // expunged message; other errors keep their own code. Returning
                                 // false ends the walk, and the failure then prevents the charge
                                 // and the copying.
                                 if (rc != 0 || !S_ISREG(st.st_mode)) {
                                     failure = rc != 0 && errno != ENOENT ? Win32FromErrno(errno)
                                                                          : kMessageGone;
                                     return false;
                                 }
                                 chargedBytes += QtaChargedBytes(static_cast<uint64_t>(st.st_size));
                                 ++chargedCount;
                                 return true;
                             });
                // A set that selects no message skips the quota step.
                if (failure == 0 && chargedCount > 0) {
                    if (CheckQuotaForMessage(session, target.Name.Owner, chargedBytes, chargedCount,
                                             &inFlight))
                        charged = true;
                    else
                        failure = ERROR_NOT_ENOUGH_QUOTA;
                }
            }
            if (failure == 0)
                ForEachInSet(
                    header, header->MessageCount, set, uid, [&](int32_t, FolderIndexEntry* entry) {
                        CopiedMessage copy;
                        DWORD step =
                            copyMessageFile(view->Folder->DirectoryFd, entry->FileName,
                                            target.Name.DirectoryFd, &copy.Name, &copy.Size);
                        // A message another session expunged, this one not yet
                        // told: the whole copy fails, as any failure part way does.
                        if (step == ERROR_FILE_NOT_FOUND || step == ERROR_PATH_NOT_FOUND) {
                            failure = kMessageGone;
                            return false;
                        }
                        if (step != 0) {
                            failure = step;
                            return false;
                        }
                        // Recorded as soon as the file exists, before the checks below can fail,
                        // so that the undo removes this file too.
                        made.push_back(copy);
                        // The view's header may differ from the folder's current index. Flags and
                        // keywords are taken from the current entry, found by UID, because
                        // sequence numbers may not match between the two.
                        const FolderIndexEntry* live =
                            header == IndexHeader(view->Folder)
                                ? entry
                                : FindEntryByUid(view->Folder, entry->Uid);
                        if (live == nullptr) {
                            failure = kMessageGone;
                            return false;
                        }
                        CopiedMessage& kept = made.back();
                        kept.InternalDate = EntryInternalDate(*entry);
                        kept.Flags =
                            static_cast<uint16_t>(GetMessageFlags(view, live) & kCopiedFlags);
                        uint64_t bits = 0;
                        std::memcpy(&bits, GetMessageKeywords(view, live), sizeof bits);
                        // Slot numbers belong to one folder, so each keyword is carried over by
                        // name. If a name sits in slot 3 of the source and slot 0 of the target,
                        // bit value 8 becomes bit value 1.
                        for (size_t slot = 0; slot < kKeywordSlots; ++slot) {
                            if ((bits & (uint64_t{1} << slot)) == 0)
                                continue;
                            // One byte longer than the longest name and zeroed, because strncpy
                            // adds no terminator when the name fills kKeywordNameMax.
                            char keyword[kKeywordNameMax + 1] = {};
                            std::strncpy(keyword, view->Folder->Keywords + slot * kKeywordSlotSize,
                                         kKeywordNameMax);
                            int into = same ? static_cast<int>(slot)
                                            : FindKeyword(folder, keyword, true, &claimed);
                            if (into < 0) {
                                failure = ERROR_NOT_ENOUGH_MEMORY;
                                return false;
                            }
                            kept.Keywords |= uint64_t{1} << into;
                        }
                        return true;
                    });
            for (const CopiedMessage& copy : made)
                copiedBytes += QtaChargedBytes(copy.Size);
            // Entries are added only after the walk over the set has ended and all files exist. If
            // the target is the selected folder, its index therefore does not grow while it is
            // being walked.
            for (size_t i = 0; failure == 0 && i < made.size(); ++i) {
                const CopiedMessage& copy = made[i];
                int32_t n = AddIndexEntry(folder, copy.Name.c_str(), copy.InternalDate);
                if (n == 0) {
                    // The fallback keeps failure nonzero; a 0 here would skip the undo and report
                    // success.
                    failure = GetLastError() != 0 ? GetLastError() : ERROR_FILE_INVALID;
                    break;
                }
                FolderIndexEntry* entry = EntryBySequence(IndexHeader(folder), n);
                // ORs the copied flags in, so bits already set in the new entry are kept.
                __atomic_fetch_or(&entry->Flags, copy.Flags, __ATOMIC_ACQ_REL);
                std::memcpy(entry->Keywords, &copy.Keywords, sizeof copy.Keywords);
                NoteMappedWrite(folder);
                ++copies;
            }
        } catch (const std::bad_alloc&) {
            // Caught inside the locked section, so that the undo below still runs under the lock.
            failure = ERROR_NOT_ENOUGH_MEMORY;
        }
        if (failure == 0)
            return;
        // Undo: the target as it was before the command.
        if (IndexMessageCount(folder) > before) {
            int32_t n = 0;
            // Keeps the first `before` entries. With before = 5 and two copies added, n runs from
            // 1 to 7 and entries 6 and 7 are dropped. This precedes the unlinking, so the index
            // does not list files already removed.
            RewriteFolderIndex(folder, [&](const FolderIndexEntry&) { return ++n <= before; });
        }
        for (const CopiedMessage& copy : made)
            unlinkat(target.Name.DirectoryFd, copy.Name.c_str(), 0);
        if (charged)
            GiveQuotaBack(session, target.Name.Owner, chargedBytes,
                          static_cast<LONG>(chargedCount));
        copies = 0;
    });
    // Runs whether the copy succeeded, failed or never got the lock; inFlight is still null if no
    // charge was made.
    QtaSettle(inFlight);
    if (!locked) {
        // Closed before the retry is asked for, since a postponed command returns without a reply
        // and without passing through finish.
        CloseTemporaryFolder(session, &target);
        if (RetryCommandLater(session))
            return TRUE;
        AppendResponseFormat(response, "%s NO [ALERT] %sCOPY failed - mailbox %s in use\r\n", tag,
                             prefix, Printable(name).c_str());
        SkipArguments(session);
        return SendResponse(session);
    }
    SkipArguments(session);
    // An empty selection skips all of this and still gets OK, with 0 messages. The queued charge
    // is in kilobytes, rounded up: 2049 bytes give 2 + 1 = 3.
    if (failure == 0 && copies > 0) {
        if (!charged)
            QueueQuotaCharge(session->Server, session->Store.Domain, target.Name.Owner,
                             copiedBytes / 1024 + (copiedBytes % 1024 != 0 ? 1 : 0), copies);
        // Linking and publishing change the directory, so it must be synced for the new names to
        // last. The result replaces failure, so OK is sent only if the sync succeeded.
        failure = SyncDirectory(target.Name.DirectoryFd);
        int32_t count = IndexMessageCount(folder);
        QueueExistsUpdate(folder, same ? view : nullptr, before, count);
        if (same)
            TellOwnExists(session, before, count, false);
    }
    if (failure == 0)
        AppendResponseFormat(response, "%s OK %sCOPY of %d messages completed\r\n", tag, prefix,
                             copies);
    else if (ClassifyDiskError(failure) != MV_DISK_OTHER)
        AppendResponseFormat(response,
                             "%s NO [ALERT] %sCOPY failed as there is insufficient disk space\r\n",
                             tag, prefix);
    else if (failure == kMessageGone)
        AppendResponseFormat(response,
                             "%s NO %sCOPY failed - some of the messages no longer exist\r\n", tag,
                             prefix);
    else if (failure == ERROR_NOT_ENOUGH_QUOTA)
        AppendResponseFormat(
            response,
            "%s NO [ALERT] %sCOPY failed as your quota limit would have been exceeded\r\n", tag,
            prefix);
    else
        AppendResponseFormat(response, "%s NO [ALERT] %sCOPY failed with error code of %lu\r\n",
                             tag, prefix, static_cast<unsigned long>(failure));
    return finish();
}

BOOL HandleCopy(ImapSession* session) {
    return CopyCommand(session, false);
}

} // namespace foldergate
