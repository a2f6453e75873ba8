// The start of an IMAP4 session: the session record, the connection lines and
// the greeting.
#include "services/foldergate/imap_session.h"
#include "services/foldergate/messages.h"

#include <ctime>
#include <new>
#include <sys/socket.h>

#include "realmhub.h"
#include "services/framework/service_config.h"
#include "services/framework/service_shell.h"
#include "services/framework/session_counters.h"

using namespace foldergate;

namespace foldergate {

// On a worker: what the session reads of the configuration, its log
// record and the greeting, kept off the listener so that accepting never
// waits for them.
void GreetSession(ImapSession* session) {
    ClientConnection* connection = session->Connection;
    ServerHandle* server = session->Server;
    GetBoolProperty(server, nullptr, "QuotasEnabled", &session->QuotasEnabled);
    // A domain bound to the address the client reached names the greeting.
    if (!GetDomainFromAddress(server, connection->LocalAddressText, session->LocalDomain,
                              sizeof session->LocalDomain))
        session->LocalDomain[0] = '\0';
    session->Log = XLogOpenRecord(server, GetServiceName());
    DWORD network = connection->Logging.OperationNetworkConnection;
    if (network != 0) {
        std::string when = LogTime(connection);
        LogEntry(session, network, kMsgImapCallIncoming, {connection->RemoteAddr, when.c_str()},
                 64);
    }
    int on = 1;
    setsockopt(session->Socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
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
