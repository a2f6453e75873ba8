/*
 * session.h - the management server's per-connection session and the
 * operations its engine, commands, logins and checks share.
 *
 * Who includes it: the sources of Postwarden and its unit tests only.
 *
 * Threads: a session is a strand: at most one socket operation or one
 * delayed reply is outstanding, and only the worker that took its completion
 * (never the timer thread, which only queues one) touches it, so it needs no
 * lock. The idle scan reads only the atomic deadline fields, under the
 * session list's lock, and shuts the socket down; the owning worker then
 * sees the failed read and ends the session.
 *
 * Ownership: the session belongs to its ClientConnection (pProtocolInfo) and
 * is freed by CloseManagementSession with everything it holds: open
 * mailboxes and lists, the SASL exchange, the log record.
 *
 * Replies: a handler queues optional data tokens and then exactly one status
 * line (ReplyStatus, ReplyCallError); a counted login failure also calls
 * DelayReply, so its reply goes out no sooner than kFailureDelayMs after the
 * command arrived, with the replies before it, and the commands after it wait.
 */
#ifndef MERVANE_POSTWARDEN_SESSION_H
#define MERVANE_POSTWARDEN_SESSION_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cofferhub.h"
#include "platform/registry.h"
#include "postkit_log.h"
#include "rosterhub.h"
#include "services/framework/sasl_loader.h"
#include "services/framework/server.h"
#include "services/postwarden/line_assembler.h"
#include "services/postwarden/property_values.h"
#include "services/postwarden/reply.h"
#include "services/postwarden/tokenizer.h"
#include "support/standing/account_standing.h"

namespace postwarden {

constexpr size_t kReadSize = 16384;
// A command, literals included. After login: room for every property of a
// mailbox at its bound (PropertyValueLimit) in one SET_MAILBOX_PROPERTIES;
// a literal that would pass it is dropped as it arrives.
constexpr size_t kCommandLimitBeforeLogin = 64 * 1024;
constexpr size_t kCommandLimitAfterLogin = 256 * 1024;
constexpr ULONGLONG kFailureDelayMs = 2000;
constexpr uint64_t kIdleSeconds = 30 * 60;
// Logged text a session's record holds before it is written out.
constexpr size_t kLogRollover = 32 * 1024;

// The protocol states; each is one bit of a command's allowed states, so
// the values on the wire of the state masks are 1, 2, 4, 8, 16 and 32.
//   NotLoggedIn  -> Privileged or User (LOGIN, ALOGIN, AUTHENTICATE's end),
//                   Authenticating (AUTHENTICATE), PasswordChange (USER),
//                   Ending (QUIT)
//   Authenticating -> Privileged, User or NotLoggedIn (the exchange's end)
//   PasswordChange -> NotLoggedIn (a refused PASS), Ending (QUIT)
//   Privileged, User -> Ending (QUIT)
enum class SessionState : uint8_t {
    NotLoggedIn = 0,
    Privileged = 1,
    User = 2,
    PasswordChange = 3,
    Ending = 4,
    Authenticating = 5,
};

// IoStart: the greeting is still to be made, on a worker.
// IoPenalty: the command in Line waits out the log-on penalty, then runs again.
enum IoPhase : DWORD {
    IoNone = 0,
    IoRead = 1,
    IoWrite = 2,
    IoDelayed = 3,
    IoStart = 4,
    IoPenalty = 5
};

template <typename Handle> struct OpenObject {
    DWORD Tag;
    Handle* Object;
};

struct ManagementSession {
    std::atomic<DWORD> Phase{IoNone};
    SessionState State = SessionState::NotLoggedIn;
    DWORD Privilege = 0;
    ClientConnection* Connection = nullptr;
    LineAssembler Input;
    char ReadBuffer[kReadSize];
    std::string Output; // replies formatted and not yet written
    size_t Sent = 0;
    size_t LoggedUpTo = 0; // Output bytes already in the protocol log
    DWORD Width = kDefaultWidth;

    // The command being run: its line (the tokens' texts live in it), its
    // tokens, the arguments after the command word and the handle's tag.
    std::string Line;
    std::vector<Token> Tokens;
    std::span<const Token> Args;
    bool Tagged = false;
    DWORD Tag = 0;
    ReplyList Reply;
    bool DelayedFailure = false;
    ULONGLONG CommandArrived = 0;
    DWORD PenaltyWaitMs = 0;    // set by a log-on command that must wait first
    bool PenaltyServed = false; // the command runs again after its wait
    std::string PenaltyLine;    // before log-in: the line as received (tokenising rewrites it)

    std::vector<OpenObject<MailboxHandle>> OpenMailboxes; // newest last
    std::vector<OpenObject<MailingListHandle>> OpenRosters;
    DWORD NextTag = 1;
    MailboxHandle* LoginMailbox = nullptr;
    std::string Challenge;
    std::string PasswordCopy; // verified by PASS; wiped when replaced or freed
    bool PassVerified = false;
    AuthPluginEntry* AuthPlugin = nullptr;
    AuthSession* SaslSession = nullptr;
    std::string SessionDomain;
    std::string LoginAddress; // mailbox "@" domain of the login
    size_t LoginDomainAt = 0; // where the domain part of LoginAddress starts
    LogRecord* Log = nullptr; // made with its first entry, again after each rollover
    size_t LogBytes = 0;      // text appended to Log

    // What the login was admitted by (rights.h): a later change ends the
    // session at its next command.
    mvstanding::AccountStanding Standing;
    mvstanding::StandingConfirmed StandingConfirmed;

    // Seconds since 1970, read by the idle scan: the last activity. (The
    // time to log in is the connection gate's, in the framework.)
    std::atomic<uint64_t> LastActivity{0};
    std::atomic<bool> TimedOut{false};
};

inline ManagementSession* sessionOf(ClientConnection* connection) {
    return static_cast<ManagementSession*>(connection->pProtocolInfo);
}

inline bool loggedIn(const ManagementSession* session) {
    return session->State == SessionState::Privileged || session->State == SessionState::User;
}

// ---- Replies (commands.cpp) ---------------------------------------------------
void ReplyStatus(ManagementSession* session, const std::string& text);
// "%d \"Error in %s, %s\"" with code, the call's name and the words for the
// last error (its number when there are none); also logged (0xE1400300).
void ReplyCallError(ManagementSession* session, int code, const char* call);
// Ends an AUTHENTICATE exchange without a reply (an answer over the limit).
void AbandonAuthenticate(ManagementSession* session);
// Before a log-on command checks a password: false when it must not check
// now (it waits out the address's log-on penalty and runs again, or its
// temporary refusal is queued).
bool PenaltyAllowsCheck(ManagementSession* session, const char* refusal);
// The reply just queued is a counted failure: it waits out the delay.
void DelayReply(ManagementSession* session);
// A quoted text as the status lines carry it ("\"Invalid Password\"").
std::string Quote(const std::string& text);
void LogEntry(ManagementSession* session, DWORD type, DWORD flags, DWORD messageId,
              std::initializer_list<const char*> inserts);

// Argument index as text (an atom, quoted string or literal).
bool TextArgument(ManagementSession* session, size_t index, std::string* out);
// A command's data tokens and then its status line: data is queued only
// with a success, so a failed command sends its status line alone.
void ReplyWithData(ManagementSession* session, ReplyList&& data, const std::string& status);

// "name@domain" of an argument: split at the first "@" (or, with percent,
// at the first "%" when there is no "@"); leading "@" characters skipped
// when skipLeadingAt. HasDomain when a domain part was given.
struct ObjectName {
    std::string Name;
    std::string Domain;
    bool HasDomain = false;
};
ObjectName SplitObjectName(const std::string& text, bool percent, bool skipLeadingAt);

// ---- Dispatch (commands.cpp) --------------------------------------------------
// The assembled command in session->Line: the authentication exchange's
// line, or tokenized and run through the command table.
void DispatchCommand(ManagementSession* session);
// A command over the size limit, answered without being read.
void RefuseOversized(ManagementSession* session);

// ---- Open objects (commands.cpp) ---------------------------------------------
DWORD AddOpenMailbox(ManagementSession* session, MailboxHandle* mailbox);
MailboxHandle* FindTaggedMailbox(ManagementSession* session, DWORD tag);
MailingListHandle* FindTaggedRoster(ManagementSession* session, DWORD tag);
void CloseTaggedMailbox(ManagementSession* session, DWORD tag);
void CloseAllOpenObjects(ManagementSession* session);
DWORD AddOpenRoster(ManagementSession* session, MailingListHandle* list);
// Removes the list's node; answers CloseMailingList's result.
BOOL CloseTaggedRoster(ManagementSession* session, DWORD tag);
// Puts list in place of the tagged list's handle (after a reopen).
void ReplaceTaggedRoster(ManagementSession* session, DWORD tag, MailingListHandle* list);
MailboxHandle* NewestMailbox(ManagementSession* session);

// ---- Commands -------------------------------------------------------------------
void CmdQuit(ManagementSession* session);
void CmdXwidth(ManagementSession* session);
void CmdLogin(ManagementSession* session);
void CmdAlogin(ManagementSession* session);
void CmdAuthenticate(ManagementSession* session);
void ContinueAuthenticate(ManagementSession* session);
void CmdUser(ManagementSession* session);
void CmdPass(ManagementSession* session);
void CmdNewPass(ManagementSession* session);
void CmdCheckPrivilege(ManagementSession* session);
void CmdGetDomainSecurity(ManagementSession* session);

// Mailboxes (mailbox_commands.cpp).
void CmdListMailboxServers(ManagementSession* session);
void CmdListMailboxes(ManagementSession* session);
void CmdCreateMailbox(ManagementSession* session);
void CmdDeleteMailbox(ManagementSession* session);
void CmdSuspendMailbox(ManagementSession* session);
void CmdOpenMailbox(ManagementSession* session);
void CmdCloseMailbox(ManagementSession* session);
// Mailbox properties and passwords (mailbox_properties.cpp).
void CmdListMailboxProperties(ManagementSession* session);
void CmdGetMailboxProperties(ManagementSession* session);
void CmdGetMailboxProperty(ManagementSession* session);
void CmdSetMailboxProperties(ManagementSession* session);
void CmdSetMailboxProperty(ManagementSession* session);
void CmdNewMailboxProperty(ManagementSession* session);
void CmdNewPassword(ManagementSession* session);
// Mail lists (roster_commands.cpp).
void CmdListRosterServers(ManagementSession* session);
void CmdListRosters(ManagementSession* session);
void CmdListMyRosters(ManagementSession* session);
void CmdCreateRoster(ManagementSession* session);
void CmdDeleteRoster(ManagementSession* session);
void CmdOpenRoster(ManagementSession* session);
void CmdCloseRoster(ManagementSession* session);
// List properties and members (roster_properties.cpp).
void CmdListRosterProperties(ManagementSession* session);
void CmdGetRosterProperty(ManagementSession* session);
void CmdGetRosterProperties(ManagementSession* session);
void CmdSetRosterProperty(ManagementSession* session);
void CmdNewRosterProperty(ManagementSession* session);
void CmdListRosterMembers(ManagementSession* session);
void CmdAddRosterMember(ManagementSession* session);
void CmdRemoveRosterMember(ManagementSession* session);
void CmdIsRosterMember(ManagementSession* session);
void CmdGetMemberProperty(ManagementSession* session);
void CmdSetMemberProperty(ManagementSession* session);
// Domains and addresses (domain_commands.cpp).
void CmdListDomains(ManagementSession* session);
void CmdParseAddress(ManagementSession* session);

// ---- The managers' property tables, read once at start (postwarden.cpp) -----------
const PropertyRule* MailboxPropertyRules();
const PropertyRule* RosterPropertyRules();
// The rule of name in rules (with case), NULL when there is none.
const PropertyRule* FindPropertyRule(const PropertyRule* rules, const std::string& name);
// A password value reads as an empty text, whatever type it was stored
// with, for those who may not read it.
void HidePropertySecret(ManagementSession* session, const std::string& name, DWORD* type,
                        std::string* data);
// LIST_*_PROPERTIES: every rule's name and type.
void ReplyPropertyRules(ManagementSession* session, const PropertyRule* rules);
// GET_*_PROPERTY: one value as read, ("name" type value), and "230 Ok". With
// rules, a stored value: a type the store left open (REG_NONE) is the rule's
// and a password is hidden as above; without, a computed value sent as it is.
// A type that cannot be sent answers "530 \"Unknown data type\"".
void ReplyPropertyValue(ManagementSession* session, const PropertyRule* rules,
                        const std::string& name, DWORD type, std::string value, NumberStyle style);
// A SET_* command's value that cannot be written as given: "531 \"Value too
// long\"" for one over its bound, else "531 \"Bad syntax\"".
void RefusePropertyValue(ManagementSession* session, ValueShape shape);
// GET_*_PROPERTIES: the named properties (none: every rule) as triples, each
// read by read; callName is the store call a failed read names.
using PropertyRead = std::function<bool(const std::string& name, std::string* value, DWORD* type)>;
void ReplyPropertyValues(ManagementSession* session, const PropertyRule* rules,
                         const char* callName, const PropertyRead& read);

// ---- Login steps shared with the command sets (login.cpp) -----------------------
// The server's name for a domain a client gave ("" for the default domain);
// the text as given when it cannot be normalised.
std::string NormaliseGivenDomain(ServerHandle* server, const std::string& domain);
// The session user's domain (the domain part of LoginAddress).
std::string SessionUserDomain(const ManagementSession* session);

// ---- Engine (engine.cpp) ----------------------------------------------------------
void CloseManagementSession(ClientConnection* connection, bool completed);

} // namespace postwarden

#endif
