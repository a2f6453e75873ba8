// AUTH: relays a SASL exchange between the client and a loaded mechanism.
// Lines of the exchange are secrets: they reach no log and no dump.
#include "services/intakegate/intakegate.h"

#include "basekit.h"
#include "cofferhub.h"
#include "services/framework/logon_penalty.h"
#include "services/framework/sasl_loader.h"

#include <cstring>
#include <strings.h>

namespace intakegate {

namespace {

void endExchange(Session* session) {
    if (session->AuthSession != nullptr && session->AuthPlugin != nullptr)
        session->AuthPlugin->AuthClose(static_cast<AuthSession*>(session->AuthSession));
    session->AuthSession = nullptr;
}

// "334" and the plug-in's challenge line without its leading "+".
void challengeReply(Session* session, const char* challenge, DWORD length) {
    std::string text(challenge != nullptr ? challenge : "", challenge != nullptr ? length : 0);
    if (!text.empty() && text[0] == '+')
        text.erase(0, 1);
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)
        text += "\r\n";
    std::snprintf(session->Response, SMTP_RESPONSE_SIZE, "334%s", text.c_str());
}

void succeed(ClientConnection* connection, Session* session) {
    char mailbox[MV_MAILBOX_NAME_SIZE] = {};
    char domain[MV_DOMAIN_NAME_SIZE] = {};
    DWORD mailboxLength = sizeof mailbox, domainLength = sizeof domain;
    if (MailboxHandle* handle =
            session->AuthPlugin->AuthGetMailbox(static_cast<AuthSession*>(session->AuthSession),
                                                mailbox, &mailboxLength, domain, &domainLength))
        CloseMailbox(handle);
    session->Authenticated = TRUE;
    LogonPenaltySucceeded(connection);
    PromoteAuthenticatedClient(connection);
    endExchange(session);
    char quoted[MV_ALIAS_SIZE] = {};
    QuoteLocalPart(mailbox, quoted, sizeof quoted);
    std::string text = session->ESMTP ? "235 2.0.0 <" : "235 <";
    text += quoted;
    if (domain[0] != '\0')
        text += std::string("@") + domain;
    text += "> authenticated\r\n";
    std::snprintf(session->Response, SMTP_RESPONSE_SIZE, "%s", text.c_str());
}

void refuse(Session* session, AuthResult result) {
    endExchange(session);
    switch (result) {
    case AuthResultMissingPassword:
        FormatSmtpReply(session, 454, 3, 0, "Authentication failed - missing password");
        break;
    case AuthResultServerProblem:
        // The store could not answer (RFC 4954 6).
        FormatSmtpReply(session, 454, 7, 0, "Temporary authentication failure, try again later");
        break;
    case AuthResultProtocolError:
        FormatSmtpReply(session, 500, 7, 0, "Authentication failed - client protocol error");
        break;
    case AuthResultAccessDenied:
        FormatSmtpReply(session, 500, 7, 0,
                        "Authentication failed - client cannot be authenticated");
        break;
    case AuthResultUnknownUser:
    case AuthResultNoMailbox:
    case AuthResultWrongPassword:
        FormatSmtpReply(session, 500, 7, 0, "Authentication failed - bad userid or password");
        break;
    default:
        FormatSmtpReply(session, 454, 3, 0, "Authentication failed - server problem");
        break;
    }
}

// failed: the mechanism refused the client's answer; the reply then waits
// out the failure delay, so guesses cost time. result: the mechanism's; a
// refusal other than the store's failure adds to the address's penalty.
void send(ClientConnection* connection, Session* session, bool failed = false,
          AuthResult result = AuthResultAuthenticated) {
    HookCommandEvent(session);
    session->ProtState = session->Response[0] == '3' ? AwaitingServerAuthChallengeCompletion
                                                     : AwaitingResponseCompletion;
    if (failed && session->Response[0] != '2' && session->Response[0] != '3') {
        if (result != AuthResultServerProblem)
            LogonPenaltyFailed(connection);
        SendAuthFailureReply(connection);
    } else {
        SendReply(connection);
    }
}

// The AUTH command after EHLO.
void startExchange(ClientConnection* connection, Session* session) {
    // The initial response is a secret: the request is not logged as text.
    session->secretRequest = true;
    if (session->Authenticated) {
        FormatSmtpReply(session, 503, 5, 1, "Already authenticated");
        return send(connection, session);
    }
    if (session->RcvdMail) {
        FormatSmtpReply(session, 503, 5, 1, "AUTH not permitted during a mail transaction");
        return send(connection, session);
    }
    const char* p = session->Request + 4;
    while (*p == ' ' || *p == '\t')
        ++p;
    std::string mechanism;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r')
        mechanism += *p++;
    while (*p == ' ' || *p == '\t')
        ++p;
    // The rest of the line as sent: a NUL in it reaches the mechanism, which
    // refuses it as malformed, instead of cutting the answer short.
    std::string initial(p, static_cast<const char*>(session->Request) + session->ReqLength);
    while (!initial.empty() && (initial.back() == '\r' || initial.back() == ' '))
        initial.pop_back();
    if (!session->AuthEnabled) {
        FormatSmtpReply(session, 504, 5, 4, "Authentication is disabled");
        return send(connection, session);
    }
    AuthPluginEntry* plugin = FindAuthPlugin(mechanism.c_str());
    if (plugin == nullptr) {
        FormatSmtpReply(session, 504, 5, 4, "Unrecognised authentication type");
        return send(connection, session);
    }
    if (!session->penaltyServed) {
        DWORD wait = LogonPenaltyWait(connection);
        if (wait != 0 && wait != kLogonPenaltyRefused && RunAuthAgainAfter(connection, wait))
            return; // the line runs again after the wait
        if (wait != 0) {
            FormatSmtpReply(session, 454, 7, 0, "Too many failed authentications, try again later");
            return send(connection, session, true, AuthResultServerProblem);
        }
    }
    endExchange(session);
    session->AuthPlugin = plugin;
    session->finalChallenge = false;
    AuthSession* exchange = nullptr;
    const char* challenge = nullptr;
    DWORD length = 0;
    if (plugin->AuthInit(connection->Server, plugin->Context, session->LocalDomain, &exchange,
                         &challenge, &length, TRUE) != AuthResultAuthenticated ||
        exchange == nullptr) {
        session->AuthSession = nullptr;
        FormatSmtpReply(session, 454, 3, 0, "Cannot start authentication");
        return send(connection, session);
    }
    session->AuthSession = exchange;
    std::string first(challenge != nullptr ? challenge : "", challenge != nullptr ? length : 0);
    bool useInitial = !initial.empty() && (strcasecmp(first.c_str(), "+ \r\n") == 0 ||
                                           std::strcmp(plugin->Mechanism, "LOGIN") == 0);
    if (!initial.empty() && !useInitial) {
        // RFC 4954 4: a mechanism that begins with a challenge takes no
        // initial response.
        endExchange(session);
        FormatSmtpReply(session, 501, 5, 2, "Initial response not allowed for this mechanism");
        return send(connection, session);
    }
    if (!useInitial) {
        challengeReply(session, challenge, length);
        return send(connection, session);
    }
    AuthResult result = plugin->AuthResponse(
        exchange, initial.data(), static_cast<DWORD>(initial.size()), &challenge, &length);
    if (result == AuthResultAuthenticated)
        succeed(connection, session);
    else if (result < 0)
        challengeReply(session, challenge, length);
    else
        refuse(session, result);
    send(connection, session, result > 0, result);
}

} // namespace

void HandleAuth(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    // After HELO, and before any greeting, AUTH is an unknown word.
    if (session->ESMTP)
        startExchange(connection, session);
    else
        RefuseUnknownCommand(connection);
    if (session->penaltyTimer)
        return; // no reply yet: the line runs again
    // A refused AUTH may be followed by the answers the client had ready:
    // until its next command they are secrets.
    if (session->Response[0] != '2' && session->Response[0] != '3')
        session->maskLines = true;
}

void ContinueAuth(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    std::string line(session->Request, session->ReqLength);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (session->finalChallenge) {
        // The mechanism succeeded with a last challenge; the client's answer
        // to it completes the exchange.
        session->finalChallenge = false;
        std::snprintf(session->Response, SMTP_RESPONSE_SIZE, "%s", session->deferredReply.c_str());
        session->deferredReply.clear();
        return send(connection, session);
    }
    if (session->AuthPlugin == nullptr || session->AuthSession == nullptr) {
        FormatSmtpReply(session, 500, 5, 1, "Authentication state invalid");
        return send(connection, session);
    }
    if (!line.empty() && line[0] == '*') {
        endExchange(session);
        FormatSmtpReply(session, 501, 0, 0, "Authentication cancelled");
        return send(connection, session);
    }
    const char* challenge = nullptr;
    DWORD length = 0;
    AuthResult result = session->AuthPlugin->AuthResponse(
        static_cast<AuthSession*>(session->AuthSession), line.data(),
        static_cast<DWORD>(line.size()), &challenge, &length);
    if (result == AuthResultAuthenticated) {
        std::string last(challenge != nullptr ? challenge : "", challenge != nullptr ? length : 0);
        succeed(connection, session);
        if (!last.empty()) {
            // RFC 4954: the last challenge goes out as a 334; the 235 follows
            // the client's (empty) answer.
            session->deferredReply = session->Response;
            challengeReply(session, last.c_str(), static_cast<DWORD>(last.size()));
            session->finalChallenge = true;
        }
    } else if (result < 0) {
        challengeReply(session, challenge, length);
    } else {
        refuse(session, result);
    }
    send(connection, session, result > 0, result);
}

void EndAuthExchange(Session* session) {
    endExchange(session);
}

} // namespace intakegate
