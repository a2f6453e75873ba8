// Opening and closing SMTP client connections: resolve, connect, greeting, EHLO/HELO, QUIT.
#include "smtp_client_internal.h"
#include "support/postkit/messages.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "basekit.h"

using namespace postkit::smtp;

namespace {

// Limits what resolve collects; a list given by the caller is not cut.
constexpr size_t kMaxAddresses = 10;
constexpr LONG kWsaNoRecovery = 11003;

// Why opening failed: the outcome and the text for the caller.
struct OpenError {
    DWORD outcome;
    std::string text;
};

// The fallback also applies when the stored value is not exactly a DWORD in size. A stored 0 is
// returned as it is, and for the time-outs that means waiting without limit.
DWORD readDword(ServerHandle* server, const char* section, const char* name, DWORD fallback) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (server == nullptr || !GetMailServerProperty(server, section, name, &value, &size, &type) ||
        size != sizeof value)
        return fallback;
    return value;
}

// Needs a non-null server, which OpenSmtpConnection checks first. A flag that cannot be read
// becomes 0, which turns that kind of logging off.
void readLogging(SmtpClientConnection& c) {
    auto flag = [&](const char* name) {
        DWORD value = 0;
        DWORD size = sizeof value;
        DWORD type = 0;
        if (!GetMailServerLoggingProperty(c.server, name, &value, &size, &type) ||
            size != sizeof value)
            return DWORD{0};
        return value;
    };
    c.logProtocol = flag("OperationProtocol");
    c.logData = flag("OperationTransmittedData");
    c.logConnection = flag("OperationNetworkConnection");
    c.logFailure = flag("ErrorFailure");
    c.logNetwork = flag("ErrorNetwork");
    c.logFile = flag("ErrorFile");
    char format[101] = {};
    // One byte less than the buffer is offered, so the last byte stays zero and the text is always
    // terminated.
    DWORD size = sizeof format - 1;
    DWORD type = 0;
    if (GetMailServerLoggingProperty(c.server, "LogTimeFormat", format, &size, &type) &&
        format[0] != '\0')
        c.timeFormat = format;
}

// The host's IPv4 addresses in the resolver's order, at most ten. A name
// that does not exist is permanent; a resolver that cannot answer now is not.
bool resolve(const std::string& host, std::vector<in_addr_t>& addresses, OpenError& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may return the same address once per type, and the
    // repeats would use up the ten places.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // An empty host counts as an unknown name without asking the resolver; list then stays null
    // and nothing is freed.
    int rc = host.empty() ? EAI_NONAME : ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    for (addrinfo* a = list; rc == 0 && a != nullptr && addresses.size() < kMaxAddresses;
         a = a->ai_next)
        addresses.push_back(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    if (list != nullptr)
        ::freeaddrinfo(list);
    if (rc == 0 && !addresses.empty())
        return true;
    // Success without any address is reported as "no data", like EAI_NODATA. This number only goes
    // into the text; whether the failure is temporary is decided from rc itself.
    LONG wsa = rc == EAI_NONAME              ? WSAHOST_NOT_FOUND
               : rc == EAI_AGAIN             ? WSATRY_AGAIN
               : rc == 0 || rc == EAI_NODATA ? WSANO_DATA
                                             : kWsaNoRecovery;
    char text[100];
    std::snprintf(text, sizeof text,
                  "Can't interpret host name, or non-existant host (WS-Error: %d)",
                  static_cast<int>(wsa));
    bool temporary = rc == EAI_AGAIN || rc == EAI_MEMORY || rc == EAI_SYSTEM;
    error = {temporary ? DWORD{TransientFailure} : DWORD{PermanentFailure}, text};
    return false;
}

// A new socket per address, each connect bounded by the send time-out.
int connectTo(in_addr_t address, WORD port, DWORD timeoutSeconds, bool& noSocket) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Lets openConnection tell a lack of sockets from an unreachable host: another address
        // would not help, so its loop stops.
        noSocket = true;
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (rc != 0 && errno == EINPROGRESS) {
        // Fixed before the loop, so a poll interrupted by a signal resumes with the time left and
        // not with the full time-out.
        ULONGLONG deadline =
            timeoutSeconds == 0 ? 0 : GetTickCount64() + ULONGLONG{timeoutSeconds} * 1000;
        for (;;) {
            int wait = -1;
            if (deadline != 0) {
                ULONGLONG now = GetTickCount64();
                wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
            }
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, wait);
            if (ready < 0 && errno == EINTR)
                continue;
            // Writable only means that the attempt has finished, well or badly; SO_ERROR then
            // tells which. No readiness at all counts as a time-out.
            int error = ready > 0 ? 0 : ETIMEDOUT;
            socklen_t length = sizeof error;
            if (ready > 0)
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            rc = error == 0 ? 0 : -1;
            break;
        }
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    // One command at a time: small writes must not wait for an acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The name for EHLO: HostName, else "[local address]".
std::string clientName(SmtpClientConnection& c) {
    char host[MV_DOMAIN_NAME_SIZE] = {};
    DWORD size = sizeof host;
    if (c.server != nullptr && GetMailServerConstant(c.server, "HostName", host, &size) &&
        host[0] != '\0')
        return host;
    sockaddr_in local{};
    for (int i = 0; i < 5 && local.sin_addr.s_addr == 0; ++i) {
        socklen_t length = sizeof local;
        if (::getsockname(c.socket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            local.sin_addr.s_addr = 0;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return "[" + std::string(text) + "]";
}

// The prefix must be in upper case, since only the text is converted. The cast is needed because
// toupper is undefined for negative values.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// The extensions of a 250 EHLO reply: every line after the first.
void readExtensions(SmtpClientConnection& c) {
    std::string_view reply = c.reply;
    size_t start = reply.find('\n');
    // start is the line feed before the next line. The loop ends when nothing follows it, as after
    // the reply's last line.
    while (start != std::string_view::npos && start + 1 < reply.size()) {
        size_t end = reply.find('\n', start + 1);
        std::string_view line = reply.substr(
            start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
        start = end;
        if (line.size() < 4 || replyCode(line) < 0 || (line[3] != '-' && line[3] != ' '))
            continue;
        // Skips the code and its separator: "250-SIZE 1000" leaves "SIZE 1000". Parameters and the
        // trailing carriage return do not matter, as only the beginning is compared.
        std::string_view keyword = line.substr(4);
        if (startsWithNoCase(keyword, "SIZE"))
            c.size = true;
        else if (startsWithNoCase(keyword, "8BITMIME"))
            c.eightBitMime = true;
        else if (startsWithNoCase(keyword, "ENHANCEDSTATUSCODES"))
            c.enhancedStatusCodes = true;
        else if (startsWithNoCase(keyword, "DSN"))
            c.dsn = true;
    }
}

// 554 is permanent and 421 transient. Everything outside 5xx is transient too, including -1 for a
// reply without a code and an unexpected 2xx or 3xx.
DWORD outcomeOf(LONG code) {
    return code >= 500 && code <= 599 ? PermanentFailure : TransientFailure;
}

// Sends EHLO and falls back to HELO only on a 5xx, the answer of a server that does not know EHLO.
// Other codes fail at once. It calls send and readReply separately, not through step, so that the
// error text can say which of the two failed.
bool introduce(SmtpClientConnection& c, OpenError& error) {
    std::string name = clientName(c);
    std::string ehlo = "EHLO " + name + "\r\n";
    c.command = ehlo;
    if (!c.send(ehlo)) {
        error = {TransientFailure, "Could not send EHLO to host"};
        return false;
    }
    if (!c.readReply(nullptr, true)) {
        error = {TransientFailure, "Did not receive EHLO response from host"};
        return false;
    }
    LONG code = replyCode(c.reply);
    if (code == 250) {
        readExtensions(c);
        return true;
    }
    if (code >= 500 && code <= 599) {
        std::string helo = "HELO " + name + "\r\n";
        c.command = helo;
        if (!c.send(helo)) {
            error = {TransientFailure, "Could not send HELO to host"};
            return false;
        }
        if (!c.readReply(nullptr)) {
            error = {TransientFailure, "Did not receive HELO response from host"};
            return false;
        }
        code = replyCode(c.reply);
        if (code == 250)
            return true;
    }
    // The command is the last one tried, HELO after a fallback. Its own CRLF puts "Received:" on a
    // new line.
    error = {outcomeOf(code), "Sent:     " + c.command + "Received: " + c.replyText()};
    return false;
}

// On false, error is filled and the socket may still be open in c; OpenSmtpConnection closes it.
bool openConnection(SmtpClientConnection& c, const DWORD* given, DWORD port, OpenError& error) {
    std::vector<in_addr_t> addresses;
    // The given list ends with a 0 entry and holds addresses in network byte order, as they go
    // into sin_addr unchanged. A null or empty list means the host name is resolved instead.
    if (given != nullptr)
        for (const DWORD* a = given; *a != 0; ++a)
            addresses.push_back(*a);
    if (addresses.empty() && !resolve(c.host, addresses, error))
        return false;

    // Read before connecting because the send time-out also bounds each connect attempt.
    c.sendTimeout0 = readDword(c.server, "Outbearer", "SendTimeout0", 300);
    c.receiveTimeout0 = readDword(c.server, "Outbearer", "ReceiveTimeout0", 300);
    c.receiveTimeout1 = readDword(c.server, "Outbearer", "ReceiveTimeout1", 600);
    c.receiveTimeout = c.receiveTimeout0;

    WORD wirePort = static_cast<WORD>(port == 0 ? 25 : port);
    bool noSocket = false;
    // The first address that connects is used. Each attempt has its own time-out, so ten silent
    // addresses at 300 seconds can take 3000 seconds.
    for (in_addr_t address : addresses) {
        c.socket = connectTo(address, wirePort, c.sendTimeout0, noSocket);
        if (c.socket >= 0 || noSocket)
            break;
    }
    if (c.socket < 0) {
        error = {TransientFailure, noSocket ? "Can't allocate a socket" : "Can't connect to host"};
        return false;
    }
    socklen_t length = sizeof c.peer;
    ::getpeername(c.socket, reinterpret_cast<sockaddr*>(&c.peer), &length);
    ::inet_ntop(AF_INET, &c.peer.sin_addr, c.address, sizeof c.address);
    c.log(LOG_TYPE_OPR, c.logConnection, postkit::kMsgSmtpCallEstablished, c.address,
          c.localTime().c_str());

    // The greeting answers no command, so a failure logged by readReply shows an empty one.
    c.command.clear();
    if (!c.readReply(nullptr)) {
        error = {TransientFailure, "Did not receive SMTP greeting from host"};
        return false;
    }
    LONG code = replyCode(c.reply);
    // Only 220 lets the dialogue begin; a 554 greeting is a permanent failure, a 421 a transient
    // one.
    if (code != 220) {
        error = {outcomeOf(code), "SMTP greeting from host read:\r\n" + c.replyText()};
        return false;
    }
    return introduce(c, error);
}

void copyText(const std::string& text, char* out, DWORD size) {
    if (out != nullptr && size > 0)
        CopyStringBounded(out, text.c_str(), size);
}

} // namespace

// Returns a connection that the caller must release with CloseSmtpConnection or
// CloseIdleSmtpConnection, or null with the outcome and text filled in. Exceptions are caught here
// so that none crosses the C interface.
extern "C" SmtpClientConnection* OpenSmtpConnection(ServerHandle* server, LogRecord* record,
                                                    const char* host, const DWORD* addresses,
                                                    DWORD port, DWORD* outcome, char* errorText,
                                                    DWORD errorTextSize) {
    if (outcome != nullptr)
        *outcome = Accepted;
    copyText("", errorText, errorTextSize);
    OpenError error{TransientFailure, "out of memory"};
    SmtpClientConnection* c = nullptr;
    try {
        c = new SmtpClientConnection;
        c->server = server;
        // Only the pointer is kept, and closing logs through it, so the record must stay valid
        // until the connection is closed.
        c->record = record;
        // A null host becomes empty, which is enough when addresses are given; otherwise resolve
        // reports it as an unknown name. Longer names are cut to fit MV_DOMAIN_NAME_SIZE with its
        // terminator.
        c->host = host != nullptr ? std::string(host).substr(0, MV_DOMAIN_NAME_SIZE - 1) : "";
        if (record != nullptr && server != nullptr)
            readLogging(*c);
        if (openConnection(*c, addresses, port, error))
            return c;
    } catch (...) {
        error = {TransientFailure, "out of memory"};
    }
    if (c != nullptr) {
        c->failed = true; // no QUIT on the way out
        CloseSmtpConnection(c);
    }
    if (outcome != nullptr)
        *outcome = error.outcome;
    copyText(error.text, errorText, errorTextSize);
    return nullptr;
}

// Says QUIT only on a connection that has not failed, and ignores the result since the socket is
// closed either way. Waiting for the QUIT reply can take up to the receive time-out in force.
extern "C" void CloseSmtpConnection(SmtpClientConnection* c) {
    if (c == nullptr || c->magic != kMagic)
        return;
    try {
        if (c->socket >= 0) {
            if (!c->failed)
                c->step("QUIT\r\n");
            ::close(c->socket);
            c->socket = -1;
            if (c->address[0] == '\0')
                ::inet_ntop(AF_INET, &c->peer.sin_addr, c->address, sizeof c->address);
            c->log(LOG_TYPE_OPR, c->logConnection, postkit::kMsgSmtpCallCompleted, c->address,
                   c->localTime().c_str());
        }
    } catch (...) {
        // freeing goes on: the connection must not leak
    }
    c->magic = kDeadMagic;
    delete c;
}

// Polls with a zero time-out, so it does not block. Once it finds the connection unusable it sets
// `failed`, which makes later calls return FALSE and the close skip QUIT.
extern "C" BOOL IsSmtpConnectionOpen(SmtpClientConnection* c) {
    if (c == nullptr || c->magic != kMagic || c->socket < 0 || c->failed)
        return FALSE;
    // Between transactions the peer has nothing to say: anything readable
    // is its 421 or its end of the connection.
    pollfd p{c->socket, POLLIN | POLLRDHUP, 0};
    // A result of -1, an error of poll itself, also counts as no longer open.
    if (::poll(&p, 1, 0) != 0)
        c->failed = true;
    return c->failed ? FALSE : TRUE;
}

extern "C" void CloseIdleSmtpConnection(SmtpClientConnection* c) {
    // Limits the wait for the QUIT reply to one second, so a peer that has gone quiet does not
    // hold up the caller. The send time-out is unchanged.
    if (c != nullptr && c->magic == kMagic)
        c->receiveTimeout = 1;
    CloseSmtpConnection(c);
}

// True only if the peer listed DSN in its EHLO reply, so a connection opened with HELO gives
// FALSE.
extern "C" BOOL IsDsnSupported(SmtpClientConnection* c) {
    return c != nullptr && c->magic == kMagic && c->dsn ? TRUE : FALSE;
}

// The text belongs to the connection and must not be used after it is closed; callers that need it
// longer have to copy it.
extern "C" const char* GetSmtpConnectionAddress(SmtpClientConnection* c) {
    return c != nullptr && c->magic == kMagic ? c->address : "";
}
