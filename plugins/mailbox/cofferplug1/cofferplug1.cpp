// The operating-system account store: a mailbox is a user account of the machine,
// its password checked by PAM and its full name the account's.
//
// "Password1" in the mailbox key caches, sealed, the last password this store
// saw accepted, set or changed; it serves the mechanisms that need the clear
// text (CRAM-MD5, APOP), which confirm each use through the logon check, and
// is never read to decide a logon.
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "basekit.h"
#include "helmhub.h"
#include "mailbox_plugin.h"
#include "platform/accounts.h"
#include "platform/boundary.h"
#include "plugins/mailbox/cofferplug1/account_config.h"
#include "plugins/mailbox/cofferplug1/account_dialogs_model.h"
#include "plugins/mailbox/shared/sealed_password.h"
#include "plugins/mailbox/shared/store_entries.h"

struct PluginMailbox {
    char Name[MV_MAILBOX_NAME_SIZE]; // the account name, at most 64 characters
    char Domain[MV_DOMAIN_NAME_SIZE];
    ServerHandle* Server;
    HKEY MailboxKey; // the manager's; never closed here
};

namespace {

using mv::fail;
namespace acc = mv::accounts;

constexpr const char* kCacheValue = "Password1";
constexpr DWORD kNameStringId = 2;

void copyBounded(char* target, size_t size, const char* text) {
    const size_t n = strnlen(text, size - 1);
    memcpy(target, text, n);
    target[n] = '\0';
}

// The stand-in of the account-name lookup: TRUE for a user account.
BOOL lookupMailboxAccount(const char* name) {
    acc::UserAccount account;
    const DWORD rc = acc::LookupUser(name, account);
    return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

// Best effort unless the caller says otherwise: the sealed password into the cache.
DWORD cachePassword(HKEY key, const char* password) {
    std::vector<char> sealed(BK_SCRAMBLED_PASSWORD_SIZE(strlen(password)) + 1);
    if (!ScramblePasswordFor(key, password, sealed.data(), static_cast<DWORD>(sealed.size())))
        return ERROR_INVALID_PARAMETER;
    return static_cast<DWORD>(RegSetValueEx(key, kCacheValue, 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(sealed.data()),
                                            static_cast<DWORD>(strlen(sealed.data()) + 1)));
}

void stopAccounts() {
    TermMsccLanModule();
}

} // namespace

extern "C" {

extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {
    {1, "<all users>"},
    {2, "NT mailbox"},
    {3, "All system accounts already have mailboxes"},
    {4, "No system groups found"},
    {5, "Error encountered when loading system account mailbox configuration from the Registry."},
    {6, "Error encountered when saving system account mailbox configuration to the Registry."},
    {7, "\nError: %1\n%2\n"},
    {8, "Default domain"},
    {10, "You have changed the plugin's configuration information\nfor domain \"%1\".  Save the "
         "changed information?"},
    {0, nullptr}};

} // extern "C"

// The store's side of the entries (plugins/mailbox/shared/store_entries.h).
namespace mailboxplugin::store {

const StoreIdentity kIdentity = {kNameStringId, 0, 1, 0, InitMsccLanModule, stopAccounts};

bool usable(const PluginMailbox* mailbox) {
    return mailbox->MailboxKey != nullptr;
}

PluginMailbox* openMailbox(ServerHandle* server, const char* name, HKEY key, const char* domain) {
    auto* mailbox = new PluginMailbox{};
    copyBounded(mailbox->Name, sizeof mailbox->Name, name);
    copyBounded(mailbox->Domain, sizeof mailbox->Domain, domain);
    mailbox->Server = server;
    mailbox->MailboxKey = key;
    return mailbox;
}

void closeMailbox(PluginMailbox* mailbox) {
    mailbox->MailboxKey = nullptr;
    delete mailbox;
}

BOOL createMailbox(ServerHandle*, const char* name, HKEY, BOOL, const char*) {
    return lookupMailboxAccount(name);
}

BOOL propertySupported(ServerHandle*, const char* property) {
    return strcasecmp(property, "FullName") == 0 ? TRUE : fail(ERROR_NOT_SUPPORTED);
}

BOOL getProperty(PluginMailbox* mailbox, const char* property, void* buffer, DWORD* length,
                 DWORD* type) {
    if (strcasecmp(property, "FullName") != 0)
        return fail(ERROR_NOT_SUPPORTED);
    const DWORD given = *length;
    if (type)
        *type = REG_SZ;
    if (GetUserFullName(mailbox->Server, mailbox->Name, static_cast<char*>(buffer), length))
        return TRUE;
    const DWORD error = GetLastError();
    memset(buffer, 0, given);
    return fail(error);
}

BOOL setProperty(PluginMailbox* mailbox, DWORD, const char* property, const void* data,
                 DWORD size) {
    if (strcasecmp(property, "FullName") != 0)
        return fail(ERROR_NOT_SUPPORTED);
    // The data must be one string ending within its size.
    const char* text = static_cast<const char*>(data);
    if (strnlen(text, size) == size)
        return fail(ERROR_INVALID_PARAMETER);
    return SetUserFullName(mailbox->Server, mailbox->Name, text);
}

BOOL getPassword(PluginMailbox* mailbox, char* buffer, DWORD size) {
    return ReadSealedPassword(mailbox->MailboxKey, kCacheValue, buffer, size);
}

BOOL setPassword(PluginMailbox* mailbox, const char* password) {
    if (DWORD rc = SetUserPassword(mailbox->Server, mailbox->Name, password))
        return fail(rc);
    const DWORD rc = cachePassword(mailbox->MailboxKey, password);
    return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

BOOL changePassword(PluginMailbox* mailbox, const char* oldPassword, const char* newPassword) {
    if (!ChangeUserPassword(mailbox->Server, mailbox->Name, oldPassword, newPassword))
        return FALSE;
    cachePassword(mailbox->MailboxKey, newPassword);
    return TRUE;
}

BOOL validPassword(PluginMailbox* mailbox, const char* password) {
    if (!LogonAccountUser(mailbox->Server, mailbox->Name, password))
        return FALSE;
    cachePassword(mailbox->MailboxKey, password);
    return TRUE;
}

BOOL autoCreate(ServerHandle* server, const char* name, const char* domain) {
    cofferplug1::AccountPluginConfig config;
    config.Server = server;
    config.Domain = domain;
    config.Load(); // a failed load keeps the defaults
    if (!config.EnableAutoCreate)
        return fail(ERROR_NOT_SUPPORTED);
    if (config.AutoCreateGroupName.empty())
        return lookupMailboxAccount(name);
    if (config.AutoCreateGroupType == 1)
        return IsMemberOfDomainGroup(server, name, config.AutoCreateGroupName.c_str());
    return IsMemberOfLocalGroup(server, name, config.AutoCreateGroupName.c_str());
}

namespace {

// Cofferplug1ui, loaded on the first dialog; the console runs dialogs on one thread.
void* uiModule() {
    static void* module = nullptr;
    if (module == nullptr)
        module = mailboxplugin::OpenCompanion("Cofferplug1ui");
    return module;
}

template <typename Entry> Entry uiEntry(const char* name) {
    void* module = uiModule();
    Entry entry = module != nullptr ? reinterpret_cast<Entry>(dlsym(module, name)) : nullptr;
    if (entry == nullptr)
        SetLastError(ERROR_NOT_SUPPORTED);
    return entry;
}

} // namespace

// Dialogs 158 and 160 pick the accounts; their names fill the context.
MailboxCreationContext* openCreationContext(HWND parent, ServerHandle* server, const char* domain) {
    using Entry =
        BOOL (*)(HWND, const char*, cofferplug1::AccountDialogsModel*, std::vector<std::string>*);
    auto entry = uiEntry<Entry>("Cofferplug1uiSelectAccounts");
    if (entry == nullptr)
        return nullptr;
    cofferplug1::StoreAccountDialogsModel model(server);
    std::vector<std::string> names;
    if (!entry(parent, domain, &model, &names))
        return nullptr;
    auto context = std::make_unique<MailboxCreationContext>();
    context->Names.assign(names.begin(), names.end());
    return context.release();
}

// Dialog 101 edits the auto-creation settings of each domain.
intptr_t editConfig(HWND parent, ServerHandle* server, const char* domain) {
    using Entry = intptr_t (*)(HWND, const char*, cofferplug1::AccountDialogsModel*);
    auto entry = uiEntry<Entry>("Cofferplug1uiEditConfig");
    if (entry == nullptr)
        return -1;
    cofferplug1::StoreAccountDialogsModel model(server);
    return entry(parent, domain, &model);
}

} // namespace mailboxplugin::store
