/*
 * membership_plugin.h - the interface between the mail-list manager
 * (Rosterhub) and its membership plug-ins, the modules "Rosterplug<n>.so"
 * (n = 0 to 5) that say who the members of a mailing list are.
 *
 * Who includes it: every membership plug-in (plain C exports, looked up by
 * name with dlsym) and Rosterhub. PluginInitBlock, the interface tag and the
 * string table are those of the mailbox plug-ins (mailbox_plugin.h).
 *
 * Loading: the manager loads plug-ins only by absolute path from the
 * installed plug-in folder (MvGetPluginDir), once per process at the first
 * successful InitMailingListManager, and unloads them at the last
 * TermMailingListManager. A module that lacks one of the eight required
 * entries, or whose InitMailingListPlugin refuses, is silently absent.
 *
 * Threads: a PluginList or ListMembershipConfig is used by one caller at a
 * time; the manager never shares one between threads.
 *
 * Errors: BOOL entries answer TRUE on success and FALSE with the reason in the
 * thread's last-error code; a plug-in may add a readable explanation with
 * SetMailingListManagerErrorString (rosterhub.h).
 *
 * Ownership: the list key passed to an entry belongs to the manager (never
 * close it); a plug-in keeps its settings in that key's subkey "Members".
 * Objects a plug-in returns are freed only by its own Close or Free entry.
 */
#ifndef MERVANE_MEMBERSHIP_PLUGIN_H
#define MERVANE_MEMBERSHIP_PLUGIN_H

#include "mervane.h"
#include "helmhub.h"
#include "mailbox_plugin.h"
#include "platform/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The file name of plug-in n in the plug-in folder, and the numbers probed. */
#define MEMBERSHIP_PLUGIN_FILE_FORMAT "Rosterplug%d.so"
#define MEMBERSHIP_PLUGIN_FIRST 0
#define MEMBERSHIP_PLUGIN_LAST 5

/* The key below a list's key where plug-ins keep their settings. */
#define MEMBERSHIP_SETTINGS_KEY "Members"

/* How user interfaces may treat the members of one plug-in's lists. */
#define MemberAccessEdit 0u /* list, add and remove */
#define MemberAccessShow 1u /* list only */
#define MemberAccessHide 2u /* not listed */

/* Filled by PluginGetMailingListServerInfo. */
typedef struct MailingListServerInfo {
    DWORD Unused;       /* left unset by plug-ins, ignored by the manager */
    DWORD MemberAccess; /* a MemberAccess value */
    DWORD CanCreate;    /* lists of this type may be created on this server */
} MailingListServerInfo;

/* The plug-ins' own objects, opaque to the manager: one open list (member
 * source and cursor) and one list's membership settings. */
typedef struct PluginList PluginList;
typedef struct ListMembershipConfig ListMembershipConfig;

/* "domain" is the list's stored domain name ("" for the default domain);
 * "key" the list's own open key. Lengths follow the buffer-and-length
 * protocol (in: capacity in bytes; out: bytes written including the NUL, or
 * needed, with ERROR_MORE_DATA). */

/* ---- Required entries ---------------------------------------------------- */
/* Called once after loading; FALSE or a Version other than 2 unloads. */
typedef BOOL (*InitMailingListPluginFn)(PluginInitBlock* block);
typedef PluginList* (*PluginOpenListFn)(ServerHandle* server, const char* listName, HKEY key,
                                        const char* domain);
/* Frees the list; the result reports whether pending changes were saved. */
typedef BOOL (*PluginCloseListFn)(PluginList* list);
typedef BOOL (*PluginStartMemberEnumerationFn)(PluginList* list);
/* ERROR_MORE_DATA keeps the member current; ERROR_NO_MORE_ITEMS at the end. */
typedef BOOL (*PluginFindNextMemberFn)(PluginList* list, char* buffer, DWORD* length);
typedef BOOL (*PluginCloseMemberEnumerationFn)(PluginList* list);
/* FALSE means not a member, whatever the last error. */
typedef BOOL (*PluginIsListMemberFn)(PluginList* list, const char* address);
typedef BOOL (*PluginGetMailingListServerInfoFn)(ServerHandle* server, MailingListServerInfo* info);

/* ---- Optional entries ---------------------------------------------------- */
typedef void (*TermMailingListPluginFn)(void);
typedef BOOL (*PluginAddListMemberFn)(PluginList* list, const char* address);
typedef BOOL (*PluginRemoveListMemberFn)(PluginList* list, const char* address);
/* Called last when a list is created; FALSE removes the new list key. */
typedef BOOL (*PluginCreateListFn)(ServerHandle* server, const char* listName, HKEY key,
                                   const char* domain);
/* Called before the list key is deleted; the result is ignored. */
typedef BOOL (*PluginDestroyListFn)(ServerHandle* server, const char* listName, HKEY key,
                                    const char* domain);
/* All plug-ins of the suite answer "FullName" only. type may be NULL. */
typedef BOOL (*PluginGetMemberPropertyFn)(PluginList* list, const char* address, DWORD* type,
                                          const char* name, void* buffer, DWORD* length);
typedef BOOL (*PluginSetMemberPropertyFn)(PluginList* list, const char* address, DWORD type,
                                          const char* name, const void* data, DWORD size);
/* The configuration page's dialog procedure. The page is a QWidget (window)
 * inside the console's property sheet; the plug-in builds its controls into
 * it at WM_INITDIALOG (lParam: the ListMembershipConfig, never NULL) and
 * answers 0. WM_NOTIFY carries an NMHDR (lParam) whose code is PSN_APPLY
 * (copy the controls into the configuration; answer PSNRET_NOERROR) or
 * PSN_HELP; WM_HELP asks for the page's help (answer 1). The plug-in tells
 * the sheet of a change by invoking the page's "setModified" (or
 * "setUnmodified") slot. The widgets live in the plug-in's companion module
 * (Rosterplug<n>ui.so), loaded by absolute path when a page is first asked
 * for, so that services never load Qt; without it every message answers 0
 * with ERROR_NOT_SUPPORTED. */
#define WM_NOTIFY 0x004Eu
#define WM_HELP 0x0053u
#define WM_INITDIALOG 0x0110u
#define PSN_APPLY ((UINT)-202)
#define PSN_HELP ((UINT)-205)
#define PSNRET_NOERROR 0
typedef struct NMHDR {
    HWND hwndFrom;
    uintptr_t idFrom;
    UINT code;
} NMHDR;
typedef LRESULT (*PluginEditListConfigFn)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
typedef ListMembershipConfig* (*PluginLoadListConfigFn)(ServerHandle* server, const char* listName,
                                                        HKEY key);
typedef BOOL (*PluginSaveListConfigFn)(const char* listName, HKEY key,
                                       ListMembershipConfig* config);
typedef void (*PluginFreeListConfigFn)(ListMembershipConfig* config);
/* TRUE when the page changed the settings and they are not saved yet. */
typedef BOOL (*PluginChangedListConfigFn)(ListMembershipConfig* config);

#ifdef __cplusplus
}
#endif

#endif
