// The start of an IMAP4 session: the session record, the connection lines and
// the greeting.
#include "services/foldergate/imap_session.h"
#include "services/foldergate/messages.h"

#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "platform/registry.h"
#include "realmhub.h"
#include "services/framework/service_config.h"
#include "services/framework/service_shell.h"
#include "services/framework/session_counters.h"

using namespace foldergate;

namespace foldergate {

namespace {

// What a greeting reads of the hive, kept while the hive stands still: any
// change there (by any process) has the next connection read it again.
struct GreetingSettings {
    std::mutex Lock;
    bool Kept = false;
    MvRegChangeToken Token{};
    BOOL QuotasEnabled = FALSE;
    // The domain named by each local address clients reached ("" for none).
    std::vector<std::pair<std::string, std::string>> Domains;
};

// A few addresses at most; a host with more reads the rest each time.
constexpr size_t kKeptAddresses = 16;

GreetingSettings& greetingSettings() {
    static GreetingSettings settings;
    return settings;
}

bool copyDomain(ImapSession* session, const std::string& domain) {
    if (domain.size() >= sizeof session->LocalDomain)
        return false;
    std::memcpy(session->LocalDomain, domain.c_str(), domain.size() + 1);
    return true;
}

// The session's QuotasEnabled and LocalDomain, from the kept reads when
// the hive has not changed since.
void readGreetingSettings(ImapSession* session) {
    ServerHandle* server = session->Server;
    const char* address = session->Connection->LocalAddressText;
    GreetingSettings& kept = greetingSettings();
    MvRegChangeToken before{};
    bool steady = GetLocalChangeToken(server, &before);
    bool quotasKnown = false;
    {
        std::lock_guard<std::mutex> guard(kept.Lock);
        if (steady && kept.Kept && MvRegSameChangeToken(&kept.Token, &before)) {
            session->QuotasEnabled = kept.QuotasEnabled;
            quotasKnown = true;
            for (const auto& [where, domain] : kept.Domains)
                if (where == address && copyDomain(session, domain))
                    return;
        }
    }
    if (!quotasKnown)
        GetBoolProperty(server, nullptr, "QuotasEnabled", &session->QuotasEnabled);
    // A domain bound to the address the client reached names the greeting.
    if (!GetDomainFromAddress(server, address, session->LocalDomain, sizeof session->LocalDomain))
        session->LocalDomain[0] = '\0';
    MvRegChangeToken after{};
    if (!steady || !GetLocalChangeToken(server, &after) || !MvRegSameChangeToken(&before, &after))
        return;
    try {
        std::lock_guard<std::mutex> guard(kept.Lock);
        if (!kept.Kept || !MvRegSameChangeToken(&kept.Token, &before)) {
            kept.Domains.clear();
            kept.Token = before;
            kept.QuotasEnabled = session->QuotasEnabled;
            kept.Kept = true;
        }
        if (kept.Domains.size() < kKeptAddresses)
            kept.Domains.emplace_back(address, session->LocalDomain);
    } catch (const std::bad_alloc&) {
        // Not kept: the next greeting reads again.
    }
}

} // namespace

// On a worker: what the session reads of the configuration, its log
// record and the greeting, kept off the listener so that accepting never
// waits for them.
void GreetSession(ImapSession* session) {
    ClientConnection* connection = session->Connection;
    ServerHandle* server = session->Server;
    readGreetingSettings(session);
    session->Log = XLogOpenRecord(server, GetServiceName());
    DWORD network = connection->Logging.OperationNetworkConnection;
    if (network != 0) {
        std::string when = LogTime(connection);
        LogEntry(session, network, kMsgImapCallIncoming, {connection->RemoteAddr, when.c_str()},
                 64);
    }
    session->ProtocolState = AfterGreeting;
    AppendResponseFormat(session->Response, "* OK %s %s %s ready\r\n", session->LocalDomain,
                         GetServiceDisplayName(), GetServiceVersion(TRUE));
    SendResponse(session);
}

} // namespace foldergate

void StartClientSession(ClientConnection* connection) {
    CountConnection();
    auto* session = new (std::nothrow) ImapSession;
    if (session == nullptr) {
        LogApiError(connection->Server, "malloc", ERROR_NOT_ENOUGH_MEMORY);
        DropConnection(connection);
        return;
    }
    session->Connection = connection;
    session->Server = connection->Server;
    session->Socket = connection->Sock;
    session->LastActive = static_cast<uint64_t>(time(nullptr));
    LockConnectionList();
    connection->pProtocolInfo = session;
    UnlockConnectionList();
    if (!AddSession(session)) {
        LockConnectionList();
        connection->pProtocolInfo = nullptr;
        UnlockConnectionList();
        delete session;
        DropConnection(connection);
        return;
    }
    // The rest runs on a worker; without one, here.
    if (!WakeSession(session, WakeStart))
        BeginSession(session);
}
