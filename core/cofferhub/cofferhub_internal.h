/*
 * cofferhub_internal.h - the mailbox manager's own records and helpers, shared
 * by the sources of core/cofferhub only.
 *
 * The plug-in list is built by the first InitMailboxManager and torn down by
 * the last TermMailboxManager; in between it is only read, from any thread.
 * Handles are the records below; every exported call checks the magic word
 * first and fails with ERROR_INVALID_PARAMETER for a wrong one.
 */
#ifndef MERVANE_COFFERHUB_INTERNAL_H
#define MERVANE_COFFERHUB_INTERNAL_H

#include <memory>
#include <string>
#include <vector>

#include "basekit.h"
#include "cofferhub.h"
#include "core/realmhub/domain_ref.h"
#include "core/pluginhost/plugin_host.h"
#include "platform/ascii.h"
#include "platform/boundary.h"
#include "platform/names.h"

namespace cofferhub {

// Written over a handle's magic word before it is freed.
constexpr DWORD kDeadMagic = 0xDEADDEADu;
// Longest mailbox name (characters).
constexpr size_t kMaxMailboxName = MV_MAILBOX_NAME_SIZE - 1;

// The manager's record of one loaded plug-in: the common part
// (core/pluginhost/plugin_host.h) and the store entry points.
struct PluginEntry : pluginhost::PluginRecord<PluginEntry> {
    InitMailboxPluginFn Init = nullptr;
    TermMailboxPluginFn Term = nullptr;
    PluginCreateMailboxFn CreateMailbox = nullptr;
    PluginDestroyMailboxFn DestroyMailbox = nullptr;
    PluginOpenMailboxFn OpenMailbox = nullptr;
    PluginCloseMailboxFn CloseMailbox = nullptr;
    PluginMailboxPropertySupportedFn PropertySupported = nullptr;
    PluginGetMailboxPropertyFn GetProperty = nullptr;
    PluginSetMailboxPropertyFn SetProperty = nullptr;
    PluginGetMailboxPasswordFn GetPassword = nullptr;
    PluginSetMailboxPasswordFn SetPassword = nullptr;
    PluginChangeMailboxPasswordFn ChangePassword = nullptr;
    PluginValidMailboxPasswordFn ValidPassword = nullptr;
    PluginAutoCreateMailboxFn AutoCreate = nullptr;
    PluginAutoCreateMailboxPswFn AutoCreatePsw = nullptr;
    PluginOpenMailboxCreationContextFn OpenCreationContext = nullptr;
    PluginGetNextNewMailboxFn GetNextNewMailbox = nullptr;
    PluginCloseMailboxCreationContextFn CloseCreationContext = nullptr;
    PluginEditMailboxPluginConfigFn EditConfig = nullptr;
    PluginGetServerInfoFn GetServerInfo = nullptr;
};

// The head of the list (highest number first), NULL when none is loaded.
PluginEntry* pluginList();
// The first entry carrying that number, or NULL.
PluginEntry* findPlugin(DWORD number);

// The C-boundary helpers and the self-closing registry key (platform/boundary.h).
using mv::fail;
using mv::failNull;
using mv::guard;
using Key = mv::RegKey;

// A DomainHandle closed when it goes out of scope; keeps the last error.
using realmhub::DomainRef;

// Name rules. Opening and destroying: not empty, no leading "~", no "\".
bool validOpenName(const char* name);
// Created by an administrator or on first use: 1 to 64 letters, digits, ".",
// "-" or "_" (over 32 only with RegistryFormatVersion 3 or more), and a safe
// component.
bool validCreateName(ServerHandle* server, const char* name);
// Created on first use with a password: the opening rules, at most 64
// characters and a safe component.
bool validCreatePswName(const char* name);

// Names fold through the C library, as strcasecmp does.
using mv::ctype::equalsNoCase;
using mv::ctype::lowerCase;

// The domain's stored name ("" for the default domain); FALSE with the error.
bool domainStoredName(DomainHandle* domain, std::string& name);
// The domain's "MailUsers" key path below the product key.
bool mailUsersPath(DomainHandle* domain, std::string& path);
// A server DWORD property, or fallback when it cannot be read.
DWORD serverDword(ServerHandle* server, const char* name, DWORD fallback);
// The folder of a mailbox: the domain's MailInBoxDir, "/" and the lower-cased
// name. Reopens the domain by stored name; fails (never answers a folder at
// the file-system root) when it cannot.
bool mailboxDirectory(ServerHandle* server, const std::string& domain, const char* name,
                      std::string& path);

// Creates the mailbox key with its AutoReply subkey, creation date and type,
// then the plug-in's side, in one hive transaction, the domain's limit
// checked inside it when limited; removes what it made on failure.
bool createMailboxStep(DomainHandle* domain, const char* name, BOOL autoCreated,
                       PluginEntry* plugin, bool limited);
// The domain's mailbox limit check; FALSE with MailboxLimitReached.
bool withinMailboxLimit(DomainHandle* domain);
// The named mutex held while a destroy queues and moves its mailbox's folder
// and removes the mailbox key, and while the drain asks whether a queued
// folder's mailbox is still there: the drain never sees a destroy half-way.
// Taken within waitMs; held() false (last error set) when not.
class DeathRowLock {
  public:
    explicit DeathRowLock(DWORD waitMs = 30000);
    ~DeathRowLock();
    DeathRowLock(const DeathRowLock&) = delete;
    DeathRowLock& operator=(const DeathRowLock&) = delete;
    bool held() const { return held_; }

  private:
    HANDLE mutex_ = nullptr;
    bool held_ = false;
};
// The value a destroy writes into the mailbox key with the entry of its
// folder's path aside: a mailbox still carrying it after the destroy is one
// whose destroy did not end (a mailbox made again under the name has none).
constexpr const char* kDestroyMark = "MbxDestroyAside";
// Moves a destroyed mailbox's folder into the ".deleted" folder beside it
// under a unique name, answered in aside (empty when there was no folder),
// queued with reason just before the move (slot: its entry, 0 for none) and
// marked in mailboxKey (when given) in the same commit; FALSE with the
// error, the folder then unmoved and nothing queued. Under DeathRowLock.
bool moveFolderAside(ServerHandle* server, HKEY mailboxKey, const std::string& folder, DWORD reason,
                     std::string& aside, DWORD& slot);
// Puts a folder moved aside back at folder, for a destroy that did not end;
// when a folder was made at the name meanwhile, the moved one takes the name
// again and the newer one's INBOX files join its INBOX. Under DeathRowLock.
bool putFolderBack(const std::string& aside, const std::string& folder);
// Appends a folder to MbxDeathRow in one hive transaction (slot: where).
bool queueMailboxDirectory(ServerHandle* server, const std::string& path, DWORD reason,
                           DWORD* slot = nullptr);
// Removes the entry queued last, under DeathRowLock.
void unqueueSlot(ServerHandle* server, DWORD slot);
// The destroy mark of the domain's (stored name) mailbox: empty for none or
// no such mailbox; FALSE with the error when it cannot be told.
bool destroyMarkOf(ServerHandle* server, const std::string& domain, const std::string& name,
                   std::string& mark);
void clearDestroyMark(ServerHandle* server, const std::string& domain, const std::string& name);

// A domain's whole mailbox enumeration as read under one change token.
struct ListedMailbox {
    std::string Name;
    LONG PluginNumber;
    DWORD Suspension;
};
struct MailboxList {
    MvRegChangeToken Token;
    std::vector<ListedMailbox> Entries;
};
// The list kept for the token's key, or NULL when none is kept under that token.
std::shared_ptr<const MailboxList> findMailboxList(const MvRegChangeToken& token);
void keepMailboxList(std::shared_ptr<const MailboxList> list);

} // namespace cofferhub

// The handle records (declared opaque in cofferhub.h).
struct MailboxHandle {
    ServerHandle* Server;
    char Name[MV_MAILBOX_NAME_SIZE];
    char Domain[MV_DOMAIN_NAME_SIZE];
    DWORD UserType;
    DWORD ConfigVersion;
    HKEY Key;
    HKEY AutoReplyKey;
    cofferhub::PluginEntry* Plugin;
    PluginMailbox* Mailbox;
    BOOL Changed;
    DWORD Magic;
};

struct MailboxEnumeration {
    HKEY Key;
    DWORD Index;
    DWORD Magic;
    // Served from while the hive's token stays the one it was read under.
    std::shared_ptr<const cofferhub::MailboxList> Listed;
    // A pass read from the hive, from index 0 under one token, kept for the
    // next enumerations once it reaches the end unchanged.
    bool Recording;
    std::shared_ptr<cofferhub::MailboxList> Recorded;
};

struct MailboxPluginEnumeration : pluginhost::PluginCursor<cofferhub::PluginEntry> {};

struct MailboxCreationHandle {
    HWND ParentWindow;
    DWORD UserType;
    cofferhub::PluginEntry* Plugin;
    MailboxCreationContext* Context;
    char Domain[MV_DOMAIN_NAME_SIZE];
    DWORD Magic;
};

namespace cofferhub {
inline bool validMailbox(const MailboxHandle* mailbox) {
    return mailbox != nullptr && mailbox->Magic == MAILBOX_HANDLE_MAGIC && mailbox->Key != nullptr;
}
// The mailbox property table handed out by InitMailboxManager.
extern const PropertyRule kMailboxProperties[];
} // namespace cofferhub

#endif
