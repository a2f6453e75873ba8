// The DNS steps of a session: the reverse lookup and blocklist lookup before
// the greeting, and the check of a sender's domain at MAIL FROM.
#include "services/intakegate/intakegate.h"
#include "services/intakegate/messages.h"
#include "services/intakegate/resolver.h"

#include "services/framework/service_config.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace intakegate {

namespace {

// Runs the DNS lookups of a session and acts on their answers. A starter hands one lookup to
// startLookup, which parks the session in an awaiting state; the matching answer function closes
// the request, reads the result from the session's Response buffer and moves on. Before the
// greeting the reverse lookup comes first and the blocklist lookup may follow it; both paths end
// in greet. At MAIL FROM a domain is asked for in one way and, if it is not found, in the other,
// and then the MAIL reply goes out. A session has one DnsRequest slot, so each request is closed
// before the next is opened.
std::atomic<unsigned> confirmedByMx{0};
// Both counters are shared by all sessions, hence atomic. They tell StartReturnPathCheck which
// kind of lookup has confirmed more sender domains so far.
std::atomic<unsigned> confirmedByAddress{0};

// Opens a request and hands one lookup to it; false (logged by the caller)
// when none could start. The lookup counts as an outstanding operation.
template <typename Start> bool startLookup(ClientConnection* connection, int state, Start start) {
    Session* session = sessionOf(connection);
    auto* request = AsyncDnsAccessOpen(connection->Port, connection, &connection->Overlapped);
    if (request == nullptr)
        return false;
    // The session's state is filled in before the lookup starts, so that it is in place however
    // soon the answer arrives.
    session->DnsRequest = request;
    session->ProtState = state;
    session->ioState = DnsOperation;
    std::memset(&connection->Overlapped, 0, sizeof connection->Overlapped);
    ++session->outstanding;
    if (start(request))
        return true;
    // No answer will come for a lookup that did not start, so the count taken above is given back
    // here and the request is closed at once.
    --session->outstanding;
    AsyncDnsAccessClose(request);
    session->DnsRequest = nullptr;
    session->ioState = NoneInProgress;
    return false;
}

// Each answer function calls this first, which frees the slot for a follow-up lookup. The result
// stays readable, because it lies in Response and not in the request.
void closeRequest(Session* session) {
    AsyncDnsAccessClose(static_cast<AsyncDnsRequest*>(session->DnsRequest));
    session->DnsRequest = nullptr;
}

void greet(ClientConnection* connection, const char* warning) {
    Session* session = sessionOf(connection);
    SendGreeting(connection, warning);
    HookEvent(session, SMTP_HOOK_GREETING, connection->ClientName);
    // The hook has already run, so the state follows the reply as it stands now: a 2xx greeting
    // keeps the session open for commands, another one leads to its end.
    session->ProtState =
        session->Response[0] == '2' ? AwaitingResponseCompletion : AwaitingQuitResponseCompletion;
    SendReply(connection);
}

void mailReply(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    HookCommandEvent(session);
    // Only a 2xx reply opens the transaction. After a 550 the flag is false, and HandleMail takes
    // another MAIL command.
    session->RcvdMail = session->Response[0] == '2';
    SendAnswer(connection);
}

void senderAccepted(Session* session) {
    std::string text = std::string(session->Message.ReturnPath) + " OK";
    FormatSmtpReply(session, 250, 0, 0, text.c_str());
}

} // namespace

bool InitiateReverseLookup(ClientConnection* connection) {
    BOOL on = FALSE;
    GetBoolProperty(connection->Server, nullptr, "LookupIncomingCalls", &on);
    // False means that no answer is pending, whether the lookup is switched off or could not
    // start, so the caller has to carry on with the session itself.
    if (!on)
        return false;
    Session* session = sessionOf(connection);
    in_addr address = connection->PeerAddress.sin_addr;
    if (startLookup(connection, AwaitingDnsReverseLookup, [&](AsyncDnsRequest* request) {
            return AsyncDnsGetHostByAddress(request, &address, session->Response) != FALSE;
        }))
        return true;
    LogEvent(session, LOG_TYPE_ERR, connection->Logging.ErrorGeneral, kMsgDnsOpenFailed,
             {"InitiateReverseLookup"});
    return false;
}

bool InitiateRblLookup(ClientConnection* connection) {
    BOOL on = FALSE;
    GetBoolProperty(connection->Server, nullptr, "RblEnabled", &on);
    if (!on)
        return false;
    Session* session = sessionOf(connection);
    char domain[256] = {};
    GetStringProperty(connection->Server, nullptr, "RblDomain", domain, sizeof domain);
    if (domain[0] == '\0') {
        LogEvent(session, LOG_TYPE_ERR, connection->Logging.ErrorGeneral, kMsgRblDomainEmpty, {});
        return false;
    }
    // The address is in network order, so b[0] is its first octet. Blocklists are asked with the
    // octets reversed: 1, 2, 3, 4 become "4.3.2.1." followed by the list's domain.
    const auto* b = reinterpret_cast<const unsigned char*>(&connection->PeerAddress.sin_addr);
    std::snprintf(session->Request, sizeof session->Request, "%u.%u.%u.%u.%s", b[3], b[2], b[1],
                  b[0], domain);
    if (startLookup(connection, AwaitingRblLookup, [&](AsyncDnsRequest* request) {
            return AsyncDnsGetHostByName(request, session->Request, session->Response) != FALSE;
        }))
        return true;
    LogEvent(session, LOG_TYPE_ERR, connection->Logging.ErrorGeneral, kMsgDnsOpenFailed,
             {"InitiateRblLookup"});
    return false;
}

void ReverseLookupAnswer(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    closeRequest(session);
    DWORD code = DnsResultCode(session->Response);
    const char* name = DnsResultName(session->Response);
    // Success needs a name as well: code 0 with an empty name takes the failure path below, with
    // no warning in the greeting.
    if (code == 0 && *name != '\0') {
        std::snprintf(connection->ClientName, sizeof connection->ClientName, "%s", name);
        LogEvent(session, LOG_TYPE_OPR, connection->Logging.OperationNetworkConnection,
                 kMsgAddressResolves, {connection->RemoteAddr, connection->ClientName});
        // The blocklist is asked only once a name was found. If that lookup starts,
        // RblLookupAnswer sends the greeting; otherwise it is sent here, so the client gets it
        // once.
        if (InitiateRblLookup(connection))
            return;
        return greet(connection, nullptr);
    }
    std::string error = std::to_string(code);
    LogEvent(session, LOG_TYPE_ERR, connection->Logging.OperationNetworkConnection,
             kMsgReverseLookupFailed, {connection->RemoteAddr, error.c_str()});
    // HandleMail reads this flag to give the reason when it refuses the client.
    session->RevLookFail = TRUE;
    const char* warning = nullptr;
    // These are Winsock error codes. One that is not listed leaves the warning null, and the
    // failure shows only in the log and the flag.
    switch (code) {
    case 11002:
        warning = "Warning: your host address not found in DNS (non-authoritative)";
        break;
    case 10060:
        warning = "Warning: no response from DNS server to reverse lookup request";
        break;
    case 11001:
        warning = "Warning: your host address not found in DNS (authoritative)";
        break;
    case 11004:
        warning = "Warning: no name found in DNS for your host address";
        break;
    }
    greet(connection, warning);
}

void RblLookupAnswer(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    closeRequest(session);
    session->Request[0] = '\0';
    // A blocklist answers with a name or address only for a listed host. An error, a time-out
    // included, therefore counts as not listed.
    if (DnsResultCode(session->Response) == 0 && *DnsResultName(session->Response) != '\0') {
        session->RblLookSuc = TRUE;
        LogEvent(session, LOG_TYPE_OPR, connection->Logging.OperationNetworkConnection,
                 kMsgAddressBlocklisted, {connection->RemoteAddr, connection->ClientName});
    }
    greet(connection, nullptr);
}

bool StartReturnPathCheck(ClientConnection* connection, const char* domain) {
    Session* session = sessionOf(connection);
    int order = session->LookupReturnPathMx1;
    // With 0 the kind that has confirmed more domains goes first: 3 by MX against 5 by address
    // gives 2, the address lookup. A tie gives MX. Of the set values, 1 means MX and the others
    // mean address.
    if (order == 0)
        order = confirmedByMx.load() < confirmedByAddress.load() ? 2 : 1;
    bool mx = order == 1;
    // ReturnPathAnswer needs this to credit the right counter and to pick the other kind for a
    // second try.
    session->ReturnPathLookupIsMx = mx;
    return startLookup(connection, AwaitingReturnPathLookup1, [&](AsyncDnsRequest* request) {
        return (mx ? AsyncDnsQueryMx(request, domain, session->Response)
                   : AsyncDnsGetHostByName(request, domain, session->Response)) != FALSE;
    });
}

void ReturnPathAnswer(ClientConnection* connection, bool second) {
    Session* session = sessionOf(connection);
    closeRequest(session);
    DWORD code = DnsResultCode(session->Response);
    // 11001 is the authoritative "host not found". Only this code can lead to a refusal, and only
    // after both kinds of lookup gave it, or when the return path has no "@".
    if (code == 11001) {
        const char* at = std::strrchr(session->Message.ReturnPath, '@');
        if (second) {
            std::string text = std::string("<") + session->Message.ReturnPath + "> Invalid address";
            FormatSmtpReply(session, 550, 1, 8, text.c_str());
            return mailReply(connection);
        }
        if (at == nullptr) {
            FormatSmtpReply(session, 550, 1, 7, "Invalid address");
            return mailReply(connection);
        }
        // The second try uses the kind not yet asked. A domain not found by MX may still have an
        // address; code 0 then adds to confirmedByAddress and the sender is accepted.
        bool mx = !session->ReturnPathLookupIsMx;
        session->ReturnPathLookupIsMx = mx;
        std::string domain = at + 1;
        if (startLookup(connection, AwaitingReturnPathLookup2, [&](AsyncDnsRequest* request) {
                return (mx ? AsyncDnsQueryMx(request, domain.c_str(), session->Response)
                           : AsyncDnsGetHostByName(request, domain.c_str(), session->Response)) !=
                       FALSE;
            }))
            return;
    } else if (code == 0) {
        (session->ReturnPathLookupIsMx ? confirmedByMx : confirmedByAddress)++;
    }
    // A time-out or a server failure lets the mail in.
    senderAccepted(session);
    // Also reached when the second lookup could not start: the sender is then accepted on the
    // first answer alone.
    mailReply(connection);
}

} // namespace intakegate
