// The end of the data and the durable hand-off through the spool writer:
// message file, recipient file, publication under the queue's lock, and
// IncomingMailCmd.
//
// The writer's order (postkit_spool.h) keeps every acknowledged message: the
// ".MSG" and the ".RCO" are written and synced together; the ".RCO" becomes
// ".RCP" without replacing, under the queue's directory lock; the folder is
// synced; only then the 250. Sessions that end their data at the same moment
// are committed as one group (one lock, one folder sync for all of them). With IncomingMailCmd the
// 250 follows the folder's sync of the held files, and the command's thread publishes after the
// command. What a crash leaves is published or removed by the next start (recovery.cpp).
#include "services/intakegate/intakegate.h"
#include "services/intakegate/messages.h"

#include "basekit.h"
#include "platform/disk_full.h"
#include "services/framework/command_runner.h"
#include "services/framework/command_template.h"
#include "services/framework/service_config.h"
#include "services/framework/svc_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <unistd.h>

namespace intakegate {

namespace {

constexpr DWORD kIdWaitMs = 1000;
constexpr DWORD kPublishLockWaitMs = 20000;
// IncomingMailCmdTimeout when not set (seconds).
constexpr DWORD kCommandTimeoutSeconds = 600;

std::string withExtension(const std::string& path, const char* extension) {
    size_t dot = path.rfind('.');
    return (dot == std::string::npos ? path : path.substr(0, dot)) + extension;
}

void finish(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    ResetTransaction(session);
    HookEvent(session, SMTP_HOOK_FINAL_REPLY, "");
    session->ProtState = AwaitingResponseCompletion;
    SendReply(connection);
}

// The reply to a message its queue files could not hold: one past the file
// system's size limit never fits (552); a full disk or a used-up quota may
// have room later (452).
void refuseUnstored(Session* session, DWORD error) {
    if (ClassifyDiskError(error) == MV_DISK_FILE_TOO_LARGE)
        FormatSmtpReply(session, 552, 3, 4, "Message too large for the mail system's file system");
    else
        FormatSmtpReply(session, 452, 3, 0, "Cannot write message to disk");
}

// Begins the message's files in the queue; null with the 452 reply set.
SpoolMessage* beginQueueMessage(Session* session) {
    session->MessageFileName[0] = '\0';
    if (session->QueueDirectory == nullptr) {
        FormatSmtpReply(session, 452, 3, 0, "No directory available for your message");
        return nullptr;
    }
    SpoolMessage* message =
        SpoolBeginMessage(session->QueueDirectory, ".MSG", ".RCP", SPOOL_RESERVED_IDS, kIdWaitMs);
    if (message == nullptr) {
        FormatSmtpReply(session, 452, 3, 0, "Cannot create file for your message");
        return nullptr;
    }
    std::snprintf(session->MessageFileName, sizeof session->MessageFileName, "%s",
                  SpoolMessagePath(message, SPOOL_PATH_MESSAGE));
    std::snprintf(session->Message.MessageId, sizeof session->Message.MessageId, "%s@%s",
                  SpoolMessageId(message), session->connection->LocalHostName);
    return message;
}

// Ends the session's part in the message: the writer removes its files
// unless it was committed or is held (kept for the command's thread).
void endQueueMessage(Session* session, SpoolMessage* message, bool discard) {
    SpoolEndMessage(message, discard ? TRUE : FALSE);
    session->MessageFileName[0] = '\0';
}

// Writes the recipient file's blocks; false with the 452 reply set.
bool writeRecipientFile(Session* session, SpoolMessage* message) {
    if (!SpoolBeginRecipients(message)) {
        FormatSmtpReply(session, 452, 3, 0, "Cannot create recipients file for your message");
        return false;
    }
    int fd = SpoolRecipientFile(message);
    const char* failure = nullptr;
    session->Message.Size = MESSAGE_INFO_SIZE;
    if (!RcpWriteMessageInfo(fd, &session->Message))
        failure = "I/O error writing message information";
    for (RecipientNode* node = session->Recipients; failure == nullptr && node != nullptr;
         node = node->Next) {
        node->Info.Size = RECIPIENT_INFO_SIZE;
        if (!RcpWriteRecipientInfo(fd, &node->Info))
            failure = "I/O error writing recipient information";
    }
    if (failure == nullptr)
        return true;
    LogEvent(session, LOG_TYPE_ERR, session->connection->Logging.ErrorFile, kMsgMessageFileFailed,
             {SpoolMessagePath(message, SPOOL_PATH_HELD), session->Message.ReturnPath});
    FormatSmtpReply(session, 452, 3, 0, failure);
    return false;
}

// Publishes a message whose files are written (or held): under the queue's
// lock, whose time-out is logged and does not stop the rename. Logs under
// flag into record.
bool publishQueueMessage(SpoolMessage* message, LogRecord* record, DWORD flag,
                         SpoolCommitResult* result) {
    BOOL published =
        SpoolCommitMessages(&message, 1, SPOOL_COMMIT_GROUP, kPublishLockWaitMs, result);
    DWORD error = GetLastError();
    int system = errno;
    if (result->LockError != 0) {
        std::string held = SpoolMessagePath(message, SPOOL_PATH_HELD);
        std::string directory = held.substr(0, held.rfind('/'));
        std::string code = std::to_string(static_cast<long>(result->LockError));
        XLogAppendToRecord(LOG_TYPE_ERR, record, flag, kMsgLockDirectoryFailed, 2,
                           directory.c_str(), code.c_str());
    }
    if (!published && result->Step == SPOOL_STEP_PUBLISH) {
        std::string code = std::to_string(static_cast<long>(error));
        XLogAppendToRecord(LOG_TYPE_ERR, record, flag, kMsgRenameFailed, 3,
                           SpoolMessagePath(message, SPOOL_PATH_HELD),
                           SpoolMessagePath(message, SPOOL_PATH_RECIPIENTS), code.c_str());
    }
    SetLastError(error);
    errno = system;
    return published != FALSE;
}

struct CommandBlock {
    ServerHandle* server;
    std::string command;
    SpoolMessage* message; // held; the thread publishes and ends it
};

// How long IncomingMailCmd may run, read for each run so that a change takes
// effect at once.
int64_t commandTimeoutMs(ServerHandle* server) {
    DWORD seconds = 0;
    if (!GetDwordProperty(server, kServiceName, "IncomingMailCmdTimeout", &seconds) || seconds == 0)
        seconds = kCommandTimeoutSeconds;
    return static_cast<int64_t>(seconds) * 1000;
}

void runIncomingMailCommand(CommandBlock block) {
    DWORD general = 0, file = 0;
    GetLoggingFlag(block.server, "ErrorGeneral", &general);
    GetLoggingFlag(block.server, "ErrorFile", &file);
    LogRecord* record =
        general != 0 || file != 0 ? XLogOpenRecord(block.server, kServiceName) : nullptr;
    std::string held = SpoolMessagePath(block.message, SPOOL_PATH_HELD);
    std::string refusal;
    std::string line = ExpandIncomingMailCmd(block.command.c_str(), held.c_str(), &refusal);
    if (line.empty()) {
        // ERROR_INVALID_DATA: a template whose quoting the builder could not
        // follow. The message is published all the same, so the log says
        // which setting and why, and that the mail went on unfiltered.
        std::string error = std::to_string(GetLastError());
        if (!refusal.empty())
            error += " (IncomingMailCmd refused, " + refusal +
                     "; nothing was run and the message was queued as received)";
        XLogAppendToRecord(LOG_TYPE_ERR, record, general, kMsgCommandLineFailed, 3,
                           block.command.c_str(), held.c_str(), error.c_str());
    } else {
        int64_t timeoutMs = commandTimeoutMs(block.server);
        ShellResult result;
        if (!RunShellCommandSplit(line, nullptr, STDOUT_FILENO, STDERR_FILENO, timeoutMs,
                                  &result)) {
            std::string reason = ShellStartFailure(result.Error);
            XLogAppendToRecord(LOG_TYPE_ERR, record, general, kMsgCommandRunFailed, 2, line.c_str(),
                               reason.c_str());
        } else if (result.TimedOut) {
            // A hung command holds back its message's publication no longer.
            std::string reason = "no end after " + std::to_string(timeoutMs / 1000) +
                                 " seconds; its process group was killed";
            XLogAppendToRecord(LOG_TYPE_ERR, record, general, kMsgCommandRunFailed, 2, line.c_str(),
                               reason.c_str());
        }
    }
    SpoolCommitResult result{};
    publishQueueMessage(block.message, record, file, &result);
    // Unpublished, the message stays held for the next start's recovery.
    SpoolEndMessage(block.message, FALSE);
    XLogCloseRecord(record);
}

// Commits the written message; false with the 452 reply set. With
// IncomingMailCmd the message is held and handed to the command's thread.
bool commitQueueMessage(ClientConnection* connection, SpoolMessage*& message) {
    Session* session = sessionOf(connection);
    SpoolCommitResult result{};
    bool withCommand = session->IncomingMailCmd != nullptr;
    // The commit waits on the disk: other sessions run meanwhile and join
    // its group.
    SvcBlockingCall();
    BOOL committed =
        withCommand
            ? SpoolCommitMessages(&message, 1, SPOOL_COMMIT_HOLD | SPOOL_COMMIT_GROUP, 0, &result)
            : publishQueueMessage(message, session->Log, connection->Logging.ErrorFile, &result);
    if (!committed && result.Step == SPOOL_STEP_SYNC) {
        LogEvent(session, LOG_TYPE_ERR, connection->Logging.ErrorFile, kMsgWriteDataFailed,
                 {session->MessageFileName, std::to_string(errno).c_str()});
        FormatSmtpReply(session, 452, 3, 0, "Cannot write message to disk");
        return false;
    }
    if (!withCommand) {
        if (!committed)
            FormatSmtpReply(session, 452, 3, 0, "I/O error storing recipient information");
        return committed != FALSE;
    }
    // Both files are on disk before the reply; the command's thread
    // publishes, and the next start does if the process dies first.
    bool started = committed != FALSE;
    if (started) {
        try {
            std::thread(runIncomingMailCommand,
                        CommandBlock{connection->Server, session->IncomingMailCmd, message})
                .detach();
            message = nullptr;
        } catch (...) {
            started = false;
        }
    }
    if (!started) {
        LogEvent(session, LOG_TYPE_ERR, connection->Logging.ErrorGeneral, kMsgThreadFailed,
                 {"RunIncomingMailCommand",
                  std::to_string(static_cast<long>(ERROR_NOT_ENOUGH_MEMORY)).c_str()});
        FormatSmtpReply(session, 452, 3, 0, "Could not create thread");
    }
    return started;
}

} // namespace

std::string ExpandIncomingMailCmd(const char* command, const char* recipientPath,
                                  std::string* refusal) {
    std::string rco = recipientPath;
    return ExpandCommandTemplate(command, {{'r', rco}, {'m', withExtension(rco, ".MSG")}}, refusal);
}

void FinishMessage(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    DataStream& data = session->data;
    std::free(session->readBuffer);
    session->readBuffer = nullptr;
    if (data.stored <= 3) {
        FormatSmtpReply(session, 554, 6, 0, "Message is empty");
        return finish(connection);
    }
    session->MessageSize = data.stored;
    session->Message.ArrivalDate = static_cast<DWORD>(std::time(nullptr));
    CountMessageReceived();
    AddBytesReceived(data.stored);
    if (data.tooLarge) {
        std::string text = "Message exceeds " + std::to_string(session->MaxMessageSize) + " bytes";
        FormatSmtpReply(session, 552, 3, 4, text.c_str());
        return finish(connection);
    }
    FlushData(session);
    if (data.spillFailed) {
        refuseUnstored(session, data.spillError);
        return finish(connection);
    }
    session->Response[0] = '\0';
    int number = 0;
    if (!CheckMessage(&number, session, connection->Sock)) {
        // A filter's own reply line is sent as it left it, terminated.
        session->Response[SMTP_RESPONSE_SIZE - 1] = '\0';
        size_t length = std::strlen(session->Response);
        if (length == 0) {
            std::string text = "Filtered out by Filter " + std::to_string(number);
            FormatSmtpReply(session, 551, 7, 1, text.c_str());
        } else if (length < 2 || std::strcmp(session->Response + length - 2, "\r\n") != 0) {
            AppendReply(session, "\r\n");
        }
        return finish(connection);
    }
    HexDumpMessageData(connection);
    size_t headerLength = HeaderSectionLength(data.memory);
    std::string header = data.memory.substr(0, headerLength);
    if (CountHeaderLines(header, "Received:") >= 20) {
        FormatSmtpReply(session, 554, 4, 0, "Too many Received: headers");
        return finish(connection);
    }
    SpoolMessage* message = beginQueueMessage(session);
    if (message == nullptr)
        return finish(connection);
    std::string trace = BuildTraceHeaders(connection, header);
    // A hook may refuse the message by leaving a reply.
    session->Response[0] = '\0';
    HookEvent(session, SMTP_HOOK_MESSAGE, "");
    if (session->Response[0] != '\0') {
        endQueueMessage(session, message, true);
        return finish(connection);
    }
    std::string client = IsCleanText(connection->ClientName) ? connection->ClientName : "";
    std::string mta = std::string(session->HeloName) + " (" +
                      (client.empty() ? "unverified" : client) + " [" + connection->RemoteAddr +
                      "])";
    if (session->Message.ReceivedFromMta != nullptr)
        GlobalFree(session->Message.ReceivedFromMta);
    session->Message.ReceivedFromMta = DuplicateString(mta.c_str());
    if (session->HookHandle != nullptr) {
        DataBlock block{nullptr, static_cast<DWORD>(data.memory.size()),
                        static_cast<DWORD>(data.memory.size()), data.memory.data()};
        HookMessageReceived(static_cast<uintptr_t*>(session->HookHandle), &session->Message,
                            session->Recipients, &block);
    }
    // The trace lines, the (rewritten) header section, the rest of what is
    // held in memory, then the part spilled to the queue's unnamed file.
    const std::string& memory = data.memory;
    bool ok =
        SpoolAppendMessage(message, trace.data(), trace.size()) &&
        SpoolAppendMessage(message, header.data(), header.size()) &&
        SpoolAppendMessage(message, memory.data() + headerLength, memory.size() - headerLength);
    if (ok && data.spillFd >= 0)
        ok = ::lseek(data.spillFd, 0, SEEK_SET) == 0 &&
             SpoolAppendMessageFile(message, data.spillFd, data.spilled);
    int writeErrno = errno;
    DWORD writeError = GetLastError();
    EndData(session);
    if (!ok) {
        LogEvent(session, LOG_TYPE_ERR, connection->Logging.ErrorFile, kMsgWriteDataFailed,
                 {session->MessageFileName, std::to_string(writeErrno).c_str()});
        endQueueMessage(session, message, true);
        refuseUnstored(session, writeError);
        return finish(connection);
    }
    if (!writeRecipientFile(session, message) || !commitQueueMessage(connection, message)) {
        endQueueMessage(session, message, true);
        return finish(connection);
    }
    FormatSmtpReply(session, 250, 0, 0, "Message received OK");
    session->protocolErrors = 0; // the error limit counts errors without mail taken
    LogMessageSummary(connection);
    // Committed, or held by the command's thread (then null here): kept.
    endQueueMessage(session, message, false);
    finish(connection);
}

// The received data, 16 bytes a line, into the daily text log only. The
// record is held in memory until the connection ends, so the dump covers the
// part of the message kept in memory (its first MiB).
void HexDumpMessageData(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    if ((connection->Logging.OperationReceivedData & LOG_DEST_FILE) == 0)
        return;
    const std::string& bytes = session->data.memory;
    char line[BK_HEX_DUMP_LINE_SIZE];
    for (size_t at = 0; at < bytes.size(); at += 16) {
        DWORD count = static_cast<DWORD>(std::min<size_t>(16, bytes.size() - at));
        FormatHexDumpLine(bytes.data() + at, count, line);
        XLogAppendToRecord(LOG_TYPE_OPR, session->Log, LOG_DEST_FILE, 0, 2, "%1", line);
    }
    XLogAppendToRecord(LOG_TYPE_OPR, session->Log, LOG_DEST_FILE, 0, 1, "\r\n");
}

void LogMessageSummary(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    DWORD flag = connection->Logging.OperationReceivedSummary;
    if (flag == 0)
        return;
    std::string recipients;
    for (RecipientNode* node = session->Recipients; node != nullptr; node = node->Next) {
        if (!recipients.empty())
            recipients += ", ";
        recipients += node->Info.Recipient;
    }
    std::string when = LocalTimeText(connection);
    std::string size = std::to_string(session->MessageSize);
    const char* client = connection->ClientName[0] != '\0' ? connection->ClientName : "unverified";
    const char* from = session->Message.ReturnPath[0] != '\0' ? session->Message.ReturnPath : "-";
    LogEvent(session, LOG_TYPE_OPR, flag, kMsgMessageReceived,
             {session->Message.MessageId, when.c_str(), connection->RemoteAddr, client, from,
              recipients.c_str(), size.c_str(), session->HeloName});
}

} // namespace intakegate
