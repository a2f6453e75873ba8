// The mailbox manager's start and stop, its store plug-ins and the per-thread error text.
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <new>

#include "cofferhub_internal.h"
#include "platform/plugins.h"

namespace cofferhub {
namespace {

PluginEntry* g_plugins = nullptr;
DWORD g_initCount = 0;
std::mutex g_initLock;

thread_local std::string t_errorText;

template <typename Fn> bool bind(void* module, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(dlsym(module, name));
    return slot != nullptr;
}

// Loads plug-in n from the plug-in folder and puts it at the head of the list;
// a missing, incomplete or refusing module is silently left out.
void loadPlugin(int number) {
    char file[64];
    std::snprintf(file, sizeof file, MAILBOX_PLUGIN_FILE_FORMAT, number);
    auto entry = std::make_unique<PluginEntry>();
    entry->PluginNumber = static_cast<DWORD>(number);
    entry->FileName = file;
    void* module = MvLoadPlugin(file);
    if (module == nullptr)
        return;
    entry->Module = module;
    PluginEntry& e = *entry;
    bool complete = bind(module, "InitMailboxPlugin", e.Init) &&
                    bind(module, "TermMailboxPlugin", e.Term) &&
                    bind(module, "PluginCreateMailbox", e.CreateMailbox) &&
                    bind(module, "PluginDestroyMailbox", e.DestroyMailbox) &&
                    bind(module, "PluginOpenMailbox", e.OpenMailbox) &&
                    bind(module, "PluginCloseMailbox", e.CloseMailbox) &&
                    bind(module, "PluginMailboxPropertySupported", e.PropertySupported) &&
                    bind(module, "PluginGetMailboxProperty", e.GetProperty) &&
                    bind(module, "PluginSetMailboxProperty", e.SetProperty) &&
                    bind(module, "PluginGetMailboxPassword", e.GetPassword) &&
                    bind(module, "PluginSetMailboxPassword", e.SetPassword) &&
                    bind(module, "PluginChangeMailboxPassword", e.ChangePassword) &&
                    bind(module, "PluginValidMailboxPassword", e.ValidPassword);
    if (!complete) {
        dlclose(module);
        return;
    }
    bind(module, "PluginAutoCreateMailbox", e.AutoCreate);
    bind(module, "PluginAutoCreateMailboxPsw", e.AutoCreatePsw);
    bind(module, "PluginOpenMailboxCreationContext", e.OpenCreationContext);
    bind(module, "PluginGetNextNewMailbox", e.GetNextNewMailbox);
    bind(module, "PluginCloseMailboxCreationContext", e.CloseCreationContext);
    bind(module, "PluginEditMailboxPluginConfig", e.EditConfig);
    bind(module, "PluginGetServerInfo", e.GetServerInfo);
    // Only the three together make a creation context.
    if (!e.OpenCreationContext || !e.GetNextNewMailbox || !e.CloseCreationContext) {
        e.OpenCreationContext = nullptr;
        e.GetNextNewMailbox = nullptr;
        e.CloseCreationContext = nullptr;
    }

    PluginInitBlock block{};
    block.Size = PLUGIN_INIT_BLOCK_SIZE;
    block.RequestedVersion = MV_PLUGIN_INTERFACE_VERSION;
    block.InterfaceTag = MV_PLUGIN_INTERFACE_TAG;
    if (!e.Init(&block) || block.Version != MV_PLUGIN_INTERFACE_VERSION) {
        dlclose(module);
        return;
    }
    e.NameStringId = block.NameStringId;
    e.ConfigDialogId = block.ConfigDialogId;
    e.IconId = block.IconId;
    e.Reserved = block.Reserved;
    e.Next = g_plugins;
    g_plugins = entry.release();
}

void unloadPlugins() {
    while (g_plugins != nullptr) {
        PluginEntry* entry = g_plugins;
        g_plugins = entry->Next;
        entry->Term();
        dlclose(entry->Module);
        delete entry;
    }
}

void fillInfo(const PluginEntry& entry, ServerHandle* server, MailboxPluginInfo* info) {
    info->PluginNumber = entry.PluginNumber;
    info->Module = entry.Module;
    info->CanCreate = 1;
    info->CanRename = 1;
    if (entry.GetServerInfo != nullptr) {
        ServerInfoBlock block{};
        block.Size = SERVER_INFO_BLOCK_SIZE;
        if (entry.GetServerInfo(server, &block)) {
            info->CanCreate = block.CanCreate;
            info->CanRename = block.CanRename;
        }
    }
    info->CanConfigure = entry.EditConfig != nullptr ? 1 : 0;
    info->NameStringId = entry.NameStringId;
    info->ConfigDialogId = entry.ConfigDialogId;
    info->IconId = entry.IconId;
    info->Reserved = entry.Reserved;
}

} // namespace

PluginEntry* pluginList() {
    return g_plugins;
}

PluginEntry* findPlugin(DWORD number) {
    for (PluginEntry* entry = g_plugins; entry != nullptr; entry = entry->Next)
        if (entry->PluginNumber == number)
            return entry;
    return nullptr;
}

} // namespace cofferhub

using namespace cofferhub;

extern "C" BOOL InitMailboxManager(ManagerInitBlock* block) {
    try {
        if (block == nullptr || block->Size != MANAGER_INIT_BLOCK_SIZE ||
            block->RequestedVersion != MANAGER_INTERFACE_VERSION)
            return fail(ERROR_INVALID_PARAMETER);
        block->Version = MANAGER_INTERFACE_VERSION;
        block->PropertyRules = kMailboxProperties;
        std::lock_guard lock(g_initLock);
        if (g_initCount == 0) {
            ManagerInitBlock domains{};
            domains.Size = MANAGER_INIT_BLOCK_SIZE;
            domains.RequestedVersion = MANAGER_INTERFACE_VERSION;
            if (!InitDomainManager(&domains))
                return FALSE;
            if (domains.Version != MANAGER_INTERFACE_VERSION) {
                TermDomainManager();
                return FALSE;
            }
            for (int n = MAILBOX_PLUGIN_FIRST; n <= MAILBOX_PLUGIN_LAST; ++n)
                loadPlugin(n);
        }
        ++g_initCount;
        return TRUE;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

extern "C" void TermMailboxManager(void) {
    std::lock_guard lock(g_initLock);
    if (g_initCount == 0)
        return;
    if (--g_initCount == 0) {
        unloadPlugins();
        TermDomainManager();
    }
}

extern "C" MailboxPluginEnumeration* StartMailboxPluginEnumeration(ServerHandle* server) {
    auto* enumeration = new (std::nothrow) MailboxPluginEnumeration{};
    if (enumeration == nullptr)
        return failNull<MailboxPluginEnumeration>(ERROR_NOT_ENOUGH_MEMORY);
    enumeration->Next = g_plugins;
    enumeration->Server = server;
    enumeration->Magic = MAILBOX_PLUGIN_ENUMERATION_MAGIC;
    return enumeration;
}

extern "C" BOOL FindNextMailboxPlugin(MailboxPluginEnumeration* enumeration,
                                      MailboxPluginInfo* info) {
    if (enumeration == nullptr || info == nullptr || info->Size < MAILBOX_PLUGIN_INFO_SIZE ||
        enumeration->Magic != MAILBOX_PLUGIN_ENUMERATION_MAGIC)
        return fail(ERROR_INVALID_PARAMETER);
    if (enumeration->Next == nullptr)
        return fail(ERROR_NO_MORE_ITEMS);
    fillInfo(*enumeration->Next, enumeration->Server, info);
    enumeration->Next = enumeration->Next->Next;
    return TRUE;
}

extern "C" BOOL CloseMailboxPluginEnumeration(MailboxPluginEnumeration* enumeration) {
    if (enumeration == nullptr || enumeration->Magic != MAILBOX_PLUGIN_ENUMERATION_MAGIC)
        return fail(ERROR_INVALID_PARAMETER);
    enumeration->Magic = kDeadMagic;
    delete enumeration;
    return TRUE;
}

extern "C" BOOL GetMailboxPluginInfo(MailboxHandle* mailbox, MailboxPluginInfo* info) {
    if (!validMailbox(mailbox) || info == nullptr || info->Size < MAILBOX_PLUGIN_INFO_SIZE ||
        mailbox->Plugin == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    fillInfo(*mailbox->Plugin, mailbox->Server, info);
    return TRUE;
}

extern "C" intptr_t EditMailboxPluginConfig(HWND parent, ServerHandle* server, DWORD pluginNumber,
                                            const char* domain) {
    DomainHandle* handle = OpenDomain(server, domain);
    if (handle == nullptr)
        return -1;
    DomainRef ref(handle);
    return EditMailboxPluginConfigByDomainHandle(parent, pluginNumber, handle);
}

extern "C" intptr_t EditMailboxPluginConfigByDomainHandle(HWND parent, DWORD pluginNumber,
                                                          DomainHandle* domain) {
    try {
        std::string stored;
        if (!domainStoredName(domain, stored))
            return -1;
        // The plug-in's own entry decides; until a dialog can be shown it
        // answers -1 with ERROR_NOT_SUPPORTED itself.
        PluginEntry* plugin = findPlugin(pluginNumber);
        if (plugin == nullptr || plugin->EditConfig == nullptr) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return -1;
        }
        return plugin->EditConfig(parent, GetDomainMailServerHandle(domain), stored.c_str());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
}

extern "C" BOOL GetMailboxPluginString(HMODULE module, DWORD id, char* buffer, DWORD size) {
    if (module == nullptr || buffer == nullptr || size == 0)
        return fail(ERROR_INVALID_PARAMETER);
    buffer[0] = '\0';
    auto* table = static_cast<const PluginStringEntry*>(dlsym(module, MV_PLUGIN_STRINGS_SYMBOL));
    if (table == nullptr)
        return fail(ERROR_NOT_FOUND);
    for (; table->Text != nullptr; ++table) {
        if (table->Id != id)
            continue;
        size_t length = std::strlen(table->Text);
        size_t copied = length < size ? length : size - 1;
        std::memcpy(buffer, table->Text, copied);
        buffer[copied] = '\0';
        return copied == length ? TRUE : fail(ERROR_MORE_DATA);
    }
    return fail(ERROR_NOT_FOUND);
}

extern "C" void SetMailboxManagerErrorString(const char* text) {
    try {
        if (text == nullptr)
            t_errorText.clear();
        else
            t_errorText = text;
    } catch (...) {
        t_errorText.clear();
    }
}

extern "C" BOOL GetMailboxManagerErrorString(char* buffer, DWORD* size) {
    if (size == nullptr)
        return FALSE;
    if (buffer != nullptr && *size > 0)
        buffer[0] = '\0';
    DWORD needed = static_cast<DWORD>(t_errorText.size()) + 1;
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return FALSE;
    }
    std::memcpy(buffer, t_errorText.c_str(), needed);
    *size = needed;
    return TRUE;
}
