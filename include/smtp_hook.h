/*
 * smtp_hook.h - the interface of the SMTP receiver's hook libraries: named
 * by the values of the product key's "SmtpHooks" subkey (file names in the
 * plug-in folder), they watch every SMTP conversation and may rewrite any
 * reply before it is sent.
 *
 * Who includes it: hook libraries (plain C). Required exports:
 * SmtpHookOpenConnection, SmtpHookConnectionEvent, SmtpHookDataReceived,
 * SmtpHookMessageReceived, SmtpHookCloseConnection; optional SmtpHookInit
 * (0 refuses to be loaded) and SmtpHookTerm. Handles are pointer-sized; 0
 * from SmtpHookOpenConnection means the library does not follow that
 * connection. A 0 from an event entry hides the event from the libraries
 * loaded after it.
 *
 * Threads: any worker thread, for different connections at once; calls for
 * one connection never overlap. Records and buffers passed in belong to the
 * receiver and are valid during the call only; a library may rewrite the
 * reply buffer in place, NUL-terminated within its size.
 */
#ifndef MERVANE_SMTP_HOOK_H
#define MERVANE_SMTP_HOOK_H

#include "smtp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ServerHandle;

/* SmtpHookEvent codes. */
#define SMTP_HOOK_GREETING 16
#define SMTP_HOOK_UNKNOWN 17
#define SMTP_HOOK_RCPT 18
#define SMTP_HOOK_AUTH 19
#define SMTP_HOOK_HELO 20
#define SMTP_HOOK_EHLO 21
#define SMTP_HOOK_ETRN 22
#define SMTP_HOOK_VRFY 23
#define SMTP_HOOK_QUIT 24
#define SMTP_HOOK_RSET 25
#define SMTP_HOOK_NOOP 26
#define SMTP_HOOK_MAIL 27
#define SMTP_HOOK_DATA 28
#define SMTP_HOOK_MESSAGE 29
#define SMTP_HOOK_FINAL_REPLY 30

typedef int (*SmtpHookInitFn)(struct ServerHandle* server, DWORD version);
typedef void (*SmtpHookTermFn)(void);
typedef uintptr_t (*SmtpHookOpenConnectionFn)(uintptr_t reserved, struct ServerHandle* server,
                                              uintptr_t reserved2, const char* localAddress,
                                              const char* clientAddress);
typedef int (*SmtpHookConnectionEventFn)(uintptr_t handle, DWORD code, const char* text,
                                         char* reply, DWORD replySize);
typedef int (*SmtpHookDataReceivedFn)(uintptr_t handle, const char* data, DWORD count);
typedef int (*SmtpHookMessageReceivedFn)(uintptr_t handle, MessageInfo* message,
                                         RecipientNode* recipients, DataBlock* data);
typedef void (*SmtpHookCloseConnectionFn)(uintptr_t handle);

#ifdef __cplusplus
}
#endif

#endif
