// VRFY and ETRN.
#include "services/intakegate/intakegate.h"

#include "basekit.h"
#include "postkit_masks.h"
#include "postkit_requests.h"
#include "realmhub.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace intakegate {

namespace {

// Skips the verb by its length, which works because VRFY and ETRN both have four letters. The
// result points into the session's request and is no copy.
const char* argumentOf(Session* session) {
    const char* p = session->Request + 4;
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

std::string trimmed(const char* text) {
    std::string s = text;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

// InitiateRetry takes a list of names ended by a null pointer; this passes a list of one.
BOOL StartDomainRetry(ServerHandle* server, const char* pattern) {
    const char* names[] = {pattern, nullptr};
    return InitiateRetry(server, names);
}

} // namespace

// Refuses by client class first, then by the form of the address, and only then looks at the
// domain. ClassifyClient has to run before ClientClass is read.
void HandleVrfy(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    ClassifyClient(connection);
    if (session->ClientClass == SMTP_CLASS_REFUSE) {
        std::string text = "This system has been configured to reject VRFY commands from ";
        text += ClientText(connection);
        text += " ";
        FormatSmtpReply(session, 550, 7, 0, text.c_str());
        return AnswerCommand(connection);
    }
    // The whole argument as sent: a control byte or NUL in it refuses it.
    const char* start = argumentOf(session);
    // The test keeps the unsigned subtraction from wrapping when nothing follows the verb. For
    // "VRFY bob" with a length of 8 the argument starts at 5, so 3 bytes are left.
    size_t sent = session->ReqLength > static_cast<DWORD>(start - session->Request)
                      ? session->ReqLength - static_cast<DWORD>(start - session->Request)
                      : 0;
    while (sent > 0 &&
           (start[sent - 1] == '\r' || start[sent - 1] == ' ' || start[sent - 1] == '\t'))
        --sent;
    if (const char* refusal = AddressRefusal(start, sent)) {
        FormatSmtpReply(session, 501, 1, 3, refusal);
        return AnswerCommand(connection);
    }
    std::string argument = trimmed(start);
    char local[MV_PATH_SIZE] = {};
    char domain[MV_DOMAIN_NAME_SIZE] = {};
    SplitAddress(argument.c_str(), local, sizeof local, domain, sizeof domain);
    char normalised[MV_DOMAIN_NAME_SIZE] = {};
    if (NormaliseSessionDomain(session, domain, normalised, sizeof normalised)) {
        // Mode 0 answers before any lookup, so the reply is the same whether or not the recipient
        // exists.
        if (session->VrfyMode == 0) {
            FormatSmtpReply(session, 252, 0, 0,
                            "Address might be known (no further information available for "
                            "security reasons)");
        } else if (RecipientCheckResult found =
                       CheckLocalRecipient(connection->Server, local, normalised);
                   found == RecipientUnknown) {
            FormatSmtpReply(session, 551, 1, 1, "Address not known");
        } else if (found == RecipientStoreUnavailable) {
            // A 4xx code, because a failed lookup says nothing about the address: the client may
            // ask again and should not take it as unknown.
            FormatSmtpReply(session, 451, 3, 0, "Address cannot be checked now, try again later");
        } else {
            char quoted[MV_ALIAS_SIZE] = {};
            QuoteLocalPart(local, quoted, sizeof quoted);
            std::string d = normalised;
            // The normalised domain can be empty even on success; the session's default then
            // completes the address, so the reply never reads "<bob@>".
            if (d.empty()) {
                char defaultDomain[MV_DOMAIN_NAME_SIZE] = {};
                SessionDefaultDomain(session, defaultDomain, sizeof defaultDomain);
                d = defaultDomain;
            }
            std::string text = "<" + std::string(quoted) + "@" + d + ">";
            FormatSmtpReply(session, 250, 1, 5, text.c_str());
        }
    } else if (session->VrfyMode != 0 &&
               (session->ClientClass == SMTP_CLASS_RELAY ||
                MatchHostMaskList(domain, nullptr, session->AcceptForRelayTo))) {
        // Reached when the domain is not accepted as local. Relaying is admitted only with a
        // non-zero VrfyMode; in mode 0 even a relay client gets the 551 below.
        FormatSmtpReply(session, 252, 0, 0, "Address not known, but will relay");
    } else {
        FormatSmtpReply(session, 551, 1, 1, "Address not known");
    }
    AnswerCommand(connection);
}

void HandleEtrn(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    if (session->RcvdMail || !session->RcvdHelo) {
        FormatSmtpReply(session, 503, 5, 1, "Command not allowed in this state");
        return SendAnswer(connection);
    }
    if (session->ClientClass == SMTP_CLASS_REFUSE) {
        std::string text = "This system has been configured to reject ETRN commands from ";
        text += ClientText(connection);
        text += " ";
        FormatSmtpReply(session, 550, 7, 0, text.c_str());
        return SendAnswer(connection);
    }
    BOOL barred = FALSE;
    GetBoolProperty(connection->Server, nullptr, "NoUnauthenticatedEtrn", &barred);
    if (!session->Authenticated && barred) {
        FormatSmtpReply(session, 505, 7, 0, "Use the AUTH command before using ETRN");
        return SendAnswer(connection);
    }
    std::string argument = argumentOf(session);
    size_t end = argument.find_first_of(" \t\r\n");
    if (end != std::string::npos)
        argument.resize(end);
    // The pattern becomes a value name in the configuration: only an
    // optional "@" and the characters of domain names and masks pass.
    bool valid = !argument.empty() && argument.size() <= 256;
    // Stops at the first character that is not allowed; "@" passes only at the front.
    for (size_t i = 0; valid && i < argument.size(); ++i) {
        char c = argument[i];
        valid = (i == 0 && c == '@') || std::isalnum(static_cast<unsigned char>(c)) || c == '-' ||
                c == '.' || c == '_' || c == '*';
    }
    // Without "@" the first character must be a letter or digit, so "*.example.com" and
    // ".example.com" are refused, while "@.example.com" passes.
    if (valid && argument[0] != '@' && !std::isalnum(static_cast<unsigned char>(argument[0])))
        valid = false;
    if (valid && argument.find("..") != std::string::npos)
        valid = false;
    if (!valid || argument == "@") {
        FormatSmtpReply(session, 501, 5, 4, "Invalid argument");
        return SendAnswer(connection);
    }
    // "@example.com" becomes "*example.com". One character replaces another, so the 256-byte limit
    // still holds.
    std::string pattern = argument[0] == '@' ? "*" + argument.substr(1) : argument;
    FormatSmtpReply(session, 250, 0, 0, ("Retry initiated for " + pattern).c_str());
    // The hook runs between writing the 250 and starting the retry, because it may change the
    // reply: if that no longer begins with "2", no retry is started.
    HookCommandEvent(session);
    if (session->Response[0] == '2' && !StartDomainRetry(connection->Server, pattern.c_str())) {
        std::string text = "Cannot initiate retry: error code " +
                           std::to_string(static_cast<long>(GetLastError()));
        // Overwrites the 250 already prepared, so the client is not told of a retry that failed to
        // start.
        FormatSmtpReply(session, 458, 3, 0, text.c_str());
    }
    SendAnswer(connection);
}

} // namespace intakegate
