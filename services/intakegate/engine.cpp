// The session engine: completions, command and data reads, replies, the
// protocol step, closing, the idle scan and the tar pit.
#include "services/intakegate/intakegate.h"
#include "services/intakegate/messages.h"
#include "services/intakegate/resolver.h"

#include "services/framework/service_config.h"
#include "services/framework/timer_queue.h"
#include "platform/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <vector>

namespace intakegate {

namespace {

// Wall-clock seconds, the unit of LastActive, deadlineFrom and the idle limit. lineArrived holds
// GetTickCount64 milliseconds instead, so the two must not be compared.
uint64_t now() {
    return static_cast<uint64_t>(std::time(nullptr));
}

// Gives the error in decimal and in hexadecimal: 5 becomes "5 (0X00000005)". The longest result,
// for 4294967295, has 23 characters and fits in text.
std::string errorText(DWORD error) {
    char text[32];
    std::snprintf(text, sizeof text, "%u (%#8.8X)", static_cast<unsigned>(error),
                  static_cast<unsigned>(error));
    return text;
}

void resetOverlapped(OVERLAPPED* overlapped) {
    std::memset(overlapped, 0, sizeof *overlapped);
}

// Frees the session's transaction and record; the connection is already out
// of the list, so nothing can reach either any more.
void freeSession(Session* session) {
    // CloseClient ended the transaction already.
    std::free(session->RejectAllMailFromAddresses);
    std::free(session->AcceptForRelayTo);
    std::free(session->QueueDirectory);
    std::free(session->IncomingMailCmd);
    delete session;
}

// Runs on the timer thread for a tar pit or a failed AUTH's delay.
void replyTimerCallback(LONG, void* record, DWORD) {
    auto* connection = static_cast<ClientConnection*>(record);
    // This callback takes no session lock, so it changes no session state; the timer flags and the
    // reply are left to handleCompletion.
    Session* session = sessionOf(connection);
    // The pending timer counts as an outstanding operation, so the session is
    // still there; the reply itself goes out on a worker.
    if (!SvcPostQueuedCompletionStatus(connection->Port, 0, reinterpret_cast<ULONG_PTR>(connection),
                                       &session->timerOverlapped))
        LogApiError(connection->Server, "PostQueuedCompletionStatus", GetLastError());
}

// Ends the command line held in Request at its LF; bytes after the LF wait
// for the next read. True when a line is complete. A line that fills
// kLineLimit bytes without its LF is read on to the LF and dropped whole:
// it is taken as one empty line marked lineTooLong, so no part of it runs
// (its tail would otherwise be the client's next command).
bool takeLine(Session* session) {
    // ReqLength can reach kLineLimit, so Request needs one byte beyond that for the terminator.
    session->Request[session->ReqLength] = '\0';
    // The search goes by length, so a NUL byte in the client's input does not hide the LF.
    char* lf = static_cast<char*>(std::memchr(session->Request, '\n', session->ReqLength));
    if (lf == nullptr) {
        if (session->ReqLength >= kLineLimit) {
            session->discardingLine = true;
            // Gives the next read its full room. Left at kLineLimit, the read would ask for 0
            // bytes, and handleCompletion takes a read of 0 bytes as the client's close.
            session->ReqLength = 0;
            session->Request[0] = '\0';
        }
        return false;
    }
    size_t after = static_cast<size_t>(lf + 1 - session->Request);
    // The rest goes in front, because pendingInput may still hold bytes that came later in the
    // stream. "NOOP\r\nQUIT\r\n" has its LF at index 5, so "QUIT\r\n" is put back and Request
    // keeps "NOOP\r", CR included, with a ReqLength of 5.
    session->pendingInput.insert(0, session->Request + after, session->ReqLength - after);
    if (session->discardingLine) {
        session->discardingLine = false;
        session->lineTooLong = true;
        session->ReqLength = 0;
        session->Request[0] = '\0';
    } else {
        *lf = '\0';
        session->ReqLength = static_cast<DWORD>(lf - session->Request);
    }
    session->bRequComplete = TRUE;
    // SendAuthFailureReply counts its delay from this moment, not from the end of the password
    // check.
    session->lineArrived = GetTickCount64();
    return true;
}

// A line over the limit, as a command or as an AUTH answer: refused once.
void refuseLongLine(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    if (session->ProtState == AwaitingClientAuthResponse)
        EndAuthExchange(session);
    // PostCommandRead has already marked an AUTH answer as secret; maskLines adds the line that
    // follows a refused AUTH.
    session->secretRequest = session->secretRequest || session->maskLines;
    FormatSmtpReply(session, 500, 5, 2, "Line too long");
    SendAnswer(connection);
}

// Carries on a session after one finished operation. The worker calls it with session->lock held,
// the operation already taken off outstanding and the session not closing. The address of the
// OVERLAPPED tells a timer from socket or lookup work, ioState tells which work it was, and
// RunProtocolStep then goes by ProtState.
void handleCompletion(ClientConnection* connection, Session* session, BOOL ok, DWORD bytes,
                      OVERLAPPED* overlapped, HANDLE port) {
    session->CompletionPort = port;
    if (overlapped == &session->timerOverlapped) {
        // The three timers share timerOverlapped, so the flags tell them apart; with neither
        // penaltyTimer nor authDelayTimer set, it was the tar pit. Only one of them may be pending
        // at a time.
        if (session->penaltyTimer) {
            session->penaltyTimer = false;
            // penaltyServed is set just for this call, so HandleAuth can tell the second run from
            // the first and a later AUTH starts afresh.
            session->penaltyServed = true;
            HandleAuth(connection);
            session->penaltyServed = false;
            return;
        }
        if (session->authDelayTimer) {
            session->authDelayTimer = false;
        } else {
            // Balances the CountDelayedConnection(TRUE) in SendRcptReply.
            CountDelayedConnection(FALSE);
            session->tarPitTimer = false;
        }
        SendReply(connection);
        return;
    }
    // Must come before the ioState handling: a read that was pending when the scan timed the
    // session out may still finish with bytes, and they must not run as a command after the 421.
    if (session->ProtState == TimedOut) {
        // The 421 went out (or the read ended): the client had its answer.
        CloseClient(connection, TRUE);
        return;
    }
    connection->LastActive = now();
    int old = session->ioState;
    // Cleared before the step runs, because the step may post the next operation and set ioState
    // anew.
    session->ioState = NoneInProgress;
    if (!ok) {
        CloseClient(connection, FALSE);
        return;
    }
    switch (old) {
    case ReadingRequest: {
        if (bytes == 0) {
            CloseClient(connection, FALSE);
            return;
        }
        // The read was posted at Request + ReqLength, so its bytes already follow the partial
        // line. If there is still no LF, the read goes on with restart FALSE, which keeps both the
        // bytes and the deadline.
        session->ReqLength += bytes;
        if (takeLine(session))
            RunProtocolStep(connection);
        else
            PostCommandRead(connection, FALSE);
        return;
    }
    case ReadingData: {
        if (bytes == 0) {
            CloseClient(connection, FALSE);
            return;
        }
        // The hook gets the block as it was received, including bytes that may follow the
        // end-of-data line.
        HookDataReceived(static_cast<uintptr_t*>(session->HookHandle), session->readBuffer, bytes);
        // Each data line, or each 64 KiB of one, has the idle time-out to arrive.
        session->dataSinceDeadline += bytes;
        // With no LF the bytes add up over several reads: blocks of 40000 and 30000 bytes make
        // 70000, past 64 KiB, so the second one restarts the deadline.
        if (session->dataSinceDeadline >= kDataReadSize ||
            std::memchr(session->readBuffer, '\n', bytes) != nullptr) {
            session->deadlineFrom = now();
            session->dataSinceDeadline = 0;
        }
        size_t used = FeedData(session, session->readBuffer, bytes);
        if (!session->data.ended) {
            PostDataRead(connection);
            return;
        }
        // Bytes after the end of the message are the client's next commands. Nothing is
        // overwritten, since RunProtocolStep emptied pendingInput when the data phase began.
        session->pendingInput.assign(session->readBuffer + used, bytes - used);
        RunProtocolStep(connection);
        return;
    }
    // These bring no input to take in; ProtState, set before the operation was started, says what
    // comes next.
    case WritingResponse:
    case DnsOperation:
        RunProtocolStep(connection);
        return;
    default:
        return;
    }
}

} // namespace

void LogEvent(Session* session, DWORD type, DWORD flag, DWORD messageId,
              std::initializer_list<const char*> inserts) {
    // A flag of 0 turns this kind of event off. Log is null once CloseClient has closed the
    // record, so later calls do nothing.
    if (flag == 0 || session->Log == nullptr)
        return;
    std::vector<const char*> list(inserts);
    XLogAppendToRecordArray(type, session->Log, flag, messageId, static_cast<DWORD>(list.size()),
                            list.data());
}

std::string LocalTimeText(ClientConnection* connection) {
    return LogTimeText(connection->Logging.LogTimeFormat);
}

// Writes the whole reply over Response, with an enhanced status code for ESMTP clients only: 500,
// 5, 1 and "No" give "500 5.5.1 No" or plain "500 No". The text must leave room for the CR LF,
// because snprintf cuts at the end.
void FormatSmtpReply(SmtpSession* session, unsigned code, unsigned subject, unsigned detail,
                     const char* text) {
    if (session->ESMTP)
        std::snprintf(session->Response, SMTP_RESPONSE_SIZE, "%u %u.%u.%u %s\r\n", code, code / 100,
                      subject, detail, text);
    else
        std::snprintf(session->Response, SMTP_RESPONSE_SIZE, "%u %s\r\n", code, text);
}

// Adds text as it stands, so a caller that appends a further reply line supplies its CR LF. What
// does not fit in Response is cut.
void AppendReply(SmtpSession* session, const char* text) {
    size_t used = std::strlen(session->Response);
    std::snprintf(session->Response + used, SMTP_RESPONSE_SIZE - used, "%s", text);
}

// Sends Response as it stands. The caller sets ProtState first, because the write's completion
// goes on from there. On FALSE the client has been closed, but the session still exists until the
// worker reaches finishIfDone.
BOOL SendReply(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    // Replies other than 2xx and 3xx are logged as failures, with the request passed through
    // LoggedRequest so that secrets stay masked.
    if (session->Response[0] != '2' && session->Response[0] != '3') {
        std::string request = LoggedRequest(session);
        LogEvent(session, LOG_TYPE_ERR, connection->Logging.ErrorFailure, kMsgCommandFailed,
                 {request.c_str(), session->Response, ClientText(connection)});
    }
    // 500 to 504: the client's syntax and sequence errors.
    if (session->Response[0] == '5' && session->Response[1] == '0' && session->Response[2] >= '0' &&
        session->Response[2] <= '4')
        ++session->protocolErrors;
    LogEvent(session, LOG_TYPE_OPR, connection->Logging.OperationProtocol, kMsgReplyLine,
             {session->Response});
    bool timeout = session->ProtState == TimedOut;
    // A timeout reply goes out while a read is still pending on connection->Overlapped, so it
    // needs its own. ioState is left alone for the same reason.
    OVERLAPPED* overlapped = timeout ? &session->timeoutOverlapped : &connection->Overlapped;
    if (!timeout)
        session->ioState = WritingResponse;
    resetOverlapped(overlapped);
    // Counts the write until a worker takes its completion, whether it finished at once or is
    // pending. Only a write that failed to start is taken off again here.
    ++session->outstanding;
    DWORD done = 0;
    if (SvcWriteFile(SvcHandleFromFd(connection->Sock), session->Response,
                     static_cast<DWORD>(std::strlen(session->Response)), &done, overlapped) ||
        GetLastError() == ERROR_IO_PENDING)
        return TRUE;
    --session->outstanding;
    DWORD error = GetLastError();
    LogEvent(session, LOG_TYPE_ERR, connection->Logging.ErrorNetwork, kMsgSendReplyFailed,
             {ClientText(connection), errorText(error).c_str()});
    if (!timeout)
        session->ioState = NoneInProgress;
    CloseClient(connection, FALSE);
    return FALSE;
}

// Gets the next command line or AUTH answer. With restart TRUE it begins a new line and first uses
// input already held, in which case the line may be run, and even answered, before this returns.
// With FALSE it reads on into a partial line. Set ProtState before calling: both the secret
// marking and the step for a held line depend on it.
BOOL PostCommandRead(ClientConnection* connection, BOOL restart) {
    Session* session = sessionOf(connection);
    if (restart) {
        session->ReqLength = 0;
        session->bRequComplete = FALSE;
        session->lineTooLong = false;
        session->secretRequest = session->ProtState == AwaitingClientAuthResponse;
        session->deadlineFrom = now();
        // Bytes the client sent after its last line come first.
        while (!session->pendingInput.empty()) {
            // The room is at least one byte on each pass, since takeLine sets ReqLength back to 0
            // when the buffer fills without an LF. So the loop also gets through held input longer
            // than kLineLimit.
            size_t n =
                std::min<size_t>(session->pendingInput.size(), kLineLimit - session->ReqLength);
            std::memcpy(session->Request + session->ReqLength, session->pendingInput.data(), n);
            session->pendingInput.erase(0, n);
            session->ReqLength += static_cast<DWORD>(n);
            if (takeLine(session)) {
                RunProtocolStep(connection);
                return TRUE;
            }
        }
    }
    // Together with ReadingData, this is the state in which the idle scan may time the session
    // out.
    session->ioState = ReadingRequest;
    resetOverlapped(&connection->Overlapped);
    ++session->outstanding;
    DWORD got = 0;
    if (SvcReadFile(SvcHandleFromFd(connection->Sock), session->Request + session->ReqLength,
                    kLineLimit - session->ReqLength, &got, &connection->Overlapped) ||
        GetLastError() == ERROR_IO_PENDING)
        return TRUE;
    --session->outstanding;
    DWORD error = GetLastError();
    LogEvent(session, LOG_TYPE_ERR, connection->Logging.ErrorNetwork, kMsgReadCommandFailed,
             {ClientText(connection), errorText(error).c_str()});
    session->ioState = NoneInProgress;
    CloseClient(connection, FALSE);
    return FALSE;
}

BOOL PostDataRead(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    // Allocated at the first need and used again as long as the pointer is set. The deadline is
    // not touched here; handleCompletion moves it as data arrives.
    if (session->readBuffer == nullptr) {
        session->readBuffer = static_cast<char*>(std::malloc(kDataReadSize));
        if (session->readBuffer == nullptr) {
            CloseClient(connection, FALSE);
            return FALSE;
        }
    }
    session->ioState = ReadingData;
    resetOverlapped(&connection->Overlapped);
    ++session->outstanding;
    DWORD got = 0;
    if (SvcReadFile(SvcHandleFromFd(connection->Sock), session->readBuffer, kDataReadSize, &got,
                    &connection->Overlapped) ||
        GetLastError() == ERROR_IO_PENDING)
        return TRUE;
    --session->outstanding;
    DWORD error = GetLastError();
    LogEvent(session, LOG_TYPE_ERR, connection->Logging.ErrorNetwork, kMsgReadDataFailed,
             {ClientText(connection), errorText(error).c_str()});
    session->ioState = NoneInProgress;
    CloseClient(connection, FALSE);
    return FALSE;
}

// Takes the session one step on from what ProtState says it was waiting for. It runs after a
// finished write, lookup or message and for each whole line. In each case the new state is set
// before the next operation, since PostCommandRead can come back here at once with a held line.
void RunProtocolStep(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    switch (session->ProtState) {
    case AwaitingResponseCompletion:
        // Checked once the last error's own reply has gone out, so the client gets that reply and
        // then the 421. SendReply does the counting, for 500 to 504 only.
        if (session->protocolErrors >= kErrorLimit) {
            std::string text = std::string(session->LocalDomain) + " Too many errors, closing";
            FormatSmtpReply(session, 421, 7, 0, text.c_str());
            session->ProtState = AwaitingQuitResponseCompletion;
            SendReply(connection);
            return;
        }
        session->ProtState = AwaitingCommand;
        PostCommandRead(connection, TRUE);
        return;
    case AwaitingDataCompletion:
        session->afterData = true;
        FinishMessage(connection);
        return;
    case AwaitingIntermediateCompletion:
        session->ProtState = AwaitingDataCompletion;
        BeginData(session);
        session->deadlineFrom = now();
        session->dataSinceDeadline = 0;
        // A client may send the message without waiting for the 354. Those bytes are message text,
        // so they are swapped out of pendingInput and fed as data; what follows the end of the
        // message goes back as commands.
        if (!session->pendingInput.empty()) {
            std::string early;
            early.swap(session->pendingInput);
            size_t used = FeedData(session, early.data(), early.size());
            if (session->data.ended) {
                session->pendingInput = early.substr(used);
                session->afterData = true;
                FinishMessage(connection);
                return;
            }
        }
        PostDataRead(connection);
        return;
    case AwaitingCommand: {
        // Read and cleared together, so only the first line after a message can be skipped as a
        // stray CR LF.
        bool afterData = session->afterData;
        session->afterData = false;
        // Must come before the empty-line test: an overlong line also has a ReqLength of 0 and
        // would be passed over without its 500.
        if (session->lineTooLong) {
            refuseLongLine(connection);
            return;
        }
        // The CR LF that some clients send right after the end-of-data line
        // is no command: answering it would put every later reply one late.
        if (afterData &&
            (session->ReqLength == 0 || (session->ReqLength == 1 && session->Request[0] == '\r'))) {
            PostCommandRead(connection, TRUE);
            return;
        }
        DispatchLine(connection);
        return;
    }
    case AwaitingQuitResponseCompletion:
        CloseClient(connection, TRUE);
        return;
    case AwaitingDnsReverseLookup:
        ReverseLookupAnswer(connection);
        return;
    case AwaitingRblLookup:
        RblLookupAnswer(connection);
        return;
    case AwaitingReturnPathLookup1:
    case AwaitingReturnPathLookup2:
        ReturnPathAnswer(connection, session->ProtState == AwaitingReturnPathLookup2);
        return;
    case AwaitingServerAuthChallengeCompletion:
        // Set before the read, so that PostCommandRead marks the coming answer as secret.
        session->ProtState = AwaitingClientAuthResponse;
        PostCommandRead(connection, TRUE);
        return;
    case AwaitingClientAuthResponse:
        if (session->lineTooLong) {
            refuseLongLine(connection);
            return;
        }
        DispatchLine(connection);
        return;
    // Nothing to do here: handleCompletion closes a timed-out session itself.
    case TimedOut:
        return;
    default:
        CloseClient(connection, FALSE);
        return;
    }
}

// Drops the current mail transaction and any AUTH exchange but keeps the connection. It runs for
// RSET, for a refused DATA and again on closing, so what it frees is cleared as well and a second
// run does not free it twice.
void ResetTransaction(Session* session) {
    CleanupFilters(session, session->connection->Sock);
    RcpFreeMessageInfo(&session->Message);
    std::memset(&session->Message, 0, sizeof session->Message);
    session->Message.Size = MESSAGE_INFO_SIZE;
    session->DeclaredSize = 0;
    session->RcvdMail = FALSE;
    while (RecipientNode* node = session->Recipients) {
        session->Recipients = node->Next;
        RcpFreeRecipientInfo(&node->Info);
        std::free(node);
    }
    EndData(session);
    // A file still named here is deleted, so code that wants to keep the message file must clear
    // MessageFileName first.
    if (session->MessageFileName[0] != '\0') {
        unlink(session->MessageFileName);
        session->MessageFileName[0] = '\0';
    }
    std::free(session->AuthParameter);
    session->AuthParameter = nullptr;
    session->recipientKeys.clear();
    session->recipientCount = 0;
    AsyncDnsAccessClose(static_cast<AsyncDnsRequest*>(session->DnsRequest));
    session->DnsRequest = nullptr;
    EndAuthExchange(session);
}

// Ends the connection but does not free the session, so callers may still use it afterwards.
// finishIfDone frees it once outstanding is 0. Only the first call has an effect, and its graceful
// value decides the log entry and the kind of close.
void CloseClient(ClientConnection* connection, BOOL graceful) {
    Session* session = sessionOf(connection);
    if (session->closing)
        return;
    session->closing = true;
    if (session->Log != nullptr) {
        std::string when = LocalTimeText(connection);
        LogEvent(session, LOG_TYPE_OPR, connection->Logging.OperationNetworkConnection,
                 graceful ? kMsgCallCompleted : kMsgCallAborted,
                 {ClientText(connection), when.c_str()});
        XLogCloseRecord(session->Log);
        session->Log = nullptr;
    }
    // Comes before the socket is taken out of the connection, because CleanupFilters is given
    // Sock.
    ResetTransaction(session);
    HookCloseConnection(static_cast<uintptr_t*>(session->HookHandle));
    session->HookHandle = nullptr;
    // Taken atomically: the connection gate's sweep reads it meanwhile.
    SOCKET sock = __atomic_exchange_n(&connection->Sock, INVALID_SOCKET, __ATOMIC_ACQ_REL);
    if (sock != INVALID_SOCKET) {
        if (!graceful) {
            // A reset, not an orderly close: the client is not waiting for one.
            linger off{1, 0};
            setsockopt(sock, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        }
        // Pending operations complete as cancelled; the last one frees the session.
        SvcCloseSocket(sock);
    }
}

// Takes the guard locked and releases it on both paths. The mutex is part of the session, so it
// must be unlocked before the session is deleted, and the caller's guard must not touch it
// afterwards. A scan that locks the session between the unlock and the unlinking sees closing and
// moves on.
void finishIfDone(Session* session, std::unique_lock<std::mutex>& guard) {
    if (!session->closing || session->outstanding > 0) {
        guard.unlock();
        return;
    }
    ClientConnection* connection = session->connection;
    guard.unlock();
    // Unlinking waits for an idle scan that may be looking at the session.
    UnlinkConnection(connection);
    connection->pProtocolInfo = nullptr;
    freeSession(session);
    FreeClientConnection(connection);
    CountSmtpActiveConnection(FALSE);
}

// Sends the reply already in Response, after TarPit seconds if that is not 0. During the wait no
// read is posted, so the client's next command is not taken up and the idle scan passes the
// session by.
void SendRcptReply(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    if (connection->TarPit == 0) {
        SendReply(connection);
        return;
    }
    resetOverlapped(&session->timerOverlapped);
    ++session->outstanding;
    if (ScheduleTimerCallback(connection->TarPit, replyTimerCallback, connection, 0)) {
        // Setting the flag after scheduling is sound only while the caller holds session->lock:
        // the worker needs that lock before it can look at the flags.
        session->tarPitTimer = true;
        CountDelayedConnection(TRUE);
        CountConnectionSlowdown(TRUE);
        return;
    }
    --session->outstanding;
    // Without a timer the prepared reply is not sent undelayed: the transaction is dropped and a
    // 451 replaces it.
    ResetTransaction(session);
    FormatSmtpReply(session, 451, 7, 0, "Requested action aborted - local error in processing");
    SendReply(connection);
}

void SendAuthFailureReply(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    // Time already spent on the line counts towards the delay. With a delay of 3000 ms, for
    // example, and 700 ms used, 2300 ms are left to wait; the test below keeps the subtraction
    // from going under zero.
    ULONGLONG elapsed = GetTickCount64() - session->lineArrived;
    if (elapsed >= kAuthFailureDelayMs) {
        SendReply(connection);
        return;
    }
    LONG seconds = TimerSecondsNotBefore(kAuthFailureDelayMs - elapsed);
    resetOverlapped(&session->timerOverlapped);
    ++session->outstanding;
    if (ScheduleTimerCallback(seconds, replyTimerCallback, connection, 0)) {
        session->authDelayTimer = true;
        return;
    }
    --session->outstanding;
    // Answered early, a guess would cost nothing: the connection goes instead.
    CloseClient(connection, FALSE);
}

// TRUE means HandleAuth will run again from the timer's completion, so the caller must leave
// without replying or reading. FALSE means nothing is pending and the caller has to finish the
// command itself.
BOOL RunAuthAgainAfter(ClientConnection* connection, DWORD ms) {
    Session* session = sessionOf(connection);
    resetOverlapped(&session->timerOverlapped);
    ++session->outstanding;
    if (ScheduleTimerCallback(TimerSecondsNotBefore(ms), replyTimerCallback, connection, 0)) {
        session->penaltyTimer = true;
        return TRUE;
    }
    --session->outstanding;
    return FALSE;
}

// Every 10 s: a client whose command line, or data line, is not whole
// IdleTimeout seconds after it began gets 421 and is closed; bytes trickled
// in meanwhile do not count.
void IdleScanCallback(LONG, void* record, DWORD) {
    auto* server = static_cast<ServerHandle*>(record);
    uint64_t limit = IdleTimeoutSeconds.load();
    uint64_t current = now();
    LockConnectionList();
    for (ClientConnection* connection = GetConnectionListHead(); connection != nullptr;
         connection = connection->Next) {
        Session* session = sessionOf(connection);
        if (session == nullptr)
            continue;
        // A worker holding the session is busy with it, so it is not idle.
        std::unique_lock guard(session->lock, std::try_to_lock);
        if (!guard.owns_lock() || session->closing || session->ProtState == TimedOut)
            continue;
        if (session->ioState != ReadingRequest && session->ioState != ReadingData)
            continue;
        // With deadlineFrom at 1000 and a limit of 300, a scan at 1299 passes the session by and
        // one at 1300 closes it.
        if (current < session->deadlineFrom + limit)
            continue;
        LogEvent(session, LOG_TYPE_OPR, connection->Logging.OperationNetworkConnection,
                 kMsgIdleDisconnect, {connection->RemoteAddr, connection->ClientName});
        // Must be set before SendReply, which picks timeoutOverlapped by it. The pending read
        // still counts in outstanding, so the session cannot be freed during the scan, even if the
        // send fails and closes it.
        session->ProtState = TimedOut;
        FormatSmtpReply(session, 421, 7, 0, "Timeout on incoming connection.");
        SendReply(connection);
    }
    UnlockConnectionList();
    // The timer is set for one run at a time and only after the scan is done, so a slow scan does
    // not overlap the next.
    if (!ScheduleTimerCallback(10, IdleScanCallback, server, 0))
        LogServiceError(server, kMsgTimerFailed, nullptr, nullptr);
}

} // namespace intakegate

using namespace intakegate;

// Takes completions off the port until the server stops. Each one is handled under its session's
// lock, so several workers can share the port while one session's steps run one after another.
void CompletionWorkerThread(HANDLE port) {
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED overlapped = nullptr;
        BOOL ok = SvcGetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
        if (ServerStopping)
            return;
        auto* connection = reinterpret_cast<ClientConnection*>(key);
        // Without a key and an OVERLAPPED there is no session operation to count. A failed
        // operation does have both and goes on below with ok FALSE.
        if (connection == nullptr || overlapped == nullptr) {
            if (!ok && GetLastError() == ERROR_ABANDONED_WAIT_0)
                return;
            continue;
        }
        // An outstanding operation keeps the session: this completion is one.
        Session* session = sessionOf(connection);
        if (session == nullptr)
            continue;
        std::unique_lock guard(session->lock);
        // Taken off first, and for a closing session too: the cancelled operations are only
        // counted down here, and the one that reaches 0 lets finishIfDone free the session.
        --session->outstanding;
        {
            // One snapshot of the settings for each command's lookups.
            MvRegReadGroup reads;
            if (!session->closing)
                handleCompletion(connection, session, ok, bytes, overlapped, port);
        }
        finishIfDone(session, guard);
    }
}
