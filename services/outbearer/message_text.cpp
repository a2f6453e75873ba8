// Small message-text routines the agent shares: header fields, dot-stuffed
// copies, queuing a composed body, and the marks of automatic mail.
#include "services/outbearer/message_text.h"
#include "services/outbearer/text_file.h"
#include "services/outbearer/crlf_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "basekit.h"
#include "platform/ascii.h"
#include "postkit_spool.h"
#include "services/framework/service_config.h"

namespace outbearer {

namespace {

// The first address of a header value or envelope address ("" for none).
std::string firstAddress(const char* text) {
    char address[RCP_ADDRESS_SIZE] = "";
    if (text != nullptr)
        ParseFirstAddress(text, address, sizeof address, nullptr, 0);
    return address;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// colon is the index of the colon in line and must lie within it. A colon in last place gives "",
// as substr accepts a start equal to the size. A line feed at the end stays in the value:
// "Subject: \tHi\n" gives "Hi\n".
std::string valueAfter(const std::string& line, size_t colon) {
    size_t at = colon + 1;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    return line.substr(at);
}

// The result points into the caller's text, so it lives no longer than that does. Text made only
// of blanks gives an empty view.
std::string_view trimmedView(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Calls visit(line) for each logical header line of the file.
template <typename Visit> BOOL walkHeader(const std::string& path, Visit visit) {
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    bool ok = ReadHeaderLines(file, visit);
    // Taken before fclose, which may change errno. A read failure that left errno at 0 is reported
    // as EIO, so that FALSE does not come with a success code.
    DWORD error = ok ? 0 : Win32FromErrno(errno != 0 ? errno : EIO);
    std::fclose(file);
    if (!ok) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

} // namespace

BOOL ReadMessageHeaderFields(const std::string& path, HeaderFields* fields) {
    static const struct {
        const char* Name;
        std::optional<std::string> HeaderFields::*Field;
    } names[] = {{"From:", &HeaderFields::From},       {"To:", &HeaderFields::To},
                 {"Cc:", &HeaderFields::Cc},           {"Reply-To:", &HeaderFields::ReplyTo},
                 {"Subject:", &HeaderFields::Subject}, {"Sender:", &HeaderFields::Sender}};
    // Fields are assigned only on a match and not cleared first, so absent ones stay unset only if
    // the caller passes a fresh HeaderFields.
    return walkHeader(path, [&](const std::string& line) {
        for (const auto& n : names)
            if (startsWithNoCase(line, n.Name)) {
                // The names include their colon, so its index is the length less one: 4 for
                // "From:". This also keeps a longer field name such as "From-X:" from matching.
                fields->*n.Field = valueAfter(line, std::strlen(n.Name) - 1);
                return;
            }
    });
}

// The marks are reset first, so on a read error they hold what was seen up to then. A later
// Auto-Submitted field replaces the answer of an earlier one; the other marks stay once set.
BOOL ReadAutomaticMarks(const std::string& path, AutomaticMarks* marks) {
    *marks = AutomaticMarks{};
    return walkHeader(path, [&](const std::string& line) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            return;
        std::string value = valueAfter(line, colon);
        if (startsWithNoCase(line, "Auto-Submitted:")) {
            marks->AutoSubmitted = IsAutoSubmittedValue(value);
        } else if (startsWithNoCase(line, "Precedence:")) {
            marks->BulkPrecedence = marks->BulkPrecedence || IsBulkPrecedenceValue(value);
        } else if (startsWithNoCase(line, "List-")) {
            marks->ListField = true;
        } else if (startsWithNoCase(line, "Content-Type:")) {
            // Compares just the 16 characters of the type, so parameters may follow it.
            if (strncasecmp(value.c_str(), "multipart/report", 16) == 0)
                marks->Report = true;
        }
    });
}

bool IsAutoSubmittedValue(std::string_view value) {
    std::string_view word = trimmedView(value);
    // Cuts at the first blank, ";" or "(", so "no (comment)" counts as "no". An empty value is not
    // "no" and therefore marks the message as automatic.
    return !mv::ascii::equalsNoCase(word.substr(0, word.find_first_of(" \t;(")), "no");
}

bool IsBulkPrecedenceValue(std::string_view value) {
    std::string_view word = trimmedView(value);
    for (std::string_view kind : {"bulk", "junk", "list"})
        if (mv::ascii::equalsNoCase(word, kind))
            return true;
    return false;
}

bool IsListServerAddress(const char* text) {
    std::string address = firstAddress(text);
    if (strncasecmp(address.c_str(), "owner-", 6) == 0)
        return true;
    size_t at = address.rfind('@');
    // "-request" has 8 characters, so at must be at least 9 to leave something before it. In
    // "news-request@x" at is 12 and the comparison starts at 4; "-request@x" has at 8 and is
    // turned down.
    if (at == std::string::npos || at <= 8)
        return false;
    return strncasecmp(address.c_str() + at - 8, "-request", 8) == 0;
}

bool IsMailerDaemonAddress(const char* text) {
    std::string address = firstAddress(text);
    size_t at = address.rfind('@');
    // Without an "@", at is npos and substr takes the whole address, so a bare "MAILER-DAEMON"
    // matches too.
    std::string local = address.substr(0, at);
    return strcasecmp(local.c_str(), "mailer-daemon") == 0;
}

char* RemoveCharacter(char* text, char c) {
    if (text == nullptr)
        return nullptr;
    char* out = text;
    for (char* in = text; *in != '\0'; ++in)
        if (*in != c)
            *out++ = *in;
    *out = '\0';
    // Points at the new terminating NUL, so the new length is this less text.
    return out;
}

// FALSE tells of read errors only: a failed writer just ends the loop and shows in out.failed().
// fd is read from its current position and left open.
BOOL CopyTextFdDotStuffed(int fd, CrlfWriter& out) {
    TextReader in(fd);
    std::string piece;
    while (!out.failed() && in.readLine(piece, 1022)) {
        // A line longer than the limit comes in several pieces, and each is ended here, so it goes
        // out as several lines. Every piece therefore starts a line, which is why the dot test
        // below needs no line-start flag.
        if (piece.back() != '\n')
            piece += '\n';
        if (piece[0] == '.')
            out.put('.');
        out.write(piece);
    }
    if (in.error() != 0) {
        SetLastError(in.error());
        return FALSE;
    }
    return TRUE;
}

BOOL CopyStoredMessage(int fd, CrlfWriter& out) {
    TextReader in(fd);
    std::string piece;
    bool lineStart = true;
    size_t copied = 0;
    while (!out.failed() && in.readLine(piece, 1023)) {
        // A long line also comes in pieces here but is not broken up, so a last piece of ".\n" may
        // be the tail of such a line. lineStart keeps that from being taken for the end mark.
        if (lineStart && piece == ".\n")
            break; // the end mark; the copy stays dot-stuffed
        // Tested before writing, so a piece is copied whole or not at all: with 262100 bytes
        // copied, a piece of 60 would pass 262144 and is left out. Line ends count as one byte,
        // and the notice is not counted.
        if (copied + piece.size() > kMaxCopiedMessageBytes) {
            // Ends a line cut in the middle, so that the notice stands on a line of its own.
            out.write(lineStart ? "" : "\n");
            out.write("[The rest of the message is left out: a copy holds at most " +
                      std::to_string(kMaxCopiedMessageBytes) + " bytes.]\n");
            break;
        }
        out.write(piece);
        copied += piece.size();
        lineStart = piece.back() == '\n';
    }
    if (in.error() != 0) {
        SetLastError(in.error());
        return FALSE;
    }
    return TRUE;
}

BOOL CopyTextDotStuffed(const std::string& path, CrlfWriter& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    BOOL ok = CopyTextFdDotStuffed(fd, out);
    ::close(fd);
    return ok;
}

BOOL QueueTempFileMessage(int fd, const char* to, const char* from, const char* subject,
                          const char* returnPath, const char* sender, const char* extraHeaders) {
    // fd must be seekable: on a pipe this fails and nothing is queued.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    NewMailMessageInfo info{};
    info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    // The agent's own notice: its start publishes what a kill left.
    info.Flags = BodyFileStuffed | StuffedOutput | OwnNotice;
    info.Directory = SpoolPaths.Incoming;
    info.To = to;
    info.From = from;
    info.Sender = sender;
    info.Subject = subject;
    info.TrailingHeaders = extraHeaders;
    info.ReturnPath = returnPath;
    info.BodyFile = fd;
    return CreateNewMailMessage(&info);
}

} // namespace outbearer
