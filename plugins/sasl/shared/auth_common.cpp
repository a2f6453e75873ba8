// Helpers shared by the SASL mechanism plug-ins.
#include "plugins/sasl/shared/auth_common.h"

#include <cstring>
#include <strings.h>
#include <vector>

#include "basekit.h"
#include "platform/ascii.h"
#include "postkit_spool.h"
#include "realmhub.h"

namespace saslcommon {

namespace {

// RealMailbox redirections followed before a chain counts as broken.
constexpr int kMaxRealMailboxHops = 4;

} // namespace

// Checks the form and the decoded size before DecodeBase64 sees the text. out is emptied first and
// filled only on success, so a false return leaves no partial result.
bool decodeBase64Strict(const char* text, std::size_t length, std::string& out,
                        std::size_t capacity) {
    out.clear();
    std::size_t data = 0;
    while (data < length && mv::ascii::base64Digit(static_cast<unsigned char>(text[data])) >= 0)
        ++data;
    std::size_t padding = length - data;
    // A single character left over holds six bits and cannot make a byte. A tail over two
    // characters is too long for padding, and this also catches a foreign character early in the
    // text.
    if (padding > 2 || data % 4 == 1)
        return false;
    for (std::size_t i = data; i < length; ++i)
        if (text[i] != '=')
            return false;
    // Padding may be left out, but if present it must complete the last group: "AA" and "AA=="
    // pass, "AA=" does not.
    if (padding != 0 && (data + padding) % 4 != 0)
        return false;
    // For a capacity of 64, 86 data characters give exactly 64 bytes and pass, while 88 give 66
    // and are refused.
    if (data * 3 / 4 > capacity)
        return false;
    std::string copy(text, data); // DecodeBase64 reads up to a NUL
    std::vector<char> bytes(capacity + 3);
    DWORD decoded = static_cast<DWORD>(bytes.size());
    if (!DecodeBase64(copy.c_str(), bytes.data(), &decoded) || decoded > capacity) {
        // The bytes may be a password. explicit_bzero is used because an ordinary clear before
        // release may be optimised away.
        explicit_bzero(bytes.data(), bytes.size());
        return false;
    }
    out.assign(bytes.data(), decoded);
    explicit_bzero(bytes.data(), bytes.size());
    return true;
}

// mailbox and domain are written only on success, so after a refusal they keep their earlier
// values.
bool splitLoginName(ServerHandle* server, const std::string& user, const char* defaultDomain,
                    std::string& mailbox, std::string& domain) {
    // Tests the full size of the string, because c_str() below would end at a NUL inside the name.
    if (!IsLogonTextValid(user.data(), static_cast<DWORD>(user.size())))
        return false;
    // Room beyond the limits, so that a longer name is refused and never cut
    // down to some other mailbox's name.
    char mailboxBuffer[MV_MAILBOX_NAME_SIZE + 2] = "";
    char domainBuffer[MV_DOMAIN_NAME_SIZE + 2] = "";
    if (!UserIdToMailboxAndDomain(
            server, user.c_str(), mailboxBuffer, sizeof mailboxBuffer, domainBuffer,
            sizeof domainBuffer,
            defaultDomain != nullptr && defaultDomain[0] != '\0' ? defaultDomain : nullptr))
        return false;
    // The length tests rely on the two spare bytes: a name one character over the limit still
    // arrives whole and is seen to be too long. An empty mailbox name is refused too.
    if (std::strlen(mailboxBuffer) > MV_MAILBOX_NAME_SIZE - 1 ||
        std::strlen(domainBuffer) > MV_DOMAIN_NAME_SIZE - 1 || mailboxBuffer[0] == '\0')
        return false;
    mailbox = mailboxBuffer;
    domain = domainBuffer;
    return true;
}

// The caller owns the handle returned. Mailboxes passed on the way are closed before the next is
// opened, so one handle at most is open at a time.
MailboxHandle* openRealMailbox(ServerHandle* server, const std::string& mailbox,
                               const std::string& domain, const char* password) {
    std::string name = mailbox;
    // Hop 0 is the mailbox asked for, so up to five are opened and four redirections followed.
    for (int hop = 0; hop <= kMaxRealMailboxHops; ++hop) {
        MailboxHandle* handle =
            password != nullptr
                ? CreateOpenMailboxPsw(server, name.c_str(), domain.c_str(), nullptr, password)
                : CreateOpenMailbox(server, name.c_str(), domain.c_str(), nullptr);
        if (handle == nullptr)
            return nullptr;
        char real[MV_MAILBOX_NAME_SIZE] = "";
        DWORD size = sizeof real;
        // The walk ends at a mailbox whose property cannot be read, is empty or names the mailbox
        // itself in any letter case.
        if (!GetMailboxProperty(handle, "RealMailbox", real, &size, nullptr) || real[0] == '\0' ||
            strcasecmp(real, name.c_str()) == 0)
            return handle;
        CloseMailbox(handle);
        name = real;
    }
    return nullptr;
}

// Reads the thread's last error, so it must directly follow the failed call; cleanup in between
// could replace the code.
AuthResult storeFailureOr(AuthResult otherwise) {
    return IsMailboxStoreFailure(GetLastError()) ? AuthResultServerProblem : otherwise;
}

// Keys that cannot be read count as a refusal. The buffer starts as zeros, and anything but '1' at
// the position means no.
bool smtpAuthAllowed(ServerHandle* server, MailboxHandle* mailbox) {
    char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
    if (!GetMailboxAccessKeys2(server, mailbox, keys, sizeof keys))
        return false;
    return keys[AccessKeySmtpAuth] == '1';
}

// The pointers must not be null; the callers check them. For "alice" the needed length is 6, and
// *length is set to 6 on success as well as on a short buffer.
bool answerText(const std::string& text, char* buffer, DWORD* length) {
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (*length < needed) {
        *length = needed;
        SetLastError(ERROR_MORE_DATA);
        return false;
    }
    std::memcpy(buffer, text.c_str(), needed);
    *length = needed;
    return true;
}

// Gathers the differences of all bytes without leaving early; volatile keeps the loop from being
// shortened. Both inputs must hold length bytes, and a length of zero compares equal.
bool equalInConstantTime(const unsigned char* a, const unsigned char* b, std::size_t length) {
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < length; ++i)
        difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

// The bytes are overwritten first, since clear() only resets the length. The string can be used
// again afterwards.
void wipe(std::string& secret) {
    if (!secret.empty())
        explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// held is a reference to the session's own field, so clearing it here is what stops AuthClose from
// closing a handle the caller now owns. A null text buffer means that name is not wanted.
MailboxHandle* handOverMailbox(AuthSessionState state, MailboxHandle*& held,
                               const std::string& mailbox, const std::string& domain,
                               char* mailboxBuffer, DWORD* mailboxLength, char* domainBuffer,
                               DWORD* domainLength) {
    if (state != AuthSessionAuthenticated) {
        SetLastError(ERROR_BAD_LOGON_SESSION_STATE);
        return nullptr;
    }
    if ((mailboxBuffer != nullptr && mailboxLength == nullptr) ||
        (domainBuffer != nullptr && domainLength == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Both sizes are checked before anything is copied or handed over.
    bool fits = true;
    if (mailboxBuffer != nullptr && *mailboxLength < mailbox.size() + 1) {
        *mailboxLength = static_cast<DWORD>(mailbox.size() + 1);
        fits = false;
    }
    if (domainBuffer != nullptr && *domainLength < domain.size() + 1) {
        *domainLength = static_cast<DWORD>(domain.size() + 1);
        fits = false;
    }
    // Both needed lengths have been set by now, so the caller can enlarge both buffers at once.
    // The handle stays with the session for the next call.
    if (!fits) {
        SetLastError(ERROR_MORE_DATA);
        return nullptr;
    }
    if (mailboxBuffer != nullptr)
        answerText(mailbox, mailboxBuffer, mailboxLength);
    if (domainBuffer != nullptr)
        answerText(domain, domainBuffer, domainLength);
    MailboxHandle* handle = held;
    held = nullptr;
    if (handle == nullptr)
        SetLastError(ERROR_INVALID_HANDLE); // handed over already
    return handle;
}

// Answers only after a final failure. If the user-name line itself was refused, User is empty and
// the answer is an empty text of length 1.
BOOL getIdentifier(SessionBase* session, char* buffer, DWORD* length) {
    if (session == nullptr || buffer == nullptr || length == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (session->State != AuthSessionFailed) {
        SetLastError(ERROR_BAD_LOGON_SESSION_STATE);
        return FALSE;
    }
    return answerText(session->User, buffer, length);
}

MailboxHandle* getMailbox(SessionBase* session, char* mailbox, DWORD* mailboxLength, char* domain,
                          DWORD* domainLength) {
    if (session == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return handOverMailbox(session->State, session->Handle, session->Mailbox, session->Domain,
                           mailbox, mailboxLength, domain, domainLength);
}

} // namespace saslcommon
