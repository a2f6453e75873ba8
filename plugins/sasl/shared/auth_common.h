// auth_common.h - what the SASL mechanism plug-ins share: strict base64
// decoding, the login-name split, the RealMailbox walk, the access-key check
// and the buffer-and-length copies of their Get entry points. Compiled into
// each plug-in; not an interface of its own.
#ifndef MERVANE_SASL_AUTH_COMMON_H
#define MERVANE_SASL_AUTH_COMMON_H

#include <cstddef>
#include <string>

#include "cofferhub.h"
#include "sasl_plugin.h"

namespace saslcommon {

// Decodes base64 text (RFC 2045 alphabet, "=" padding only at the end) of at
// most `capacity` decoded bytes into out; false for any other text.
bool decodeBase64Strict(const char* text, std::size_t length, std::string& out,
                        std::size_t capacity);

// Mailbox (at most 64 characters) and normalised domain of a login name; the
// default domain stands for a name without one. False when the name maps to
// no mailbox of this server (a name holding a NUL among them, IsLogonTextValid).
bool splitLoginName(ServerHandle* server, const std::string& user, const char* defaultDomain,
                    std::string& mailbox, std::string& domain);

// Opens the mailbox, following its RealMailbox property within the same
// domain for a few hops; a longer or looping chain opens nothing. A password
// goes to CreateOpenMailboxPsw so that a store may create on first use with it.
MailboxHandle* openRealMailbox(ServerHandle* server, const std::string& mailbox,
                               const std::string& domain, const char* password);

// AuthResultServerProblem when the last error says the store could not
// answer (IsMailboxStoreFailure: a temporary failure), else `otherwise`.
AuthResult storeFailureOr(AuthResult otherwise);

// True when the mailbox's effective access keys allow SMTP authentication.
bool smtpAuthAllowed(ServerHandle* server, MailboxHandle* mailbox);

// Buffer-and-length answer: false with ERROR_MORE_DATA and the needed length
// (text plus NUL) when *length is short; else the copy and its length plus 1.
bool answerText(const std::string& text, char* buffer, DWORD* length);

// Compares two byte strings in time that does not depend on where they differ.
bool equalInConstantTime(const unsigned char* a, const unsigned char* b, std::size_t length);

// Clears a secret held in a string before it is released.
void wipe(std::string& secret);

// AuthGetMailbox for either plug-in: checks the state and the buffers, copies
// the names and hands the handle over once.
MailboxHandle* handOverMailbox(AuthSessionState state, MailboxHandle*& held,
                               const std::string& mailbox, const std::string& domain,
                               char* mailboxBuffer, DWORD* mailboxLength, char* domainBuffer,
                               DWORD* domainLength);

// What every mechanism's session holds; each plug-in's session record derives
// from it and adds its own exchange state. Tag tells a live session of that
// plug-in from anything else handed in.
struct SessionBase {
    explicit SessionBase(DWORD tag) : Tag(tag) {}
    DWORD Tag;
    ServerHandle* Server = nullptr;
    std::string DefaultDomain;
    AuthSessionState State = AuthSessionStarted;
    std::string User; // the user name as decoded from the client
    std::string Mailbox;
    std::string Domain;
    MailboxHandle* Handle = nullptr;
    BOOL CheckAccessKey = FALSE;
};

// AuthGetIdentifier and AuthGetMailbox of a session (NULL: not a session of
// the plug-in), the same for every mechanism.
BOOL getIdentifier(SessionBase* session, char* buffer, DWORD* length);
MailboxHandle* getMailbox(SessionBase* session, char* mailbox, DWORD* mailboxLength, char* domain,
                          DWORD* domainLength);

} // namespace saslcommon

// Entry points of a plug-in are the only symbols its library exports.
#define SASL_EXPORT extern "C" __attribute__((visibility("default")))

#endif
