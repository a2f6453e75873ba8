// Rosterplug3: the database membership plug-in (members are the rows of an SQL query).
#include <memory>

#include "membership_plugin.h"
#include "platform/boundary.h"
#include "plugins/lists/rosterplug3/database_list.h"
#include "plugins/lists/shared/list_entries.h"
#include "plugins/lists/shared/list_plugin.h"

namespace {

using mv::fail;

template <typename T> T* loadObject(const char* listName, const char* domain, HKEY key) {
    auto object = std::make_unique<T>();
    if (!object->Load(listName, domain, key))
        return nullptr;
    return object.release();
}

} // namespace

extern "C" {

extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {{listplugin::kNameStringId, "Database mail list"},
                                           {0, nullptr}};

} // extern "C"

// The plug-in's side of the entries (plugins/lists/shared/list_entries.h).
namespace listplugin::membership {

const ListPluginTraits kTraits = {107, MemberAccessShow, MemberAccessHide, 2, nullptr, nullptr};

PluginList* openList(ServerHandle*, const char* listName, HKEY key, const char* domain) {
    return loadObject<PluginList>(listName, domain, key);
}

BOOL closeList(PluginList* list) {
    delete list;
    return TRUE;
}

BOOL startMembers(PluginList* list) {
    list->ResetCursor();
    return list->ReadRows() ? TRUE : FALSE;
}

BOOL nextMember(PluginList* list, char* buffer, DWORD* length) {
    return list->Next(buffer, length);
}

BOOL closeMembers(PluginList* list) {
    list->ResetCursor();
    return TRUE;
}

// A failed read answers FALSE with the database error left in place.
BOOL isMember(PluginList* list, const char* address) {
    return list->EnsureRows() && list->Find(address) != nullptr ? TRUE : FALSE;
}

BOOL getFullName(PluginList* list, const char* address, DWORD* type, void* buffer, DWORD* length) {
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
}

ListMembershipConfig* loadConfig(ServerHandle*, const char* listName, HKEY key) {
    return loadObject<ListMembershipConfig>(listName, "", key);
}

BOOL saveConfig(const char*, HKEY key, ListMembershipConfig* config) {
    return config->Save(key) ? TRUE : FALSE;
}

void freeConfig(ListMembershipConfig* config) {
    delete config;
}

bool configChanged(const ListMembershipConfig* config) {
    return config->changed;
}

LRESULT editConfig(HWND, UINT, WPARAM, LPARAM) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

} // namespace listplugin::membership
