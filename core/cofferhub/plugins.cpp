// The mailbox manager's start and stop, its store plug-ins and the per-thread error text.
#include "cofferhub_internal.h"

namespace cofferhub {
namespace {

// One set serves the whole process: InitMailboxManager fills it through start, TermMailboxManager
// empties it through stop, and the lookups and enumerations in between read from it.
pluginhost::PluginSet<PluginEntry> g_plugins;

// Each thread has its own text, so a message set with SetMailboxManagerErrorString can be read
// back only on the thread that set it.
thread_local pluginhost::ErrorText t_errorText;

using pluginhost::bindEntry;

// The store entries of a loaded module; false when a required one is missing.
bool bindEntries(void* module, PluginEntry& e) {
    // The chain stops at the first export that is missing, so later fields of e are then not bound
    // at all. The entry must not be used after a false return.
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
    // The results are ignored because these exports are optional. Code that uses one has to test
    // its pointer first, as fillInfo does with GetServerInfo and EditConfig.
    bindEntry(module, "PluginAutoCreateMailbox", e.AutoCreate);
    bindEntry(module, "PluginAutoCreateMailboxPsw", e.AutoCreatePsw);
    bindEntry(module, "PluginOpenMailboxCreationContext", e.OpenCreationContext);
    bindEntry(module, "PluginGetNextNewMailbox", e.GetNextNewMailbox);
    bindEntry(module, "PluginCloseMailboxCreationContext", e.CloseCreationContext);
    bindEntry(module, "PluginEditMailboxPluginConfig", e.EditConfig);
    bindEntry(module, "PluginGetServerInfo", e.GetServerInfo);
    // Only the three together make a creation context.
    if (!e.OpenCreationContext || !e.GetNextNewMailbox || !e.CloseCreationContext) {
        // Clearing the whole group when one is missing means a non-null OpenCreationContext
        // guarantees the other two. A module that exports only open and next ends up with none of
        // the three.
        e.OpenCreationContext = nullptr;
        e.GetNextNewMailbox = nullptr;
        e.CloseCreationContext = nullptr;
    }
    return true;
}

// Shared by the enumeration and GetMailboxPluginInfo, so both describe a plug-in in the same way.
// The server is needed because the plug-in may answer differently for each one.
void fillInfo(const PluginEntry& entry, ServerHandle* server, MailboxPluginInfo* info) {
    pluginhost::describePlugin(entry, info);
    // Creating and renaming count as possible unless the plug-in says otherwise: these ones stay
    // when GetServerInfo is not exported or returns failure.
    info->CanCreate = 1;
    info->CanRename = 1;
    if (entry.GetServerInfo != nullptr) {
        ServerInfoBlock block{};
        // The block is zeroed and carries its size before the call, so a field the plug-in leaves
        // alone reads as 0, which means "cannot".
        block.Size = SERVER_INFO_BLOCK_SIZE;
        if (entry.GetServerInfo(server, &block)) {
            info->CanCreate = block.CanCreate;
            info->CanRename = block.CanRename;
        }
    }
    info->CanConfigure = entry.EditConfig != nullptr ? 1 : 0;
}

// The store plug-ins: a store-less manager still starts, and a domain
// manager of another version fails it with no error of its own.
const pluginhost::PluginKind<PluginEntry> kStores = {
    MAILBOX_PLUGIN_FILE_FORMAT, MAILBOX_PLUGIN_FIRST, MAILBOX_PLUGIN_LAST, bindEntries, 0, false};

} // namespace

PluginEntry* pluginList() {
    return g_plugins.head();
}

// The result may be null for a number that no loaded plug-in has; callers must test it, as the
// configuration call below does.
PluginEntry* findPlugin(DWORD number) {
    return g_plugins.find(number);
}

} // namespace cofferhub

using namespace cofferhub;

extern "C" BOOL InitMailboxManager(ManagerInitBlock* block) {
    try {
        // Size and version must match exactly, and nothing is written to the block until both do.
        if (block == nullptr || block->Size != MANAGER_INIT_BLOCK_SIZE ||
            block->RequestedVersion != MANAGER_INTERFACE_VERSION)
            return fail(ERROR_INVALID_PARAMETER);
        block->Version = MANAGER_INTERFACE_VERSION;
        // The caller receives a pointer to the same rule table that SetMailboxProperty consults,
        // not a copy, and finds its end by the null Name.
        block->PropertyRules = kMailboxProperties;
        // A missing, incomplete or refusing module is silently left out.
        return g_plugins.start(kStores);
    } catch (...) {
        // No exception may cross the C interface, so whatever is thrown here is reported as lack
        // of memory.
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

extern "C" void TermMailboxManager(void) {
    g_plugins.stop();
}

extern "C" MailboxPluginEnumeration* StartMailboxPluginEnumeration(ServerHandle* server) {
    // The server is kept with the cursor because each later step passes it to fillInfo. The magic
    // value lets the next and close calls recognise the handle.
    return pluginhost::openCursor<MailboxPluginEnumeration>(g_plugins.head(), server,
                                                            MAILBOX_PLUGIN_ENUMERATION_MAGIC);
}

extern "C" BOOL FindNextMailboxPlugin(MailboxPluginEnumeration* enumeration,
                                      MailboxPluginInfo* info) {
    return pluginhost::nextPlugin(
        enumeration, MAILBOX_PLUGIN_ENUMERATION_MAGIC, info, MAILBOX_PLUGIN_INFO_SIZE,
        [](const PluginEntry& entry, ServerHandle* server, MailboxPluginInfo* out) {
            // fillInfo cannot fail, so the callback accepts every plug-in it is given.
            fillInfo(entry, server, out);
            return TRUE;
        });
}

extern "C" BOOL CloseMailboxPluginEnumeration(MailboxPluginEnumeration* enumeration) {
    return pluginhost::closeCursor(enumeration, MAILBOX_PLUGIN_ENUMERATION_MAGIC, kDeadMagic);
}

extern "C" BOOL GetMailboxPluginInfo(MailboxHandle* mailbox, MailboxPluginInfo* info) {
    // Unlike the start block, a structure larger than the known size is accepted; only a smaller
    // one is refused.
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
    // The reference holds the domain handle until the nested call has returned, since that call
    // still reads the name and server from it.
    DomainRef ref(handle);
    return EditMailboxPluginConfigByDomainHandle(parent, pluginNumber, handle);
}

extern "C" intptr_t EditMailboxPluginConfigByDomainHandle(HWND parent, DWORD pluginNumber,
                                                          DomainHandle* domain) {
    try {
        // The plug-in is given the name as the domain stores it, not the spelling the caller used
        // to open it.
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
    return pluginhost::pluginString(module, id, buffer, size);
}

extern "C" void SetMailboxManagerErrorString(const char* text) {
    t_errorText.set(text);
}

extern "C" BOOL GetMailboxManagerErrorString(char* buffer, DWORD* size) {
    return t_errorText.get(buffer, size, false);
}
