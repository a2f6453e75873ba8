// The ways in: LOGIN, ALOGIN, AUTHENTICATE, the USER/PASS/NEWPASS flow, and the rights reports.
#include "services/postwarden/session.h"
#include "services/postwarden/messages.h"

#include <cstdio>
#include <cstring>

#include "basekit.h"
#include "platform/ascii.h"
#include "postkit_spool.h"
#include "realmhub.h"
#include "services/framework/logon_penalty.h"
#include "services/framework/mailbox_logon.h"
#include "services/postwarden/counters.h"
#include "services/postwarden/rights.h"

namespace postwarden {

namespace {

// The temporary refusal of a log-on from an address past its log-on penalty.
const char* const kBusyLogon = "510 \"Too many failed logons, try again later\"";
const char* const kBusyPass = "540 \"Too many failed logons, try again later\"";
const char* const kStoreDown = "510 \"Temporary authentication failure, try again later\"";

bool textArgument(ManagementSession* session, size_t index, std::string* out) {
    if (session->Args.size() <= index || !session->Args[index].isText())
        return false;
    *out = session->Args[index].text();
    return true;
}

// Zeroes the bytes before the length is dropped: clear() alone would leave the secret in the
// string's buffer. explicit_bzero is used because a compiler may remove a plain memset whose
// result is not read.
void wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// A login that failed: logged (never its secret), counted, and answered
// after the delay, whichever way it came in. A store that could not answer
// is no guess: it adds nothing to the address's log-on penalty.
void refuseLogin(ManagementSession* session, const std::string& reply, const std::string& mailbox,
                 const std::string& domain, DWORD error) {
    std::string code = std::to_string(error);
    LogEntry(session, LOG_TYPE_ERR, session->Connection->Logging.ErrorAuthentication,
             kMsgAuthenticationFailed,
             {mailbox.c_str(), domain.empty() ? "<default>" : domain.c_str(), code.c_str()});
    CountLogonFailure();
    if (!IsMailboxStoreFailure(error))
        LogonPenaltyFailed(session->Connection);
    // An empty reply means the caller has already queued one through ReplyCallError, so adding
    // another here would answer the command twice.
    if (!reply.empty())
        ReplyStatus(session, reply);
    DelayReply(session);
}

// What openLoginMailbox found, carried through the refusal and admission steps. Mailbox and Domain
// are filled in as far as parsing got even when Handle stays null, so a refused attempt can still
// be logged by name. Tag identifies the session's open mailbox entry, and a refusal after the open
// closes it by that tag.
struct LoginTarget {
    std::string Mailbox; // as given
    std::string Domain;  // normalised, "" for the default domain
    MailboxHandle* Handle = nullptr;
    DWORD Tag = 0;
};

// Opens the mailbox a user text names ("name@domain", "name%domain", or
// "name" in the session's domain), following RealMailbox, as a new open
// mailbox of the session. FALSE with the error code when it does not open.
bool openLoginMailbox(ManagementSession* session, const std::string& user, LoginTarget* target) {
    if (!IsLogonTextValid(user.data(), static_cast<DWORD>(user.size()))) {
        // Not the name of any mailbox: what follows its NUL is no part of it.
        target->Mailbox = user.substr(0, user.find('\0'));
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    size_t split = user.find('@');
    if (split == std::string::npos)
        split = user.find('%');
    target->Mailbox = user.substr(0, split);
    // Without a separator the session's domain applies. With one, the text after it counts even
    // when empty, so "name@" passes on an empty domain, not the session's.
    std::string given =
        split == std::string::npos ? session->SessionDomain : user.substr(split + 1);
    ServerHandle* server = session->Connection->Server;
    target->Domain = NormaliseGivenDomain(server, given);
    char served[65] = "";
    target->Handle = OpenMailboxFollowingReal(
        server, target->Mailbox.c_str(), target->Domain.c_str(), nullptr, served, sizeof served);
    if (target->Handle == nullptr)
        return false;
    target->Tag = AddOpenMailbox(session, target->Handle);
    return true;
}

// The reply to a mailbox that did not open: its text, or the call's error.
std::string openFailureText(DWORD error) {
    if (error == ERROR_FILE_NOT_FOUND)
        return "514 " + Quote("No such mailbox");
    // A name that is no domain at all ("stores.test'") is none of ours either.
    if (error == ERROR_NO_SUCH_DOMAIN || error == ERROR_INVALID_DOMAINNAME)
        return "514 " + Quote("No such domain");
    return "";
}

// Must run straight after the failed open, because it takes the reason from the thread's last
// error. That value is saved first and put back before ReplyCallError, since the calls in between
// may change it.
void refuseOpen(ManagementSession* session, const LoginTarget& target, int code) {
    DWORD error = GetLastError();
    std::string text = openFailureText(error);
    if (text.empty()) {
        SetLastError(error);
        ReplyCallError(session, code, "OpenMailbox");
    }
    refuseLogin(session, text, target.Mailbox, target.Domain, error);
}

// "210 Ok, %d %s %s" and "220 Ok, %d %s %s".
std::string rightsReply(ManagementSession* session, const char* head) {
    DWORD tag = session->OpenMailboxes.empty() ? 0 : session->OpenMailboxes.back().Tag;
    // The domain is shown at privilege 1 alone; otherwise the field is empty but keeps its
    // separating space. Tag 3 at privilege 1 gives "210 Ok, 3 Privileged stores.test", and at
    // privilege 0 "210 Ok, 3" followed by two spaces.
    std::string domain = session->Privilege == 1 ? SessionUserDomain(session) : "";
    return std::string(head) + std::to_string(tag) + " " +
           (session->Privilege != 0 ? "Privileged" : "") + " " + domain;
}

// Makes LoginAddress from the login mailbox; the failed call's name, or NULL.
const char* buildLoginAddress(ManagementSession* session) {
    char name[65] = "";
    char domain[257] = "";
    DWORD nameSize = sizeof name;
    DWORD domainSize = sizeof domain;
    if (!GetMailboxProperty(session->LoginMailbox, "MailboxName", name, &nameSize, nullptr) ||
        !GetMailboxProperty(session->LoginMailbox, "MailboxDomain2", domain, &domainSize, nullptr))
        return "GetMailboxProperty";
    session->LoginAddress = std::string(name) + "@" + domain;
    session->LoginDomainAt = std::strlen(name) + 1;
    return nullptr;
}

// Finishing a login on the newest open mailbox. FALSE with the reply queued
// when a property cannot be read.
bool finishLogin(ManagementSession* session, int failureCode) {
    session->LoginMailbox = NewestMailbox(session);
    if (const char* failed = buildLoginAddress(session)) {
        ReplyCallError(session, failureCode, failed);
        return false;
    }
    DWORD privilege = 0;
    DWORD size = sizeof privilege;
    if (!GetMailboxProperty(session->LoginMailbox, "Privilege", &privilege, &size, nullptr)) {
        // A mailbox without the property is an ordinary user, privilege 0. Any other read error
        // refuses the login, so a failing store is not taken for a lack of rights.
        if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            ReplyCallError(session, failureCode, "GetMailboxProperty");
            return false;
        }
        privilege = 0;
    }
    // What the account was admitted by: a later change ends the session.
    if (!RecordStanding(session)) {
        ReplyCallError(session, failureCode, "OpenMailbox");
        return false;
    }
    // Set after the last step that can fail, so a refused login leaves the session's privilege and
    // state as they were. rightsReply below reads Privilege, so it has to follow this line.
    session->Privilege = privilege;
    session->State = privilege != 0 ? SessionState::Privileged : SessionState::User;
    EndPreLogin(session->Connection);
    LogonPenaltySucceeded(session->Connection);
    ReplyStatus(session, rightsReply(session, "210 Ok, "));
    return true;
}

// The checks after the password: the domain not suspended for clients and
// the remote-administration key; the refusal's text, "" when admitted.
std::string admissionRefusal(ManagementSession* session, const LoginTarget& target,
                             const char* suspendedText, DWORD* error) {
    ServerHandle* server = session->Connection->Server;
    char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
    bool keysRead = GetMailboxAccessKeys2(server, target.Handle, keys, sizeof keys);
    if (IsDomainSuspended(server, target.Domain.c_str(), TRUE)) {
        *error = ERROR_ACCOUNT_DISABLED;
        return "513 " + Quote(suspendedText);
    }
    // Keys that could not be read refuse the user just like a key that is off: admission needs a
    // positive answer. A '1' at AccessKeyRemoteAdmin is the one value that admits.
    if (!keysRead || keys[AccessKeyRemoteAdmin] != '1') {
        *error = ERROR_ACCESS_DENIED;
        return "513 " + Quote("User cannot access remote console");
    }
    return "";
}

// LOGIN and ALOGIN after the secret checked out.
void admitAndFinish(ManagementSession* session, const LoginTarget& target,
                    const char* suspendedText) {
    DWORD error = 0;
    std::string refusal = admissionRefusal(session, target, suspendedText, &error);
    if (!refusal.empty()) {
        // Closed before the refusal is queued, so a login turned down here leaves no open mailbox
        // behind for later commands. The error is already in a local, so whatever the close does
        // to the last error does not matter.
        CloseTaggedMailbox(session, target.Tag);
        refuseLogin(session, refusal, target.Mailbox, target.Domain, error);
        return;
    }
    if (!finishLogin(session, 510))
        CloseTaggedMailbox(session, target.Tag);
}

// The answer ALOGIN expects: MD5 over the challenge followed directly by the password, written as
// 32 lower-case hex digits. A client has to hash the two in this order, with nothing between them.
std::string hexDigest(const std::string& challenge, const char* password) {
    Md5Context md5;
    Md5Init(&md5);
    Md5Update(&md5, challenge.data(), static_cast<DWORD>(challenge.size()));
    Md5Update(&md5, password, static_cast<DWORD>(std::strlen(password)));
    BYTE digest[16];
    Md5Final(digest, &md5);
    char hex[33];
    // Every byte takes two digits, so 0x0a becomes "0a". The size 3 leaves room for snprintf's
    // NUL, which the next round overwrites; the last one lands in hex[32], the array's final
    // element.
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// Ends a plug-in exchange and may be called with none running. AuthClose needs both pointers, so
// they are cleared after it; a second call then finds nothing to close. States other than
// Authenticating are left alone, so it does not undo a finished login.
void endExchange(ManagementSession* session) {
    if (session->SaslSession != nullptr && session->AuthPlugin != nullptr)
        session->AuthPlugin->AuthClose(session->SaslSession);
    session->SaslSession = nullptr;
    session->AuthPlugin = nullptr;
    if (session->State == SessionState::Authenticating)
        session->State = SessionState::NotLoggedIn;
}

// A plug-in's challenge as a reply line: the line end is the layout's.
void queueChallenge(ManagementSession* session, const char* challenge, DWORD length) {
    std::string text(challenge != nullptr ? challenge : "", challenge != nullptr ? length : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    ReplyStatus(session, text);
}

// A password that holds a NUL is refused as a wrong one.
bool passwordValid(MailboxHandle* mailbox, const std::string& password) {
    // ValidMailboxPassword takes a C string and would see just the part before a NUL: "abc", a NUL
    // and "x" would pass for "abc". The callers read the reason for a false result from the last
    // error.
    if (!IsLogonTextValid(password.data(), static_cast<DWORD>(password.size())))
        return false;
    return ValidMailboxPassword(mailbox, password.c_str()) != FALSE;
}

} // namespace

void AbandonAuthenticate(ManagementSession* session) {
    endExchange(session);
}

// True when the secret may be checked now. Otherwise it either queues the refusal, for an address
// past its penalty, or stores a wait in PenaltyWaitMs and queues nothing. The callers return at
// once in both cases, before a password is tested, so a command that has to wait has not moved the
// login on.
bool PenaltyAllowsCheck(ManagementSession* session, const char* refusal) {
    if (session->PenaltyServed)
        return true;
    DWORD wait = LogonPenaltyWait(session->Connection);
    if (wait == 0)
        return true;
    if (wait == kLogonPenaltyRefused) {
        ReplyStatus(session, refusal);
        DelayReply(session);
        return false;
    }
    session->PenaltyWaitMs = wait;
    return false;
}

std::string NormaliseGivenDomain(ServerHandle* server, const std::string& domain) {
    char out[257] = "";
    if (NormaliseDomainName(server, domain.c_str(), "", out, sizeof out))
        return out;
    return domain;
}

std::string SessionUserDomain(const ManagementSession* session) {
    return session->LoginAddress.size() >= session->LoginDomainAt
               ? session->LoginAddress.substr(session->LoginDomainAt)
               : std::string();
}

void CmdLogin(ManagementSession* session) {
    std::string user, password;
    if (!textArgument(session, 0, &user) || !textArgument(session, 1, &password)) {
        ReplyStatus(session, "511 " + Quote("Bad syntax"));
        return;
    }
    // The penalty is asked before the mailbox is opened, so a refused address gets the same answer
    // for names that exist and names that do not.
    if (!PenaltyAllowsCheck(session, kBusyLogon)) {
        wipe(password);
        return;
    }
    LoginTarget target;
    if (!openLoginMailbox(session, user, &target)) {
        wipe(password);
        refuseOpen(session, target, 510);
        return;
    }
    if (!passwordValid(target.Handle, password)) {
        DWORD error = GetLastError();
        wipe(password);
        CloseTaggedMailbox(session, target.Tag);
        std::string text;
        if (error == ERROR_INVALID_PASSWORD || error == ERROR_ACCESS_DENIED) {
            text = "513 " + Quote("Invalid Password");
        } else {
            SetLastError(error);
            ReplyCallError(session, 510, "ValidMailboxPassword");
        }
        refuseLogin(session, text, target.Mailbox, target.Domain, error);
        return;
    }
    wipe(password);
    admitAndFinish(session, target, "Domain suspended");
}

void CmdAlogin(ManagementSession* session) {
    if (session->Challenge.empty()) {
        ReplyStatus(session, "510 " + Quote("Not supported"));
        return;
    }
    std::string user, digest;
    if (!textArgument(session, 0, &user) || !textArgument(session, 1, &digest)) {
        ReplyStatus(session, "511 " + Quote("Bad syntax"));
        return;
    }
    if (!PenaltyAllowsCheck(session, kBusyLogon))
        return;
    LoginTarget target;
    if (!openLoginMailbox(session, user, &target)) {
        refuseOpen(session, target, 510);
        return;
    }
    char password[256] = "";
    if (!GetMailboxPassword(target.Handle, password, sizeof password)) {
        DWORD error = GetLastError();
        CloseTaggedMailbox(session, target.Tag);
        SetLastError(error);
        ReplyCallError(session, 510, "GetMailboxPassword");
        refuseLogin(session, "", target.Mailbox, target.Domain, error);
        return;
    }
    std::string expected = hexDigest(session->Challenge, password);
    bool match = mv::ascii::equalsNoCase(expected, digest);
    // A matching digest still goes through ValidMailboxPassword, so whatever that call refuses is
    // refused here as well. After a mismatch it is not called.
    bool valid = match && ValidMailboxPassword(target.Handle, password);
    // The last error means something just when ValidMailboxPassword has run; a mismatch sets none,
    // so the code for a wrong password is supplied. It is read before the wipes and the close,
    // which might change it.
    DWORD error = match ? GetLastError() : ERROR_INVALID_PASSWORD;
    explicit_bzero(password, sizeof password);
    wipe(expected);
    if (!valid) {
        CloseTaggedMailbox(session, target.Tag);
        refuseLogin(session, "513 " + Quote("Invalid Password"), target.Mailbox, target.Domain,
                    error);
        return;
    }
    admitAndFinish(session, target, "Domain Suspended");
}

void CmdAuthenticate(ManagementSession* session) {
    std::string mechanism;
    if (!textArgument(session, 0, &mechanism)) {
        ReplyStatus(session, "511 " + Quote("Bad syntax"));
        return;
    }
    AuthPluginEntry* plugin = FindAuthPlugin(mechanism.c_str());
    if (plugin == nullptr) {
        ReplyStatus(session, "514 " + Quote("No such mechanism"));
        return;
    }
    if (!PenaltyAllowsCheck(session, kBusyLogon))
        return;
    const char* challenge = nullptr;
    DWORD length = 0;
    AuthSession* exchange = nullptr;
    AuthResult result =
        plugin->AuthInit(session->Connection->Server, plugin->Context,
                         session->SessionDomain.c_str(), &exchange, &challenge, &length, FALSE);
    if (result != 0) {
        SetLastError(static_cast<DWORD>(result));
        ReplyCallError(session, 510, "AuthInit");
        return;
    }
    session->AuthPlugin = plugin;
    session->SaslSession = exchange;
    session->State = SessionState::Authenticating;
    queueChallenge(session, challenge, length);
}

// Handles one answer line. A negative result asks for another round, positive results refuse, and
// zero goes on to the same admission checks as LOGIN. Every way out except another round ends the
// exchange.
void ContinueAuthenticate(ManagementSession* session) {
    std::string& line = session->Line;
    std::string mechanism = session->AuthPlugin->Mechanism;
    auto refuse = [&](const std::string& who, const std::string& domain, DWORD error) {
        endExchange(session);
        refuseLogin(session, "514 " + Quote("Authentication failure"), who, domain, error);
    };
    if (line == "*") {
        // The client gave up: not a guess, so neither counted nor delayed.
        endExchange(session);
        ReplyStatus(session, "514 " + Quote("Authentication failure"));
        return;
    }
    const char* challenge = nullptr;
    DWORD length = 0;
    AuthResult result = session->AuthPlugin->AuthResponse(
        session->SaslSession, line.data(), static_cast<DWORD>(line.size()), &challenge, &length);
    // The answer may carry a password, so its bytes are zeroed as soon as the plug-in has read
    // them and before any branch returns.
    explicit_bzero(line.data(), line.size());
    if (result < 0) {
        queueChallenge(session, challenge, length);
        return;
    }
    if (result == AuthResultServerProblem) {
        // The store could not answer: no guess, so no penalty.
        endExchange(session);
        refuseLogin(session, std::string(kStoreDown), "(" + mechanism + ")", session->SessionDomain,
                    ERROR_NOT_READY);
        return;
    }
    if (result > 0) {
        char identifier[322] = "";
        DWORD size = sizeof identifier;
        // Asked while the exchange is open, since refuse closes it. When the plug-in gives no
        // name, the log shows the mechanism in brackets instead, for example "(PLAIN)".
        if (!session->AuthPlugin->AuthGetIdentifier(session->SaslSession, identifier, &size) ||
            identifier[0] == '\0')
            std::snprintf(identifier, sizeof identifier, "(%s)", mechanism.c_str());
        refuse(identifier, session->SessionDomain, static_cast<DWORD>(result));
        return;
    }
    char mailbox[65] = "";
    char domain[257] = "";
    DWORD mailboxSize = sizeof mailbox;
    DWORD domainSize = sizeof domain;
    MailboxHandle* handle = session->AuthPlugin->AuthGetMailbox(session->SaslSession, mailbox,
                                                                &mailboxSize, domain, &domainSize);
    if (handle == nullptr) {
        // GetLastError is evaluated as an argument, before refuse calls AuthClose, which could
        // overwrite it.
        refuse("(" + mechanism + ")", session->SessionDomain, GetLastError());
        return;
    }
    // The mailbox has to be fetched before this, as SaslSession is gone afterwards. The handle
    // stays in use after the exchange is closed and joins the session's list below, like one
    // opened by LOGIN.
    endExchange(session);
    LoginTarget target;
    target.Mailbox = mailbox;
    target.Domain = NormaliseGivenDomain(session->Connection->Server, domain);
    target.Handle = handle;
    target.Tag = AddOpenMailbox(session, handle);
    admitAndFinish(session, target, "Domain suspended");
}

// First step of the USER, PASS, NEWPASS flow. The opened mailbox stays in the session as its
// newest one, which is how PASS and NEWPASS find it.
void CmdUser(ManagementSession* session) {
    std::string user;
    if (!textArgument(session, 0, &user)) {
        ReplyStatus(session, "511 " + Quote("Bad syntax"));
        return;
    }
    LoginTarget target;
    // A new USER voids an earlier PASS, so NEWPASS cannot act on a password that was checked for
    // another name.
    session->PassVerified = false;
    if (!openLoginMailbox(session, user, &target)) {
        // A missing mailbox gets the same "send password" reply as an existing one, so that reply
        // does not tell which names exist; other errors are reported.
        if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            ReplyCallError(session, 540, "OpenMailbox");
            return;
        }
    } else if (IsDomainSuspended(session->Connection->Server, target.Domain.c_str(), TRUE)) {
        // A refused USER keeps nothing open: USER again must not pile up handles.
        CloseTaggedMailbox(session, target.Tag);
        ReplyStatus(session, "513 " + Quote("Domain suspended"));
        return;
    }
    session->State = SessionState::PasswordChange;
    ReplyStatus(session, "200 Ok, " + Quote("send password"));
}

void CmdPass(ManagementSession* session) {
    std::string password;
    if (!session->Args.empty() && !textArgument(session, 0, &password)) {
        ReplyStatus(session, "541 " + Quote("Bad syntax"));
        return;
    }
    MailboxHandle* mailbox = NewestMailbox(session);
    // Puts the flow back to its start after a refused password: the mailbox closed, PassVerified
    // off, the kept copy wiped, the state NotLoggedIn. The texts it takes must not depend on the
    // mailbox still being open.
    auto fail = [&](const std::string& text, const std::string& who, const std::string& domain,
                    DWORD error) {
        wipe(password);
        if (mailbox != nullptr)
            CloseTaggedMailbox(session, session->OpenMailboxes.back().Tag);
        session->PassVerified = false;
        wipe(session->PasswordCopy);
        session->State = SessionState::NotLoggedIn;
        refuseLogin(session, text, who, domain, error);
    };
    // A refusal or a wait returns without calling fail: the mailbox opened by USER and the state
    // stay, so PASS can be tried again.
    if (!PenaltyAllowsCheck(session, kBusyPass)) {
        wipe(password);
        return;
    }
    // No mailbox may be open because USER named one that does not exist. The reply has the words
    // of a wrong password, and the log gets "(USER)" because the given name was not kept.
    if (mailbox == nullptr) {
        fail("543 " + Quote("Invalid User or Password"), "(USER)", session->SessionDomain,
             ERROR_FILE_NOT_FOUND);
        return;
    }
    if (!passwordValid(mailbox, password)) {
        // Saved before the two property reads, which are made for the log alone and may change the
        // last error. Those reads have to come before fail, which closes the mailbox.
        DWORD error = GetLastError();
        char name[65] = "";
        char domain[257] = "";
        DWORD size = sizeof name;
        GetMailboxProperty(mailbox, "MailboxName", name, &size, nullptr);
        size = sizeof domain;
        GetMailboxProperty(mailbox, "MailboxDomain", domain, &size, nullptr);
        std::string text;
        if (error == ERROR_INVALID_PASSWORD || error == ERROR_ACCESS_DENIED) {
            text = "543 " + Quote("Invalid User or Password");
        } else {
            SetLastError(error);
            ReplyCallError(session, 540, "ValidMailboxPassword");
        }
        fail(text, name, domain, error);
        return;
    }
    wipe(session->PasswordCopy);
    session->PasswordCopy = std::move(password);
    // Success logs nobody in: State and Privilege are not touched. It lets NEWPASS go ahead, with
    // PasswordCopy as the old password to hand to ChangeMailboxPassword.
    session->PassVerified = true;
    EndPreLogin(session->Connection);
    LogonPenaltySucceeded(session->Connection);
    ReplyStatus(session, "200 Ok");
}

void CmdNewPass(ManagementSession* session) {
    std::string password;
    if (session->Args.size() != 1 || !textArgument(session, 0, &password)) {
        ReplyStatus(session, "541 " + Quote("Bad syntax"));
        return;
    }
    MailboxHandle* mailbox = NewestMailbox(session);
    // Only after a PASS that checked out: there is no old password otherwise.
    // A new password holding a NUL would be stored cut short.
    if (!IsLogonTextValid(password.data(), static_cast<DWORD>(password.size()))) {
        wipe(password);
        ReplyStatus(session, "541 " + Quote("Bad syntax"));
        return;
    }
    if (!session->PassVerified || mailbox == nullptr) {
        wipe(password);
        ReplyStatus(session, "543 " + Quote("Not authenticated"));
        return;
    }
    // The mailbox's own privilege and domain decide, as NEW_PASSWORD's row does.
    ServerHandle* server = session->Connection->Server;
    DWORD privilege = 0;
    DWORD size = sizeof privilege;
    if (!GetMailboxProperty(mailbox, "Privilege", &privilege, &size, nullptr))
        privilege = 0;
    char domain[257] = "";
    size = sizeof domain;
    GetMailboxProperty(mailbox, "MailboxDomain2", domain, &size, nullptr);
    if (!PropertyPermitted(server, privilege, domain, "NEW_PASSWORD", mailbox)) {
        wipe(password);
        ReplyStatus(session, "543 " + Quote("Not authenticated"));
        return;
    }
    if (!ChangeMailboxPassword(mailbox, session->PasswordCopy.c_str(), password.c_str())) {
        DWORD error = GetLastError();
        wipe(password);
        if (error == ERROR_ACCESS_DENIED) {
            ReplyStatus(session, "543 " + Quote("Not authenticated"));
        } else {
            SetLastError(error);
            ReplyCallError(session, 540, "ChangeMailboxPassword");
        }
        return;
    }
    // The new password becomes the old one for the next NEWPASS, so it can be changed again in
    // this session without another PASS.
    wipe(session->PasswordCopy);
    session->PasswordCopy = std::move(password);
    ReplyStatus(session, "200 Ok");
}

void CmdCheckPrivilege(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyStatus(session, "521 " + Quote("Bad syntax"));
        return;
    }
    ReplyStatus(session, rightsReply(session, "220 Ok, "));
}

void CmdGetDomainSecurity(ManagementSession* session) {
    std::string unused;
    // The argument has to be there but its value is not used: the answer is about the domain of
    // the logged-in user.
    if (!textArgument(session, 0, &unused)) {
        ReplyStatus(session, "531 " + Quote("Bad syntax"));
        return;
    }
    bool allowed = DomainAllowsNewDomainUser(session, SessionUserDomain(session));
    ReplyStatus(session, std::string("230 Ok, ") + Quote("AllowNewDomainUser") + " " +
                             (allowed ? "1" : "0"));
}

} // namespace postwarden
