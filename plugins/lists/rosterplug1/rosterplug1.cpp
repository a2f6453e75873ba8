// Rosterplug1: a list's members are the user accounts of an operating-system group.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <strings.h>

#include "basekit.h"
#include "helmhub.h"
#include "membership_plugin.h"
#include "platform/boundary.h"
#include "plugins/lists/shared/list_plugin.h"

namespace {

using mv::fail;
using mv::failNull;
using mv::guard;

constexpr size_t kGroupSize = 261;
constexpr size_t kLocalPartSize = 256;

bool g_accountsStarted = false; // this plug-in holds one start of the accounts module

DWORD registryFormat(ServerHandle* server) {
    DWORD format = 0;
    DWORD size = sizeof format;
    if (!server ||
        !GetMailServerProperty(server, nullptr, "RegistryFormatVersion", &format, &size, nullptr))
        return 0;
    return format;
}

} // namespace

struct ListMembershipConfig {
    ServerHandle* Server = nullptr;
    DWORD RegistryFormatVersion = 0;
    std::string Group;
    bool DomainGroup = false;
    BOOL Changed = FALSE;
};

struct PluginList {
    ListMembershipConfig Settings;
    std::string Domain; // the list's stored domain, "" for the default domain
    LanMemberIterator* Members = nullptr;
    bool Iterating = false;          // an enumeration is under way (Members may still be NULL)
    std::optional<std::string> Kept; // the member that did not fit the caller's buffer

    ~PluginList() { release(); }
    void release() {
        if (Members) {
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

void loadSettings(ServerHandle* server, const char* listName, HKEY listKey,
                  ListMembershipConfig& settings) {
    settings.Server = server;
    settings.RegistryFormatVersion = registryFormat(server);
    settings.Group = listName;
    settings.DomainGroup = false;
    mv::RegKey members;
    if (!listKey ||
        RegOpenKeyEx(listKey, MEMBERSHIP_SETTINGS_KEY, 0, KEY_READ, members.out()) != ERROR_SUCCESS)
        return;
    char group[kGroupSize] = {};
    DWORD size = sizeof group - 1;
    DWORD type = 0;
    if (RegQueryValueEx(members.get(), "Group", nullptr, &type, reinterpret_cast<BYTE*>(group),
                        &size) == ERROR_SUCCESS &&
        type == REG_SZ && group[0])
        settings.Group = group;
    if (settings.RegistryFormatVersion > 2) {
        DWORD value = 0;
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
    if (strcasecmp(domain, list->Domain.c_str()) != 0 || local[0] == '\0')
        return std::nullopt;
    return std::string(local);
}

BOOL answerMember(PluginList* list, const std::string& member, char* buffer, DWORD* length) {
    if (!listplugin::answerText(member, buffer, length)) {
        list->Kept = member; // asked again with a bigger buffer
        return FALSE;
    }
    list->Kept.reset();
    return TRUE;
}

BOOL findNext(PluginList* list, char* buffer, DWORD* length) {
    if (list->Kept)
        return answerMember(list, *list->Kept, buffer, length);
    const ListMembershipConfig& s = list->Settings;
    char name[kGroupSize] = "";
    LanMemberIterator* next =
        s.DomainGroup
            ? DomainGroupMemberEnum(list->Members, s.Server, s.Group.c_str(), name, sizeof name)
            : LocalGroupMemberEnum(list->Members, s.Server, s.Group.c_str(), TRUE, name,
                                   sizeof name);
    list->Members = next;
    list->Iterating = next != nullptr;
    if (!next) {
        // The end, or a group that cannot be read: either way no more members.
        return fail(ERROR_NO_MORE_ITEMS);
    }
    std::string member = name;
    if (!list->Domain.empty())
        member += "@" + list->Domain;
    return answerMember(list, member, buffer, length);
}

} // namespace

extern "C" {

extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {{listplugin::kNameStringId, "NT group mail list"},
                                           {0, nullptr}};

BOOL InitMailingListPlugin(PluginInitBlock* block) {
    if (!listplugin::initBlockAccepted(block))
        return FALSE;
    listplugin::answerInitBlock(block);
    if (!InitMsccLanModule())
        return FALSE;
    g_accountsStarted = true;
    return TRUE;
}

void TermMailingListPlugin(void) {
    if (g_accountsStarted) {
        g_accountsStarted = false;
        TermMsccLanModule();
    }
}

BOOL PluginGetMailingListServerInfo(ServerHandle*, MailingListServerInfo* info) {
    if (info == nullptr)
        return FALSE;
    info->MemberAccess = MemberAccessShow;
    info->CanCreate = 1;
    return TRUE;
}

BOOL PluginCreateList(ServerHandle*, const char*, HKEY key, const char*) {
    return listplugin::createSettings(key);
}

BOOL PluginDestroyList(ServerHandle*, const char*, HKEY key, const char*) {
    return listplugin::destroySettings(key);
}

PluginList* PluginOpenList(ServerHandle* server, const char* listName, HKEY key,
                           const char* domain) {
    return guard<PluginList*>(nullptr, [&]() -> PluginList* {
        if (listName == nullptr || listName[0] == '\0')
            return nullptr;
        auto list = std::make_unique<PluginList>();
        loadSettings(server, listName, key, list->Settings);
        list->Domain = domain ? domain : "";
        return list.release();
    });
}

BOOL PluginCloseList(PluginList* list) {
    if (list == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    delete list;
    return TRUE;
}

BOOL PluginIsListMember(PluginList* list, const char* address) {
    if (list == nullptr || address == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (address[0] == '\0')
        return fail(ERROR_FILE_NOT_FOUND);
    return guard<BOOL>(FALSE, [&] {
        const auto account = accountOf(list, address);
        if (!account)
            return fail(ERROR_FILE_NOT_FOUND);
        const ListMembershipConfig& s = list->Settings;
        return s.DomainGroup ? IsMemberOfDomainGroup(s.Server, account->c_str(), s.Group.c_str())
                             : IsMemberOfLocalGroup(s.Server, account->c_str(), s.Group.c_str());
    });
}

BOOL PluginStartMemberEnumeration(PluginList* list) {
    if (list == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    list->release();
    return TRUE;
}

BOOL PluginFindNextMember(PluginList* list, char* buffer, DWORD* length) {
    if (list == nullptr || buffer == nullptr || length == nullptr)
        return FALSE;
    return guard<BOOL>(FALSE, [&] { return findNext(list, buffer, length); });
}

BOOL PluginCloseMemberEnumeration(PluginList* list) {
    if (list == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (!list->Iterating)
        return fail(ERROR_INVALID_FUNCTION);
    list->release();
    return TRUE;
}

BOOL PluginGetMemberProperty(PluginList* list, const char* address, DWORD* type, const char* name,
                             void* buffer, DWORD* length) {
    if (!listplugin::memberPropertyReadable(list, address, name, buffer, length))
        return FALSE;
    return guard<BOOL>(FALSE, [&] {
        // "alice@D" of a list of D is the account alice.
        const std::string account = accountOf(list, address).value_or(address);
        if (type)
            *type = REG_SZ;
        if (GetUserFullName(list->Settings.Server, account.c_str(), static_cast<char*>(buffer),
                            length))
            return TRUE;
        const DWORD error = GetLastError();
        return fail(error == NERR_UserNotFound ? ERROR_INVALID_ADDRESS : error);
    });
}

BOOL PluginSetMemberProperty(PluginList* list, const char* address, DWORD type, const char* name,
                             const void* data, DWORD size) {
    if (!listplugin::memberPropertyWritable(list, address, type, name, data, size))
        return FALSE;
    return guard<BOOL>(FALSE, [&] {
        const std::string account = accountOf(list, address).value_or(address);
        return SetUserFullName(list->Settings.Server, account.c_str(),
                               static_cast<const char*>(data));
    });
}

ListMembershipConfig* PluginLoadListConfig(ServerHandle* server, const char* listName, HKEY key) {
    return guard<ListMembershipConfig*>(nullptr, [&]() -> ListMembershipConfig* {
        if (listName == nullptr || listName[0] == '\0')
            return nullptr;
        auto config = std::make_unique<ListMembershipConfig>();
        loadSettings(server, listName, key, *config);
        return config.release();
    });
}

BOOL PluginSaveListConfig(const char* listName, HKEY key, ListMembershipConfig* config) {
    if (listName == nullptr || listName[0] == '\0' || config == nullptr || key == nullptr)
        return FALSE;
    HKEY members = nullptr;
    LONG rc = listplugin::createSettingsKey(key, &members);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    mv::RegKey hold;
    *hold.out() = members;
    rc = RegSetValueEx(members, "Group", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(config->Group.c_str()),
                       static_cast<DWORD>(config->Group.size() + 1));
    if (rc == ERROR_SUCCESS && config->RegistryFormatVersion > 2) {
        const DWORD value = config->DomainGroup ? 1 : 0;
        rc = RegSetValueEx(members, "GroupType", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    config->Changed = FALSE;
    return TRUE;
}

void PluginFreeListConfig(ListMembershipConfig* config) {
    delete config;
}

BOOL PluginChangedListConfig(ListMembershipConfig* config) {
    return config != nullptr && config->Changed;
}

LRESULT PluginEditListConfig(HWND, UINT, WPARAM, LPARAM) {
    return listplugin::noConfigPage();
}

} // extern "C"
