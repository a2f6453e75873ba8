// The web management permissions: their names, their scope, the plug-in lists.
#include "admin/helmpanes/model/web_permissions.h"

#include "admin/helmpanes/model/press.h"
#include "cofferhub.h"
#include "platform/boundary.h"
#include "rosterhub.h"

namespace helmpanes {

const PermissionName kDomainPropertyPermissions[kDomainPropertyCount] = {
    {"IP Address", "AllowSetDomainIP", "DomSecAllowSetIPAddress"},
    {"Default mailbox quota limit", "AllowSetDefaultQuotas", "DomSecAllowSetMbxQuotas"},
    {"Default mailbox warning level", "AllowSetDefaultWarning", "DomSecAllowSetMbxWarning"},
    // The two lifetimes' server defaults are crossed, as every reader expects.
    {"Default mailbox message lifetime", "AllowSetMsgLifeTime", "DomSecAllowSetMbxLifeTime"},
    {"Default mailbox lifetime", "AllowSetMbxLifeTime", "DomSecAllowSetMsgLifeTime"},
    {"Maximum number of mailboxes", "AllowSetMaxMailboxes", "DomSecAllowSetMaxMailboxes"},
    {"Maximum number of mail lists", "AllowSetMaxRosters", "DomSecAllowSetMaxRosters"},
};

// The ampersand marks the shortcut letter of the label: A in the first, o in the second.
const PermissionName kDomainOperationPermissions[2] = {
    {"&Assign new domain users", "AllowNewDomainUser", "DomSecAllowNewDomainUsr"},
    {"M&odify domain synonyms", "AllowSetSynonyms", "DomSecAllowSetSynonyms"},
};

// These two carry no label. PermissionScope::nameOf picks the value name, for instance
// PluginEnabled for a domain and DomSecPluginAllowed for the server.
const PermissionName kMailboxPluginList = {"", "PluginEnabled", "DomSecPluginAllowed"};
const PermissionName kListPluginList = {"", "MlstPluginEnabled", "DomSecMlstPluginAllowed"};

// Builds a new vector on each call, so a caller may fill in value without touching another
// caller's rows. Labels repeat between the levels ("Password" stands in both), so a row is told
// apart by its value names or by label and level together.
std::vector<MailboxPermissionRow> MailboxPermissionRows() {
    return {
        {"NoPrivUsrSetFullName", "DomSecNoPrivUsrSetFullName", "Full name", 0, 0},
        {"NoPrivUsrSetPass", "DomSecNoPrivUsrSetPass", "Password", 0, 0},
        {"NoPrivUsrSetForward", "DomSecNoPrivUsrSetForward", "Forward mail to", 0, 0},
        {"NoPrivUsrSetAutoReply", "DomSecNoPrivUsrSetAutoReply", "Auto Reply", 0, 0},
        {"DomUsrSetFullName", "DomSecDomUsrSetFullName", "Full name", 0, 1},
        {"DomUsrSetPass", "DomSecDomUsrSetPass", "Password", 0, 1},
        {"DomUsrSetQuotaL", "DomSecDomUsrSetQuotaL", "Quotas limit", 0, 1},
        {"DomUsrSetQuotaW", "DomSecDomUsrSetQuotaW", "Warning level", 0, 1},
        {"DomUsrSetMsgLife", "DomSecDomUsrSetMsgLife", "Message lifetime", 0, 1},
        {"DomUsrSetMbxLife", "DomSecDomUsrSetMbxLife", "Mailbox lifetime", 0, 1},
        {"DomUsrSetForward", "DomSecDomUsrSetForward", "Forward mail to", 0, 1},
        {"DomUsrSetAutoReply", "DomSecDomUsrSetAutoReply", "Auto Reply", 0, 1},
    };
}

// The null domain is what marks a server scope: isServer tests nothing else.
PermissionScope PermissionScope::OfServer(ServerHandle* server) {
    return PermissionScope(server, nullptr);
}

// The domain must not be null, or the scope would count as the server's. The server handle is
// taken along because writeAll runs its transaction on it even when the values are a domain's.
PermissionScope PermissionScope::OfDomain(DomainHandle* domain) {
    return PermissionScope(GetDomainMailServerHandle(domain), domain);
}

DWORD PermissionScope::readFlag(const char* name) const {
    DWORD value = 0, size = sizeof value, type = 0;
    BOOL ok = isServer() ? GetMailServerProperty(server_, nullptr, name, &value, &size, &type)
                         : GetDomainProperty(domain_, name, &value, &size, &type);
    // The type is checked as well as the call, so a value stored as text reads as 0; a stored 5
    // reads as 1.
    return ok && type == REG_DWORD && value != 0 ? 1 : 0;
}

std::string PermissionScope::readText(const char* name) const {
    // The first try has room for 63 bytes. When the value is longer, the size handed back sets the
    // room for the second and last try.
    std::vector<char> buffer(64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // One byte less than the buffer is offered, so the zero fill leaves a terminator behind
        // whatever is read.
        DWORD size = static_cast<DWORD>(buffer.size() - 1), type = 0;
        BOOL ok = isServer()
                      ? GetMailServerProperty(server_, nullptr, name, buffer.data(), &size, &type)
                      : GetDomainProperty(domain_, name, buffer.data(), &size, &type);
        // A value of another type is not taken for text and reads as empty.
        if (ok)
            return type == REG_SZ ? std::string(buffer.data()) : std::string();
        if (GetLastError() != ERROR_MORE_DATA)
            break;
        // The new buffer is the reported size plus 11, of which the next try offers size plus 10:
        // a reported 100 gives 111 bytes and offers 110. The slack covers a value that grows a
        // little between the two tries.
        buffer.assign(size + 11, '\0');
    }
    return {};
}

bool PermissionScope::writeAll(const std::vector<Write>& writes, const char** failed) const {
    // With nothing to write, no transaction is started.
    if (writes.empty())
        return true;
    Press press;
    for (const Write& write : writes)
        press.add(
            {[this, &write] {
                 const void* data = write.isText ? static_cast<const void*>(write.text.c_str())
                                                 : static_cast<const void*>(&write.flag);
                 // A text is written with its terminating zero, so "30" takes 3 bytes and an empty
                 // list takes 1.
                 DWORD size =
                     write.isText ? static_cast<DWORD>(write.text.size() + 1) : sizeof write.flag;
                 DWORD type = write.isText ? REG_SZ : REG_DWORD;
                 return (isServer()
                             ? SetMailServerProperty(server_, nullptr, type, write.name, data, size)
                             : SetDomainProperty(domain_, type, write.name, data, size)) != FALSE;
             },
             write.name,
             {}});
    std::string failure;
    DWORD error = 0;
    if (press.run(server_, &failure, &error))
        return true;
    // The failure comes back as the label given to add, which is the value's name. The caller gets
    // the matching pointer from its own writes, since the local string ends with this method.
    if (failed != nullptr)
        for (const Write& write : writes)
            if (failure == write.name) {
                *failed = write.name;
                break;
            }
    // Set after the search, just before returning, so that the caller finds the error reported by
    // run.
    SetLastError(error);
    return false;
}

namespace {

// The display name from the plug-in's own strings; "anonymous" without one.
std::string pluginName(HMODULE module, DWORD id) {
    // The call is offered 128 of the 129 zeroed bytes, so the last one stays zero and even a cut
    // name is terminated.
    char name[129] = {};
    // A name cut to the room is still the plug-in's name.
    if ((!GetMailboxPluginString(module, id, name, sizeof name - 1) &&
         GetLastError() != ERROR_MORE_DATA) ||
        name[0] == '\0')
        return "anonymous";
    return name;
}

PluginChoice choiceOf(DWORD number, HMODULE module, DWORD nameId, const std::string& listText) {
    return {number, pluginName(module, nameId),
            listText.find(std::to_string(number)) != std::string::npos};
}

} // namespace

std::vector<PluginChoice> ListPluginChoices(ServerHandle* server, PluginKind kind,
                                            const std::string& listText) {
    std::vector<PluginChoice> choices;
    if (kind == PluginKind::Mailbox) {
        MailboxPluginEnumeration* plugins = StartMailboxPluginEnumeration(server);
        // A null enumeration must not reach the loop or the close call; the caller sees an empty
        // list.
        if (plugins == nullptr)
            return choices;
        MailboxPluginInfo info{};
        // Size is filled in before the first find call, and the same structure is then reused for
        // each plug-in.
        info.Size = MAILBOX_PLUGIN_INFO_SIZE;
        while (FindNextMailboxPlugin(plugins, &info))
            choices.push_back(
                choiceOf(info.PluginNumber, info.Module, info.NameStringId, listText));
        CloseMailboxPluginEnumeration(plugins);
        return choices;
    }
    // The same steps with the membership types; the display name still comes through pluginName,
    // as for the mailbox kind.
    MembershipPluginEnumeration* plugins = StartMembershipPluginEnumeration(server);
    if (plugins == nullptr)
        return choices;
    MembershipPluginInfo info{};
    info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
    while (FindNextMembershipPlugin(plugins, &info))
        choices.push_back(choiceOf(info.PluginNumber, info.Module, info.NameStringId, listText));
    CloseMembershipPluginEnumeration(plugins);
    return choices;
}

std::string PluginListText(const std::vector<PluginChoice>& choices) {
    std::string text;
    // The order of choices is kept: 4 and 1 ticked with 2 unticked between them give "41". With no
    // tick the text is empty, which ListPluginChoices reads back as no ticks.
    for (const PluginChoice& choice : choices)
        if (choice.allowed)
            text += std::to_string(choice.number);
    return text;
}

} // namespace helmpanes
