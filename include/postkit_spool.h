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

#ifdef __cplusplus
}
#endif

#endif
