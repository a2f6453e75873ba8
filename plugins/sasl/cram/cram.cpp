// The CRAM-MD5 mechanism plug-in: challenge, proof check against the stored password.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <sys/random.h>

#include "basekit.h"
#include "platform/ascii.h"
#include "cofferhub.h"
#include "plugins/sasl/shared/auth_common.h"
#include "realmhub.h"
#include "sasl_plugin.h"

namespace {

// Runs the server side of a CRAM-MD5 login. AuthPluginInit reads the host name once, and AuthInit
// then builds a challenge from a random number, the local time and that name and keeps it in a new
// session. AuthResponse accepts one answer per session, recomputes the HMAC-MD5 of the kept
// challenge with the mailbox password and compares it with the offered proof. The session's State
// decides what is allowed next, and its Handle keeps the opened mailbox until it is handed over or
// AuthClose runs. The host facts are shared by the sessions and are written just once, so
// AuthPluginInit must come before AuthInit.
constexpr DWORD kCramTag = 0x4352414D;
constexpr std::size_t kProofLength = 32; // hexadecimal digits of the 16-byte proof

// The machine's host name and DNS domain (possibly empty), read once.
std::once_flag g_hostOnce;
// Stays false when no host name could be read; AuthPluginInit and AuthInit both refuse to work
// then.
bool g_hostKnown = false;
std::string g_hostName;
std::string g_domainName;

// Splits the name at its first dot: "mail.example.org" gives "mail" and "example.org", while
// "mail" alone gives an empty domain. Runs under call_once, so returning without a name is final
// and later AuthPluginInit calls fail as well.
void readHostFacts() {
    char name[MV_MACHINE_NAME_SIZE] = "";
    DWORD length = sizeof name;
    if (!GetTcpipDomainName(HKEY_LOCAL_MACHINE, name, &length) || name[0] == '\0')
        return;
    std::string full = name;
    std::size_t dot = full.find('.');
    g_hostName = full.substr(0, dot);
    g_domainName = dot == std::string::npos ? std::string() : full.substr(dot + 1);
    g_hostKnown = !g_hostName.empty();
}

// Owns the text that AuthInit hands out: the caller's challenge pointer leads into ChallengeLine
// and is valid until AuthClose deletes the session. Challenge must stay byte for byte what was
// sent, since the proof is computed over it.
struct CramSession : saslcommon::SessionBase {
    CramSession() : SessionBase(kCramTag) {}
    std::string Challenge;     // the raw challenge the proof is computed over
    std::string ChallengeLine; // "+ " base64 CRLF, as returned by AuthInit
};

// Turns the caller's opaque handle back into a session, or gives NULL for a NULL handle or another
// mechanism's tag. It reads Tag through the pointer, so the handle must point to a live session.
CramSession* sessionOf(AuthSession* session) {
    auto* cram = reinterpret_cast<CramSession*>(session);
    if (cram == nullptr || cram->Tag != kCramTag)
        return nullptr;
    return cram;
}

// "<number.YYMMDDhhmmss@host.domain>"; the number comes from the system's
// random source so that no two services issue the same challenges.
bool makeChallenge(std::string& challenge) {
    unsigned int number = 0;
    if (getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number))
        return false;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        return false;
    char text[64 + 2 * MV_MACHINE_NAME_SIZE];
    // The fixed part takes at most 28 bytes with its NUL (ten digits for the number, twelve for
    // the time, the punctuation), so 64 leaves room beside the two names. The dot is printed just
    // when there is a domain.
    int n = std::snprintf(text, sizeof text, "<%u.%02d%02d%02d%02d%02d%02d@%s%s%s>", number,
                          local.tm_year % 100, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, g_hostName.c_str(),
                          g_domainName.empty() ? "" : ".", g_domainName.c_str());
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text)
        return false;
    challenge = text;
    return true;
}

// 32 hexadecimal digits, either case, to 16 bytes, high digit first; any
// other character counts as -1 (all bits set).
void proofBytes(const char* hex, unsigned char out[BK_MD5_DIGEST_SIZE]) {
    for (std::size_t i = 0; i < BK_MD5_DIGEST_SIZE; ++i) {
        // The unsigned cast keeps the shift defined for -1. "3g" becomes 0xFF because the low
        // digit sets all bits; "g3" becomes 0xF3. The caller must have checked that there are 32
        // characters.
        auto high = static_cast<unsigned>(mv::ascii::hexDigit(hex[2 * i]));
        auto low = static_cast<unsigned>(mv::ascii::hexDigit(hex[2 * i + 1]));
        out[i] = static_cast<unsigned char>((high << 4) | low);
    }
}

// Ends the session as failed and passes the result through. Returns that bypass it leave the
// session Responding, which also rules out a second response.
AuthResult fail(CramSession* session, AuthResult result) {
    session->State = AuthSessionFailed;
    return result;
}

// Takes "user proof" in base64 through decoding, the name split, the domain check, the mailbox
// open and the proof comparison, in that order. The mailbox password is not read before the
// earlier steps have passed.
AuthResult respond(CramSession* session, char* text, DWORD length) {
    std::string decoded;
    if (!saslcommon::decodeBase64Strict(text, length, decoded, length))
        return AuthResultProtocolError;
    // A NUL anywhere: the name or the proof is not what it seems.
    if (!IsLogonTextValid(decoded.data(), static_cast<DWORD>(decoded.size())))
        return fail(session, AuthResultWrongPassword);
    // Splits at the first blank, so a second blank becomes part of the proof, makes it 33
    // characters long and fails the length check.
    std::size_t blank = decoded.find(' ');
    if (blank == std::string::npos)
        return AuthResultProtocolError;
    std::string proof = decoded.substr(blank + 1);
    if (proof.size() != kProofLength)
        return AuthResultProtocolError;
    session->User = decoded.substr(0, blank);

    if (!saslcommon::splitLoginName(session->Server, session->User, session->DefaultDomain.c_str(),
                                    session->Mailbox, session->Domain))
        return fail(session, AuthResultUnknownUser);
    if (IsDomainSuspended(session->Server, session->Domain.c_str(), TRUE))
        return AuthResultUnknownUser; // stays Responding
    // The handle is stored in the session at once, so AuthClose can release it when a later step
    // refuses the login. Mailbox and Domain keep the names split from the login.
    session->Handle =
        saslcommon::openRealMailbox(session->Server, session->Mailbox, session->Domain, nullptr);
    if (session->Handle == nullptr)
        return fail(session, saslcommon::storeFailureOr(AuthResultNoMailbox));

    char password[MAILBOX_PASSWORD_MAX + 1] = "";
    if (!GetMailboxPassword(session->Handle, password, sizeof password)) {
        explicit_bzero(password, sizeof password);
        return fail(session, saslcommon::storeFailureOr(AuthResultMissingPassword));
    }
    // An empty stored password never authenticates.
    if (password[0] == '\0')
        return fail(session, AuthResultWrongPassword);

    unsigned char expected[BK_MD5_DIGEST_SIZE];
    unsigned char offered[BK_MD5_DIGEST_SIZE];
    // The challenge is the message and the password is the key; the text covered is the raw
    // challenge, without "+ ", base64 or CRLF.
    HmacMd5(session->Challenge.data(), static_cast<DWORD>(session->Challenge.size()), password,
            static_cast<DWORD>(std::strlen(password)), expected);
    proofBytes(proof.c_str(), offered);
    // The store is asked about the password just when the proof matched, and it can still refuse
    // the login.
    bool match = saslcommon::equalInConstantTime(expected, offered, sizeof expected) &&
                 ValidMailboxPassword(session->Handle, password);
    // Wiped before the result is looked at, so both outcomes pass through here.
    explicit_bzero(password, sizeof password);
    explicit_bzero(expected, sizeof expected);
    if (!match)
        return fail(session, AuthResultWrongPassword);
    // Checked after the proof, so a client without the password gets AuthResultWrongPassword and
    // learns nothing about the access key.
    if (session->CheckAccessKey && !saslcommon::smtpAuthAllowed(session->Server, session->Handle))
        return fail(session, AuthResultAccessDenied);
    session->State = AuthSessionAuthenticated;
    return AuthResultAuthenticated;
}

} // namespace

// Returns 1 as a plain success mark and 0 with the last error on failure. The context carries no
// data, which is why AuthPluginTerm has nothing to release.
SASL_EXPORT AuthPluginContext AuthPluginInit(DWORD version, DWORD* versionOut, const char*,
                                             const char*) {
    std::call_once(g_hostOnce, readHostFacts);
    if (!g_hostKnown) {
        SetLastError(ERROR_DLL_INIT_FAILED);
        return 0;
    }
    if (version != AUTH_PLUGIN_VERSION || versionOut == nullptr) {
        SetLastError(ERROR_REVISION_MISMATCH);
        return 0;
    }
    *versionOut = AUTH_PLUGIN_VERSION;
    return 1;
}

SASL_EXPORT void AuthPluginTerm(AuthPluginContext) {}

// AuthResultAuthenticated means here that the challenge is ready, not that a user has logged in.
// The session then belongs to the caller, who ends it with AuthClose.
SASL_EXPORT AuthResult AuthInit(ServerHandle* server, AuthPluginContext, const char* defaultDomain,
                                AuthSession** session, const char** challenge,
                                DWORD* challengeLength, BOOL checkAccessKey) {
    if (session == nullptr || challenge == nullptr || challengeLength == nullptr || !g_hostKnown) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return AuthResultServerProblem;
    }
    *session = nullptr;
    try {
        auto* cram = new CramSession;
        cram->Server = server;
        cram->DefaultDomain = defaultDomain != nullptr ? defaultDomain : "";
        if (cram->DefaultDomain.size() > MV_DOMAIN_NAME_SIZE - 1)
            cram->DefaultDomain.resize(MV_DOMAIN_NAME_SIZE - 1);
        cram->CheckAccessKey = checkAccessKey;
        // Base64 turns 3 bytes into 4 characters; the 8 extra bytes cover the rounding up to a
        // full group and the NUL.
        std::string encoded(4 * (MV_MACHINE_NAME_SIZE * 2 + 64) / 3 + 8, '\0');
        if (!makeChallenge(cram->Challenge) ||
            !EncodeBase64(cram->Challenge.data(), static_cast<DWORD>(cram->Challenge.size()),
                          encoded.data(), static_cast<DWORD>(encoded.size()))) {
            delete cram;
            return AuthResultServerProblem;
        }
        // The buffer is longer than the encoded text and filled with NULs, so c_str() cuts it at
        // the last base64 character.
        cram->ChallengeLine = "+ " + std::string(encoded.c_str()) + "\r\n";
        *session = reinterpret_cast<AuthSession*>(cram);
        *challenge = cram->ChallengeLine.c_str();
        *challengeLength = static_cast<DWORD>(cram->ChallengeLine.size());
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
    CramSession* cram = sessionOf(session);
    if (cram == nullptr || (text == nullptr && length != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return AuthResultServerProblem;
    }
    // CRAM-MD5 takes exactly one response.
    if (cram->State != AuthSessionStarted) {
        SetLastError(ERROR_BAD_LOGON_SESSION_STATE);
        return AuthResultServerProblem;
    }
    // Set before the text is examined, so malformed text or an exception uses up the one response
    // as well.
    cram->State = AuthSessionResponding;
    if (text == nullptr)
        return AuthResultProtocolError;
    // Writes one byte behind the text, so the caller's buffer must have length + 1 writable bytes.
    text[length] = '\0';
    try {
        return respond(cram, text, length);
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

SASL_EXPORT void AuthClose(AuthSession* session) {
    CramSession* cram = sessionOf(session);
    if (cram == nullptr)
        return;
    cram->Tag = 0;
    // Still set when, for instance, the access key check refused the login after the mailbox had
    // been opened.
    if (cram->Handle != nullptr)
        CloseMailbox(cram->Handle);
    delete cram;
}
