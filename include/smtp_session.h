/*
 * smtp_session.h - the SMTP receiver's per-connection session record, as the
 * receiver keeps it and as its spam-filter libraries see it.
 *
 * Who includes it: Intakegate, and filter libraries through smtp_filter.h.
 * The record is plain C with a natural 64-bit layout; the fields are in the
 * order that the filter interface fixes, so new fields go at the end only.
 *
 * Ownership: the receiver allocates the record when it accepts a connection
 * and frees it when the connection ends; a filter reads it during its calls
 * and keeps no pointer into it. Texts are NUL-terminated; pointers are NULL
 * when unset. Threads: one worker at a time works on a session.
 */
#ifndef MERVANE_SMTP_SESSION_H
#define MERVANE_SMTP_SESSION_H

#include "mervane.h"
#include "postkit_log.h"
#include "overlapped.h"
#include "postkit_spool.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SMTP_REQUEST_SIZE 1024
#define SMTP_RESPONSE_SIZE 4096

/* The outstanding socket, file or resolver operation. */
typedef enum SmtpIoState {
    NoneInProgress = 0,
    ReadingRequest = 1,
    ReadingData = 2,
    WritingResponse = 3,
    WritingMessage = 4,
    DnsOperation = 5
} SmtpIoState;

/* What the next completion of the connection means. */
typedef enum SmtpProtState {
    AwaitingResponseCompletion = 1,
    AwaitingDataCompletion = 2,
    AwaitingIntermediateCompletion = 3,
    AwaitingCommand = 4,
    AwaitingMessageStorage = 5,
    AwaitingQuitResponseCompletion = 6,
    AwaitingDnsReverseLookup = 7,
    AwaitingServerAuthChallengeCompletion = 8,
    AwaitingClientAuthResponse = 9,
    AwaitingRblLookup = 10,
    AwaitingReturnPathLookup1 = 11,
    AwaitingReturnPathLookup2 = 12,
    TimedOut = 13
} SmtpProtState;

/* ClientClass values. */
#define SMTP_CLASS_UNKNOWN 0
#define SMTP_CLASS_REFUSE 1
#define SMTP_CLASS_NO_RELAY 2
#define SMTP_CLASS_RELAY 3

/* One block of message data held in memory. */
typedef struct DataBlock {
    struct DataBlock* Next;
    DWORD Capacity;
    DWORD Length;
    char* Bytes; /* Capacity bytes and a NUL */
} DataBlock;

/* One accepted recipient; the list is newest first. */
typedef struct RecipientNode {
    struct RecipientNode* Next;
    RecipientInfo Info; /* Info.Size is RECIPIENT_INFO_SIZE */
} RecipientNode;

struct AuthPluginEntry;

typedef struct SmtpSession {
    int ioState;   /* SmtpIoState */
    int ProtState; /* SmtpProtState */
    DWORD ESMTP;
    struct AuthPluginEntry* AuthPlugin;
    void* AuthSession;
    DWORD Authenticated;
    MessageInfo Message;
    ULONGLONG DeclaredSize; /* SIZE=, 0 when absent */
    char* AuthParameter;    /* AUTH= decoded, authenticated sessions only */
    ULONGLONG MessageSize;  /* bytes stored in DATA */
    int TransactionClass;
    DWORD ReqLength;
    DWORD bRequComplete;
    char LocalDomain[MV_DOMAIN_NAME_SIZE];
    char HeloName[MV_DOMAIN_NAME_SIZE];
    char Request[SMTP_REQUEST_SIZE];
    char Response[SMTP_RESPONSE_SIZE + 2];
    RecipientNode* Recipients;
    DataBlock* DataChain;
    char MessageFileName[264];
    HANDLE MessageFileHandle;
    HANDLE CompletionPort;
    OVERLAPPED FileOverlapped;
    LogRecord* Log;
    DWORD RevLookFail;
    DWORD RblLookSuc;
    DWORD RcvdHelo;
    DWORD RcvdMail;
    void* DnsRequest;
    DWORD ReturnPathLookupIsMx;
    DWORD PendingCr;
    int ClientClass;
    void* HookHandle;
    int InvalidRecipients;
    char* AcceptForRelayTo;
    char* RejectAllMailFromAddresses;
    int MaxSmtpRecipients;
    int SlowdownNbValidRcpt;
    int SlowdownNbInvalidRcpt;
    int DelayInSeconds;
    DWORD NoThirdParyRelay;
    DWORD LookupReturnPath;
    int LookupReturnPathMx1;
    int VrfyMode;
    DWORD MaxMessageSize;
    int AddressRewriteMode;
    DWORD StripReceivedHeaders;
    char* QueueDirectory;
    char* IncomingMailCmd;
    DWORD QuotasEnabled;
    DWORD AuthEnabled;
} SmtpSession;

#ifdef __cplusplus
}
#endif

#endif
