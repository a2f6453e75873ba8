/*
 * cofferhub.h - the mailbox manager: store plug-ins, mailboxes (open, create,
 * destroy, enumerate), the queue of mailbox folders to delete, mailbox
 * properties, passwords and access keys.
 *
 * Who includes it: every service, tool, dialog and plug-in that works with
 * mailboxes (plain C, exported by Cofferhub). A mailbox is a key under its
 * domain's "MailUsers" key, bound by its UserType to one store plug-in
 * (mailbox_plugin.h) that keeps its account and password.
 *
 * Lifecycle: call InitMailboxManager once before anything else (it also
 * initialises the domain manager and loads the plug-ins) and
 * TermMailboxManager once per successful init, both from the program's main
 * thread. In between, every call may be made from any thread; each handle and
 * enumeration belongs to the thread using it.
 *
 * Errors: BOOL and handle results are nonzero on success; on failure FALSE or
 * NULL with the Win32 reason in the thread's last-error code. A wrong or
 * closed handle is ERROR_INVALID_PARAMETER. Plug-ins may leave a readable
 * explanation, read with GetMailboxManagerErrorString.
 *
 * Ownership: every handle and enumeration is freed by its Close function;
 * nothing else is returned in allocated memory.
 */
#ifndef MERVANE_COFFERHUB_H
#define MERVANE_COFFERHUB_H

#include "mervane.h"
#include "helmhub.h"
#include "realmhub.h"
#include "mailbox_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Magic words of the handles while open. */
#define MAILBOX_HANDLE_MAGIC 0xAD1E6868u
#define MAILBOX_ENUMERATION_MAGIC 0xAD1E4444u
#define MAILBOX_PLUGIN_ENUMERATION_MAGIC 0xAD1E3434u
#define MAILBOX_CREATION_HANDLE_MAGIC 0xAD1E2222u

/* The domain's MaxNbMailboxes would be exceeded. */
#define MailboxLimitReached 0xE0100001u

typedef struct MailboxHandle MailboxHandle;                       /* opaque */
typedef struct MailboxEnumeration MailboxEnumeration;             /* opaque */
typedef struct MailboxPluginEnumeration MailboxPluginEnumeration; /* opaque */
typedef struct MailboxCreationHandle MailboxCreationHandle;       /* opaque */

/* ---- Manager and plug-ins -------------------------------------------------- */

/* Filled by FindNextMailboxPlugin and GetMailboxPluginInfo. */
typedef struct MailboxPluginInfo {
    DWORD Size; /* in: at least MAILBOX_PLUGIN_INFO_SIZE; left unchanged */
    DWORD PluginNumber;
    DWORD CanCreate;    /* from PluginGetServerInfo, else 1 */
    DWORD CanRename;    /* from PluginGetServerInfo, else 1 */
    DWORD CanConfigure; /* the plug-in has a configuration dialog */
    HMODULE Module;     /* for GetMailboxPluginString */
    DWORD NameStringId;
    DWORD ConfigDialogId;
    DWORD IconId;
    DWORD Reserved;
} MailboxPluginInfo;

/* Size 20 and RequestedVersion 2 (else ERROR_INVALID_PARAMETER); answers
 * Version 2 and the mailbox property table. Succeeds also when no plug-in
 * loads. */
BOOL InitMailboxManager(ManagerInitBlock* block);
void TermMailboxManager(void);

/* The loaded plug-ins from the highest number down. server may be NULL. */
MailboxPluginEnumeration* StartMailboxPluginEnumeration(ServerHandle* server);
/* ERROR_NO_MORE_ITEMS at the end. */
BOOL FindNextMailboxPlugin(MailboxPluginEnumeration* enumeration, MailboxPluginInfo* info);
BOOL CloseMailboxPluginEnumeration(MailboxPluginEnumeration* enumeration);
BOOL GetMailboxPluginInfo(MailboxHandle* mailbox, MailboxPluginInfo* info);

/* A plug-in's configuration dialog for a domain: the plug-in's answer, or -1
 * with ERROR_NOT_SUPPORTED when the plug-in is not loaded or offers none (its
 * ui module is not installed), or -1 with the domain's error. */
intptr_t EditMailboxPluginConfig(HWND parent, ServerHandle* server, DWORD pluginNumber,
                                 const char* domain);
intptr_t EditMailboxPluginConfigByDomainHandle(HWND parent, DWORD pluginNumber,
                                               DomainHandle* domain);

/* A text of a plug-in's string table (the display name is NameStringId);
 * ERROR_NOT_FOUND when there is none, ERROR_MORE_DATA when it
 * does not fit (the text is then cut and NUL-terminated). */
BOOL GetMailboxPluginString(HMODULE module, DWORD id, char* buffer, DWORD size);

/* The calling thread's explanation of its last failure. NULL or "" clears it.
 * Get sets no last-error code: a short buffer answers FALSE with *size set to
 * the length plus 1; no text gives "" and size 1 (FALSE when *size was 0). */
void SetMailboxManagerErrorString(const char* text);
BOOL GetMailboxManagerErrorString(char* buffer, DWORD* size);

/* ---- Log-in checks --------------------------------------------------------- */

/* TRUE when a log-in name or password of length bytes can be checked: no NUL
 * inside (a C string would end there, and the rest would be ignored). Every
 * log-in path asks it of what the client sent; FALSE is answered as a wrong
 * name or password, with ERROR_INVALID_PASSWORD as the last error. */
BOOL IsLogonTextValid(const char* text, DWORD length);

/* TRUE when a failed open or password check says that the store could not
 * answer (a database locked or broken, a RADIUS server silent, memory short):
 * a temporary failure, never a wrong name or password. The store plug-ins
 * report such failures with ERROR_TIMEOUT, ERROR_BUSY,
 * ERROR_LOCK_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_NOT_READY,
 * ERROR_NOT_ENOUGH_MEMORY or a database store's own code (0xE1100000 to
 * 0xE11FFFFF); a wrong name or password uses none of them. */
BOOL IsMailboxStoreFailure(DWORD error);

/* ---- Mailboxes ----------------------------------------------------------- */

/* Why a mailbox was destroyed; the manager adds MailboxDeletionRemoveDirectory
 * when the server's RemoveMbxDir is set (the drain then removes the folder). */
#define DeletionReasonNone 0u
#define DeletionReasonConsole 1u
#define DeletionReasonInvalidUser 2u
#define DeletionReasonJavaConsole 3u
#define DeletionReasonUtility 4u
#define DeletionReasonWebAdmin 5u
#define DeletionReasonUnknown 6u
#define DeletionReasonDeleteKey 7u
#define DeletionRemoveDirectory 0x80u
/* Given to the drain's callback, never queued: a folder a destroy that did
 * not end had moved aside, put back into its mailbox (the path). */
#define DeletionFolderRestored 0x100u

/* Suspension states of FindNextMailboxEx. */
#define MailboxSuspendedClient 39u
#define MailboxSuspendedAll 40u

/* domain: NULL, "" or the default domain's name for the default domain;
 * synonyms and masks resolve. A missing mailbox, or one whose plug-in is not
 * loaded, is ERROR_FILE_NOT_FOUND. */
MailboxHandle* OpenMailbox(ServerHandle* server, const char* name, const char* domain);
MailboxHandle* OpenMailboxByDomainHandle(const char* name, DomainHandle* domain);
/* Opens, or creates on first use when a plug-in accepts the name.
 * *pluginNumber (may be NULL) is -1 unless the mailbox was created. */
MailboxHandle* CreateOpenMailbox(ServerHandle* server, const char* name, const char* domain,
                                 LONG* pluginNumber);
MailboxHandle* CreateOpenMailboxPsw(ServerHandle* server, const char* name, const char* domain,
                                    LONG* pluginNumber, const char* password);
/* Publishes the handle's writes (ConfigVersion) and frees it. */
BOOL CloseMailbox(MailboxHandle* mailbox);

/* By an administrator; MailboxLimitReached over the domain's limit (the
 * default domain's "postmaster" excepted); ERROR_ALREADY_EXISTS. */
BOOL CreateMailbox(ServerHandle* server, const char* name, DWORD pluginNumber, const char* domain);
BOOL CreateMailboxByDomainHandle(const char* name, DWORD pluginNumber, DomainHandle* domain);

/* Destroys the mailbox (the plug-in may refuse); with queueDirectory its
 * folder is queued for the drain once the mailbox is gone. On another
 * machine's server that machine sets the folder aside itself; one whose
 * server cannot (ERROR_NOT_SUPPORTED) keeps the mailbox whole. */
BOOL DestroyMailbox(ServerHandle* server, const char* name, const char* domain, BOOL queueDirectory,
                    DWORD reason);
BOOL DestroyMailboxByDomainHandle(const char* name, DomainHandle* domain, BOOL queueDirectory,
                                  DWORD reason);

/* The far end of another machine's DestroyMailbox (mvreg --serve): on this
 * machine's own configuration and folders, the folder of the domain's (stored
 * name) mailbox set aside and queued and its key removed, after the caller's
 * store agreed; with check, only whether the mailbox is there. */
BOOL DestroyMailboxForOtherMachine(const char* domain, const char* name, DWORD reason, BOOL check);

/* Called for every queued folder before it is (maybe) removed, and with
 * DeletionFolderRestored for one put back into its mailbox instead. */
typedef void (*MbxDirDeletionCallback)(const char* path, DWORD reason);
/* Drains the queue: reports each folder and removes those whose reason holds
 * DeletionRemoveDirectory, but only inside a mailbox folder of the server. */
BOOL MbxDirDeletionCheck(ServerHandle* server, MbxDirDeletionCallback callback);

MailboxEnumeration* StartMailboxEnumeration(ServerHandle* server, const char* domain);
MailboxEnumeration* StartMailboxEnumerationByDomainHandle(DomainHandle* domain);
/* *length: in the buffer's size, out the name's length without NUL.
 * *pluginNumber is -1 when the mailbox's key cannot be read. */
BOOL FindNextMailbox(MailboxEnumeration* enumeration, char* name, DWORD* length,
                     LONG* pluginNumber);
BOOL FindNextMailboxEx(MailboxEnumeration* enumeration, char* name, DWORD* length,
                       LONG* pluginNumber, DWORD* suspension);
BOOL CloseMailboxEnumeration(MailboxEnumeration* enumeration);
/* -1 on failure. */
LONG CountMailboxesInDomain(ServerHandle* server, const char* domain);

/* Account names a plug-in proposes as new mailboxes; ERROR_NOT_SUPPORTED
 * when the plug-in offers none. */
MailboxCreationHandle* OpenMailboxCreationHandle(HWND parent, ServerHandle* server,
                                                 DWORD pluginNumber, const char* domain);
MailboxCreationHandle* OpenMailboxCreationHandleByDomainHandle(HWND parent, DWORD pluginNumber,
                                                               DomainHandle* domain);
BOOL GetNextNewMailbox(MailboxCreationHandle* handle, char* name, DWORD* length);
BOOL CloseMailboxCreationHandle(MailboxCreationHandle* handle);

/* ---- Properties, passwords, access keys ------------------------------------ */

/* Positions of the eight-character MbxAccessKeys: "0" denied, "1" allowed,
 * "X" inherited from the domain, then the server. */
#define AccessKeyPop3 0
#define AccessKeyImap4 1
#define AccessKeyReceive 2
#define AccessKeySmtpAuth 3
#define AccessKeyForward 4
#define AccessKeyRemoteAdmin 5
#define AccessKeySetForward 6
#define AccessKeyDelete 7
#define MAILBOX_ACCESS_KEYS_SIZE 9 /* eight keys and the NUL */

/* The older suspension tags (the mailbox key's AccessKeys value). */
#define SuspendTagClient 0x1u
#define SuspendTagAll 0x2u

#define MAILBOX_PASSWORD_MAX 64 /* characters */

/* Buffer-and-length protocol; type may be NULL. */
BOOL GetMailboxProperty(MailboxHandle* mailbox, const char* name, void* buffer, DWORD* size,
                        DWORD* type);
/* A REG_SZ starting with NUL deletes the value; read-only properties give
 * ERROR_CANTWRITE. */
BOOL SetMailboxProperty(MailboxHandle* mailbox, DWORD type, const char* name, const void* data,
                        DWORD size);
/* TRUE while the mailbox changed since this handle was opened. */
BOOL NewMailboxPropertiesAvailable(MailboxHandle* mailbox);
/* TRUE when a property of the services' runtime values (QuotaMsgSize and
 * the like) that the mailbox's key does not hold may have been lost with an
 * earlier runtime file, FALSE when it was never written there: whether the
 * key is older than the runtime file now in use. FALSE too when the
 * mailbox's store keeps the property itself. */
BOOL MvMailboxValueMayBeLost(MailboxHandle* mailbox, const char* name);

BOOL GetMailboxPassword(MailboxHandle* mailbox, char* buffer, DWORD size);
/* ERROR_INVALID_PASSWORDNAME for more than MAILBOX_PASSWORD_MAX characters. */
BOOL SetMailboxPassword(MailboxHandle* mailbox, const char* password);
BOOL ChangeMailboxPassword(MailboxHandle* mailbox, const char* oldPassword,
                           const char* newPassword);
/* FALSE with ERROR_INVALID_PASSWORD for a wrong password. */
BOOL ValidMailboxPassword(MailboxHandle* mailbox, const char* password);

/* The effective access keys (at least MAILBOX_ACCESS_KEYS_SIZE bytes): every
 * position is "0" or "1". On failure the buffer holds "00000000". */
BOOL GetMailboxAccessKeys2(ServerHandle* server, MailboxHandle* mailbox, char* buffer, DWORD size);
/* The suspension tags; FALSE without a code (and *tags 0) when unreadable. */
BOOL GetMailboxAccessKeys(ServerHandle* server, const char* domain, const char* name, DWORD* tags);
BOOL SetMailboxAccessKeys(ServerHandle* server, const char* domain, const char* name, DWORD tags);
/* Turns the suspension tags into access keys. Note: mailbox before domain. */
BOOL SuspendTagsToAccessKeys(ServerHandle* server, const char* name, const char* domain);
/* Old status values ("Deleted", "Suspended") of the mailbox key. */
BOOL GetOldMailboxStatus(ServerHandle* server, const char* domain, const char* name,
                         const char* valueName, DWORD* value);
BOOL SetOldMailboxStatus(ServerHandle* server, const char* domain, const char* name,
                         const char* valueName, DWORD value);

#ifdef __cplusplus
}
#endif

#endif
