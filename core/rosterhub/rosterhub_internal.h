/*
 * rosterhub_internal.h - the mail-list manager's own records and helpers,
 * shared by the sources of core/rosterhub only.
 *
 * The plug-in list is built by the first successful InitMailingListManager
 * and torn down by the last TermMailingListManager; in between it is only
 * read. Handles are the records below; every exported call checks the magic
 * word first and fails with ERROR_INVALID_PARAMETER for a wrong one.
 */
#ifndef MERVANE_ROSTERHUB_INTERNAL_H
#define MERVANE_ROSTERHUB_INTERNAL_H

#include <string>

#include "basekit.h"
#include "core/pluginhost/plugin_host.h"
#include "core/realmhub/domain_ref.h"
#include "platform/ascii.h"
#include "platform/boundary.h"
#include "rosterhub.h"

namespace rosterhub {

// Written over a handle's magic word before it is freed.
constexpr DWORD kDeadMagic = 0xDEADDEADu;

// The manager's record of one loaded plug-in: the common part, shared with
// the mailbox manager (core/pluginhost/plugin_host.h), and the membership entry
// points.
struct PluginEntry : pluginhost::PluginRecord<PluginEntry> {
    InitMailingListPluginFn Init = nullptr;
    PluginOpenListFn OpenList = nullptr;
    PluginCloseListFn CloseList = nullptr;
    PluginStartMemberEnumerationFn StartMemberEnumeration = nullptr;
    PluginFindNextMemberFn FindNextMember = nullptr;
    PluginCloseMemberEnumerationFn CloseMemberEnumeration = nullptr;
    PluginIsListMemberFn IsListMember = nullptr;
    PluginGetMailingListServerInfoFn GetServerInfo = nullptr;
    TermMailingListPluginFn Term = nullptr;
    PluginAddListMemberFn AddMember = nullptr;
    PluginRemoveListMemberFn RemoveMember = nullptr;
    PluginCreateListFn CreateList = nullptr;
    PluginDestroyListFn DestroyList = nullptr;
    PluginGetMemberPropertyFn GetMemberProperty = nullptr;
    PluginSetMemberPropertyFn SetMemberProperty = nullptr;
    PluginEditListConfigFn EditConfig = nullptr;
    PluginLoadListConfigFn LoadConfig = nullptr;
    PluginSaveListConfigFn SaveConfig = nullptr;
    PluginFreeListConfigFn FreeConfig = nullptr;
    PluginChangedListConfigFn ChangedConfig = nullptr;
};

// The first entry carrying that number, or NULL.
PluginEntry* findPlugin(DWORD number);
// Fills a MembershipPluginInfo (Size exactly MEMBERSHIP_PLUGIN_INFO_SIZE, else
// ERROR_INVALID_PARAMETER).
BOOL fillPluginInfo(const PluginEntry& entry, ServerHandle* server, MembershipPluginInfo* info);

// The list property table handed out by InitMailingListManager.
extern const PropertyRule kListProperties[];

// The C-boundary helpers and the self-closing registry key (platform/boundary.h).
using mv::fail;
using mv::failNull;
using mv::guard;
using Key = mv::RegKey;

// A DomainHandle closed when it goes out of scope; keeps the last error.
using realmhub::DomainRef;

// Not empty, not beginning with "~", no "\".
bool validListName(const char* name);
// A list name is also a folder name: one safe path component of at most
// MAILING_LIST_NAME_MAX characters.
bool safeListName(const char* name);
// Names fold through the C library, as strcasecmp does.
using mv::ctype::equalsNoCase;
using mv::ctype::lowerCase;

// A text property of the domain (DomainName, RegKeyName); FALSE with the error.
bool domainText(DomainHandle* domain, const char* name, std::string& value);

// The parent key path of a domain's lists: RegKeyName, "\" and parent.
std::string listParentPath(const std::string& regKeyName, const char* parent);

// Whether text (its first address) is the list or request address of a list
// of this server; *isSelf (or NULL) tells whether that list is self.
bool namesServerList(ServerHandle* server, const char* text, const MailingListHandle* self,
                     bool* isSelf);
// One address and nothing after it ("a@x, b@x" is two).
bool isOneAddress(const char* text);

} // namespace rosterhub

struct MailingListHandle {
    ServerHandle* Server;
    char Name[MAILING_LIST_NAME_MAX + 1];
    BOOL InLGroups;
    DWORD ConfigVersion;
    HKEY Key;
    BOOL Changed;
    PluginList* List;
    rosterhub::PluginEntry* Plugin;
    char Domain[MV_DOMAIN_NAME_SIZE];
    DWORD Magic;
};

struct MailingListEnumeration {
    ServerHandle* Server;
    HKEY ListsKey;
    HKEY LGroupsKey;
    DWORD Index;
    int Stage; // 0 not started, 1 in Lists, 2 in LGroups, 3 done
    char Domain[MV_DOMAIN_NAME_SIZE];
    char RegKeyName[MV_PATH_SIZE];
    DWORD Magic;
};

struct MembershipPluginEnumeration : pluginhost::PluginCursor<rosterhub::PluginEntry> {};

namespace rosterhub {
inline bool validList(const MailingListHandle* list) {
    return list != nullptr && list->Magic == MAILING_LIST_HANDLE_MAGIC && list->Key != nullptr;
}
} // namespace rosterhub

#endif
