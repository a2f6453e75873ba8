// The registry mailbox store: accounts that live wholly in the mailbox key, which keeps
// only the password, as a salted one-way hash ("Password") and an encrypted
// reversible form ("Password1"). Every other property is left to the manager.
//
// Both forms are made before either is written, and written in one hive
// transaction, so they never disagree. An empty stored password (a new
// mailbox, "postmaster" made on first use) never validates: such a mailbox
// cannot log in until a password is set.
#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

#include "basekit.h"
#include "mailbox_plugin.h"
#include "platform/boundary.h"

struct PluginMailbox {
    char Name[MV_MAILBOX_NAME_SIZE]; // at most 64 characters
    char Domain[513];                // the domain's stored name, "" for the default domain
    HKEY Key;                        // the manager's; never closed here
};

namespace {

constexpr const char* kOneWayValue = "Password";
constexpr const char* kReversibleValue = "Password1";
constexpr DWORD kNameStringId = 1;

using mv::fail;

bool empty(const char* text) {
    return text == nullptr || *text == '\0';
}

void copyBounded(char* target, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    std::memcpy(target, text, n);
    target[n] = '\0';
}

// Makes both stored forms of a password, then writes them together.
BOOL storePassword(HKEY key, const char* password) {
    char oneWay[BK_ONE_WAY_SECRET_SIZE + 1] = "";
    if (!ScrambleSecretOneWay(password, oneWay, sizeof oneWay))
        return fail(ERROR_INVALID_PARAMETER);
    std::vector<char> reversible(BK_SCRAMBLED_PASSWORD_SIZE(std::strlen(password)) + 1);
    if (!ScramblePassword(password, reversible.data(), static_cast<DWORD>(reversible.size())))
        return fail(ERROR_INVALID_PARAMETER);

    LONG rc = RegBeginTransaction(key);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    rc = RegSetValueEx(key, kOneWayValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(oneWay),
                       static_cast<DWORD>(std::strlen(oneWay) + 1));
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueEx(key, kReversibleValue, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(reversible.data()),
                           static_cast<DWORD>(std::strlen(reversible.data()) + 1));
    if (rc == ERROR_SUCCESS)
        rc = RegCommitTransaction(key);
    else
        RegRollbackTransaction(key);
    return rc == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(rc));
}

// A REG_SZ value of any length; the registry's error on failure.
LONG readText(HKEY key, const char* name, std::vector<char>& text) {
    DWORD size = 0;
    LONG rc = RegQueryValueEx(key, name, nullptr, nullptr, nullptr, &size);
    if (rc != ERROR_SUCCESS)
        return rc;
    text.assign(size + 1, '\0');
    rc = RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size);
    return rc;
}

} // namespace

extern "C" {

extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {{kNameStringId, "Registry mailbox"}, {0, nullptr}};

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
    return TRUE;
}

BOOL TermMailboxPlugin(void) {
    return TRUE;
}

BOOL PluginCreateMailbox(ServerHandle*, const char* name, HKEY key, BOOL, const char*) {
    if (empty(name) || key == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return storePassword(key, "");
}

BOOL PluginDestroyMailbox(ServerHandle*, const char* name, HKEY key, const char*) {
    if (empty(name) || key == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return TRUE; // the manager deletes the key with both values
}

PluginMailbox* PluginOpenMailbox(ServerHandle*, const char* name, HKEY key, const char* domain) {
    if (empty(name) || key == nullptr)
        return mv::failNull<PluginMailbox>(ERROR_INVALID_PARAMETER);
    auto* mailbox = new (std::nothrow) PluginMailbox{};
    if (mailbox == nullptr)
        return mv::failNull<PluginMailbox>(ERROR_NOT_ENOUGH_MEMORY);
    copyBounded(mailbox->Name, sizeof mailbox->Name, name);
    copyBounded(mailbox->Domain, sizeof mailbox->Domain, domain != nullptr ? domain : "");
    mailbox->Key = key;
    return mailbox;
}

BOOL PluginCloseMailbox(PluginMailbox* mailbox) {
    if (mailbox == nullptr || mailbox->Key == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    mailbox->Key = nullptr;
    delete mailbox;
    return TRUE;
}

BOOL PluginMailboxPropertySupported(ServerHandle*, const char* name) {
    return fail(empty(name) ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED);
}

BOOL PluginGetMailboxProperty(PluginMailbox* mailbox, const char* name, void* buffer, DWORD* size,
                              DWORD*) {
    bool valid = mailbox != nullptr && mailbox->Key != nullptr && !empty(name) &&
                 buffer != nullptr && size != nullptr && *size != 0;
    return fail(valid ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
}

BOOL PluginSetMailboxProperty(PluginMailbox* mailbox, DWORD, const char* name, const void* data,
                              DWORD size) {
    bool valid = mailbox != nullptr && mailbox->Key != nullptr && !empty(name) && data != nullptr &&
                 size != 0;
    return fail(valid ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
}

BOOL PluginGetMailboxPassword(PluginMailbox* mailbox, char* buffer, DWORD size) {
    if (mailbox == nullptr || mailbox->Key == nullptr || buffer == nullptr || size == 0)
        return fail(ERROR_INVALID_PARAMETER);
    buffer[0] = '\0';
    std::vector<char> stored;
    LONG rc = readText(mailbox->Key, kReversibleValue, stored);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    if (!UnscramblePassword(stored.data(), buffer, size)) {
        DWORD error = GetLastError();
        // Too small or not a stored form; a key-file failure keeps its own code.
        if (error == ERROR_INVALID_PASSWORDNAME || error == ERROR_MORE_DATA ||
            error == ERROR_SUCCESS)
            error = ERROR_MORE_DATA;
        return fail(error);
    }
    return TRUE;
}

BOOL PluginSetMailboxPassword(PluginMailbox* mailbox, const char* password) {
    if (mailbox == nullptr || mailbox->Key == nullptr || password == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return storePassword(mailbox->Key, password);
}

BOOL PluginValidMailboxPassword(PluginMailbox* mailbox, const char* password) {
    if (mailbox == nullptr || mailbox->Key == nullptr || password == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (std::strlen(password) > BK_MAX_ONE_WAY_PASSWORD)
        return fail(ERROR_INVALID_PARAMETER);
    std::vector<char> stored;
    LONG rc = readText(mailbox->Key, kOneWayValue, stored);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    // An empty password, stored or offered, never opens a mailbox.
    if (stored[0] == '\0' || password[0] == '\0')
        return fail(ERROR_INVALID_PASSWORD);
    // A stored text that is no one-way form matches no password: a wrong
    // password to the caller, not a store fault.
    if (!VerifySecretOneWay(password, stored.data())) {
        DWORD error = GetLastError();
        return fail(error != ERROR_SUCCESS && error != ERROR_INVALID_PASSWORDNAME
                        ? error
                        : ERROR_INVALID_PASSWORD);
    }
    return TRUE;
}

BOOL PluginChangeMailboxPassword(PluginMailbox* mailbox, const char* oldPassword,
                                 const char* newPassword) {
    if (newPassword == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (!PluginValidMailboxPassword(mailbox, oldPassword))
        return FALSE;
    return PluginSetMailboxPassword(mailbox, newPassword);
}

BOOL PluginAutoCreateMailbox(ServerHandle*, const char* name, const char* domain) {
    if (name == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (strcasecmp(name, "postmaster") == 0 && empty(domain))
        return TRUE;
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL PluginGetServerInfo(ServerHandle*, ServerInfoBlock* info) {
    if (info == nullptr || info->Size != SERVER_INFO_BLOCK_SIZE)
        return fail(ERROR_INVALID_PARAMETER);
    info->CanCreate = 1;
    info->CanRename = 1;
    return TRUE;
}

} // extern "C"
