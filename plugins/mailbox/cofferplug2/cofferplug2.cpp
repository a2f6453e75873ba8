// Cofferplug2: the mailbox plug-in entries of the database store (mailboxes of UserType 2).
#include <cstring>
#include <list>
#include <new>
#include <string>

#include "cofferhub.h"
#include "mailbox_plugin.h"
#include "platform/boundary.h"
#include "plugins/mailbox/cofferplug2/context.h"
#include "plugins/mailbox/cofferplug2/mailbox.h"

struct MailboxCreationContext {
    std::list<std::string> names;
};

namespace {

using cofferplug2::Context;
using cofferplug2::GetPluginContext;
using mv::fail;

constexpr DWORD kNameStringId = 1;
constexpr DWORD kLoadFailedStringId = 7;

bool empty(const char* text) {
    return text == nullptr || *text == '\0';
}

bool validMailbox(const PluginMailbox* mailbox) {
    return mailbox != nullptr && mailbox->magic == PluginMailbox::kMagic;
}

std::shared_ptr<Context> contextOf(ServerHandle* server) {
    try {
        std::shared_ptr<Context> context = GetPluginContext(server);
        if (!context)
            SetLastError(ERROR_INVALID_PARAMETER);
        return context;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// Entries never let an exception reach the manager.
template <typename F> BOOL guarded(F body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

} // namespace

extern "C" {

extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {
    {kNameStringId, "Database mailbox"},
    {kLoadFailedStringId, "Could not load plugin configuration"},
    {0, nullptr},
};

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
    GetPluginContext(nullptr);
    return TRUE;
}

PluginMailbox* PluginOpenMailbox(ServerHandle* server, const char* name, HKEY key,
                                 const char* domain) {
    if (empty(name) || key == nullptr)
        return mv::failNull<PluginMailbox>(ERROR_INVALID_PARAMETER);
    std::shared_ptr<Context> context = contextOf(server);
    if (!context)
        return nullptr;
    try {
        return cofferplug2::OpenMailboxObject(context, name, domain, key);
    } catch (const std::bad_alloc&) {
        return mv::failNull<PluginMailbox>(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL PluginCloseMailbox(PluginMailbox* mailbox) {
    if (!validMailbox(mailbox))
        return fail(ERROR_INVALID_PARAMETER);
    delete mailbox;
    return TRUE;
}

BOOL PluginCreateMailbox(ServerHandle* server, const char* name, HKEY key, BOOL,
                         const char* domain) {
    if (empty(name) || key == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guarded([&]() -> BOOL {
        std::shared_ptr<Context> context = contextOf(server);
        if (!context)
            return FALSE;
        // Only a mailbox whose row already exists can be made; nothing is written.
        return context->FindMailboxRow(name, domain != nullptr ? domain : "") ? TRUE : FALSE;
    });
}

BOOL PluginDestroyMailbox(ServerHandle*, const char* name, HKEY key, const char*) {
    if (empty(name) || key == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return TRUE; // the row belongs to the account database
}

BOOL PluginMailboxPropertySupported(ServerHandle* server, const char* property) {
    if (empty(property))
        return fail(ERROR_INVALID_PARAMETER);
    return guarded([&]() -> BOOL {
        std::shared_ptr<Context> context = contextOf(server);
        if (!context)
            return FALSE;
        return context->schema()->IsPropertySupported(property) ? TRUE : fail(ERROR_NOT_SUPPORTED);
    });
}

BOOL PluginGetMailboxProperty(PluginMailbox* mailbox, const char* property, void* buffer,
                              DWORD* length, DWORD* type) {
    if (!validMailbox(mailbox) || empty(property) || buffer == nullptr || length == nullptr ||
        *length == 0)
        return fail(ERROR_INVALID_PARAMETER);
    return guarded([&] { return mailbox->GetProperty(property, buffer, length, type); });
}

BOOL PluginSetMailboxProperty(PluginMailbox* mailbox, DWORD type, const char* property,
                              const void* data, DWORD length) {
    if (!validMailbox(mailbox) || empty(property) || data == nullptr || length == 0)
        return fail(ERROR_INVALID_PARAMETER);
    return guarded([&] { return mailbox->SetProperty(type, property, data); });
}

BOOL PluginGetMailboxPassword(PluginMailbox* mailbox, char* buffer, DWORD size) {
    if (!validMailbox(mailbox) || buffer == nullptr || size == 0)
        return fail(ERROR_INVALID_PARAMETER);
    buffer[0] = '\0';
    return guarded([&]() -> BOOL {
        std::string password;
        if (!mailbox->GetPassword(password))
            return FALSE;
        BOOL ok = password.size() < size;
        if (ok)
            std::memcpy(buffer, password.c_str(), password.size() + 1);
        explicit_bzero(password.data(), password.size());
        return ok ? TRUE : fail(ERROR_MORE_DATA);
    });
}

BOOL PluginSetMailboxPassword(PluginMailbox* mailbox, const char* password) {
    if (!validMailbox(mailbox) || password == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guarded([&] { return mailbox->StorePassword(password); });
}

BOOL PluginChangeMailboxPassword(PluginMailbox* mailbox, const char* oldPassword,
                                 const char* newPassword) {
    if (!validMailbox(mailbox) || oldPassword == nullptr || newPassword == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guarded([&] { return mailbox->ChangePassword(oldPassword, newPassword); });
}

BOOL PluginValidMailboxPassword(PluginMailbox* mailbox, const char* password) {
    if (!validMailbox(mailbox) || password == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guarded([&] { return mailbox->ValidPassword(password); });
}

BOOL PluginAutoCreateMailbox(ServerHandle* server, const char* name, const char* domain) {
    if (empty(name) || std::strchr(name, '\\') != nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guarded([&]() -> BOOL {
        std::shared_ptr<Context> context = contextOf(server);
        if (!context)
            return FALSE;
        const char* in = domain != nullptr ? domain : "";
        if (!context->IsAutoCreateEnabled(in))
            return FALSE;
        return context->FindMailboxRow(name, in) ? TRUE : FALSE;
    });
}

// The mailbox-creation dialog is not built yet: the context cannot be opened.
MailboxCreationContext* PluginOpenMailboxCreationContext(HWND, ServerHandle* server, const char*) {
    std::shared_ptr<Context> context = contextOf(server);
    if (!context)
        return nullptr;
    return mv::failNull<MailboxCreationContext>(ERROR_NOT_SUPPORTED);
}

BOOL PluginGetNextNewMailbox(MailboxCreationContext* creation, char* buffer, DWORD* length) {
    if (creation == nullptr || buffer == nullptr || length == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (creation->names.empty())
        return fail(ERROR_NO_MORE_ITEMS);
    const std::string& name = creation->names.front();
    DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (*length < needed) {
        *length = needed;
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, name.c_str(), needed);
    *length = needed;
    creation->names.pop_front();
    return TRUE;
}

BOOL PluginCloseMailboxCreationContext(MailboxCreationContext* creation) {
    if (creation == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    delete creation;
    return TRUE;
}

// The configuration dialogs are not built yet.
intptr_t PluginEditMailboxPluginConfig(HWND, ServerHandle*, const char*) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
}

BOOL PluginGetServerInfo(ServerHandle* server, ServerInfoBlock* info) {
    if (info == nullptr || server == nullptr || info->Size != SERVER_INFO_BLOCK_SIZE)
        return fail(ERROR_INVALID_PARAMETER);
    info->CanCreate = 1;
    info->CanRename = 0;
    return TRUE;
}

} // extern "C"
