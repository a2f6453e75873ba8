/*
 * mailshelf.h - the mailbox store: where a mailbox's messages lie on disk and
 * the rules every reader and writer of them follows. Local delivery writes
 * into it, the POP3 and IMAP4 servers read it, the quota code counts it and
 * leaves its notices there; each takes the layout from here instead of
 * writing it again.
 *
 * Layout:
 *   <MailboxDirectory>            the mailbox's folder (the mailbox property,
 *                                 its trailing "/" and "\" dropped; a lone
 *                                 "/" stays); IMAP4 folders live below INBOX
 *   <MailboxDirectory>/INBOX      the INBOX folder: a real directory, never a
 *                                 link; made with its parents when missing
 *   INBOX/<id>[-n].TMP            a delivery copy being written (never read)
 *   INBOX/<id>[-n].MSF            a copy written, its mailbox agent not yet
 *                                 run; renamed to .MSG after the agent, or by
 *                                 the readers once older than RenameAge
 *   INBOX/<id>[-n].MSG            a message: visible to every reader
 * <id> is the spool id up to any "@"; n runs 1 to 9 when the plain name is
 * taken (MAILSHELF_MAX_COPIES names in all). A message file is a regular file
 * whose name ends ".MSG" in any case, has something before it and does not
 * begin with "."; readers list them in name order, which is arrival order.
 *
 * The INBOX lock is LockDir on the INBOX path (postkit_spool.h), the mutex
 * other processes and CreateNewMailMessage meet. Quota charging points: a
 * delivery accounts its copy with QtaIncrement before writing it and gives it
 * back when the copy fails; counts of any size (a batch's copies, a POP3
 * QUIT's removals) go through ShelfChargeQuota (postkit_quota.h).
 *
 * Targets: the layout (paths, names, listing) is in the shared library
 * Mailshelf, below Postkit, whose quota code uses it; the INBOX lock keeper
 * and ShelfChargeQuota sit over Postkit in the static library
 * mailshelf_keeper, linked by the services.
 *
 * Who includes it: the delivery agent, the POP3 and IMAP4 servers, Postkit's
 * quota code, their tests. Plain C. Threads: any thread may call anything;
 * nothing keeps state but the lock keeper.
 *
 * Errors: 1 on success, 0 with the Win32 reason in the last-error code.
 * Buffers follow the buffer-and-length rule: *size is the buffer's size in
 * bytes; on success it becomes the bytes written with the closing NUL; a
 * buffer too small fails with ERROR_MORE_DATA and the size needed in *size.
 */
#ifndef MERVANE_MAILSHELF_H
#define MERVANE_MAILSHELF_H

#include "mervane.h"
#include "cofferhub.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room for any path the system can open (PATH_MAX). */
#define MAILSHELF_PATH_SIZE 4096
/* Names a message may take in one INBOX: <id>, <id>-1 ... <id>-9. */
#define MAILSHELF_MAX_COPIES 10

/* The stages of a delivery copy's name. */
typedef enum ShelfFileKind {
    ShelfMessageFile = 0, /* ".MSG": published */
    ShelfPendingFile = 1, /* ".MSF": written, waiting for the mailbox agent */
    ShelfPartialFile = 2  /* ".TMP": being written */
} ShelfFileKind;

/* ---- Folders (Mailshelf) -------------------------------------------------
 * ShelfGetMailboxDirectory reads the mailbox's MailboxDirectory (of the
 * current instance, CurInstance) without its trailing separators.
 * ShelfGetInboxDirectory answers the same followed by "/INBOX". Both fail
 * with the store's error when the property cannot be read, and with
 * ERROR_PATH_NOT_FOUND when it is empty. */
BOOL ShelfGetMailboxDirectory(MailboxHandle* mailbox, char* buffer, DWORD* size);
BOOL ShelfGetInboxDirectory(MailboxHandle* mailbox, char* buffer, DWORD* size);
/* The INBOX folder of a directory ShelfGetMailboxDirectory answered, for a
 * caller that keeps both; ERROR_INVALID_PARAMETER for a NULL or empty one. */
BOOL ShelfInboxOfDirectory(const char* mailboxDirectory, char* buffer, DWORD* size);
/* Makes the INBOX folder with its missing parents when it is not there. It
 * must then be a directory itself, not a link: ERROR_DIRECTORY when it is
 * something else, else the error that kept it from being made. */
BOOL ShelfMakeInbox(const char* inbox);
/* A destroyed mailbox's folder is moved aside just before its key goes, and
 * again just after, for a folder made meanwhile (cofferhub). A writer that
 * opened the mailbox earlier and makes or opens its folder after that must
 * not write there: it asks ShelfMailboxLives once it holds the folder open.
 * 1 while the mailbox is there (read afresh, whatever read group the thread
 * is in; a failed read counts as there); 0 with ERROR_FILE_NOT_FOUND once it
 * was destroyed: the caller writes nothing and gives up the folder with
 * ShelfForgetInbox, which removes the INBOX and the mailbox's folder when
 * they are empty, so no folder stays at a destroyed mailbox's name. */
BOOL ShelfMailboxLives(MailboxHandle* mailbox);
void ShelfForgetInbox(const char* inbox);

/* ---- The mailbox a session serves (Mailshelf) -------------------------
 * A session pins its mailbox's folder once it has made it at log-on, and
 * asks before each command whether the pin still holds: whether the folder
 * at the path is still the one pinned. A destroyed mailbox's folder is moved
 * aside at once, so the path then names nothing, or the folder of a mailbox
 * made later under the name; either way the session must not go on. The
 * pin keeps the folder open, so its identity cannot pass to another folder.
 * ShelfPinFolder fails with the error of opening the folder (NULL);
 * ShelfPinHolds answers FALSE with ERROR_FILE_NOT_FOUND when the path names
 * another folder or none, else with the system's error; ShelfUnpinFolder
 * takes NULL. */
typedef struct ShelfPin ShelfPin;
ShelfPin* ShelfPinFolder(const char* folder);
BOOL ShelfPinHolds(const ShelfPin* pin);
void ShelfUnpinFolder(ShelfPin* pin);

/* ---- Names (Mailshelf) ---------------------------------------------------
 * ShelfCopyPath: "<inbox>/<id up to "@">[-copy]<extension of kind>", copy 0
 * with no suffix. ERROR_INVALID_PARAMETER for a NULL or empty inbox or id, a
 * copy of MAILSHELF_MAX_COPIES or more, or an unknown kind. */
BOOL ShelfCopyPath(const char* inbox, const char* messageId, DWORD copy, ShelfFileKind kind,
                   char* buffer, DWORD* size);
/* 1 when name (a file name, no folder) names a message file; never fails. */
BOOL ShelfIsMessageName(const char* name);

/* ---- Listing (Mailshelf) -------------------------------------------------
 * Calls visit for every message file directly in folder that is a regular
 * file (links and folders planted there are never listed), in name order,
 * with its name and size; visit answers 0 to stop the listing early (the
 * call then still succeeds). Fails with the system's error when the folder
 * cannot be opened (a link to one included), ERROR_NOT_ENOUGH_MEMORY when
 * the names do not fit in memory. */
typedef BOOL (*ShelfMessageVisitor)(void* context, const char* name, ULONGLONG size);
BOOL ShelfListMessages(const char* folder, ShelfMessageVisitor visit, void* context);

/* ---- A folder held open (Mailshelf) --------------------------------------
 * A mailbox's folders may lie in a tree its user owns (an operating-system
 * account's home), and he can swap a folder for a link at any moment. So a
 * folder is opened once, never through a link in its own name, and every
 * file in it is then reached from that descriptor by a single name, never by
 * path again.
 * ShelfOpenFolder answers the folder's descriptor (close it with close), -1
 * with the system's error (a link included). ShelfOpenFileIn opens name (one
 * component) in the folder with open(2)'s flags and mode, never through a
 * link, and answers it only when it is a regular file (ERROR_ACCESS_DENIED
 * otherwise, the system's error when it cannot be opened);
 * ERROR_INVALID_PARAMETER for a bad folder or name. ShelfListMessagesIn is
 * ShelfListMessages over a held folder. Every other step on a held folder's
 * files (copies, renames, syncs, removals) takes the descriptor and a name:
 * the *at calls, SpoolCopyFileAt, SpoolPublishFileAt, SpoolSyncFolder
 * (postkit_spool.h); never a path through /proc, which a chroot or a small
 * container may not have. Logs and other processes get the real path.
 * ShelfIsOwnFile: 1 when the open file is a regular file of this process's
 * user with one link, which nobody else can truncate under a mapping; a
 * reader maps no other file (SIGBUS), it reads it. */
int ShelfOpenFolder(const char* folder);
int ShelfOpenFileIn(int folder, const char* name, int flags, unsigned mode);
BOOL ShelfListMessagesIn(int folder, ShelfMessageVisitor visit, void* context);
BOOL ShelfIsOwnFile(int fd);

/* ---- The INBOX lock (mailshelf_keeper) -----------------------------------
 * LockDir's mutex belongs to the thread that takes it and is recursive for
 * it, while a session moves between worker threads: one keeper thread holds
 * every lock taken here, never takes one INBOX twice (a second caller for a
 * held INBOX waits like another process would) and polls each waiting
 * request without blocking, so a busy INBOX delays nobody else. A mutex left
 * by a killed process passes to the next holder.
 * ShelfLockInbox blocks its caller until the lock is taken (1) or timeoutMs
 * passed (WAIT_TIMEOUT; the failing step's error otherwise).
 * ShelfUnlockInbox lets a lock go without waiting. ShelfStopInboxLocks ends
 * the keeper thread and releases what it holds; a later lock starts it
 * again. */
BOOL ShelfLockInbox(const char* inbox, DWORD timeoutMs);
void ShelfUnlockInbox(const char* inbox);
void ShelfStopInboxLocks(void);

/* ---- Quota charging (mailshelf_keeper) -----------------------------------
 * Adds bytes and messages (negative: removed) to the mailbox's usage
 * counters. QtaUpdate takes 32-bit changes: larger ones go in steps of whole
 * kilobytes, so the steps add up as one change would. Failures are not
 * reported: the files are there or gone whatever the counters say. */
void ShelfChargeQuota(ServerHandle* server, const char* domain, const char* mailbox, LONGLONG bytes,
                      LONG messages);

#ifdef __cplusplus
}
#endif

#endif
