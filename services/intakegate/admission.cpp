// Admission of a connection: its session and settings, the greeting and the
// classification of the client.
#include "services/intakegate/intakegate.h"
#include "services/intakegate/messages.h"

#include "basekit.h"
#include "postkit_masks.h"
#include "realmhub.h"
#include "services/framework/service_config.h"
#include "services/framework/service_shell.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/socket.h>

namespace intakegate {

namespace {

// The value starts as FALSE, which stands if the property call writes nothing; number() does the
// same with 0.
BOOL flag(ServerHandle* server, const char* section, const char* name) {
    BOOL value = FALSE;
    GetBoolProperty(server, section, name, &value);
    return value;
}

DWORD number(ServerHandle* server, const char* section, const char* name) {
    DWORD value = 0;
    GetDwordProperty(server, section, name, &value);
    return value;
}

// A mask-list property: NULL when unset or empty.
char* maskList(ServerHandle* server, const char* name) {
    char* text = GetAllocatedStringProperty(server, nullptr, name);
    if (text != nullptr && *text == '\0') {
        GlobalFree(text);
        text = nullptr;
    }
    if (text == nullptr)
        return nullptr;
    char* copy = strdup(text); // the session frees its texts with free()
    GlobalFree(text);
    return copy;
}

// Without a relay list nobody matches. Both the client's name and its address are offered to the
// masks. loadSettings calls this before the reverse lookup is started, and ClassifyClient calls it
// again later.
bool relayFromMatches(ClientConnection* connection, Session* session) {
    return session->acceptForRelayFrom &&
           MatchHostMaskList(connection->ClientName, connection->RemoteAddr,
                             session->acceptForRelayFrom->c_str());
}

// Fills the session from the server's properties. Texts held as plain pointers are copied with
// strdup, since the property call's memory goes back through GlobalFree and the session uses
// free().
void loadSettings(ClientConnection* connection, Session* session) {
    ServerHandle* server = connection->Server;
    session->QuotasEnabled = flag(server, nullptr, "QuotasEnabled");
    session->AuthEnabled = flag(server, nullptr, "SmtpAuthEnabled");
    session->AcceptForRelayTo = maskList(server, "AcceptForRelayTo");
    session->RejectAllMailFromAddresses = maskList(server, "RejectAllMailFromAddresses");
    session->MaxSmtpRecipients = static_cast<int>(number(server, nullptr, "MaxSmtpRecipients"));
    session->SlowdownNbValidRcpt = static_cast<int>(number(server, nullptr, "SlowdownNbValidRcpt"));
    session->SlowdownNbInvalidRcpt =
        static_cast<int>(number(server, nullptr, "SlowdownNbInvalidRcpt"));
    session->DelayInSeconds = static_cast<int>(number(server, nullptr, "DelayInSeconds"));
    session->NoThirdParyRelay = flag(server, nullptr, "NoThirdParyRelay");
    session->LookupReturnPath = flag(server, nullptr, "LookupReturnPath");
    session->LookupReturnPathMx1 = static_cast<int>(number(server, nullptr, "LookupReturnPathMx1"));
    session->StripReceivedHeaders = flag(server, kServiceName, "StripReceivedHeaders");
    // Must be loaded before the relayFromMatches test below, which reads it. The assignment makes
    // the session's own copy, so the property text can be released at once.
    if (char* relayFrom = GetAllocatedStringProperty(server, nullptr, "AcceptForRelayFrom")) {
        session->acceptForRelayFrom = relayFrom;
        GlobalFree(relayFrom);
    }
    // For a client on the relay list, AuthIpOpenForRelay replaces the SmtpAuthEnabled value read
    // above, so AUTH may be on for others and off for it, or the reverse.
    if (relayFromMatches(connection, session))
        session->AuthEnabled = flag(server, nullptr, "AuthIpOpenForRelay");
    DWORD idle = number(server, kServiceName, "IdleTimeout");
    // At least 60 seconds: an unset 0 or a 30 becomes 60, while 300 stays. This is not a session
    // field, so each new session's settings overwrite the value for the rest.
    IdleTimeoutSeconds = idle < 60 ? 60 : idle;
    char* command = GetAllocatedStringProperty(server, nullptr, "IncomingMailCmd");
    if (command != nullptr) {
        // An empty command leaves IncomingMailCmd as it was, so an empty property counts as none.
        if (*command != '\0')
            session->IncomingMailCmd = strdup(command);
        GlobalFree(command);
    }
    session->MaxMessageSize = number(server, kServiceName, "MaxMessageSize");
    session->AddressRewriteMode =
        static_cast<int>(number(server, kServiceName, "AddressRewriteMode"));
    session->VrfyMode = static_cast<int>(number(server, nullptr, "VrfyMode"));
}

// Joins the spool root and the queue name with exactly one slash between them, creates the folder
// and leaves its path with the session. FeedData's spill file is later opened in this folder.
void buildQueueDirectory(ClientConnection* connection, Session* session) {
    char name[256] = {};
    GetStringProperty(connection->Server, kServiceName, "MailQueueDir", name, sizeof name);
    std::string root = SpoolPaths.Root;
    // Slashes of both kinds are trimmed, so "/spool/" and "in/" give "/spool/in". A root of "/"
    // shrinks to nothing and still yields "/in".
    while (!root.empty() && (root.back() == '/' || root.back() == '\\'))
        root.pop_back();
    std::string queue = name;
    while (!queue.empty() && (queue.back() == '/' || queue.back() == '\\'))
        queue.pop_back();
    std::string path = root + "/" + queue;
    CreateDirectoryPath(path.c_str());
    session->QueueDirectory = strdup(path.c_str());
}

} // namespace

// Reads the property afresh on every call, so a changed list takes effect at the next one. An
// unset property matches nobody.
BOOL MatchPropertyMaskList(ServerHandle* server, const char* property, const char* hostName,
                           const char* address) {
    char* list = GetAllocatedStringProperty(server, nullptr, property);
    if (list == nullptr)
        return FALSE;
    BOOL match = MatchHostMaskList(hostName, address, list);
    GlobalFree(list);
    return match;
}

// Only writes the greeting into Response; sending it is left to the caller. This lets
// StartClientSession run the greeting hook in between.
void SendGreeting(ClientConnection* connection, const char* warning) {
    Session* session = sessionOf(connection);
    char greeting[256] = {};
    GetStringProperty(connection->Server, kServiceName, "Greeting", greeting, sizeof greeting);
    std::string text = "220";
    // In SMTP a hyphen after the code announces another line, and a space marks the last. With a
    // warning the greeting is therefore "220-..." followed by "220 " and the warning.
    text += warning != nullptr ? "-" : " ";
    text += session->LocalDomain;
    text += " ";
    if (greeting[0] != '\0') {
        text += greeting;
    } else {
        text += " Mervane ESMTP Receiver Version ";
        text += GetFileVersionText();
        text += " Ready";
    }
    text += "\r\n";
    if (warning != nullptr) {
        text += "220 ";
        text += warning;
        text += "\r\n";
    }
    std::snprintf(session->Response, SMTP_RESPONSE_SIZE, "%s", text.c_str());
}

// Decides the client's class once; later calls return at the first test. Refusals are checked
// before relaying, so a client on both the reject and the relay list is refused.
void ClassifyClient(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    if (session->ClientClass != SMTP_CLASS_UNKNOWN)
        return;
    ServerHandle* server = connection->Server;
    // A failed reverse lookup refuses the client unless AcceptUnknownSmtpHosts is set.
    if (session->RevLookFail && !flag(server, nullptr, "AcceptUnknownSmtpHosts")) {
        session->ClientClass = SMTP_CLASS_REFUSE;
        return;
    }
    if (session->RblLookSuc) {
        session->ClientClass = SMTP_CLASS_REFUSE;
        return;
    }
    char* reject = GetAllocatedStringProperty(server, nullptr, "RejectAllMailFrom");
    bool refused = false;
    if (reject != nullptr) {
        // The HELO name is tested against the same masks, but only if one has been given. As the
        // class is settled once, a name that arrives after that has no effect here.
        refused =
            MatchHostMaskList(connection->ClientName, connection->RemoteAddr, reject) ||
            (session->HeloName[0] != '\0' && MatchHostMaskList(session->HeloName, nullptr, reject));
        GlobalFree(reject);
    }
    if (refused)
        session->ClientClass = SMTP_CLASS_REFUSE;
    else if (relayFromMatches(connection, session))
        session->ClientClass = SMTP_CLASS_RELAY;
    else
        session->ClientClass = SMTP_CLASS_NO_RELAY;
}

// Prefers the default domain stored when the session began, so one session keeps the same default
// throughout. The server is asked only when none was stored.
BOOL NormaliseSessionDomain(Session* session, const char* domain, char* out, DWORD outSize) {
    ServerHandle* server = session->connection->Server;
    if (!session->defaultDomain)
        return NormaliseDomainName(server, domain, session->LocalDomain, out, outSize);
    return NormaliseDomainNameAs(server, domain, session->LocalDomain,
                                 session->defaultDomain->c_str(), out, outSize);
}

void SessionDefaultDomain(Session* session, char* out, DWORD outSize) {
    if (session->defaultDomain)
        std::snprintf(out, outSize, "%s", session->defaultDomain->c_str());
    else
        GetDefaultDomainName(session->connection->Server, out, outSize);
}

// Lifts only the class without relay rights. A refused client stays refused even after a
// successful AUTH, and one not yet classified stays so.
void PromoteAuthenticatedClient(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    if (session->ClientClass == SMTP_CLASS_NO_RELAY)
        session->ClientClass = SMTP_CLASS_RELAY;
}

} // namespace intakegate

using namespace intakegate;

// Builds the session, makes it visible through the connection, loads its settings and then either
// starts a lookup or greets the client. If no session can be allocated, the connection is closed
// and freed here.
void StartClientSession(ClientConnection* connection) {
    CountSmtpConnection();
    // Every TRUE needs a matching FALSE when the connection ends; the allocation failure below
    // gives its own.
    CountSmtpActiveConnection(TRUE);
    CheckAliasChanges(connection->Server);
    auto* session = new (std::nothrow) Session();
    if (session == nullptr) {
        SOCKET sock = connection->Sock;
        // The handle is taken out of the connection before it is closed, so nobody reading the
        // connection can find a closed socket in it.
        connection->Sock = INVALID_SOCKET;
        UnlinkConnection(connection);
        SvcCloseSocket(sock);
        FreeClientConnection(connection);
        CountSmtpActiveConnection(FALSE);
        return;
    }
    // These fields are set before the session is hung on the connection, because other threads can
    // reach it from then on.
    session->connection = connection;
    session->Message.Size = MESSAGE_INFO_SIZE;
    session->MessageFileHandle = INVALID_HANDLE_VALUE;
    // The idle scan reads the session through the connection list; it skips
    // a session with no read outstanding, as this one is until it greets.
    LockConnectionList();
    connection->pProtocolInfo = session;
    UnlockConnectionList();
    // Held through the rest of the setup and handed to finishIfDone on both ways out.
    std::unique_lock guard(session->lock);
    session->HookHandle = HookOpenConnection(connection->Server, connection->LocalAddressText,
                                             connection->RemoteAddr);
    loadSettings(connection, session);
    buildQueueDirectory(connection, session);
    char defaultName[MV_DOMAIN_NAME_SIZE] = {};
    bool haveDefault =
        GetDefaultDomainName(connection->Server, defaultName, sizeof defaultName) != FALSE;
    // Without a default name, defaultDomain stays unset and the domain helpers ask the server each
    // time.
    if (haveDefault) {
        defaultName[sizeof defaultName - 1] = '\0';
        session->defaultDomain = defaultName;
    }
    // The name used in the greeting belongs to the local address the client reached. The default
    // domain steps in only when that address has none.
    if (!GetDomainFromAddress(connection->Server, connection->LocalAddressText,
                              session->LocalDomain, sizeof session->LocalDomain) &&
        haveDefault)
        std::snprintf(session->LocalDomain, sizeof session->LocalDomain, "%s", defaultName);
    session->Log = XLogOpenRecord(connection->Server, kServiceName);
    std::string when = LocalTimeText(connection);
    LogEvent(session, LOG_TYPE_OPR, connection->Logging.OperationNetworkConnection, kMsgCallStarted,
             {connection->RemoteAddr, when.c_str()});
    if (!flag(connection->Server, kServiceName, "NoKeepalives")) {
        int on = 1;
        setsockopt(connection->Sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
    // The second lookup is tried only if the first returns false. When either returns true, no
    // greeting goes out from here.
    if (InitiateReverseLookup(connection) || InitiateRblLookup(connection))
        return finishIfDone(session, guard);
    session->ProtState = AwaitingResponseCompletion;
    SendGreeting(connection, nullptr);
    HookEvent(session, SMTP_HOOK_GREETING, connection->ClientName);
    // Tested again because the hook may have replaced the greeting. A reply starting with "2"
    // keeps the normal state, while one such as "554" leads to the quit state.
    session->ProtState =
        session->Response[0] == '2' ? AwaitingResponseCompletion : AwaitingQuitResponseCompletion;
    SendReply(connection);
    finishIfDone(session, guard);
}
