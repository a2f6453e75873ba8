// Delivery status notifications of the agent: who is told, the readable
// text, and one DSN recipient per reported recipient.
#include "services/outbearer/queue/records.h"
#include "services/outbearer/service.h"
#include "services/outbearer/spool_files.h"

#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "basekit.h"
#include "postkit_smtp.h"
#include "postkit_spool.h"
#include "services/framework/service_config.h"

namespace outbearer {

namespace {

// The readable text holds at most 10239 bytes: append() stops one short of this limit.
constexpr size_t kTextLimit = 10240;
// Past this size the recipient list stops, which leaves up to 1023 bytes of the limit for the
// closing line and the caller's extra texts.
constexpr size_t kOverflowAt = 9216;

// A recipient already Done, or with no outcome yet, is left out. The text, the count and the DSN
// entries must all use this one test, or they would disagree.
bool reported(const QueuedRecipient* r) {
    return !r->Done && r->State != StatePending;
}

const char* headline(DWORD state) {
    switch (state) {
    case StateFailed:
        return "Your message has encountered delivery problems\r\n";
    case StateDeferred:
        return "Your message has been delayed and is still awaiting delivery\r\n";
    case StateDelivered:
        return "Your message has been delivered\r\n";
    case StateRelayed:
        return "Your message has been relayed\r\n";
    case StateExpanded:
        return "Your message has been expanded\r\n";
    default:
        return "Delivery status report re your message\r\n";
    }
}

const char* stateLine(DWORD state) {
    switch (state) {
    case StateFailed:
        return "Delivery failed\r\n";
    case StateDeferred:
        return "Message delayed\r\n";
    case StateDelivered:
        return "Message delivered\r\n";
    case StateRelayed:
        return "Message relayed\r\n";
    case StateExpanded:
        return "Message expanded\r\n";
    default:
        return "";
    }
}

// Cuts without a sign when the text is full, possibly in mid-line: at 10230 bytes only 9 more fit.
// The comparison comes before the subtraction because size_t would wrap round to a huge room.
void append(std::string& text, const std::string& more) {
    size_t room = kTextLimit - 1 > text.size() ? kTextLimit - 1 - text.size() : 0;
    text.append(more, 0, std::min(room, more.size()));
}

} // namespace

// Answers the one state the recipients share, or 0 when they differ. 0 is StatePending, for which
// headline() has neutral wording: one failed and one delivered recipient give "Delivery status
// report re your message".
DWORD CommonRecipientState(const QueuedRecipient* list) {
    DWORD candidate = StatePending;
    for (const QueuedRecipient* r = list; r != nullptr; r = r->Next) {
        if (candidate == StatePending) {
            candidate = r->State;
            continue;
        }
        if (r->State != candidate)
            return 0;
    }
    return candidate;
}

std::string BuildReportText(QueuedMessage* message, const char* extra1, const char* extra2) {
    std::string text;
    if (message->Recipients != nullptr) {
        append(text, headline(CommonRecipientState(message->Recipients)));
        append(text, "to the following recipient(s):\r\n\r\n");
        for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next) {
            if (reported(r)) {
                append(text, std::string(r->Recipient.Recipient) + "\r\n");
                if (r->Recipient.OriginalAddress[0] != '\0')
                    append(text, std::string("(Was addressed to ") + r->Recipient.OriginalAddress +
                                     ")\r\n");
                append(text, stateLine(r->State));
                append(text, r->Text);
                append(text, "\r\n");
            }
            // Tested after a whole recipient is added, so an entry begun at 9000 bytes is still
            // written, as far as the hard limit allows, and the list ends behind it.
            if (text.size() > kOverflowAt) {
                append(text, "\r\n... (More recipients)\r\n");
                break;
            }
        }
        append(text, "\r\n");
    } else {
        append(text, "Your message has encountered delivery problems.\r\n\r\n");
    }
    for (const char* extra : {extra1, extra2})
        if (extra != nullptr)
            append(text, std::string(extra) + "\r\n");
    return text;
}

// Counts the outcomes first, since they decide whether anything is sent, to whom and how much of
// the message goes back; then builds one DSN entry per reported recipient. Nothing here marks
// recipients Done, so a second call with the same records would report them again.
BOOL BuildDeliveryReport(QueuedMessage* message, DWORD, const char* domain, const char* subject,
                         const char* extra1, const char* extra2) {
    ServerHandle* server = message->Server;
    char postmaster[RCP_ADDRESS_SIZE] = "";
    GetDomainPostmaster(server, domain != nullptr && domain[0] != '\0' ? domain : nullptr,
                        postmaster, sizeof postmaster);
    int count = 0, notFailed = 0;
    // Only looked for when a postmaster address was found: an unset OriginalAddress is empty too,
    // and two empty strings would compare equal.
    bool postmasterFailed = false;
    const QueuedRecipient* only = nullptr;
    for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next) {
        if (!reported(r))
            continue;
        ++count;
        only = r;
        if (r->State != StateFailed)
            ++notFailed;
        else if (postmaster[0] != '\0' &&
                 (strcasecmp(r->Recipient.Recipient, postmaster) == 0 ||
                  strcasecmp(r->Recipient.OriginalAddress, postmaster) == 0))
            postmasterFailed = true;
    }
    std::string title = subject != nullptr ? subject : "";
    // With a single recipient the subject names it, by the address the sender used where an alias
    // has since replaced it.
    if (count == 1)
        title += std::string(" (") +
                 (only->Recipient.OriginalAddress[0] != '\0' ? only->Recipient.OriginalAddress
                                                             : only->Recipient.Recipient) +
                 ")";
    if (title.size() > 521)
        title.resize(521);
    std::string held = BuildMessagePath(SpoolPaths.Holding, message->Message.MessageId, 0);
    // A null sender hears only of failures, and a failed default postmaster
    // ends as a dead letter: reports never bounce back and forth.
    if (message->Message.ReturnPath[0] == '\0') {
        // Also true when nothing is reported (0 == 0). The answer is TRUE although no report is
        // made.
        if (count == notFailed)
            return TRUE;
        // With a domain given, the report goes on to that domain's postmaster instead. A FALSE
        // from the dead letter means the spool had no room, and is passed on so that the caller
        // keeps the work.
        if (postmasterFailed && (domain == nullptr || domain[0] == '\0'))
            return WriteDeadLetter(held, "Delivery failure to default domain postmaster", server,
                                   nullptr);
    }
    std::vector<DsnRecipientInfo> recipients;
    std::vector<std::string> diagnostics;
    // The entries keep c_str() pointers into these strings. Room for all of them is reserved
    // first, as a vector that grew would move the strings and leave earlier pointers dangling.
    diagnostics.reserve(static_cast<size_t>(count));
    for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next) {
        if (!reported(r))
            continue;
        DsnRecipientInfo info{};
        bool hasOriginal = r->Recipient.OriginalAddress[0] != '\0';
        info.FinalRecipient = hasOriginal ? r->Recipient.OriginalAddress : r->Recipient.Recipient;
        if (hasOriginal && !message->RemoteMta.empty())
            info.SmtpRemoteRecipient = r->Recipient.Recipient;
        // The state is passed on as a number, so the RecipientState values must stay equal to the
        // DSN action codes.
        info.Action = r->State;
        info.Status = r->Status;
        info.RemoteMta = message->RemoteMta.empty() ? nullptr : message->RemoteMta.c_str();
        // Only text that begins with a digit, as an SMTP reply does, becomes the diagnostic code:
        // "550 No such user" qualifies, "Mailbox full" appears in the readable text alone.
        if (!r->Text.empty() && r->Text[0] >= '0' && r->Text[0] <= '9') {
            diagnostics.push_back(r->Text);
            info.DiagnosticCode = diagnostics.back().c_str();
        }
        info.WillRetryUntil = r->RetryUntil;
        recipients.push_back(info);
    }
    // DsnInfo is given no count, so a zeroed entry ends the list.
    recipients.push_back(DsnRecipientInfo{});
    int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    DsnInfo info{};
    info.Size = DSN_INFO_SIZE;
    info.Server = server;
    int64_t size = FileSize(held);
    // Headers alone go back for a message over 4096 bytes, when the sender asked for that, or when
    // no recipient failed. One failure among three recipients is enough to return a small message
    // whole.
    if ((fd >= 0 && size > 4096) || message->Message.DsnReturnContent == DSN_RETURN_HDRS ||
        notFailed == count)
        info.Flags = DSN_RETURN_HEADERS_ONLY;
    info.Flags |= DSN_OWN_NOTICE; // the agent's start publishes what a kill left
    std::string to =
        message->Message.ReturnPath[0] != '\0' ? message->Message.ReturnPath : postmaster;
    // DsnInfo only borrows these pointers: the strings behind them must live, unchanged, until
    // CreateDsn returns.
    info.To = to.c_str();
    info.From = postmaster;
    info.Subject = title.c_str();
    std::string text = BuildReportText(message, extra1, extra2);
    info.HumanReadableText = text.c_str();
    std::string envelope;
    if (message->Message.DsnEnvelopeId != nullptr) {
        // Decoding xtext never lengthens it ("+3D" becomes "="), so the buffer is ample. The
        // vector starts zeroed, so it reads as an empty string if nothing is decoded.
        std::vector<char> decoded(std::strlen(message->Message.DsnEnvelopeId) * 2 + 1);
        DecodeXtext(message->Message.DsnEnvelopeId, decoded.data(),
                    static_cast<DWORD>(decoded.size()));
        envelope = decoded.data();
        info.OriginalEnvelopeId = envelope.c_str();
    }
    info.ReceivedFromMta = message->Message.ReceivedFromMta;
    info.ArrivalDate = message->Message.ArrivalDate;
    info.Recipients = count > 0 ? recipients.data() : nullptr;
    info.OriginalMessage = fd;
    BOOL ok = CreateDsn(&info);
    // The descriptor stays this function's own and is closed whether or not the report was made.
    // It is -1 when the held message could not be opened; the report is attempted even then.
    if (fd >= 0)
        ::close(fd);
    return ok;
}

} // namespace outbearer
