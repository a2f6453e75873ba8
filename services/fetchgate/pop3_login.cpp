// POP3 authorization: USER, PASS, APOP, AUTH, opening the INBOX, and QUIT with its update.
#include "services/fetchgate/pop3_session.h"
#include "services/fetchgate/messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "mailshelf.h"
#include "platform/registry.h"
#include "postkit_quota.h"
#include "postkit_spool.h"
#include "realmhub.h"
#include "services/framework/logon_penalty.h"
#include "services/framework/mailbox_logon.h"
#include "services/framework/service_config.h"
#include "services/framework/session_counters.h"
#include "platform/side_by_side.h"

namespace fetchgate {

namespace {

// Takes a session from Authorization to Transaction and applies its deletions at the end. USER
// only stores a name; PASS, APOP and AUTH each open a mailbox, pass the access key check and go on
// to OpenInbox, which claims, pins, locks and lists the INBOX or undoes all of it. A check of a
// password, digest or SASL answer first asks PenaltyAllowsCheck, which may run the command a
// second time from its top. Refusals release the mailbox, return to Authorization and are answered
// after a delay. Marked messages leave the disk only in CmdQuit.
constexpr DWORD kInboxLockWaitMs = 1000;
// Threads removing one QUIT's deleted messages at most (one per 16 messages).
constexpr size_t kRemovalThreads = 8;

// Cuts a client's argument at its first CR or LF.
std::string lineArgument(const char* text) {
    // PASS without an argument counts as an empty password.
    if (text == nullptr)
        return "";
    // SplitPassCommand leaves the line's CR in place: for "PASS a b" the argument is "a b" with a
    // CR, and this returns "a b".
    return std::string(text, std::strcspn(text, "\r\n"));
}

std::string defaultDomainOr(ServerHandle* server, const char* domain) {
    if (domain != nullptr && domain[0] != '\0')
        return domain;
    char name[257] = "";
    GetDefaultDomainName(server, name, sizeof name);
    return name;
}

// The reason picks both the code and the text of the reply. Failed is provisional: classifyRefusal
// turns it into Temporary when the error came from the store itself.
enum class Refusal { None, Suspended, AccessDenied, Failed, Temporary };

// The access key and the last-access stamp of a mailbox that authenticated.
Refusal admitMailbox(ServerHandle* server, MailboxHandle* mailbox) {
    return AdmitMailbox(server, mailbox, AccessKeyPop3) ? Refusal::None : Refusal::AccessDenied;
}

// RFC 3206 codes, put first in a refusal's text, that let a client tell a
// wrong name or password from a failure to try again later.
constexpr const char* kCodeAuth = "[AUTH] ";
constexpr const char* kCodeTemporary = "[SYS/TEMP] ";

// Suspended and AccessDenied carry no code, so only a wrong log-on or a temporary failure is
// marked for the client.
const char* refusalCode(Refusal refusal) {
    switch (refusal) {
    case Refusal::Failed:
        return kCodeAuth;
    case Refusal::Temporary:
        return kCodeTemporary;
    default:
        return "";
    }
}

const char* refusalText(Refusal refusal) {
    switch (refusal) {
    case Refusal::Suspended:
        return " Domain suspended";
    case Refusal::AccessDenied:
        return " POP3 access denied";
    case Refusal::Temporary:
        return " temporary failure, try again later";
    default:
        return " logon failed";
    }
}

// Counts the failure as well as logging it, so a caller must not call CountLogonFailure too. The
// domain is empty when the name led to no mailbox, and the default domain is then logged.
void logLogonFailure(ClientConnection* connection, const char* who, const char* domain,
                     const char* errorText) {
    std::string where = defaultDomainOr(connection->Server, domain);
    LogEntry(connection, LOG_TYPE_ERR, connection->Logging.ErrorAuthentication,
             kMsgAuthenticationFailed, {who, where.c_str(), errorText});
    CountLogonFailure();
}

// What a refusal after a check is: a failure the store reports as its own
// is temporary, and no guess; anything else adds to the address's penalty.
Refusal classifyRefusal(ClientConnection* connection, Refusal refusal, DWORD error) {
    if (refusal == Refusal::Failed && IsMailboxStoreFailure(error))
        return Refusal::Temporary;
    LogonPenaltyFailed(connection);
    return refusal;
}

// A refused PASS or APOP: the reply, its log entry and the delayed send.
void refuseLogon(ClientConnection* connection, const std::string& name, Refusal refusal) {
    Pop3ClientSession* session = sessionOf(connection);
    // Read before any other call can replace it. Callers whose refusal has no error of its own
    // therefore call SetLastError just before coming here.
    DWORD error = GetLastError();
    refusal = classifyRefusal(connection, refusal, error);
    // Released before the delay starts, so a refused client does not hold the mailbox while it
    // waits.
    ReleaseMailbox(session);
    char text[256];
    FormatErrorText(error, text, sizeof text);
    // A wrong password for joe gives "-ERR [AUTH] joe logon failed".
    SetReply(session, "-ERR " + std::string(refusalCode(refusal)) + name + refusalText(refusal));
    // Logs the resolved mailbox if the lookup got that far, otherwise the name as the client gave
    // it.
    logLogonFailure(connection, session->Mailbox[0] != '\0' ? session->Mailbox : name.c_str(),
                    session->Domain, text);
    session->State = Pop3State::Authorization;
    SendDelayedReply(connection);
}

// After the mailbox authenticated: the INBOX, then the reply.
void enterTransaction(ClientConnection* connection) {
    // Reported before the INBOX is opened: the log-on itself was right, even if the mailbox then
    // turns out to be in use.
    LogonPenaltySucceeded(connection);
    // The result is not needed here, since OpenInbox has set both the reply and the state on
    // success and on failure.
    OpenInbox(connection);
    SendReply(connection);
}

// PASS or APOP once the mailbox authenticated: its access key, then the
// transaction state or the refusal.
void admitAndEnter(ClientConnection* connection, const std::string& name) {
    Pop3ClientSession* session = sessionOf(connection);
    Refusal refusal = admitMailbox(connection->Server, session->OpenedMailbox);
    if (refusal != Refusal::None) {
        refuseLogon(connection, name, refusal);
        return;
    }
    // Leaves a bare CR LF, which AppendReply strips, so the line that OpenInbox adds becomes the
    // whole reply and nothing of an earlier one remains.
    SetReply(session, "");
    enterTransaction(connection);
}

// Clears the pointer after closing, so that CloseClient does not close the same exchange again.
void endSasl(Pop3ClientSession* session) {
    if (session->SaslSession != nullptr && session->AuthPlugin != nullptr)
        session->AuthPlugin->AuthClose(session->SaslSession);
    session->SaslSession = nullptr;
}

// A SASL failure counted as a logon failure, answered after the delay.
// guess: it adds to the address's log-on penalty.
void refuseSasl(ClientConnection* connection, const std::string& reply, bool guess = true) {
    // Counts the failure but writes no authentication entry; a caller that wants one logs it
    // first. With guess false the failure is still counted and delayed, but adds nothing to the
    // penalty.
    Pop3ClientSession* session = sessionOf(connection);
    endSasl(session);
    SetReply(session, reply);
    CountLogonFailure();
    if (guess)
        LogonPenaltyFailed(connection);
    session->State = Pop3State::Authorization;
    SendDelayedReply(connection);
}

} // namespace

// Gives back whatever the session holds of its mailbox, at whichever stage OpenInbox stopped. Each
// part is marked as gone, so the call from CloseClient after one from CmdQuit finds nothing left
// to do. The claim and the message list are not touched.
void ReleaseMailbox(Pop3ClientSession* session) {
    ShelfUnpinFolder(session->InboxPin);
    session->InboxPin = nullptr;
    // The flag tells whether this session took the lock. Without it, a session that failed to get
    // the lock would release the one held by somebody else.
    if (session->InboxLocked) {
        ShelfUnlockInbox(session->InboxPath.c_str());
        session->InboxLocked = false;
    }
    if (session->InboxFd >= 0) {
        close(session->InboxFd);
        session->InboxFd = -1;
    }
    if (session->OpenedMailbox != nullptr) {
        CloseMailbox(session->OpenedMailbox);
        session->OpenedMailbox = nullptr;
    }
}

// Fills the list with the folder's messages, numbered from 1. On failure the last error tells why,
// and after running out of memory the list is empty.
BOOL ListMessages(int inbox, std::vector<Pop3MessageEntry>& out) {
    struct Listing {
        std::vector<Pop3MessageEntry>& Entries;
        bool OutOfMemory = false;
    } listing{out};
    out.clear();
    // Numbered as listed: the store lists in arrival order.
    auto add = [](void* context, const char* name, ULONGLONG size) -> BOOL {
        auto* to = static_cast<Listing*>(context);
        // An exception must not pass through the store's listing function, so it is caught here
        // and carried out in a flag.
        try {
            to->Entries.push_back(Pop3MessageEntry{size, static_cast<DWORD>(to->Entries.size() + 1),
                                                   false, std::string(name)});
            return TRUE;
        } catch (...) {
            to->OutOfMemory = true;
            return FALSE;
        }
    };
    if (!ShelfListMessagesIn(inbox, add, &listing))
        return FALSE;
    // A listing that the callback stopped must not pass for a mailbox with fewer messages.
    if (listing.OutOfMemory) {
        out.clear();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

// Takes the mailbox in fixed steps (claim, pin, lock, folder handle, listing) and enters
// Transaction only after the last. It expects OpenedMailbox, Mailbox and Domain to be set, and
// appends its outcome to the reply without sending it.
BOOL OpenInbox(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    ServerHandle* server = connection->Server;
    // Undoes every step taken so far and returns FALSE. Its calls may change the last error, so
    // each caller reads the error code before it builds the text.
    auto fail = [&](const std::string& text) {
        AppendReply(session, text);
        ReleaseMailbox(session);
        ReleaseClaim(session);
        session->Messages.clear();
        session->State = Pop3State::Authorization;
        return FALSE;
    };
    // The claim comes first, so a second session for the same mailbox is turned away before it
    // touches the folder or waits for the lock.
    if (!ClaimMailbox(session)) {
        LogEntry(connection, LOG_TYPE_ERR, connection->Logging.ErrorGeneral, kMsgMailboxInUse,
                 {session->Mailbox, session->Domain});
        return fail("-ERR mailbox in use");
    }
    char inbox[MAILSHELF_PATH_SIZE] = "";
    DWORD size = sizeof inbox;
    if (!ShelfGetInboxDirectory(session->OpenedMailbox, inbox, &size)) {
        DWORD error = GetLastError();
        LogEntry(connection, LOG_TYPE_ERR, connection->Logging.ErrorGeneral, kMsgNoMailboxDirectory,
                 {session->Mailbox, session->Domain});
        return fail("-ERR cannot get mailbox directory (" + std::to_string(error) + ")");
    }
    if (!ShelfMakeInbox(inbox)) {
        DWORD error = GetLastError();
        return fail(std::string("-ERR ") + session->Mailbox +
                    " does not have a mailbox directory (" + std::to_string(error) + ")");
    }
    // Kept because ReleaseMailbox needs the path to unlock the INBOX.
    session->InboxPath = inbox;
    // What each later command checks its mailbox against (DispatchPop3).
    session->InboxPin = ShelfPinFolder(inbox);
    if (session->InboxPin == nullptr) {
        DWORD error = GetLastError();
        return fail(std::string("-ERR ") + session->Mailbox +
                    " does not have a mailbox directory (" + std::to_string(error) + ")");
    }
    // Waits for the lock for up to 1000 ms, during which this worker serves no other connection.
    if (!ShelfLockInbox(inbox, kInboxLockWaitMs)) {
        DWORD error = GetLastError();
        return fail(std::string("-ERR unable to lock ") + session->Mailbox +
                    "'s mailbox directory (" + std::to_string(error) + ")");
    }
    // Set only after the lock was obtained; from here on ReleaseMailbox gives it back.
    session->InboxLocked = true;
    // Taken once: the user may swap the folder for a link while the session lasts.
    session->InboxFd = ShelfOpenFolder(inbox);
    if (session->InboxFd < 0) {
        DWORD error = GetLastError();
        return fail(std::string("-ERR ") + session->Mailbox +
                    " does not have a mailbox directory (" + std::to_string(error) + ")");
    }
    // Destroyed since the log-on began: its name keeps no folder made here.
    if (!ShelfMailboxLives(session->OpenedMailbox)) {
        ShelfForgetInbox(inbox);
        return fail(std::string("-ERR ") + session->Mailbox +
                    " does not have a mailbox directory (" + std::to_string(ERROR_FILE_NOT_FOUND) +
                    ")");
    }
    // The renaming has to come before the listing, because the entries keep the file names by
    // which QUIT later removes the messages.
    DWORD age = 0;
    if (GetDwordProperty(server, nullptr, "RenameAge", &age))
        RenameAgedFilesIn(server, session->InboxFd, inbox, "MSF", "MSG", age);
    if (!ListMessages(session->InboxFd, session->Messages)) {
        LogApiError(server, "malloc", GetLastError());
        SetReply(session, "");
        return fail("-ERR memory allocation failure");
    }
    // MessageCount stays at the number listed here, and QUIT works out what is left from it. Three
    // messages of 100, 200 and 300 bytes give a count of 3 and 600 octets.
    session->MessageCount = static_cast<DWORD>(session->Messages.size());
    session->UndeletedCount = session->MessageCount;
    session->UndeletedOctets = 0;
    for (const Pop3MessageEntry& entry : session->Messages)
        session->UndeletedOctets += entry.Size;
    session->HighestAccessed = 0;
    AppendReply(session, std::string("+OK ") + session->Mailbox + "'s mailbox has " +
                             std::to_string(session->MessageCount) + " message(s) (" +
                             std::to_string(session->UndeletedOctets) + " octets)");
    session->State = Pop3State::Transaction;
    EndPreLogin(connection);
    return TRUE;
}

// Stores the name for the PASS that must follow and looks nothing up. A wrong argument count
// leaves the session in Authorization, so USER can be sent again.
void CmdUser(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    if (!CheckArgCount(session, 1, 1, "USER")) {
        SendReply(connection);
        return;
    }
    // Any name is welcome here: whether it exists shows only at PASS, in the
    // same reply and time as a wrong password.
    std::string name = lineArgument(session->Argument1);
    std::snprintf(session->UserName, sizeof session->UserName, "%s", name.c_str());
    // The name the line held goes on past its NUL: PASS refuses it as unknown.
    session->UserNameCut = session->LineHasNul;
    SetReply(session, "+OK " + name + " is welcome here");
    // The Password state also changes how the next line is read: it goes through SplitPassCommand,
    // which keeps blanks inside the password.
    session->State = Pop3State::Password;
    SendReply(connection);
}

// Checks the password against the name kept from USER. Each refusal goes through refuseLogon, so
// the client has to start again with USER.
void CmdPass(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    ServerHandle* server = connection->Server;
    if (!CheckArgCount(session, 0, 1, "PASS")) {
        SendReply(connection);
        return;
    }
    // When this returns FALSE the reply or the second run is already arranged. Nothing above it
    // changes the session on the way here, so running it twice does no harm.
    if (!PenaltyAllowsCheck(connection, CmdPass))
        return;
    std::string password = lineArgument(session->Argument1);
    ReleaseMailbox(session);
    // Cleared so that a refusal before the lookup succeeds cannot log the mailbox of an earlier
    // attempt.
    session->Mailbox[0] = session->Domain[0] = '\0';
    std::string name = session->UserName;
    // A NUL in the line: the password is not what a C string shows.
    if (session->LineHasNul) {
        // The attempt fails in any case; the name is still resolved so that the reply and the log
        // show the same mailbox name as for an ordinary wrong password.
        if (UserIdToMailboxAndDomain(server, session->UserName, session->Mailbox,
                                     sizeof session->Mailbox, session->Domain,
                                     sizeof session->Domain, session->ConnectionDomain))
            name = session->Mailbox;
        else
            session->Mailbox[0] = session->Domain[0] = '\0';
        // Nothing has failed with an error of its own here, and refuseLogon reports whatever the
        // last error is.
        SetLastError(ERROR_INVALID_PASSWORD);
        refuseLogon(connection, name, Refusal::Failed);
        return;
    }
    if (session->UserNameCut ||
        !UserIdToMailboxAndDomain(server, session->UserName, session->Mailbox,
                                  sizeof session->Mailbox, session->Domain, sizeof session->Domain,
                                  session->ConnectionDomain)) {
        // With a cut name the lookup was skipped, so the error is set by hand; otherwise the error
        // left by the lookup stands.
        if (session->UserNameCut)
            SetLastError(ERROR_NO_SUCH_USER);
        session->Mailbox[0] = session->Domain[0] = '\0';
        refuseLogon(connection, name, Refusal::Failed);
        return;
    }
    // From here on replies use the resolved mailbox name instead of the text the client sent.
    name = session->Mailbox;
    if (IsDomainSuspended(server, session->Domain, TRUE)) {
        refuseLogon(connection, name, Refusal::Suspended);
        return;
    }
    // ServedMailbox receives the name under which CmdQuit later charges the quota; it may differ
    // from the mailbox logged on to.
    session->OpenedMailbox =
        OpenMailboxFollowingReal(server, session->Mailbox, session->Domain, password.c_str(),
                                 session->ServedMailbox, sizeof session->ServedMailbox);
    // A mailbox that cannot be opened and a password that does not fit take the same path, so the
    // reply text alone does not tell them apart unless the store reports a failure.
    if (session->OpenedMailbox == nullptr ||
        !ValidMailboxPassword(session->OpenedMailbox, password.c_str())) {
        refuseLogon(connection, name, Refusal::Failed);
        return;
    }
    admitAndEnter(connection, name);
}

// Logs on with a name and a digest in one command, so the password does not cross the network. The
// server has to be able to read the stored password to compute the same digest.
void CmdApop(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    ServerHandle* server = connection->Server;
    if (!CheckArgCount(session, 2, 2, "APOP")) {
        SendReply(connection);
        return;
    }
    if (!PenaltyAllowsCheck(connection, CmdApop))
        return;
    ReleaseMailbox(session);
    session->Mailbox[0] = session->Domain[0] = '\0';
    std::string name = std::string(session->Argument1).substr(0, 321);
    if (session->LineHasNul ||
        !UserIdToMailboxAndDomain(server, name.c_str(), session->Mailbox, sizeof session->Mailbox,
                                  session->Domain, sizeof session->Domain,
                                  session->ConnectionDomain)) {
        if (session->LineHasNul)
            SetLastError(ERROR_NO_SUCH_USER);
        session->Mailbox[0] = session->Domain[0] = '\0';
        refuseLogon(connection, name, Refusal::Failed);
        return;
    }
    if (IsDomainSuspended(server, session->Domain, TRUE)) {
        refuseLogon(connection, name, Refusal::Suspended);
        return;
    }
    // No password is passed, because the client has sent only a digest; the proof follows below.
    session->OpenedMailbox =
        OpenMailboxFollowingReal(server, session->Mailbox, session->Domain, nullptr,
                                 session->ServedMailbox, sizeof session->ServedMailbox);
    char password[257] = "";
    if (session->OpenedMailbox == nullptr ||
        !GetMailboxPassword(session->OpenedMailbox, password, sizeof password)) {
        refuseLogon(connection, name, Refusal::Failed);
        return;
    }
    Md5Context md5;
    Md5Init(&md5);
    // The digest is MD5 over the greeting's stamp, angle brackets included, followed directly by
    // the password. Another order or a changed stamp would match no client.
    Md5Update(&md5, session->ApopTimeStamp,
              static_cast<DWORD>(std::strlen(session->ApopTimeStamp)));
    Md5Update(&md5, password, static_cast<DWORD>(std::strlen(password)));
    BYTE digest[16];
    Md5Final(digest, &md5);
    char hex[33];
    // Sixteen bytes give 32 digits. Each step writes two digits and a NUL that the next step
    // overwrites; the last one starts at offset 30 and puts its NUL at 32, the final byte of the
    // array.
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    // The comparison is exact, so a digest written in upper case does not match.
    bool match = std::strcmp(hex, session->Argument2) == 0;
    // A matching digest is not enough: the mailbox must also accept the password through the check
    // that PASS uses. It runs only after a match.
    bool valid = match && ValidMailboxPassword(session->OpenedMailbox, password);
    std::memset(password, 0, sizeof password);
    // A mismatch leaves no error behind, so one is set for the log. The case below keeps the error
    // that the failed password check left.
    if (!match) {
        SetLastError(ERROR_INVALID_PASSWORD);
        refuseLogon(connection, name, Refusal::Failed);
        return;
    }
    if (!valid) {
        refuseLogon(connection, name, Refusal::Failed);
        return;
    }
    admitAndEnter(connection, name);
}

// Without arguments lists the mechanisms; otherwise starts an exchange with the named one and
// sends its first challenge. The client's next line then goes to CmdAuthContinue.
void CmdAuth(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    ServerHandle* server = connection->Server;
    if (!CheckArgCount(session, 0, 2, "AUTH")) {
        SendReply(connection);
        return;
    }
    if (session->ArgumentCount == 0) {
        std::string list = "+OK supported mechanisms are";
        AuthPluginEntry* cursor = nullptr;
        char name[AUTH_MECHANISM_MAX + 1];
        for (;;) {
            DWORD size = sizeof name;
            // ERROR_MORE_DATA means that one name did not fit the buffer: it is left out and the
            // listing goes on. Any other error ends the loop.
            if (EnumAuthMechanisms(&cursor, name, &size))
                list += std::string("\r\n") + name;
            else if (GetLastError() != ERROR_MORE_DATA)
                break;
        }
        // The single dot ends the multi-line reply; SetReply adds its CR LF.
        SetReply(session, list + "\r\n.");
        SendReply(connection);
        return;
    }
    session->AuthPlugin = FindAuthPlugin(session->Argument1);
    if (session->AuthPlugin == nullptr) {
        SetReply(session,
                 std::string("-ERR Unrecognised authentication type ") + session->Argument1);
        SendReply(connection);
        return;
    }
    // Asked only now, because listing the mechanisms or naming an unknown one checks no
    // credentials and needs no wait.
    if (!PenaltyAllowsCheck(connection, CmdAuth))
        return;
    const char* challenge = nullptr;
    DWORD length = 0;
    // Cleared first, so that if AuthInit fails without setting it, endSasl does not close a
    // pointer left from an earlier exchange.
    session->SaslSession = nullptr;
    if (session->AuthPlugin->AuthInit(server, session->AuthPlugin->Context,
                                      session->ConnectionDomain, &session->SaslSession, &challenge,
                                      &length, FALSE) != 0 ||
        challenge == nullptr) {
        refuseSasl(connection, "-ERR AuthInit failed");
        return;
    }
    // Copied by length, since the plugin gives a pointer and a count, and both are overwritten if
    // AuthResponse is called below.
    std::string first(challenge, length);
    if (session->Argument2 != nullptr && session->Argument2[0] != '\0') {
        // An initial response fits only a mechanism whose first challenge is empty. With a real
        // challenge the client would have answered something it had not yet seen.
        if (first != "+ \r\n") {
            refuseSasl(connection, "-ERR AuthInit failed");
            return;
        }
        AuthResult result = session->AuthPlugin->AuthResponse(
            session->SaslSession, session->Argument2,
            static_cast<DWORD>(std::strlen(session->Argument2)), &challenge, &length);
        // Tested before the other results, because a store that cannot answer is no wrong guess
        // and must not add to the penalty.
        if (result == AuthResultServerProblem) {
            refuseSasl(connection,
                       std::string("-ERR ") + kCodeTemporary + "temporary failure, try again later",
                       false);
            return;
        }
        if (result >= 0) {
            refuseSasl(connection, std::string("-ERR ") + (result > 0 ? kCodeAuth : "") +
                                       "Cannot perform authentication");
            return;
        }
        first.assign(challenge != nullptr ? challenge : "", challenge != nullptr ? length : 0);
    }
    SetReply(session, first);
    // In this state the next line is not split into words and reaches CmdAuthContinue as it was
    // received.
    session->State = Pop3State::SaslAnswer;
    SendReply(connection);
}

// Passes one line of the client to the mechanism. A negative result asks for another round, a
// positive one is a refusal, and zero means that the mailbox can be fetched. AuthPlugin is set,
// because only CmdAuth enters this state, after finding the plugin.
void CmdAuthContinue(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    ServerHandle* server = connection->Server;
    const char* mechanism = session->AuthPlugin->Mechanism;
    if (session->ReadBuffer[0] == '*') {
        // The client gave up (RFC 5034): no guess, so neither counted nor delayed.
        endSasl(session);
        SetReply(session, "-ERR Authentication cancelled");
        session->State = Pop3State::Authorization;
        SendReply(connection);
        return;
    }
    size_t length = std::strlen(session->ReadBuffer);
    // ExtractLine has replaced the LF but left the CR, which is not part of the answer: "abc" with
    // its CR has length 4 and is passed on with 3.
    if (length > 0 && session->ReadBuffer[length - 1] == '\r')
        session->ReadBuffer[--length] = '\0';
    const char* challenge = nullptr;
    DWORD challengeLength = 0;
    AuthResult result =
        session->AuthPlugin->AuthResponse(session->SaslSession, session->ReadBuffer,
                                          static_cast<DWORD>(length), &challenge, &challengeLength);
    if (result < 0) {
        SetReply(session, std::string(challenge != nullptr ? challenge : "",
                                      challenge != nullptr ? challengeLength : 0));
        // The state stays SaslAnswer, so the next line comes back to this function.
        SendReply(connection); // the exchange goes on
        return;
    }
    if (result == AuthResultServerProblem) {
        LogEntry(connection, LOG_TYPE_ERR, connection->Logging.ErrorAuthentication,
                 kMsgAuthenticationFailed,
                 {"(unknown)", session->ConnectionDomain, "the store could not answer"});
        refuseSasl(connection,
                   std::string("-ERR ") + kCodeTemporary + mechanism +
                       " temporary failure, try again later",
                   false);
        return;
    }
    if (result > 0) {
        char identifier[322] = "";
        DWORD size = sizeof identifier;
        // Asked for before refuseSasl, which closes the exchange that knows the identifier.
        if (!session->AuthPlugin->AuthGetIdentifier(session->SaslSession, identifier, &size) ||
            identifier[0] == '\0')
            std::snprintf(identifier, sizeof identifier, "(unknown)");
        char text[256];
        std::snprintf(text, sizeof text, "%d from AuthResponse in %s", static_cast<int>(result),
                      mechanism);
        LogEntry(connection, LOG_TYPE_ERR, connection->Logging.ErrorAuthentication,
                 kMsgAuthenticationFailed, {identifier, session->ConnectionDomain, text});
        refuseSasl(connection,
                   std::string("-ERR ") + kCodeAuth + mechanism + " authentication refused");
        return;
    }
    DWORD mailboxSize = sizeof session->Mailbox;
    DWORD domainSize = sizeof session->Domain;
    ReleaseMailbox(session);
    // The mailbox comes from the exchange, which can therefore be closed only after this call.
    session->OpenedMailbox = session->AuthPlugin->AuthGetMailbox(
        session->SaslSession, session->Mailbox, &mailboxSize, session->Domain, &domainSize);
    endSasl(session);
    SetReply(session, "");
    // Stands if the exchange yields no mailbox; otherwise the access key check decides.
    Refusal refusal = Refusal::Failed;
    if (session->OpenedMailbox != nullptr)
        refusal = admitMailbox(server, session->OpenedMailbox);
    if (refusal == Refusal::None) {
        // PASS and APOP get this name from OpenMailboxFollowingReal; here it has to be copied, or
        // QUIT would charge the quota to a name left from before.
        std::snprintf(session->ServedMailbox, sizeof session->ServedMailbox, "%s",
                      session->Mailbox);
        enterTransaction(connection);
        return;
    }
    DWORD error = GetLastError();
    refusal = classifyRefusal(connection, refusal, error);
    ReleaseMailbox(session);
    char text[256];
    FormatErrorText(error, text, sizeof text);
    std::string errorText = std::string(text) + " from AuthGetMailbox";
    // Built like the reply of refuseLogon, but it names the mechanism instead of the mailbox.
    SetReply(session, std::string("-ERR ") + refusalCode(refusal) + mechanism +
                          (refusal == Refusal::AccessDenied ? " POP3 access denied"
                           : refusal == Refusal::Temporary  ? " temporary failure, try again later"
                                                            : " authentication refused"));
    logLogonFailure(connection, session->Mailbox, session->Domain, errorText.c_str());
    session->State = Pop3State::Authorization;
    SendDelayedReply(connection);
}

// Deletes the files of the marked messages and reports how many went, the bytes to give back to
// the quota and whether all of them went. The pointers collected here lead into session->Messages,
// which must not change until this returns.
UpdateResult RemoveMarkedMessages(Pop3ClientSession* session) {
    UpdateResult result{0, 0, true};
    int dirFd = session->InboxFd;
    std::vector<const Pop3MessageEntry*> marked;
    for (const Pop3MessageEntry& entry : session->Messages)
        if (entry.Deleted)
            marked.push_back(&entry);
    // Each removal waits on the disk (freed blocks are discarded): many run
    // side by side so the waits overlap; a few stay on this thread.
    std::vector<off_t> sizes(marked.size(), -1);
    // One thread per 16 messages, rounded up, and 8 at most: 1 message gives 1, 17 give 2, and 200
    // give 13, cut to 8.
    if (dirFd >= 0)
        ForEachSideBySide(std::min<size_t>(kRemovalThreads, (marked.size() + 15) / 16),
                          marked.size(), [&](size_t i) {
                              // Names are resolved against the open folder handle and links are
                              // not followed, so only a regular file directly in that folder is
                              // removed. Each task writes only its own element of sizes, which
                              // needs no lock.
                              struct stat st {};
                              const char* name = marked[i]->FileName.c_str();
                              if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                  S_ISREG(st.st_mode) && unlinkat(dirFd, name, 0) == 0)
                                  sizes[i] = st.st_size;
                          });
    for (off_t size : sizes) {
        if (size < 0) {
            result.AllRemoved = false;
            continue;
        }
        ++result.Removed;
        // Counts the size found on disk at removal, not the one listed when the session began, so
        // the quota gets back what was really freed.
        result.Bytes += QtaChargedBytes(static_cast<uint64_t>(size));
    }
    // The deletions are on disk before QUIT is answered.
    if (dirFd >= 0 && result.Removed > 0)
        fsync(dirFd);
    return result;
}

// Ends the session in each case, but applies the deletions only if a mailbox is open. The reply is
// sent after the update, so its text can report the outcome.
void CmdQuit(ClientConnection* connection) {
    Pop3ClientSession* session = sessionOf(connection);
    // A QUIT with arguments still closes the session, but without the update: the marked messages
    // stay.
    if (!CheckArgCount(session, 0, 0, "QUIT")) {
        session->State = Pop3State::Closing;
        SendReply(connection);
        return;
    }
    DWORD left = 0;
    bool allRemoved = true;
    if (session->State == Pop3State::Transaction) {
        // Held in flight from before the first removal to the give-back:
        // a count of the folder between them would take them off twice.
        ULONGLONG marked = 0;
        DWORD markedCount = 0;
        for (const Pop3MessageEntry& entry : session->Messages)
            if (entry.Deleted) {
                // The amount announced beforehand comes from the listed sizes; what is finally
                // charged is the result of RemoveMarkedMessages.
                marked += QtaChargedBytes(entry.Size);
                ++markedCount;
            }
        QtaInFlight* removing =
            markedCount == 0 ? nullptr
                             : QtaRemovalInFlight(connection->Server, session->Domain,
                                                  session->ServedMailbox, marked, markedCount);
        UpdateResult update = RemoveMarkedMessages(session);
        allRemoved = update.AllRemoved;
        // The registry commits of the update (the usage counters, the
        // mailbox's change count at its close) reach the disk at one sync,
        // before QUIT is answered.
        MvRegDeferSync();
        // The usage falls on the mailbox whose INBOX was served.
        ShelfChargeQuota(connection->Server, session->Domain, session->ServedMailbox,
                         -static_cast<LONGLONG>(update.Bytes), -static_cast<LONG>(update.Removed));
        QtaSettle(removing);
        // Messages that could not be removed still count as left. With 10 listed and 3 removed the
        // reply speaks of 7.
        left = session->MessageCount - update.Removed;
        session->Messages.clear();
        // Closing the mailbox makes one of the registry commits that were deferred, so it has to
        // come before the sync.
        ReleaseMailbox(session);
        MvRegSyncDeferred();
    }
    // A partial failure is reported to the client, but the session closes all the same and the
    // messages that were removed stay removed.
    if (!allRemoved)
        SetReply(session, "-ERR some deleted messages not removed");
    else if (left > 0)
        SetReply(session, std::string("+OK ") + session->ConnectionDomain +
                              " POP3 server signing off (" + std::to_string(left) +
                              " messages left)");
    else
        SetReply(session, std::string("+OK ") + session->ConnectionDomain +
                              " POP3 server signing off (mailbox empty)");
    session->State = Pop3State::Closing;
    SendReply(connection);
}

} // namespace fetchgate
