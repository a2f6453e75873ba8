// A membership plug-in for the manager's tests, steered by values of the list's "Members" key.
//
// List (REG_SZ): the members, separated by commas; written back at close when changed.
// OpenError (DWORD): PluginOpenList fails with that code and leaves an error text.
// CloseError (DWORD): PluginCloseList fails with that code.
// Lists whose names begin with "refuse" are refused at creation.
// Built as RostertestMinimal with the required entries only (its server info
// refuses a null server), as RostertestNoEntry without
// PluginCloseMemberEnumeration, and as RostertestBadVersion answering version 3.
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "membership_plugin.h"
#include "platform/boundary.h"
#include "rosterhub.h"

// State of one open list. It owns Key from PluginOpenList to PluginCloseList. Members is a copy in
// memory, Cursor indexes the next member to enumerate, and Changed decides whether List is written
// back.
struct PluginList {
    HKEY Key;
    std::vector<std::string> Members;
    size_t Cursor;
    bool Changed;
    DWORD CloseError;
};

// Settings object, separate from any open PluginList. Changed is raised by RostertestSetNote and
// lowered by a successful save.
struct ListMembershipConfig {
    std::string Note;
    BOOL Changed;
};

namespace {

using mv::fail;

// A missing value and a stored 0 both read as 0, which is why 0 means "no error" for OpenError and
// CloseError.
DWORD readDword(HKEY key, const char* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
        ERROR_SUCCESS)
        return 0;
    return value;
}

std::string readText(HKEY key, const char* name) {
    char buffer[1024] = "";
    // One byte is held back so that the zeroed buffer still ends the text when the stored value
    // has no NUL. A value longer than 1023 bytes fails the query and reads as empty, like a
    // missing one.
    DWORD size = sizeof buffer - 1;
    if (RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) !=
        ERROR_SUCCESS)
        return {};
    return buffer;
}

void writeText(HKEY key, const char* name, const std::string& text) {
    // The size counts the terminating NUL, as REG_SZ data does: "bob" is stored as 4 bytes.
    RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                  static_cast<DWORD>(text.size() + 1));
}

// Returns the index of the member, or -1. Add, remove, the membership check and both property
// entries search through here, so they all ignore case in the same way.
long find(const PluginList* list, const char* address) {
    for (size_t i = 0; i < list->Members.size(); ++i)
        if (strcasecmp(list->Members[i].c_str(), address) == 0)
            return static_cast<long>(i);
    return -1;
}

} // namespace

extern "C" {

// A const at this level has internal linkage in C++. Declaring it extern first makes the table
// visible outside the module.
extern const PluginStringEntry PluginStrings[];
// The entry with number 0 and a null text ends the table.
const PluginStringEntry PluginStrings[] = {{3, "Test list"}, {0, nullptr}};

BOOL InitMailingListPlugin(PluginInitBlock* block) {
    // The null test must come first, and the size test before any field is filled in. A block
    // larger than expected is accepted.
    if (block == nullptr || block->Size < PLUGIN_INIT_BLOCK_SIZE ||
        block->InterfaceTag != MV_PLUGIN_INTERFACE_TAG)
        return FALSE;
#ifdef ROSTERTEST_BAD_VERSION
    block->Version = 3;
#else
    block->Version = 2;
#endif
    // Number 3 is the "Test list" entry of PluginStrings, so the two must change together.
    block->NameStringId = 3;
    block->ConfigDialogId = 77;
    block->IconId = 5;
    block->Reserved = 9;
    return TRUE;
}

PluginList* PluginOpenList(ServerHandle*, const char*, HKEY key, const char*) {
    HKEY members = nullptr;
    // Full access is needed because PluginCloseList writes List through this same handle.
    LONG rc = RegOpenKeyEx(key, MEMBERSHIP_SETTINGS_KEY, 0, KEY_ALL_ACCESS, &members);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    // The failure path closes the key itself, as no PluginList exists yet to own it. The error
    // code is set last so that the calls before it cannot replace it.
    if (DWORD error = readDword(members, "OpenError")) {
        RegCloseKey(members);
        SetMailingListManagerErrorString("open refused");
        SetLastError(error);
        return nullptr;
    }
    // From here the list owns the key handle.
    auto* list = new PluginList{members, {}, 0, false, readDword(members, "CloseError")};
    std::string text = readText(members, "List");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            list->Members.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

// Except for null, the list is gone after this call whatever it returns; a caller that gets FALSE
// must not close it again.
BOOL PluginCloseList(PluginList* list) {
    if (list == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // An untouched list leaves List as it was. CloseError does not prevent the write, it only
    // changes the result.
    if (list->Changed) {
        std::string text;
        for (const auto& member : list->Members)
            text += (text.empty() ? "" : ",") + member;
        writeText(list->Key, "List", text);
    }
    // Copied out because the list is deleted before the result is chosen.
    DWORD error = list->CloseError;
    RegCloseKey(list->Key);
    delete list;
    return error != 0 ? fail(error) : TRUE;
}

BOOL PluginStartMemberEnumeration(PluginList* list) {
    // Rewinds to the first member, so an enumeration can be restarted at any time.
    list->Cursor = 0;
    return TRUE;
}

BOOL PluginFindNextMember(PluginList* list, char* buffer, DWORD* length) {
    if (list->Cursor >= list->Members.size())
        return fail(ERROR_NO_MORE_ITEMS);
    const std::string& member = list->Members[list->Cursor];
    // A short buffer gets the needed size with the NUL, 4 for "bob". The cursor stays put, so a
    // retry with more room returns the same member.
    if (*length < member.size() + 1) {
        *length = static_cast<DWORD>(member.size() + 1);
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, member.c_str(), member.size() + 1);
    *length = static_cast<DWORD>(member.size() + 1);
    // Moves on only after the member was copied; the length reported on success counts the NUL
    // too.
    ++list->Cursor;
    return TRUE;
}

#ifndef ROSTERTEST_NO_CLOSE_ENUMERATION
BOOL PluginCloseMemberEnumeration(PluginList* list) {
    // Puts the cursor behind the last member, where PluginFindNextMember answers
    // ERROR_NO_MORE_ITEMS.
    list->Cursor = list->Members.size();
    return TRUE;
}
#endif

BOOL PluginIsListMember(PluginList* list, const char* address) {
    // Not being a member is reported as FALSE with ERROR_FILE_NOT_FOUND, which sets it apart from
    // failures such as a refused open.
    return find(list, address) >= 0 ? TRUE : fail(ERROR_FILE_NOT_FOUND);
}

BOOL PluginGetMailingListServerInfo(ServerHandle* server, MailingListServerInfo* info) {
#ifdef ROSTERTEST_MINIMAL
    if (server == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
#else
    (void)server;
#endif
    info->MemberAccess = MemberAccessHide;
    info->CanCreate = 0;
    return TRUE;
}

#ifndef ROSTERTEST_MINIMAL
// The entries from here to the #endif are left out of the minimal build, so a manager using that
// build finds none of them.
void TermMailingListPlugin(void) {}

BOOL PluginAddListMember(PluginList* list, const char* address) {
    if (find(list, address) >= 0)
        return fail(ERROR_ALREADY_EXISTS);
    // Keeps the address in the case it was given. The change reaches the registry only when the
    // list is closed.
    list->Members.push_back(address);
    list->Changed = true;
    return TRUE;
}

BOOL PluginRemoveListMember(PluginList* list, const char* address) {
    long index = find(list, address);
    if (index < 0)
        return fail(ERROR_FILE_NOT_FOUND);
    list->Members.erase(list->Members.begin() + index);
    list->Changed = true;
    return TRUE;
}

BOOL PluginCreateList(ServerHandle*, const char* name, HKEY key, const char*) {
    // Only the first six letters count, in either case, so "Refused-1" is turned down as well.
    if (strncasecmp(name, "refuse", 6) == 0)
        return fail(ERROR_ACCESS_DENIED);
    HKEY members = nullptr;
    // Leaves an empty Members key behind, which PluginOpenList needs in order to succeed later.
    LONG rc = RegCreateKeyEx(key, MEMBERSHIP_SETTINGS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             &members, nullptr);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    RegCloseKey(members);
    return TRUE;
}

BOOL PluginDestroyList(ServerHandle*, const char*, HKEY key, const char*) {
    // Removes the key with List, Note and the steering values in it.
    RegDeleteTree(key, MEMBERSHIP_SETTINGS_KEY);
    return FALSE; // ignored by the manager
}

BOOL PluginGetMemberProperty(PluginList* list, const char* address, DWORD* type, const char* name,
                             void* buffer, DWORD* length) {
    // The property name is checked before the address, so an unknown property is
    // ERROR_NOT_SUPPORTED even for someone who is not a member.
    if (strcasecmp(name, "FullName") != 0)
        return fail(ERROR_NOT_SUPPORTED);
    if (find(list, address) < 0)
        return fail(ERROR_INVALID_ADDRESS);
    std::string text = std::string("Name of ") + address;
    if (*length < text.size() + 1) {
        *length = static_cast<DWORD>(text.size() + 1);
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *length = static_cast<DWORD>(text.size() + 1);
    // The type is optional and is written only on success.
    if (type != nullptr)
        *type = REG_SZ;
    return TRUE;
}

BOOL PluginSetMemberProperty(PluginList* list, const char* address, DWORD, const char*, const void*,
                             DWORD) {
    // Stores nothing: it only checks that the address is a member, so a value set here cannot be
    // read back.
    return find(list, address) >= 0 ? TRUE : fail(ERROR_INVALID_ADDRESS);
}

LRESULT PluginEditListConfig(HWND, UINT message, WPARAM, LPARAM) {
    return static_cast<LRESULT>(message) + 1;
}

ListMembershipConfig* PluginLoadListConfig(ServerHandle*, const char*, HKEY key) {
    HKEY members = nullptr;
    if (RegOpenKeyEx(key, MEMBERSHIP_SETTINGS_KEY, 0, KEY_READ, &members) != ERROR_SUCCESS)
        return nullptr;
    // Uses its own read-only handle, closed at once, so settings can be loaded without an open
    // PluginList. The caller holds the object until PluginFreeListConfig.
    auto* config = new ListMembershipConfig{readText(members, "Note"), FALSE};
    RegCloseKey(members);
    return config;
}

BOOL PluginSaveListConfig(const char*, HKEY key, ListMembershipConfig* config) {
    HKEY members = nullptr;
    LONG rc = RegCreateKeyEx(key, MEMBERSHIP_SETTINGS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             &members, nullptr);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    // Writes only Note and leaves List alone, so pending members have to be stored by
    // PluginCloseList.
    writeText(members, "Note", config->Note);
    RegCloseKey(members);
    // Not reached when the key cannot be opened, so a failed save still counts as changed.
    config->Changed = FALSE;
    return TRUE;
}

void PluginFreeListConfig(ListMembershipConfig* config) {
    // The object was allocated in this module and is deleted here too.
    delete config;
}

BOOL PluginChangedListConfig(ListMembershipConfig* config) {
    return config->Changed;
}
#endif

} // extern "C"

// The tests reach the configuration object through these (not part of the interface).
extern "C" void RostertestSetNote(ListMembershipConfig* config, const char* note) {
    // The text is copied, so the caller's string need not outlive the call. Setting the same note
    // again also marks the object as changed.
    config->Note = note;
    config->Changed = TRUE;
}
