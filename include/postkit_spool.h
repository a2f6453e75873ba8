/*
 * postkit_spool.h - the spool's file formats and the calls that put mail into
 * it: recipient files (the envelope of a queued message), new mail messages,
 * unique message ids, RFC 822 dates, directory locks and the mapping of login
 * names onto the server's domains.
 *
 * Who includes it: every program that reads or writes the spool (services,
 * tools, plug-ins). Plain C.
 *
 * Files: a file handle here is a POSIX descriptor (int); a negative one
 * stands for "no file". Threads: every call may be made from any thread.
 * Errors: 1 on success, 0 on failure with the Win32 reason in the thread's
 * last-error code.
 *
 * Ownership: texts that the recipient-file readers place in a record are
 * freed only by RcpFreeMessageInfo / RcpFreeRecipientInfo; paths returned by
 * CreateNewMailMessage are LocalAlloc'ed and freed by the caller (LocalFree).
 */
#ifndef MERVANE_POSTKIT_SPOOL_H
#define MERVANE_POSTKIT_SPOOL_H

#include "mervane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Recipient files ------------------------------------------------------
 * A recipient file is CRLF lines of "Key: value" grouped in blocks, each
 * ended by an empty line: one message block, then one block per recipient.
 * Writers refuse values holding CR, LF or NUL (ERROR_INVALID_PARAMETER), so
 * that no value can add keys or recipients to the queue. */

/* The NOTIFY parameter of a recipient, as bits (0: not given). */
#define DSN_NOTIFY_NEVER 1u
#define DSN_NOTIFY_SUCCESS 2u
#define DSN_NOTIFY_FAILURE 4u
#define DSN_NOTIFY_DELAY 8u

/* The RET parameter. */
#define DSN_RETURN_NONE 0u
#define DSN_RETURN_FULL 1u
#define DSN_RETURN_HDRS 2u

/* Size tags: the records below are checked by these values. */
#define MESSAGE_INFO_SIZE 856u
#define RECIPIENT_INFO_SIZE 1056u

#define RCP_MESSAGE_ID_SIZE 301
#define RCP_ADDRESS_SIZE 522

typedef struct MessageInfo {
    DWORD Size; /* MESSAGE_INFO_SIZE */
    char MessageId[RCP_MESSAGE_ID_SIZE];
    char ReturnPath[RCP_ADDRESS_SIZE];
    DWORD Body8Bit;
    DWORD DsnReturnContent; /* DSN_RETURN_* */
    char* DsnEnvelopeId;    /* or NULL */
    char* ReceivedFromMta;  /* or NULL */
    DWORD ArrivalDate;      /* seconds since 1970, 0 none */
    DWORD LastTried;        /* seconds since 1970, 0 none */
    DWORD TryNumber;
} MessageInfo;

typedef struct RecipientInfo {
    DWORD Size; /* RECIPIENT_INFO_SIZE */
    char Recipient[RCP_ADDRESS_SIZE];
    char OriginalAddress[RCP_ADDRESS_SIZE];
    DWORD DsnNotify;            /* DSN_NOTIFY_* bits */
    char* DsnOriginalRecipient; /* or NULL */
} RecipientInfo;

/* Write one block at the file's current position. */
BOOL RcpWriteMessageInfo(int file, const MessageInfo* info);
BOOL RcpWriteRecipientInfo(int file, const RecipientInfo* info);
/* Read one block from the file's current position, leaving the position
 * exactly behind it. The end of the recipient list is ERROR_HANDLE_EOF. */
BOOL RcpReadMessageInfo(int file, MessageInfo* info);
BOOL RcpReadRecipientInfo(int file, RecipientInfo* info);
/* Free the texts a reader allocated; NULL is ignored. */
void RcpFreeMessageInfo(MessageInfo* info);
void RcpFreeRecipientInfo(RecipientInfo* info);

/* ---- Dates ------------------------------------------------------------------
 * CreateDateString writes the local time of `seconds` (0: now) as an RFC 822
 * date, "Sat, 1 Jan 2000 01:00:00 +0100". *size is the buffer's size; when it
 * is less than the text's length plus 1 (or buffer is NULL) the size needed is
 * written back and the call fails with ERROR_MORE_DATA; a time that cannot be
 * converted sets *size to 0 and fails. */
BOOL CreateDateString(ULONGLONG seconds, char* buffer, DWORD* size);

/* ---- Message ids -------------------------------------------------------------
 * A unique message id is "B" and ten digits, the counter LastMsgId (REG_DWORD
 * of the product key) after incrementing; it names the files of one message.
 * The counter is read, increased and written back as one durable step under
 * the named mutex MESSAGE_ID_MUTEX_NAME, so ids never repeat across threads,
 * processes or a crash. Past 4294967295 it wraps (0 is passed: it is no id),
 * and the spool writers pass names still taken. The counter steps inside
 * blocks of ids claimed in the hive, which keeps the end of every block
 * given out, and marks the ids used beside the spool and the mailboxes: a
 * counter whose file was lost, or put back from a copy, starts past them. */
#define MESSAGE_ID_MUTEX_NAME "Tellane-Mervane-MessageID-Mutex"
#define UNIQUE_MSG_ID_SIZE 16 /* "B" + 10 digits + NUL, rounded up */

/* The next id into buffer. Fails at once when size is 15 or less
 * (ERROR_INSUFFICIENT_BUFFER, counter untouched); with WAIT_TIMEOUT when the
 * mutex is not obtained within waitMs; with the hive's error when the counter
 * cannot be read or written (an id is then in the buffer, but it must not
 * be used). */
BOOL CreateUniqueMsgId(char* buffer, DWORD size, DWORD waitMs);
/* Takes count (1 to 4096) consecutive ids in one durable step of the same
 * counter, for a writer that hands them out itself: *first is the number of
 * the first ("B%10.10u"); ids never come back, used or not (a run that
 * would straddle the wrap starts after it). FALSE with
 * ERROR_INVALID_PARAMETER, WAIT_TIMEOUT or the hive's error. */
BOOL ReserveUniqueMsgIds(DWORD count, DWORD* first, DWORD waitMs);
/* Moves the counter past the largest id that starts a file name in the
 * folder open as dirFd ("B" and ten digits, any ending: "B0000000042.MSG",
 * "B0000000042-1.MSG"); it never moves it back. For a writer that found a
 * fresh id's name taken: the counter is behind the folder (restored from a
 * backup, files copied in) and every id up to the folder's last would be
 * taken too. Only names up to a million ids above the counter are trusted
 * so: a name far ahead (planted, "B4294967295.MSG") is passed like any taken
 * id when the counter reaches it. *largest (when not NULL) receives the
 * largest trusted id, 0 for none: a writer that keeps a block of reserved
 * ids passes over those up to it. dirFd stays
 * open and its offset untouched. FALSE with the directory's or the hive's
 * error, or WAIT_TIMEOUT. */
BOOL SkipTakenMsgIds(int dirFd, DWORD waitMs, DWORD* largest);
/* "<id>@<host>" into buffer. A NULL id takes a new one (wait 10 s); a NULL
 * host the machine's fully qualified name. NULL buffer or a result that does
 * not fit: ERROR_MORE_DATA (no id is used up then); empty id or host:
 * ERROR_INVALID_PARAMETER. */
BOOL ConstructMessageId(const char* id, const char* host, char* buffer, DWORD size);

/* ---- Message files ------------------------------------------------------------
 * Creates the new, empty file "<directory>/<id><extension>" (id: a new one
 * when NULL; extension: ".MSG" when NULL, a "." put in front when missing),
 * readable and writable by the owner only. An existing file is never opened
 * or replaced: the call then fails with ERROR_FILE_EXISTS. The descriptor is
 * returned through *file (close it with close()), or closed when file is NULL.
 * The path is left in pathBuffer. Fails with ERROR_INVALID_PARAMETER for a
 * NULL directory or path buffer, a size of 0, or an id or extension that is
 * not one safe file-name part; ERROR_FILENAME_EXCED_RANGE when the path does
 * not fit pathSize; the system's error when the file cannot be made. */
BOOL CreateEmptyMessageFile(const char* directory, const char* id, const char* extension, int* file,
                            char* pathBuffer, DWORD pathSize);

/* TRUE when "<directory>/<id><extension>" exists (a link counts) for one of
 * the count extensions, each as written (".RCP"). The counter never hands an
 * id out twice, but a file made outside it may hold one: callers pass such
 * ids over instead of failing the message's creation or publication. */
BOOL SpoolIdHasFile(const char* directory, const char* id, const char* const* extensions,
                    DWORD count);

/* ---- The spool writer ---------------------------------------------------------
 * The one way a new message is put into a spool folder (or, without a
 * recipient file, a mailbox folder), in steps:
 *
 *   SpoolBeginMessage      a fresh id; "<id><message ext>" made new
 *   SpoolAppendMessage,    the message's bytes, written to the file as they
 *   SpoolAppendMessageFile come (nothing is held in memory)
 *   SpoolBeginRecipients   "<id>.RCO" made new; the caller writes its blocks
 *                          (RcpWriteMessageInfo, RcpWriteRecipientInfo) to
 *                          SpoolRecipientFile
 *   SpoolCommitMessages    the durable order: the files of every message of
 *                          the batch synced (their writebacks started
 *                          together); under the folder's LockDir each ".RCO"
 *                          renamed to "<id><recipient ext>" without replacing
 *                          anything; then one sync of the folder
 *   SpoolEndMessage        closes and frees the message
 *
 * States of a message and what SpoolEndMessage does with its files:
 *   writing    begun, not (or not successfully) committed: removed, a
 *              recipient file a failed commit had already published included
 *   held       committed with SPOOL_COMMIT_HOLD: both files synced and named
 *              in the synced folder, the recipient file still ".RCO" (a
 *              command may look at both); kept unless discarded; a later
 *              commit publishes it
 *   committed  published: kept
 * A reader that lists recipient files under the folder's LockDir so never
 * sees one whose message file is not whole. A kill at any moment leaves a
 * published whole message, or files that SpoolRecoverFolder publishes or
 * removes at the next start: never a published part of one.
 *
 * Threads: a message is used by one thread at a time (it may be handed to
 * another); different messages by any. Errors: FALSE or NULL with the last
 * error; the calls that write keep errno's system cause as well. */
typedef struct SpoolMessage SpoolMessage;

/* SpoolBeginMessage flag: ids come from blocks of 32 that the process
 * reserves (ReserveUniqueMsgIds) instead of one counter step each, and a
 * block that cannot be had counts as one of the ten attempts. */
#define SPOOL_RESERVED_IDS 0x1u
/* SpoolBeginMessage flag: the recipient file is held as "<id>.RCW" instead
 * of "<id>.RCO" until published. Such a file a kill left belongs to the
 * program that wrote it, which makes that message again after its start
 * and removes the old one (SpoolRecoverOwnFiles); SpoolRecoverFolder, run
 * by another program at its own start, leaves it and its message file
 * alone, so that message is never published a second time, late. */
#define SPOOL_OWN_RECOVERY 0x2u
#define SPOOL_OWN_HELD_EXTENSION ".RCW"
/* SpoolBeginMessage flag: the recipient file is held as "<id>.RCN" until
 * published. For a message its writer does not always make again after a
 * kill (a notice): that writer's start publishes such a file a kill left
 * when whole (SpoolRecoverOwnFiles), so the message goes at most twice;
 * SpoolRecoverFolder leaves it alone. With either own flag the held file is
 * made, empty, before the message file: every file of such a message that a
 * kill leaves is named for its writer's recovery, a message file cut short
 * (or empty) included. Not with SPOOL_OWN_RECOVERY. */
#define SPOOL_OWN_NOTICE 0x4u
#define SPOOL_OWN_NOTICE_EXTENSION ".RCN"

/* Takes a new id none of whose files ("<id><message ext>" and, with a
 * recipient extension, "<id><recipient ext>", "<id>.RCO", "<id>.RCW" and "<id>.RCN") exists yet (ids
 * that files made outside the counter hold are passed over) and makes
 * "<directory>/<id><message ext>" new (O_EXCL, mode 0600, never over a file).
 * messageExtension NULL is ".MSG"; recipientExtension NULL means the message
 * has no recipient file; a "." is put in front of either when missing. Ids
 * come from CreateUniqueMsgId (waiting idWaitMs for its mutex) unless
 * SPOOL_RESERVED_IDS. Ten ids are tried: then ERROR_FILE_EXISTS. NULL with
 * ERROR_INVALID_PARAMETER (no directory, an extension that is not one safe
 * file-name part), the id counter's error or the system's error. */
SpoolMessage* SpoolBeginMessage(const char* directory, const char* messageExtension,
                                const char* recipientExtension, DWORD flags, DWORD idWaitMs);

/* The message's id ("B" and ten digits) and paths, kept by the message. */
#define SPOOL_PATH_MESSAGE 0u    /* "<directory>/<id><message ext>" */
#define SPOOL_PATH_RECIPIENTS 1u /* the published "<directory>/<id><recipient ext>" */
#define SPOOL_PATH_HELD 2u       /* "<directory>/<id>.RCO" (.RCW, .RCN), its name until published */
const char* SpoolMessageId(const SpoolMessage* message);
const char* SpoolMessagePath(const SpoolMessage* message, DWORD which);
/* The open descriptors (-1 when not open): written at their end by the
 * caller's own writers (dot-stuffing streams, the recipient blocks); the
 * writer syncs and closes them. */
int SpoolMessageFile(const SpoolMessage* message);
int SpoolRecipientFile(const SpoolMessage* message);

/* Appends size bytes to the message file. */
BOOL SpoolAppendMessage(SpoolMessage* message, const void* data, size_t size);
/* Appends count bytes read from source at its position (SPOOL_TO_END: up to
 * its end); a source that ends early fails with ERROR_HANDLE_EOF. */
#define SPOOL_TO_END ((ULONGLONG)-1)
BOOL SpoolAppendMessageFile(SpoolMessage* message, int source, ULONGLONG count);
/* Makes "<id>.RCO" new; ERROR_INVALID_FUNCTION for a message without
 * recipient file or one begun already. */
BOOL SpoolBeginRecipients(SpoolMessage* message);

/* SpoolCommitMessages flags, and the step a failure was in. */
#define SPOOL_COMMIT_HOLD 0x1u  /* make the files durable, leave ".RCO" unpublished */
#define SPOOL_COMMIT_GROUP 0x2u /* commit together with the folder's other callers */
#define SPOOL_STEP_SYNC 1u      /* syncing and closing the files */
#define SPOOL_STEP_PUBLISH 2u   /* renaming ".RCO" */
#define SPOOL_STEP_FOLDER 3u    /* syncing the folder */
typedef struct SpoolCommitResult {
    DWORD Step;      /* SPOOL_STEP_* of the first failure; 0 when none */
    DWORD LockError; /* why the folder's lock was not had within lockWaitMs
                        (the renames went on without it); 0 when it was */
} SpoolCommitResult;

/* Commits count messages of one folder (a batch costs one folder sync): each
 * writing one is synced (a message with a recipient file must have begun
 * it); then, unless SPOOL_COMMIT_HOLD, each ".RCO" is published under the
 * folder's LockDir, waited for lockWaitMs; then the folder is synced once.
 * TRUE when every message is committed (held with SPOOL_COMMIT_HOLD). On
 * failure the last error and errno are those of the first failure (its step
 * in result, which may be NULL) and each failed message stays as it was
 * (writing or held); the others are committed. ERROR_INVALID_PARAMETER for no
 * messages, messages of several folders or a committed one.
 *
 * SPOOL_COMMIT_GROUP (group commit): each call syncs its own messages' files
 * on its own thread (both files' writebacks started together while other
 * calls are under way), so the syncs of many calls overlap; the calls whose
 * files are on disk while a commit of the folder runs wait, and the first of
 * them to see it end publishes all their messages as one batch (one lock,
 * one folder sync; held and published messages as two). In a group the
 * folder is synced before the renames, for the names of the files the
 * calls made: a call returns with its files' data and names on disk and its
 * ".RCO" renamed, the rename left to the folder's next sync (a machine crash
 * that takes it back leaves a whole ".RCO", which SpoolRecoverFolder
 * publishes). Only for folders that SpoolRecoverFolder recovers.
 * Each call returns when the commit that took its messages has ended, with
 * the outcome of its own messages: nothing is answered before it is on disk.
 * A call of one message that finds nothing of the folder under way commits
 * at once on its own thread, its files and the folder synced side by side
 * (the folder's sync may end first: a crash then leaves names of files that
 * are not whole, which SpoolRecoverFolder removes); it costs the syncs it
 * costs without the flag. The messages must not be used by another thread
 * meanwhile (the leading thread works on them). */
BOOL SpoolCommitMessages(SpoolMessage* const* messages, DWORD count, DWORD flags, DWORD lockWaitMs,
                         SpoolCommitResult* result);

/* Closes the message's files and frees it (see the states above: discard
 * removes a held message's files too). NULL is ignored; the last error and
 * errno are kept. */
void SpoolEndMessage(SpoolMessage* message, BOOL discard);

/* The crash recovery of a spool folder, run at a service's start: under the
 * folder's LockDir (waited for lockWaitMs; FALSE with its error when not
 * had), each "<id>.RCO" is published as "<id>.RCP" when it was written to
 * the end (it ends with an empty line, its Message-ID is "<id>" or
 * "<id>@...", it names a recipient) and "<id>.MSG" is whole (ends with the
 * end-of-data line CR LF "." CR LF); otherwise note is called with its path
 * and the reason's error, and it is removed with its message file (unless an
 * "<id>.RCP" holds that), except a whole one whose rename found no room on
 * the disk, which stays for the next recovery. A "<id>.MSG" with neither recipient file that has
 * not changed for lockWaitMs is removed: its writer was killed before it
 * was acknowledged. The folder is synced when something was published. note
 * may be NULL. For spool folders only: every message there has a recipient
 * file. A "<id>.RCW" or "<id>.RCN" (SPOOL_OWN_RECOVERY, SPOOL_OWN_NOTICE) is
 * its writer's: it and its message file are left alone. */
typedef void (*SpoolRecoveryNote)(void* context, const char* path, DWORD error);
BOOL SpoolRecoverFolder(const char* directory, DWORD lockWaitMs, SpoolRecoveryNote note,
                        void* context);
/* The start-up recovery of a program that writes with SPOOL_OWN_RECOVERY or
 * SPOOL_OWN_NOTICE, run before it writes there: under the folder's LockDir
 * (waited for lockWaitMs), each "<id>.RCN", and each "<id>.RCW" for whose id
 * recorded (may be NULL) answers TRUE, is published as "<id>.RCP" when whole
 * (SpoolRecoverFolder's test); every other "<id>.RCW" or "<id>.RCN" is removed
 * with its "<id>.MSG" (unless an "<id>.RCP" holds that): the program makes
 * those messages again, or they were cut short. note (may be NULL) is called
 * for each cut one with its path and the reason's error. The folder is synced
 * when something changed. FALSE with the error of the lock or the sync. */
typedef BOOL (*SpoolOwnFileRecorded)(void* context, const char* id);
BOOL SpoolRecoverOwnFiles(const char* directory, DWORD lockWaitMs, SpoolOwnFileRecorded recorded,
                          SpoolRecoveryNote note, void* context);

/* ---- A moderated list's decided postings ------------------------------------
 * "<pending>/decided" (beside the postings a moderated list holds in its
 * ListDir's "pending" folder) names the postings a moderator accepted,
 * discarded or rejected, one file name a line. A decision records its name,
 * synced, before it touches the posting; the list server, about to make a
 * posting's pending copy, looks here after it found no copy, so a decided
 * posting (a delivery a kill cut short made its copy, and is done again) is
 * never held a second time, whatever became of it.
 *
 * ListPostingDecided: TRUE when name is recorded; FALSE with
 * ERROR_FILE_NOT_FOUND when not, or with the error of a record that cannot
 * be read. RecordListDecision: appends name (once) under the pending
 * folder's LockDir (the caller may hold it) and syncs it; with spoolDirectory
 * (MailSpoolDir) the names whose held message ("<id>.MSG", id the name up to
 * its first "-" or ".") is in neither its "holding" nor its "incoming" folder
 * any more are dropped at the same time (the record is written afresh). */
BOOL ListPostingDecided(const char* pendingDirectory, const char* name);
BOOL RecordListDecision(const char* pendingDirectory, const char* name,
                        const char* spoolDirectory);

/* ---- New mail messages ----------------------------------------------------- */

#define NEW_MAIL_MESSAGE_INFO_SIZE 96u

/* NewMailMessageInfo.Flags */
typedef enum NewMailMessageFlags {
    BodyTextStuffed = 1, /* BodyText is already dot-stuffed */
    NoRecipientFile = 2, /* write the message file only */
    BodyFileStuffed = 4, /* BodyFile is already dot-stuffed (ends with "." line) */
    DirectoryLocked = 8, /* the caller holds LockDir on Directory */
    StuffedOutput = 16,  /* write the message file dot-stuffed */
    OwnRecovery = 32,    /* the recipient file held as "<id>.RCW" (SPOOL_OWN_RECOVERY) */
    OwnNotice = 64,      /* the recipient file held as "<id>.RCN" (SPOOL_OWN_NOTICE) */
    HoldRecipientFile = 128 /* committed held (SPOOL_COMMIT_HOLD): the files are on disk, the
                               recipient file left under its held name for the caller to
                               publish (SpoolPublishFile, RecipientFilePath its target) */
} NewMailMessageFlags;

/* DateHeaderName / MessageIdHeaderName value that leaves the line out. */
#define NEW_MAIL_OMIT_HEADER ((const char*)(uintptr_t)0xFFFFFFFFu)

struct MailingListHandle; /* rosterhub.h */

/* The record given to CreateNewMailMessage. Texts are NUL-terminated and
 * NULL when absent; the record and every text stay the caller's. */
typedef struct NewMailMessageInfo {
    DWORD Size;                            /* NEW_MAIL_MESSAGE_INFO_SIZE */
    DWORD Flags;                           /* NewMailMessageFlags */
    const char* Directory;                 /* spool or mailbox folder; required */
    const char* MessageExtension;          /* NULL: ".MSG" */
    const char* RecipientExtension;        /* NULL: ".RCP" */
    const char* To;                        /* address list: To line and recipients */
    const char* Cc;                        /* address list: Cc line and recipients */
    const char* Bcc;                       /* address list: recipients only */
    struct MailingListHandle* MailingList; /* every member a recipient, or NULL */
    const char* From;
    const char* Sender;
    const char* Subject;
    const char* DateHeaderName;      /* NULL or "": "Date:"; NEW_MAIL_OMIT_HEADER */
    const char* MessageIdHeaderName; /* NULL or "": "Message-Id:"; NEW_MAIL_OMIT_HEADER */
    DWORD FoldWidth;                 /* below 20: 80 */
    DWORD FoldIndent;                /* unused: a fold keeps the blanks there */
    const char* LeadingHeaders;      /* raw header lines with their CRLF */
    const char* TrailingHeaders;     /* raw header lines with their CRLF */
    const char* ReturnPath;          /* the recipient file's Return-path */
    const char* BodyText;
    int BodyFile;             /* descriptor read from its position to the end; -1: none
                                 (a zeroed record must set it: 0 is standard input) */
    DWORD BytesWritten;       /* out: the message file's size */
    char** MessageFilePath;   /* out (or NULL): LocalAlloc'ed copy of the path */
    char** RecipientFilePath; /* out (or NULL): LocalAlloc'ed copy of the path */
} NewMailMessageInfo;

/* Writes a complete message into info->Directory under the directory lock
 * (unless DirectoryLocked): the message file "<id><MessageExtension>" holding
 * the leading headers, the To, Cc, Subject, From, Sender, Message-Id and Date
 * lines (folded to FoldWidth; CR and LF in the values count as blanks), the
 * trailing headers, an empty line, the body text and the body file, flushed to
 * disk; then, unless NoRecipientFile, the recipient file, written as ".RCO",
 * flushed and renamed to "<id><RecipientExtension>" without ever replacing a
 * file. The id is a new one none of whose three files exists yet (ids
 * that files made outside the counter hold are passed over, ten at the most:
 * then ERROR_FILE_EXISTS). Recipients: the addresses of To, Cc and Bcc, the last given first,
 * then the mailing list's members in its order (members that no recipient
 * file can hold are left out). BytesWritten is the message file's size. On
 * any failure the files this call made are deleted and it answers 0:
 * ERROR_INVALID_PARAMETER for a bad record or extension, a To, Cc or Bcc
 * text, return path or header name holding CR or LF, or a recipient longer
 * than 521 characters (all refused before any file is made); WAIT_TIMEOUT
 * when the directory lock is not obtained in 30 s; ERROR_ALREADY_EXISTS when
 * the recipient file's name is taken meanwhile; else the failing step's
 * error. */
BOOL CreateNewMailMessage(NewMailMessageInfo* info);

/* ---- Publishing -------------------------------------------------------------
 * SpoolPublishFile renames from to to without ever replacing an existing to
 * (renameat2 RENAME_NOREPLACE; a hard link and the removal of from where the
 * file system lacks it); an existing target fails with ERROR_ALREADY_EXISTS
 * or ERROR_FILE_EXISTS. SpoolSyncDirectory flushes a folder (NULL or "": the
 * current one) so the renames and creations made in it before the call
 * survive a crash: it returns after an fsync of the folder that began after
 * the call did. The threads of a process share these syncs: callers that
 * arrive while one runs wait for it, and the next one covers them all; a
 * failed sync is reported to each caller it covered. Any thread may call it.
 * Both: FALSE with the last error. */
BOOL SpoolPublishFile(const char* from, const char* to);
BOOL SpoolSyncDirectory(const char* directory);
/* The same for files of folders held open (a mailbox folder its user may
 * swap for a link): from and to are looked up from the folders' descriptors
 * (AT_FDCWD: as paths), never through /proc. SpoolSyncFolder syncs a held
 * folder at once, through its descriptor; ERROR_INVALID_PARAMETER for -1. */
BOOL SpoolPublishFileAt(int fromFolder, const char* from, int toFolder, const char* to);
BOOL SpoolSyncFolder(int folder);

/* ---- Copying ----------------------------------------------------------------
 * SpoolCopyFile is the one way a spool or mailbox file is copied: source is
 * written, after prefix (prefixSize bytes; NULL for none), into a new file
 * made at temporary (O_EXCL, O_NOFOLLOW, mode 0600: never through a planted
 * link, never over a file) and synced. With target, it is then published
 * there without replacing anything (SpoolPublishFile); without, the copy is
 * the file at temporary. SPOOL_COPY_SYNC_FOLDER then syncs the folder of the
 * copy (SpoolSyncDirectory), for callers that do not sync a batch's folders
 * themselves. On failure nothing is left at temporary, the last error is set
 * (ERROR_DISK_FULL for a write the disk took nothing of, ERROR_ALREADY_EXISTS
 * or ERROR_FILE_EXISTS for a name taken) and errno keeps the system's cause.
 * SPOOL_COPY_REUSE writes over the existing file at temporary instead (its
 * blocks and inode reused, cut to the copy's length) when it is a regular
 * file of one link, owned by the process's user, mode 0600; another file
 * there is refused (ERROR_ALREADY_EXISTS) and left as it is. */
#define SPOOL_COPY_SYNC_FOLDER 0x1u
#define SPOOL_COPY_REUSE 0x2u
BOOL SpoolCopyFile(const char* source, const char* temporary, const char* target,
                   const void* prefix, size_t prefixSize, DWORD flags);
/* SpoolCopyFile with temporary and target looked up from held folders
 * (AT_FDCWD: as paths); SPOOL_COPY_SYNC_FOLDER then syncs the held folder of
 * the copy with SpoolSyncFolder. */
BOOL SpoolCopyFileAt(const char* source, int temporaryFolder, const char* temporary,
                     int targetFolder, const char* target, const void* prefix, size_t prefixSize,
                     DWORD flags);

/* ---- Directory locks ---------------------------------------------------------
 * LockDir locks a spool or mailbox directory against every process that uses
 * it, through the named mutex DIRECTORY_LOCK_MUTEX_PREFIX + the path, lower
 * case, "\" turned into "/", trailing "/" removed, its leading characters
 * dropped when the name would exceed 260 characters. The lock is recursive for
 * its thread (unlock as often as locked) and is released when its process
 * dies. Fails with ERROR_INVALID_PARAMETER for a NULL path or lock address or
 * a negative time-out, WAIT_TIMEOUT when not obtained within timeoutMs (0: only
 * try). UnlockDir releases and closes the lock; a NULL or invalid one is
 * ignored; the path is not used. Always 1. */
#define DIRECTORY_LOCK_MUTEX_PREFIX "Tellane-Mervane-LockDir-Mutex-"
BOOL LockDir(const char* directory, int timeoutMs, HANDLE* lock);
BOOL UnlockDir(const char* directory, HANDLE lock);
/* OpenDirLock opens LockDir's mutex of a directory without taking it, for a
 * caller that locks one directory often: it then takes it with
 * WaitForSingleObject (WAIT_OBJECT_0 or WAIT_ABANDONED: owned), lets it go
 * with ReleaseMutex on the taking thread, and closes it with CloseHandle.
 * NULL with the last error when it cannot be opened. */
HANDLE OpenDirLock(const char* directory);
/* LockDirKept and UnlockDirKept lock and unlock a directory through the mutex
 * OpenDirLock gave (kept), as LockDir and UnlockDir do otherwise: with kept
 * NULL they are LockDir and UnlockDir. Kept, the lock is taken within
 * timeoutMs (WAIT_TIMEOUT when not), *lock is kept, and the unlock releases it
 * without closing it. */
BOOL LockDirKept(HANDLE kept, const char* directory, int timeoutMs, HANDLE* lock);
BOOL UnlockDirKept(HANDLE kept, const char* directory, HANDLE lock);

/* ---- Domains of logins --------------------------------------------------------
 * NormaliseDomainName turns a domain as a client wrote it into the server's
 * name for it: "" for the default domain (also when domain is NULL or "",
 * unless connectionDomain is given and is another domain: then that one), the
 * domain bound to a literal "[a.b.c.d]" of one of this machine's addresses (""
 * when none is bound), or the name as written when it opens as a domain or
 * synonym. Fails with ERROR_NO_SUCH_DOMAIN (or the domain manager's error)
 * when it is none of the server's, ERROR_MORE_DATA when the result does not
 * fit outSize. The domain manager must be initialised (InitDomainManager).
 * UserIdToMailboxAndDomain splits a login "mailbox@domain" (or, without "@",
 * "mailbox%domain") into its unquoted mailbox and its normalised domain; a
 * mailbox that does not fit mailboxSize fails with ERROR_MORE_DATA. A login
 * that is not its mailbox's name as written (a stray quote, a quoted local
 * part that is not the whole of it, blanks around it or its local part, a
 * control byte) fails with ERROR_NO_SUCH_USER, as an unknown name would. */
struct ServerHandle; /* helmhub.h */
BOOL NormaliseDomainName(struct ServerHandle* server, const char* domain,
                         const char* connectionDomain, char* out, DWORD outSize);
/* NormaliseDomainName against the default domain's name as the caller read
 * it (GetDefaultDomainName), for a caller that normalises many names under
 * one reading of the settings. */
BOOL NormaliseDomainNameAs(struct ServerHandle* server, const char* domain,
                           const char* connectionDomain, const char* defaultName, char* out,
                           DWORD outSize);
BOOL UserIdToMailboxAndDomain(struct ServerHandle* server, const char* userId, char* mailbox,
                              DWORD mailboxSize, char* domain, DWORD domainSize,
                              const char* connectionDomain);

#ifdef __cplusplus
}
#endif

#endif
