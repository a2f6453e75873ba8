// SendSmtpMessage: one SMTP transaction (MAIL, RCPT, DATA, the message, end of data).
#include "smtp_client_internal.h"
#include "smtp_data_encoder.h"
#include "support/postkit/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "basekit.h"
#include "platform/ascii.h"
#include "postkit_spool.h"

using namespace postkit::smtp;

namespace {

constexpr size_t kBlockSize = 2048;
constexpr const char* kDataCommand = "(message data)\r\n";

bool isTransient(LONG code) {
    return code >= 400 && code <= 499;
}

// A value that would end the command line early and smuggle another.
bool breaksLine(const char* text) {
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

char* copyOf(const std::string& text) {
    return DuplicateString(text.c_str());
}

void setTexts(char*& command, char*& reply, const std::string& commandText,
              const std::string& replyText) {
    GlobalFree(command);
    GlobalFree(reply);
    command = copyOf(commandText);
    reply = copyOf(replyText);
}

class Transaction {
  public:
    Transaction(SmtpClientConnection& c, SmtpMessageInfo& m) : c_(c), m_(m) {}
    LONG run();

  private:
    bool mailCommand(std::string& out) const;
    bool rcptCommand(const SmtpRecipientInfo& r, std::string& out) const;
    LONG failedStep();
    enum class Refusal { Mail, Data, EndOfData };
    LONG refused(Refusal step);
    bool sendData();
    void logDump(const char* data, size_t length) const;

    SmtpClientConnection& c_;
    SmtpMessageInfo& m_;
    off_t fileSize_ = 0;
};

bool Transaction::mailCommand(std::string& out) const {
    if (breaksLine(m_.ReversePath) || breaksLine(m_.EnvelopeId))
        return false;
    out = "MAIL FROM:<";
    out += m_.ReversePath != nullptr ? m_.ReversePath : "";
    out += ">";
    if (c_.size) {
        char size[32];
        std::snprintf(size, sizeof size, " SIZE=%lld", static_cast<long long>(fileSize_));
        out += size;
    }
    if (c_.eightBitMime && m_.Body8Bit)
        out += " BODY=8BITMIME";
    if (c_.dsn) {
        if (m_.ReturnContent == SMTP_RET_FULL)
            out += " RET=FULL";
        else if (m_.ReturnContent == SMTP_RET_HDRS)
            out += " RET=HDRS";
        if (m_.EnvelopeId != nullptr && *m_.EnvelopeId != '\0') {
            out += " ENVID=";
            out += m_.EnvelopeId;
        }
    }
    out += "\r\n";
    return out.size() <= kCommandLimit;
}

bool Transaction::rcptCommand(const SmtpRecipientInfo& r, std::string& out) const {
    if (breaksLine(r.Address) || breaksLine(r.Orcpt))
        return false;
    out = "RCPT TO:<";
    out += r.Address != nullptr ? r.Address : "";
    out += ">";
    if (c_.dsn) {
        if (r.Notify & DSN_NOTIFY_NEVER) {
            out += " NOTIFY=NEVER";
        } else if (r.Notify != 0) {
            std::string words;
            for (auto [bit, word] :
                 {std::pair{DSN_NOTIFY_SUCCESS, "SUCCESS"},
                  std::pair{DSN_NOTIFY_FAILURE, "FAILURE"}, std::pair{DSN_NOTIFY_DELAY, "DELAY"}})
                if (r.Notify & bit)
                    words += (words.empty() ? "" : ",") + std::string(word);
            if (!words.empty())
                out += " NOTIFY=" + words;
        }
        if (r.Orcpt != nullptr) {
            out += " ORCPT=";
            out += r.Orcpt;
        }
    }
    out += "\r\n";
    return out.size() <= kCommandLimit;
}

// A recipient named twice in one transaction: the first one's outcome.
void takeOutcome(SmtpRecipientInfo& r, const SmtpRecipientInfo& first) {
    r.Outcome = first.Outcome;
    r.ReplyCode = first.ReplyCode;
    r.Status = first.Status;
    if (first.FailedCommand != nullptr)
        r.FailedCommand = DuplicateString(first.FailedCommand);
    if (first.ReplyText != nullptr)
        r.ReplyText = DuplicateString(first.ReplyText);
}

// The connection failed: nothing counts as accepted.
LONG Transaction::failedStep() {
    for (SmtpRecipientInfo* r = m_.Recipients; r != nullptr; r = r->Next)
        if (r->Outcome != PermanentFailure) {
            r->Outcome = TransientFailure;
            r->Status = DeliveryStatus{};
        }
    setTexts(m_.FailedCommand, m_.ReplyText, c_.command, c_.replyText());
    return -1;
}

// The peer refused the transaction: a 4xx leaves every recipient to try
// again, anything else refuses them all for good.
LONG Transaction::refused(Refusal step) {
    LONG code = replyCode(c_.reply);
    setTexts(m_.FailedCommand, m_.ReplyText, c_.command, c_.replyText());
    // 421: the peer is closing the channel; nothing more goes over it.
    if (code == 421)
        c_.failed = true;
    else
        c_.step("RSET\r\n");
    DWORD outcome = isTransient(code) ? TransientFailure : PermanentFailure;
    for (SmtpRecipientInfo* r = m_.Recipients; r != nullptr; r = r->Next) {
        if (step == Refusal::Data)
            r->Status = DeliveryStatus{};
        if (step != Refusal::Mail || outcome == PermanentFailure)
            r->Outcome = outcome;
    }
    return 0;
}

void Transaction::logDump(const char* data, size_t length) const {
    if (c_.record == nullptr || !(c_.logData & LOG_DEST_FILE))
        return;
    std::string dump;
    char line[BK_HEX_DUMP_LINE_SIZE];
    for (size_t at = 0; at < length; at += 16) {
        FormatHexDumpLine(data + at, static_cast<DWORD>(std::min<size_t>(16, length - at)), line);
        dump += line;
    }
    dump += "\r\n";
    c_.log(LOG_TYPE_OPR, LOG_DEST_FILE, 0, "%1", dump.c_str());
}

// Streams the file from its position through the encoder, so the peer is
// sent CR LF line ends only and one end-of-data line, at the end: the file's
// own last "." line, or one added (after a line end when the file's last
// line has none, else the peer would wait for ever).
bool Transaction::sendData() {
    c_.command = kDataCommand;
    char block[kBlockSize];
    std::string mended;
    mended.reserve(2 * kBlockSize + 8);
    DataEncoder encoder;
    for (;;) {
        ssize_t n = ::read(m_.MessageFile, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            char error[48];
            DWORD code = Win32FromErrno(errno);
            std::snprintf(error, sizeof error, "%d (%#8.8X)", static_cast<int>(code), code);
            c_.log(LOG_TYPE_ERR, c_.logFile, postkit::kMsgReadMessageError,
                   m_.MessageFileName != nullptr ? m_.MessageFileName : "(unknown)", error);
            c_.reply.clear();
            c_.failed = true;
            return false;
        }
        if (n == 0)
            break;
        std::string_view out =
            encoder.feed(std::string_view(block, static_cast<size_t>(n)), mended);
        if (out.empty())
            continue;
        // Held back by the kernel until the end goes, so the end-of-data line
        // adds no segment of its own.
        if (!c_.send(out, true, true))
            return false;
        logDump(out.data(), out.size());
    }
    c_.receiveTimeout = c_.receiveTimeout1;
    // An end line of the client's own is traced as a command, the rest of
    // the file's own as data.
    std::string_view end = encoder.finish(!m_.AppendEndOfData);
    bool ok = c_.send(end, !m_.AppendEndOfData);
    if (ok) {
        if (!m_.AppendEndOfData)
            logDump(end.data(), end.size());
        ok = c_.readReply(&m_.Status);
    }
    c_.receiveTimeout = c_.receiveTimeout0;
    return ok;
}

LONG Transaction::run() {
    struct stat st {};
    if (m_.MessageFile >= 0 && ::fstat(m_.MessageFile, &st) == 0)
        fileSize_ = st.st_size;
    if (c_.socket < 0 || c_.failed)
        return -1;

    std::string command;
    if (!mailCommand(command)) {
        // Never sent: it could not be sent as one whole, harmless line.
        for (SmtpRecipientInfo* r = m_.Recipients; r != nullptr; r = r->Next)
            r->Outcome = PermanentFailure;
        return 0;
    }
    if (!c_.step(command, &m_.Status))
        return failedStep();
    if (replyCode(c_.reply) != 250)
        return refused(Refusal::Mail);

    LONG accepted = 0;
    // One RCPT per address (compared whole, ASCII case ignored): a recipient
    // named again takes the outcome of the first.
    std::unordered_map<std::string, const SmtpRecipientInfo*> named;
    for (SmtpRecipientInfo* r = m_.Recipients; r != nullptr; r = r->Next) {
        if (r->Address != nullptr && m_.Recipients->Next != nullptr) {
            auto [at, added] = named.try_emplace(mv::ascii::lowerCase(r->Address), r);
            if (!added) {
                takeOutcome(*r, *at->second);
                if (r->Outcome == Accepted)
                    ++accepted;
                continue;
            }
        }
        if (!rcptCommand(*r, command)) {
            r->Outcome = PermanentFailure;
            continue;
        }
        if (!c_.step(command, &r->Status))
            return failedStep();
        r->ReplyCode = replyCode(c_.reply);
        if (r->ReplyCode == 421) {
            // The peer is closing: the transaction ends with the connection.
            c_.failed = true;
            return failedStep();
        }
        if (r->ReplyCode >= 200 && r->ReplyCode <= 299) {
            r->Outcome = Accepted;
            ++accepted;
        } else {
            setTexts(r->FailedCommand, r->ReplyText, command, c_.replyText());
            r->Outcome = isTransient(r->ReplyCode) ? TransientFailure : PermanentFailure;
        }
    }
    if (accepted == 0) {
        c_.step("RSET\r\n");
        return 0;
    }

    if (!c_.step("DATA\r\n", &m_.Status))
        return failedStep();
    if (replyCode(c_.reply) != 354)
        return refused(Refusal::Data);
    if (!sendData())
        return failedStep();
    if (replyCode(c_.reply) != 250)
        return refused(Refusal::EndOfData);
    m_.BytesSent = static_cast<DWORD>(fileSize_);
    return accepted;
}

} // namespace

extern "C" LONG SendSmtpMessage(SmtpClientConnection* c, SmtpMessageInfo* m) {
    if (m == nullptr)
        return -1;
    for (SmtpRecipientInfo* r = m->Recipients; r != nullptr; r = r->Next) {
        r->Outcome = TransientFailure;
        r->ReplyCode = -1;
        r->FailedCommand = nullptr;
        r->ReplyText = nullptr;
        r->Status = DeliveryStatus{};
    }
    m->BytesSent = 0;
    m->FailedCommand = nullptr;
    m->ReplyText = nullptr;
    m->Status = DeliveryStatus{};
    if (c == nullptr || c->magic != kMagic)
        return -1;
    try {
        Transaction transaction(*c, *m);
        return transaction.run();
    } catch (...) {
        // Out of memory mid-transaction: the connection's state is unknown.
        c->failed = true;
        for (SmtpRecipientInfo* r = m->Recipients; r != nullptr; r = r->Next)
            if (r->Outcome == Accepted)
                r->Outcome = TransientFailure;
        return -1;
    }
}
