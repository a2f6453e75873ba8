// Sending a file with its reply line and terminating tail, and marking retrieved messages.
#include "services/fetchgate/pop3_session.h"
#include "services/fetchgate/messages.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ascii.h"
#include "platform/boundary.h"
#include "platform/fd_io.h"
#include "mailshelf.h"

namespace fetchgate {

namespace {

// Sends an open file between a reply line and a terminating dot line, and rewrites a message's
// header to mark it retrieved. StartSendingFile works on the reply and descriptor the command
// handler left in the session, lets ChooseTail fit the ending to the last bytes, and starts one
// overlapped transmission of head, file and tail. The buffers belong to the session and must stay
// unchanged until that transmission ends. MessageText gives both TOP and the marking step a file's
// contents as one view, either mapped or copied.
bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

} // namespace

void LogFileError(ClientConnection* connection, DWORD messageId, const char* command, DWORD error) {
    char text[256];
    FormatErrorText(error, text, sizeof text);
    LogEntry(connection, LOG_TYPE_ERR, connection->Logging.ErrorFile, messageId, {command, text});
}

// Sets the error reply, logs the failure and sends the reply, so the caller must return without
// sending another one.
void ReplyFileError(ClientConnection* connection, const std::string& text, DWORD messageId,
                    const char* command, DWORD error) {
    SetErrorReply(sessionOf(connection), text, error);
    LogFileError(connection, messageId, command, error);
    SendReply(connection);
}

// Decides how many bytes of the range to send and what must follow so that the client sees exactly
// one final dot line. The longest ending looked for has four characters, so the last five bytes
// are enough.
TailChoice ChooseTail(const char* last, size_t k, uint64_t count) {
    // The range starts at a line start: when the bytes read are the whole
    // range, the line end before it is counted, so "." CR LF alone is a
    // complete dot line and needs no tail.
    std::string window(last, k);
    if (k == count)
        window.insert(window.begin(), '\n');
    if (endsWith(window, "\n.\r\n"))
        return {count, nullptr};
    // A dot line ending in a bare LF is cut off and sent again with CR LF: "hi", LF, ".", LF is 5
    // bytes, of which 3 are sent before the tail.
    if (endsWith(window, "\n.\n"))
        return {count - 2, ".\r\n"};
    if (endsWith(window, "\n"))
        return {count, ".\r\n"};
    return {count, "\r\n.\r\n"};
}

// Returns FALSE only when the session has no open file. After other failures it has already sent
// an error reply and returns TRUE, so the caller must not reply again.
BOOL StartSendingFile(ClientConnection* connection, uint64_t count, const char* tail,
                      const char* command) {
    Pop3ClientSession* session = sessionOf(connection);
    if (session->OpenFile < 0)
        return FALSE;
    // A caller that gives a tail has its count used as it stands. Otherwise a count of 0, or one
    // beyond the end, becomes the file's size.
    if (tail == nullptr) {
        struct stat st {};
        if (fstat(session->OpenFile, &st) != 0) {
            ReplyFileError(connection, "-ERR GetFileSize failed", kMsgPopFileSizeError, command,
                           Win32FromErrno(errno));
            return TRUE;
        }
        if (count == 0 || count > static_cast<uint64_t>(st.st_size))
            count = static_cast<uint64_t>(st.st_size);
        char last[5] = {};
        size_t k = count < 5 ? static_cast<size_t>(count) : 5;
        if (k > 0 && pread(session->OpenFile, last, k, static_cast<off_t>(count - k)) !=
                         static_cast<ssize_t>(k)) {
            ReplyFileError(connection, "-ERR ReadFile failed", kMsgPopFileReadError, command,
                           errno != 0 ? Win32FromErrno(errno) : ERROR_HANDLE_EOF);
            return TRUE;
        }
        TailChoice choice = ChooseTail(last, k, count);
        // The count can drop to 0 here: a file holding just "." and LF has its 2 bytes replaced by
        // the tail.
        count = choice.Count;
        tail = choice.Tail;
    }
    // Copied into the session because the transmission refers to the tail by pointer and may
    // outlast this call.
    std::snprintf(session->Tail, sizeof session->Tail, "%s", tail != nullptr ? tail : "");
    LogEntry(connection, LOG_TYPE_OPR, connection->Logging.OperationProtocol, kMsgLineSent,
             {session->Reply});
    session->IoState = IoWrite;
    std::memset(&connection->Overlapped, 0, sizeof connection->Overlapped);
    session->Transmit.Head = session->Reply;
    session->Transmit.HeadLength = session->ReplyLength;
    session->Transmit.Tail = session->Tail;
    session->Transmit.TailLength = static_cast<DWORD>(std::strlen(session->Tail));
    // This reference keeps the connection alive for the pending operation. It is taken before the
    // call, since completion may come at once, and given back below if the send does not start.
    AcquireConnection(connection);
    // An empty range sends the buffers alone (a count of 0 would mean the whole file).
    HANDLE file = count > 0 ? SvcHandleFromFd(session->OpenFile) : nullptr;
    if (SvcTransmitFile(connection->Sock, file, static_cast<DWORD>(count), 0,
                        &connection->Overlapped, &session->Transmit, 0) ||
        GetLastError() == ERROR_IO_PENDING)
        return TRUE;
    // Read before the cleanup calls, which could overwrite it.
    DWORD error = GetLastError();
    ReleaseConnection(connection);
    session->IoState = IoNone;
    // The message did not go out, so it must not be marked as retrieved.
    session->MarkAfterSend = false;
    SetErrorReply(session, "-ERR TransmitFile failed", error);
    char text[256];
    FormatErrorText(error, text, sizeof text);
    LogEntry(connection, LOG_TYPE_ERR, connection->Logging.ErrorNetwork, kMsgTransmitFileError,
             {connection->RemoteAddr, text});
    SendReply(connection);
    return TRUE;
}

// Only a dot after the last slash counts as the start of an extension: "a.b/c" gains the new one,
// while "c.txt" has its own replaced.
std::string ReplaceExtension(const std::string& path, const char* extension) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    std::string base = path;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        base.resize(dot);
    return base + "." + extension;
}

MessageText::~MessageText() {
    if (view_ != nullptr)
        munmap(view_, mapped_);
}

// Text points into this object's mapping or copy and must not outlive it. Callers pass a size
// above 0, as mmap rejects an empty length.
BOOL MessageText::Load(int fd, uint64_t size) {
    if (size > SIZE_MAX)
        return mv::fail(ERROR_NOT_ENOUGH_MEMORY);
    // Reading a mapping past the end of a file that has since been shortened raises a signal, so
    // mapping is kept for files that pass this test and others are copied.
    if (ShelfIsOwnFile(fd)) {
        void* view = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (view == MAP_FAILED)
            return mv::fail(Win32FromErrno(errno));
        view_ = view;
        mapped_ = static_cast<size_t>(size);
        Text = std::string_view(static_cast<const char*>(view), mapped_);
        return TRUE;
    }
    // What the file holds now, however it changes meanwhile.
    try {
        copy_.resize(static_cast<size_t>(size));
    } catch (...) {
        return mv::fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    size_t done = 0;
    while (done < copy_.size()) {
        ssize_t got = pread(fd, copy_.data() + done, copy_.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return mv::fail(Win32FromErrno(errno));
        // The file ended sooner than the given size. The copy is trimmed to what was read and the
        // load still succeeds.
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    copy_.resize(done);
    Text = copy_;
    return TRUE;
}

// Adds "Status: RO" and "X-UIDL:" lines to the header where they are missing. Failures end it
// silently, and once both lines are present another call changes nothing.
void MarkRetrievedMessage(int inbox, const std::string& name) {
    int fd = ShelfOpenFileIn(inbox, name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return;
    struct stat st {};
    MessageText message;
    bool loaded = fstat(fd, &st) == 0 && st.st_size > 0 &&
                  message.Load(fd, static_cast<uint64_t>(st.st_size));
    // The contents stay readable after this close, because a mapping does not depend on the
    // descriptor.
    close(fd);
    if (!loaded || message.Text.empty())
        return;
    std::string_view text = message.Text;
    size_t size = text.size();
    bool haveStatus = false, haveUidl = false;
    size_t headerEnd = size;
    // Walks the header line by line up to the blank line, so look-alike lines in the body do not
    // count. With "A: 1", CR LF and a blank line, the new lines go in at offset 6.
    for (size_t pos = 0; pos < size;) {
        if (text[pos] == '\n' || text.substr(pos, 2) == "\r\n") {
            headerEnd = pos;
            break;
        }
        size_t lf = text.find('\n', pos);
        size_t next = lf == std::string_view::npos ? size : lf + 1;
        std::string_view line = text.substr(pos, next - pos);
        // A message that is all header ends with its dot line: the new lines go before it.
        if (next == size && (line == ".\r\n" || line == ".\n")) {
            headerEnd = pos;
            break;
        }
        haveStatus = haveStatus || mv::ascii::startsWithNoCase(line, "Status: RO");
        haveUidl = haveUidl || mv::ascii::startsWithNoCase(line, "X-UIDL:");
        pos = next;
    }
    if (haveStatus && haveUidl)
        return;
    std::string insert;
    if (headerEnd > 0 && text[headerEnd - 1] != '\n')
        insert = "\r\n"; // a header cut mid-line gets its line end first
    if (!haveStatus)
        insert += "Status: RO\r\n";
    if (!haveUidl)
        insert += "X-UIDL: " + name + "\r\n";
    // The copy is written whole and flushed under the scratch name, then
    // renamed over the message: a crash leaves the original or the marked
    // copy, never neither.
    struct Pieces {
        std::string_view Text;
        size_t HeaderEnd;
        const std::string& Insert;
    } pieces{text, headerEnd, insert};
    std::string scratch = ReplaceExtension(name, "$_$");
    MvReplaceFileInWith(
        inbox, name.c_str(), scratch.c_str(), st.st_mode & 0666,
        [](int out, void* context) -> BOOL {
            // The lambda captures nothing and gets its data through the context pointer, so pieces
            // and the text it views must live until the replace call returns. The first failed
            // write skips the rest and reports failure.
            auto* p = static_cast<Pieces*>(context);
            return MvWriteAll(out, p->Text.data(), p->HeaderEnd) &&
                   MvWriteAll(out, p->Insert.data(), p->Insert.size()) &&
                   MvWriteAll(out, p->Text.data() + p->HeaderEnd, p->Text.size() - p->HeaderEnd);
        },
        &pieces);
}

} // namespace fetchgate
