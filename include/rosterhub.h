/*
 * rosterhub.h - the mail-list manager: the mailing lists of each domain
 * (create, destroy, enumerate, open), their properties and stored password,
 * and their members, which live in the list's membership plug-in
 * (membership_plugin.h) named by the list's ListMembership number.
 *
 * Who includes it: the delivery agent's list server, the SMTP receiver, the
 * spool library (addressing a new message to a list's members), the
 * management server, dialogs and tools (plain C, exported by Rosterhub).
 *
 * Lifecycle: call InitMailingListManager once before anything else (it
 * initialises the domain manager and loads the plug-ins; it fails while no
 * plug-in can be loaded, and a later call tries again) and
 * TermMailingListManager once per successful init, from the program's start
 * and stop. In between, calls may be made from any thread; a handle or
 * enumeration belongs to one caller at a time.
 *
 * Errors: BOOL and handle results are nonzero on success; on failure FALSE or
 * NULL with the Win32 reason in the thread's last-error code. A wrong or
 * closed handle is ERROR_INVALID_PARAMETER; an unknown list, or one whose
 * plug-in is not loaded, ERROR_FILE_NOT_FOUND. A plug-in may leave a readable
 * explanation, read with GetMailingListManagerErrorString. Member operations
 * pass the plug-in's own errors through unchanged.
 *
 * Ownership: every handle and enumeration is freed by its Close function;
 * membership configurations by FreeMailingListMembershipConfiguration.
 *
 * Domains: NULL, "" and the server's DefaultDomainName stand for the default
 * domain. List names are one safe path component (they name folders in the
 * spool), not beginning with "~"; they compare without regard to case.
 */
#ifndef MERVANE_ROSTERHUB_H
#define MERVANE_ROSTERHUB_H

#include "mervane.h"
#include "helmhub.h"
#include "realmhub.h"
#include "membership_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Magic words of the handles while open. */
#define MAILING_LIST_HANDLE_MAGIC 0xAD1E2341u
#define MAILING_LIST_ENUMERATION_MAGIC 0xAD1EA147u
#define MEMBERSHIP_PLUGIN_ENUMERATION_MAGIC 0xAD1E8710u

/* The domain's MaxNbRosters would be exceeded. */
#define MailingListLimitReached 0xE0200001u

/* Size tag of MembershipPluginInfo, checked by value. */
#define MEMBERSHIP_PLUGIN_INFO_SIZE 36u

#define MAILING_LIST_NAME_MAX 255    /* characters */
#define MAILING_LIST_PASSWORD_MAX 64 /* characters */

typedef struct MailingListHandle MailingListHandle;                     /* opaque */
typedef struct MailingListEnumeration MailingListEnumeration;           /* opaque */
typedef struct MembershipPluginEnumeration MembershipPluginEnumeration; /* opaque */

/* ---- Manager and plug-ins -------------------------------------------------- */

/* Filled by FindNextMembershipPlugin and GetMailingListPluginInfo. */
typedef struct MembershipPluginInfo {
    DWORD Size; /* in: exactly MEMBERSHIP_PLUGIN_INFO_SIZE */
    DWORD PluginNumber;
    DWORD MemberAccess; /* from PluginGetMailingListServerInfo, else 1 */
    DWORD CanCreate;    /* from PluginGetMailingListServerInfo, else 1 */
    HMODULE Module;     /* for GetMailboxPluginString (cofferhub.h) */
    DWORD NameStringId;
    DWORD ConfigDialogId;
    DWORD IconId;
    DWORD Reserved;
} MembershipPluginInfo;

/* Size 20 and RequestedVersion 2 (else ERROR_INVALID_PARAMETER, nothing
 * written); answers Version 2 and the list property table. Fails with
 * ERROR_MOD_NOT_FOUND while no plug-in loads, holding nothing, so a later
 * call starts over. A Term without a matching successful Init does nothing. */
BOOL InitMailingListManager(ManagerInitBlock* block);
void TermMailingListManager(void);

/* The calling thread's explanation of its last failure. NULL or "" clears it.
 * Get: no text gives "" and *length 1 (FALSE when *length was 0); a short
 * buffer answers FALSE with the needed length, the last error untouched. */
void SetMailingListManagerErrorString(const char* text);
BOOL GetMailingListManagerErrorString(char* buffer, DWORD* length);

/* The loaded plug-ins from the highest number down. server may be NULL. */
MembershipPluginEnumeration* StartMembershipPluginEnumeration(ServerHandle* server);
/* ERROR_NO_MORE_ITEMS after the last plug-in. */
BOOL FindNextMembershipPlugin(MembershipPluginEnumeration* enumeration, MembershipPluginInfo* info);
BOOL CloseMembershipPluginEnumeration(MembershipPluginEnumeration* enumeration);

/* ---- Lists ----------------------------------------------------------------- */

/* MailingListLimitReached, ERROR_ALREADY_EXISTS, ERROR_NOT_SUPPORTED (the
 * plug-in cannot create lists), ERROR_INVALID_PARAMETER (bad name, plug-in
 * not loaded). A failed creation leaves no key behind. */
BOOL CreateMailingList(ServerHandle* server, const char* name, DWORD pluginNumber,
                       const char* domain);
BOOL CreateMailingListByDomainHandle(const char* name, DWORD pluginNumber, DomainHandle* domain);
/* Removes the list's key and its plug-in settings; spool folders stay. */
BOOL DestroyMailingList(ServerHandle* server, const char* name, const char* domain);
BOOL DestroyMailingListByDomainHandle(const char* name, DomainHandle* domain);

MailingListHandle* OpenMailingList(ServerHandle* server, const char* name, const char* domain);
MailingListHandle* OpenMailingListByDomainHandle(const char* name, DomainHandle* domain);
/* Publishes property writes (ConfigVersion) and closes the plug-in list; the
 * result is the plug-in's close result (TRUE when none was open). */
BOOL CloseMailingList(MailingListHandle* list);

/* The lists under "Lists", then those under "LGroups". */
MailingListEnumeration* StartMailingListEnumeration(ServerHandle* server, const char* domain);
MailingListEnumeration* StartMailingListEnumerationByDomainHandle(DomainHandle* domain);
/* *length in characters: in the buffer's size, out the name's length without
 * NUL. *pluginNumber: the list's ListMembership, -1 when unreadable.
 * ERROR_NO_MORE_ITEMS at the end. */
BOOL FindNextMailingList(MailingListEnumeration* enumeration, char* name, DWORD* length,
                         LONG* pluginNumber);
BOOL CloseMailingListEnumeration(MailingListEnumeration* enumeration);
/* 0 on failure. */
int CountMailingListsInDomain(ServerHandle* server, const char* domain);

/* ---- Properties ------------------------------------------------------------ */

/* Buffer-and-length protocol; type may be NULL. Computed: UserJoinAllowed,
 * UserLeaveAllowed, ListName, ListDomain, ListDomain2, ListDir, RequestDir.
 * A missing stored value reads as its default (WhoCanSend 1, the message
 * subjects) or zeros, with type 0. Password is answered in clear. */
BOOL GetMailingListProperty(MailingListHandle* list, const char* name, void* buffer, DWORD* length,
                            DWORD* type);
/* ERROR_CANTWRITE for computed names; an empty REG_SZ deletes the value;
 * a Password over MAILING_LIST_PASSWORD_MAX characters is
 * ERROR_INVALID_PASSWORDNAME. */
BOOL SetMailingListProperty(MailingListHandle* list, DWORD type, const char* name, const void* data,
                            DWORD size);
/* TRUE while the list changed since this handle was opened. */
BOOL NewMailingListPropertiesAvailable(MailingListHandle* list);
BOOL GetMailingListPluginInfo(MailingListHandle* list, MembershipPluginInfo* info);

/* ---- Members (through the list's plug-in) ---------------------------------- */

/* ERROR_NOT_SUPPORTED when the plug-in cannot add or remove members. */
BOOL AddMailingListMember(MailingListHandle* list, const char* address);
BOOL RemoveMailingListMember(MailingListHandle* list, const char* address);
/* An address of the list's own domain is also tried as its bare local part. */
BOOL IsMailingListMember(MailingListHandle* list, const char* address);
BOOL GetMailingListMemberProperty(MailingListHandle* list, const char* address, DWORD* type,
                                  const char* name, void* buffer, DWORD* length);
BOOL SetMailingListMemberProperty(MailingListHandle* list, const char* address, DWORD type,
                                  const char* name, const void* data, DWORD size);

/* One member enumeration per handle. FindNext: buffer-and-length protocol,
 * ERROR_NO_MORE_ITEMS at the end; ERROR_INVALID_FUNCTION before any member
 * operation or Start on this handle. */
BOOL StartMailingListMemberEnumeration(MailingListHandle* list);
BOOL FindNextMailingListMember(MailingListHandle* list, char* buffer, DWORD* length);
BOOL CloseMailingListMemberEnumeration(MailingListHandle* list);

/* ---- Membership configuration (the plug-in's settings page) ---------------- */

/* The plug-in's dialog procedure; 0 when it cannot be called. */
LRESULT EditMailingListMembershipConfiguration(MailingListHandle* list, HWND window, UINT message,
                                               WPARAM wParam, LPARAM lParam);
/* *config may be NULL on success (the plug-in had nothing to load). */
BOOL LoadMailingListMembershipConfiguration(MailingListHandle* list, ListMembershipConfig** config);
/* Closes the handle's plug-in list first, so that members reload with the
 * new settings; when that close fails (pending member changes were not kept)
 * its error is the result and the settings are not saved. NULL config: TRUE. */
BOOL SaveMailingListMembershipConfiguration(MailingListHandle* list, ListMembershipConfig* config);
BOOL ChangedMailingListMembershipConfiguration(MailingListHandle* list,
                                               ListMembershipConfig* config);
void FreeMailingListMembershipConfiguration(MailingListHandle* list, ListMembershipConfig* config);

#ifdef __cplusplus
}
#endif

#endif
