// The command table of the receiver and the commands it answers itself:
// QUIT, DATA, RSET, NOOP and unknown words.
#include "services/intakegate/intakegate.h"

#include <cstring>
#include <strings.h>

namespace intakegate {

namespace {

void handleQuit(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    std::string text = std::string(session->LocalDomain) + " closing";
    FormatSmtpReply(session, 221, 0, 0, text.c_str());
    HookEvent(session, 24, session->Request);
    session->ProtState = AwaitingQuitResponseCompletion;
    SendReply(connection);
}

void handleData(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    int number = 0;
    if (session->Recipients != nullptr &&
        !CheckTransactionItem(&number, "data", "", session, connection->Sock)) {
        std::string text = "Rejected by Filter " + std::to_string(number) + ".";
        FormatSmtpReply(session, 503, 7, 1, text.c_str());
        ResetTransaction(session);
        session->ProtState = AwaitingResponseCompletion;
    } else if (session->Recipients != nullptr) {
        std::strcpy(session->Response, "354 Ready for data\r\n");
        session->ProtState = AwaitingIntermediateCompletion;
    } else {
        FormatSmtpReply(session, 503, 5, 1, "No valid recipients specified");
    }
    HookEvent(session, 28, session->Request);
    session->ProtState =
        session->Response[0] == '3' ? AwaitingIntermediateCompletion : AwaitingResponseCompletion;
    SendReply(connection);
}

void handleRset(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    ResetTransaction(session);
    FormatSmtpReply(session, 250, 0, 0, "OK");
    HookEvent(session, 25, session->Request);
    session->ProtState = AwaitingResponseCompletion;
    SendReply(connection);
}

void handleNoop(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    FormatSmtpReply(session, 250, 0, 0, "OK");
    HookEvent(session, 26, session->Request);
    session->ProtState = AwaitingResponseCompletion;
    SendReply(connection);
}

void handleUnknown(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    FormatSmtpReply(session, 500, 5, 1, "Unknown or unimplemented command");
    HookEvent(session, 17, session->Request);
    session->ProtState = AwaitingResponseCompletion;
    SendReply(connection);
}

struct Command {
    const char* word;
    void (*handler)(ClientConnection*);
    bool esmtpOnly; // after HELO the word is unknown
};

// Compared by the first four characters, in this order: any word that
// begins with a command's name runs that command.
const Command kCommands[] = {
    {"HELO", HandleHelo, false}, {"EHLO", HandleEhlo, false}, {"ETRN", HandleEtrn, false},
    {"QUIT", handleQuit, false}, {"MAIL", HandleMail, false}, {"RCPT", HandleRcpt, false},
    {"DATA", handleData, false}, {"RSET", handleRset, false}, {"VRFY", HandleVrfy, false},
    {"AUTH", HandleAuth, true},
};

} // namespace

bool IsCommandLine(const char* line) {
    for (const Command& command : kCommands)
        if (strncasecmp(line, command.word, 4) == 0)
            return true;
    return strncasecmp(line, "NOOP", 4) == 0;
}

void DispatchCommand(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    for (const Command& command : kCommands) {
        if (strncasecmp(session->Request, command.word, 4) != 0)
            continue;
        if (command.esmtpOnly && !session->ESMTP)
            break;
        command.handler(connection);
        return;
    }
    if (session->Request[0] == '.') {
        // A stray end-of-data line gets no answer.
        PostCommandRead(connection, TRUE);
        return;
    }
    if (strncasecmp(session->Request, "NOOP", 4) == 0)
        handleNoop(connection);
    else
        handleUnknown(connection);
}

} // namespace intakegate
