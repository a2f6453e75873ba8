// The LOGIN mechanism plug-in: user-name and password prompts, password checked by the store.
#include <new>
#include <string>

#include "cofferhub.h"
#include "plugins/sasl/shared/auth_common.h"
#include "realmhub.h"
#include "sasl_plugin.h"

namespace {

// Runs a two-step exchange over a session that the host holds as an opaque AuthSession pointer.
// AuthInit creates the session and returns the user-name prompt, then AuthResponse takes one
// client line per call and hands it to respond. The first good line is stored as the user name,
// and a later one goes to checkLoginPassword, which opens the mailbox and tests the password.
// State decides which calls are accepted: success opens the way to AuthGetMailbox, a final failure
// to AuthGetIdentifier. The host ends each session with AuthClose.
constexpr DWORD kLoginTag = 0x4351214D;
constexpr DWORD kMaxLineLength = 95;                       // base64 characters of one client line
constexpr std::size_t kMaxDecoded = 64;                    // bytes of a user name or password
constexpr const char kUserPrompt[] = "+ VXNlcm5hbWU6\r\n"; // "Username:"
constexpr const char kPasswordPrompt[] = "+ UGFzc3dvcmQ6\r\n"; // "Password:"
// Both prompts are 16 characters long without the NUL, so one length serves for both. A prompt of
// another length would need its own constant.
constexpr DWORD kPromptLength = sizeof kUserPrompt - 1;

// Created in AuthInit, passed around as AuthSession* and turned back by sessionOf, which relies on
// the tag.
struct LoginSession : saslcommon::SessionBase {
    LoginSession() : SessionBase(kLoginTag) {}
    // Kept between attempts and wiped before the next one and at close.
    std::string Password;
    // Points at static text, so a challenge stays valid after the call and is not the caller's to
    // free.
    const char* Prompt = kUserPrompt;
};

// Null and a foreign tag both give null, which the entry points answer with an error and AuthClose
// ignores.
LoginSession* sessionOf(AuthSession* session) {
    auto* login = reinterpret_cast<LoginSession*>(session);
    if (login == nullptr || login->Tag != kLoginTag)
        return nullptr;
    return login;
}

// Makes a failure final: AuthResponse takes no more lines in this state, and it is the one state
// in which the user name can be fetched. A plain return of the result leaves the exchange open for
// another line.
AuthResult fail(LoginSession* session, AuthResult result) {
    session->State = AuthSessionFailed;
    return result;
}

// Needs User and Password set. The order matters: the name is split first because each later step
// uses Mailbox or Domain, and the store is opened only for a domain in service and a password that
// is not empty.
AuthResult checkLoginPassword(LoginSession* session) {
    if (!saslcommon::splitLoginName(session->Server, session->User, session->DefaultDomain.c_str(),
                                    session->Mailbox, session->Domain))
        return fail(session, AuthResultUnknownUser);
    if (IsDomainSuspended(session->Server, session->Domain.c_str(), TRUE))
        return AuthResultUnknownUser; // stays Responding
    // An empty password never authenticates, and never creates a mailbox.
    if (session->Password.empty())
        return fail(session, AuthResultWrongPassword);
    if (session->Handle != nullptr) {
        CloseMailbox(session->Handle);
        session->Handle = nullptr;
    }
    // The handle goes into the session before the password is checked. If a later step fails,
    // AuthClose still closes it, and the Failed state keeps it from being handed over.
    session->Handle = saslcommon::openRealMailbox(session->Server, session->Mailbox,
                                                  session->Domain, session->Password.c_str());
    // The last error must still be that of the failed open, so nothing may run between the two.
    if (session->Handle == nullptr)
        return fail(session, saslcommon::storeFailureOr(AuthResultNoMailbox));
    if (!ValidMailboxPassword(session->Handle, session->Password.c_str()))
        return fail(session, saslcommon::storeFailureOr(AuthResultWrongPassword));
    // Asked after the password, so that only a client who knows it learns that access is denied.
    if (session->CheckAccessKey && !saslcommon::smtpAuthAllowed(session->Server, session->Handle))
        return fail(session, AuthResultAccessDenied);
    session->State = AuthSessionAuthenticated;
    return AuthResultAuthenticated;
}

// Takes one line according to State. A bad user-name line is final, while a bad password line
// leaves the state alone and may be followed by another.
AuthResult respond(LoginSession* session, char* text, DWORD length, const char** challenge,
                   DWORD* challengeLength) {
    if (session->State == AuthSessionStarted) {
        // The user name is checked and decoded before the state moves on: a
        // line that is too long or not base64 ends the exchange.
        std::string user;
        if (length > kMaxLineLength ||
            !saslcommon::decodeBase64Strict(text, length, user, kMaxDecoded))
            return fail(session, AuthResultProtocolError);
        session->User = user; // a NUL inside names no mailbox: refused at the check
        session->State = AuthSessionResponding;
        session->Prompt = kPasswordPrompt;
        if (challenge != nullptr)
            *challenge = session->Prompt;
        if (challengeLength != nullptr)
            *challengeLength = kPromptLength;
        return AuthResultContinue;
    }
    if (length > kMaxLineLength)
        return AuthResultProtocolError;
    std::string password;
    if (!saslcommon::decodeBase64Strict(text, length, password, kMaxDecoded)) {
        saslcommon::wipe(password);
        return AuthResultProtocolError;
    }
    // An earlier password can still be here after a suspended domain. It is overwritten before
    // assign can move the string to other memory.
    saslcommon::wipe(session->Password);
    // A password holding a NUL is refused as a wrong one, never cut at it.
    bool whole = IsLogonTextValid(password.data(), static_cast<DWORD>(password.size()));
    // Copies up to the first NUL, which is why the whole text was judged beforehand. The line
    // "AA==" decodes to one NUL byte and leaves an empty Password here.
    session->Password.assign(password.c_str());
    saslcommon::wipe(password);
    if (!whole) {
        // The name is split here too, so an unknown user gets the same answer as with an ordinary
        // password. The store is not opened on this path.
        if (!saslcommon::splitLoginName(session->Server, session->User,
                                        session->DefaultDomain.c_str(), session->Mailbox,
                                        session->Domain))
            return fail(session, AuthResultUnknownUser);
        return fail(session, AuthResultWrongPassword);
    }
    return checkLoginPassword(session);
}

} // namespace

// The context is just a nonzero mark of success, as there is no state shared between sessions.
// Zero reports a version mismatch.
SASL_EXPORT AuthPluginContext AuthPluginInit(DWORD version, DWORD* versionOut, const char*,
                                             const char*) {
    if (version != AUTH_PLUGIN_VERSION || versionOut == nullptr) {
        SetLastError(ERROR_REVISION_MISMATCH);
        return 0;
    }
    *versionOut = AUTH_PLUGIN_VERSION;
    return 1;
}

SASL_EXPORT void AuthPluginTerm(AuthPluginContext) {}

// AuthResultAuthenticated here means only that the session was created. All three output pointers
// are required, unlike in AuthResponse.
SASL_EXPORT AuthResult AuthInit(ServerHandle* server, AuthPluginContext, const char* defaultDomain,
                                AuthSession** session, const char** challenge,
                                DWORD* challengeLength, BOOL checkAccessKey) {
    if (session == nullptr || challenge == nullptr || challengeLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return AuthResultServerProblem;
    }
    *session = nullptr;
    // Exceptions must not cross the C interface. *session is already null, so a failed start gives
    // the caller no session.
    try {
        auto* login = new LoginSession;
        login->Server = server;
        login->DefaultDomain = defaultDomain != nullptr ? defaultDomain : "";
        // Cut to leave room for the NUL within MV_DOMAIN_NAME_SIZE.
        if (login->DefaultDomain.size() > MV_DOMAIN_NAME_SIZE - 1)
            login->DefaultDomain.resize(MV_DOMAIN_NAME_SIZE - 1);
        login->CheckAccessKey = checkAccessKey;
        *session = reinterpret_cast<AuthSession*>(login);
        *challenge = login->Prompt;
        *challengeLength = kPromptLength;
        return AuthResultAuthenticated;
    } catch (...) {
        return AuthResultServerProblem;
    }
}

SASL_EXPORT AuthResult AuthResponse(AuthSession* session, char* text, DWORD length,
                                    const char** challenge, DWORD* challengeLength) {
    // Failures come without a challenge.
    if (challenge != nullptr)
        *challenge = nullptr;
    if (challengeLength != nullptr)
        *challengeLength = 0;
    LoginSession* login = sessionOf(session);
    if (login == nullptr || (text == nullptr && length != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return AuthResultServerProblem;
    }
    if (login->State != AuthSessionStarted && login->State != AuthSessionResponding) {
        SetLastError(ERROR_BAD_LOGON_SESSION_STATE);
        return AuthResultServerProblem;
    }
    // One byte takes at least two base64 characters. The state is kept, so the client may send the
    // line again in either step.
    if (text == nullptr || length < 2)
        return AuthResultProtocolError;
    // Writes one byte past the given length, so the caller's buffer must have room for length + 1
    // bytes.
    text[length] = '\0';
    try {
        return respond(login, text, length, challenge, challengeLength);
    } catch (...) {
        return AuthResultServerProblem;
    }
}

SASL_EXPORT BOOL AuthGetIdentifier(AuthSession* session, char* buffer, DWORD* length) {
    return saslcommon::getIdentifier(sessionOf(session), buffer, length);
}

SASL_EXPORT MailboxHandle* AuthGetMailbox(AuthSession* session, char* mailbox, DWORD* mailboxLength,
                                          char* domain, DWORD* domainLength) {
    return saslcommon::getMailbox(sessionOf(session), mailbox, mailboxLength, domain, domainLength);
}

// Ends the session in any state; null is accepted. The password is wiped before its memory is
// released, and the handle is closed only if AuthGetMailbox has not taken it.
SASL_EXPORT void AuthClose(AuthSession* session) {
    LoginSession* login = sessionOf(session);
    if (login == nullptr)
        return;
    login->Tag = 0;
    saslcommon::wipe(login->Password);
    if (login->Handle != nullptr)
        CloseMailbox(login->Handle);
    delete login;
}
