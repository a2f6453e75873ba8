// Rosterplug3: the database membership plug-in (members are the rows of an SQL query).
#include <memory>
#include <new>

#include "membership_plugin.h"
#include "platform/boundary.h"
#include "plugins/lists/rosterplug3/database_list.h"
#include "plugins/lists/shared/list_plugin.h"

namespace {

using mv::fail;
using mv::failNull;
using mv::guard;

constexpr DWORD kConfigDialogId = 107;

template <typename T> T* loadObject(const char* listName, const char* domain, HKEY key) {
    return guard<T*>(nullptr, [&]() -> T* {
        if (listName == nullptr || listName[0] == '\0' || key == nullptr)
            return failNull<T>(ERROR_INVALID_PARAMETER);
        auto object = std::make_unique<T>();
        if (!object->Load(listName, domain, key))
            return nullptr;
        return object.release();
    });
}

} // namespace

extern "C" {

extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {{listplugin::kNameStringId, "Database mail list"},
                                           {0, nullptr}};

BOOL InitMailingListPlugin(PluginInitBlock* block) {
    if (!listplugin::initBlockAccepted(block))
        return fail(ERROR_INVALID_PARAMETER);
    listplugin::answerInitBlock(block);
    block->ConfigDialogId = kConfigDialogId;
    return TRUE;
}

BOOL PluginGetMailingListServerInfo(ServerHandle* server, MailingListServerInfo* info) {
    if (server == nullptr || info == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    DWORD format = 0;
    DWORD size = sizeof format;
    if (!GetMailServerProperty(server, nullptr, "RegistryFormatVersion", &format, &size, nullptr))
        format = 0;
    info->MemberAccess = IsLocalMachine(server) ? MemberAccessShow : MemberAccessHide;
    info->CanCreate = format > 1 ? 1 : 0;
    return TRUE;
}

BOOL PluginCreateList(ServerHandle*, const char*, HKEY key, const char*) {
    return listplugin::createSettings(key);
}

BOOL PluginDestroyList(ServerHandle*, const char*, HKEY key, const char*) {
    return listplugin::destroySettings(key);
}

PluginList* PluginOpenList(ServerHandle*, const char* listName, HKEY key, const char* domain) {
    return loadObject<PluginList>(listName, domain, key);
}

BOOL PluginCloseList(PluginList* list) {
    if (list == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    delete list;
    return TRUE;
}

BOOL PluginStartMemberEnumeration(PluginList* list) {
    if (list == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        list->ResetCursor();
        return list->ReadRows() ? TRUE : FALSE;
    });
}

BOOL PluginFindNextMember(PluginList* list, char* buffer, DWORD* length) {
    if (list == nullptr || buffer == nullptr || length == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return list->Next(buffer, length);
}

BOOL PluginCloseMemberEnumeration(PluginList* list) {
    if (list == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    list->ResetCursor();
    return TRUE;
}

BOOL PluginIsListMember(PluginList* list, const char* address) {
    if (list == nullptr || address == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (address[0] == '\0')
        return fail(ERROR_FILE_NOT_FOUND);
    // A failed read answers FALSE with the database error left in place.
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        return list->EnsureRows() && list->Find(address) != nullptr ? TRUE : FALSE;
    });
}

BOOL PluginGetMemberProperty(PluginList* list, const char* address, DWORD* type, const char* name,
                             void* buffer, DWORD* length) {
    if (!listplugin::memberPropertyReadable(list, address, name, buffer, length))
        return FALSE;
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (!list->EnsureRows())
            return FALSE;
        const rosterplug3::MemberRow* row = list->Find(address);
        if (row == nullptr)
            return fail(ERROR_INVALID_ADDRESS);
        if (!listplugin::answerText(row->FullName, buffer, length))
            return FALSE;
        if (type != nullptr)
            *type = REG_SZ;
        return TRUE;
    });
}

LRESULT PluginEditListConfig(HWND, UINT, WPARAM, LPARAM) {
    return listplugin::noConfigPage();
}

ListMembershipConfig* PluginLoadListConfig(ServerHandle*, const char* listName, HKEY key) {
    return loadObject<ListMembershipConfig>(listName, "", key);
}

BOOL PluginSaveListConfig(const char* listName, HKEY key, ListMembershipConfig* config) {
    if (listName == nullptr || listName[0] == '\0' || key == nullptr || config == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&] { return config->Save(key) ? TRUE : FALSE; });
}

void PluginFreeListConfig(ListMembershipConfig* config) {
    delete config;
}

BOOL PluginChangedListConfig(ListMembershipConfig* config) {
    if (config == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return config->changed ? TRUE : FALSE;
}

} // extern "C"
