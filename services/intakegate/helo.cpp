// HELO and EHLO: the client's name, the session's class and the extensions.
#include "services/intakegate/intakegate.h"

#include "services/framework/sasl_loader.h"

#include <cstdio>
#include <cstring>

namespace intakegate {

namespace {

// The argument after the command word: blanks skipped, at most 256
// characters, trailing white space (the CR included) removed. False when a
// control byte is left in it.
bool takeHeloName(Session* session) {
    // HELO and EHLO are both four characters long, so one offset serves both; Request must hold at
    // least those four.
    const char* p = session->Request + 4;
    while (*p == ' ' || *p == '\t')
        ++p;
    char name[MV_DOMAIN_NAME_SIZE] = {};
    std::snprintf(name, sizeof name, "%s", p);
    size_t length = std::strlen(name);
    while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == '\t' ||
                          name[length - 1] == '\r' || name[length - 1] == '\n'))
        name[--length] = '\0';
    if (!IsCleanText(name))
        return false;
    // Copied only after the check, so a refused argument leaves the earlier name in place. The
    // copy is the whole array, so HeloName must have room for MV_DOMAIN_NAME_SIZE bytes.
    std::memcpy(session->HeloName, name, sizeof name);
    return true;
}

// Shared by both commands. A malformed argument is answered before the client is classified or the
// running transaction reset, so it changes neither, and it bypasses the filters and hooks.
void greetClient(ClientConnection* connection, bool extended) {
    Session* session = sessionOf(connection);
    if (!takeHeloName(session)) {
        FormatSmtpReply(session, 501, 5, 2, "Syntax error in HELO argument");
        return SendAnswer(connection);
    }
    ClassifyClient(connection);
    ResetTransaction(session);
    // Cleared before the filters are asked, since they are handed the session and would otherwise
    // see the setting of an earlier EHLO.
    if (!extended)
        session->ESMTP = FALSE;
    int number = 0;
    bool filtered = false;
    if (!CheckTransactionItem(&number, "helo", session->HeloName, session, connection->Sock)) {
        filtered = true;
        std::string text = "Blocked by Filter " + std::to_string(number);
        FormatSmtpReply(session, 501, 7, 1, text.c_str());
    } else if (!extended) {
        session->ESMTP = FALSE;
        FormatSmtpReply(session, 250, 0, 0, "OK");
    } else {
        session->ESMTP = TRUE;
        std::string text = "250-" + std::string(session->LocalDomain) + "\r\n";
        text += "250-SIZE " + std::to_string(session->MaxMessageSize) + "\r\n";
        text += "250-ETRN\r\n250-ENHANCEDSTATUSCODES\r\n250-DSN\r\n250-VRFY\r\n";
        if (session->AuthEnabled) {
            std::string mechanisms;
            bool login = false;
            AuthPluginEntry* cursor = nullptr;
            char name[100];
            DWORD size = sizeof name;
            while (EnumAuthMechanisms(&cursor, name, &size)) {
                mechanisms += " ";
                mechanisms += name;
                login = login || std::strcmp(name, "LOGIN") == 0;
                // The call takes the buffer's size through this variable and may change it, so it
                // is set again for each mechanism.
                size = sizeof name;
            }
            // With no mechanism found, AUTH is not offered at all, even though it is enabled.
            if (!mechanisms.empty()) {
                text += "250-AUTH" + mechanisms + "\r\n";
                if (login)
                    text += "250-AUTH=LOGIN\r\n";
            }
        }
        // The blank after 250 marks the last line of a multi-line reply, so a further extension
        // has to be added above this one, with a hyphen.
        text += "250 8BITMIME\r\n";
        std::snprintf(session->Response, SMTP_RESPONSE_SIZE, "%s", text.c_str());
    }
    if (filtered)
        session->RcvdHelo = FALSE; // a filter's refusal is not shown to the hooks
    else
        HookCommandEvent(session);
    // Read from the reply after the hooks had their turn: if one turns the 250 into a 550, the
    // client has not been greeted.
    session->RcvdHelo = session->Response[0] == '2';
    SendAnswer(connection);
}

} // namespace

void HandleHelo(ClientConnection* connection) {
    greetClient(connection, false);
}

void HandleEhlo(ClientConnection* connection) {
    greetClient(connection, true);
}

} // namespace intakegate
