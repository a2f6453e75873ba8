// Rosterplug3: the database membership plug-in (members are the rows of an SQL query).
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "membership_plugin.h"
#include "platform/boundary.h"
#include "plugins/lists/rosterplug3/database_list.h"
#include "plugins/lists/shared/list_entries.h"
#include "plugins/lists/shared/list_plugin.h"

namespace {

using mv::fail;

// Loads into a unique_ptr and releases it only on success, so a failed Load destroys the
// half-filled object and the caller gets nullptr with the error Load set. On success the raw
// pointer passes to the caller, and closeList or freeConfig must delete it. Both handle types
// share this path because both derive from DatabaseList.
template <typename T> T* loadObject(const char* listName, const char* domain, HKEY key) {
    auto object = std::make_unique<T>();
    if (!object->Load(listName, domain, key))
        return nullptr;
    return object.release();
}

} // namespace

extern "C" {

// A const object at namespace scope has internal linkage in C++. This extern declaration ahead of
// the definition gives the table external linkage, so it can be found by name.
extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {{listplugin::kNameStringId, "Database mail list"},
                                           {0, nullptr}};

} // extern "C"

// The plug-in's side of the entries (plugins/lists/shared/list_entries.h).
std::string ListMembershipConfig::value(const char* field) const {
    // Zero is a real setting and must stay apart from "not set": 0 reads as "0", while -1 reads as
    // "".
    auto timeout = [](int32_t value) { return value < 0 ? std::string() : std::to_string(value); };
    if (std::strcmp(field, "DataSourceName") == 0)
        return dataSourceName;
    if (std::strcmp(field, "DataSourceUser") == 0)
        return dataSourceUser;
    if (std::strcmp(field, "SqlStatement") == 0)
        return sqlStatement;
    if (std::strcmp(field, "LoginTimeout") == 0)
        return timeout(loginTimeout);
    if (std::strcmp(field, "QueryTimeout") == 0)
        return timeout(queryTimeout);
    return {}; // the password is never handed out
}

// The changed flag is raised only when a value really differs, so writing a page back untouched
// does not mark the list as edited. An unknown field name is ignored.
void ListMembershipConfig::setValue(const char* field, const std::string& value) {
    auto setText = [&](std::string& text) {
        if (value != text) {
            text = value;
            changed = true;
        }
    };
    auto setTimeout = [&](int32_t& timeout) {
        // Only a non-empty run of digits counts as a number: "30" gives 30, while "", "-5" and
        // "12a" give -1, not set.
        const bool digits =
            !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
        // A run of digits too long for the type makes strtoul answer ULONG_MAX. That is above
        // INT32_MAX, so it ends as -1 just as "2147483648" does.
        const unsigned long number = digits ? std::strtoul(value.c_str(), nullptr, 10) : 0;
        const int32_t next = digits && number <= INT32_MAX ? static_cast<int32_t>(number) : -1;
        if (next != timeout) {
            timeout = next;
            changed = true;
        }
    };
    if (std::strcmp(field, "DataSourceName") == 0)
        setText(dataSourceName);
    else if (std::strcmp(field, "DataSourceUser") == 0)
        setText(dataSourceUser);
    else if (std::strcmp(field, "SqlStatement") == 0)
        setText(sqlStatement);
    else if (std::strcmp(field, "LoginTimeout") == 0)
        setTimeout(loginTimeout);
    else if (std::strcmp(field, "QueryTimeout") == 0)
        setTimeout(queryTimeout);
    else if (std::strcmp(field, "DataSourcePass") == 0 && !value.empty() && value != password()) {
        // Reached only for a non-empty password that differs from the stored one. The page shows
        // the secret as blank, so a blank coming back has to mean "keep".
        SetPassword(value);
        changed = true;
    }
}

namespace listplugin::membership {

// 107 is the id of the configuration dialog. The two null entries are the start and stop hooks, as
// this plug-in needs no manager of its own.
const ListPluginTraits kTraits = {107, MemberAccessShow, MemberAccessHide, 2, nullptr, nullptr};

PluginList* openList(ServerHandle*, const char* listName, HKEY key, const char* domain) {
    return loadObject<PluginList>(listName, domain, key);
}

BOOL closeList(PluginList* list) {
    delete list;
    return TRUE;
}

// The cursor is reset before the read, so it stands at the first row even when the query fails.
// Each start runs the query again, which is how changes in the database reach the list.
BOOL startMembers(PluginList* list) {
    list->ResetCursor();
    return list->ReadRows() ? TRUE : FALSE;
}

BOOL nextMember(PluginList* list, char* buffer, DWORD* length) {
    return list->Next(buffer, length);
}

// Rewinds only. The rows stay in memory, so later membership tests are answered without another
// query.
BOOL closeMembers(PluginList* list) {
    list->ResetCursor();
    return TRUE;
}

// A failed read answers FALSE with the database error left in place.
BOOL isMember(PluginList* list, const char* address) {
    // The short circuit keeps Find from running when the rows could not be read.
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
    // The type is written after the text was delivered, so a buffer that is too small leaves the
    // caller's type untouched. A caller may pass null for it.
    if (type != nullptr)
        *type = REG_SZ;
    return TRUE;
}

// This entry is given no domain, so an empty one is passed.
ListMembershipConfig* loadConfig(ServerHandle*, const char* listName, HKEY key) {
    return loadObject<ListMembershipConfig>(listName, "", key);
}

// Save leaves the changed flag as it was, so configChanged still answers true afterwards.
BOOL saveConfig(const char*, HKEY key, ListMembershipConfig* config) {
    return config->Save(key) ? TRUE : FALSE;
}

void freeConfig(ListMembershipConfig* config) {
    delete config;
}

bool configChanged(const ListMembershipConfig* config) {
    return config->changed;
}

// The page lives in Rosterplug3ui; it sees the configuration as what it edits.
LRESULT editConfig(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // ConfigPageEdit is one of two bases, so its address need not equal the object's. The cast has
    // to be made here, while the full type is known, because an LPARAM carries no type. Only
    // WM_INITDIALOG brings the object in lParam; for other messages it passes through unchanged.
    if (message == WM_INITDIALOG)
        lParam = reinterpret_cast<LPARAM>(static_cast<listplugin::ConfigPageEdit*>(
            reinterpret_cast<ListMembershipConfig*>(lParam)));
    return listplugin::companionPage("Rosterplug3ui", window, message, wParam, lParam);
}

} // namespace listplugin::membership
