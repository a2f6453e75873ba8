/*
 * folder_commands.h - the commands that manage folders as wholes (CREATE,
 * DELETE, RENAME, SUBSCRIBE, UNSUBSCRIBE, LIST, LSUB) and the quota
 * commands, with the steps they share: folder path creation, pattern
 * matching, the owner's folder summary "fldsum.imp" and the check that no
 * other session has a folder open.
 *
 * Who includes it: the command table, the handlers and tests.
 *
 * Directories are walked level by level with openat(O_NOFOLLOW |
 * O_DIRECTORY): no link is ever followed and every path stays within the
 * 260-character folder path bound, which also bounds the depth.
 *
 * Durability: a directory made, moved or removed is followed by an fsync of
 * the directory that holds it before the command is answered, so what a
 * client was told survives a crash.
 */
#ifndef MERVANE_FOLDERGATE_FOLDER_COMMANDS_H
#define MERVANE_FOLDERGATE_FOLDER_COMMANDS_H

#include <cstddef>
#include <string>
#include <string_view>

#include "services/foldergate/imap_session.h"
#include "services/foldergate/message_commands.h" // SyncDirectory

namespace foldergate {

// ---- Handlers ---------------------------------------------------------------
BOOL HandleCreate(ImapSession* session);
BOOL HandleDelete(ImapSession* session);
BOOL HandleRename(ImapSession* session);
BOOL HandleSubscribe(ImapSession* session);
BOOL HandleUnsubscribe(ImapSession* session);
BOOL HandleList(ImapSession* session);
BOOL HandleLsub(ImapSession* session);
// Only while the session's QuotasEnabled is set; otherwise unrecognised.
BOOL HandleGetQuota(ImapSession* session);
BOOL HandleSetQuota(ImapSession* session);
BOOL HandleGetQuotaRoot(ImapSession* session);
// The access-list commands (cmd_acl.cpp).
BOOL HandleGetAcl(ImapSession* session);
BOOL HandleSetAcl(ImapSession* session);
BOOL HandleDeleteAcl(ImapSession* session);
BOOL HandleMyRights(ImapSession* session);
BOOL HandleListRights(ImapSession* session);

// ---- Shared steps -------------------------------------------------------------
// IMAP pattern matching ignoring case: "*" any run, "%" any run without the
// delimiter. Work is bounded by the product of the two lengths.
bool MatchFolderPattern(std::string_view name, std::string_view pattern, char delimiter);

// A new folder's directory levels made where missing, each with the create
// right on the level above; the last level's parent is checked for it even
// when the folder exists, so that the answer does not tell whether it does.
// With makeLast false the last level is left for the caller (RENAME moves a
// directory there). On success *created holds the
// folder's mapped levels (the first being "INBOX"), *owner its mailbox and
// the open directory of its parent level is returned (the caller closes it).
// On failure -1 and *reason one of the fixed reasons ("" when none fits).
struct FolderPath {
    std::string Owner;
    bool OwnerIsUser = true;
    std::string MailboxDirectory;    // the owner's, without a trailing "/"
    std::vector<std::string> Levels; // "INBOX", then the folder's levels
    std::string Directory() const;   // the folder directory, without "/"
};
int CreateFolderPath(ImapSession* session, const std::string& name, bool makeLast, FolderPath* out,
                     const char** reason);

// The text of a Win32 code for a reply: the system's sentence, else "res=%d".
void SystemErrorText(DWORD code, char* buffer, size_t size);

// Keeps the owner's fldsum.imp (when it has one) in step: the folder name
// (its path below INBOX) removed, added, or renamed with everything below it.
void NoteFolderInSummary(const std::string& mailboxDirectory, const std::string& name, bool added);
void RenameInFolderSummary(const std::string& mailboxDirectory, const std::string& oldName,
                           const std::string& newName);
// A folder added with every level above it (LIST shows those levels too).
void NoteFolderPathInSummary(const std::string& mailboxDirectory, const std::string& name);
// A folder, with everything below it, from one owner's summary to another's.
void MoveBetweenFolderSummaries(const std::string& fromDirectory, const std::string& oldName,
                                const std::string& toDirectory, const std::string& newName);
// The path below INBOX of a mapped folder ("a/b"), "" for INBOX.
std::string SummaryName(const std::vector<std::string>& levels);

// Where a resolved folder is kept in its owner's summary: the owner's
// mailbox directory and the folder's path below INBOX ("" for INBOX).
void SummaryPlace(const ImapSession* session, const ResolvedFolder& folder,
                  std::string* mailboxDirectory, std::string* name);

} // namespace foldergate

#endif
