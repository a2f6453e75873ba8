// The SMTP client's command and reply steps, with their time-outs and traces.
#include "smtp_client_internal.h"
#include "support/postkit/messages.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace postkit::smtp {

namespace {

// Tests the ASCII range directly instead of calling isdigit, so the locale plays no part and a
// negative char is no problem.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a run of digits at p as an unsigned number.
bool readNumber(std::string_view text, size_t& p, DWORD& value) {
    size_t start = p;
    unsigned long long n = 0;
    while (p < text.size() && isDigit(text[p]) && p - start < 10)
        n = n * 10 + static_cast<unsigned>(text[p++] - '0');
    if (p == start || n > 0xFFFFFFFFull)
        return false;
    value = static_cast<DWORD>(n);
    return true;
}

// Milliseconds left until deadline (-1 for none), at least 0.
int remaining(ULONGLONG deadline) {
    if (deadline == 0)
        return -1;
    ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

ULONGLONG deadlineAfter(DWORD seconds) {
    return seconds == 0 ? 0 : GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
}

// Waits for the socket to be ready; 0 when it is, else the Win32 error.
DWORD waitFor(int socket, short events, ULONGLONG deadline) {
    for (;;) {
        pollfd p{socket, events, 0};
        int rc = ::poll(&p, 1, remaining(deadline));
        if (rc > 0)
            return 0;
        if (rc == 0)
            return WSAETIMEDOUT;
        if (errno != EINTR)
            return Win32FromErrno(errno);
    }
}

// A command or reply as a trace line: without its final line end.
std::string traceText(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text.substr(0, kTextLimit));
}

} // namespace

// Skips the three digits and their separator, then expects three numbers joined by dots. "250
// 2.1.0 Ok" gives 2, 1, 0, while "250 Ok" gives 0.0.0 because no digit follows the code.
DeliveryStatus parseStatus(std::string_view reply) {
    DeliveryStatus status{};
    if (reply.size() <= 4)
        return status;
    size_t p = 4;
    while (p < reply.size() && (reply[p] == ' ' || reply[p] == '\t'))
        ++p;
    // Parsed into a separate object so that a status that breaks off, such as "550 5.1 text",
    // yields 0.0.0 and not a half-filled 5.1.0.
    DeliveryStatus read{};
    if (readNumber(reply, p, read.Class) && p < reply.size() && reply[p++] == '.' &&
        readNumber(reply, p, read.Subject) && p < reply.size() && reply[p++] == '.' &&
        readNumber(reply, p, read.Detail))
        status = read;
    return status;
}

LONG replyCode(std::string_view reply) {
    if (reply.size() < 3 || !isDigit(reply[0]) || !isDigit(reply[1]) || !isDigit(reply[2]))
        return -1;
    return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
}

// A line ends the reply when it starts with three digits and the fourth character is not '-'. In
// "250-a\r\n250 b\r\n" the first line is passed over and the second ends the reply, giving 14.
// Lines without a code are skipped.
size_t completeReplyEnd(std::string_view data) {
    size_t start = 0;
    for (;;) {
        size_t end = data.find('\n', start);
        if (end == std::string_view::npos)
            return 0;
        // The line keeps its line feed, so a bare "250\n" has a fourth character and counts as a
        // final line.
        std::string_view line = data.substr(start, end + 1 - start);
        if (line.size() > 3 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]) &&
            line[3] != '-')
            return end + 1;
        start = end + 1;
    }
}

} // namespace postkit::smtp

using namespace postkit::smtp;

void SmtpClientConnection::log(DWORD type, DWORD destinations, DWORD messageId, const char* first,
                               const char* second, const char* third) const {
    if (record == nullptr || destinations == 0)
        return;
    // A null second or third text becomes an empty string, so the logger gets no null insert even
    // when only the third is given.
    const char* inserts[3] = {first, second != nullptr ? second : "",
                              third != nullptr ? third : ""};
    DWORD count = third != nullptr ? 3 : second != nullptr ? 2 : 1;
    XLogAppendToRecordArray(type, record, destinations, messageId, count, inserts);
}

void SmtpClientConnection::logSocketError(DWORD messageId, DWORD error) const {
    char text[48];
    // Gives the error in decimal and hexadecimal: 10060 becomes "10060 (0X0000274C)".
    std::snprintf(text, sizeof text, "%d (%#8.8X)", static_cast<int>(error), error);
    log(LOG_TYPE_ERR, logNetwork, messageId, host.c_str(), text);
}

std::string SmtpClientConnection::localTime() const {
    time_t now = ::time(nullptr);
    struct tm local {};
    char text[64] = {};
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(text, sizeof text, timeFormat.c_str(), &local);
    return text;
}

std::string SmtpClientConnection::replyText() const {
    return reply.substr(0, kTextLimit);
}

bool SmtpClientConnection::send(std::string_view text, bool data, bool more) {
    // One deadline covers the whole text, however many partial sends it takes. It is consulted
    // only when the socket's buffer is full.
    const ULONGLONG deadline = deadlineAfter(sendTimeout0);
    std::string_view rest = text;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE could end the process.
        ssize_t n = ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n >= 0) {
            rest.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        DWORD error = 0;
        // An interrupted send leaves error at 0, as does a successful wait, and the loop then
        // tries again with what is left.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            error = waitFor(socket, POLLOUT, deadline);
        else if (errno != EINTR)
            error = Win32FromErrno(errno);
        if (error != 0) {
            logSocketError(data ? postkit::kMsgSendDataError : postkit::kMsgSendCommandError,
                           error);
            reply.clear();
            failed = true;
            return false;
        }
    }
    if (!data)
        log(LOG_TYPE_OPR, logProtocol, postkit::kMsgLineSent, traceText(text).c_str());
    return true;
}

bool SmtpClientConnection::readReply(DeliveryStatus* status, bool ehlo) {
    if (status != nullptr)
        *status = DeliveryStatus{};
    reply.clear();
    // The deadline is for the complete reply and not for each block, so a peer that sends a byte
    // now and then cannot stretch the wait.
    const ULONGLONG deadline = deadlineAfter(receiveTimeout);
    std::vector<char> block(4096);
    size_t end = 0;
    while (end == 0) {
        if (reply.size() >= kReplyLimit) {
            failed = true; // no complete reply within the limit
            return false;
        }
        DWORD error = waitFor(socket, POLLIN, deadline);
        if (error == 0) {
            // The limit check above leaves room for at least one byte, so a recv result of 0 can
            // only mean that the peer closed its side.
            size_t room = std::min(block.size(), kReplyLimit - reply.size());
            ssize_t n = ::recv(socket, block.data(), room, 0);
            if (n == 0) {
                failed = true; // closed: what came is kept
                return false;
            }
            if (n > 0) {
                // Lines already seen cannot end the reply: scan from the last one.
                size_t from = reply.rfind('\n');
                // With "250-a\r\n25" already held, the scan starts at 7, the start of the
                // unfinished line. When "0 b\r\n" arrives, completeReplyEnd finds 7 there, and end
                // becomes 14.
                from = from == std::string::npos ? 0 : from + 1;
                reply.append(block.data(), static_cast<size_t>(n));
                size_t found = completeReplyEnd(std::string_view(reply).substr(from));
                end = found == 0 ? 0 : from + found;
                continue;
            }
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            error = Win32FromErrno(errno);
        }
        logSocketError(postkit::kMsgAwaitResponseError, error);
        reply.clear();
        failed = true;
        return false;
    }
    reply.resize(end); // one command at a time: nothing may follow the reply
    std::string trace = traceText(reply);
    log(LOG_TYPE_OPR, logProtocol, postkit::kMsgLineReceived, trace.c_str());
    // A 5xx to EHLO is left out because introduce answers it by trying HELO. A 4xx is logged even
    // for EHLO. A complete reply has at least four bytes, so its first character exists.
    if (reply[0] != '2' && reply[0] != '3' && !(ehlo && reply[0] == '5'))
        log(LOG_TYPE_ERR, logFailure, postkit::kMsgSmtpCommandFailed, traceText(command).c_str(),
            trace.c_str(), host.c_str());
    // Without ENHANCEDSTATUSCODES in the EHLO reply, digits after the code may be plain text, so
    // the caller keeps the 0.0.0 set at the start.
    if (status != nullptr && enhancedStatusCodes)
        *status = parseStatus(reply);
    return true;
}

bool SmtpClientConnection::step(std::string_view text, DeliveryStatus* status, bool ehlo) {
    // Kept so that readReply can name the command in its failure log.
    command.assign(text);
    return send(text) && readReply(status, ehlo);
}
