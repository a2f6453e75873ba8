// Queued-message records: reading, rewriting and deleting recipient files,
// the two directory scans, dead letters and small shared spool routines.
#include "services/outbearer/queue/records.h"
#include "services/outbearer/messages.h"
#include "services/outbearer/service.h"
#include "services/outbearer/spool_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>

#include "platform/disk_full.h"
#include "platform/fd_io.h"
#include "postkit_log.h"
#include "postkit_smtp.h"
#include "postkit_spool.h"
#include "realmhub.h"
#include "services/framework/service_config.h"

namespace outbearer {

namespace {

// Reads recipient files into QueuedMessage lists, passes them to handlers that mark recipients
// Done, and then deletes the file or writes back those who remain. ReadQueuedMessage and
// finishFile are the two ends of that path, and the scan routines join them around the handler.
// Two records keep finished mail from being delivered again: a marker file with the extension DEL
// beside a file that could not be deleted, and the unrecorded map for recipients whose file could
// not be rewritten. A message belongs to whoever read it until FreeQueuedMessage or
// FinishQueueFile takes it.
std::string markerOf(const std::string& path) {
    return WithExtension(path, "DEL");
}

// Recipients done whose queue file the disk had no room to rewrite, by the
// file's path: a later read of the file finds them done again, so they are
// not delivered twice while the process lives (a restart in between repeats
// them, as a kill before the rewrite does).
std::mutex unrecordedLock;
std::map<std::string, std::set<std::string>> unrecorded;

// Called once the file is deleted or rewritten; an entry left behind would mark recipients done in
// a later file of the same path.
void forgetUnrecorded(const std::string& path) {
    std::lock_guard guard(unrecordedLock);
    unrecorded.erase(path);
}

// Recipients are matched by their exact address text, so an address listed twice is marked done in
// both places.
void markUnrecorded(const std::string& path, QueuedMessage* message) {
    std::lock_guard guard(unrecordedLock);
    auto found = unrecorded.find(path);
    if (found == unrecorded.end())
        return;
    for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next)
        if (found->second.count(r->Recipient.Recipient) != 0)
            r->Done = true;
}

} // namespace

// The part of the id from the @ on is dropped, and a positive n becomes a suffix: id A17@host with
// n 2, extension .MSG and directory /q gives /q/A17-2.MSG, with n 0 /q/A17.MSG. The extension
// carries its own dot. An empty directory gives the bare file name.
std::string BuildQueueFilePath(const char* extension, const std::string& directory, const char* id,
                               int n) {
    std::string name = id;
    size_t at = name.find('@');
    if (at != std::string::npos)
        name.resize(at);
    if (n > 0)
        name += "-" + std::to_string(n);
    name += extension;
    return directory.empty() ? name : directory + "/" + name;
}

std::string BuildMessagePath(const std::string& directory, const char* id, int n) {
    return BuildQueueFilePath(".MSG", directory, id, n);
}

// Accepts null. Frees what the Rcp readers stored in each recipient and in the message, then the
// objects themselves, so no pointer into the message may be used afterwards.
void FreeQueuedMessage(QueuedMessage* message) {
    if (message == nullptr)
        return;
    for (QueuedRecipient* r = message->Recipients; r != nullptr;) {
        QueuedRecipient* next = r->Next;
        RcpFreeRecipientInfo(&r->Recipient);
        delete r;
        r = next;
    }
    RcpFreeMessageInfo(&message->Message);
    delete message;
}

// Returns a message the caller must free, or null with the last error set. A message without
// recipients is returned too; TakeQueueFile and ProcessQueueDirectory sort that case out.
QueuedMessage* ReadQueuedMessage(ServerHandle* server, const std::string& path) {
    if (IsMarkedUndeletable(path)) {
        // The file was finished earlier but could not be deleted. The delete is tried again, and
        // the file is reported as not found whatever comes of it, so its recipients are not
        // handled twice.
        DeleteSpoolFile(server, path);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    auto* message = new QueuedMessage;
    message->Server = server;
    message->Message.Size = MESSAGE_INFO_SIZE;
    if (!RcpReadMessageInfo(fd, &message->Message)) {
        // Kept aside because closing and freeing may change the last error before the caller reads
        // it.
        DWORD error = GetLastError();
        ::close(fd);
        FreeQueuedMessage(message);
        SetLastError(error);
        return nullptr;
    }
    for (;;) {
        auto* recipient = new QueuedRecipient;
        recipient->Recipient.Size = RECIPIENT_INFO_SIZE;
        if (!RcpReadRecipientInfo(fd, &recipient->Recipient)) {
            DWORD error = GetLastError();
            RcpFreeRecipientInfo(&recipient->Recipient);
            delete recipient;
            ::close(fd);
            // The end of the file is the regular way out of the loop. Any other error drops the
            // whole message, so a partly read recipient list is neither handled nor written back.
            if (error == ERROR_HANDLE_EOF) {
                markUnrecorded(path, message);
                return message;
            }
            FreeQueuedMessage(message);
            SetLastError(error);
            return nullptr;
        }
        // Put in at the front, so the list runs against the file's order: A, B, C is read as C, B,
        // A. RewriteRecipientFile writes in list order, so each rewrite turns the file's order
        // round.
        recipient->Next = message->Recipients;
        message->Recipients = recipient;
    }
}

BOOL RewriteRecipientFile(const std::string& path, QueuedMessage* message) {
    // A rewrite in place would leave a cut file on a crash: replaced whole.
    std::string temporary = WithExtension(path, "RCT");
    return MvReplaceFileWith(
        path.c_str(), temporary.c_str(), 0600,
        [](int fd, void* context) -> BOOL {
            // The lambda captures nothing and gets the message through the context pointer.
            auto* message = static_cast<QueuedMessage*>(context);
            bool ok = RcpWriteMessageInfo(fd, &message->Message);
            // Done recipients leave the list even when the write fails.
            QueuedRecipient** link = &message->Recipients;
            while (*link != nullptr) {
                QueuedRecipient* r = *link;
                if (r->Done) {
                    *link = r->Next;
                    RcpFreeRecipientInfo(&r->Recipient);
                    delete r;
                    continue;
                }
                // After the first failed write no more recipients are written, but the walk goes
                // on to take out the done ones.
                if (ok)
                    ok = RcpWriteRecipientInfo(fd, &r->Recipient);
                link = &r->Next;
            }
            return ok ? TRUE : FALSE;
        },
        message);
}

BOOL IsMarkedUndeletable(const std::string& path) {
    return FileExists(markerOf(path)) ? TRUE : FALSE;
}

// Returns TRUE when the file is gone, including when it was gone before; its marker and unrecorded
// entry go with it. On failure a marker is left for IsMarkedUndeletable, and the last error is the
// one from the delete.
BOOL DeleteSpoolFile(ServerHandle* server, const std::string& path) {
    std::string marker = markerOf(path);
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        ::unlink(marker.c_str());
        forgetUnrecorded(path);
        return TRUE;
    }
    DWORD error = SetLastErrorFromErrno();
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        LogApiError(server, ("CreateFile(" + marker + ")").c_str(), GetLastError());
    } else {
        std::string text = std::string(kServiceName) + " could not delete file\r\n  " + path +
                           "\r\ndue to system error " + std::to_string(error) +
                           ". Please delete the file manually.\r\n";
        // The marker works by existing, and its text is only for a person to read, so a failed
        // write is ignored.
        ssize_t ignored = ::write(fd, text.data(), text.size());
        (void)ignored;
        ::fsync(fd);
        ::close(fd);
    }
    SetLastError(error);
    return FALSE;
}

namespace {
// A dead letter waits for room in the spool (full, or its quota used up); a
// file past the size limit never fits, and a dead letter is only a record.
bool noRoom(DWORD error) {
    MvDiskErrorKind kind = ClassifyDiskError(error);
    return kind == MV_DISK_FULL || kind == MV_DISK_QUOTA;
}
} // namespace

// Copies the file to the dead directory and adds the reason in a TXT file beside it. FALSE means
// there was no room for one of the two, and the caller should keep the original and try again.
// Other failures do not stop it, and the result is still TRUE.
BOOL WriteDeadLetter(const std::string& path, const char* reason, ServerHandle* server,
                     LogRecord* record) {
    std::string dead = SpoolPaths.Dead;
    // A path of five characters or fewer counts as no dead directory: nothing is copied or logged,
    // and the caller may go on.
    if (dead.size() <= 5)
        return TRUE;
    std::string name = BaseName(path);
    if (!CopyFileNew(path, dead + "/" + name) && noRoom(GetLastError()))
        return FALSE;
    // Without a reason only the copy is made, with no text file and no log entry.
    if (reason == nullptr)
        return TRUE;
    std::string textPath = WithExtension(dead + "/" + name, "TXT");
    // Opened for appending, so a second reason for the same name follows the first.
    int fd = ::open(textPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && noRoom(Win32FromErrno(errno))) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    if (fd >= 0) {
        // The reason may hold line feeds of its own: every line ends in CR LF.
        std::string text = name + " is dead because:\n" + reason + "\n\n";
        std::string crlf;
        for (char c : text) {
            // A line feed that already has its carriage return gets no second one: "a\r\nb\n"
            // becomes "a\r\nb\r\n".
            if (c == '\n' && (crlf.empty() || crlf.back() != '\r'))
                crlf += '\r';
            crlf += c;
        }
        off_t before = ::lseek(fd, 0, SEEK_END);
        bool written = MvWriteAll(fd, crlf.data(), crlf.size());
        // A full disk or quota may show up only when the data is forced out, so a failed fsync
        // counts as a failed write.
        if (written && ::fsync(fd) != 0) {
            SetLastErrorFromErrno();
            written = false;
        }
        if (!written && noRoom(GetLastError())) {
            // Cut back, so the next try's reason does not follow a cut one.
            DWORD error = GetLastError();
            int cut = before >= 0 ? ::ftruncate(fd, before) : 0;
            (void)cut;
            ::close(fd);
            SetLastError(error);
            return FALSE;
        }
        ::close(fd);
    }
    DWORD flag = 0;
    if (server == nullptr || !GetLoggingFlag(server, "ErrorGeneral", &flag) || flag == 0)
        return TRUE;
    // A record passed in stays open for its owner; only one opened here is closed here.
    LogRecord* own = record == nullptr ? XLogOpenRecord(server, kServiceName) : record;
    XLogAppendToRecord(LOG_TYPE_ERR, own, flag, kMsgMessageDead, 2, path.c_str(), reason);
    if (record == nullptr)
        XLogCloseRecord(own);
    return TRUE;
}

namespace {

// After the handler: the file goes when every recipient is done, else the
// remaining ones are written back. 1 when the file is finished.
bool finishFile(ServerHandle* server, const std::string& path, QueuedMessage* message) {
    // Stays true for an empty list as well, so a file without recipients is deleted.
    bool allDone = true;
    for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next)
        if (!r->Done)
            allDone = false;
    if (allDone) {
        DeleteSpoolFile(server, path);
        return true;
    }
    // Collected before the rewrite, because RewriteRecipientFile frees the done recipients even
    // when it fails.
    std::set<std::string> done;
    for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next)
        if (r->Done)
            done.insert(r->Recipient.Recipient);
    if (RewriteRecipientFile(path, message)) {
        forgetUnrecorded(path);
        return false;
    }
    DWORD error = GetLastError();
    LogError(server, "ErrorFile", kMsgFileNotWritten, {path, message->Message.ReturnPath});
    // Whoever was done stays done, though the file still names them.
    if (ClassifyDiskError(error) != MV_DISK_OTHER && !done.empty()) {
        // Merged with names kept from earlier failed rewrites, so those are not lost when the
        // rewrite fails again.
        std::lock_guard guard(unrecordedLock);
        unrecorded[path].merge(done);
    }
    return false;
}

} // namespace

// Null means there is nothing to handle: the file could not be read, or it had no recipients and
// was deleted. Otherwise the caller owns the message and gives it to FinishQueueFile.
QueuedMessage* TakeQueueFile(ServerHandle* server, const std::string& path) {
    QueuedMessage* message = ReadQueuedMessage(server, path);
    if (message != nullptr && message->Recipients == nullptr) {
        FreeQueuedMessage(message);
        DeleteSpoolFile(server, path);
        return nullptr;
    }
    return message;
}

// Frees the message whatever the result. TRUE means that every recipient was done; FALSE that the
// file still has recipients to try.
BOOL FinishQueueFile(ServerHandle* server, const std::string& path, QueuedMessage* message) {
    BOOL result = finishFile(server, path, message) ? TRUE : FALSE;
    FreeQueuedMessage(message);
    return result;
}

// The handler reports through the Done marks it sets on recipients, and FinishQueueFile acts on
// them. A file that yields no message counts as finished.
BOOL ScanQueueFile(ServerHandle* server, const std::string& path, QueueHandler handler,
                   void* context1, void* context2) {
    QueuedMessage* message = TakeQueueFile(server, path);
    if (message == nullptr)
        return TRUE;
    handler(message, context1, context2);
    return FinishQueueFile(server, path, message);
}

// An unfinished file does not stop the scan; it only turns the result to FALSE.
BOOL ScanQueueDirectory(ServerHandle* server, const std::string& directory, QueueHandler handler,
                        void* context1, void* context2) {
    BOOL result = TRUE;
    for (const std::string& name : ListFiles(directory, "RCP"))
        if (!ScanQueueFile(server, directory + "/" + name, handler, context1, context2))
            result = FALSE;
    return result;
}

// Handles the recipient files of a directory whose held message is there, small messages at once
// and large ones after them by size. FALSE means that at least one file was left for another scan,
// with recipients not done or a dead letter that found no room.
BOOL ProcessQueueDirectory(ServerHandle* server, const std::string& directory, QueueHandler handler,
                           void* context1, void* context2) {
    BOOL result = TRUE;
    struct Deferred {
        QueuedMessage* Message;
        std::string Path;
    };
    std::vector<Deferred> deferred;
    // Settles the file and frees the message, so neither loop below touches a message after this
    // call.
    auto handle = [&](QueuedMessage* message, const std::string& path) {
        handler(message, context1, context2);
        if (!finishFile(server, path, message))
            result = FALSE;
        FreeQueuedMessage(message);
    };
    for (const std::string& name : ListFiles(directory, "RCP")) {
        // The listed name is the file; the id inside it only names the message.
        std::string path = directory + "/" + name;
        QueuedMessage* message = ReadQueuedMessage(server, path);
        if (message == nullptr)
            continue;
        if (message->Recipients == nullptr) {
            FreeQueuedMessage(message);
            DeleteSpoolFile(server, path);
            continue;
        }
        std::string held = BuildMessagePath(SpoolPaths.Holding, message->Message.MessageId, 0);
        int64_t size = FileSize(held);
        // A negative size stands for a missing message file and 0 for an empty one. Either way
        // there is nothing to deliver, and the recipient file becomes a dead letter.
        if (size <= 0) {
            // Kept when dead has no room for it: tried again by the next scan.
            if (WriteDeadLetter(path,
                                size < 0 ? "Held message file missing" : "Held message file empty",
                                server, nullptr))
                DeleteSpoolFile(server, path);
            else
                result = FALSE;
            FreeQueuedMessage(message);
            continue;
        }
        message->HeldSize = size;
        // A message of exactly 20000 bytes is still handled at once. Larger ones wait until the
        // listing is through, so they do not hold up the small ones.
        if (size > 20000) {
            // Finds the first entry at least as large, which keeps the list ascending. Sizes
            // 50000, 30000 and 50000 are handled as 30000, the second 50000, the first 50000.
            auto at = std::find_if(deferred.begin(), deferred.end(), [size](const Deferred& d) {
                return d.Message->HeldSize >= size;
            });
            deferred.insert(at, {message, path});
            continue;
        }
        handle(message, path);
    }
    for (Deferred& d : deferred)
        handle(d.Message, d.Path);
    return result;
}

// A null domain is looked up as the empty name. On failure out holds an empty string, unless size
// is 0, so the caller can use it without testing the result.
BOOL GetDomainPostmaster(ServerHandle* server, const char* domain, char* out, DWORD size) {
    if (size > 0)
        out[0] = '\0';
    DomainHandle* handle = OpenDomain(server, domain == nullptr ? "" : domain);
    if (handle == nullptr)
        return FALSE;
    DWORD length = size;
    BOOL ok = GetDomainProperty(handle, "PostMaster", out, &length, nullptr);
    CloseDomain(handle);
    if (!ok && size > 0)
        out[0] = '\0';
    return ok;
}

// Keeps a value that is already there. Returns FALSE only when memory runs out, and the recipient
// is then unchanged.
BOOL SetDsnOriginalRecipient(RecipientInfo* recipient) {
    if (recipient->DsnOriginalRecipient != nullptr)
        return TRUE;
    size_t size = std::strlen(recipient->Recipient) * 3 + 10;
    auto* text = static_cast<char*>(GlobalAlloc(0, size));
    if (text == nullptr)
        return FALSE;
    std::strcpy(text, "rfc822;");
    EncodeXtext(recipient->Recipient, text + 7, static_cast<DWORD>(size - 7));
    recipient->DsnOriginalRecipient = text;
    return TRUE;
}

} // namespace outbearer
