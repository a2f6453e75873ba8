// The receiver's command table, the dispatch of a client line through it,
// and the commands it answers itself: QUIT, DATA, RSET, NOOP and unknown
// words.
#include "services/intakegate/intakegate.h"
#include "services/intakegate/messages.h"

#include "services/framework/command_table.h"

#include <cstring>

namespace intakegate {

namespace {

using Entry = mv::command::CommandEntry<ClientConnection, LineState>;
using mv::command::kNoFlags;
using mv::command::kSecretAfterFirstWord;
using mv::command::kSecretLine;

constexpr const char* kSecretShown = "<encrypted response>";

void handleQuit(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    std::string text = std::string(session->LocalDomain) + " closing";
    FormatSmtpReply(session, 221, 0, 0, text.c_str());
    HookCommandEvent(session);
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
    } else if (session->Recipients != nullptr) {
        std::strcpy(session->Response, "354 Ready for data\r\n");
    } else {
        FormatSmtpReply(session, 503, 5, 1, "No valid recipients specified");
    }
    HookCommandEvent(session);
    session->ProtState =
        session->Response[0] == '3' ? AwaitingIntermediateCompletion : AwaitingResponseCompletion;
    SendReply(connection);
}

void handleRset(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    ResetTransaction(session);
    FormatSmtpReply(session, 250, 0, 0, "OK");
    AnswerCommand(connection);
}

void handleNoop(ClientConnection* connection) {
    FormatSmtpReply(sessionOf(connection), 250, 0, 0, "OK");
    AnswerCommand(connection);
}

constexpr mv::command::StateSet<LineState> kCommandStates = {LineState::Command,
                                                             LineState::AfterRefusedAuth};

// Verbs match the line's first four characters: any word that begins with a
// command's name runs that command ("MAILX" runs MAIL). Each entry's event is
// the hook event its answer raises.
constexpr Entry kCommands[] = {
    {"HELO", HandleHelo, kCommandStates, kNoFlags, SMTP_HOOK_HELO},
    {"EHLO", HandleEhlo, kCommandStates, kNoFlags, SMTP_HOOK_EHLO},
    {"ETRN", HandleEtrn, kCommandStates, kNoFlags, SMTP_HOOK_ETRN},
    {"QUIT", handleQuit, kCommandStates, kNoFlags, SMTP_HOOK_QUIT},
    {"MAIL", HandleMail, kCommandStates, kNoFlags, SMTP_HOOK_MAIL},
    {"RCPT", HandleRcpt, kCommandStates, kNoFlags, SMTP_HOOK_RCPT},
    {"DATA", handleData, kCommandStates, kNoFlags, SMTP_HOOK_DATA},
    {"RSET", handleRset, kCommandStates, kNoFlags, SMTP_HOOK_RSET},
    {"VRFY", HandleVrfy, kCommandStates, kNoFlags, SMTP_HOOK_VRFY},
    // The mechanism shows in the logs; an initial response after it does not.
    {"AUTH", HandleAuth, kCommandStates, kSecretAfterFirstWord, SMTP_HOOK_AUTH},
    {"NOOP", handleNoop, kCommandStates, kNoFlags, SMTP_HOOK_NOOP},
    {nullptr, ContinueAuth, {LineState::AuthAnswer}, kSecretLine, SMTP_HOOK_AUTH},
};
static_assert(mv::command::VerbsAreUnique(kCommands));

void logLine(ClientConnection* connection, const std::string& shown) {
    LogEvent(sessionOf(connection), LOG_TYPE_OPR, connection->Logging.OperationProtocol,
             kMsgCommandLine, {shown.c_str()});
}

// A line that names a command ends the masking after a refused AUTH; the
// answer's hook event is the command's.
void prepare(ClientConnection* connection, LineState, const Entry* named) {
    Session* session = sessionOf(connection);
    session->maskLines = session->maskLines && named == nullptr;
    session->commandEvent = named != nullptr ? named->Event : SMTP_HOOK_UNKNOWN;
    // A client that speaks SMTP is past the gate: the command timeouts hold now.
    if (named != nullptr)
        EndPreLogin(connection);
}

void refuse(ClientConnection* connection, LineState state, const Entry*) {
    Session* session = sessionOf(connection);
    if (state == LineState::AfterRefusedAuth) {
        // It may be the refused exchange's answer: never shown, not even to the hooks.
        session->secretRequest = true;
        FormatSmtpReply(session, 500, 5, 1, "Unknown or unimplemented command");
        HookEvent(session, SMTP_HOOK_UNKNOWN, kSecretShown);
        SendAnswer(connection);
        return;
    }
    if (session->Request[0] == '.') {
        // A stray end-of-data line gets no answer.
        PostCommandRead(connection, TRUE);
        return;
    }
    RefuseUnknownCommand(connection);
}

const mv::command::CommandTable<ClientConnection, LineState> kTable{
    .Entries = kCommands,
    // After a refused AUTH a line that is no command may be the exchange's answer.
    .MaskUnknownWordsIn = {LineState::AfterRefusedAuth},
    .LogLine = logLine,
    .Prepare = prepare,
    .Refuse = refuse,
    .VerbPrefix = true,
    .MaskText = kSecretShown,
};

} // namespace

void DispatchLine(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    LineState state = session->ProtState == AwaitingClientAuthResponse ? LineState::AuthAnswer
                      : session->maskLines                             ? LineState::AfterRefusedAuth
                                                                       : LineState::Command;
    mv::command::Dispatch(kTable, connection, state, session->Request);
}

std::string LoggedRequest(const Session* session) {
    if (session->secretRequest)
        return kSecretShown;
    return mv::command::MaskedLine(kTable, LineState::Command, session->Request);
}

void HookCommandEvent(Session* session) {
    // An AUTH line and the exchange's answers hold secrets: the hooks see the command's name.
    HookEvent(session, session->commandEvent, session->secretRequest ? "AUTH" : session->Request);
}

void SendAnswer(ClientConnection* connection) {
    sessionOf(connection)->ProtState = AwaitingResponseCompletion;
    SendReply(connection);
}

void AnswerCommand(ClientConnection* connection) {
    HookCommandEvent(sessionOf(connection));
    SendAnswer(connection);
}

void RefuseUnknownCommand(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    FormatSmtpReply(session, 500, 5, 1, "Unknown or unimplemented command");
    HookEvent(session, SMTP_HOOK_UNKNOWN, session->Request);
    SendAnswer(connection);
}

} // namespace intakegate
