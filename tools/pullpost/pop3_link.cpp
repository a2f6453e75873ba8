// Pullpost's POP3 connection: connecting, whole commands, whole lines.
#include "tools/pullpost/pop3_link.h"
#include "tools/pullpost/messages.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/ascii.h"

namespace pullpost {
namespace {

// Splits a server name as given, makes a lock-file key or a connection of it, and carries whole
// POP3 commands and lines over the socket. Each send is to be followed by readResponse and, for a
// multi-line answer, readListing, since send refuses while input is still unread. Both readers
// take pieces from one buffer through readPiece, which calls fill when the buffer runs short. A
// failed write or read marks the link broken, and send then refuses. Once holdStopSignals ran,
// stop signals get in only while fill waits, where they shorten the deadline.
constexpr const char* kDefaultPort = "110";

volatile sig_atomic_t gStop = 0;
sigset_t gWaitMask; // the mask a POP3 read waits with: stop signals let in
// Tells that gWaitMask is filled; until then fill waits with the mask as it is and stopSignal asks
// for no pending signals.
bool gHeld = false;

void onStop(int signal) {
    gStop = signal;
}

// Gives the number in decimal and as eight hex digits: 110 becomes "110 (0X0000006E)", and a
// negative getaddrinfo code such as -2 becomes "-2 (0XFFFFFFFE)".
std::string errorInsert(int error) {
    char text[48];
    std::snprintf(text, sizeof text, "%d (%#8.8X)", error, static_cast<unsigned>(error));
    return text;
}

// host, "host:port" or "[v6]:port" into its parts; a bare v6 address has
// more than one colon and no port.
void splitHost(const std::string& given, std::string& host, std::string& port) {
    port = kDefaultPort;
    // "[::1]:995" has its bracket closed at index 4, so the host is the 3 characters "::1" and the
    // port starts at index 6. Without a closing bracket the whole rest is the host.
    if (!given.empty() && given[0] == '[') {
        size_t close = given.find(']');
        host = given.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < given.size() && given[close + 1] == ':')
            port = given.substr(close + 2);
        return;
    }
    size_t colon = given.find(':');
    if (colon != std::string::npos && given.find(':', colon + 1) == std::string::npos) {
        host = given.substr(0, colon);
        port = given.substr(colon + 1);
        return;
    }
    host = given;
}

} // namespace

// Works on the text more than serverKey does: an IPv4 address stays as written ("127.1" is not
// expanded), and an IPv6 address that maps an IPv4 one stays IPv6, so the two keys can differ for
// one server.
std::string formerServerKey(const std::string& given) {
    std::string host, port;
    splitHost(given, host, port);
    host = mv::ascii::lowerCase(host);
    in6_addr v6{};
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
        inet_ntop(AF_INET6, &v6, text, sizeof text) != nullptr)
        host = text;
    port = mv::ascii::lowerCase(port);
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
        // "0110" has its first other digit at index 1 and becomes "110"; "000" has none and
        // becomes "0".
        size_t digits = port.find_first_not_of('0');
        port = digits == std::string::npos ? "0" : port.substr(digits);
    } else if (const servent* service = getservbyname(port.c_str(), "tcp")) {
        port = std::to_string(ntohs(static_cast<uint16_t>(service->s_port)));
    }
    return host + "\n" + port;
}

std::string serverKey(const std::string& given) {
    std::string host, port;
    splitHost(given, host, port);
    // Parsed as connect parses them, without any look-up: every spelling of
    // an address ("127.1", "2130706433", "0x7f.0.0.1", "::ffff:127.0.0.1")
    // and of a port ("+110", "0110", "pop3") is the one the connection
    // reaches.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    std::string portText = port;
    // The fixed numeric address makes this call parse the port alone, so a host that is a name
    // cannot make it fail. It also makes the result IPv4, which the cast to sockaddr_in relies on.
    if (getaddrinfo("0.0.0.0", port.c_str(), &hints, &found) == 0) {
        portText = std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_port));
        freeaddrinfo(found);
    } else {
        portText = mv::ascii::lowerCase(port); // no port the connection could reach
    }
    found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return mv::ascii::lowerCase(host) + "\n" + portText; // a name: never looked up
    char text[INET6_ADDRSTRLEN] = {};
    std::string address;
    if (found->ai_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(found->ai_addr);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
            address = text;
        } else {
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            address = text;
            // The same link-local address can be a different machine on each interface, so the
            // interface number is part of the key.
            if (v6->sin6_scope_id != 0)
                address += "%" + std::to_string(v6->sin6_scope_id);
        }
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
                  sizeof text);
        address = text;
    }
    freeaddrinfo(found);
    return address + "\n" + portText;
}

void holdStopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&stops, signal);
        sigaction(signal, &action, nullptr);
    }
    // From here a stop signal stays pending instead of interrupting whatever runs; the mask from
    // before is kept for the waits in fill.
    sigprocmask(SIG_BLOCK, &stops, &gWaitMask);
    // The earlier mask may itself have blocked these signals, and then a wait would never let them
    // in.
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigdelset(&gWaitMask, signal);
    gHeld = true;
}

int stopSignal() {
    if (gStop != 0 || !gHeld)
        return gStop;
    sigset_t waiting;
    // A blocked signal has not reached onStop yet, so it shows only as pending. Looking does not
    // consume it: the handler still gets it at the next wait.
    if (sigpending(&waiting) == 0)
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            if (sigismember(&waiting, signal))
                return signal;
    return 0;
}

std::string logTime(const std::string& format) {
    char text[64] = {};
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(text, sizeof text, format.empty() ? "%c" : format.c_str(), &local);
    return text;
}

Pop3Link::~Pop3Link() {
    close();
}

void Pop3Link::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second close, such as the destructor's, do nothing.
    fd_ = -1;
}

// Fits the messages whose first insert is the server and whose second is the error.
void Pop3Link::logError(DWORD id, const std::string& insert2) {
    XLogAppendToRecord(LOG_TYPE_ERR, record_, log_.errorNetwork, id, 2, shownHost_.c_str(),
                       insert2.c_str());
}

// Tries the addresses in the order getaddrinfo gives them until one accepts. The host is kept as
// given for the logs, while hostName_ takes the canonical name when there is one.
bool Pop3Link::connect(const std::string& given) {
    shownHost_ = given;
    std::string host, port;
    splitHost(given, host, port);
    hostName_ = host;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    const char* failed = nullptr;
    int error = 0;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        failed = "getaddrinfo";
        // EAI_SYSTEM only says that the cause is in errno; other codes are the cause themselves.
        error = rc == EAI_SYSTEM ? errno : rc;
    } else {
        if (found->ai_canonname != nullptr)
            hostName_ = found->ai_canonname;
        for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
            int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                failed = "socket";
                error = errno;
                continue;
            }
            if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                failed = "connect";
                // Taken before the descriptor is closed, since that call may change errno.
                error = errno;
                ::close(fd);
                continue;
            }
            fd_ = fd;
            // Set only after connecting, so these limits bound each later send and receive but not
            // the connection attempt.
            timeval wait{kReadTimeout, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            char text[INET6_ADDRSTRLEN] = {};
            const void* where = a->ai_family == AF_INET6
                                    ? static_cast<const void*>(
                                          &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                    : static_cast<const void*>(
                                          &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
            inet_ntop(a->ai_family, where, text, sizeof text);
            address_ = text;
        }
        freeaddrinfo(found);
    }
    if (failed != nullptr) {
        XLogAppendToRecord(LOG_TYPE_ERR, record_, log_.errorNetwork, kMsgApiFailed, 2, failed,
                           errorInsert(error).c_str());
        std::fprintf(stderr, "ConnectHost error (%s): %d\n", failed, error);
    }
    if (fd_ >= 0 && log_.operationNetworkConnection != 0)
        XLogAppendToRecord(LOG_TYPE_OPR, record_, log_.operationNetworkConnection,
                           kMsgPopCallEstablished, 2, shownHost_.c_str(),
                           logTime(log_.timeFormat).c_str());
    return fd_ >= 0;
}

bool Pop3Link::pending() {
    if (start_ != end_)
        return true;
    // The socket is asked without waiting, and the byte is peeked at, so it stays there for fill.
    // A closed connection also polls readable, but recv then gives 0, which is not input. Writing
    // to buffer_ harms nothing, as it is empty here.
    pollfd ready{fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0 &&
           recv(fd_, buffer_, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool Pop3Link::send(const std::string& command) {
    if (broken_ || fd_ < 0)
        return false;
    // Bytes that came before the command went out cannot be its answer; taken for it, they would
    // pair every later command with the wrong reply.
    if (pending()) {
        setOutOfStep();
        return false;
    }
    std::string wire = command + "\r\n";
    size_t done = 0;
    while (done < wire.size()) {
        // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a
        // SIGPIPE that ends the process. The call may take only part of the line, hence the loop.
        ssize_t n = ::send(fd_, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            logError(kMsgSendCommandError, errorInsert(errno));
            // Part of the command may have gone out, so nothing further can follow on this
            // connection.
            broken_ = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The password never leaves this function: the kept copy is masked.
    kept_ = mv::ascii::startsWithNoCase(command, "PASS ") ? std::string("PASS ****\r\n") : wire;
    XLogAppendToRecord(LOG_TYPE_OPR, record_, log_.operationProtocol, kMsgLineSent, 1,
                       kept_.c_str());
    if (debug_ & 2)
        std::fprintf(stderr, "C: %s", kept_.c_str());
    return true;
}

// Adds what one recv gives to the buffer, or returns false with errno telling why, which the
// readers log.
bool Pop3Link::fill() {
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (end_ == sizeof buffer_) {
        // Only a few bytes short of an LF are ever kept while reading more.
        std::memmove(buffer_, buffer_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    for (;;) {
        using namespace std::chrono;
        auto now = steady_clock::now();
        if (!stopSeen_ && stopSignal() != 0) {
            stopSeen_ = true;
            // The smaller of the two is taken, so a stop never extends a deadline that is nearer
            // already.
            deadline_ = std::min(deadline_, now + kStopGrace);
        }
        if (now >= deadline_) {
            deadlinePassed_ = true;
            errno = ETIMEDOUT;
            return false;
        }
        // The cast drops fractions, so 1 is added: with 2.7 ms left the wait is 3 ms, not 2, and
        // does not end just short of the deadline. Without a deadline only the read timeout
        // counts.
        long long waitMs = deadline_ == steady_clock::time_point::max()
                               ? kReadTimeout * 1000LL
                               : duration_cast<milliseconds>(deadline_ - now).count() + 1;
        pollfd ready{fd_, POLLIN, 0};
        waitMs = std::min(waitMs, kReadTimeout * 1000LL);
        timespec wait{static_cast<time_t>(waitMs / 1000),
                      static_cast<long>(waitMs % 1000) * 1000000};
        // ppoll changes the mask and waits in one step, so a stop signal that comes after the
        // check above is still pending and ends the wait with EINTR; the next round then sees it.
        int polled = ppoll(&ready, 1, &wait, gHeld ? &gWaitMask : nullptr);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0) {
            errno = ETIMEDOUT;
            // Tells a server silent for the read timeout from a deadline that ran out; only the
            // latter sets deadlinePassed_.
            if (steady_clock::now() < deadline_)
                return false;
            deadlinePassed_ = true;
            return false;
        }
        ssize_t n = recv(fd_, buffer_ + end_, sizeof buffer_ - end_, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // An orderly close by the server leaves errno unset, so the log gets a reason here.
        if (n == 0)
            errno = ECONNRESET;
        if (n <= 0)
            return false;
        end_ += static_cast<size_t>(n);
        return true;
    }
}

// Gives the bytes up to and including the next LF or, without one, all that is buffered once there
// are at least least of them. The view points into buffer_, so it must be used before the next
// read moves or overwrites the bytes.
bool Pop3Link::readPiece(std::string_view& piece, size_t least) {
    for (;;) {
        const char* from = buffer_ + start_;
        size_t have = end_ - start_;
        const void* lf = std::memchr(from, '\n', have);
        if (lf != nullptr || (have > 0 && have >= least)) {
            size_t take =
                lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - from) + 1 : have;
            piece = std::string_view(from, take);
            start_ += take;
            return true;
        }
        if (!fill()) {
            broken_ = true;
            return false;
        }
    }
}

bool Pop3Link::readListing(std::vector<std::string>& lines, size_t maxLines) {
    std::string line;
    bool lineStart = true;
    for (;;) {
        std::string_view piece;
        // At a line's start 3 bytes are asked for, so that the end mark ".\r\n" is never seen in
        // part: a lone "." or ".\r" waits for more.
        if (!readPiece(piece, lineStart ? 3 : 1)) {
            logError(kMsgAwaitResponseError, errorInsert(errno));
            return false;
        }
        bool ends = piece.back() == '\n';
        if (lineStart && (piece == ".\r\n" || piece == ".\n"))
            return true;
        // The server doubles a dot that begins a line, so "..x" stands for ".x".
        if (lineStart && piece[0] == '.')
            piece.remove_prefix(1);
        // Bytes past kMaxListingLine are dropped. The inner min keeps the subtraction from
        // wrapping below zero.
        line.append(piece.substr(0, kMaxListingLine - std::min(kMaxListingLine, line.size())));
        lineStart = ends;
        if (!ends)
            continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        // Lines past maxLines are still read to the end mark, so the next answer starts where it
        // should; the result is true all the same. Lines already in the vector on entry count too.
        if (lines.size() < maxLines)
            lines.push_back(line);
        line.clear();
    }
}

bool Pop3Link::readResponse(std::string& line) {
    line.clear();
    bool ended = false;
    char last = 0;
    while (!ended) {
        std::string_view piece;
        if (!readPiece(piece, 1)) {
            logError(kMsgAwaitResponseError, errorInsert(errno));
            return false;
        }
        ended = piece.back() == '\n';
        size_t body = piece.size() - (ended ? 1 : 0);
        // The CR may have ended the piece before: after "+OK\r" and then "\n", body is 0 and last
        // tells.
        if (ended)
            responseCrLf_ = body > 0 ? piece[body - 1] == '\r' : last == '\r';
        last = piece.back();
        // A hostile server's endless line is read to its end but not kept.
        line.append(
            piece.substr(0, std::min(body, kMaxResponse - std::min(kMaxResponse, line.size()))));
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // Whatever ending came, the line now has CRLF, so line[0] exists even for an empty answer.
    line += "\r\n";
    XLogAppendToRecord(LOG_TYPE_OPR, record_, log_.operationProtocol, kMsgLineReceived, 1,
                       line.c_str());
    if (line[0] == '-')
        XLogAppendToRecord(LOG_TYPE_ERR, record_, log_.errorFailure, kMsgPopCommandFailed, 3,
                           kept_.c_str(), line.c_str(), shownHost_.c_str());
    if (debug_ & 2)
        std::fprintf(stderr, "S: %s", line.c_str());
    using mv::ascii::startsWithNoCase;
    // Checked after logging, so an unexpected answer is in the log as well. A "-ERR" is a valid
    // answer and returns true: the caller must look at the line to tell refusal from success.
    if (!startsWithNoCase(line, "+OK") && !startsWithNoCase(line, "-ERR")) {
        setOutOfStep();
        return false;
    }
    return true;
}

} // namespace pullpost
