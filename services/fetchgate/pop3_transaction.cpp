// POP3 transaction commands: STAT, LIST, UIDL, RETR, DELE, LAST, TOP and RSET.
#include "services/fetchgate/pop3_session.h"
#include "services/fetchgate/messages.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mailshelf.h"
#include "platform/fd_io.h"

namespace fetchgate {

namespace {

// Answers the POP3 commands that read or change the message list held in the client's session. A
// handler checks its arguments, turns the message number into an entry through findMessage, which
// sets the error reply itself, and then either sends one short reply or puts an open file in the
// session and hands over to StartSendingFile. Deletion here only flags an entry and lowers the
// undeleted totals, so message numbers stay put and RSET can undo it. LAST reports the highest
// number that RETR, TOP or DELE has reached since the last reset.
enum class Lookup { Found, NoSuchMessage, Deleted };

// Message n of the list, with the reply for a number that names none.
Lookup findMessage(Pop3ClientSession* session, int64_t n, bool listing, Pop3MessageEntry** out) {
    // n < 1 is tested first so that the cast to size_t never sees a negative value, and the test
    // against the vector keeps the index in range even if MessageCount is larger. ParseNumber
    // leaves 0 for text that is no number, so such an argument is refused here too.
    if (n < 1 || n > static_cast<int64_t>(session->MessageCount) ||
        static_cast<size_t>(n) > session->Messages.size()) {
        if (listing)
            SetReply(session, "-ERR no such message, only " +
                                  std::to_string(session->MessageCount) + " messages in mailbox");
        else
            SetReply(session, "-ERR no such message");
        return Lookup::NoSuchMessage;
    }
    // Numbers start at 1 and a deleted entry keeps its slot: after DELE 2 in a mailbox of three,
    // the third message is still number 3. The out pointer is written only for Found, so callers
    // must test the result before using it.
    Pop3MessageEntry& entry = session->Messages[static_cast<size_t>(n - 1)];
    if (entry.Deleted) {
        SetReply(session, "-ERR message " + std::to_string(n) + " has been deleted");
        return Lookup::Deleted;
    }
    *out = &entry;
    return Lookup::Found;
}

// The mark only rises: RETR 5 followed by RETR 2 leaves it at 5. LIST and UIDL do not move it.
void touch(Pop3ClientSession* session, int64_t n) {
    if (n > static_cast<int64_t>(session->HighestAccessed))
        session->HighestAccessed = static_cast<DWORD>(n);
}

// Being void, it lets the void handlers end with "return reply(connection)" whatever SendReply
// returns.
void reply(ClientConnection* connection) {
    SendReply(connection);
}

// What LIST (the size) or UIDL (the unique id) shows of a message.
std::string listedValue(const Pop3MessageEntry& entry, bool uniqueIds) {
    return uniqueIds ? entry.FileName : std::to_string(entry.Size);
}

// LIST and UIDL without an argument: the lines go to an anonymous memory file
// and are sent from there like a message, so a listing needs no disk space
// (a user on a full disk must see what to delete) and a big one is written
// out in pieces.
void sendListing(ClientConnection* connection, const char* command, const std::string& head,
                 bool uniqueIds) {
    Pop3ClientSession* session = sessionOf(connection);
    int fd = memfd_create("listing", MFD_CLOEXEC);
    if (fd < 0) {
        ReplyFileError(connection,
                       std::string("-ERR MyCreateTempFile failed for ") + command + " command",
                       kMsgPopFileOpenError, command, Win32FromErrno(errno));
        return;
    }
    constexpr size_t kPiece = 64 * 1024;
    std::string lines;
    lines.reserve(kPiece + 512);
    uint64_t total = 0;
    // Appends the collected lines to the memory file and empties the buffer for reuse. The total
    // grows only after a full write, so it equals the bytes in the file, which is the count the
    // send is given.
    auto flush = [&]() {
        if (!MvWriteAll(fd, lines.data(), lines.size()))
            return false;
        total += lines.size();
        lines.clear();
        return true;
    };
    bool written = true;
    for (const Pop3MessageEntry& entry : session->Messages) {
        if (entry.Deleted)
            continue;
        // Message 3 of 1200 bytes gives "3 1200" and a line end, 8 bytes. The number comes from
        // the entry, so skipped deletions leave gaps rather than renumbering.
        lines += std::to_string(entry.Number);
        lines += ' ';
        lines += listedValue(entry, uniqueIds);
        lines += "\r\n";
        if (lines.size() >= kPiece && !(written = flush()))
            break;
    }
    // If a flush in the loop failed, the short circuit prevents a second write. Otherwise this
    // flush writes the remainder below 64 KB.
    if (!written || !flush()) {
        DWORD error = errno != 0 ? Win32FromErrno(errno) : ERROR_NOT_ENOUGH_MEMORY;
        // The error code is taken before this close, which could change errno.
        close(fd);
        ReplyFileError(connection, std::string("-ERR WriteFile failed for ") + command,
                       kMsgPopFileWriteError, command, error);
        return;
    }
    // From here the session holds the descriptor. The tail is passed explicitly because each line
    // written ends in CR LF, so only the dot line is missing and the file's end need not be
    // inspected.
    session->OpenFile = fd;
    SetReply(session, head);
    StartSendingFile(connection, total, ".\r\n", command);
}

// LIST and UIDL: one message's line, or the listing of every message kept.
void listMessages(ClientConnection* connection, const char* command, bool uniqueIds) {
    Pop3ClientSession* session = sessionOf(connection);
    if (!CheckArgCount(session, 0, 1, command))
        return reply(connection);
    if (session->ArgumentCount == 1) {
        int64_t n = 0;
        ParseNumber(session->Argument1, &n); // no number names no message
        Pop3MessageEntry* entry = nullptr;
        if (findMessage(session, n, true, &entry) == Lookup::Found)
            SetReply(session, "+OK " + std::to_string(n) + " " + listedValue(*entry, uniqueIds));
        return reply(connection);
    }
    std::string head = uniqueIds
                           ? "+OK unique-id listing follows"
                           : "+OK " + std::to_string(session->UndeletedCount) + " messages (" +
                                 std::to_string(session->UndeletedOctets) + " octets)";
    // With nothing to list, the whole answer fits in one reply, dot line included, and no memory
    // file is made. The text stops at the dot without a line end, like the other replies set here.
    if (session->UndeletedCount == 0) {
        SetReply(session, (uniqueIds ? head : "+OK 0 message (0 octets)") + "\r\n.");
        return reply(connection);
    }
    sendListing(connection, command, head, uniqueIds);
}

} // namespace

// Reads an optional minus sign and decimal digits. The result is 0 whenever the return value is
// false, which lets callers ignore that value where 0 is refused anyway, as with message numbers.
bool ParseNumber(const char* text, int64_t* out) {
    *out = 0;
    if (text == nullptr)
        return false;
    bool negative = *text == '-';
    if (negative)
        ++text;
    if (*text < '0' || *text > '9')
        return false;
    int64_t value = 0;
    constexpr int64_t kCap = int64_t{1} << 40; // far above any message count
    // Digits past the cap are still checked but no longer added, so the value cannot overflow:
    // twenty nines stop at 9999999999999, thirteen nines, which is still far too large to name a
    // message.
    for (; *text >= '0' && *text <= '9'; ++text)
        if (value < kCap)
            value = value * 10 + (*text - '0');
    // "1x" is not 1: a number that does not read whole is no number.
    if (*text != '\0')
        return false;
    *out = negative ? -value : value;
    return true;
}

void CmdStat(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    if (CheckArgCount(session, 0, 0, "STAT"))
        SetReply(session, "+OK " + std::to_string(session->UndeletedCount) + " " +
                              std::to_string(session->UndeletedOctets));
    reply(connection);
}

void CmdList(ClientConnection* connection) {
    listMessages(connection, "LIST", false);
}

void CmdUidl(ClientConnection* connection) {
    listMessages(connection, "UIDL", true);
}

void CmdRetr(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    // Every RETR reply counts as a retrieval, an error included.
    session->RetrInFlight = true;
    // Cleared before the first early return, so an error reply cannot inherit the wish to mark a
    // message from an earlier RETR.
    session->MarkAfterSend = false;
    if (!CheckArgCount(session, 1, 1, "RETR"))
        return reply(connection);
    int64_t n = 0;
    ParseNumber(session->Argument1, &n); // no number names no message
    Pop3MessageEntry* entry = nullptr;
    if (findMessage(session, n, false, &entry) != Lookup::Found)
        return reply(connection);
    touch(session, n);
    if (entry->Size == 0) {
        SetReply(session, "+OK 0 octets\r\n.");
        return reply(connection);
    }
    SetReply(session, "+OK " + std::to_string(entry->Size) + " octets");
    session->WorkName = entry->FileName;
    session->OpenFile = ShelfOpenFileIn(session->InboxFd, entry->FileName.c_str(), O_RDONLY, 0);
    if (session->OpenFile < 0) {
        DWORD error = GetLastError();
        SetReply(session, "-ERR couldn't open message " + std::to_string(n) + " (" +
                              std::to_string(error) + ")");
        LogFileError(connection, kMsgPopFileOpenError, "RETR", error);
        return reply(connection);
    }
    // Set only once the file is open, and before the send starts, because an overlapped send may
    // complete before the call returns. The count of 0 passed next asks for the whole file.
    session->MarkAfterSend = true;
    StartSendingFile(connection, 0, nullptr, "RETR");
}

void CmdDele(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    if (!CheckArgCount(session, 1, 1, "DELE"))
        return reply(connection);
    int64_t n = 0;
    ParseNumber(session->Argument1, &n); // no number names no message
    Pop3MessageEntry* entry = nullptr;
    if (findMessage(session, n, false, &entry) == Lookup::Found) {
        touch(session, n);
        // The entry keeps its Size so that RSET can add it back. As findMessage refuses deleted
        // entries, a message is subtracted once only: from sizes 100, 200 and 300, DELE 2 leaves 2
        // messages and 400 octets, and a second DELE 2 changes nothing.
        entry->Deleted = true;
        --session->UndeletedCount;
        session->UndeletedOctets -= entry->Size;
        SetReply(session, "+OK message " + std::to_string(n) + " deleted");
    }
    reply(connection);
}

void CmdLast(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    if (CheckArgCount(session, 0, 0, "LAST"))
        SetReply(session, "+OK " + std::to_string(session->HighestAccessed));
    reply(connection);
}

void CmdRset(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    if (CheckArgCount(session, 0, 0, "RSET")) {
        session->HighestAccessed = 0;
        // The total is summed anew from the entries, not corrected by what was deleted, so it is
        // right however many deletions came before.
        session->UndeletedOctets = 0;
        for (Pop3MessageEntry& entry : session->Messages) {
            entry.Deleted = false;
            session->UndeletedOctets += entry.Size;
        }
        session->MessageCount = static_cast<DWORD>(session->Messages.size());
        session->UndeletedCount = session->MessageCount;
        SetReply(session, "+OK mailbox has " + std::to_string(session->MessageCount) +
                              " messages (" + std::to_string(session->UndeletedOctets) +
                              " octets)");
    }
    reply(connection);
}

void CmdTop(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    if (!CheckArgCount(session, 2, 2, "TOP"))
        return reply(connection);
    int64_t lines = 0;
    // Here the return value matters, unlike for message numbers: 0 is a valid line count and asks
    // for the header alone, so bad text must be told apart from it.
    if (!ParseNumber(session->Argument2, &lines)) {
        SetReply(session, "-ERR invalid number of lines");
        return reply(connection);
    }
    if (lines < 0) {
        SetReply(session, "-ERR the server couldn't send negative lines of a message");
        return reply(connection);
    }
    int64_t n = 0;
    ParseNumber(session->Argument1, &n); // no number names no message
    Pop3MessageEntry* entry = nullptr;
    if (findMessage(session, n, false, &entry) != Lookup::Found)
        return reply(connection);
    touch(session, n);
    if (entry->Size == 0) {
        SetReply(session, "+OK 0 octets\r\n.");
        return reply(connection);
    }
    // Shared ending for failures around the open file. The error is passed as an argument, hence
    // read before the close can disturb it, and fd is -1 when there is nothing to close.
    auto failTop = [&](const char* text, DWORD messageId, int fd, DWORD error) {
        if (fd >= 0)
            close(fd);
        SetReply(session,
                 std::string(text) + std::to_string(n) + " (" + std::to_string(error) + ")");
        LogFileError(connection, messageId, "TOP", error);
        reply(connection);
    };
    session->WorkName = entry->FileName;
    int fd = ShelfOpenFileIn(session->InboxFd, entry->FileName.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return failTop("-ERR couldn't open message ", kMsgPopFileOpenError, -1, GetLastError());
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return failTop("-ERR couldn't GetFileSize ", kMsgPopFileSizeError, fd,
                       Win32FromErrno(errno));
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t range = size;
    if (size > 0) {
        // The text is needed only to find where to stop. It is released at the end of this block,
        // while the descriptor stays open for the send.
        MessageText message;
        if (!message.Load(fd, size))
            return failTop("-ERR MapViewOfFile ", kMsgPopFileOpenError, fd, GetLastError());
        std::string_view text = message.Text;
        // Load may deliver fewer bytes than fstat reported if the file shrank, so the limits
        // follow the text really read.
        size = text.size();
        range = size;
        size_t body = text.find("\r\n\r\n");
        if (body != std::string_view::npos) {
            body += 4;
        } else {
            body = text.find("\n\n");
            if (body != std::string_view::npos)
                body += 2;
        }
        if (body != std::string_view::npos) {
            // The range starts just past the blank line and grows by one line per step, stopping
            // early at the end of the text. For "A: 1", a blank line, "x" and "y", all with CR LF,
            // the body starts at 8 and TOP with 1 line sends 11 bytes. Without a blank line the
            // whole message is sent.
            range = body;
            for (int64_t seen = 0; seen < lines && range < size; ++seen) {
                size_t end = text.find('\n', range);
                range = end == std::string_view::npos ? size : end + 1;
            }
        }
    }
    // The session takes over the descriptor, so failTop must not be used after this point. With no
    // tail given, StartSendingFile picks one from the last bytes of the range.
    session->OpenFile = fd;
    SetReply(session, "+OK");
    StartSendingFile(connection, range, nullptr, "TOP");
}

} // namespace fetchgate
