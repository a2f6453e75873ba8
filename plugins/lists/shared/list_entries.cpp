// The exported entries every membership plug-in has: the checks, then the plug-in's own function.
#include <dlfcn.h>
#include <string>
#include <strings.h>

#include "helmhub.h"
#include "platform/boundary.h"
#include "platform/root.h"
#include "plugins/lists/shared/list_entries.h"
#include "plugins/lists/shared/list_plugin.h"

namespace {

namespace membership = listplugin::membership;
using mv::fail;
using mv::failNull;
using mv::guard;

// Checks the arguments of the C entries that the list manager calls, then passes the work to the
// plug-in's own functions in the membership namespace. Most calls run inside guard with the
// entry's failure result as fallback. Starting, server facts and the settings subkey are handled
// here from the plug-in's traits. A successful start leaves a flag that takeStart hands out once,
// which pairs it with one stop. companionPage connects the configuration entry to a separately
// loaded page module.
bool empty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

// A block this plug-in speaks: at least the known size and the interface's tag.
bool initBlockAccepted(const PluginInitBlock* block) {
    // The order matters: the tag is read only once the pointer and the size are known to be good.
    // A larger block is accepted, and only the known fields are filled.
    return block != nullptr && block->Size >= PLUGIN_INIT_BLOCK_SIZE &&
           block->InterfaceTag == MV_PLUGIN_INTERFACE_TAG;
}

// A start of the plug-in still to be stopped (the Term entry's).
bool g_started = false;

} // namespace

LRESULT listplugin::companionPage(const char* module, HWND window, UINT message, WPARAM wParam,
                                  LPARAM lParam) {
    // Loaded once, by absolute path from the plug-in folder only; the console
    // runs its pages on one thread.
    static void* loaded = nullptr;
    // Both statics outlive the call, so after the first successful load the module argument no
    // longer has any effect; a plug-in must always pass the same name.
    static PluginEditListConfigFn page = nullptr;
    // A failed load leaves this null, so the next message tries again. A module that loaded
    // without the function is kept and not looked up again.
    if (loaded == nullptr) {
        // For Rosterplug4ui this is the plug-in folder followed by /Rosterplug4ui.so, and the
        // function sought is Rosterplug4uiPage.
        std::string path = std::string(MvGetPluginDir()) + "/" + module + ".so";
        // RTLD_NOW makes a missing symbol fail here rather than in the middle of a page. The
        // module is never closed, as live pages hold handlers whose code lies in it.
        loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (loaded != nullptr)
            page = reinterpret_cast<PluginEditListConfigFn>(
                dlsym(loaded, (std::string(module) + "Page").c_str()));
    }
    // Covers both failures: no module, and a module without the page function.
    if (page == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    return page(window, message, wParam, lParam);
}

// Reads and clears the flag in one call, so a second call returns false and the same start cannot
// be stopped twice.
bool listplugin::takeStart() {
    bool started = g_started;
    g_started = false;
    return started;
}

extern "C" {

BOOL InitMailingListPlugin(PluginInitBlock* block) {
    if (!initBlockAccepted(block))
        return fail(ERROR_INVALID_PARAMETER);
    const listplugin::ListPluginTraits& traits = membership::kTraits;
    // A plug-in without a Start has nothing to stop, so the flag stays as it was and the entry
    // still succeeds.
    if (traits.Start != nullptr) {
        if (!guard<BOOL>(FALSE, traits.Start))
            return FALSE;
        // Set only after Start succeeded; a failed start leaves nothing for takeStart to report.
        g_started = true;
    }
    // The block is filled last, so a refused or failed start leaves the caller's fields untouched.
    block->Version = MV_PLUGIN_INTERFACE_VERSION;
    block->NameStringId = listplugin::kNameStringId;
    block->ConfigDialogId = traits.ConfigDialogId;
    block->IconId = 0;
    block->Reserved = 0;
    return TRUE;
}

BOOL PluginGetMailingListServerInfo(ServerHandle* server, MailingListServerInfo* info) {
    if (server == nullptr || info == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const listplugin::ListPluginTraits& traits = membership::kTraits;
    info->MemberAccess = traits.LocalAccess;
    // The machine is asked about only when the two access values differ, as otherwise the answer
    // could not change the result.
    if (traits.RemoteAccess != traits.LocalAccess && !IsLocalMachine(server))
        info->MemberAccess = traits.RemoteAccess;
    // Lists can be created only when the server's registry format is at least the one the
    // plug-in's traits name.
    info->CanCreate = listplugin::registryFormat(server) >= traits.CreatesFromFormat ? 1 : 0;
    return TRUE;
}

// A new list: its settings subkey, empty.
BOOL PluginCreateList(ServerHandle*, const char*, HKEY key, const char*) {
    HKEY settings = nullptr;
    LONG rc = listplugin::createSettingsKey(key, &settings);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    // Only the key's existence matters here; the handle is not needed any more.
    RegCloseKey(settings);
    return TRUE;
}

// A list going away: its settings subkey and all below it.
BOOL PluginDestroyList(ServerHandle*, const char*, HKEY key, const char*) {
    // Only the subkey goes; the list's own key is left to the caller. Any code but success is
    // passed on as the error, with no exception for a subkey that is not there.
    LONG rc = RegDeleteTree(key, MEMBERSHIP_SETTINGS_KEY);
    return rc == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(rc));
}

PluginList* PluginOpenList(ServerHandle* server, const char* listName, HKEY key,
                           const char* domain) {
    // The server is not checked here, so openList must cope with whatever it is given.
    if (empty(listName) || key == nullptr)
        return failNull<PluginList>(ERROR_INVALID_PARAMETER);
    return guard<PluginList*>(nullptr,
                              [&] { return membership::openList(server, listName, key, domain); });
}

BOOL PluginCloseList(PluginList* list) {
    if (list == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // Called without guard, so closeList must not throw: an exception would leave through a C
    // entry.
    return membership::closeList(list);
}

BOOL PluginIsListMember(PluginList* list, const char* address) {
    if (list == nullptr || address == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // An empty address is a question with the answer "no such member", unlike a null one, which is
    // a bad argument.
    if (address[0] == '\0')
        return fail(ERROR_FILE_NOT_FOUND);
    return guard<BOOL>(FALSE, [&] { return membership::isMember(list, address); });
}

BOOL PluginStartMemberEnumeration(PluginList* list) {
    if (list == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&] { return membership::startMembers(list); });
}

BOOL PluginFindNextMember(PluginList* list, char* buffer, DWORD* length) {
    if (list == nullptr || buffer == nullptr || length == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&] { return membership::nextMember(list, buffer, length); });
}

BOOL PluginCloseMemberEnumeration(PluginList* list) {
    if (list == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&] { return membership::closeMembers(list); });
}

// "FullName" is the one member property, a REG_SZ whose size counts its NUL.
BOOL PluginGetMemberProperty(PluginList* list, const char* address, DWORD* type, const char* name,
                             void* buffer, DWORD* length) {
    if (list == nullptr || empty(address) || empty(name) || buffer == nullptr || length == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // Refused before the plug-in is called, so getFullName need not look at the name.
    if (strcasecmp(name, "FullName") != 0)
        return fail(ERROR_NOT_SUPPORTED);
    return guard<BOOL>(
        FALSE, [&] { return membership::getFullName(list, address, type, buffer, length); });
}

LRESULT PluginEditListConfig(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Only WM_INITDIALOG needs lParam, because it carries the edit object there; other messages
    // may pass 0.
    if (window == nullptr || (message == WM_INITDIALOG && lParam == 0)) {
        // 0 is also an ordinary answer to a message, so only the last error tells a refusal apart.
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return guard<LRESULT>(0,
                          [&] { return membership::editConfig(window, message, wParam, lParam); });
}

// The object returned stays with the caller, to be given back through PluginFreeListConfig.
ListMembershipConfig* PluginLoadListConfig(ServerHandle* server, const char* listName, HKEY key) {
    if (empty(listName) || key == nullptr)
        return failNull<ListMembershipConfig>(ERROR_INVALID_PARAMETER);
    return guard<ListMembershipConfig*>(
        nullptr, [&] { return membership::loadConfig(server, listName, key); });
}

BOOL PluginSaveListConfig(const char* listName, HKEY key, ListMembershipConfig* config) {
    if (empty(listName) || key == nullptr || config == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&] { return membership::saveConfig(listName, key, config); });
}

void PluginFreeListConfig(ListMembershipConfig* config) {
    // Null is passed on unchecked and there is no guard, so freeConfig has to accept null and must
    // not throw.
    membership::freeConfig(config);
}

BOOL PluginChangedListConfig(ListMembershipConfig* config) {
    // FALSE also means "unchanged", so a caller can tell a missing configuration only by the last
    // error.
    if (config == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return membership::configChanged(config) ? TRUE : FALSE;
}

} // extern "C"
