// The POP3 session engine: accept, completions, reads, replies and close.
#include "services/fetchgate/pop3_session.h"
#include "services/fetchgate/messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/ascii.h"
#include "platform/registry.h"
#include "realmhub.h"
#include "services/framework/logon_penalty.h"
#include "services/framework/service_config.h"
#include "services/framework/service_shell.h"
#include "services/framework/session_counters.h"
#include "services/framework/timer_queue.h"

namespace fetchgate {

// Each connection runs as a chain of asynchronous operations, one at a time. A worker takes a
// completion, swaps IoState to IoNone to learn what finished, and then either extracts a line for
// DispatchPop3, runs a command whose penalty wait is over, or follows a sent reply with the next
// read or the close. Commands fill Reply and call SendReply, whose completion brings the chain
// back to a worker. Each pending read, write or timer holds its own reference on the connection.
// g_listLock guards the connection list, the mailbox claims and the moment a session is detached.
DWORD g_idleTimeout = kTimeoutFloor;

namespace {

// Each live connection and its last activity. The lock also guards what one
// session reads of another (the mailbox claimed for the transaction state)
// and the detaching of a session at close.
std::mutex g_listLock;
// Maps a connection to the Unix second at which its present command's clock started. The functions
// below use it without a null check, so InitConnectionList must run before the first connection is
// accepted.
std::unordered_map<ClientConnection*, uint64_t>* g_list = nullptr;
// Unix second of the last full idle pass; the worker that moves it forward is the one that makes
// the pass.
std::atomic<uint64_t> g_lastFullScan{0};

// Holds copies of the names, so ClaimMailbox can compare claims without reading the buffers of
// another session.
struct Claim {
    std::string Mailbox;
    std::string Domain;
};
// Keyed by the claiming session, whose pointer is compared but not followed here. A session has at
// most one entry.
std::unordered_map<const Pop3ClientSession*, Claim>* g_claims = nullptr;

bool equalNoCase(const std::string& a, const std::string& b) {
    return mv::ascii::equalsNoCase(a, b);
}

std::string localTime(const ClientConnection* connection) {
    return LogTimeText(connection->Logging.LogTimeFormat);
}

// Reads, writes and posted completions share the connection's one OVERLAPPED, so it is cleared
// before each of them and only while none is pending.
void resetOverlapped(ClientConnection* connection) {
    std::memset(&connection->Overlapped, 0, sizeof connection->Overlapped);
}

// A socket operation that failed to start: its reference goes, the failure
// is logged and the connection closed.
BOOL abandonIo(ClientConnection* connection, DWORD messageId) {
    // Read first, because the calls below may replace the thread's last error.
    DWORD error = GetLastError();
    // No completion will arrive to drop the reference the caller took for this operation.
    ReleaseConnection(connection);
    char text[32];
    FormatErrorText(error, text, sizeof text);
    LogEntry(connection, LOG_TYPE_ERR, connection->Logging.ErrorNetwork, messageId,
             {connection->RemoteAddr, text});
    sessionOf(connection)->IoState = IoNone;
    CloseClient(connection, FALSE, FALSE);
    return FALSE;
}

} // namespace

// ---- Replies ---------------------------------------------------------------

void SetReply(Pop3ClientSession* session, const std::string& text) {
    // Emptied first so that AppendReply finds no earlier line to keep. An empty text leaves a bare
    // CR LF, which a later AppendReply strips again: the text added then becomes the first line,
    // with no blank line before it.
    session->Reply[0] = '\0';
    session->ReplyLength = 0;
    AppendReply(session, text);
}

void AppendReply(Pop3ClientSession* session, const std::string& text) {
    // The line end is the reply's last two bytes: take it off, add the text,
    // cut, and put it back, so a long reply never loses its CR LF.
    std::string body(session->Reply, session->ReplyLength);
    if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
        body.resize(body.size() - 2);
    // Only a reply that already has text gets a separator: "+OK a" followed by "b" becomes "+OK
    // a", CR LF, "b", CR LF.
    if (!body.empty())
        body += "\r\n";
    body += text;
    // A text that brings its own line end, such as the SASL challenge "+ " with CR LF, must not
    // end up with two.
    if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
        body.resize(body.size() - 2);
    // Two bytes are kept back for CR LF, so the length is at most kReplyMax. The NUL may then land
    // at index kReplyMax, and Reply needs one byte more than kReplyMax.
    if (body.size() > kReplyMax - 2)
        body.resize(kReplyMax - 2);
    body += "\r\n";
    std::memcpy(session->Reply, body.data(), body.size());
    session->Reply[body.size()] = '\0';
    session->ReplyLength = static_cast<DWORD>(body.size());
}

void SetErrorReply(Pop3ClientSession* session, const std::string& text, DWORD error) {
    SetReply(session, text + " (" + std::to_string(error) + ")");
}

// Writes the number in decimal and in hexadecimal, so 5 becomes "5 (0X00000005)". The longest
// form, "4294967295 (0XFFFFFFFF)", has 23 characters and a NUL, hence the minimum of 24; a smaller
// buffer gets an empty string.
void FormatErrorText(DWORD error, char* buffer, DWORD size) {
    if (size < 24) {
        if (size > 0)
            buffer[0] = '\0';
        return;
    }
    // Saved and put back at the end, so formatting an error for a log entry does not change what
    // the caller reads from GetLastError.
    DWORD last = GetLastError();
    std::snprintf(buffer, size, "%u (%#8.8X)", static_cast<unsigned>(error),
                  static_cast<unsigned>(error));
    if (error & kManagerErrorBits) {
        char text[512] = "";
        DWORD textSize = sizeof text;
        // The manager's text is added after the numbers and cut to the space that is left.
        if (GetMailboxManagerErrorString(text, &textSize) && text[0] != '\0') {
            size_t used = std::strlen(buffer);
            std::snprintf(buffer + used, size - used, " %s", text);
        }
    }
    SetLastError(last);
}

// Only sets the reply on a mismatch; the caller has to send it and stop. ArgumentCount leaves out
// the command word. SplitCommand stops at four words, so the count reaches 3 at most, which is
// still enough to exceed the highest maximum in use, 2.
BOOL CheckArgCount(Pop3ClientSession* session, DWORD minimum, DWORD maximum, const char* name) {
    if (session->ArgumentCount > maximum) {
        SetReply(session, std::string("-ERR too many arguments for the ") + name + " command");
        return FALSE;
    }
    if (session->ArgumentCount < minimum) {
        SetReply(session, std::string("-ERR too few arguments for the ") + name + " command");
        return FALSE;
    }
    return TRUE;
}

void LogEntry(ClientConnection* connection, DWORD type, DWORD flags, DWORD messageId,
              std::initializer_list<const char*> inserts) {
    Pop3ClientSession* session = sessionOf(connection);
    // A zero flag means this kind of entry is switched off. A connection without a session or an
    // open record is skipped, so callers need not test for either.
    if (flags == 0 || session == nullptr || session->Log == nullptr)
        return;
    std::vector<const char*> list(inserts);
    XLogAppendToRecordArray(type, session->Log, flags, messageId, static_cast<DWORD>(list.size()),
                            list.data());
}

// ---- Connection list ---------------------------------------------------------

void InitConnectionList() {
    std::lock_guard<std::mutex> guard(g_listLock);
    // A repeated call keeps the existing maps and their entries.
    if (g_list == nullptr) {
        g_list = new std::unordered_map<ClientConnection*, uint64_t>;
        g_claims = new std::unordered_map<const Pop3ClientSession*, Claim>;
    }
}

// Adding stamps the entry and raises the active count; removing lowers the count only if an entry
// was really there. The count therefore follows the list even when CloseClient runs for a
// connection that never got onto it.
BOOL Pop3ConnectionList(ClientConnection* connection, BOOL add, uint64_t now) {
    std::lock_guard<std::mutex> guard(g_listLock);
    if (add) {
        try {
            (*g_list)[connection] = now;
        } catch (...) {
            LogApiError(connection->Server, "malloc", ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        CountActiveConnection(TRUE);
        return TRUE;
    }
    if (g_list->erase(connection) == 0)
        return FALSE;
    CountActiveConnection(FALSE);
    return TRUE;
}

void StartCommandClock(ClientConnection* connection, uint64_t now) {
    std::lock_guard<std::mutex> guard(g_listLock);
    // Looked up with find, not operator[], so that a connection already taken off the list is not
    // put back.
    auto it = g_list->find(connection);
    if (it != g_list->end())
        it->second = now;
}

// Does two jobs: tells the worker whether its connection is still listed with a session attached,
// and at most once per clock second closes connections whose command line is overdue. With a null
// connection only the second job is done, and the result is FALSE.
BOOL ScanIdleConnections(ClientConnection* connection, uint64_t now) {
    std::vector<ClientConnection*> idle;
    BOOL found = FALSE;
    {
        std::lock_guard<std::mutex> guard(g_listLock);
        // A completion proves no progress: the bytes of a line trickling in
        // one by one leave the command's clock where it started.
        if (connection != nullptr && g_list->count(connection) != 0)
            found = connection->pProtocolInfo != nullptr;
        // A full pass at most once a second: the limit is in minutes.
        uint64_t last = g_lastFullScan.load();
        // If three workers arrive in second 100 while the stored value is 99, one exchange
        // succeeds and that worker scans; the other two return at once.
        if (now == last || !g_lastFullScan.compare_exchange_strong(last, now))
            return found;
        for (auto& [other, stamp] : *g_list) {
            Pop3ClientSession* session = sessionOf(other);
            // Only a connection waiting in a read can be idle; one that is sending, delayed or
            // serving a penalty is left alone. The test now > stamp keeps the unsigned subtraction
            // from wrapping: a stamp of 105 seen at 100 would otherwise look like a huge age.
            if (session != nullptr && session->IoState.load() == IoRead && now > stamp &&
                now - stamp > g_idleTimeout)
                idle.push_back(other);
        }
        // Closed while the list is held, so no session goes away under the scan.
        for (ClientConnection* other : idle) {
            Pop3ClientSession* session = sessionOf(other);
            SetReply(session, "-ERR: Autologout idle too long");
            CloseClient(other, FALSE, TRUE);
        }
    }
    return found;
}

// Grants a mailbox to one session at a time, comparing name and domain without regard to case. The
// session's own earlier claim is no obstacle and is overwritten. The claim outlasts ReleaseMailbox
// and ends in ReleaseClaim or CloseClient.
BOOL ClaimMailbox(const Pop3ClientSession* session) {
    std::lock_guard<std::mutex> guard(g_listLock);
    for (auto& [other, claim] : *g_claims)
        if (other != session && equalNoCase(claim.Mailbox, session->Mailbox) &&
            equalNoCase(claim.Domain, session->Domain))
            return FALSE;
    try {
        (*g_claims)[session] = Claim{session->Mailbox, session->Domain};
    } catch (...) {
        return FALSE;
    }
    return TRUE;
}

// Erases by session, so a session whose claim was refused can call this without touching the claim
// of the one that holds the mailbox.
void ReleaseClaim(const Pop3ClientSession* session) {
    std::lock_guard<std::mutex> guard(g_listLock);
    if (g_claims != nullptr)
        g_claims->erase(session);
}

// ---- Accept ----------------------------------------------------------------

} // namespace fetchgate

using namespace fetchgate;

void StartClientSession(ClientConnection* connection) {
    CountConnection();
    auto* session = new (std::nothrow) Pop3ClientSession;
    if (session == nullptr) {
        LogApiError(connection->Server, "malloc", ERROR_NOT_ENOUGH_MEMORY);
        CloseClient(connection, FALSE, FALSE);
        return;
    }
    ServerHandle* server = connection->Server;
    // The domain comes from the local address the client connected to, or else from the server's
    // default. The APOP stamp and the later name lookups both use it.
    if (!GetDomainFromAddress(server, connection->LocalAddressText, session->ConnectionDomain,
                              sizeof session->ConnectionDomain))
        GetDefaultDomainName(server, session->ConnectionDomain, sizeof session->ConnectionDomain);
    GetBoolProperty(server, nullptr, "Pop3AddStatus", &session->AddStatus);
    // Attached before the connection is listed: from here on CloseClient finds the session and
    // frees it, also when the listing fails, and LogEntry can reach its log record.
    connection->pProtocolInfo = session;
    timeval now{};
    gettimeofday(&now, nullptr);
    if (!Pop3ConnectionList(connection, TRUE, static_cast<uint64_t>(now.tv_sec))) {
        CloseClient(connection, FALSE, FALSE);
        return;
    }
    session->Log = XLogOpenRecord(server, GetServiceName());
    if (connection->Logging.OperationNetworkConnection != 0) {
        std::string when = localTime(connection);
        LogEntry(connection, LOG_TYPE_OPR, connection->Logging.OperationNetworkConnection,
                 kMsgPopCallIncoming, {connection->RemoteAddr, when.c_str()});
    }
    // The stamp's number is the connection's generation: unique among live
    // connections and telling nothing about memory.
    std::snprintf(session->ApopTimeStamp, sizeof session->ApopTimeStamp, "<%llu.%ld.%ld@%s>",
                  static_cast<unsigned long long>(connection->Generation),
                  static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec / 1000),
                  session->ConnectionDomain);
    // The greeting has to show the stamp exactly as stored, because CmdApop hashes the same
    // ApopTimeStamp. Generation 7 at second 1000 and 250000 microseconds gives
    // "<7.1000.250@domain>".
    SetReply(session, std::string("+OK ") + GetServiceDisplayName() + " " + GetFileVersionText() +
                          " Ready " + session->ApopTimeStamp);
    // The first read is posted only when this write completes, through ReplySent.
    SendReply(connection);
}

namespace fetchgate {

// ---- Reads and writes ----------------------------------------------------------

void KeepRestOfInput(Pop3ClientSession* session) {
    // Drops the line just handled and moves what follows it to the front: with 20 bytes read and a
    // line of 8, the last 12 move to offset 0. Command and the arguments point into this buffer,
    // so they are invalid afterwards. The minimum keeps the subtraction from wrapping.
    DWORD line = std::min(session->LineLength, session->ReadCount);
    DWORD rest = session->ReadCount - line;
    if (line > 0 && rest > 0)
        std::memmove(session->ReadBuffer, session->ReadBuffer + line, rest);
    session->ReadCount = rest;
    // Zeroed so that another call before the next line removes nothing.
    session->LineLength = 0;
    session->ReadBuffer[rest] = '\0';
}

// Finds the next line at the front of ReadBuffer and ends it with a NUL in place of its LF. For
// "STAT" CR LF "LIST" CR LF, 12 bytes, the LF is at index 5: LineLength becomes 6, the CR stays in
// the text, and "LIST" waits for KeepRestOfInput. False means that more input is needed.
bool ExtractLine(Pop3ClientSession* session) {
    char* buffer = session->ReadBuffer;
    if (session->Discarding) {
        auto* end = static_cast<char*>(std::memchr(buffer, '\n', session->ReadCount));
        // Still inside the tail of a line that was cut: all of it is dropped and the skipping goes
        // on with the next read.
        if (end == nullptr) {
            session->ReadCount = 0;
            return false;
        }
        session->LineLength = static_cast<DWORD>(end - buffer) + 1;
        session->Discarding = false;
        KeepRestOfInput(session);
    }
    auto* end = static_cast<char*>(std::memchr(buffer, '\n', session->ReadCount));
    if (end != nullptr) {
        *end = '\0';
        session->LineLength = static_cast<DWORD>(end - buffer) + 1;
        // Checked over the counted length and before the line is split, since splitting writes
        // NULs of its own. The NUL that replaced the LF is left out by the minus one.
        session->LineHasNul = !IsLogonTextValid(buffer, session->LineLength - 1);
        return true;
    }
    if (session->ReadCount >= kLineMax) {
        // Cut: the line is processed as it stands and its tail skipped.
        session->ReadCount = kLineMax;
        buffer[kLineMax] = '\0';
        session->LineLength = kLineMax;
        session->LineHasNul = !IsLogonTextValid(buffer, kLineMax);
        session->Discarding = true;
        return true;
    }
    buffer[session->ReadCount] = '\0';
    return false;
}

// With reset TRUE a new command begins: its clock starts and the handled line is dropped. With
// FALSE the read adds to a partial line and the clock runs on.
BOOL PostRead(ClientConnection* connection, BOOL reset) {
    Pop3ClientSession* session = sessionOf(connection);
    if (reset) {
        // The next command's line must be whole within the time-out from now.
        StartCommandClock(connection, static_cast<uint64_t>(time(nullptr)));
        KeepRestOfInput(session);
    }
    // State and reference are set before the operation starts, because another worker may take its
    // completion before this call returns.
    session->IoState = IoRead;
    resetOverlapped(connection);
    AcquireConnection(connection);
    // A pipelined command already held is handed to a worker as a completion,
    // so every command still goes through one completion at a time.
    if (session->ReadCount > 0 && !session->Discarding &&
        (std::memchr(session->ReadBuffer, '\n', session->ReadCount) != nullptr ||
         session->ReadCount >= kLineMax)) {
        // Tells the worker that this completion's zero bytes are neither an end of input nor a
        // count to add.
        session->Prefetched = true;
        if (SvcPostQueuedCompletionStatus(connection->Port, 0,
                                          reinterpret_cast<ULONG_PTR>(connection),
                                          &connection->Overlapped))
            return TRUE;
        session->Prefetched = false;
    } else {
        DWORD got = 0;
        // Reads behind the bytes already held. ReadCount is below kLineMax here, so at least one
        // byte is asked for and a completion of zero bytes can mean that the peer has closed.
        // Immediate success and ERROR_IO_PENDING are treated alike: the work goes on at the
        // completion.
        if (SvcReadFile(SvcHandleFromFd(connection->Sock), session->ReadBuffer + session->ReadCount,
                        kLineMax - session->ReadCount, &got, &connection->Overlapped) ||
            GetLastError() == ERROR_IO_PENDING)
            return TRUE;
    }
    return abandonIo(connection, kMsgAwaitCommandError);
}

// Logs and starts the write of Reply. After TRUE another worker may already be handling the
// completion, so a caller must not touch the session again.
BOOL SendReply(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    const bool unknown = session->ReplyToUnknown;
    // Holds for one reply only, so that the next failed command is logged again as a failure.
    session->ReplyToUnknown = false;
    if (!unknown && session->ReplyLength >= 4 &&
        mv::ascii::startsWithNoCase(session->Reply, "-ERR"))
        LogEntry(connection, LOG_TYPE_ERR, connection->Logging.ErrorFailure,
                 kMsgPopClientCommandFailed,
                 {session->LoggedLine, session->Reply, connection->RemoteAddr});
    LogEntry(connection, LOG_TYPE_OPR, connection->Logging.OperationProtocol, kMsgLineSent,
             {session->Reply});
    session->IoState = IoWrite;
    resetOverlapped(connection);
    AcquireConnection(connection);
    DWORD sent = 0;
    if (SvcWriteFile(SvcHandleFromFd(connection->Sock), session->Reply, session->ReplyLength, &sent,
                     &connection->Overlapped) ||
        GetLastError() == ERROR_IO_PENDING)
        return TRUE;
    return abandonIo(connection, kMsgSendResponseError);
}

namespace {

// The timer's reference keeps the connection record in place until this runs, and it is dropped on
// each path. A session that is gone or no longer in IoDelayed gets no reply.
void sendDelayed(LONG, void* context, DWORD) {
    auto* connection = static_cast<ClientConnection*>(context);
    Pop3ClientSession* session = sessionOf(connection);
    if (session != nullptr && session->IoState.load() == IoDelayed) {
        session->IoState = IoNone;
        SendReply(connection);
    }
    ReleaseConnection(connection);
}

// The log-on penalty's wait is over: the command runs again on a worker.
void penaltyOver(LONG, void* context, DWORD) {
    auto* connection = static_cast<ClientConnection*>(context);
    Pop3ClientSession* session = sessionOf(connection);
    if (session != nullptr && session->IoState.load() == IoPenalty &&
        SvcPostQueuedCompletionStatus(connection->Port, 0, reinterpret_cast<ULONG_PTR>(connection),
                                      &connection->Overlapped))
        return; // the completion keeps the reference
    // The exchange lets only one party act on the wait: the connection is closed here only if the
    // state was still IoPenalty.
    if (session != nullptr && session->IoState.exchange(IoNone) == IoPenalty)
        CloseClient(connection, FALSE, FALSE);
    ReleaseConnection(connection);
}

} // namespace

// FALSE means that the answer is already arranged, so the caller must return at once. After a wait
// the worker sets PenaltyServed and runs the command again from its top, and this second call
// returns TRUE. Code placed before this call in a command therefore runs twice.
BOOL PenaltyAllowsCheck(ClientConnection* connection, void (*command)(ClientConnection*)) {
    Pop3ClientSession* session = sessionOf(connection);
    if (session->PenaltyServed) {
        // Used up by one check; the next attempt asks for its wait afresh.
        session->PenaltyServed = false;
        return TRUE;
    }
    DWORD wait = LogonPenaltyWait(connection);
    if (wait == 0)
        return TRUE;
    if (wait != kLogonPenaltyRefused) {
        // The command is kept without its arguments: they still stand in ReadBuffer, since no read
        // is started during the wait.
        session->PenaltyCommand = command;
        session->IoState = IoPenalty;
        resetOverlapped(connection);
        AcquireConnection(connection);
        if (ScheduleTimerCallback(TimerSecondsNotBefore(wait), penaltyOver, connection, 0))
            return FALSE;
        ReleaseConnection(connection);
        session->IoState = IoNone;
    }
    // Too many checks wait already (or the wait cannot be kept): none now.
    SetReply(session, "-ERR too many failed logons, try again later");
    session->State = Pop3State::Authorization;
    SendDelayedReply(connection);
    return FALSE;
}

void SendDelayedReply(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    // Counted from the arrival of the line, so time spent on the check and on a penalty wait is
    // part of the delay. A command that took 400 ms waits only for the remainder, and one that
    // took longer than the delay is answered at once.
    ULONGLONG elapsed = GetTickCount64() - session->CommandArrived;
    if (elapsed >= kLogonFailureDelayMs) {
        SendReply(connection);
        return;
    }
    LONG seconds = TimerSecondsNotBefore(kLogonFailureDelayMs - elapsed);
    session->IoState = IoDelayed;
    AcquireConnection(connection);
    if (!ScheduleTimerCallback(seconds, sendDelayed, connection, 0)) {
        // A delay that cannot be kept is never cut short: the session ends unanswered.
        ReleaseConnection(connection);
        session->IoState = IoNone;
        CloseClient(connection, FALSE, FALSE);
    }
}

// Ends a connection: detaches and frees its session, closes the socket, then unlists and frees the
// record. Messages marked as deleted stay in the mailbox, because only CmdQuit applies them. A
// call from the idle scan does the first part and leaves the record to a worker, which finds no
// session and closes again.
void CloseClient(ClientConnection* connection, BOOL graceful, BOOL fromIdleScan) {
    // Of the ordinary calls, only the one that brings the count to zero goes on. The scan's call
    // is not counted, so the worker's later close still gets through.
    if (!fromIdleScan && __atomic_sub_fetch(&connection->SFCO, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    Pop3ClientSession* session = nullptr;
    {
        // The idle scan already holds the list.
        std::unique_lock<std::mutex> guard(g_listLock, std::defer_lock);
        if (!fromIdleScan)
            guard.lock();
        // The exchange hands the session to a single closer; a second one gets null and skips the
        // cleanup.
        session = static_cast<Pop3ClientSession*>(
            __atomic_exchange_n(&connection->pProtocolInfo, nullptr, __ATOMIC_ACQ_REL));
        // Erased directly, since ReleaseClaim would lock g_listLock a second time.
        if (g_claims != nullptr && session != nullptr)
            g_claims->erase(session);
    }
    if (session != nullptr) {
        if (connection->Logging.OperationNetworkConnection != 0 && session->Log != nullptr) {
            std::string when = localTime(connection);
            const char* inserts[] = {connection->RemoteAddr, when.c_str()};
            // Written without LogEntry, which looks the session up through the connection and
            // would no longer find it.
            XLogAppendToRecordArray(
                LOG_TYPE_OPR, session->Log, connection->Logging.OperationNetworkConnection,
                graceful ? kMsgPopCallIncomingCompleted : kMsgPopCallIncomingAborted, 2, inserts);
        }
        XLogCloseRecord(session->Log);
        session->Log = nullptr;
        if (session->OpenFile >= 0)
            close(session->OpenFile);
        if (session->SaslSession != nullptr && session->AuthPlugin != nullptr)
            session->AuthPlugin->AuthClose(session->SaslSession);
        ReleaseMailbox(session);
        delete session;
    }
    SOCKET sock = __atomic_exchange_n(&connection->Sock, INVALID_SOCKET, __ATOMIC_ACQ_REL);
    if (sock != INVALID_SOCKET) {
        if (!graceful) {
            // Lingering switched on with zero seconds makes the close reset the connection and
            // discard unsent data. A graceful close skips this so that the last reply can still
            // arrive.
            linger reset{1, 0};
            setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        SvcCloseSocket(sock);
        if (fromIdleScan)
            return;
    }
    // Taken off the list before the record is freed, because the idle scan follows the pointers in
    // it.
    Pop3ConnectionList(connection, FALSE, 0);
    UnlinkConnection(connection);
    FreeClientConnection(connection);
}

// ---- After a reply -------------------------------------------------------------

void ReplySent(ClientConnection* connection) {
    // A command ends the session by setting Closing before it sends its reply. The close waits for
    // that write to complete, so the client gets the answer first.
    if (sessionOf(connection)->State == Pop3State::Closing)
        CloseClient(connection, TRUE, FALSE);
    else
        PostRead(connection, TRUE);
}

} // namespace fetchgate

void CompletionWorkerThread(HANDLE port) {
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED overlapped = nullptr;
        // The wait ends after 60 seconds without a completion, so the idle scan also runs on a
        // server with no traffic.
        BOOL ok = SvcGetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 60000);
        if (ServerStopping)
            return;
        auto* connection = reinterpret_cast<ClientConnection*>(key);
        uint64_t now = static_cast<uint64_t>(time(nullptr));
        if (overlapped == nullptr) {
            if (!ok && GetLastError() == ERROR_ABANDONED_WAIT_0)
                return;
            ScanIdleConnections(nullptr, now);
            continue;
        }
        if (connection == nullptr)
            continue;
        // The completion's reference on the record is dropped when it is handled.
        if (!ok || !ScanIdleConnections(connection, now)) {
            CloseClient(connection, FALSE, FALSE);
            ReleaseConnection(connection);
            continue;
        }
        Pop3ClientSession* session = sessionOf(connection);
        DWORD state = session->IoState.exchange(IoNone);
        if (state == IoRead) {
            bool prefetched = session->Prefetched;
            session->Prefetched = false;
            // Zero bytes from a real read mean that the client has closed its side.
            if (!prefetched && bytes == 0) {
                CloseClient(connection, FALSE, FALSE);
            } else {
                session->ReadCount += prefetched ? 0 : bytes;
                if (ExtractLine(session)) {
                    // One snapshot of the settings for the command's lookups.
                    MvRegReadGroup reads;
                    DispatchPop3(connection);
                } else
                    PostRead(connection, FALSE);
            }
        } else if (state == IoPenalty) {
            session->PenaltyServed = true;
            MvRegReadGroup reads;
            session->PenaltyCommand(connection);
        } else if (state == IoWrite) {
            // A file belonging to the reply stays open until its write is over.
            if (session->OpenFile >= 0) {
                close(session->OpenFile); // an unnamed listing file goes with it
                session->OpenFile = -1;
            }
            if (session->RetrInFlight) {
                session->RetrInFlight = false;
                // A message is marked as retrieved only once the write carrying it has completed,
                // and only if the Pop3AddStatus setting is on.
                if (session->MarkAfterSend && session->AddStatus)
                    MarkRetrievedMessage(session->InboxFd, session->WorkName);
                session->MarkAfterSend = false;
                CountTransfer(bytes);
            }
            ReplySent(connection);
        } else {
            CloseClient(connection, FALSE, FALSE);
        }
        // Balances the AcquireConnection made when the operation was started.
        ReleaseConnection(connection);
    }
}
