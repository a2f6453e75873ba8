// The end of the data and the durable hand-off: message file, recipient
// file, publication under the queue's lock, and IncomingMailCmd.
//
// Order, so that a crash at any moment loses no acknowledged message and the
// delivery agent never sees a ".RCP" without its whole ".MSG": write the
// ".MSG" and the ".RCO"; fsync both (their writebacks started together);
// rename the ".RCO" to ".RCP" without replacing, under the queue's directory
// lock; fsync the folder (a sync shared with the sessions publishing at the
// same time, begun after this rename); only then reply 250. A ".RCO" left by
// a crash is checked (whole, and its ".MSG" ends with the end-of-data line)
// and published, or removed, by the next start.
#include "services/intakegate/intakegate.h"
#include "services/intakegate/messages.h"

#include "basekit.h"
#include "services/framework/command_template.h"
#include "services/framework/service_config.h"
#include "platform/fd_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

extern char** environ;

namespace intakegate {

namespace {

bool copySpill(int from, int to, ULONGLONG count) {
    off_t offset = 0;
    char buffer[65536];
    while (count > 0) {
        size_t want = count < sizeof buffer ? static_cast<size_t>(count) : sizeof buffer;
        ssize_t n = ::pread(from, buffer, want, offset);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        if (!MvWriteAll(to, buffer, static_cast<size_t>(n)))
            return false;
        offset += n;
        count -= static_cast<ULONGLONG>(n);
    }
    return true;
}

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

// Message ids come from the shared counter in blocks, so one durable
// counter step serves many messages; ids of a block not used are skipped.
class IdPool {
  public:
    bool take(char* id, size_t size) {
        std::lock_guard guard(lock_);
        if (left_ == 0) {
            DWORD first = 0;
            if (!ReserveUniqueMsgIds(kBlock, &first, 1000))
                return false;
            next_ = first;
            left_ = kBlock;
        }
        std::snprintf(id, size, "B%10.10u", static_cast<unsigned>(next_++));
        --left_;
        return true;
    }

  private:
    static constexpr DWORD kBlock = 32;
    std::mutex lock_;
    DWORD next_ = 0;
    DWORD left_ = 0;
};

IdPool idPool;

bool createMessageFile(Session* session, int* fd) {
    session->MessageFileName[0] = '\0';
    if (session->QueueDirectory == nullptr) {
        FormatSmtpReply(session, 452, 3, 0, "No directory available for your message");
        return false;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        char id[UNIQUE_MSG_ID_SIZE] = {};
        if (!idPool.take(id, sizeof id))
            continue;
        // A recipient file made outside the id counter would refuse this
        // message's publication: its id is passed over.
        const char* recipientFiles[] = {".RCP", ".RCO"};
        if (SpoolIdHasFile(session->QueueDirectory, id, recipientFiles, 2))
            continue;
        char path[MV_PATH_SIZE] = {};
        if (CreateEmptyMessageFile(session->QueueDirectory, id, ".MSG", fd, path, sizeof path)) {
            std::snprintf(session->MessageFileName, sizeof session->MessageFileName, "%s", path);
            std::snprintf(session->Message.MessageId, sizeof session->Message.MessageId, "%s@%s",
                          id, session->connection->LocalHostName);
            return true;
        }
    }
    FormatSmtpReply(session, 452, 3, 0, "Cannot create file for your message");
    return false;
}

void logFileError(Session* session, const std::string& path) {
    LogEvent(session, LOG_TYPE_ERR, session->connection->Logging.ErrorFile, kMsgMessageFileFailed,
             {path.c_str(), session->Message.ReturnPath});
}

struct CommandBlock {
    ServerHandle* server;
    std::string command;
    std::string recipientPath;
};

std::string reasonText(int error) {
    switch (error) {
    case E2BIG:
        return "arg list too big";
    case ENOENT:
        return "command-line interpreter missing";
    case EACCES:
    case ENOEXEC:
        return "command-line interpreter not executable";
    case ENOMEM:
        return "insufficient memory";
    default:
        return std::to_string(error);
    }
}

void runIncomingMailCommand(CommandBlock block) {
    DWORD general = 0, file = 0;
    GetLoggingFlag(block.server, "ErrorGeneral", &general);
    GetLoggingFlag(block.server, "ErrorFile", &file);
    LogRecord* record =
        general != 0 || file != 0 ? XLogOpenRecord(block.server, kServiceName) : nullptr;
    std::string line = ExpandIncomingMailCmd(block.command.c_str(), block.recipientPath.c_str());
    if (line.empty()) {
        XLogAppendToRecord(LOG_TYPE_ERR, record, general, kMsgCommandLineFailed, 3,
                           block.command.c_str(), block.recipientPath.c_str(), "0");
    } else {
        pid_t child = 0;
        char shell[] = "/bin/sh";
        char flag[] = "-c";
        char* argv[] = {shell, flag, line.data(), nullptr};
        int error = posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ);
        if (error != 0) {
            std::string reason = reasonText(error);
            XLogAppendToRecord(LOG_TYPE_ERR, record, general, kMsgCommandRunFailed, 2, line.c_str(),
                               reason.c_str());
        } else {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    PublishRecipientFile(block.recipientPath.c_str(), record, file);
    XLogCloseRecord(record);
}

// Writes the recipient file and leaves it open in *file for the caller's
// flush; false with the 452 reply set and the file removed.
bool writeRecipientFile(Session* session, std::string* path, int* file) {
    *path = withExtension(session->MessageFileName, ".RCO");
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        FormatSmtpReply(session, 452, 3, 0, "Cannot create recipients file for your message");
        return false;
    }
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
    if (failure != nullptr) {
        ::close(fd);
        logFileError(session, *path);
        FormatSmtpReply(session, 452, 3, 0, failure);
        ::unlink(path->c_str());
        return false;
    }
    *file = fd;
    return true;
}

// The queue directories' LockDir mutexes, opened once and kept for the
// process's life: a message then takes its directory's lock without creating
// the named object again. Null when it cannot be opened; the caller then
// takes LockDir's own way.
HANDLE queueDirLock(const std::string& directory) {
    static std::mutex guard;
    static auto* opened = new std::unordered_map<std::string, HANDLE>();
    std::lock_guard<std::mutex> hold(guard);
    auto found = opened->find(directory);
    if (found != opened->end())
        return found->second;
    HANDLE mutex = OpenDirLock(directory.c_str());
    if (mutex != nullptr)
        opened->emplace(directory, mutex);
    return mutex;
}

} // namespace

std::string ExpandIncomingMailCmd(const char* command, const char* recipientPath) {
    std::string rco = recipientPath;
    return ExpandCommandTemplate(command, {{'r', rco}, {'m', withExtension(rco, ".MSG")}});
}

BOOL PublishRecipientFile(const char* path, LogRecord* record, DWORD flag) {
    std::string from = path;
    std::string directory = from.substr(0, from.rfind('/'));
    HANDLE kept = queueDirLock(directory);
    HANDLE lock = nullptr;
    bool locked = LockDirKept(kept, directory.c_str(), 20000, &lock) != FALSE;
    if (!locked) {
        std::string code = std::to_string(static_cast<long>(GetLastError()));
        XLogAppendToRecord(LOG_TYPE_ERR, record, flag, kMsgLockDirectoryFailed, 2,
                           directory.c_str(), code.c_str());
    }
    std::string to = withExtension(from, ".RCP");
    BOOL moved = SpoolPublishFile(from.c_str(), to.c_str());
    if (!moved) {
        std::string code = std::to_string(static_cast<long>(GetLastError()));
        XLogAppendToRecord(LOG_TYPE_ERR, record, flag, kMsgRenameFailed, 3, from.c_str(),
                           to.c_str(), code.c_str());
    }
    if (locked)
        UnlockDirKept(kept, directory.c_str(), lock);
    if (moved && !SpoolSyncDirectory(directory.c_str()))
        moved = FALSE;
    return moved;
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
    if (data.spillFailed) {
        FormatSmtpReply(session, 452, 3, 0, "Cannot write message to disk");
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
    int fd = -1;
    if (!createMessageFile(session, &fd))
        return finish(connection);
    std::string trace = BuildTraceHeaders(connection, header);
    // A hook may refuse the message by leaving a reply.
    session->Response[0] = '\0';
    HookEvent(session, SMTP_HOOK_MESSAGE, "");
    if (session->Response[0] != '\0') {
        ::close(fd);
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
    const std::string& memory = data.memory;
    iovec parts[3] = {
        {trace.data(), trace.size()},
        {header.data(), header.size()},
        {const_cast<char*>(memory.data()) + headerLength, memory.size() - headerLength}};
    bool ok = true;
    for (const iovec& part : parts)
        ok = ok && MvWriteAll(fd, static_cast<const char*>(part.iov_base), part.iov_len);
    if (ok && data.spillFd >= 0)
        ok = copySpill(data.spillFd, fd, data.spilled);
    EndData(session);
    if (!ok) {
        ::close(fd);
        LogEvent(session, LOG_TYPE_ERR, connection->Logging.ErrorFile, kMsgWriteDataFailed,
                 {session->MessageFileName, std::to_string(errno).c_str()});
        FormatSmtpReply(session, 452, 3, 0, "Cannot write message to disk");
        return finish(connection);
    }

    std::string recipientPath;
    int recipientFd = -1;
    if (!writeRecipientFile(session, &recipientPath, &recipientFd)) {
        ::close(fd);
        return finish(connection);
    }
    // Both files durable before either is published. Both writebacks start
    // before the first wait, so the two files' data go to disk together.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::sync_file_range(recipientFd, 0, 0, SYNC_FILE_RANGE_WRITE);
    bool synced = ::fsync(fd) == 0 && ::fsync(recipientFd) == 0;
    synced = ::close(fd) == 0 && synced;
    synced = ::close(recipientFd) == 0 && synced;
    if (!synced) {
        LogEvent(session, LOG_TYPE_ERR, connection->Logging.ErrorFile, kMsgWriteDataFailed,
                 {session->MessageFileName, std::to_string(errno).c_str()});
        ::unlink(recipientPath.c_str());
        FormatSmtpReply(session, 452, 3, 0, "Cannot write message to disk");
        return finish(connection);
    }
    if (session->IncomingMailCmd != nullptr) {
        // Both files are on disk before the reply; the command thread
        // publishes, and the next start does if the process dies first.
        std::string directory = recipientPath.substr(0, recipientPath.rfind('/'));
        bool started = SpoolSyncDirectory(directory.c_str()) != FALSE;
        if (started) {
            try {
                std::thread(
                    runIncomingMailCommand,
                    CommandBlock{connection->Server, session->IncomingMailCmd, recipientPath})
                    .detach();
            } catch (...) {
                started = false;
            }
        }
        if (!started) {
            LogEvent(session, LOG_TYPE_ERR, connection->Logging.ErrorGeneral, kMsgThreadFailed,
                     {"RunIncomingMailCommand",
                      std::to_string(static_cast<long>(ERROR_NOT_ENOUGH_MEMORY)).c_str()});
            ::unlink(recipientPath.c_str());
            FormatSmtpReply(session, 452, 3, 0, "Could not create thread");
            return finish(connection);
        }
    } else if (!PublishRecipientFile(recipientPath.c_str(), session->Log,
                                     connection->Logging.ErrorFile)) {
        ::unlink(recipientPath.c_str());
        FormatSmtpReply(session, 452, 3, 0, "I/O error storing recipient information");
        return finish(connection);
    }
    FormatSmtpReply(session, 250, 0, 0, "Message received OK");
    session->protocolErrors = 0; // the error limit counts errors without mail taken
    LogMessageSummary(connection);
    session->MessageFileName[0] = '\0'; // the reset keeps the file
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
