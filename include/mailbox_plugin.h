/*
 * mailbox_plugin.h - the interface between the mailbox manager (Cofferhub)
 * and its store plug-ins, the modules "Cofferplug<n>.so" (n = 0 to 5) that
 * keep the accounts behind mailboxes.
 *
 * Who includes it: every store plug-in (plain C exports, looked up by name
 * with dlsym) and Cofferhub. The list manager and its membership plug-ins
 * share PluginInitBlock, the interface tag and the string table with it.
 *
 * Loading: the manager loads plug-ins only by absolute path from the
 * installed plug-in folder (MvGetPluginDir), once per process at the first
 * InitMailboxManager, and unloads them at the last TermMailboxManager. A
 * module that lacks one of the thirteen required entries, or whose
 * InitMailboxPlugin refuses, is unloaded and silently absent.
 *
 * Threads: after initialisation the manager calls entries from any thread; a
 * PluginMailbox or MailboxCreationContext is used by one thread at a time.
 *
 * Errors: BOOL entries answer TRUE on success and FALSE with the reason in the
 * thread's last-error code; a plug-in may add a readable explanation with
 * SetMailboxManagerErrorString (cofferhub.h). PluginOpenMailbox answers
 * ERROR_FILE_NOT_FOUND only when the store positively knows the account is
 * gone: the manager may then destroy the mailbox. A store or network failure
 * must use another code.
 *
 * Ownership: the key passed to an entry belongs to the manager (never close
 * it); a plug-in may keep values of its own in it. Objects a plug-in returns
 * are freed only by its matching Close entry.
 */
#ifndef MERVANE_MAILBOX_PLUGIN_H
#define MERVANE_MAILBOX_PLUGIN_H

#include "mervane.h"
#include "helmhub.h"
#include "platform/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The file name of plug-in n in the plug-in folder, and the numbers probed. */
#define MAILBOX_PLUGIN_FILE_FORMAT "Cofferplug%d.so"
#define MAILBOX_PLUGIN_FIRST 0
#define MAILBOX_PLUGIN_LAST 5

/* The number that identifies this plug-in interface; the managers pass it in
 * PluginInitBlock.InterfaceTag and every plug-in refuses to start without it. */
#define MV_PLUGIN_INTERFACE_TAG 0x4D565049u
#define MV_PLUGIN_INTERFACE_VERSION 2u

/* Size tags, checked by value. */
#define PLUGIN_INIT_BLOCK_SIZE 32u
#define SERVER_INFO_BLOCK_SIZE 12u
#define MAILBOX_PLUGIN_INFO_SIZE 40u

/* Passed to InitMailboxPlugin (and InitMailingListPlugin); the manager zeroes
 * it and fills Size, RequestedVersion and InterfaceTag. */
typedef struct PluginInitBlock {
    DWORD Size;             /* in: PLUGIN_INIT_BLOCK_SIZE */
    DWORD RequestedVersion; /* in: MV_PLUGIN_INTERFACE_VERSION */
    DWORD Version;          /* out: MV_PLUGIN_INTERFACE_VERSION, else the plug-in is dropped */
    DWORD InterfaceTag;     /* in: MV_PLUGIN_INTERFACE_TAG */
    DWORD NameStringId;     /* out: the display name's id in the plug-in's string table */
    DWORD ConfigDialogId;   /* out: 0 for none */
    DWORD IconId;           /* out: 0 for none */
    DWORD Reserved;         /* out: 0 */
} PluginInitBlock;

/* Passed to PluginGetServerInfo. */
typedef struct ServerInfoBlock {
    DWORD Size;      /* in: SERVER_INFO_BLOCK_SIZE; plug-ins refuse any other */
    DWORD CanCreate; /* out: administrators may create mailboxes of this type */
    DWORD CanRename; /* out: such mailboxes may be moved to another name */
} ServerInfoBlock;

/* A plug-in's string resources: an array ended by a row with Text NULL,
 * exported as the data symbol MV_PLUGIN_STRINGS_SYMBOL. User interfaces read
 * it through GetMailboxPluginString (cofferhub.h) with the module handle of
 * MailboxPluginInfo. */
typedef struct PluginStringEntry {
    DWORD Id;
    const char* Text;
} PluginStringEntry;
#define MV_PLUGIN_STRINGS_SYMBOL "PluginStrings"

/* The plug-ins' own objects, opaque to the manager. */
typedef struct PluginMailbox PluginMailbox;
typedef struct MailboxCreationContext MailboxCreationContext;

/* "domain" is always the domain's stored name ("" for the default domain);
 * "server" the ServerHandle the domain was opened with; "key" the mailbox's
 * open key. Sizes are in bytes; LPDWORD sizes follow the buffer-and-length
 * protocol (in: capacity; out: bytes written or needed, with ERROR_MORE_DATA). */

/* ---- Required entries ---------------------------------------------------- */
typedef BOOL (*InitMailboxPluginFn)(PluginInitBlock* block);
typedef BOOL (*TermMailboxPluginFn)(void);
typedef BOOL (*PluginCreateMailboxFn)(ServerHandle* server, const char* name, HKEY key,
                                      BOOL autoCreated, const char* domain);
typedef BOOL (*PluginDestroyMailboxFn)(ServerHandle* server, const char* name, HKEY key,
                                       const char* domain);
typedef PluginMailbox* (*PluginOpenMailboxFn)(ServerHandle* server, const char* name, HKEY key,
                                              const char* domain);
typedef BOOL (*PluginCloseMailboxFn)(PluginMailbox* mailbox);
typedef BOOL (*PluginMailboxPropertySupportedFn)(ServerHandle* server, const char* property);
/* FALSE with ERROR_NOT_SUPPORTED sends the access to the registry instead. */
typedef BOOL (*PluginGetMailboxPropertyFn)(PluginMailbox* mailbox, const char* property,
                                           void* buffer, DWORD* size, DWORD* type);
typedef BOOL (*PluginSetMailboxPropertyFn)(PluginMailbox* mailbox, DWORD type, const char* property,
                                           const void* data, DWORD size);
/* The clear-text password; ERROR_MORE_DATA when it does not fit. */
typedef BOOL (*PluginGetMailboxPasswordFn)(PluginMailbox* mailbox, char* buffer, DWORD size);
typedef BOOL (*PluginSetMailboxPasswordFn)(PluginMailbox* mailbox, const char* password);
typedef BOOL (*PluginChangeMailboxPasswordFn)(PluginMailbox* mailbox, const char* oldPassword,
                                              const char* newPassword);
typedef BOOL (*PluginValidMailboxPasswordFn)(PluginMailbox* mailbox, const char* password);

/* ---- Optional entries ---------------------------------------------------- */
typedef BOOL (*PluginAutoCreateMailboxFn)(ServerHandle* server, const char* name,
                                          const char* domain);
typedef BOOL (*PluginAutoCreateMailboxPswFn)(ServerHandle* server, const char* name,
                                             const char* domain, const char* password);
/* The three creation-context entries count only when all three are exported. */
typedef MailboxCreationContext* (*PluginOpenMailboxCreationContextFn)(HWND parent,
                                                                      ServerHandle* server,
                                                                      const char* domain);
/* ERROR_NO_MORE_ITEMS at the end. */
typedef BOOL (*PluginGetNextNewMailboxFn)(MailboxCreationContext* context, char* buffer,
                                          DWORD* size);
typedef BOOL (*PluginCloseMailboxCreationContextFn)(MailboxCreationContext* context);
/* The plug-in's modal configuration dialog; its result, -1 on failure. */
typedef intptr_t (*PluginEditMailboxPluginConfigFn)(HWND parent, ServerHandle* server,
                                                    const char* domain);
typedef BOOL (*PluginGetServerInfoFn)(ServerHandle* server, ServerInfoBlock* info);

#ifdef __cplusplus
}
#endif

#endif
