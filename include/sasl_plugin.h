/*
 * sasl_plugin.h - the interface between the services and their SASL
 * mechanism plug-ins (one library per mechanism, e.g. cram.so for CRAM-MD5,
 * Passwright.so for LOGIN).
 *
 * Who includes it: the plug-ins, which export the seven Auth* entry points
 * below by name, and the service framework's loader, which binds them with
 * dlsym. Plain C.
 *
 * A service finds a plug-in by mechanism, calls AuthInit, then AuthResponse
 * for each client line until the result is not negative; on AuthResultAuthenticated it takes
 * the open mailbox with AuthGetMailbox, on a failure the user name with
 * AuthGetIdentifier for its log, and always ends with AuthClose.
 *
 * Threads: a plug-in's sessions are independent; one session is used by one
 * thread at a time. Errors: results are AuthResult codes; only the session
 * and state checks also set the thread's last-error code.
 *
 * Ownership: a challenge returned by AuthInit or AuthResponse belongs to the
 * session and is valid until the next call on it. AuthResponse writes a NUL at
 * text[length], so the caller's buffer needs room for it. The mailbox handle
 * of AuthGetMailbox passes to the caller, who closes it (CloseMailbox).
 */
#ifndef MERVANE_SASL_PLUGIN_H
#define MERVANE_SASL_PLUGIN_H

#include <stdint.h>

#include "mervane.h"
#include "cofferhub.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ERROR_NO_MORE_FILES
#define ERROR_NO_MORE_FILES 18L
#endif
#ifndef ERROR_BAD_LOGON_SESSION_STATE
#define ERROR_BAD_LOGON_SESSION_STATE 1365L
#endif

/* The interface version the loader asks for. */
#define AUTH_PLUGIN_VERSION 2u

/* AuthResult: what AuthInit and AuthResponse answer. Any negative value means
 * "send the challenge and pass the next client line" (the plug-ins use -1). */
typedef LONG AuthResult;
enum AuthResultValue {
    AuthResultContinue = -1,
    AuthResultAuthenticated = 0,
    AuthResultUnknownUser = 10,     /* no mailbox and domain for the name, or domain suspended */
    AuthResultNoMailbox = 11,       /* the mailbox cannot be opened */
    AuthResultMissingPassword = 12, /* the store cannot give the password */
    AuthResultWrongPassword = 13,   /* the proof or password does not match */
    AuthResultProtocolError = 14,   /* malformed client text */
    AuthResultServerProblem = 15,   /* bad session, wrong state, no memory */
    AuthResultAccessDenied = 16     /* the SMTP-authentication access key refuses */
};

/* AuthSessionState: the state byte of every plug-in session. */
typedef BYTE AuthSessionState;
enum AuthSessionStateValue {
    AuthSessionStarted = 1,
    AuthSessionResponding = 2, /* LOGIN: the user name came, the password is awaited */
    AuthSessionAuthenticated = 3,
    AuthSessionFailed = 4
};

/* A plug-in's context (non-zero while loaded) and its opaque session. */
typedef uintptr_t AuthPluginContext;
typedef struct AuthSession AuthSession;

/* version AUTH_PLUGIN_VERSION: *versionOut = 2 and a non-zero context;
 * otherwise 0 with ERROR_REVISION_MISMATCH. protocol: "smtp", "pop", "imap"
 * or "postwarden". */
typedef AuthPluginContext (*AuthPluginInitFn)(DWORD version, DWORD* versionOut,
                                              const char* mechanism, const char* protocol);
/* Called once before the library is unloaded. */
typedef void (*AuthPluginTermFn)(AuthPluginContext context);
/* On success AuthResultAuthenticated (0), the new session and the first challenge line
 * (e.g. "+ " base64 CRLF); else AuthResultServerProblem and no session.
 * defaultDomain: the domain of names without one. checkAccessKey: refuse
 * mailboxes whose SMTP-authentication access key is not "1". */
typedef AuthResult (*AuthInitFn)(ServerHandle* server, AuthPluginContext context,
                                 const char* defaultDomain, AuthSession** session,
                                 const char** challenge, DWORD* challengeLength,
                                 BOOL checkAccessKey);
/* One client line without its line break. A negative result comes with the
 * next challenge; others with a null challenge and length 0. */
typedef AuthResult (*AuthResponseFn)(AuthSession* session, char* text, DWORD length,
                                     const char** challenge, DWORD* challengeLength);
/* The user name as the client gave it, only after a failure
 * (ERROR_BAD_LOGON_SESSION_STATE otherwise); ERROR_MORE_DATA with the needed
 * length (text plus NUL) when the buffer is short. */
typedef BOOL (*AuthGetIdentifierFn)(AuthSession* session, char* buffer, DWORD* length);
/* The authenticated user's open mailbox, handed over once (later calls
 * answer NULL); the names are copied into the buffers given (either may be
 * NULL) with the buffer-and-length protocol. Only after success. */
typedef MailboxHandle* (*AuthGetMailboxFn)(AuthSession* session, char* mailbox,
                                           DWORD* mailboxLength, char* domain, DWORD* domainLength);
/* Frees the session and a mailbox not handed over; NULL or foreign pointers
 * are ignored. */
typedef void (*AuthCloseFn)(AuthSession* session);

/* The entry points a plug-in exports (by these names). */
AuthPluginContext AuthPluginInit(DWORD version, DWORD* versionOut, const char* mechanism,
                                 const char* protocol);
void AuthPluginTerm(AuthPluginContext context);
AuthResult AuthInit(ServerHandle* server, AuthPluginContext context, const char* defaultDomain,
                    AuthSession** session, const char** challenge, DWORD* challengeLength,
                    BOOL checkAccessKey);
AuthResult AuthResponse(AuthSession* session, char* text, DWORD length, const char** challenge,
                        DWORD* challengeLength);
BOOL AuthGetIdentifier(AuthSession* session, char* buffer, DWORD* length);
MailboxHandle* AuthGetMailbox(AuthSession* session, char* mailbox, DWORD* mailboxLength,
                              char* domain, DWORD* domainLength);
void AuthClose(AuthSession* session);

#ifdef __cplusplus
}
#endif

#endif
