/*
 * postkit_smtp.h - delivery status notifications and the SMTP client.
 *
 * CreateDsn writes a delivery status notification (multipart/report) as a new
 * message with the null sender into "<MailSpoolDir>/incoming", where the
 * delivery agent routes it like any other mail. EncodeXtext / DecodeXtext
 * convert addresses and envelope ids to and from xtext, the form in which DSN
 * parameters travel in SMTP commands and recipient files. The SMTP client
 * sends spooled messages to another mail host, one command at a time, on a
 * blocking connection with time-outs from the delivery agent's settings
 * (Outbearer: SendTimeout0, ReceiveTimeout0, ReceiveTimeout1; seconds, 0 for
 * no limit).
 *
 * Who includes it: the delivery agent, the POP download tool and anything
 * else that sends or bounces mail. Plain C.
 *
 * Threads: every call may run on any thread at once; a connection belongs to
 * one thread at a time. The client never raises SIGPIPE.
 *
 * Errors: CreateDsn answers 1, or 0 with the Win32 reason in the thread's
 * last-error code. The client reports through SmtpOutcome values and texts.
 *
 * Files: a file is a POSIX descriptor (int); -1 stands for none (a zeroed
 * record must set it: 0 is standard input). The client and CreateDsn read
 * from the file's current position and never close it.
 *
 * Ownership: records and their input texts stay the caller's. Texts the
 * client returns (FailedCommand, ReplyText) are GlobalAlloc'ed and freed by
 * the caller with GlobalFree. A connection is freed only by
 * CloseSmtpConnection.
 */
#ifndef MERVANE_POSTKIT_SMTP_H
#define MERVANE_POSTKIT_SMTP_H

#include "mervane.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ServerHandle; /* helmhub.h */
struct LogRecord;    /* postkit_log.h */

/* An enhanced status code: Class 2 success, 4 persistent transient failure,
 * 5 permanent failure; 0.0.0 when none is known. */
typedef struct DeliveryStatus {
    DWORD Class;
    DWORD Subject;
    DWORD Detail;
} DeliveryStatus;

/* ---- Delivery status notifications ------------------------------------- */

/* The Action field of a recipient. */
typedef enum DsnAction {
    DsnActionFailed = 1,
    DsnActionDelayed = 2,
    DsnActionDelivered = 3,
    DsnActionRelayed = 4,
    DsnActionExpanded = 5
} DsnAction;

#define DSN_INFO_SIZE 64u

/* DsnInfo.Flags: return only the header of the original message. */
#define DSN_RETURN_HEADERS_ONLY 1u
/* DsnInfo.Flags: the notice's recipient file is held as "<id>.RCN" until
 * published (OwnNotice): its writer's start recovers what a kill left. */
#define DSN_OWN_NOTICE 2u

/* Times are seconds since 1970; 0 and 0xFFFFFFFF leave the field out. */
typedef struct DsnRecipientInfo {
    const char* OriginalRecipient;   /* "Original-Recipient: rfc822;" or NULL */
    const char* FinalRecipient;      /* "Final-Recipient: rfc822;"; NULL ends the array */
    const char* SmtpRemoteRecipient; /* or NULL */
    DWORD Action;                    /* DsnAction */
    DeliveryStatus Status;
    const char* RemoteMta;      /* "Remote-MTA: dns;" or NULL */
    const char* DiagnosticCode; /* "Diagnostic-Code: smtp;" or NULL */
    DWORD LastAttemptDate;
    const char* FinalLogId; /* or NULL */
    DWORD WillRetryUntil;   /* written for DsnActionDelayed only */
} DsnRecipientInfo;

typedef struct DsnInfo {
    DWORD Size; /* DSN_INFO_SIZE */
    struct ServerHandle* Server;
    DWORD Flags;                   /* DSN_RETURN_HEADERS_ONLY, DSN_OWN_NOTICE */
    const char* To;                /* header and recipients (address list) */
    const char* Cc;                /* header and further recipients */
    const char* From;              /* or NULL */
    const char* Sender;            /* or NULL */
    const char* Subject;           /* NULL: "Delivery Status Notification" */
    const char* HumanReadableText; /* CRLF lines, or NULL */
    const char* OriginalEnvelopeId;
    const char* ReportingMta; /* written as given; NULL: "dns; <HostName>" */
    const char* DsnGateway;
    const char* ReceivedFromMta; /* "Received-From-MTA: dns;" or NULL */
    DWORD ArrivalDate;
    const DsnRecipientInfo* Recipients; /* ended by a NULL FinalRecipient; or NULL */
    int OriginalMessage;                /* transmission form, read from its position; -1: none */
} DsnInfo;

/* Writes the notification: a text/plain part with HumanReadableText, a
 * message/delivery-status part, and, with an original message, a
 * message/rfc822 part (message/rfc822-headers with DSN_RETURN_HEADERS_ONLY).
 * Field values are folded at 100 columns; CR and LF in them count as blanks,
 * so no value adds fields or parts. The boundary is random and opens no line
 * of the texts the notice carries. The returned part holds at most 64 KiB of
 * a header (headers only) or 256 KiB of a message, cut at a line end; a cut
 * is noted in the text part. Fails with ERROR_INVALID_PARAMETER for a
 * NULL record or server or a Size other than DSN_INFO_SIZE; otherwise with
 * the error of the failing step (CreateNewMailMessage's among them). Nothing
 * reaches the queue unless the whole notification does. */
BOOL CreateDsn(const DsnInfo* info);

/* Bytes below 33 or above 126, "+" and "=" become "+XX" (upper-case hex);
 * an element is written only when it and the NUL fit. NUL-terminated
 * whenever size is at least 1. */
void EncodeXtext(const char* source, char* destination, DWORD size);
/* "+XX" (upper-case hex) becomes the byte; decoding stops at a "+" not
 * followed by two such digits. Bounded by size and NUL-terminated. */
void DecodeXtext(const char* source, char* destination, DWORD size);

/* ---- SMTP client ---------------------------------------------------------- */

typedef enum SmtpOutcome {
    Accepted = 0,
    TransientFailure = 1, /* 4xx, or a network or local problem: try later */
    PermanentFailure = 2  /* a definite refusal or a host that does not resolve */
} SmtpOutcome;

/* SmtpMessageInfo.ReturnContent */
#define SMTP_RET_HDRS 1u
#define SMTP_RET_FULL 2u

typedef struct SmtpRecipientInfo {
    struct SmtpRecipientInfo* Next;
    void* CallerWord;    /* the caller's, never touched */
    const char* Address; /* RCPT TO:<Address> */
    DWORD Notify;        /* DSN_NOTIFY_* bits (postkit_spool.h), 0 none */
    const char* Orcpt;   /* ORCPT value, sent as given, or NULL */
    /* out */
    DWORD Outcome;       /* SmtpOutcome */
    LONG ReplyCode;      /* the RCPT reply's code, -1 when none was read */
    char* FailedCommand; /* the RCPT command when refused (GlobalAlloc) */
    char* ReplyText;     /* the refusal (GlobalAlloc) */
    DeliveryStatus Status;
} SmtpRecipientInfo;

typedef struct SmtpMessageInfo {
    const char* ReversePath;     /* NULL or "": the null path */
    const char* EnvelopeId;      /* ENVID, already xtext, or NULL */
    DWORD ReturnContent;         /* SMTP_RET_FULL, SMTP_RET_HDRS, other: no RET */
    int MessageFile;             /* transmission form, read from its position */
    const char* MessageFileName; /* for error texts only, or NULL */
    BOOL AppendEndOfData;        /* TRUE: the file has no end-of-data line */
    BOOL Body8Bit;               /* BODY=8BITMIME when the peer offers it */
    SmtpRecipientInfo* Recipients;
    /* out */
    DWORD BytesSent;       /* the file's size, when the message was accepted */
    char* FailedCommand;   /* the failed step's command (GlobalAlloc) or NULL */
    char* ReplyText;       /* its reply (GlobalAlloc) or NULL */
    DeliveryStatus Status; /* of the last reply read for MAIL, DATA, end of data */
} SmtpMessageInfo;

typedef struct SmtpClientConnection SmtpClientConnection; /* opaque */

/* Connects to the first of addresses (IPv4, network order, ended by 0; NULL
 * or a first 0: the host name's own addresses, at most 10) that answers on
 * port (0: 25), reads the greeting and introduces itself with EHLO (HELO
 * when EHLO is refused with 5xx). NULL on failure with *outcome
 * TransientFailure or PermanentFailure and the reason in errorText (cut to
 * errorTextSize). record: a logging record for traces, or NULL. */
SmtpClientConnection* OpenSmtpConnection(struct ServerHandle* server, struct LogRecord* record,
                                         const char* host, const DWORD* addresses, DWORD port,
                                         DWORD* outcome, char* errorText, DWORD errorTextSize);

/* Runs one transaction. Answers the number of recipients accepted (at least
 * 1) when the message was accepted, 0 when the peer refused it (every
 * recipient's Outcome says how), -1 when the connection failed (no recipient
 * is then Accepted; the connection answers -1 from now on). A reverse path,
 * envelope id, address or ORCPT holding CR or LF is never sent: such a
 * recipient is PermanentFailure, such a reverse path or envelope id fails the
 * whole message (0, every recipient PermanentFailure). A 421 reply closes the
 * connection: to a RCPT it answers -1, to MAIL, DATA or the data 0 with every
 * recipient TransientFailure. The data goes out with CR LF line ends only (a
 * bare CR or LF in the file is sent as CR LF, a lone leading dot doubled) and
 * ends only after the file's last line, whatever the file holds. A recipient
 * whose address (ASCII case ignored) an earlier one of the list has gets no
 * RCPT of its own: it takes that one's outcome, reply and texts. */
LONG SendSmtpMessage(SmtpClientConnection* connection, SmtpMessageInfo* message);

/* Sends QUIT (unless the connection failed), closes and frees; NULL ignored. */
void CloseSmtpConnection(SmtpClientConnection* connection);

/* Between transactions: the connection can carry another one. It has not
 * failed and the peer has neither closed it nor sent anything (a 421). */
BOOL IsSmtpConnectionOpen(SmtpClientConnection* connection);
/* CloseSmtpConnection for a connection left idle: the reply to QUIT is
 * awaited for a second at most. */
void CloseIdleSmtpConnection(SmtpClientConnection* connection);
/* The peer announced DSN. */
BOOL IsDsnSupported(SmtpClientConnection* connection);
/* The peer's dotted address, inside the connection ("" until connected). */
const char* GetSmtpConnectionAddress(SmtpClientConnection* connection);

#ifdef __cplusplus
}
#endif

#endif
