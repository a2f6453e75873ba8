// Rosterplug1: a list's members are the user accounts of an operating-system group.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

#include "basekit.h"
#include "helmhub.h"
#include "membership_plugin.h"
#include "platform/boundary.h"
#include "plugins/lists/shared/list_entries.h"
#include "plugins/lists/shared/list_plugin.h"
#include "plugins/lists/shared/config_page_edit.h"

namespace {

using mv::fail;

// Presents a local or domain group as a mailing list, its accounts written as addresses of the
// list's domain. openList reads the settings from the list's registry key; startMembers and
// nextMember then walk the group with an iterator kept in the list, while isMember asks about one
// account directly. loadConfig and saveConfig carry the same settings to and from the
// configuration page, which edits them by field name. What openList and loadConfig return belongs
// to the caller until closeList or freeConfig.
constexpr size_t kGroupSize = 261;
constexpr size_t kLocalPartSize = 256;

} // namespace

// Fields of the page: "Group", "GroupType" ("1" for a domain group); choices
// "LocalGroups" and "DomainGroups".
struct ListMembershipConfig final : listplugin::ConfigPageEdit {
    // Set by loadSettings and passed on to the group and account calls; nothing here closes it.
    ServerHandle* Server = nullptr;
    DWORD RegistryFormatVersion = 0;
    std::string Group;
    bool DomainGroup = false;
    BOOL Changed = FALSE;

    std::string value(const char* field) const override {
        if (std::strcmp(field, "Group") == 0)
            return Group;
        if (std::strcmp(field, "GroupType") == 0)
            return DomainGroup ? "1" : "0";
        return {};
    }
    void setValue(const char* field, const std::string& value) override {
        // An empty group name is ignored, and a value equal to the present one leaves Changed as
        // it is.
        if (std::strcmp(field, "Group") == 0 && !value.empty() && value != Group) {
            Group = value;
            Changed = TRUE;
        } else if (std::strcmp(field, "GroupType") == 0 && (value == "1") != DomainGroup) {
            DomainGroup = value == "1";
            Changed = TRUE;
        }
    }
    std::vector<std::string> choices(const char* field) const override {
        // Any field other than "DomainGroups" gets the local groups.
        const bool domain = std::strcmp(field, "DomainGroups") == 0;
        std::vector<std::string> names;
        char name[kGroupSize] = "";
        LanUserIterator* at = nullptr;
        // The iterator starts as null, is handed back on each round and comes back null at the
        // end. The name buffer is reused, so each name is copied out.
        while ((at = domain ? DomainGroupEnum(at, Server, name, sizeof name)
                            : LocalGroupEnum(at, Server, name, sizeof name)) != nullptr)
            names.emplace_back(name);
        return names;
    }
    DWORD formatVersion() const override { return RegistryFormatVersion; }
};

// An open list: its settings, its domain and the state of one walk through the members. The
// destructor ends a walk still open, so deleting the list is enough.
struct PluginList {
    ListMembershipConfig Settings;
    std::string Domain; // the list's stored domain, "" for the default domain
    LanMemberIterator* Members = nullptr;
    bool Iterating = false; // an enumeration is under way (Members may still be NULL)
    listplugin::KeptMember Kept;

    ~PluginList() { release(); }
    void release() {
        if (Members) {
            // The iterator has to be closed by the same kind of call that made it, so DomainGroup
            // must not change while Members is set.
            if (Settings.DomainGroup)
                CloseDomainGroupMemberEnum(Members);
            else
                CloseLocalGroupMemberEnum(Members);
        }
        Members = nullptr;
        Iterating = false;
        Kept.reset();
    }
};

namespace {

// Sets the defaults first, a local group with the list's own name, so a missing key or value just
// leaves them standing: a list "staff" without settings uses the local group "staff".
void loadSettings(ServerHandle* server, const char* listName, HKEY listKey,
                  ListMembershipConfig& settings) {
    settings.Server = server;
    settings.RegistryFormatVersion = listplugin::registryFormat(server);
    settings.Group = listName;
    settings.DomainGroup = false;
    mv::RegKey members;
    if (!listKey ||
        RegOpenKeyEx(listKey, MEMBERSHIP_SETTINGS_KEY, 0, KEY_READ, members.out()) != ERROR_SUCCESS)
        return;
    char group[kGroupSize] = {};
    // One of the 261 zeroed bytes is held back from the query, so the text is terminated even if
    // the stored value has no NUL.
    DWORD size = sizeof group - 1;
    DWORD type = 0;
    if (RegQueryValueEx(members.get(), "Group", nullptr, &type, reinterpret_cast<BYTE*>(group),
                        &size) == ERROR_SUCCESS &&
        type == REG_SZ && group[0])
        settings.Group = group;
    // The group type is read from format 3 upwards only; with an older format the group stays
    // local. saveConfig keeps to the same limit.
    if (settings.RegistryFormatVersion > 2) {
        DWORD value = 0;
        // The query above wrote its own length into size, so it is set again for the DWORD.
        size = sizeof value;
        if (RegQueryValueEx(members.get(), "GroupType", nullptr, &type,
                            reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
            type == REG_DWORD)
            settings.DomainGroup = value != 0;
    }
}

// The account an address of this list names: the local part when the
// address is of the list's own domain (or bare in the default domain).
std::optional<std::string> accountOf(const PluginList* list, const char* address) {
    char local[kLocalPartSize] = "";
    char domain[MV_PATH_SIZE] = "";
    SplitAddress(address, local, sizeof local, domain, sizeof domain);
    // Domains compare without regard to case: in a list of "D", "alice@d" gives alice, while
    // "alice@E" gives nothing. An empty local part gives nothing either.
    if (strcasecmp(domain, list->Domain.c_str()) != 0 || local[0] == '\0')
        return std::nullopt;
    return std::string(local);
}

BOOL findNext(PluginList* list, char* buffer, DWORD* length) {
    // A member still held is answered again before the iterator moves; otherwise it would be
    // passed over.
    if (list->Kept.held())
        return list->Kept.answerAgain(buffer, length);
    const ListMembershipConfig& s = list->Settings;
    char name[kGroupSize] = "";
    LanMemberIterator* next =
        s.DomainGroup
            ? DomainGroupMemberEnum(list->Members, s.Server, s.Group.c_str(), name, sizeof name)
            : LocalGroupMemberEnum(list->Members, s.Server, s.Group.c_str(), TRUE, name,
                                   sizeof name);
    // The returned iterator replaces the old one even when it is null, so release does not close
    // an iterator that the enumeration has already finished with.
    list->Members = next;
    list->Iterating = next != nullptr;
    if (!next) {
        // The end, or a group that cannot be read: either way no more members.
        return fail(ERROR_NO_MORE_ITEMS);
    }
    // The reverse of accountOf: account alice becomes "alice@D" in a list of D and stays "alice"
    // in the default domain.
    std::string member = name;
    if (!list->Domain.empty())
        member += "@" + list->Domain;
    return list->Kept.answer(member, buffer, length);
}

void stopAccounts() {
    TermMsccLanModule();
}

} // namespace

extern "C" {

// A const object in C++ is private to its source file unless declared extern first; this
// declaration makes the table visible by name. Its size is not part of the declaration, so the row
// with a null text marks the end.
extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {{listplugin::kNameStringId, "System group mail list"},
                                           {0, nullptr}};

} // extern "C"

// The plug-in's side of the entries (plugins/lists/shared/list_entries.h).
namespace listplugin::membership {

// The accounts module is held from init to term.
const ListPluginTraits kTraits = {1000, MemberAccessShow,  MemberAccessShow,
                                  0,    InitMsccLanModule, stopAccounts};

PluginList* openList(ServerHandle* server, const char* listName, HKEY key, const char* domain) {
    // Held by a unique_ptr until everything is filled in, so an exception on the way frees the
    // list; after release() the caller owns it and closeList deletes it.
    auto list = std::make_unique<PluginList>();
    loadSettings(server, listName, key, list->Settings);
    list->Domain = domain ? domain : "";
    return list.release();
}

BOOL closeList(PluginList* list) {
    delete list;
    return TRUE;
}

BOOL isMember(PluginList* list, const char* address) {
    // An address of another domain is turned down here without asking the group, even if an
    // account with the same local part is in it.
    const auto account = accountOf(list, address);
    if (!account)
        return fail(ERROR_FILE_NOT_FOUND);
    const ListMembershipConfig& s = list->Settings;
    return s.DomainGroup ? IsMemberOfDomainGroup(s.Server, account->c_str(), s.Group.c_str())
                         : IsMemberOfLocalGroup(s.Server, account->c_str(), s.Group.c_str());
}

// Drops the iterator and any held member, so the following nextMember call begins with the group's
// first account.
BOOL startMembers(PluginList* list) {
    list->release();
    return TRUE;
}

BOOL nextMember(PluginList* list, char* buffer, DWORD* length) {
    return findNext(list, buffer, length);
}

BOOL closeMembers(PluginList* list) {
    if (!list->Iterating)
        return fail(ERROR_INVALID_FUNCTION);
    list->release();
    return TRUE;
}

BOOL getFullName(PluginList* list, const char* address, DWORD* type, void* buffer, DWORD* length) {
    // "alice@D" of a list of D is the account alice.
    const std::string account = accountOf(list, address).value_or(address);
    // The type is optional and is set before the lookup, so it is filled in even when the call
    // then fails.
    if (type)
        *type = REG_SZ;
    if (GetUserFullName(list->Settings.Server, account.c_str(), static_cast<char*>(buffer), length))
        return TRUE;
    // An unknown account is reported as ERROR_INVALID_ADDRESS; other codes pass through unchanged.
    const DWORD error = GetLastError();
    return fail(error == NERR_UserNotFound ? ERROR_INVALID_ADDRESS : error);
}

BOOL setFullName(PluginList* list, const char* address, const char* text, DWORD) {
    // As in getFullName, an address that is not of this list's domain is used whole as the account
    // name.
    const std::string account = accountOf(list, address).value_or(address);
    return SetUserFullName(list->Settings.Server, account.c_str(), text);
}

ListMembershipConfig* loadConfig(ServerHandle* server, const char* listName, HKEY key) {
    auto config = std::make_unique<ListMembershipConfig>();
    loadSettings(server, listName, key, *config);
    return config.release();
}

BOOL saveConfig(const char*, HKEY key, ListMembershipConfig* config) {
    return listplugin::saveSettings(key, config->Changed, [&](HKEY members) {
        // The size counts the terminating NUL, as REG_SZ requires: "staff" is stored as 6 bytes.
        LONG rc = RegSetValueEx(members, "Group", 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(config->Group.c_str()),
                                static_cast<DWORD>(config->Group.size() + 1));
        // The type is written only after the group went in, and the first failing code is what
        // saveSettings gets back.
        if (rc == ERROR_SUCCESS && config->RegistryFormatVersion > 2) {
            const DWORD value = config->DomainGroup ? 1 : 0;
            rc = RegSetValueEx(members, "GroupType", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&value), sizeof value);
        }
        return rc;
    });
}

void freeConfig(ListMembershipConfig* config) {
    delete config;
}

bool configChanged(const ListMembershipConfig* config) {
    return config->Changed;
}

// The page lives in Rosterplug1ui; it sees the configuration as what it edits.
LRESULT editConfig(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Only WM_INITDIALOG carries the configuration in lParam; with other messages it must pass
    // untouched. The pointer is converted to its base class before it becomes a number again,
    // because the page reads it back as a ConfigPageEdit and the two addresses need not be equal.
    if (message == WM_INITDIALOG)
        lParam = reinterpret_cast<LPARAM>(static_cast<listplugin::ConfigPageEdit*>(
            reinterpret_cast<ListMembershipConfig*>(lParam)));
    return listplugin::companionPage("Rosterplug1ui", window, message, wParam, lParam);
}

} // namespace listplugin::membership
