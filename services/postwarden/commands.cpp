// The command table, dispatch of a command line, the reply helpers, QUIT and XWIDTH.
#include "services/postwarden/session.h"
#include "services/postwarden/messages.h"
#include "services/postwarden/rights.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/error_text.h"
#include "services/framework/command_table.h"
#include "services/framework/service_config.h"
#include "services/framework/service_shell.h"

namespace postwarden {

namespace {

using Entry = mv::command::CommandEntry<ManagementSession, SessionState>;
using Table = mv::command::CommandTable<ManagementSession, SessionState>;

constexpr SessionState kNotLoggedIn = SessionState::NotLoggedIn;
constexpr SessionState kPrivileged = SessionState::Privileged;
constexpr SessionState kUser = SessionState::User;
constexpr SessionState kPasswordChange = SessionState::PasswordChange;

// The handle a command works on, a protocol flag of its entry.
constexpr uint32_t kOnMailbox = mv::command::kProtocolFlags;
constexpr uint32_t kOnRoster = mv::command::kProtocolFlags << 1;

// The handle kinds: a command on an open mailbox or list takes the tag it
// was given, or the newest one open; a command on none takes no tag.
template <void (*Handler)(ManagementSession*), uint32_t Kind> void onHandle(ManagementSession* s) {
    if constexpr (Kind == 0) {
        if (s->Tagged) {
            ReplyStatus(s, "501 " + Quote("Bad syntax"));
            return;
        }
    } else {
        bool found = false;
        if (Kind == kOnMailbox) {
            if (s->Tagged)
                found = FindTaggedMailbox(s, s->Tag) != nullptr;
            else if (!s->OpenMailboxes.empty()) {
                s->Tag = s->OpenMailboxes.back().Tag;
                found = true;
            }
        } else {
            if (s->Tagged)
                found = FindTaggedRoster(s, s->Tag) != nullptr;
            else if (!s->OpenRosters.empty()) {
                s->Tag = s->OpenRosters.back().Tag;
                found = true;
            }
        }
        if (!found) {
            ReplyStatus(s, "504 " + Quote("Invalid Tag"));
            return;
        }
    }
    Handler(s);
}

template <void (*Handler)(ManagementSession*)> constexpr auto none = onHandle<Handler, 0>;
template <void (*Handler)(ManagementSession*)>
constexpr auto onMailbox = onHandle<Handler, kOnMailbox>;
template <void (*Handler)(ManagementSession*)>
constexpr auto onRoster = onHandle<Handler, kOnRoster>;

// The 44 commands in the order they are searched.
const Entry kCommands[] = {
    {"QUIT", none<CmdQuit>, {kNotLoggedIn, kPrivileged, kUser, kPasswordChange}},
    {"LOGIN", none<CmdLogin>, {kNotLoggedIn}},
    {"ALOGIN", none<CmdAlogin>, {kNotLoggedIn}},
    {"AUTHENTICATE", none<CmdAuthenticate>, {kNotLoggedIn}},
    {"USER", none<CmdUser>, {kNotLoggedIn}},
    {"CHECK_PRIVILEGE", none<CmdCheckPrivilege>, {kPrivileged}},
    {"LIST_DOMAINS", none<CmdListDomains>, {kPrivileged}},
    {"LIST_MAILBOX_SERVERS", none<CmdListMailboxServers>, {kPrivileged}},
    {"LIST_MAILBOXES", none<CmdListMailboxes>, {kPrivileged}},
    {"CREATE_MAILBOX", none<CmdCreateMailbox>, {kPrivileged}},
    {"DELETE_MAILBOX", none<CmdDeleteMailbox>, {kPrivileged}},
    {"SUSPEND_MAILBOX", none<CmdSuspendMailbox>, {kPrivileged}},
    {"OPEN_MAILBOX", none<CmdOpenMailbox>, {kPrivileged}},
    {"CLOSE_MAILBOX", onMailbox<CmdCloseMailbox>, {kPrivileged}, kOnMailbox},
    {"LIST_MAILBOX_PROPERTIES",
     onMailbox<CmdListMailboxProperties>,
     {kPrivileged, kUser},
     kOnMailbox},
    {"GET_MAILBOX_PROPERTIES",
     onMailbox<CmdGetMailboxProperties>,
     {kPrivileged, kUser},
     kOnMailbox},
    {"GET_DOMAIN_SECURITY", none<CmdGetDomainSecurity>, {kPrivileged, kUser}},
    {"GET_MAILBOX_PROPERTY", onMailbox<CmdGetMailboxProperty>, {kPrivileged, kUser}, kOnMailbox},
    {"SET_MAILBOX_PROPERTIES",
     onMailbox<CmdSetMailboxProperties>,
     {kPrivileged, kUser},
     kOnMailbox},
    {"SET_MAILBOX_PROPERTY", onMailbox<CmdSetMailboxProperty>, {kPrivileged, kUser}, kOnMailbox},
    {"NEW_MAILBOX_PROPERTY", onMailbox<CmdNewMailboxProperty>, {kPrivileged, kUser}, kOnMailbox},
    {"NEW_PASSWORD", onMailbox<CmdNewPassword>, {kPrivileged, kUser}, kOnMailbox},
    {"PASS", none<CmdPass>, {kPasswordChange}},
    {"NEWPASS", none<CmdNewPass>, {kPasswordChange}},
    {"LIST_ROSTER_SERVERS", none<CmdListRosterServers>, {kPrivileged}},
    {"LIST_ROSTERS", none<CmdListRosters>, {kPrivileged}},
    {"LIST_MY_ROSTERS", none<CmdListMyRosters>, {kPrivileged, kUser}},
    {"CREATE_ROSTER", none<CmdCreateRoster>, {kPrivileged}},
    {"DELETE_ROSTER", none<CmdDeleteRoster>, {kPrivileged}},
    {"OPEN_ROSTER", none<CmdOpenRoster>, {kPrivileged, kUser}},
    {"CLOSE_ROSTER", onRoster<CmdCloseRoster>, {kPrivileged, kUser}, kOnRoster},
    {"LIST_ROSTER_PROPERTIES", onRoster<CmdListRosterProperties>, {kPrivileged, kUser}, kOnRoster},
    {"GET_ROSTER_PROPERTY", onRoster<CmdGetRosterProperty>, {kPrivileged, kUser}, kOnRoster},
    {"SET_ROSTER_PROPERTY", onRoster<CmdSetRosterProperty>, {kPrivileged, kUser}, kOnRoster},
    {"NEW_ROSTER_PROPERTY", onRoster<CmdNewRosterProperty>, {kPrivileged, kUser}, kOnRoster},
    {"LIST_ROSTER_MEMBERS", onRoster<CmdListRosterMembers>, {kPrivileged, kUser}, kOnRoster},
    {"ADD_ROSTER_MEMBER", onRoster<CmdAddRosterMember>, {kPrivileged, kUser}, kOnRoster},
    {"REMOVE_ROSTER_MEMBER", onRoster<CmdRemoveRosterMember>, {kPrivileged, kUser}, kOnRoster},
    {"IS_ROSTER_MEMBER", onRoster<CmdIsRosterMember>, {kPrivileged, kUser}, kOnRoster},
    {"GET_MEMBER_PROPERTY", onRoster<CmdGetMemberProperty>, {kPrivileged, kUser}, kOnRoster},
    {"SET_MEMBER_PROPERTY", onRoster<CmdSetMemberProperty>, {kPrivileged, kUser}, kOnRoster},
    {"PARSE_RFC822_ADDRESS",
     none<CmdParseAddress>,
     {kNotLoggedIn, kPrivileged, kUser, kPasswordChange}},
    {"GET_ROSTER_PROPERTIES", onRoster<CmdGetRosterProperties>, {kPrivileged, kUser}, kOnRoster},
    {"XWIDTH", none<CmdXwidth>, {kNotLoggedIn, kPrivileged, kUser, kPasswordChange}},
    // Every line of an authentication exchange, whatever it holds.
    {nullptr, ContinueAuthenticate, {SessionState::Authenticating}},
};

void refuse(ManagementSession* session, SessionState, const Entry* named) {
    // A command not answered yet is no command to the client.
    if (named == nullptr || named->Handler == nullptr)
        ReplyStatus(session, "501 " + Quote("Invalid command"));
    else
        ReplyStatus(session, "502 " + Quote("Wrong state or privilege level"));
}

const Table kTable{
    .Entries = kCommands,
    .Refuse = refuse,
};

// The decimal value of a text: an optional sign and the leading digits.
long long leadingNumber(std::string_view text) {
    // Only an atom starting with a digit or a sign can be a tag.
    if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '-' || text[0] == '+'))
        return 0;
    std::string copy(text.substr(0, 24));
    return std::strtoll(copy.c_str(), nullptr, 10);
}

// The verb of a command's first atom as a line's first word reads: its
// blanks (escaped into the atom) and a NUL end it.
std::string_view commandWord(std::string_view atom) {
    constexpr std::string_view kBreaks(" \t\r\n", 4);
    size_t start = atom.find_first_not_of(kBreaks);
    if (start == std::string_view::npos)
        return {};
    atom.remove_prefix(start);
    size_t end = atom.find_first_of(std::string_view(" \t\r\n\0", 5));
    return atom.substr(0, end);
}

// The replies queued by the command just run, laid out and logged.
void formatQueued(ManagementSession* session) {
    size_t from = session->Output.size();
    FormatReply(session->Reply, session->Width, session->Output);
    session->Reply.clear();
    DWORD flags = session->Connection->Logging.OperationProtocol;
    if (flags != 0 && session->Output.size() > from) {
        std::string text = session->Output.substr(from);
        LogEntry(session, LOG_TYPE_OPR, flags, kMsgLineSent, {text.c_str()});
    }
}

// Whether a tokenised line's verb (after its tag) is one of the table's.
bool namesCommand(std::span<const Token> tokens) {
    if (!tokens.empty() && tokens[0].Type == TokenType::Atom && leadingNumber(tokens[0].Text) != 0)
        tokens = tokens.subspan(1);
    if (tokens.empty() || tokens[0].Type != TokenType::Atom)
        return false;
    std::string_view word = commandWord(tokens[0].Text);
    for (const Entry& entry : kCommands)
        if (entry.Verb != nullptr && mv::ascii::equalsNoCase(word, entry.Verb))
            return true;
    return false;
}

// The line as received. Before log-in a line that names no command may be a
// credential (a mistyped LOGIN, a password sent alone): the log shows none
// of it. The log's own filter masks the secrets of the commands that have
// them.
// named: whether the line names a command, asked only when it is logged
// before log-in (the walk over the table is not paid per command).
template <typename Named> void logReceived(ManagementSession* session, Named named) {
    DWORD flags = session->Connection->Logging.OperationProtocol;
    if (flags == 0 || session->PenaltyServed) // logged at its first run
        return;
    const char* shown = loggedIn(session) || named() ? session->Line.c_str() : kTable.MaskText;
    LogEntry(session, LOG_TYPE_OPR, flags, kMsgLineReceived, {shown});
}

} // namespace

// ---- Replies -------------------------------------------------------------------

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

void ReplyStatus(ManagementSession* session, const std::string& text) {
    AddRawLine(session->Reply, text);
}

void ReplyCallError(ManagementSession* session, int code, const char* call) {
    DWORD error = GetLastError();
    const char* words = MvErrorText(error);
    if (words == nullptr && IsMailboxStoreFailure(error))
        words = "the mailbox store is unavailable, try again later";
    // A code of the suite's own (0xE0100001) has no words and reads signed.
    std::string explanation =
        words != nullptr ? words : std::to_string(static_cast<int32_t>(error));
    std::string text =
        std::to_string(code) + " " + Quote(std::string("Error in ") + call + ", " + explanation);
    ReplyStatus(session, text);
    LogEntry(session, LOG_TYPE_ERR, session->Connection->Logging.ErrorGeneral, kMsgApiFailed,
             {call, text.c_str()});
    SetLastError(error);
}

bool TextArgument(ManagementSession* session, size_t index, std::string* out) {
    if (session->Args.size() <= index || !session->Args[index].isText())
        return false;
    *out = session->Args[index].text();
    return true;
}

void ReplyWithData(ManagementSession* session, ReplyList&& data, const std::string& status) {
    for (ReplyToken& token : data)
        session->Reply.push_back(std::move(token));
    ReplyStatus(session, status);
}

ObjectName SplitObjectName(const std::string& text, bool percent, bool skipLeadingAt) {
    ObjectName out;
    size_t start = 0;
    if (skipLeadingAt)
        while (start < text.size() && text[start] == '@')
            ++start;
    size_t split = text.find('@', start);
    if (split == std::string::npos && percent)
        split = text.find('%', start);
    out.Name = text.substr(start, split == std::string::npos ? std::string::npos : split - start);
    if (split != std::string::npos) {
        out.Domain = text.substr(split + 1);
        out.HasDomain = true;
    }
    return out;
}

void DelayReply(ManagementSession* session) {
    session->DelayedFailure = true;
}

void LogEntry(ManagementSession* session, DWORD type, DWORD flags, DWORD messageId,
              std::initializer_list<const char*> inserts) {
    if (flags == 0)
        return;
    // The record is made for the first entry: a session that logs nothing
    // costs no record (its open and close read the logging settings).
    if (session->Log == nullptr)
        session->Log = XLogOpenRecord(session->Connection->Server, GetServiceName());
    if (session->Log == nullptr)
        return;
    std::vector<const char*> list(inserts);
    XLogAppendToRecordArray(type, session->Log, flags, messageId, static_cast<DWORD>(list.size()),
                            list.data());
    // A record keeps its text until it is closed: a long session's
    // transcript is written as it goes, a record per kLogRollover bytes, so
    // the session holds no more of it than that.
    for (const char* insert : list)
        session->LogBytes += insert != nullptr ? std::strlen(insert) : 0;
    if (session->LogBytes >= kLogRollover) {
        XLogCloseRecord(session->Log);
        session->Log = nullptr;
        session->LogBytes = 0;
    }
}

// ---- Dispatch --------------------------------------------------------------------

void DispatchCommand(ManagementSession* session) {
    if (session->State == SessionState::Authenticating) {
        logReceived(session, [] { return true; });
        mv::command::Dispatch(kTable, session, session->State, session->Line.c_str());
        formatQueued(session);
        return;
    }
    if (!TokeniseCommand(session->Line, session->Tokens)) {
        logReceived(session, [] { return false; });
        ReplyStatus(session, "501 " + Quote("Bad syntax"));
        formatQueued(session);
        return;
    }
    logReceived(session, [session] { return namesCommand(session->Tokens); });
    // An empty line gets no reply at all.
    if (session->Tokens.empty())
        return;
    std::span<const Token> tokens(session->Tokens);
    session->Tagged = false;
    session->Tag = 0;
    long long tag = tokens[0].Type == TokenType::Atom ? leadingNumber(tokens[0].Text) : 0;
    if (tag != 0) {
        session->Tagged = true;
        session->Tag = static_cast<DWORD>(tag);
        tokens = tokens.subspan(1);
    }
    if (tokens.empty() || tokens[0].Type != TokenType::Atom) {
        ReplyStatus(session, "501 " + Quote("Invalid command"));
    } else if (loggedIn(session) && !StandingHolds(session)) {
        // The account changed since its login (privilege, key, password,
        // suspension): the session ends without running the command.
        CloseAllOpenObjects(session);
        ReplyStatus(session, "513 " + Quote("Session ended: the account changed"));
        session->State = SessionState::Ending;
    } else {
        session->Args = tokens.subspan(1);
        mv::command::DispatchVerb(kTable, session, session->State, commandWord(tokens[0].Text));
    }
    formatQueued(session);
    session->Args = {};
    session->Tokens.clear();
}

void RefuseOversized(ManagementSession* session) {
    LogEntry(session, LOG_TYPE_OPR, session->Connection->Logging.OperationProtocol,
             kMsgLineReceived, {"(a command over the size limit)"});
    // An answer of an exchange that long ends it: the next line is a command.
    if (session->State == SessionState::Authenticating)
        AbandonAuthenticate(session);
    ReplyStatus(session, "501 " + Quote("Bad syntax"));
    formatQueued(session);
}

// ---- Open objects ----------------------------------------------------------------

DWORD AddOpenMailbox(ManagementSession* session, MailboxHandle* mailbox) {
    DWORD tag = session->NextTag++;
    session->OpenMailboxes.push_back({tag, mailbox});
    return tag;
}

MailboxHandle* FindTaggedMailbox(ManagementSession* session, DWORD tag) {
    for (auto& node : session->OpenMailboxes)
        if (node.Tag == tag)
            return node.Object;
    return nullptr;
}

MailingListHandle* FindTaggedRoster(ManagementSession* session, DWORD tag) {
    for (auto& node : session->OpenRosters)
        if (node.Tag == tag)
            return node.Object;
    return nullptr;
}

MailboxHandle* NewestMailbox(ManagementSession* session) {
    return session->OpenMailboxes.empty() ? nullptr : session->OpenMailboxes.back().Object;
}

void CloseTaggedMailbox(ManagementSession* session, DWORD tag) {
    for (auto it = session->OpenMailboxes.begin(); it != session->OpenMailboxes.end(); ++it)
        if (it->Tag == tag) {
            if (it->Object == session->LoginMailbox)
                session->LoginMailbox = nullptr;
            CloseMailbox(it->Object);
            session->OpenMailboxes.erase(it);
            return;
        }
}

DWORD AddOpenRoster(ManagementSession* session, MailingListHandle* list) {
    DWORD tag = session->NextTag++;
    session->OpenRosters.push_back({tag, list});
    return tag;
}

BOOL CloseTaggedRoster(ManagementSession* session, DWORD tag) {
    for (auto it = session->OpenRosters.begin(); it != session->OpenRosters.end(); ++it)
        if (it->Tag == tag) {
            MailingListHandle* list = it->Object;
            session->OpenRosters.erase(it);
            return CloseMailingList(list);
        }
    return TRUE;
}

void ReplaceTaggedRoster(ManagementSession* session, DWORD tag, MailingListHandle* list) {
    for (auto& node : session->OpenRosters)
        if (node.Tag == tag)
            node.Object = list;
}

void CloseAllOpenObjects(ManagementSession* session) {
    while (!session->OpenMailboxes.empty()) {
        CloseMailbox(session->OpenMailboxes.back().Object);
        session->OpenMailboxes.pop_back();
    }
    session->LoginMailbox = nullptr;
    while (!session->OpenRosters.empty()) {
        CloseMailingList(session->OpenRosters.back().Object);
        session->OpenRosters.pop_back();
    }
}

// ---- QUIT and XWIDTH ----------------------------------------------------------------

void CmdQuit(ManagementSession* session) {
    CloseAllOpenObjects(session);
    ReplyStatus(session, "200 Session complete");
    session->State = SessionState::Ending;
}

void CmdXwidth(ManagementSession* session) {
    if (session->Args.empty()) {
        session->Width = kDefaultWidth;
        ReplyStatus(session, "200 Ok");
        return;
    }
    const Token& value = session->Args[0];
    long long width = 0;
    if (value.Type == TokenType::Atom || value.Type == TokenType::Quoted) {
        // The leading digits of the first 24 characters; none, or too many
        // for a number, leave a width that is refused below.
        std::string_view digits = value.Text.substr(0, 24);
        size_t n = 0;
        while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9')
            ++n;
        std::from_chars(digits.data(), digits.data() + n, width);
    }
    if (width < kMinWidth || width > kDefaultWidth) {
        ReplyStatus(session, "504 " + Quote("Invalid parameter"));
        return;
    }
    // Per session: one client's width is no other client's.
    session->Width = static_cast<DWORD>(width);
    ReplyStatus(session, "200 Ok");
}

} // namespace postwarden
