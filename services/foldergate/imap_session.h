/*
 * imap_session.h - the IMAP4 server's per-connection session and what its
 * engine, dispatchers, command handlers and protocol log share.
 *
 * Who includes it: Foldergate's sources and tests.
 *
 * Threads: a session is a strand. Its socket completions and wake-ups are
 * taken by any worker, but only one worker at a time runs the session: one
 * that arrives while another runs it leaves its event queued to it and goes
 * back to the port (no sleeping, no waiting). So a command handler owns the
 * whole session while it runs and needs no lock for the session's fields.
 * At most one read and one write are in flight; each response is written
 * before the next request is parsed. Other threads (the idle scan, other
 * sessions) never touch a session's fields: they ask with WakeSession, and
 * a session ends only on its own strand.
 *
 * Handlers: a command handler is called with the session whose Request
 * holds the command (tag and command name taken); it reads its arguments
 * with NextArgument, calls EnterResponseState, appends its reply to
 * Response and calls SendResponse. The protocol state it leaves decides
 * what follows once the reply is written (ImapProtocolState below).
 *
 * Lifetime: the session belongs to its ClientConnection (pProtocolInfo) and
 * is freed with everything it holds once it has ended and nothing is in
 * flight on it; the connection record lives on the framework's references.
 */
#ifndef MERVANE_FOLDERGATE_IMAP_SESSION_H
#define MERVANE_FOLDERGATE_IMAP_SESSION_H

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "postkit_log.h"
#include "services/foldergate/request_reader.h"
#include "services/foldergate/response_buffer.h"
#include "services/foldergate/store/folder_names.h"
#include "services/framework/sasl_loader.h"
#include "services/framework/server.h"

struct ShelfPin; // mailshelf.h

namespace foldergate {

struct FetchRequest;
struct SearchRequest;
struct AppendStream;
struct FolderView;
struct OpenFolder;

constexpr DWORD kTimeoutFloor = 1800;        // seconds
constexpr DWORD kLogoutGrace = 10;           // seconds after the LOGOUT reply
constexpr size_t kReadChunk = 16384;         // bytes asked of one socket read
constexpr DWORD kLogRollover = 32768;        // log bytes before a record is rolled over
constexpr unsigned kScanIntervalSeconds = 5; // the idle scan's period
constexpr unsigned kDirectBudget = 32;       // direct sends and receives per turn of a strand

enum ImapIoState : DWORD {
    Started = 0,
    ReadingRequest = 1,
    WritingMoreDataResponse = 2,
    WritingTooLongResponse = 3,
    WritingResponse = 4,
};

enum ImapProtocolState : DWORD {
    AfterGreeting = 1,
    AwaitingNonAuthCmds = 2,
    AwaitingChallengeCompletion = 3,
    AwaitingChallengeResponse = 4,
    AwaitingNonAuthResponseCompletion = 5,
    AwaitingAuthCmds = 6,
    AwaitingAuthResponseCompletion = 7,
    AfterSelectResponse = 8,
    AwaitingSelectedCmds = 9,
    AwaitingSelectedResponseCompletion = 10,
    AwaitingLogoutResponseCompletion = 11,
    ContinueSendingFetchResp = 12,
};

// Why a session was woken (bits; several may be pending).
enum WakeReason : unsigned {
    WakeScan = 1,    // the idle scan found it overdue
    WakeEnd = 2,     // end the session (aborted)
    WakeUpdates = 4, // unsolicited updates wait for it
    WakeRollLog = 8, // roll the log record over (the connection dump)
    WakeReply = 32,  // a held reply is due (DelayResponse)
    WakeStart = 16,  // a new session: greet the client
    WakeRetry = 64,  // a command waiting for a busy directory runs again
};

struct ImapSession {
    // ---- Strand (guarded by StrandLock) ----
    std::mutex StrandLock;
    bool Running = false;  // a worker runs the session now
    int Outstanding = 0;   // socket operations and wake-ups not yet taken
    bool ReadDone = false; // a read completion waits: ReadBytes, ReadOk
    DWORD ReadBytes = 0;
    bool ReadOk = false;
    bool WriteDone = false; // a write completion waits: WriteOk
    bool WriteOk = false;
    unsigned Wakes = 0;      // WakeReason bits
    bool WakePosted = false; // a wake-up is on its way
    bool Ended = false;      // the socket is closed; freed once idle
    // ---- The session's own (the running worker's) ----
    ClientConnection* Connection = nullptr;
    ServerHandle* Server = nullptr;
    SOCKET Socket = INVALID_SOCKET;
    OVERLAPPED ReadOverlapped{};
    OVERLAPPED WriteOverlapped{};
    OVERLAPPED WakeOverlapped{};
    bool ReadInFlight = false;
    bool WriteInFlight = false;
    bool PeerClosed = false;
    unsigned DirectBudget = 0; // socket calls left before yielding to the port
    // The last read came back short, so the socket was empty then: data sent
    // since raises a new edge at the port, and a read now would only meet
    // EAGAIN. True before the first read: a client waits for the greeting.
    bool SocketDrained = true;
    DWORD IoState = Started;
    DWORD ProtocolState = AfterGreeting;
    int Closing = 0; // 1 abort, 2 orderly close once the reply is written
    RequestAssembler Reader;
    char ReadBuffer[kReadChunk];
    ImapRequest Request;
    ResponseBuffer Response;
    bool ResponseReady = false;          // SendResponse was called for Response
    std::string Writing;                 // the bytes of the write in flight
    uint64_t BytesSent = 0;              // since the last CountTransfer
    std::atomic<uint64_t> LastActive{0}; // seconds; read by the idle scan
    std::atomic<DWORD> ScanState{0};     // IoState for the idle scan's eyes
    bool AutologoutSent = false;
    bool CountAfterWrite = false; // the reply ends a command of the counted states
    // ---- Seen by the connection dump (guarded by InfoLock) ----
    std::mutex InfoLock;
    std::string InfoCommand;
    std::string InfoUser;
    std::atomic<DWORD> InfoProtocolState{AfterGreeting};
    // ---- Protocol log ----
    LogRecord* Log = nullptr;
    DWORD LogBytes = 0;
    uint64_t LogLiteralSkip = 0; // response bytes still to leave out of the log
    // ---- Identity and login ----
    char UserId[128] = {};
    char LocalDomain[257] = {};
    char MailboxName[65] = {};
    char DomainName[257] = {};
    std::string FirstArgument;
    std::string SecondArgument;
    AuthPluginEntry* SaslPlugin = nullptr;
    AuthSession* SaslSession = nullptr;
    BOOL Privileged = FALSE;
    BOOL QuotasEnabled = FALSE;
    std::string SelectedName;
    std::string SaslTag;            // the AUTHENTICATE command's, for the exchange's end
    MailboxContext Store;           // whose folders: the real mailbox after a RealMailbox login
    ShelfPin* MailboxPin = nullptr; // Store's folder as made at log-on (mailshelf.h)
    uint64_t ReplyNotBeforeMs = 0;  // DelayResponse: the reply waits until then
    bool ReplyTimerSet = false;
    bool IdleActive = false;
    std::string IdleTag;
    bool UpdatesDue = false; // a WakeUpdates came: an IDLE session writes them
    // ---- The selected folder (selected_folder.h) ----
    FolderView* View = nullptr;
    OpenFolder* HeldLocks[2] = {nullptr, nullptr}; // FolderLocks held for the command
    DWORD DispatchState = 0;       // the protocol state the command was dispatched in
    bool RetryPending = false;     // the command waits for a busy directory
    uint64_t RetryDeadlineMs = 0;  // when it stops waiting; 0 before its first wait
    uint32_t RetryDelayMs = 0;     // the wait before its next retry
    std::string RetryText;         // the request to run again
    bool PenaltyWaiting = false;   // a log-on command waits out the log-on penalty
    FetchRequest* Fetch = nullptr; // the FETCH whose responses are being written
    // The SEARCH whose turns are running.
    SearchRequest* Search = nullptr;
    // The APPEND whose message literal streams into its ".TMP" file.
    AppendStream* Append = nullptr;
};

inline ImapSession* sessionOf(ClientConnection* connection) {
    return static_cast<ImapSession*>(connection->pProtocolInfo);
}

extern DWORD g_timeout; // seconds, at least kTimeoutFloor

// The configured "Timeout" with its floor.
DWORD EffectiveTimeout(DWORD configured);

// ---- Engine ---------------------------------------------------------------
// Reads the session's settings, opens its log record and puts the greeting
// in Response (on its strand).
void GreetSession(ImapSession* session);
// Runs a new session's first steps on the calling thread, as its strand.
void BeginSession(ImapSession* session);
// Resets and closes a connection that never got a session, and frees it.
void DropConnection(ClientConnection* connection);
// Marks Response as the reply to write (the engine writes it when the
// handler returns). Always TRUE: a failed write ends the session.
BOOL SendResponse(ImapSession* session);
// Holds the next reply until the monotonic time notBeforeMs (GetTickCount64):
// the timer queue wakes the session then, and no worker waits meanwhile.
void DelayResponse(ImapSession* session, uint64_t notBeforeMs);
// The command in Request runs again from its start after ms (a log-on that
// waits out its address's log-on penalty); no worker waits meanwhile. FALSE
// when it cannot be scheduled.
BOOL RunCommandAgainAfter(ImapSession* session, uint32_t ms);
// 2 -> 1, 6 -> 7, 9 -> 10; other states stay.
void EnterResponseState(ImapSession* session);
// Asks the session's strand to run with the reason; FALSE when it has ended.
BOOL WakeSession(ImapSession* session, unsigned reason);
// The connection list: every live session, for the idle scan and the dump.
void InitSessionList();
BOOL AddSession(ImapSession* session);
void RemoveSession(ImapSession* session);
// Calls visit for each listed session under the list's lock.
void ForEachSession(void (*visit)(ImapSession* session, void* context), void* context);
size_t SessionCount();
// The engine's workers waiting on the port now.
LONG WaitingWorkers();
// Starts the periodic idle scan on the timer queue.
void StartIdleScan();
void ScanSessions(uint64_t now);

// What the idle scan does with a session (pure, for the scan and tests).
enum class IdleVerdict { None, Autologout, Abort };
struct IdleFacts {
    DWORD IoState;
    DWORD ProtocolState;
    bool Busy;
    uint64_t LastActive;
};
IdleVerdict JudgeIdle(const IdleFacts& facts, uint64_t now, DWORD timeout);

// ---- Requests
// ---------------------------------------------------------------- Takes the
// tag and command of session->Request; on failure the reply is in Response and
// FALSE comes back. Logs the request (LOGIN logs itself).
BOOL ParseTagAndCommand(ImapSession* session);
inline const char* NextArgument(ImapSession* session, const char** error,
                                size_t* length = nullptr) {
    return NextArgument(session->Request, error, length);
}
inline void SkipArguments(ImapSession* session) {
    SkipArguments(session->Request);
}

// ---- Dispatch and commands ------------------------------------------------
void DispatchNonAuthenticated(ImapSession* session);
// The client's line of a SASL exchange (protocol state 4).
void HandleChallengeResponse(ImapSession* session);
// A SASL answer over the line limit: the exchange ends, and Response holds
// its tagged BAD; the next line is a command.
void RefuseChallengeResponse(ImapSession* session);
void DispatchAuthenticated(ImapSession* session);
void DispatchSelected(ImapSession* session);
BOOL HandleCapability(ImapSession* session);
BOOL HandleLogin(ImapSession* session);
BOOL StartAuthenticate(ImapSession* session);
BOOL HandleNoop(ImapSession* session);
BOOL HandleLogout(ImapSession* session);
BOOL HandleUnknownCommand(ImapSession* session);
// IDLE: "+ idling", then the folder's changes as they happen; the client's
// next line ends it (EndIdle), and a line other than DONE is answered BAD. StopIdle ends it without
// a reply (the session is ending).
BOOL HandleIdle(ImapSession* session);
void EndIdle(ImapSession* session);
void StopIdle(ImapSession* session);
BOOL HandleSelect(ImapSession* session);
BOOL HandleExamine(ImapSession* session);
BOOL HandleStatus(ImapSession* session);
BOOL HandleNamespace(ImapSession* session);
BOOL HandleCheck(ImapSession* session);
BOOL HandleClose(ImapSession* session);
BOOL HandleExpunge(ImapSession* session);
BOOL HandleUid(ImapSession* session);
BOOL HandleFetch(ImapSession* session);
BOOL HandlePartial(ImapSession* session);
// The one-argument rule of SELECT, EXAMINE (and the like): nullptr when
// the reply is already in Response.
const char* ReadSingleMailboxArgument(ImapSession* session, const char* command);

// ---- Protocol log ---------------------------------------------------------
std::string LogTime(const ClientConnection* connection);
// One entry when the flag word is nonzero; counts bytes and rolls over.
void LogEntry(ImapSession* session, DWORD flags, DWORD messageId,
              std::initializer_list<const char*> inserts, DWORD bytes);
void LogRequest(ImapSession* session);
void LogResponse(ImapSession* session, const std::string& text);
void RollLogRecord(ImapSession* session);
// The lines of a response as logged: without line ends and without literal
// data; skip carries literal bytes still due from an earlier response.
std::vector<std::string> LoggedResponseLines(const std::string& text, uint64_t& skip);

// ---- Diagnostics ----------------------------------------------------------
void WriteImapDump();
void CrashAfterDelay();

} // namespace foldergate

#endif
