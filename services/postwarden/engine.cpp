// The session engine: accept, the worker loop, reads, commands in order, writes, delays, close.
#include "services/postwarden/session.h"
#include "services/postwarden/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_set>

#include "platform/registry.h"
#include "realmhub.h"
#include "services/framework/heap_return.h"
#include "services/framework/service_config.h"
#include "services/framework/service_shell.h"
#include "services/framework/timer_queue.h"
#include "services/postwarden/counters.h"

namespace postwarden {

namespace {

// The live sessions, for the idle scan. A session leaves the list before its
// socket is closed, so the scan never touches a closed descriptor.
std::mutex g_sessionsLock;
std::unordered_set<ManagementSession*> g_sessions;
std::atomic<uint64_t> g_lastScan{0};

uint64_t nowSeconds() {
    return static_cast<uint64_t>(time(nullptr));
}

void resetOverlapped(ClientConnection* connection) {
    std::memset(&connection->Overlapped, 0, sizeof connection->Overlapped);
}

std::string clientName(const ClientConnection* connection) {
    return connection->ClientName[0] != '\0' ? connection->ClientName : connection->RemoteAddr;
}

void logCall(ManagementSession* session, DWORD messageId) {
    ClientConnection* connection = session->Connection;
    if (connection->Logging.OperationNetworkConnection == 0)
        return;
    std::string who = clientName(connection);
    std::string when = LogTimeText(connection->Logging.LogTimeFormat);
    LogEntry(session, LOG_TYPE_OPR, connection->Logging.OperationNetworkConnection, messageId,
             {who.c_str(), when.c_str()});
}

// A socket operation that could not start ends the session.
void abandon(ManagementSession* session, const char* call) {
    ClientConnection* connection = session->Connection;
    LogApiError(connection->Server, call, GetLastError());
    session->Phase = IoNone;
    ReleaseConnection(connection);
    CloseManagementSession(connection, false);
}

void postRead(ManagementSession* session) {
    ClientConnection* connection = session->Connection;
    session->Phase = IoRead;
    resetOverlapped(connection);
    AcquireConnection(connection);
    DWORD got = 0;
    if (SvcReadFile(SvcHandleFromFd(connection->Sock), session->ReadBuffer, kReadSize, &got,
                    &connection->Overlapped) ||
        GetLastError() == ERROR_IO_PENDING)
        return;
    abandon(session, "ReadFile");
}

void postWrite(ManagementSession* session) {
    ClientConnection* connection = session->Connection;
    session->Phase = IoWrite;
    resetOverlapped(connection);
    AcquireConnection(connection);
    DWORD sent = 0;
    if (SvcWriteFile(SvcHandleFromFd(connection->Sock), session->Output.data() + session->Sent,
                     static_cast<DWORD>(session->Output.size() - session->Sent), &sent,
                     &connection->Overlapped) ||
        GetLastError() == ERROR_IO_PENDING)
        return;
    abandon(session, "WriteFile");
}

// The delay of a counted failure is over: the session goes on on a worker.
void delayOver(LONG, void* context, DWORD) {
    auto* connection = static_cast<ClientConnection*>(context);
    if (SvcPostQueuedCompletionStatus(connection->Port, 0, reinterpret_cast<ULONG_PTR>(connection),
                                      &connection->Overlapped))
        return;
    // Nobody else holds the session while it waits: it ends here, unanswered.
    sessionOf(connection)->Phase = IoNone;
    ReleaseConnection(connection);
    CloseManagementSession(connection, false);
}

// The session waits `left` ms on the timer queue, then goes on in `phase`.
void startDelay(ManagementSession* session, ULONGLONG left, DWORD phase) {
    ClientConnection* connection = session->Connection;
    session->Phase = phase;
    resetOverlapped(connection);
    AcquireConnection(connection);
    // A delay that cannot be kept is never cut short: the session ends unanswered.
    if (ScheduleTimerCallback(TimerSecondsNotBefore(left), delayOver, connection, 0))
        return;
    session->Phase = IoNone;
    ReleaseConnection(connection);
    CloseManagementSession(connection, false);
}

// Runs the commands held, in order, and sends their replies together: the
// next read is posted only when no whole command is left. rerun: the command
// in Line waited out the log-on penalty and runs first.
void advance(ManagementSession* session, bool rerun = false) {
    while (session->State != SessionState::Ending) {
        if (rerun) {
            rerun = false;
            session->Line.swap(session->PenaltyLine);
            session->PenaltyServed = true;
            DispatchCommand(session);
            session->PenaltyServed = false;
        } else {
            size_t limit = loggedIn(session) ? kCommandLimitAfterLogin : kCommandLimitBeforeLogin;
            // The command goes straight into the session's line, whose buffer
            // the assembler takes back for the next one: no allocation per
            // command.
            LineAssembler::Result result = session->Input.next(limit, session->Line);
            if (result == LineAssembler::Result::Incomplete)
                break;
            session->CommandArrived = GetTickCount64();
            if (result == LineAssembler::Result::TooLong) {
                RefuseOversized(session);
            } else {
                // A log-on may have to run again from the line as it came.
                if (!loggedIn(session))
                    session->PenaltyLine = session->Line;
                DispatchCommand(session);
            }
        }
        // The copy may hold a password: kept only for the run to come.
        if (session->PenaltyWaitMs == 0 && !session->PenaltyLine.empty()) {
            explicit_bzero(session->PenaltyLine.data(), session->PenaltyLine.size());
            session->PenaltyLine.clear();
        }
        if (session->PenaltyWaitMs != 0) {
            // The line stays for the second run.
            ULONGLONG wait = session->PenaltyWaitMs;
            session->PenaltyWaitMs = 0;
            startDelay(session, wait, IoPenalty);
            return;
        }
        // A large command's buffer is not kept for the small ones after it.
        if (session->Line.capacity() > kReadSize)
            std::string().swap(session->Line);
        if (session->DelayedFailure) {
            session->DelayedFailure = false;
            ULONGLONG elapsed = GetTickCount64() - session->CommandArrived;
            startDelay(session, elapsed >= kFailureDelayMs ? 0 : kFailureDelayMs - elapsed,
                       IoDelayed);
            return;
        }
    }
    if (session->Sent < session->Output.size()) {
        postWrite(session);
        return;
    }
    session->Output.clear();
    session->Sent = 0;
    if (session->State == SessionState::Ending)
        CloseManagementSession(session->Connection, true);
    else
        postRead(session);
}

// Adds or removes a session; the sessions left.
size_t listSession(ManagementSession* session, bool add) {
    std::lock_guard<std::mutex> guard(g_sessionsLock);
    if (add)
        g_sessions.insert(session);
    else
        g_sessions.erase(session);
    return g_sessions.size();
}

// Sessions idle too long: their socket is shut down, and the failed read ends
// them on their own strand. Those not logged in are the connection gate's.
void scanIdleSessions(uint64_t now) {
    uint64_t last = g_lastScan.load();
    if (now == last || !g_lastScan.compare_exchange_strong(last, now))
        return;
    std::lock_guard<std::mutex> guard(g_sessionsLock);
    for (ManagementSession* session : g_sessions) {
        bool late = now >= session->LastActivity.load() + kIdleSeconds;
        if (late && !session->TimedOut.exchange(true))
            shutdown(session->Connection->Sock, SHUT_RDWR);
    }
}

std::string makeChallenge(const ClientConnection* connection, const std::string& domain) {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random)
        random = GetTickCount64() ^ (connection->Generation * 0x9E3779B97F4A7C15ull);
    char text[512];
    std::snprintf(text, sizeof text, "<%d.%llu.%016llx.%llu@%s>", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(connection->Generation),
                  static_cast<unsigned long long>(random),
                  static_cast<unsigned long long>(time(nullptr)), domain.c_str());
    return text;
}

// The session's start on a worker: its domain, challenge and greeting.
void greet(ManagementSession* session) {
    ClientConnection* connection = session->Connection;
    ServerHandle* server = connection->Server;
    char domain[257] = "";
    {
        // Both lookups read one snapshot: one hive round per connection.
        MvRegReadGroup reads;
        if (!GetDomainFromAddress(server, connection->LocalAddressText, domain, sizeof domain) &&
            !GetDefaultDomainName(server, domain, sizeof domain))
            domain[0] = '\0';
    }
    session->SessionDomain = domain;
    session->Challenge = makeChallenge(connection, session->SessionDomain);
    // What a client sent without waiting for the greeting is taken with it.
    // A client already gone (closed without a word, or reset) is neither
    // looked up nor greeted: the lookup holds this worker, and a flood that
    // has left would otherwise keep every worker (and so every newcomer's
    // greeting) waiting on lookups of its addresses.
    ssize_t got = recv(connection->Sock, session->ReadBuffer, kReadSize, MSG_DONTWAIT);
    bool gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    if (connection->Logging.OperationNetworkConnection != 0 && connection->ClientName[0] == '\0' &&
        !gone)
        LookupClientName(connection);
    logCall(session, kMsgCallStarted);
    if (gone) {
        CloseManagementSession(connection, false);
        return;
    }
    ReplyStatus(session, "200 Ok, " + Quote(std::string(GetServiceDisplayName()) + " ready") + " " +
                             session->Challenge);
    FormatReply(session->Reply, session->Width, session->Output);
    session->Reply.clear();
    LogEntry(session, LOG_TYPE_OPR, connection->Logging.OperationProtocol, kMsgLineSent,
             {session->Output.c_str()});
    // A client that sent its commands without waiting for the greeting gets
    // the greeting and their replies in one write.
    if (got > 0) {
        session->LastActivity = nowSeconds();
        session->Input.append(session->ReadBuffer, static_cast<size_t>(got));
        advance(session);
        return;
    }
    postWrite(session);
}

} // namespace

void CloseManagementSession(ClientConnection* connection, bool completed) {
    ManagementSession* session = sessionOf(connection);
    size_t left = session != nullptr ? listSession(session, false) : 1;
    // Taken atomically: the connection gate's sweep reads it meanwhile.
    SOCKET sock = __atomic_exchange_n(&connection->Sock, INVALID_SOCKET, __ATOMIC_ACQ_REL);
    if (sock != INVALID_SOCKET) {
        if (!completed) {
            linger off{0, 0};
            if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0) {
                char call[32];
                std::snprintf(call, sizeof call, "setsockopt(0x%04x)", SO_LINGER);
                LogApiError(connection->Server, call, Win32FromErrno(errno));
            }
        }
        SvcCloseSocket(sock);
    }
    if (session != nullptr) {
        CloseAllOpenObjects(session);
        if (session->SaslSession != nullptr && session->AuthPlugin != nullptr)
            session->AuthPlugin->AuthClose(session->SaslSession);
        session->SaslSession = nullptr;
        CountConnectionClosed();
        logCall(session, completed ? kMsgCallCompleted : kMsgCallAborted);
        if (session->Log != nullptr)
            XLogCloseRecord(session->Log);
        session->Log = nullptr;
        explicit_bzero(session->PasswordCopy.data(), session->PasswordCopy.size());
        explicit_bzero(session->PenaltyLine.data(), session->PenaltyLine.size());
        LockConnectionList();
        connection->pProtocolInfo = nullptr;
        UnlockConnectionList();
        delete session;
    }
    UnlinkConnection(connection);
    FreeClientConnection(connection);
    // What a long session or a flood of connections used goes back.
    if (session != nullptr)
        heapreturn::ReturnFreedHeap(left == 0);
}

} // namespace postwarden

using namespace postwarden;

void StartClientSession(ClientConnection* connection) {
    CountConnectionAccepted();
    CountConnectionOpen();
    auto* session = new (std::nothrow) ManagementSession;
    if (session == nullptr) {
        LogApiError(connection->Server, "malloc", ERROR_NOT_ENOUGH_MEMORY);
        CountConnectionClosed();
        linger off{0, 0};
        setsockopt(connection->Sock, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        SvcCloseSocket(connection->Sock);
        connection->Sock = INVALID_SOCKET;
        UnlinkConnection(connection);
        FreeClientConnection(connection);
        return;
    }
    session->Connection = connection;
    LockConnectionList();
    connection->pProtocolInfo = session;
    UnlockConnectionList();
    uint64_t now = nowSeconds();
    session->LastActivity = now;
    listSession(session, true);
    // The greeting's lookups run as the session's first completion, in its strand.
    session->Phase = IoStart;
    resetOverlapped(connection);
    AcquireConnection(connection);
    if (SvcPostQueuedCompletionStatus(connection->Port, 0, reinterpret_cast<ULONG_PTR>(connection),
                                      &connection->Overlapped))
        return;
    abandon(session, "PostQueuedCompletionStatus");
}

void CompletionWorkerThread(HANDLE port) {
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED overlapped = nullptr;
        BOOL ok = SvcGetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 1000);
        if (ServerStopping)
            return;
        uint64_t now = nowSeconds();
        if (overlapped == nullptr) {
            DWORD error = GetLastError();
            if (!ok && error == ERROR_ABANDONED_WAIT_0)
                return;
            if (!ok && error != WAIT_TIMEOUT)
                LogApiError(nullptr, "GetQueuedCompletionStatus", error);
            scanIdleSessions(now);
            continue;
        }
        auto* connection = reinterpret_cast<ClientConnection*>(key);
        ManagementSession* session = connection != nullptr ? sessionOf(connection) : nullptr;
        if (session == nullptr) {
            if (connection != nullptr)
                ReleaseConnection(connection);
            continue;
        }
        DWORD phase = session->Phase.exchange(IoNone);
        if (!ok || session->TimedOut.load()) {
            CloseManagementSession(connection, false);
        } else if (phase == IoRead) {
            if (bytes == 0) {
                CloseManagementSession(connection, false);
            } else {
                session->LastActivity = now;
                session->Input.append(session->ReadBuffer, bytes);
                advance(session);
            }
        } else if (phase == IoWrite) {
            session->Sent += bytes;
            if (session->Sent < session->Output.size())
                postWrite(session);
            else {
                session->Output.clear();
                session->Sent = 0;
                advance(session);
            }
        } else if (phase == IoDelayed) {
            advance(session);
        } else if (phase == IoPenalty) {
            advance(session, true);
        } else if (phase == IoStart) {
            greet(session);
        } else {
            CloseManagementSession(connection, false);
        }
        ReleaseConnection(connection);
        scanIdleSessions(now);
    }
}
