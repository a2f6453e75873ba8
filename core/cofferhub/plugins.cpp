// The mailbox manager's start and stop, its store plug-ins and the per-thread error text.
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <new>

#include "cofferhub_internal.h"

namespace cofferhub {
namespace {

PluginEntry* g_plugins = nullptr;
DWORD g_initCount = 0;
std::mutex g_initLock;

thread_local std::string t_errorText;

using pluginhost::bindEntry;

// The store entries of a loaded module; false when a required one is missing.
bool bindEntries(void* module, PluginEntry& e) {
    bool complete = bindEntry(module, "InitMailboxPlugin", e.Init) &&
                    bindEntry(module, "TermMailboxPlugin", e.Term) &&
                    bindEntry(module, "PluginCreateMailbox", e.CreateMailbox) &&
                    bindEntry(module, "PluginDestroyMailbox", e.DestroyMailbox) &&
                    bindEntry(module, "PluginOpenMailbox", e.OpenMailbox) &&
                    bindEntry(module, "PluginCloseMailbox", e.CloseMailbox) &&
                    bindEntry(module, "PluginMailboxPropertySupported", e.PropertySupported) &&
                    bindEntry(module, "PluginGetMailboxProperty", e.GetProperty) &&
                    bindEntry(module, "PluginSetMailboxProperty", e.SetProperty) &&
                    bindEntry(module, "PluginGetMailboxPassword", e.GetPassword) &&
                    bindEntry(module, "PluginSetMailboxPassword", e.SetPassword) &&
                    bindEntry(module, "PluginChangeMailboxPassword", e.ChangePassword) &&
                    bindEntry(module, "PluginValidMailboxPassword", e.ValidPassword);
    if (!complete)
        return false;
    bindEntry(module, "PluginAutoCreateMailbox", e.AutoCreate);
    bindEntry(module, "PluginAutoCreateMailboxPsw", e.AutoCreatePsw);
    bindEntry(module, "PluginOpenMailboxCreationContext", e.OpenCreationContext);
    bindEntry(module, "PluginGetNextNewMailbox", e.GetNextNewMailbox);
    bindEntry(module, "PluginCloseMailboxCreationContext", e.CloseCreationContext);
    bindEntry(module, "PluginEditMailboxPluginConfig", e.EditConfig);
    bindEntry(module, "PluginGetServerInfo", e.GetServerInfo);
    // Only the three together make a creation context.
    if (!e.OpenCreationContext || !e.GetNextNewMailbox || !e.CloseCreationContext) {
        e.OpenCreationContext = nullptr;
        e.GetNextNewMailbox = nullptr;
        e.CloseCreationContext = nullptr;
    }
    return true;
}

void fillInfo(const PluginEntry& entry, ServerHandle* server, MailboxPluginInfo* info) {
    pluginhost::describePlugin(entry, info);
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
}

} // namespace

PluginEntry* pluginList() {
    return g_plugins;
}

PluginEntry* findPlugin(DWORD number) {
    return pluginhost::findPlugin(g_plugins, number);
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
            // A missing, incomplete or refusing module is silently left out.
            for (int n = MAILBOX_PLUGIN_FIRST; n <= MAILBOX_PLUGIN_LAST; ++n)
                pluginhost::loadPlugin(MAILBOX_PLUGIN_FILE_FORMAT, n, bindEntries, g_plugins);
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
        pluginhost::unloadPlugins(g_plugins);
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
