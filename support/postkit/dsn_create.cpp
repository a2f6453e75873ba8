// CreateDsn: writes a delivery status notification into the spool's queue.
//
// The whole body is first written, in transmission form, into a private
// temporary file; only then does CreateNewMailMessage publish it, so the
// queue never holds part of a notification.
#include "postkit_smtp.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "dsn_internal.h"
#include "helmhub.h"
#include "platform/boundary.h"
#include "postkit_spool.h"
#include "spool_internal.h"

namespace {

constexpr size_t kFoldWidth = 100;
constexpr size_t kReadSize = 64 * 1024;
// The returned part of a notice is bounded, whatever the original's size: a
// header to 64 KiB, a whole message to 256 KiB; a longer one is cut at a line
// end and the text part says so.
constexpr size_t kMaxReturnedHeader = 64 * 1024;
constexpr size_t kMaxReturnedMessage = 256 * 1024;

class TempFile {
  public:
    TempFile() : fd_(BK_FD_FROM_HANDLE(OpenTempFile("DSN"))) {}
    ~TempFile() {
        if (fd_ >= 0) {
            DWORD error = GetLastError();
            ::close(fd_);
            SetLastError(error);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

bool present(DWORD time) {
    return time != 0 && time != 0xFFFFFFFFu;
}

class DsnWriter {
  public:
    explicit DsnWriter(const DsnInfo& info) : info_(info) {}
    bool run();

  private:
    static void field(std::string& out, std::string_view name, std::string_view type,
                      const char* value);
    bool dateField(std::string& out, std::string_view name, DWORD seconds);
    bool writeReport(int fd);
    bool readOriginal();

    const DsnInfo& info_;
    std::string host_;
    std::string boundary_;
    std::string text_;     // the human-readable part, dot-stuffed
    std::string original_; // the returned part, bounded
    bool cut_ = false;     // the original was longer than its bound
};

void DsnWriter::field(std::string& out, std::string_view name, std::string_view type,
                      const char* value) {
    // CR and LF fold as blanks, so remote text cannot add a field or a part.
    if (value != nullptr)
        postkit::foldHeader(out, name, type, value, kFoldWidth);
}

bool DsnWriter::dateField(std::string& out, std::string_view name, DWORD seconds) {
    if (!present(seconds))
        return true;
    char date[100];
    DWORD size = sizeof date;
    if (!CreateDateString(seconds, date, &size))
        return false;
    field(out, name, {}, date);
    return true;
}

bool DsnWriter::writeReport(int fd) {
    std::string out;
    out += "--" + boundary_ + "\r\nContent-Type: text/plain\r\n\r\n";
    out += text_;

    out += "--" + boundary_ + "\r\nContent-Type: message/delivery-status\r\n\r\n";
    field(out, "Original-Envelope-Id:", {}, info_.OriginalEnvelopeId);
    if (info_.ReportingMta != nullptr)
        field(out, "Reporting-MTA:", {}, info_.ReportingMta);
    else
        field(out, "Reporting-MTA:", "dns", host_.c_str());
    field(out, "DSN-Gateway:", {}, info_.DsnGateway);
    field(out, "Received-From-MTA:", "dns", info_.ReceivedFromMta);
    if (!dateField(out, "Arrival-Date:", info_.ArrivalDate))
        return false;
    out += "\r\n";

    for (const DsnRecipientInfo* r = info_.Recipients; r != nullptr && r->FinalRecipient != nullptr;
         ++r) {
        field(out, "Original-Recipient:", "rfc822", r->OriginalRecipient);
        field(out, "Final-Recipient:", "rfc822", r->FinalRecipient);
        field(out, "Action:", {}, postkit::dsn::actionText(r->Action));
        field(out, "Status:", {}, postkit::dsn::statusText(r->Status).c_str());
        field(out, "Remote-MTA:", "dns", r->RemoteMta);
        field(out, "Diagnostic-Code:", "smtp", r->DiagnosticCode);
        if (!dateField(out, "Last-Attempt-Date:", r->LastAttemptDate))
            return false;
        field(out, "Final-Log-ID:", {}, r->FinalLogId);
        if (r->Action == DsnActionDelayed &&
            !dateField(out, "Will-Retry-Until:", r->WillRetryUntil))
            return false;
        field(out, "SMTP-Remote-Recipient:", {}, r->SmtpRemoteRecipient);
        out += "\r\n";
    }

    if (info_.OriginalMessage >= 0) {
        out += "--" + boundary_ + "\r\nContent-Type: ";
        out +=
            (info_.Flags & DSN_RETURN_HEADERS_ONLY) ? "message/rfc822-headers" : "message/rfc822";
        out += "\r\n\r\n";
        out += original_;
    }
    out += "--" + boundary_ + "--\r\n\r\n.\r\n";
    return postkit::writeAll(fd, out);
}

// Reads the original, in transmission form, up to its end-of-data line (kept
// as an empty line) or, for headers only, up to and including its first
// empty line; at most its bound, cut at the last line end before it (a
// single longer line is cut at the bound).
bool DsnWriter::readOriginal() {
    const bool headersOnly = (info_.Flags & DSN_RETURN_HEADERS_ONLY) != 0;
    const size_t bound = headersOnly ? kMaxReturnedHeader : kMaxReturnedMessage;
    std::vector<char> block(kReadSize);
    size_t lineStart = 0;
    for (bool done = false; !done;) {
        ssize_t n = ::read(info_.OriginalMessage, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetLastErrorFromErrno();
            return false;
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n && !done; ++i) {
            char c = block[static_cast<size_t>(i)];
            original_ += c;
            if (original_.size() > bound) {
                original_.resize(lineStart > 0 ? lineStart : bound);
                cut_ = true;
                done = true;
            } else if (c == '\n') {
                std::string_view line = std::string_view(original_).substr(lineStart);
                if (line == ".\r\n") {
                    original_.resize(lineStart);
                    original_ += "\r\n";
                    done = true;
                } else if (headersOnly && line == "\r\n") {
                    done = true;
                }
                lineStart = original_.size();
            }
        }
    }
    // A file cut short (or a line cut at the bound) must not glue the closing
    // boundary to its last line.
    if (!original_.empty() && !original_.ends_with("\r\n")) {
        if (original_.back() == '\r')
            original_.pop_back();
        if (std::string_view(original_).substr(lineStart) == ".")
            original_.resize(lineStart); // an end-of-data line cut short
        original_ += "\r\n";
    }
    return true;
}

bool DsnWriter::run() {
    char host[MV_DOMAIN_NAME_SIZE] = {};
    DWORD size = sizeof host;
    if (!GetMailServerConstant(info_.Server, "HostName", host, &size))
        return false;
    host_ = host;

    if (info_.HumanReadableText != nullptr && *info_.HumanReadableText != '\0') {
        std::string_view text(info_.HumanReadableText);
        std::vector<char> stuffed(2 * text.size() + 2);
        DWORD length = static_cast<DWORD>(stuffed.size());
        BOOL lineStart = TRUE;
        if (!DotStuffBuffer(text.data(), static_cast<DWORD>(text.size()), stuffed.data(), &length,
                            &lineStart))
            return false;
        text_.assign(stuffed.data(), length);
        text_ += "\r\n\r\n";
    }
    if (info_.OriginalMessage >= 0 && !readOriginal())
        return false;
    if (cut_)
        text_ += "The returned copy of your message was cut short after " +
                 std::to_string(original_.size()) + " bytes.\r\n\r\n";
    // The original is the sender's text: a line of it that opened with the
    // delimiter would end the returned part and add parts of the sender's choice.
    boundary_ = postkit::dsn::pickBoundary({text_, original_});
    if (boundary_.empty()) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }

    char spool[MV_PATH_SIZE] = {};
    size = sizeof spool;
    DWORD type = 0;
    if (!GetMailServerProperty(info_.Server, nullptr, "MailSpoolDir", spool, &size, &type))
        return false;
    std::string directory = spool;
    if (!directory.empty() && directory.back() != '/')
        directory += '/';
    directory += "incoming";

    std::string headers =
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" +
        boundary_ + "\"\r\nAuto-Submitted: auto-replied\r\n";

    TempFile body;
    if (body.fd() < 0)
        return false;
    if (!writeReport(body.fd()))
        return false;
    if (::lseek(body.fd(), 0, SEEK_SET) != 0) {
        SetLastErrorFromErrno();
        return false;
    }

    NewMailMessageInfo message{};
    message.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    message.Flags = BodyFileStuffed | StuffedOutput |
                    ((info_.Flags & DSN_OWN_NOTICE) ? OwnNotice : 0);
    message.Directory = directory.c_str();
    message.To = info_.To;
    message.Cc = info_.Cc;
    message.From = info_.From;
    message.Sender = info_.Sender;
    message.Subject = info_.Subject != nullptr ? info_.Subject : "Delivery Status Notification";
    message.TrailingHeaders = headers.c_str();
    message.ReturnPath = nullptr; // the null sender: nothing answers a notice
    message.BodyFile = body.fd();
    return CreateNewMailMessage(&message) != FALSE;
}

} // namespace

namespace postkit::dsn {

std::string randomBoundary() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string boundary = "=_";
    for (unsigned char b : bytes) {
        boundary += kHex[b >> 4];
        boundary += kHex[b & 15];
    }
    return boundary;
}

bool opensLineWith(std::string_view text, std::string_view boundary) {
    for (size_t at = 0; at < text.size();) {
        std::string_view line = text.substr(at);
        if (line.size() >= boundary.size() + 2 && line.starts_with("--") &&
            line.substr(2, boundary.size()) == boundary)
            return true;
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    return false;
}

std::string pickBoundary(const std::vector<std::string_view>& texts,
                         const std::function<std::string()>& next) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string boundary = next();
        if (boundary.empty())
            return {};
        bool clash = false;
        for (std::string_view text : texts)
            clash = clash || opensLineWith(text, boundary);
        if (!clash)
            return boundary;
    }
    return {};
}

} // namespace postkit::dsn

extern "C" BOOL CreateDsn(const DsnInfo* info) {
    if (info == nullptr || info->Size != DSN_INFO_SIZE || info->Server == nullptr)
        return mv::fail(ERROR_INVALID_PARAMETER);
    return mv::guard(FALSE, [&] {
        DsnWriter writer(*info);
        return writer.run() ? TRUE : FALSE;
    });
}
