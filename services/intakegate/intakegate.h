/*
 * intakegate.h - the SMTP receiver's internal interfaces, shared by its
 * sources only: the session object, the engine's reply and read steps, the
 * command handlers, the data path and the queue hand-off.
 *
 * Sessions: each connection's pProtocolInfo holds one Session (the plain
 * SmtpSession of smtp_session.h plus the engine's own fields). A worker takes
 * the session's lock for the whole of one completion, so one session is
 * worked on by one thread at a time; the idle scan only tries the lock.
 * Every posted operation (socket read or write, the idle time-out reply, the
 * tar-pit timer) counts in `outstanding`; a closed session is freed by
 * whoever takes its last completion (finishIfDone), so the record and its
 * connection are freed exactly once and never while a completion can still
 * name them.
 *
 * Errors: handlers never fail; they leave a reply in Response. I/O failures
 * close the connection. Nothing here throws.
 */
#ifndef MERVANE_INTAKEGATE_H
#define MERVANE_INTAKEGATE_H

#include "smtp_hook.h"
#include "smtp_session.h"

#include "services/framework/server.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace intakegate {

constexpr const char* kServiceName = "Intakegate";
constexpr DWORD kMemoryDataLimit = 1u << 20;    // message bytes kept in memory
constexpr size_t kSpillBufferSize = 256 * 1024; // bytes past them written at once
constexpr DWORD kDataReadSize = 64 * 1024;
// A command line holds at most this many bytes before its LF; a longer one is
// refused whole.
constexpr DWORD kLineLimit = SMTP_REQUEST_SIZE - 1;
// Protocol errors (500 to 504 replies) a session may make without a message
// taken; then 421 and the connection is closed.
constexpr int kErrorLimit = 20;
// A failed AUTH is answered no sooner than this after its line arrived.
constexpr ULONGLONG kAuthFailureDelayMs = 2000;

// The data path's streaming state (data.cpp): end-of-data detection on the
// bytes as sent, bare-LF repair and dot doubling as the bytes arrive.
struct DataStream {
    // Cr: a CR was read and not yet stored; the next byte tells whether it
    // ends the line with its LF or alone.
    enum class At { LineStart, InLine, Cr, Dot, DotCr } at = At::LineStart;
    bool lineAfterCrLf = true; // the current line began after CR LF as sent
    bool dotAfterCrLf = false; // the pending "." opened a line begun after CR LF
    bool ended = false;
    bool tooLarge = false;
    ULONGLONG stored = 0;    // bytes of the stored form so far
    std::string memory;      // the first kMemoryDataLimit stored bytes
    int spillFd = -1;        // the rest, in an unnamed file of the queue folder
    std::string spillBuffer; // spilled bytes not yet written to spillFd
    ULONGLONG spilled = 0;   // bytes written to spillFd
    bool spillFailed = false;
    DWORD spillError = 0; // the last error of the failed spill
};

// The states the receiver reads a client line in, as its command table
// (dispatch.cpp) sees them.
enum class LineState : uint8_t {
    Command,          // a command
    AfterRefusedAuth, // a command, or an answer the client had ready for an AUTH just refused
    AuthAnswer,       // the client's answer to an AUTH challenge
};

struct Session : SmtpSession {
    ClientConnection* connection = nullptr;
    std::mutex lock;
    int outstanding = 0; // posted operations whose completion was not taken
    bool closing = false;
    bool tarPitTimer = false;    // a tar-pit reply waits for its timer
    bool secretRequest = false;  // Request holds an AUTH line: never logged
    bool authDelayTimer = false; // a failed AUTH's reply waits for its timer
    bool penaltyTimer = false;   // AUTH waits out its address's log-on penalty
    bool penaltyServed = false;  // ... and runs again after it
    bool discardingLine = false; // an over-long line is read on to its LF and dropped
    bool lineTooLong = false;    // the line just taken was over kLineLimit
    bool maskLines = false;      // after a refused AUTH: lines that are no command are secrets
    DWORD commandEvent = 0;      // the hook event of the command being answered (its table entry's)
    bool afterData = false;      // an empty line right after the end of data is dropped
    int protocolErrors = 0;      // 500 to 504 replies since the last message taken
    ULONGLONG lineArrived = 0;   // GetTickCount64 when the current line was whole
    // The current command line, or data line (or 64 KiB of data), began here
    // (seconds since 1970): each must be whole within the idle time-out.
    uint64_t deadlineFrom = 0;
    ULONGLONG dataSinceDeadline = 0;
    // Accepted recipients of the transaction, counted and keyed for the
    // duplicate check.
    size_t recipientCount = 0;
    std::unordered_set<std::string> recipientKeys;
    OVERLAPPED timeoutOverlapped{}; // the idle scan's 421 write
    OVERLAPPED timerOverlapped{};   // the tar-pit timer's completion
    char* readBuffer = nullptr;     // DATA reads, kDataReadSize bytes
    std::string pendingInput;       // bytes read after the last line or data
    bool finalChallenge = false;    // AUTH succeeded; its last 334 awaits an answer
    std::string deferredReply;      // the 235 sent after that answer
    // AcceptForRelayFrom as read at the session's start, for both of its
    // matches (the client's name may be known only for the second).
    std::optional<std::string> acceptForRelayFrom;
    // The default domain's name as read at the session's start (none when it
    // could not be read: then each use reads it).
    std::optional<std::string> defaultDomain;
    DataStream data;
};

inline Session* sessionOf(ClientConnection* connection) {
    return static_cast<Session*>(connection->pProtocolInfo);
}

// ---- Counters (counters.cpp) --------------------------------------------
void CountMessageReceived();
void AddBytesReceived(ULONGLONG bytes);
void CountSmtpConnection();
void CountSmtpActiveConnection(BOOL up);
void CountDelayedConnection(BOOL up);
void CountConnectionSlowdown(BOOL up);

// ---- Receiver-wide state (service.cpp) ------------------------------------
extern std::atomic<DWORD> IdleTimeoutSeconds;
void LockAliasesShared();
void UnlockAliasesShared();
void CheckAliasChanges(ServerHandle* server);
void RecoverQueueFiles(ServerHandle* server);
const char* ClientText(ClientConnection* connection); // ClientName, else RemoteAddr
// NormaliseDomainName and GetDefaultDomainName under the session's reading
// of the default domain (admission.cpp).
BOOL NormaliseSessionDomain(Session* session, const char* domain, char* out, DWORD outSize);
void SessionDefaultDomain(Session* session, char* out, DWORD outSize);

// ---- Engine (engine.cpp) ---------------------------------------------------
// Both are called with the session's lock held.
void FormatSmtpReply(SmtpSession* session, unsigned code, unsigned subject, unsigned detail,
                     const char* text);
void AppendReply(SmtpSession* session, const char* text);
BOOL SendReply(ClientConnection* connection);
BOOL PostCommandRead(ClientConnection* connection, BOOL restart);
BOOL PostDataRead(ClientConnection* connection);
void RunProtocolStep(ClientConnection* connection);
void ResetTransaction(Session* session);
// Marks the session closed and closes its socket; the record goes when the
// last outstanding completion has been taken (finishIfDone).
void CloseClient(ClientConnection* connection, BOOL graceful);
// With the session's lock held in guard: frees a closed session whose last
// completion was taken, releasing the guard first.
void finishIfDone(Session* session, std::unique_lock<std::mutex>& guard);
void LogEvent(Session* session, DWORD type, DWORD flag, DWORD messageId,
              std::initializer_list<const char*> inserts);
std::string LocalTimeText(ClientConnection* connection);
void IdleScanCallback(LONG seconds, void* connection, DWORD extra);
// After the RCPT handler: sends now, or after the connection's tar pit.
void SendRcptReply(ClientConnection* connection);
// After a failed AUTH exchange: sends no sooner than kAuthFailureDelayMs
// after the line that failed arrived; a delay that cannot be scheduled
// closes the connection without an answer.
void SendAuthFailureReply(ClientConnection* connection);
// AUTH runs again (HandleAuth, with the line it had) no sooner than ms from
// now, on a worker; FALSE when that cannot be scheduled.
BOOL RunAuthAgainAfter(ClientConnection* connection, DWORD ms);

// ---- Admission (admission.cpp) -------------------------------------------
void SendGreeting(ClientConnection* connection, const char* warning);
void ClassifyClient(ClientConnection* connection);
void PromoteAuthenticatedClient(ClientConnection* connection);
BOOL MatchPropertyMaskList(ServerHandle* server, const char* property, const char* hostName,
                           const char* address);

// ---- Spam filters (filters.cpp) ------------------------------------------------
// Loaded at start, before any connection; asked highest number first. A
// refusal answers false with the refusing filter's number.
void LoadSpamFilters();
void UnloadSpamFilters();
bool CheckTransactionItem(int* number, const char* item, const char* value, Session* session,
                          int socket);
// CheckTransactionItem for a MAIL FROM (item "mailfrom", direction "from")
// or RCPT TO address; false with the refusal formatted as reply code.
bool PassTransactionFilters(ClientConnection* connection, Session* session, const char* item,
                            const char* address, unsigned code, const char* direction);
bool CheckMessage(int* number, Session* session, int socket);
void CleanupFilters(Session* session, int socket);

// ---- Hook libraries (hooks.cpp) --------------------------------------------------
// Loaded at start; a connection's handles (NULL: no hook follows it) come
// from HookOpenConnection and go with HookCloseConnection.
void LoadSmtpHooks(ServerHandle* server);
void UnloadSmtpHooks();
uintptr_t* HookOpenConnection(ServerHandle* server, const char* local, const char* client);
void HookConnectionEvent(uintptr_t* handles, DWORD code, const char* text, char* reply, DWORD size);
void HookDataReceived(uintptr_t* handles, const char* data, DWORD count);
void HookMessageReceived(uintptr_t* handles, MessageInfo* message, RecipientNode* recipients,
                         DataBlock* data);
void HookCloseConnection(uintptr_t* handles);
// The session's reply as the hooks leave it after event code.
inline void HookEvent(Session* session, DWORD code, const char* text) {
    HookConnectionEvent(static_cast<uintptr_t*>(session->HookHandle), code, text, session->Response,
                        SMTP_RESPONSE_SIZE);
}

// ---- DNS steps (lookups.cpp) ---------------------------------------------------
// Each starts a lookup whose answer comes back as a completion (true), or
// answers false when the step is off or could not start.
bool InitiateReverseLookup(ClientConnection* connection);
bool InitiateRblLookup(ClientConnection* connection);
bool StartReturnPathCheck(ClientConnection* connection, const char* domain);
void ReverseLookupAnswer(ClientConnection* connection);
void RblLookupAnswer(ClientConnection* connection);
void ReturnPathAnswer(ClientConnection* connection, bool second);

// ---- Commands (dispatch.cpp and one file per family) ------------------------
// The line in Request through the command table: logged (secrets masked),
// the command's hook event staged, its handler run or the line refused.
void DispatchLine(ClientConnection* connection);
// How a handler ends: the hook libraries see the command and the reply
// (HookCommandEvent, with the event of the command's table entry), whose
// decision reads the reply as they left it; then SendAnswer sends it and the
// next command is read. AnswerCommand is both.
void HookCommandEvent(Session* session);
void SendAnswer(ClientConnection* connection);
void AnswerCommand(ClientConnection* connection);
// 500 "Unknown or unimplemented command" with the unknown-command hook event.
void RefuseUnknownCommand(ClientConnection* connection);
// Request as logs and dumps may show it: an AUTH line without its initial
// response, a secret line as "<encrypted response>".
std::string LoggedRequest(const Session* session);
void HandleHelo(ClientConnection* connection);
void HandleEhlo(ClientConnection* connection);
void HandleMail(ClientConnection* connection);
void HandleRcpt(ClientConnection* connection);
void HandleVrfy(ClientConnection* connection);
void HandleEtrn(ClientConnection* connection);
void HandleAuth(ClientConnection* connection);
// A client line of a running AUTH exchange (never logged as text).
void ContinueAuth(ClientConnection* connection);
// Ends a running exchange with the plug-in's AuthClose.
void EndAuthExchange(Session* session);
enum AddressParse { AddressSyntax = 0, AddressParsed = 1, AddressRefused = 2 };
// The address of a MAIL FROM or RCPT TO line of length bytes. AddressSyntax
// leaves the offending text in address; AddressRefused (a control byte in
// the line, or an address IsAddressWithinLimits refuses) leaves
// the reason in *reason and nothing of the line in address.
AddressParse ParseCommandAddress(const char* line, DWORD length, char* address, DWORD size,
                                 const char** parameters, const char** reason);
// The address of the session's MAIL FROM or RCPT TO request, as
// ParseCommandAddress reads it; false with the 501 reply formatted when it is
// malformed or refused.
bool TakeCommandAddress(Session* session, char* address, DWORD size, const char** parameters);
// Why an address text may not be taken (see above), or null.
const char* AddressRefusal(const char* address, size_t length);
// Free space of the queue folder's file system in thousands of bytes; false
// when unknown.
bool GetQueueDiskFree(const char* directory, ULONGLONG* thousands);
// A text fit for trace lines and recipient files: no byte below 32 or 127.
bool IsCleanText(const char* text);

enum RecipientCheckResult {
    RecipientAccepted = 0,
    RecipientIsList = 1,
    RecipientListDisabled = 2,
    RecipientUnknown = 4,
    RecipientCannotReceive = 5,
    RecipientDomainSuspended = 6,
    // The mailbox store could not answer (IsMailboxStoreFailure): ask again later.
    RecipientStoreUnavailable = 7,
};
RecipientCheckResult CheckLocalRecipient(ServerHandle* server, const char* localPart,
                                         const char* domain);
// True when a message of the declared size would take the mailbox past its
// quota limit (no SIZE= given, or no readable quota: false).
bool QuotaWouldExceed(ServerHandle* server, ULONGLONG declaredSize, const char* localPart,
                      const char* domain);

// ---- Data path (data.cpp) ----------------------------------------------------
void BeginData(Session* session);
// Takes bytes as sent up to the end of the data; answers how many it took.
size_t FeedData(Session* session, const char* bytes, size_t count);
// Writes the spilled bytes still buffered to the spill file (spillFailed on
// a write error); called once the data has ended, before the file is read.
void FlushData(Session* session);
void EndData(Session* session); // frees the data buffers

// ---- End of data and hand-off (queue.cpp, headers.cpp) ------------------------
// Stores the message through the spool writer (postkit_spool.h) and replies;
// the ".RCO" becomes ".RCP" under the queue's lock (20 s; a time-out is
// logged and the rename goes on), after IncomingMailCmd when there is one.
void FinishMessage(ClientConnection* connection);
void LogMessageSummary(ClientConnection* connection);
void HexDumpMessageData(ClientConnection* connection);
// The command line of IncomingMailCmd: "%r" and "%m" become the shell-quoted
// paths of the recipient and message files, "%%" one "%". Empty when the
// template is refused, with the reason in *refusal when given.
std::string ExpandIncomingMailCmd(const char* command, const char* recipientPath,
                                  std::string* refusal = nullptr);
// The trace lines to put before the header section (Received, Date,
// Message-ID as the message needs them), and the header section with
// Received lines removed when asked.
std::string BuildTraceHeaders(ClientConnection* connection, std::string& header);
size_t HeaderSectionLength(const std::string& memory);
// AddressRewriteMode 1 or 2: the header lines of name hold addresses without
// a domain, or with one of the server's address literals: they are replaced
// by one line with those addresses completed (rewrite.cpp).
void RewriteAddressHeader(ServerHandle* server, int mode, std::string& header, const char* name,
                          const char* localDomain);
unsigned CountHeaderLines(const std::string& header, const char* name);

} // namespace intakegate

#endif
