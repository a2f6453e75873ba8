// The operating-system account store: a mailbox is a user account of the machine,
// its password checked by PAM and its full name the account's.
//
// "Password1" in the mailbox key caches, sealed, the last password this store
// saw accepted, set or changed; it serves the mechanisms that need the clear
// text (CRAM-MD5, APOP), which confirm each use through the logon check, and
// is never read to decide a logon.
#include <cstring>
#include <deque>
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

struct PluginMailbox {
    char Name[MV_MAILBOX_NAME_SIZE]; // the account name, at most 64 characters
    char Domain[MV_DOMAIN_NAME_SIZE];
    ServerHandle* Server;
    HKEY MailboxKey; // the manager's; never closed here
};

struct MailboxCreationContext {
    ServerHandle* Server;
    std::string Domain;
    std::deque<std::string> Names;
};

namespace {

using mv::fail;
namespace acc = mv::accounts;

constexpr const char* kCacheValue = "Password1";
constexpr DWORD kNameStringId = 2;

bool empty(const char* text) {
    return text == nullptr || *text == '\0';
}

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
    if (!ScramblePassword(password, sealed.data(), static_cast<DWORD>(sealed.size())))
        return ERROR_INVALID_PARAMETER;
    return static_cast<DWORD>(RegSetValueEx(key, kCacheValue, 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(sealed.data()),
                                            static_cast<DWORD>(strlen(sealed.data()) + 1)));
}

} // namespace

extern "C" {

extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {
    {1, "<all users>"},
    {2, "NT mailbox"},
    {3, "All registered NT users already have mailboxes"},
    {4, "No NT groups found"},
    {5, "Error encountered when loading NT mailbox plugin configuration from the Registry."},
    {6, "Error encountered when saving NT mailbox plugin configuration to the Registry."},
    {7, "\nError: %1\n%2\n"},
    {8, "Default domain"},
    {10, "You have changed the plugin's configuration information\nfor domain \"%1\".  Save the "
         "changed information?"},
    {0, nullptr}};

BOOL InitMailboxPlugin(PluginInitBlock* block) {
    if (block == nullptr || block->Size != PLUGIN_INIT_BLOCK_SIZE ||
        block->RequestedVersion != MV_PLUGIN_INTERFACE_VERSION ||
        block->InterfaceTag != MV_PLUGIN_INTERFACE_TAG)
        return fail(ERROR_INVALID_PARAMETER);
    block->Version = MV_PLUGIN_INTERFACE_VERSION;
    block->NameStringId = kNameStringId;
    block->ConfigDialogId = 0;
    block->IconId = 0;
    block->Reserved = 0;
    return InitMsccLanModule();
}

BOOL TermMailboxPlugin(void) {
    TermMsccLanModule();
    return TRUE;
}

BOOL PluginGetServerInfo(ServerHandle* server, ServerInfoBlock* info) {
    if (info == nullptr || server == nullptr || info->Size != SERVER_INFO_BLOCK_SIZE)
        return fail(ERROR_INVALID_PARAMETER);
    info->CanCreate = 1;
    info->CanRename = 0;
    return TRUE;
}

PluginMailbox* PluginOpenMailbox(ServerHandle* server, const char* name, HKEY key,
                                 const char* domain) {
    if (empty(name) || key == nullptr)
        return mv::failNull<PluginMailbox>(ERROR_INVALID_PARAMETER);
    auto* mailbox = new (std::nothrow) PluginMailbox{};
    if (mailbox == nullptr)
        return mv::failNull<PluginMailbox>(ERROR_NOT_ENOUGH_MEMORY);
    copyBounded(mailbox->Name, sizeof mailbox->Name, name);
    copyBounded(mailbox->Domain, sizeof mailbox->Domain, domain ? domain : "");
    mailbox->Server = server;
    mailbox->MailboxKey = key;
    return mailbox;
}

BOOL PluginCloseMailbox(PluginMailbox* mailbox) {
    if (mailbox == nullptr || mailbox->MailboxKey == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    mailbox->MailboxKey = nullptr;
    delete mailbox;
    return TRUE;
}

BOOL PluginCreateMailbox(ServerHandle*, const char* name, HKEY key, BOOL, const char*) {
    if (empty(name) || key == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return mv::guard<BOOL>(FALSE, [&] { return lookupMailboxAccount(name); });
}

BOOL PluginDestroyMailbox(ServerHandle*, const char* name, HKEY key, const char*) {
    if (empty(name) || key == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return TRUE; // the account itself stays
}

BOOL PluginMailboxPropertySupported(ServerHandle*, const char* property) {
    if (empty(property))
        return fail(ERROR_INVALID_PARAMETER);
    return strcasecmp(property, "FullName") == 0 ? TRUE : fail(ERROR_NOT_SUPPORTED);
}

BOOL PluginGetMailboxProperty(PluginMailbox* mailbox, const char* property, void* buffer,
                              DWORD* length, DWORD* type) {
    if (mailbox == nullptr || mailbox->MailboxKey == nullptr || empty(property) ||
        buffer == nullptr || length == nullptr || *length == 0)
        return fail(ERROR_INVALID_PARAMETER);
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

BOOL PluginSetMailboxProperty(PluginMailbox* mailbox, DWORD, const char* property, const void* data,
                              DWORD size) {
    if (mailbox == nullptr || mailbox->MailboxKey == nullptr || empty(property) ||
        data == nullptr || size == 0)
        return fail(ERROR_INVALID_PARAMETER);
    if (strcasecmp(property, "FullName") != 0)
        return fail(ERROR_NOT_SUPPORTED);
    // The data must be one string ending within its size.
    const char* text = static_cast<const char*>(data);
    if (strnlen(text, size) == size)
        return fail(ERROR_INVALID_PARAMETER);
    return SetUserFullName(mailbox->Server, mailbox->Name, text);
}

BOOL PluginGetMailboxPassword(PluginMailbox* mailbox, char* buffer, DWORD size) {
    if (mailbox == nullptr || mailbox->MailboxKey == nullptr || buffer == nullptr || size == 0)
        return fail(ERROR_INVALID_PARAMETER);
    buffer[0] = '\0';
    return mv::guard<BOOL>(FALSE, [&] {
        DWORD stored = 0;
        LONG rc =
            RegQueryValueEx(mailbox->MailboxKey, kCacheValue, nullptr, nullptr, nullptr, &stored);
        if (rc != ERROR_SUCCESS)
            return fail(static_cast<DWORD>(rc));
        std::vector<char> sealed(stored + 1, '\0');
        rc = RegQueryValueEx(mailbox->MailboxKey, kCacheValue, nullptr, nullptr,
                             reinterpret_cast<BYTE*>(sealed.data()), &stored);
        if (rc != ERROR_SUCCESS)
            return fail(static_cast<DWORD>(rc));
        if (!UnscramblePassword(sealed.data(), buffer, size)) {
            DWORD error = GetLastError();
            if (error == ERROR_INVALID_PASSWORDNAME || error == ERROR_MORE_DATA ||
                error == ERROR_SUCCESS)
                error = ERROR_MORE_DATA;
            return fail(error);
        }
        return TRUE;
    });
}

BOOL PluginSetMailboxPassword(PluginMailbox* mailbox, const char* password) {
    if (mailbox == nullptr || mailbox->MailboxKey == nullptr || password == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return mv::guard<BOOL>(FALSE, [&] {
        if (DWORD rc = SetUserPassword(mailbox->Server, mailbox->Name, password))
            return fail(rc);
        const DWORD rc = cachePassword(mailbox->MailboxKey, password);
        return rc == ERROR_SUCCESS ? TRUE : fail(rc);
    });
}

BOOL PluginChangeMailboxPassword(PluginMailbox* mailbox, const char* oldPassword,
                                 const char* newPassword) {
    if (mailbox == nullptr || mailbox->MailboxKey == nullptr || oldPassword == nullptr ||
        newPassword == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return mv::guard<BOOL>(FALSE, [&] {
        if (!ChangeUserPassword(mailbox->Server, mailbox->Name, oldPassword, newPassword))
            return FALSE;
        cachePassword(mailbox->MailboxKey, newPassword);
        return TRUE;
    });
}

BOOL PluginValidMailboxPassword(PluginMailbox* mailbox, const char* password) {
    if (mailbox == nullptr || mailbox->MailboxKey == nullptr || password == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return mv::guard<BOOL>(FALSE, [&] {
        if (!LogonAccountUser(mailbox->Server, mailbox->Name, password))
            return FALSE;
        cachePassword(mailbox->MailboxKey, password);
        return TRUE;
    });
}

BOOL PluginAutoCreateMailbox(ServerHandle* server, const char* name, const char* domain) {
    if (empty(name) || strchr(name, '\\') != nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return mv::guard<BOOL>(FALSE, [&] {
        cofferplug1::AccountPluginConfig config;
        config.Server = server;
        config.Domain = domain ? domain : "";
        config.Load(); // a failed load keeps the defaults
        if (!config.EnableAutoCreate)
            return fail(ERROR_NOT_SUPPORTED);
        if (config.AutoCreateGroupName.empty())
            return lookupMailboxAccount(name);
        if (config.AutoCreateGroupType == 1)
            return IsMemberOfDomainGroup(server, name, config.AutoCreateGroupName.c_str());
        return IsMemberOfLocalGroup(server, name, config.AutoCreateGroupName.c_str());
    });
}

// The account selection needs the dialogs library, which is not built yet.
MailboxCreationContext* PluginOpenMailboxCreationContext(HWND, ServerHandle*, const char*) {
    return mv::failNull<MailboxCreationContext>(ERROR_NOT_SUPPORTED);
}

BOOL PluginGetNextNewMailbox(MailboxCreationContext* context, char* buffer, DWORD* length) {
    if (context == nullptr || length == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (context->Names.empty())
        return fail(ERROR_NO_MORE_ITEMS);
    const std::string& name = context->Names.front();
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (buffer == nullptr || *length < needed) {
        *length = needed;
        return fail(ERROR_MORE_DATA);
    }
    CopyStringBounded(buffer, name.c_str(), *length);
    *length = needed;
    context->Names.pop_front();
    return TRUE;
}

BOOL PluginCloseMailboxCreationContext(MailboxCreationContext* context) {
    if (context == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    delete context;
    return TRUE;
}

intptr_t PluginEditMailboxPluginConfig(HWND, ServerHandle*, const char*) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
}

} // extern "C"
