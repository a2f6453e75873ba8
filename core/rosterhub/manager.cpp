// The mail-list manager's start and stop, its membership plug-ins and the per-thread error text.
#include <cstring>

#include "rosterhub_internal.h"

namespace rosterhub {
namespace {

// Filled by InitMailingListManager and given up by TermMailingListManager. Open list handles point
// to its entries through their Plugin field, so they have to be closed before the set is stopped.
pluginhost::PluginSet<PluginEntry> g_plugins;

// One text per thread: a message set by a failed AddMailingListMember can be read back only on the
// thread that made the call.
thread_local pluginhost::ErrorText t_errorText;

using pluginhost::bindEntry;

// The membership entries of a loaded module; false when a required one is missing.
bool bindEntries(void* module, PluginEntry& e) {
    // The chain stops at the first missing entry, which leaves the later pointers unbound, so an
    // entry that gave false must not be used.
    bool complete = bindEntry(module, "InitMailingListPlugin", e.Init) &&
                    bindEntry(module, "PluginOpenList", e.OpenList) &&
                    bindEntry(module, "PluginCloseList", e.CloseList) &&
                    bindEntry(module, "PluginStartMemberEnumeration", e.StartMemberEnumeration) &&
                    bindEntry(module, "PluginFindNextMember", e.FindNextMember) &&
                    bindEntry(module, "PluginCloseMemberEnumeration", e.CloseMemberEnumeration) &&
                    bindEntry(module, "PluginIsListMember", e.IsListMember) &&
                    bindEntry(module, "PluginGetMailingListServerInfo", e.GetServerInfo);
    if (!complete)
        return false;
    // From here on the entries are optional and the results are ignored. Code that calls one has
    // to test its pointer first, as AddMailingListMember does for AddMember before it answers
    // ERROR_NOT_SUPPORTED.
    bindEntry(module, "TermMailingListPlugin", e.Term);
    bindEntry(module, "PluginAddListMember", e.AddMember);
    bindEntry(module, "PluginRemoveListMember", e.RemoveMember);
    bindEntry(module, "PluginCreateList", e.CreateList);
    bindEntry(module, "PluginDestroyList", e.DestroyList);
    bindEntry(module, "PluginGetMemberProperty", e.GetMemberProperty);
    bindEntry(module, "PluginSetMemberProperty", e.SetMemberProperty);
    bindEntry(module, "PluginEditListConfig", e.EditConfig);
    bindEntry(module, "PluginLoadListConfig", e.LoadConfig);
    bindEntry(module, "PluginSaveListConfig", e.SaveConfig);
    bindEntry(module, "PluginFreeListConfig", e.FreeConfig);
    bindEntry(module, "PluginChangedListConfig", e.ChangedConfig);
    return true;
}

// The membership plug-ins: the manager is nothing without one, and a domain
// manager of another version is a revision mismatch.
const pluginhost::PluginKind<PluginEntry> kMembership = {
    MEMBERSHIP_PLUGIN_FILE_FORMAT, MEMBERSHIP_PLUGIN_FIRST,
    MEMBERSHIP_PLUGIN_LAST,        bindEntries,
    ERROR_REVISION_MISMATCH,       true};

} // namespace

// Each row holds a property's name, its registry type and a flag of 1 or 0. The row with the null
// name ends the table, so new rows go before it. InitMailingListManager hands out a pointer to the
// table, not a copy.
const PropertyRule kListProperties[] = {
    {"Disable", REG_DWORD, 1},
    {"BounceAction", REG_DWORD, 1},
    {"BouncesTo", REG_SZ, 1},
    {"Moderator", REG_SZ, 1},
    {"ModeratorControlJoin", REG_DWORD, 1},
    {"ModeratorControlLeave", REG_DWORD, 1},
    {"ModeratorControlContent", REG_DWORD, 1},
    {"NotifyOnNewMember", REG_DWORD, 1},
    {"NotifyOnMemberLeave", REG_DWORD, 1},
    {"WhoCanSend", REG_DWORD, 1},
    {"ReplyToList", REG_DWORD, 1},
    {"Password", REG_SZ, 1},
    {"Domain", REG_SZ, 1},
    {"MessageHeaderDirectives", REG_SZ, 1},
    {"MessageFooterDirectives", REG_SZ, 1},
    {"WelcomeMessageDirectives", REG_SZ, 1},
    {"GoodbyeMessageDirectives", REG_SZ, 1},
    {"HelpMessageDirectives", REG_SZ, 1},
    {"WelcomeMessageSubject", REG_SZ, 1},
    {"GoodbyeMessageSubject", REG_SZ, 1},
    {"HelpMessageSubject", REG_SZ, 1},
    {"Trusted", REG_DWORD, 1},
    {"MaxMessageSize", REG_DWORD, 1},
    {"CommandLine", REG_SZ, 1},
    {"RequestCommandLine", REG_SZ, 1},
    {"DigestFrequency", REG_SZ, 1},
    {"DigestSubject", REG_SZ, 1},
    {"DigestContents", REG_DWORD, 1},
    {"DigestMessageNo", REG_DWORD, 1},
    {"HeaderScript", REG_SZ, 1},
    {"LocalLanguageJournal", REG_DWORD, 1},
    {"LogRequestCommands", REG_DWORD, 1},
    {"NoMultipleCommands", REG_DWORD, 1},
    {"IgnoreMessagesFrom", REG_SZ, 1},
    {"IgnoreCommandsFrom", REG_SZ, 1},
    {"EnableReview", REG_DWORD, 1},
    {"EnableExtendedCommands", REG_DWORD, 1},
    {"UserJoinAllowed", REG_DWORD, 0},
    {"UserLeaveAllowed", REG_DWORD, 0},
    {"ListName", REG_SZ, 0},
    {"ListDomain", REG_SZ, 0},
    {"ListDomain2", REG_SZ, 0},
    {"ListDir", REG_SZ, 0},
    {"RequestDir", REG_SZ, 0},
    {nullptr, 0, 0},
};

// Gives null when no loaded plug-in has this number, a case that callers have to handle. The
// pointer refers to the set's own entry and is not the caller's to free.
PluginEntry* findPlugin(DWORD number) {
    return g_plugins.find(number);
}

BOOL fillPluginInfo(const PluginEntry& entry, ServerHandle* server, MembershipPluginInfo* info) {
    // The caller fills in Size beforehand. It is checked before anything is written, because a
    // structure of another size has another layout.
    if (info->Size != MEMBERSHIP_PLUGIN_INFO_SIZE)
        return fail(ERROR_INVALID_PARAMETER);
    pluginhost::describePlugin(entry, info);
    // These defaults stay in place when the plug-in cannot answer for this server, and the call
    // still succeeds.
    info->MemberAccess = 1;
    info->CanCreate = 1;
    MailingListServerInfo answer{};
    if (entry.GetServerInfo(server, &answer)) {
        info->MemberAccess = answer.MemberAccess;
        info->CanCreate = answer.CanCreate;
    }
    return TRUE;
}

// The least a name needs to stand for exactly one registry key below its parent. With a backslash,
// "a\b" would mean key b inside key a.
bool validListName(const char* name) {
    return name != nullptr && name[0] != '\0' && name[0] != '~' &&
           std::strchr(name, '\\') == nullptr;
}

// Adds stricter rules to those of validListName for names that are created or opened normally. The
// ban on a leading dot also covers "." and "..".
bool safeListName(const char* name) {
    if (!validListName(name) || name[0] == '.')
        return false;
    size_t length = 0;
    for (const char* p = name; *p != '\0'; ++p, ++length) {
        // Where plain char is signed, a byte such as 0xE9 would be negative and fall under the
        // test for values below 0x20. As unsigned it is 233 and passes.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c < 0x20 || c == 0x7F)
            return false;
    }
    // The maximum itself is allowed. The buffer in countLists relies on this bound and adds one
    // byte for the NUL.
    return length <= MAILING_LIST_NAME_MAX;
}

// The value is assigned only on success. On failure the last error is left as GetDomainProperty
// set it, and callers pass it on unchanged.
bool domainText(DomainHandle* domain, const char* name, std::string& value) {
    char buffer[MV_PATH_SIZE + MV_DOMAIN_NAME_SIZE] = "";
    DWORD size = sizeof buffer;
    if (!GetDomainProperty(domain, name, buffer, &size, nullptr))
        return false;
    // The search for the end is bounded by the buffer, so a value that fills it without a NUL is
    // not read past its end.
    value.assign(buffer, strnlen(buffer, sizeof buffer));
    return true;
}

// With "D1" and "Lists" this gives "D1\Lists". With an empty key name it gives just "Lists",
// because a leading backslash would not form a valid subkey path.
std::string listParentPath(const std::string& regKeyName, const char* parent) {
    return regKeyName.empty() ? std::string(parent) : regKeyName + "\\" + parent;
}

} // namespace rosterhub

using namespace rosterhub;

extern "C" BOOL InitMailingListManager(ManagerInitBlock* block) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        // Size and version must match exactly, and both are tested before the block is written to.
        if (block == nullptr || block->Size != MANAGER_INIT_BLOCK_SIZE ||
            block->RequestedVersion != MANAGER_INTERFACE_VERSION)
            return fail(ERROR_INVALID_PARAMETER);
        block->Version = MANAGER_INTERFACE_VERSION;
        block->PropertyRules = kListProperties;
        // A missing, incomplete or refusing module is silently left out.
        return g_plugins.start(kMembership);
    });
}

// List handles and plug-in enumerations must not be used after this, as both lead into the stopped
// set.
extern "C" void TermMailingListManager(void) {
    g_plugins.stop();
}

extern "C" void SetMailingListManagerErrorString(const char* text) {
    t_errorText.set(text);
}

extern "C" BOOL GetMailingListManagerErrorString(char* buffer, DWORD* length) {
    // No text is an empty answer that needs no buffer; a text needs one.
    return t_errorText.get(buffer, length, true);
}

// The cursor starts at the head of the loaded plug-ins and has to be given back through
// CloseMembershipPluginEnumeration.
extern "C" MembershipPluginEnumeration* StartMembershipPluginEnumeration(ServerHandle* server) {
    return pluginhost::openCursor<MembershipPluginEnumeration>(g_plugins.head(), server,
                                                               MEMBERSHIP_PLUGIN_ENUMERATION_MAGIC);
}

extern "C" BOOL FindNextMembershipPlugin(MembershipPluginEnumeration* enumeration,
                                         MembershipPluginInfo* info) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        // fillPluginInfo does the work for each plug-in and repeats the check of the caller's
        // Size.
        return pluginhost::nextPlugin(enumeration, MEMBERSHIP_PLUGIN_ENUMERATION_MAGIC, info,
                                      MEMBERSHIP_PLUGIN_INFO_SIZE, fillPluginInfo);
    });
}

extern "C" BOOL CloseMembershipPluginEnumeration(MembershipPluginEnumeration* enumeration) {
    return pluginhost::closeCursor(enumeration, MEMBERSHIP_PLUGIN_ENUMERATION_MAGIC, kDeadMagic);
}
