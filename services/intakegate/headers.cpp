// Header work at the end of the data: the header section, Received counting
// and removal, and the receiver's own trace lines.
#include "services/intakegate/intakegate.h"

#include "services/framework/service_shell.h"

#include <cstring>
#include <strings.h>

namespace intakegate {

namespace {

// Finds, counts and removes header lines in a message held as one string, and builds the trace
// lines that go before them. Names match without regard to case and only at the start of a line,
// so text inside a line or after a leading blank is not found. BuildTraceHeaders takes its counts
// first, then changes the caller's header in place and returns the new lines separately. Offsets
// passed to the match must not exceed the text's size, as the remaining length is an unsigned
// difference.
bool lineStartsWith(const std::string& text, size_t at, const char* name) {
    size_t n = std::strlen(name);
    return text.size() - at >= n && strncasecmp(text.c_str() + at, name, n) == 0;
}

// Offsets of the header lines (after LF, or at 0) that begin with name.
template <typename Visit>
void forEachHeaderLine(const std::string& header, const char* name, Visit visit) {
    for (size_t at = 0; at < header.size();) {
        if (lineStartsWith(header, at, name))
            visit(at);
        size_t lf = header.find('\n', at);
        if (lf == std::string::npos)
            break;
        at = lf + 1;
    }
}

// The end of the line at `at` with its continuation lines.
size_t headerLineEnd(const std::string& header, size_t at) {
    // Goes from LF to LF until the next line does not begin with a blank or tab. In "To: a\n
    // b\nCc:" the LF at 5 is followed by a blank, so the result is 9, where "Cc:" begins.
    for (size_t lf = header.find('\n', at); lf != std::string::npos; lf = header.find('\n', lf + 1))
        if (lf + 1 >= header.size() || (header[lf + 1] != ' ' && header[lf + 1] != '\t'))
            return lf + 1;
    return header.size();
}

void removeHeaderLines(std::string& header, const char* name) {
    for (size_t at = 0; at < header.size();) {
        if (lineStartsWith(header, at, name)) {
            header.erase(at, headerLineEnd(header, at) - at);
            // The offset stays where it is, because the erase has moved the following line there;
            // advancing would skip the second of two adjacent matches.
            continue;
        }
        size_t lf = header.find('\n', at);
        if (lf == std::string::npos)
            break;
        at = lf + 1;
    }
}

// A trace value never carries a line break or other control byte.
std::string clean(const char* text) {
    // A value with a control byte is dropped whole, not repaired, so a header line cannot be
    // slipped in through a client's name.
    return text != nullptr && IsCleanText(text) ? text : "";
}

} // namespace

size_t HeaderSectionLength(const std::string& memory) {
    // A message that opens with the empty line has no header section, and the search below needs
    // an LF before that line to find it.
    if (memory.compare(0, 2, "\r\n") == 0)
        return 0;
    // The length takes in the last header line's LF but not the empty line. For "A: 1\r\n\r\nx"
    // the match is at 5 and the length 6. Without an empty line all of the text counts as header.
    size_t end = memory.find("\n\r\n");
    return end == std::string::npos ? memory.size() : end + 1;
}

unsigned CountHeaderLines(const std::string& header, const char* name) {
    unsigned count = 0;
    forEachHeaderLine(header, name, [&](size_t) { ++count; });
    return count;
}

std::string BuildTraceHeaders(ClientConnection* connection, std::string& header) {
    Session* session = sessionOf(connection);
    bool hasMessageId = CountHeaderLines(header, "Message-ID:") > 0;
    bool hasDate = CountHeaderLines(header, "Date:") > 0;
    // Must be read before the removal below: a message that arrived with Received lines still
    // counts as relayed once they are gone, so it gets no address rewriting and no Date line.
    bool hasReceived = CountHeaderLines(header, "Received:") > 0;
    bool stripped = session->TransactionClass == SMTP_CLASS_RELAY && session->StripReceivedHeaders;
    if (stripped)
        removeHeaderLines(header, "Received:");
    if (!hasReceived)
        for (const char* name : {"From:", "Reply-to:", "To:", "Cc:"})
            RewriteAddressHeader(connection->Server, session->AddressRewriteMode, header, name,
                                 session->LocalDomain);
    char date[64] = {};
    DWORD size = sizeof date;
    if (!CreateDateString(0, date, &size))
        date[0] = '\0';
    std::string trace;
    // When the old Received lines were stripped, the receiver leaves out its own as well.
    if (!stripped) {
        std::string client = clean(connection->ClientName);
        trace += "Received: from " + clean(session->HeloName) + " (" +
                 (client.empty() ? "unverified" : client) + " [" + connection->RemoteAddr +
                 "]) by " + clean(connection->LocalHostName) + "\r\n (Tellane " + kServiceName +
                 " " + GetServiceVersion(FALSE) + ") with " + (session->ESMTP ? "E" : "") + "SMTP";
        if (session->Message.MessageId[0] != '\0')
            trace += std::string(" id <") + session->Message.MessageId + ">";
        // The recipient is named only when there is exactly one; with several, the line would show
        // each of them the others' addresses.
        if (session->Recipients != nullptr && session->Recipients->Next == nullptr) {
            const RecipientInfo& only = session->Recipients->Info;
            trace += std::string(" for <") +
                     (only.OriginalAddress[0] != '\0' ? only.OriginalAddress : only.Recipient) +
                     ">";
        }
        if (session->AuthParameter != nullptr && IsCleanText(session->AuthParameter))
            trace += std::string("\r\n (AUTH = ") + session->AuthParameter + ")";
        trace += std::string(";\r\n ") + date + "\r\n";
    }
    // An empty date, left by a failed CreateDateString, leaves this line out.
    if (!hasDate && !hasReceived && date[0] != '\0')
        trace += std::string("Date: ") + date + "\r\n";
    // Unlike Date, a missing Message-ID is added even when the message arrived with Received
    // lines.
    if (!hasMessageId)
        trace += std::string("Message-ID: <") + session->Message.MessageId + ">\r\n";
    return trace;
}

} // namespace intakegate
