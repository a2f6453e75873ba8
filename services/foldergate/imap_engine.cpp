// The IMAP4 session engine: completions onto each session's strand, reads,
// writes, states, close.
#include "services/framework/heap_return.h"
#include "services/foldergate/fetch.h"
#include "services/foldergate/messages.h"
#include "services/foldergate/imap_session.h"
#include "services/foldergate/lock_trace.h"
#include "services/foldergate/message_commands.h"
#include "services/foldergate/selected_folder.h"
#include "services/foldergate/short_timer.h"
#include "services/framework/timer_queue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

#include "mailshelf.h"
#include "platform/registry.h"
#include "services/framework/service_config.h"
#include "services/framework/session_counters.h"

namespace foldergate {

DWORD g_timeout = kTimeoutFloor;

namespace {

constexpr const char* kOutOfMemory = "* BYE Server out of memory\r\n";
constexpr const char* kAutologout = "* BYE Autologout; idle for too long\r\n";

// Workers waiting on the port, counted per thread: a worker marks itself at
// every completion, and one shared counter would move its line between the
// cores at each of them. Only the dump and the stuck-service check add them up.
struct alignas(64) WaitingMark {
    std::atomic<LONG> waiting{0};
};
constexpr size_t kWaitingMarks = 256;
WaitingMark g_waitingMarks[kWaitingMarks + 1]; // the last: threads past the others
std::atomic<size_t> g_waitingMarksUsed{0};

WaitingMark& ownWaitingMark() {
    thread_local WaitingMark* mark = nullptr;
    if (mark == nullptr) {
        size_t index = g_waitingMarksUsed.fetch_add(1, std::memory_order_relaxed);
        mark = &g_waitingMarks[std::min(index, kWaitingMarks)];
    }
    return *mark;
}

uint64_t nowSeconds() {
    return static_cast<uint64_t>(time(nullptr));
}

// What a completion brought, taken from the strand's slots.
struct Events {
    bool ReadDone = false;
    DWORD ReadBytes = 0;
    bool ReadOk = false;
    bool WriteDone = false;
    bool WriteOk = false;
    unsigned Wakes = 0;
    bool any() const { return ReadDone || WriteDone || Wakes != 0; }
};

Events takeEvents(ImapSession* s) {
    Events e;
    e.ReadDone = s->ReadDone;
    e.ReadBytes = s->ReadBytes;
    e.ReadOk = s->ReadOk;
    e.WriteDone = s->WriteDone;
    e.WriteOk = s->WriteOk;
    e.Wakes = s->Wakes;
    s->ReadDone = s->WriteDone = false;
    s->Wakes = 0;
    return e;
}

// One more operation in flight; the strand runs, so the session stays.
void countIssue(ImapSession* s) {
    std::lock_guard<std::mutex> guard(s->StrandLock);
    ++s->Outstanding;
    AcquireConnection(s->Connection);
}

// An issue that posted nothing: undone. True when the session is now to be
// freed.
bool undoIssue(ImapSession* s) {
    ClientConnection* connection = s->Connection;
    bool last;
    {
        std::lock_guard<std::mutex> guard(s->StrandLock);
        --s->Outstanding;
        last = s->Ended && s->Outstanding == 0 && !s->Running;
    }
    ReleaseConnection(connection);
    return last;
}

void freeSession(ImapSession* s);

// A held reply's time has come: the session is woken on the port.
void replyDue(LONG, void* context, DWORD) {
    auto* connection = static_cast<ClientConnection*>(context);
    ImapSession* s = sessionOf(connection);
    WakeSession(s, WakeReply);
    if (undoIssue(s))
        freeSession(s);
}

// A waiting command's retry is due: its strand runs it again.
void retryDue(void* context) {
    auto* connection = static_cast<ClientConnection*>(context);
    ImapSession* s = sessionOf(connection);
    WakeSession(s, WakeRetry);
    if (undoIssue(s))
        freeSession(s);
}

// An IDLE rescan that found the directory busy tries again.
void idleRescanDue(void* context) {
    auto* connection = static_cast<ClientConnection*>(context);
    ImapSession* s = sessionOf(connection);
    WakeSession(s, WakeUpdates);
    if (undoIssue(s))
        freeSession(s);
}

// True while the reply must wait (DelayResponse); the first call sets the
// timer, which holds the session like an operation in flight.
bool holdReply(ImapSession* s) {
    if (s->ReplyNotBeforeMs == 0)
        return false;
    uint64_t now = GetTickCount64();
    if (now >= s->ReplyNotBeforeMs || s->Closing != 0) {
        s->ReplyNotBeforeMs = 0;
        return false;
    }
    if (s->ReplyTimerSet)
        return true;
    LONG seconds = TimerSecondsNotBefore(s->ReplyNotBeforeMs - now);
    countIssue(s);
    if (!ScheduleTimerCallback(seconds, replyDue, s->Connection, 0)) {
        // A delay that cannot be kept is never cut short: the session ends unanswered.
        undoIssue(s);
        s->ReplyNotBeforeMs = 0;
        s->Closing = 1;
        return true;
    }
    s->ReplyTimerSet = true;
    return true;
}

void issueRead(ImapSession* s) {
    s->IoState = ReadingRequest;
    s->ScanState = ReadingRequest;
    std::memset(&s->ReadOverlapped, 0, sizeof s->ReadOverlapped);
    countIssue(s);
    s->ReadInFlight = true;
    DWORD got = 0;
    if (SvcReadFile(SvcHandleFromFd(s->Socket), s->ReadBuffer, kReadChunk, &got,
                    &s->ReadOverlapped) ||
        GetLastError() == ERROR_IO_PENDING)
        return;
    s->ReadInFlight = false;
    undoIssue(s); // the strand runs: never the last
    s->Closing = 1;
}

void afterResponseWritten(ImapSession* s);

// A write is done (at once or by its completion).
void writeFinished(ImapSession* s, bool ok) {
    s->WriteInFlight = false;
    if (s->Writing.capacity() > kReadChunk * 4)
        std::string().swap(s->Writing);
    else
        s->Writing.clear();
    s->LastActive = nowSeconds();
    if (!ok)
        s->Closing = 1;
    else if (s->IoState == WritingResponse)
        afterResponseWritten(s);
    s->IoState = s->ReadInFlight ? ReadingRequest : Started;
    s->ScanState = s->IoState;
}

// Writes Response as the given kind of write.
void writeResponse(ImapSession* s, DWORD ioState) {
    if (s->Response.Lost) {
        // Never a reply with a part missing: say why and end.
        ClearResponse(s->Response);
        AppendResponseText(s->Response, kOutOfMemory);
        s->Closing = 2;
    }
    s->Writing.swap(s->Response.Text);
    ClearResponse(s->Response);
    s->ResponseReady = false;
    if (ioState == WritingResponse)
        LogResponse(s, s->Writing);
    s->BytesSent += s->Writing.size();
    if (s->CountAfterWrite) {
        CountTransfer(s->BytesSent);
        s->BytesSent = 0;
        s->CountAfterWrite = false;
    }
    s->IoState = ioState;
    s->ScanState = ioState;
    s->InfoProtocolState = s->ProtocolState;
    size_t done = 0;
    if (s->DirectBudget > 0) {
        // Most replies fit the socket's buffer: sent at once, without a trip
        // through the port. The port takes what is left.
        --s->DirectBudget;
        MV_TRACE(TraceIssueWrite, TraceActionKind, s, true,
                 reinterpret_cast<const void*>(s->Writing.size()), 0);
        ssize_t n =
            ::send(s->Socket, s->Writing.data(), s->Writing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0 && static_cast<size_t>(n) == s->Writing.size()) {
            writeFinished(s, true);
            return;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            s->Closing = 1;
            return;
        }
        done = n > 0 ? static_cast<size_t>(n) : 0;
    }
    std::memset(&s->WriteOverlapped, 0, sizeof s->WriteOverlapped);
    countIssue(s);
    s->WriteInFlight = true;
    MV_TRACE(TraceIssueWrite, TraceActionKind, s, true,
             reinterpret_cast<const void*>(s->Writing.size() - done), 0);
    DWORD sent = 0;
    if (SvcWriteFile(SvcHandleFromFd(s->Socket), s->Writing.data() + done,
                     static_cast<DWORD>(s->Writing.size() - done), &sent, &s->WriteOverlapped) ||
        GetLastError() == ERROR_IO_PENDING)
        return;
    s->WriteInFlight = false;
    undoIssue(s);
    s->Closing = 1;
}

void endSession(ImapSession* s, bool orderly) {
    ClientConnection* connection = s->Connection;
    UnlockFolders(s);
    StopIdle(s);
    FreeFetchRequest(s);
    FreeSearchRequest(s);
    AbandonAppend(s);
    CloseSelectedFolder(s, false);
    if (connection->Logging.OperationNetworkConnection != 0) {
        std::string when = LogTime(connection);
        LogEntry(s, connection->Logging.OperationNetworkConnection,
                 orderly ? kMsgImapCallIncomingCompleted : kMsgImapCallIncomingAborted,
                 {connection->RemoteAddr, when.c_str()}, 0);
    }
    {
        std::lock_guard<std::mutex> guard(s->StrandLock);
        s->Ended = true;
    }
    SOCKET sock = __atomic_exchange_n(&connection->Sock, INVALID_SOCKET, __ATOMIC_ACQ_REL);
    if (sock != INVALID_SOCKET) {
        if (!orderly) {
            linger reset{1, 0};
            setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        // Pending operations complete with an error and are dropped.
        SvcCloseSocket(sock);
    }
}

// What follows a written reply, by the protocol state the handler left.
void afterResponseWritten(ImapSession* s) {
    switch (s->ProtocolState) {
    case AfterGreeting:
        s->ProtocolState = AwaitingNonAuthCmds;
        break;
    case AwaitingChallengeCompletion:
        s->ProtocolState = AwaitingChallengeResponse;
        break;
    case AwaitingNonAuthResponseCompletion:
    case AwaitingAuthResponseCompletion:
        s->ProtocolState = AwaitingAuthCmds;
        EndPreLogin(s->Connection);
        break;
    case AfterSelectResponse:
    case AwaitingSelectedResponseCompletion:
        s->ProtocolState = AwaitingSelectedCmds;
        break;
    case AwaitingLogoutResponseCompletion:
        s->Closing = 2;
        break;
    case ContinueSendingFetchResp:
        if (s->Closing == 0) {
            // The FETCH's next turn, under the folder's lock like a command.
            LockFolderWait(s);
            if (s->Search != nullptr)
                ContinueSearch(s);
            else
                ContinueFetch(s);
            UnlockFolders(s);
        }
        break;
    default:
        break;
    }
    s->InfoProtocolState = s->ProtocolState;
    if (s->ProtocolState == AwaitingAuthCmds && s->InfoUser != s->UserId) {
        // Only the strand writes it: compared unlocked, locked to change.
        std::lock_guard<std::mutex> guard(s->InfoLock);
        s->InfoUser = s->UserId;
    }
    s->Reader.SetAuthenticated(s->ProtocolState >= AwaitingNonAuthResponseCompletion);
}

// Runs the command of session->Request with its folder's lock held.
void runCommand(ImapSession* s) {
    LockFolderWait(s);
    // Another session deleted or renamed the selected folder: this one
    // leaves it, and the command runs as in the authenticated state.
    if (s->ProtocolState == AwaitingSelectedCmds && LeaveGoneFolder(s))
        s->ProtocolState = AwaitingAuthCmds;
    s->DispatchState = s->ProtocolState;
    if (s->DispatchState == AwaitingSelectedCmds)
        DispatchSelected(s);
    else
        DispatchAuthenticated(s);
    UnlockFolders(s);
}

// A command that waited for its directory runs again from its start.
void rerunCommand(ImapSession* s) {
    s->RetryPending = false;
    s->Request.Reset(s->RetryText);
    // A log-on's copy holds its password.
    std::fill(s->RetryText.begin(), s->RetryText.end(), '\0');
    std::string reply;
    SplitTagAndCommand(s->Request, reply);
    s->ProtocolState = s->DispatchState;
    if (s->DispatchState == AwaitingNonAuthCmds) // a log-on after its penalty
        DispatchNonAuthenticated(s);
    else
        runCommand(s);
}

// An IDLE session writes its folder's changes at once: the updates other
// sessions queued, and a rescan when the directory changed. True when a
// write was started.
bool writeIdleUpdates(ImapSession* s) {
    FolderView* view = s->View;
    if (view == nullptr)
        return false;
    LockFolderWait(s);
    bool changed = view->ChangeSeen.exchange(false) && RescanDue(view);
    DeliverPendingUpdates(s, true);
    DWORD error = 0;
    if (changed && ReportExistsRecent(s, &error) == DirStep::Busy) {
        // Another process holds the directory: look again shortly.
        view->ChangeSeen = true;
        countIssue(s);
        if (!ScheduleAfterMs(kRetryIntervalMs, idleRescanDue, s->Connection))
            undoIssue(s);
    }
    UnlockFolders(s);
    if (s->Response.Text.empty())
        return false;
    writeResponse(s, WritingResponse);
    return true;
}

// The protocol state machine for one assembled request.
void handleRequest(ImapSession* s) {
    switch (s->ProtocolState) {
    case AwaitingNonAuthCmds:
        if (!ParseTagAndCommand(s)) {
            s->ProtocolState = AfterGreeting;
            SendResponse(s);
            return;
        }
        s->DispatchState = AwaitingNonAuthCmds;
        DispatchNonAuthenticated(s);
        return;
    case AwaitingChallengeResponse:
        HandleChallengeResponse(s);
        return;
    case AwaitingAuthCmds:
    case AwaitingSelectedCmds: {
        if (s->IdleActive) {
            EndIdle(s); // any line ends IDLE; its text is not looked at
            return;
        }
        bool selected = s->ProtocolState == AwaitingSelectedCmds;
        if (!ParseTagAndCommand(s)) {
            s->ProtocolState =
                selected ? AwaitingSelectedResponseCompletion : AwaitingAuthResponseCompletion;
            SendResponse(s);
            return;
        }
        s->CountAfterWrite = true;
        s->RetryDeadlineMs = 0;
        runCommand(s);
        return;
    }
    default:
        s->Closing = 1;
        return;
    }
}

void handleWakes(ImapSession* s, unsigned wakes) {
    if (wakes & WakeReply)
        s->ReplyTimerSet = false;
    if (wakes & WakeStart)
        GreetSession(s);
    if (wakes & WakeEnd)
        s->Closing = 1;
    if (wakes & WakeRollLog)
        RollLogRecord(s);
    if ((wakes & WakeRetry) && s->RetryPending && s->Closing == 0)
        rerunCommand(s);
    if (wakes & WakeUpdates)
        s->UpdatesDue = true;
    if (!(wakes & WakeScan) || s->Closing != 0)
        return;
    IdleFacts facts{s->WriteInFlight ? static_cast<DWORD>(WritingResponse) : s->IoState,
                    s->ProtocolState, false, s->LastActive.load()};
    switch (JudgeIdle(facts, nowSeconds(), g_timeout)) {
    case IdleVerdict::Autologout:
        if (!s->AutologoutSent && !s->WriteInFlight) {
            s->AutologoutSent = true;
            ClearResponse(s->Response);
            AppendResponseText(s->Response, kAutologout);
            writeResponse(s, WritingResponse);
            s->Closing = s->Closing == 0 ? 2 : s->Closing;
        } else {
            s->Closing = 1;
        }
        break;
    case IdleVerdict::Abort:
        s->Closing = 1;
        break;
    case IdleVerdict::None:
        break;
    }
}

// Runs the session until it waits for the network.
void advance(ImapSession* s) {
    for (;;) {
        if (s->Ended)
            return;
        if (s->Closing == 1) {
            endSession(s, false);
            return;
        }
        if (s->WriteInFlight)
            return;
        if (s->Closing == 2) {
            endSession(s, true);
            return;
        }
        if (s->RetryPending)
            return; // the retry's wake-up runs the command again
        if (s->ResponseReady) {
            if (holdReply(s)) {
                if (s->Closing == 1)
                    continue;
                return;
            }
            writeResponse(s, WritingResponse);
            continue;
        }
        if (s->UpdatesDue) {
            s->UpdatesDue = false;
            if (s->IdleActive && writeIdleUpdates(s))
                continue;
        }
        ReadStep step = s->Reader.Next();
        switch (step) {
        case ReadStep::NeedMore:
            if (s->PeerClosed) {
                s->Closing = 1;
                continue;
            }
            if (s->ReadInFlight)
                return;
            if (s->DirectBudget > 0 && !s->SocketDrained) {
                // Pipelined requests are taken at once, a budget's worth per turn.
                --s->DirectBudget;
                ssize_t n = ::recv(s->Socket, s->ReadBuffer, kReadChunk, MSG_DONTWAIT);
                if (n > 0) {
                    s->LastActive = nowSeconds();
                    s->SocketDrained = static_cast<size_t>(n) < kReadChunk;
                    s->Reader.Feed(s->ReadBuffer, static_cast<size_t>(n));
                    continue;
                }
                if (n == 0) {
                    s->PeerClosed = true;
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    s->Closing = 1;
                    continue;
                }
                s->SocketDrained = errno != EINTR;
            }
            issueRead(s);
            if (s->Closing == 0)
                return;
            continue;
        case ReadStep::Continuation:
            ClearResponse(s->Response);
            AppendResponseText(s->Response, kContinuation);
            writeResponse(s, WritingMoreDataResponse);
            continue;
        case ReadStep::LiteralOffer:
            // APPEND's message: checked before its "+", then streamed.
            if (OfferAppendLiteral(s))
                writeResponse(s, WritingMoreDataResponse);
            continue;
        case ReadStep::Refused:
        case ReadStep::RefusedClose:
            if (s->ProtocolState == AwaitingChallengeResponse) {
                // The AUTHENTICATE command ends here, tagged; the rest of the
                // answer is skipped and the next line is a command.
                RefuseChallengeResponse(s);
                writeResponse(s, WritingResponse);
            } else {
                ClearResponse(s->Response);
                AppendResponseText(s->Response, s->Reader.Refusal());
                LogResponse(s, s->Response.Text);
                writeResponse(s, WritingTooLongResponse);
            }
            if (step == ReadStep::RefusedClose && s->Closing == 0)
                s->Closing = 2;
            continue;
        case ReadStep::Request:
            s->Request.Reset(s->Reader.Take());
            handleRequest(s);
            if (!s->ResponseReady && s->Closing == 0 && !s->WriteInFlight && !s->RetryPending)
                s->Closing = 1; // every request is answered
            continue;
        }
    }
}

void process(ImapSession* s, const Events& e) {
    if (s->Ended)
        return;
    uint64_t now = nowSeconds();
    if (e.WriteDone)
        writeFinished(s, e.WriteOk);
    if (e.ReadDone) {
        s->ReadInFlight = false;
        s->LastActive = now;
        if (!e.ReadOk) {
            s->Closing = 1;
        } else if (e.ReadBytes == 0) {
            s->PeerClosed = true; // the client closed: what it sent before still runs
        } else {
            s->SocketDrained = e.ReadBytes < kReadChunk;
            s->Reader.Feed(s->ReadBuffer, e.ReadBytes);
        }
        if (!s->WriteInFlight)
            s->ScanState = Started;
    }
    if (e.Wakes != 0)
        handleWakes(s, e.Wakes);
    advance(s);
}

// Runs the strand until no event waits, then lets it go; frees an ended
// session once nothing is in flight on it.
void runStrand(ImapSession* s) {
    s->DirectBudget = kDirectBudget;
    for (;;) {
        Events e;
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(s->StrandLock);
            e = takeEvents(s);
            if (!e.any()) {
                MV_TRACE(TraceReleased, TraceIoComp, s, false, s, 0);
                s->Running = false;
                last = s->Ended && s->Outstanding == 0;
            }
        }
        if (!e.any()) {
            if (last)
                freeSession(s);
            return;
        }
        process(s, e);
    }
}

void freeSession(ImapSession* s) {
    ClientConnection* connection = s->Connection;
    RemoveSession(s);
    LockConnectionList();
    connection->pProtocolInfo = nullptr;
    UnlockConnectionList();
    if (s->SaslSession != nullptr && s->SaslPlugin != nullptr)
        s->SaslPlugin->AuthClose(s->SaslSession);
    ShelfUnpinFolder(s->MailboxPin);
    XLogCloseRecord(s->Log);
    UnlinkConnection(connection);
    FreeClientConnection(connection);
    delete s;
    heapreturn::ReturnFreedHeap(SessionCount() == 0);
}

// A completion for the session: queued to its strand, run when no one runs it.
void takeCompletion(ClientConnection* connection, OVERLAPPED* overlapped, DWORD bytes, bool ok) {
    ImapSession* s = sessionOf(connection);
    if (s == nullptr) {
        ReleaseConnection(connection);
        return;
    }
    bool run = false;
    MV_TRACE(TraceIoComplete, TraceActionKind, s, false, reinterpret_cast<const void*>(bytes), 0);
    {
        std::lock_guard<std::mutex> guard(s->StrandLock);
        if (overlapped == &s->ReadOverlapped) {
            s->ReadDone = true;
            s->ReadBytes = bytes;
            s->ReadOk = ok;
        } else if (overlapped == &s->WriteOverlapped) {
            s->WriteDone = true;
            s->WriteOk = ok;
        } else {
            s->WakePosted = false;
        }
        --s->Outstanding;
        if (!s->Running) {
            s->Running = true;
            run = true;
            MV_TRACE(TraceClaimed, TraceIoComp, s, false, s, 0);
        }
    }
    if (run)
        runStrand(s);
    ReleaseConnection(connection);
}

// The command in Request runs again from its start after ms: its text kept,
// the session held until the timer fires. FALSE, with nothing left held,
// when it cannot be.
BOOL scheduleRerun(ImapSession* session, uint32_t ms) {
    if (session->Closing != 0)
        return FALSE;
    try {
        session->RetryText = session->Request.Text;
    } catch (...) {
        return FALSE;
    }
    countIssue(session);
    if (!ScheduleAfterMs(ms, retryDue, session->Connection)) {
        undoIssue(session);
        return FALSE;
    }
    session->RetryPending = true;
    return TRUE;
}

} // namespace

DWORD EffectiveTimeout(DWORD configured) {
    return configured < kTimeoutFloor ? kTimeoutFloor : configured;
}

IdleVerdict JudgeIdle(const IdleFacts& facts, uint64_t now, DWORD timeout) {
    uint64_t idle = now > facts.LastActive ? now - facts.LastActive : 0;
    if (facts.ProtocolState == AwaitingLogoutResponseCompletion && idle > kLogoutGrace)
        return IdleVerdict::Abort;
    if (facts.Busy)
        return IdleVerdict::None;
    if (facts.IoState == ReadingRequest && idle > timeout)
        return IdleVerdict::Autologout;
    if (idle > uint64_t{2} * timeout)
        return IdleVerdict::Abort;
    return IdleVerdict::None;
}

void DelayResponse(ImapSession* session, uint64_t notBeforeMs) {
    session->ReplyNotBeforeMs = notBeforeMs;
}

BOOL RetryCommandLater(ImapSession* session) {
    uint64_t now = GetTickCount64();
    if (session->RetryDeadlineMs == 0) {
        session->RetryDeadlineMs = now + kLockDirWaitMs;
        session->RetryDelayMs = kRetryFirstMs;
    }
    if (now >= session->RetryDeadlineMs)
        return FALSE;
    uint32_t delay = session->RetryDelayMs;
    if (!scheduleRerun(session, delay))
        return FALSE;
    session->RetryDelayMs = std::min<uint32_t>(delay * 2, kRetryIntervalMs);
    return TRUE;
}

BOOL RunCommandAgainAfter(ImapSession* session, uint32_t ms) {
    return scheduleRerun(session, ms);
}

BOOL SendResponse(ImapSession* session) {
    session->ResponseReady = true;
    return TRUE;
}

void EnterResponseState(ImapSession* session) {
    switch (session->ProtocolState) {
    case AwaitingNonAuthCmds:
        session->ProtocolState = AfterGreeting;
        break;
    case AwaitingAuthCmds:
        session->ProtocolState = AwaitingAuthResponseCompletion;
        break;
    case AwaitingSelectedCmds:
        session->ProtocolState = AwaitingSelectedResponseCompletion;
        break;
    default:
        break;
    }
}

BOOL WakeSession(ImapSession* session, unsigned reason) {
    {
        std::lock_guard<std::mutex> guard(session->StrandLock);
        if (session->Ended)
            return FALSE;
        session->Wakes |= reason;
        if (session->WakePosted || session->Running)
            return TRUE; // the runner or the wake-up on its way sees it
        session->WakePosted = true;
        ++session->Outstanding;
        AcquireConnection(session->Connection);
    }
    ClientConnection* connection = session->Connection;
    if (SvcPostQueuedCompletionStatus(connection->Port, 0, reinterpret_cast<ULONG_PTR>(connection),
                                      &session->WakeOverlapped))
        return TRUE;
    // Only a closed port refuses a post: the process is ending.
    {
        std::lock_guard<std::mutex> guard(session->StrandLock);
        session->WakePosted = false;
        --session->Outstanding;
    }
    ReleaseConnection(connection);
    return FALSE;
}

void BeginSession(ImapSession* session) {
    {
        std::lock_guard<std::mutex> guard(session->StrandLock);
        session->Running = true;
    }
    session->DirectBudget = kDirectBudget;
    GreetSession(session);
    advance(session);
    runStrand(session);
}

void DropConnection(ClientConnection* connection) {
    SOCKET sock = __atomic_exchange_n(&connection->Sock, INVALID_SOCKET, __ATOMIC_ACQ_REL);
    if (sock != INVALID_SOCKET) {
        linger reset{1, 0};
        setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        SvcCloseSocket(sock);
    }
    UnlinkConnection(connection);
    FreeClientConnection(connection);
}

LONG WaitingWorkers() {
    LONG waiting = 0;
    for (const WaitingMark& mark : g_waitingMarks)
        waiting += mark.waiting.load(std::memory_order_relaxed);
    return waiting;
}

} // namespace foldergate

using namespace foldergate;

void CompletionWorkerThread(HANDLE port) {
    std::atomic<LONG>& waiting = ownWaitingMark().waiting;
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED overlapped = nullptr;
        waiting.fetch_add(1, std::memory_order_relaxed);
        BOOL ok = SvcGetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 60000);
        waiting.fetch_sub(1, std::memory_order_relaxed);
        if (ServerStopping)
            return;
        if (overlapped == nullptr) {
            if (!ok && GetLastError() == ERROR_ABANDONED_WAIT_0)
                return;
            ScanSessions(static_cast<uint64_t>(time(nullptr)));
            continue;
        }
        auto* connection = reinterpret_cast<ClientConnection*>(key);
        if (connection != nullptr) {
            // One snapshot of the settings for the command's lookups.
            MvRegReadGroup reads;
            takeCompletion(connection, overlapped, bytes, ok != FALSE);
        }
    }
}
