// CreateDsn: writes a delivery status notification into the spool's queue.
//
// The whole body is first written, in transmission form, into a private
// temporary file; only then does CreateNewMailMessage publish it, so the
// queue never holds part of a notification.
#include "postkit_smtp.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "dsn_internal.h"
#include "helmhub.h"
#include "platform/boundary.h"
#include "postkit_spool.h"
#include "spool_internal.h"

namespace {

constexpr const char* kProduct = "Mervane";
constexpr size_t kFoldWidth = 100;
constexpr size_t kFlushSize = 64 * 1024;

// Process-wide, so that two notices made in one second differ.
std::atomic<unsigned> gBoundaryCounter{0};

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
    bool copyOriginal(int fd);

    const DsnInfo& info_;
    std::string host_;
    std::string boundary_;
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
    if (info_.HumanReadableText != nullptr && *info_.HumanReadableText != '\0') {
        std::string_view text(info_.HumanReadableText);
        std::vector<char> stuffed(2 * text.size() + 2);
        DWORD length = static_cast<DWORD>(stuffed.size());
        BOOL lineStart = TRUE;
        if (!DotStuffBuffer(text.data(), static_cast<DWORD>(text.size()), stuffed.data(), &length,
                            &lineStart))
            return false;
        out.append(stuffed.data(), length);
        out += "\r\n\r\n";
    }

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
        if (!postkit::writeAll(fd, out))
            return false;
        out.clear();
        if (!copyOriginal(fd))
            return false;
    }
    out += "--" + boundary_ + "--\r\n\r\n.\r\n";
    return postkit::writeAll(fd, out);
}

// Copies the original message line by line, in transmission form, up to its
// end-of-data line (written as an empty line) or, for headers only, up to and
// including its first empty line. Only lines of at most three bytes can be
// either, so longer lines stream through without being held.
bool DsnWriter::copyOriginal(int fd) {
    const bool headersOnly = (info_.Flags & DSN_RETURN_HEADERS_ONLY) != 0;
    std::vector<char> block(kFlushSize);
    std::string out;
    std::string pending;    // the current line while it is short enough to matter
    bool longLine = false;  // the current line's start is already in out
    bool endsInCrLf = true; // what was copied so far ends a line
    bool done = false;
    while (!done) {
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
            if (longLine)
                out += c;
            else
                pending += c;
            if (c == '\n') {
                if (!longLine) {
                    if (pending == ".\r\n") {
                        pending = "\r\n";
                        done = true;
                    } else if (headersOnly && pending == "\r\n") {
                        done = true;
                    }
                    out += pending;
                    pending.clear();
                }
                longLine = false;
            } else if (!longLine && pending.size() > 3) {
                out += pending;
                pending.clear();
                longLine = true;
            }
        }
        if (out.size() >= kFlushSize || done) {
            if (!out.empty())
                endsInCrLf = out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0;
            if (!postkit::writeAll(fd, out))
                return false;
            out.clear();
        }
    }
    out += pending;
    if (!out.empty())
        endsInCrLf = out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0;
    // A file cut short must not glue the closing boundary to its last line.
    if (!endsInCrLf)
        out += "\r\n";
    return postkit::writeAll(fd, out);
}

bool DsnWriter::run() {
    char host[MV_DOMAIN_NAME_SIZE] = {};
    DWORD size = sizeof host;
    if (!GetMailServerConstant(info_.Server, "HostName", host, &size))
        return false;
    host_ = host;
    char boundary[64];
    std::snprintf(boundary, sizeof boundary, "%u/%u/%u/", ++gBoundaryCounter,
                  static_cast<unsigned>(::getpid()), static_cast<unsigned>(::time(nullptr)));
    boundary_ = std::string(boundary) + kProduct + "/" + host_;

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
    message.Flags = BodyFileStuffed | StuffedOutput;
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

extern "C" BOOL CreateDsn(const DsnInfo* info) {
    if (info == nullptr || info->Size != DSN_INFO_SIZE || info->Server == nullptr)
        return mv::fail(ERROR_INVALID_PARAMETER);
    return mv::guard(FALSE, [&] {
        DsnWriter writer(*info);
        return writer.run() ? TRUE : FALSE;
    });
}
