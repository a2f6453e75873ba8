// The session's protocol log: requests, responses without literal data, connection lines, rollover.
#include "services/foldergate/imap_session.h"
#include "services/foldergate/messages.h"

#include <ctime>
#include <strings.h>

#include "services/framework/service_hooks.h"

namespace foldergate {

namespace {

// The count of a line ending in "{digits}", or false.
bool literalCount(const std::string& line, uint64_t& count) {
    // The shortest form is "{0}". A count written "{5+}" returns false further down, because '+'
    // is not a digit.
    if (line.size() < 3 || line.back() != '}')
        return false;
    size_t open = line.rfind('{');
    // At least one digit must stand between the braces: in "a{}" open is 1, and 3 > 2 turns it
    // down.
    if (open == std::string::npos || open + 2 > line.size() - 1)
        return false;
    uint64_t value = 0;
    for (size_t i = open + 1; i + 1 < line.size(); ++i) {
        char c = line[i];
        if (c < '0' || c > '9')
            return false;
        // The value sticks at UINT64_MAX instead of wrapping. A wrapped, small count would end the
        // skip early and put literal bytes into the log as lines.
        value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + (c - '0');
    }
    count = value;
    return true;
}

void append(ImapSession* session, DWORD flags, DWORD messageId,
            std::initializer_list<const char*> inserts) {
    // Neither counts bytes nor checks the log size, so RollLogRecord can write its own two lines
    // through here without starting another roll.
    std::vector<const char*> list(inserts);
    XLogAppendToRecordArray(LOG_TYPE_OPR, session->Log, flags, messageId,
                            static_cast<DWORD>(list.size()), list.data());
}

} // namespace

std::string LogTime(const ClientConnection* connection) {
    return LogTimeText(connection->Logging.LogTimeFormat);
}

void LogEntry(ImapSession* session, DWORD flags, DWORD messageId,
              std::initializer_list<const char*> inserts, DWORD bytes) {
    // Flags of 0 mean this kind of logging is switched off. A session without an open record drops
    // the entry.
    if (flags == 0 || session->Log == nullptr)
        return;
    append(session, flags, messageId, inserts);
    // The caller passes an estimate of the entry's size. The entry that crosses kLogRollover still
    // lands in the old record, and the roll follows it.
    session->LogBytes += bytes;
    if (session->LogBytes > kLogRollover)
        RollLogRecord(session);
}

// The order matters: the "switched" line must go in before the close to end the old record, and
// the "reopened" line after the open to head the new one. If the open yields null, LogEntry drops
// what comes later.
void RollLogRecord(ImapSession* session) {
    ClientConnection* connection = session->Connection;
    DWORD network = connection->Logging.OperationNetworkConnection;
    if (network != 0 && session->Log != nullptr) {
        std::string when = LogTime(connection);
        append(session, network, kMsgImapLogSwitched, {when.c_str()});
    }
    XLogCloseRecord(session->Log);
    session->LogBytes = 0;
    session->Log = XLogOpenRecord(session->Server, GetServiceName());
    if (network != 0 && session->Log != nullptr) {
        std::string when = LogTime(connection);
        append(session, network, kMsgImapLogReopened,
               {connection->RemoteAddr, session->UserId, when.c_str()});
    }
}

void LogRequest(ImapSession* session) {
    const ImapRequest& request = session->Request;
    if (request.Command.size() >= 5 && strncasecmp(request.Command.c_str(), "LOGIN", 5) == 0)
        return; // LOGIN logs itself, without its password
    const LoggingFlags& logging = session->Connection->Logging;
    // Received-data logging wins over plain protocol logging when both are set, so a request is
    // logged once.
    DWORD flags = logging.OperationReceivedData != 0 ? logging.OperationReceivedData
                                                     : logging.OperationProtocol;
    if (flags == 0)
        return;
    // Arguments up to the first line end: literal data stays out of the log.
    std::string arguments;
    // Reads from the cursor without moving it, so this has to run before NextArgument takes
    // arguments; later it would show just the rest. A cursor at npos logs an empty argument text.
    if (request.Cursor != ImapRequest::npos) {
        // For "a1 APPEND INBOX {5}" followed by a line end and "hello", the log shows "INBOX {5}".
        size_t end = request.Text.find_first_of("\r\n", request.Cursor);
        arguments = request.Text.substr(
            request.Cursor, end == std::string::npos ? std::string::npos : end - request.Cursor);
    }
    // An initial SASL response after the mechanism would be a secret.
    if (strcasecmp(request.Command.c_str(), "AUTHENTICATE") == 0)
        arguments = arguments.substr(0, arguments.find(' '));
    if (arguments.size() > kShownLimit)
        arguments = arguments.substr(0, kShownLimit) + "...";
    LogEntry(session, flags, kMsgImapCommandReceived,
             {session->UserId, request.Tag.c_str(), request.Command.c_str(), arguments.c_str()},
             static_cast<DWORD>(arguments.size() + 32));
}

// Here skip goes in as the literal bytes still due from earlier writes and comes out as those due
// from later ones. A response line ending in "{5}", then "hello)" and a line end, gives two lines:
// the one with "{5}" and ")".
std::vector<std::string> LoggedResponseLines(const std::string& text, uint64_t& skip) {
    std::vector<std::string> lines;
    // The whole write lies inside a literal, so it yields no lines and just lowers the count. An
    // empty text ends here too.
    if (skip >= text.size()) {
        skip -= text.size();
        return lines;
    }
    size_t pos = static_cast<size_t>(skip);
    skip = 0;
    while (pos < text.size()) {
        size_t eol = text.find("\r\n", pos);
        size_t next = eol == std::string::npos ? text.size() : eol + 2;
        lines.push_back(text.substr(pos, (eol == std::string::npos ? text.size() : eol) - pos));
        uint64_t count = 0;
        if (literalCount(lines.back(), count)) {
            // With a count of 10 and 4 bytes left in this write, skip becomes 6 for the next call.
            uint64_t avail = text.size() - next;
            if (count <= avail) {
                next += static_cast<size_t>(count);
            } else {
                skip = count - avail; // the rest comes in the next write
                next = text.size();
            }
        }
        pos = next;
    }
    return lines;
}

void LogResponse(ImapSession* session, const std::string& text) {
    const LoggingFlags& logging = session->Connection->Logging;
    if (logging.OperationTransmittedData == 0 && logging.OperationProtocol == 0)
        return;
    // Has to be read before LoggedResponseLines changes the skip. False means this write begins
    // inside a literal, so even its first line continues an earlier response.
    bool atStart = session->LogLiteralSkip == 0;
    std::vector<std::string> lines = LoggedResponseLines(text, session->LogLiteralSkip);
    if (lines.empty())
        return;
    // Transmitted-data logging puts the whole write into one entry. Protocol logging below makes
    // one entry per line, the first marked as a response and the others as continuations.
    if (logging.OperationTransmittedData != 0) {
        std::string joined;
        for (const std::string& line : lines)
            joined += (joined.empty() ? "" : "\r\n") + line;
        LogEntry(session, logging.OperationTransmittedData, kMsgImapResponseSent,
                 {session->UserId, joined.c_str()}, static_cast<DWORD>(joined.size() + 32));
        return;
    }
    for (size_t i = 0; i < lines.size(); ++i)
        LogEntry(session, logging.OperationProtocol,
                 i == 0 && atStart ? kMsgImapResponseSent : kMsgImapContinued,
                 {session->UserId, lines[i].c_str()}, static_cast<DWORD>(lines[i].size() + 16));
}

} // namespace foldergate
