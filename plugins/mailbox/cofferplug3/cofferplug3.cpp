// Cofferplug3: the RADIUS mailbox store (passwords checked by a RADIUS server, over Radwarden).
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#include "mailbox_plugin.h"
#include "platform/boundary.h"
#include "plugins/mailbox/cofferplug3/mailbox.h"
#include "radwarden.h"

namespace {

using cofferplug3::Cofferplug3Mailbox;
using mv::fail;
using mv::failNull;
using mv::guard;

constexpr DWORD kNameStringId = 105;
constexpr DWORD kIconId = 135;

bool emptyName(const char* name) {
    return name == nullptr || name[0] == '\0';
}

} // namespace

extern "C" {

extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {
    {101, "Windows sockets initialization failed."},
    {102, "\nError: %1\n%2\n"},
    {103, "Mailbox Manager Error"},
    {104, "default domain"},
    {kNameStringId, "Qor/RADIUS Mailbox"},
    {106, "Could not save plugin configuration\n"},
    {0, nullptr},
};

BOOL InitMailboxPlugin(PluginInitBlock* block) {
    if (block == nullptr || block->Size != PLUGIN_INIT_BLOCK_SIZE ||
        block->RequestedVersion != MV_PLUGIN_INTERFACE_VERSION ||
        block->InterfaceTag != MV_PLUGIN_INTERFACE_TAG)
        return fail(ERROR_INVALID_PARAMETER);
    // Without its dictionary the RADIUS library can ask nothing.
    if (Radwarden_Startup() != 0)
        return fail(ERROR_DLL_INIT_FAILED);
    Radwarden_InitExceptionFilter(1);
    block->Version = MV_PLUGIN_INTERFACE_VERSION;
    block->NameStringId = kNameStringId;
    block->ConfigDialogId = 0;
    block->IconId = kIconId;
    block->Reserved = 0;
    return TRUE;
}

BOOL TermMailboxPlugin(void) {
    return TRUE;
}

BOOL PluginGetServerInfo(ServerHandle*, ServerInfoBlock* info) {
    if (info == nullptr || info->Size != SERVER_INFO_BLOCK_SIZE)
        return fail(ERROR_INVALID_PARAMETER);
    info->CanCreate = 0; // only auto-creation makes these mailboxes
    info->CanRename = 0;
    return TRUE;
}

PluginMailbox* PluginOpenMailbox(ServerHandle* server, const char* name, HKEY key,
                                 const char* domain) {
    if (emptyName(name) || key == nullptr)
        return failNull<PluginMailbox>(ERROR_INVALID_PARAMETER);
    return guard<PluginMailbox*>(nullptr, [&]() -> PluginMailbox* {
        std::unique_ptr<PluginMailbox> mailbox(new (std::nothrow) PluginMailbox(server));
        if (!mailbox)
            return failNull<PluginMailbox>(ERROR_OUTOFMEMORY);
        if (!mailbox->Open(name, domain, key))
            return nullptr;
        return mailbox.release();
    });
}

BOOL PluginCloseMailbox(PluginMailbox* mailbox) {
    if (mailbox == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    delete mailbox;
    return TRUE;
}

BOOL PluginCreateMailbox(ServerHandle*, const char* name, HKEY key, BOOL, const char*) {
    return emptyName(name) || key == nullptr ? fail(ERROR_INVALID_PARAMETER) : TRUE;
}

BOOL PluginDestroyMailbox(ServerHandle*, const char* name, HKEY key, const char*) {
    return emptyName(name) || key == nullptr ? fail(ERROR_INVALID_PARAMETER) : TRUE;
}

BOOL PluginMailboxPropertySupported(ServerHandle* server, const char* property) {
    if (emptyName(property))
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        Cofferplug3Mailbox working(server);
        if (!working.config().worldgroupMode())
            return FALSE;
        for (const char* name : {"ForwardTo", "DontDeliver", "RealMailbox", "MbxAccessKeys"})
            if (strcasecmp(property, name) == 0)
                return TRUE;
        return FALSE;
    });
}

BOOL PluginGetMailboxProperty(PluginMailbox* mailbox, const char* property, void* buffer,
                              DWORD* length, DWORD* type) {
    if (mailbox == nullptr || emptyName(property) || buffer == nullptr || length == nullptr ||
        *length == 0)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&] { return mailbox->GetProperty(property, buffer, length, type); });
}

BOOL PluginSetMailboxProperty(PluginMailbox* mailbox, DWORD, const char* property, const void* data,
                              DWORD size) {
    if (mailbox == nullptr || emptyName(property) || data == nullptr || size == 0)
        return fail(ERROR_INVALID_PARAMETER);
    return fail(ERROR_NOT_SUPPORTED); // the manager writes the registry
}

BOOL PluginGetMailboxPassword(PluginMailbox* mailbox, char* buffer, DWORD size) {
    if (mailbox == nullptr || buffer == nullptr || size == 0)
        return fail(ERROR_INVALID_PARAMETER);
    buffer[0] = '\0';
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        std::string cached;
        if (!mailbox->CachedPassword(cached))
            return fail(ERROR_NOT_SUPPORTED);
        BOOL ok = cached.size() < size;
        if (ok)
            std::memcpy(buffer, cached.c_str(), cached.size() + 1);
        explicit_bzero(cached.data(), cached.size());
        return ok ? TRUE : fail(ERROR_MORE_DATA);
    });
}

BOOL PluginSetMailboxPassword(PluginMailbox* mailbox, const char* password) {
    if (mailbox == nullptr || password == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return fail(ERROR_NOT_SUPPORTED); // passwords are the RADIUS server's
}

BOOL PluginChangeMailboxPassword(PluginMailbox* mailbox, const char* oldPassword,
                                 const char* newPassword) {
    if (mailbox == nullptr || oldPassword == nullptr || newPassword == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL PluginValidMailboxPassword(PluginMailbox* mailbox, const char* password) {
    if (mailbox == nullptr || password == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&] { return mailbox->ValidPassword(password); });
}

static BOOL autoCreate(ServerHandle* server, const char* name, const char* domain,
                       const char* password) {
    if (emptyName(name) || std::strchr(name, '\\') != nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&] {
        Cofferplug3Mailbox working(server);
        return working.AutoCreate(name, domain != nullptr ? domain : "", password);
    });
}

BOOL PluginAutoCreateMailbox(ServerHandle* server, const char* name, const char* domain) {
    return autoCreate(server, name, domain, nullptr);
}

BOOL PluginAutoCreateMailboxPsw(ServerHandle* server, const char* name, const char* domain,
                                const char* password) {
    return autoCreate(server, name, domain, password != nullptr ? password : "");
}

MailboxCreationContext* PluginOpenMailboxCreationContext(HWND, ServerHandle*, const char*) {
    return failNull<MailboxCreationContext>(ERROR_NOT_SUPPORTED);
}

BOOL PluginGetNextNewMailbox(MailboxCreationContext*, char*, DWORD*) {
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL PluginCloseMailboxCreationContext(MailboxCreationContext*) {
    return fail(ERROR_NOT_SUPPORTED);
}

// The configuration dialog needs the dialogs library.
intptr_t PluginEditMailboxPluginConfig(HWND, ServerHandle*, const char*) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
}

} // extern "C"
