// The POP3 command table and the dispatch of a received line through it.
#include "services/fetchgate/pop3_session.h"
#include "services/fetchgate/messages.h"

#include <cstdio>
#include <cstring>

#include "services/framework/command_table.h"

namespace fetchgate {

namespace {

using Entry = mv::command::CommandEntry<ClientConnection, Pop3State>;
using mv::command::kSecretAfterFirstWord;
using mv::command::kSecretArgument;
using mv::command::kSecretLine;
constexpr Pop3State kAuthorization = Pop3State::Authorization;
constexpr Pop3State kPassword = Pop3State::Password;
constexpr Pop3State kTransaction = Pop3State::Transaction;

void cmdNoop(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    if (CheckArgCount(session, 0, 0, "NOOP"))
        SetReply(session, "+OK");
    SendReply(connection);
}

const Entry kCommands[] = {
    // The first word of USER, APOP and AUTH (the name, the mechanism) shows in
    // the logs; a password, a digest or an initial response after it does not.
    {"USER", CmdUser, {kAuthorization}, kSecretAfterFirstWord},
    {"APOP", CmdApop, {kAuthorization}, kSecretAfterFirstWord},
    {"AUTH", CmdAuth, {kAuthorization}, kSecretAfterFirstWord},
    {"PASS", CmdPass, {kPassword}, kSecretArgument},
    {nullptr, CmdAuthContinue, {Pop3State::SaslAnswer}, kSecretLine},
    {"QUIT", CmdQuit, {kAuthorization, kPassword, kTransaction}},
    {"STAT", CmdStat, {kTransaction}},
    {"LIST", CmdList, {kTransaction}},
    {"UIDL", CmdUidl, {kTransaction}},
    {"RETR", CmdRetr, {kTransaction}},
    {"RSET", CmdRset, {kTransaction}},
    {"DELE", CmdDele, {kTransaction}},
    {"LAST", CmdLast, {kTransaction}},
    {"TOP", CmdTop, {kTransaction}},
    {"NOOP", cmdNoop, {kTransaction}},
    // POP3 commands not offered here: still command names in logs and replies.
    {"CAPA", nullptr, {}},
    {"STLS", nullptr, {}},
};

void logLine(ClientConnection* connection, const std::string& shown) {
    Pop3ClientSession* session = sessionOf(connection);
    std::snprintf(session->LoggedLine, sizeof session->LoggedLine, "%s", shown.c_str());
    LogEntry(connection, LOG_TYPE_OPR, connection->Logging.OperationProtocol, kMsgLineReceived,
             {session->LoggedLine});
}

// The arguments as the state reads them: after USER the rest of the line is
// one argument (a password may hold blanks); a SASL answer is not split.
void splitLine(ClientConnection* connection, Pop3State state, const Entry*) {
    Pop3ClientSession* session = sessionOf(connection);
    switch (state) {
    case Pop3State::Password:
        SplitPassCommand(session);
        if (session->Command != nullptr && session->Command[0] == '\0')
            session->Command = nullptr; // an empty line shows as itself
        return;
    case Pop3State::SaslAnswer:
        return;
    default:
        SplitCommand(session);
        return;
    }
}

void replyUnknownCommand(ClientConnection* connection, Pop3State state, const Entry* named) {
    Pop3ClientSession* session = sessionOf(connection);
    // Any other word after USER starts the login over.
    if (state == kPassword)
        session->State = kAuthorization;
    const char* text = "-ERR unknown or invalid command in this state";
    // Before login a word that names no command is never echoed: it may be a
    // credential. A line without a word holds only blanks.
    if (session->Command == nullptr)
        SetReply(session, std::string(text) + " [" + session->ReadBuffer + "]");
    else if (state == kTransaction || named != nullptr)
        SetReply(session, std::string(text) + " [" + session->Command + "]");
    else
        SetReply(session, text);
    session->ReplyToUnknown = true;
    SendReply(connection);
}

const mv::command::CommandTable<ClientConnection, Pop3State> kTable{
    .Entries = kCommands,
    // Before login a line that is no command may be a credential: the answer
    // of a refused AUTH, a password sent without PASS.
    .MaskUnknownWordsIn = {kAuthorization, kPassword},
    .LogLine = logLine,
    .Prepare = splitLine,
    .Refuse = replyUnknownCommand,
};

} // namespace

void DispatchPop3(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    session->CommandArrived = GetTickCount64();
    // A session whose mailbox was destroyed ends without its update: the name
    // may by then belong to a mailbox made again, whose mail is not its own.
    if (session->State == Pop3State::Transaction && session->InboxPin != nullptr &&
        !ShelfPinHolds(session->InboxPin) && GetLastError() == ERROR_FILE_NOT_FOUND) {
        session->Messages.clear();
        ReleaseMailbox(session);
        SetReply(session, "-ERR mailbox deleted");
        session->State = Pop3State::Closing;
        SendReply(connection);
        return;
    }
    mv::command::Dispatch(kTable, connection, session->State, session->ReadBuffer);
}

void SplitCommand(Pop3ClientSession* session) {
    static const char kDelimiters[] = " \r\t\n";
    char* tokens[4] = {};
    int count = 0;
    char* cursor = session->ReadBuffer;
    while (count < 4) {
        cursor += std::strspn(cursor, kDelimiters);
        if (*cursor == '\0')
            break;
        tokens[count++] = cursor;
        cursor += std::strcspn(cursor, kDelimiters);
        if (*cursor != '\0')
            *cursor++ = '\0';
    }
    session->Command = tokens[0];
    session->Argument1 = tokens[1];
    session->Argument2 = tokens[2];
    session->ArgumentCount = count == 0 ? 0 : static_cast<DWORD>(count - 1);
    if (session->Command != nullptr)
        for (char* c = session->Command; *c != '\0'; ++c)
            *c = static_cast<char>((*c >= 'a' && *c <= 'z') ? *c - ('a' - 'A') : *c);
}

void SplitPassCommand(Pop3ClientSession* session) {
    static const char kSpace[] = " \t\r\n";
    char* cursor = session->ReadBuffer + std::strspn(session->ReadBuffer, kSpace);
    session->Command = cursor;
    cursor += std::strcspn(cursor, kSpace);
    if (*cursor != '\0')
        *cursor++ = '\0';
    cursor += std::strspn(cursor, kSpace);
    session->Argument2 = nullptr;
    if (*cursor != '\0') {
        session->Argument1 = cursor;
        session->ArgumentCount = 1;
    } else {
        session->Argument1 = nullptr;
        session->ArgumentCount = 0;
    }
}

} // namespace fetchgate
