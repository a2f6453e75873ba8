// The configuration tree's rules: leaves, connecting, plug-ins, domains.
#include "admin/helmdesk/model/node_rules.h"

#include <algorithm>
#include <cctype>

#include "admin/helmdesk/model/strings.h"
#include "basekit.h"
#include "cofferhub.h"
#include "realmhub.h"
#include "rosterhub.h"

namespace helmdesk {

namespace {

// LeavesFor matches the group and version and hands out just the leaf, so the order of the rows in
// kLeaves is the order in which leaves appear in the tree.
struct GroupRow {
    LeafGroup group;
    DWORD minVersion; // shown when the version is at least this
    LeafRow leaf;
};

// The tables of the four log flags leaves: a logging property, its label and
// the destinations (1 file, 2 event log, 4 database) it may use.
const LogFlagsRow kServerFlags[] = {
    {"ServerStartStop", "Service start and stop", 7},
    {"ServerRetryAll", "Retry domain(s)", 7},
    {"ServerChangeConfiguration", "Change configuration", 7},
    {nullptr, nullptr, 0},
};
// The dialog warns about the second and third rows (the message data).
const LogFlagsRow kOperationFlags[] = {
    {"OperationProtocol", "Protocol exchanges", 1},
    {"OperationReceivedData", "Received message data", 1},
    {"OperationTransmittedData", "Transmitted message data", 1},
    {"OperationReceivedSummary", "Receive transaction summary", 7},
    {"OperationTransmittedSummary", "Transmit transaction summary", 7},
    {"OperationNetworkConnection", "Network connections", 5},
    {"OperationDNSTransaction", "DNS transaction", 1},
    {"OperationDialup", "Dialup connections", 7},
    {nullptr, nullptr, 0},
};
// The destination numbers add up, so 7 is 1 + 2 + 4. The null row must stay last: a leaf carries a
// bare pointer to its table, with no count beside it.
const LogFlagsRow kErrorFlags[] = {
    {"ErrorFailure", "Protocol command failures", 7},
    {"ErrorAuthentication", "Authentication failures", 7},
    {"ErrorNetwork", "Network I/O failures", 7},
    {"ErrorFile", "File I/O failures", 7},
    {"ErrorDNS", "DNS failures", 7},
    {"ErrorDialup", "Dialup failures", 7},
    {"ErrorGeneral", "General errors", 7},
    {nullptr, nullptr, 0},
};
const LogFlagsRow kExpiryFlags[] = {
    {"ExpiryDomain", "Domain Summary", 1},
    {"ExpiryMailbox", "Mailbox Detail", 1},
    {"ExpiryMailboxSum", "Mailbox Summary", 1},
    {"MbxDel", "Mailbox Deletion Summary", 1},
    {nullptr, nullptr, 0},
};

// Folder rows have no dialog and so a null export name. The log flags leaves share one dialog and
// differ in the table they point to; other rows leave that pointer null.
const GroupRow kLeaves[] = {
    {LeafGroup::Configuration,
     0,
     {"Directories", "CGenericLeafItem", 33, "EditDirectories", AfterOk::RestartOffer}},
    {LeafGroup::Configuration,
     0,
     {"Security", "CGenericLeafItem", 31, "EditSecurity", AfterOk::NewProperties}},
    {LeafGroup::Configuration,
     0,
     {"Misc", "CGenericLeafItem", 37, "EditMisc", AfterOk::NewProperties}},
    {LeafGroup::Configuration,
     0,
     {"Aliases", "CGenericLeafItem", 20, "EditAliases", AfterOk::Nothing}},
    {LeafGroup::Configuration,
     0,
     {"Routes", "CGenericLeafItem", 21, "EditRoutes", AfterOk::Nothing}},
    {LeafGroup::Configuration,
     3,
     {"Quotas", "CGenericLeafItem", 32, "EditQuotas", AfterOk::NewProperties}},
    {LeafGroup::Configuration,
     0,
     {"Expiry", "CGenericLeafItem", 36, "EditExpiry", AfterOk::NewProperties}},
    {LeafGroup::Configuration,
     3,
     {"Agents", "CGenericLeafItem", 41, "EditAgents", AfterOk::NewProperties}},
    {LeafGroup::Configuration,
     0,
     {"AccessKeys", "CGenericLeafItem", 38, "EditAccessKeys", AfterOk::NewProperties}},
    {LeafGroup::Configuration, 0, {"Logs", "CLogFolderItem", 23, nullptr, AfterOk::Nothing}},
    {LeafGroup::Configuration,
     0,
     {"Schedules", "CScheduleFolderItem", 23, nullptr, AfterOk::Nothing}},
    // Services shows everywhere: no console machine is the old single-user
    // system that could not control another machine's services.
    {LeafGroup::Configuration,
     0,
     {"Services", "CServicesFolderItem", 23, nullptr, AfterOk::Nothing}},
    {LeafGroup::Configuration, 0, {"Plugins", "CPluginsFolderItem", 23, nullptr, AfterOk::Nothing}},
    {LeafGroup::Logs,
     3,
     {"Database Log", "CGenericLeafItem", 25, "EditDbLogConfig", AfterOk::NewProperties}},
    {LeafGroup::Logs,
     0,
     {"File Log", "CGenericLeafItem", 26, "EditFileLogConfig", AfterOk::NewProperties}},
    {LeafGroup::Logs,
     0,
     {"Server Log Flags", "CLogFlagsItem", 27, "EditLogFlags", AfterOk::NewLoggingProperties,
      kServerFlags}},
    {LeafGroup::Logs,
     0,
     {"Operation Log Flags", "CLogFlagsItem", 27, "EditLogFlags", AfterOk::NewLoggingProperties,
      kOperationFlags}},
    {LeafGroup::Logs,
     0,
     {"Error Log Flags", "CLogFlagsItem", 27, "EditLogFlags", AfterOk::NewLoggingProperties,
      kErrorFlags}},
    {LeafGroup::Logs,
     0,
     {"Expiry Log Flags", "CLogFlagsItem", 27, "EditLogFlags", AfterOk::NewLoggingProperties,
      kExpiryFlags}},
    {LeafGroup::Schedules,
     2,
     {"Schedule Management", "CGenericLeafItem", 30, "ScheduleManagementDialog",
      AfterOk::NewProperties}},
    {LeafGroup::Schedules,
     0,
     {"Elapsed Time Schedule", "CGenericLeafItem", 29, "EditElapsedTimeSchedule",
      AfterOk::NewProperties}},
    {LeafGroup::Schedules,
     2,
     {"Time of Day Schedule", "CGenericLeafItem", 28, "EditDialupSchedule",
      AfterOk::NewProperties}},
};

constexpr DWORD kNameBuffer = 257; // a domain name and its NUL

// Answers an empty string on failure, so callers need no separate error path; the buffer is
// cleared again in case the failed call had written to it.
std::string defaultDomainName(ServerHandle* server) {
    char name[kNameBuffer] = "";
    if (!GetDefaultDomainName(server, name, sizeof name))
        name[0] = '\0';
    return name;
}

std::string pluginName(HMODULE module, DWORD nameId) {
    char name[129] = "";
    // A name cut off by the buffer (ERROR_MORE_DATA) is still used, as a shortened name is better
    // than none; any other failure counts as having no name.
    if (!GetMailboxPluginString(module, nameId, name, sizeof name) &&
        GetLastError() != ERROR_MORE_DATA)
        name[0] = '\0';
    return name;
}

std::string pluginLabel(const std::string& name) {
    return (name.empty() ? std::string(ConsoleString(61243)) : name) + " " + ConsoleString(61244);
}

} // namespace

// For Schedules, version 1 gives just "Elapsed Time Schedule", while version 2 gives all three
// rows. A version of 0, which ReadServerFacts leaves when it cannot read one, passes just the rows
// whose minimum is 0.
std::vector<LeafRow> LeavesFor(LeafGroup group, DWORD formatVersion) {
    std::vector<LeafRow> rows;
    for (const GroupRow& row : kLeaves)
        if (row.group == group && formatVersion >= row.minVersion)
            rows.push_back(row.leaf);
    return rows;
}

// An open handle passes to the caller, since nothing here closes it. The result has either a
// handle or a failure message, never both.
Connection ConnectServer(const std::string& machine) {
    Connection c;
    c.handle = OpenMailServer(machine.c_str());
    if (c.handle != nullptr)
        return c;
    // The code is taken before any message is built, because building one allocates strings and
    // could change the thread's last error.
    DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) {
        Message m;
        m.id = 61218;
        m.inserts = {machine};
        m.style = kBoxIconInfo;
        c.failure = m;
    } else {
        c.failure = ErrorBox(code, 61217, {machine});
    }
    return c;
}

// On failure value is left as it was and the last error holds the reason, so a caller wanting a
// default must assign it itself, as ReadServerFacts does for the masks.
BOOL ReadDwordProperty(ServerHandle* server, const char* name, DWORD& value) {
    DWORD data = 0, size = sizeof data, type = 0;
    if (!GetMailServerProperty(server, nullptr, name, &data, &size, &type))
        return FALSE;
    if (type != REG_DWORD && type != 0) {
        SetLastError(ERROR_INVALID_DATATYPE);
        return FALSE;
    }
    value = data;
    return TRUE;
}

std::optional<Message> ReadServerFacts(ServerHandle* server, ServerFacts& facts) {
    // Starting from a blank record means that a repeated read keeps nothing from an earlier one:
    // whatever cannot be read now ends up 0.
    facts = ServerFacts{};
    DWORD version = 0, size = sizeof version, type = 0;
    if (GetMailServerProperty(server, nullptr, "RegistryFormatVersion", &version, &size, &type))
        facts.formatVersion = version;
    // A version above the limit stops before the masks are read. The version found stays in facts,
    // with both masks 0.
    if (facts.formatVersion > kHighestFormatVersion) {
        Message m;
        m.id = 59228;
        m.style = kBoxIconError;
        return m;
    }
    // Versions up to 2 leave the masks at 0; HasMailboxPlugin and HasRosterPlugin do not consult
    // them there, but go by a fixed range of numbers.
    if (facts.formatVersion > 2) {
        if (!ReadDwordProperty(server, "MailboxPluginsLoaded", facts.mailboxMask))
            facts.mailboxMask = 0;
        if (!ReadDwordProperty(server, "RosterPluginsLoaded", facts.rosterMask))
            facts.rosterMask = 0;
    }
    return std::nullopt;
}

// Bit n of the mask stands for plug-in number n: a mask of 5 (binary 101) admits numbers 0 and 2.
// The test against 32 must come first, because shifting a 32-bit value by 32 or more is undefined.
// Older versions admit 0 to 2.
bool HasMailboxPlugin(const ServerFacts& facts, DWORD number) {
    if (facts.formatVersion > 2)
        return number < 32 && (facts.mailboxMask >> number & 1) != 0;
    return number < 3;
}

// Works as for mailbox plug-ins, except that the fixed range for older versions is 0 to 3.
bool HasRosterPlugin(const ServerFacts& facts, DWORD number) {
    if (facts.formatVersion > 2)
        return number < 32 && (facts.rosterMask >> number & 1) != 0;
    return number < 4;
}

// Takes its entries from the enumerations and uses facts, which must already be filled by
// ReadServerFacts, to drop those the server does not report. If an enumeration cannot be started,
// that kind is simply missing from the result.
std::vector<PluginRow> ListPlugins(ServerHandle* server, const ServerFacts& facts) {
    std::vector<PluginRow> rows;
    if (MailboxPluginEnumeration* e = StartMailboxPluginEnumeration(server)) {
        MailboxPluginInfo info{};
        // The record states its own size before the first call and is then reused for each
        // plug-in, so all that is needed later has to be copied into the row within the loop.
        info.Size = MAILBOX_PLUGIN_INFO_SIZE;
        while (FindNextMailboxPlugin(e, &info)) {
            if (!HasMailboxPlugin(facts, info.PluginNumber))
                continue;
            PluginRow row;
            row.number = info.PluginNumber;
            row.canCreate = info.CanCreate != 0;
            row.canRename = info.CanRename != 0;
            row.configurable = info.CanConfigure != 0;
            row.module = info.Module;
            row.iconId = info.IconId;
            row.toolbarBitmapId = info.Reserved;
            row.name = pluginName(info.Module, info.NameStringId);
            row.label = pluginLabel(row.name);
            rows.push_back(std::move(row));
        }
        CloseMailboxPluginEnumeration(e);
    }
    if (MembershipPluginEnumeration* e = StartMembershipPluginEnumeration(server)) {
        MembershipPluginInfo info{};
        info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
        while (FindNextMembershipPlugin(e, &info)) {
            if (!HasRosterPlugin(facts, info.PluginNumber))
                continue;
            PluginRow row;
            // A row starts out as a mailbox plug-in, so this has to be cleared. The rename and
            // configure flags keep their default of false for membership plug-ins.
            row.mailbox = false;
            row.number = info.PluginNumber;
            row.memberAccess = info.MemberAccess <= 1 ? info.MemberAccess : 2;
            row.canCreate = info.CanCreate != 0;
            row.module = info.Module;
            row.iconId = info.IconId;
            row.toolbarBitmapId = info.Reserved;
            row.name = pluginName(info.Module, info.NameStringId);
            row.label = pluginLabel(row.name);
            rows.push_back(std::move(row));
        }
        CloseMembershipPluginEnumeration(e);
    }
    return rows;
}

std::string PluginButtonTip(const PluginRow& plugin) {
    if (plugin.name.empty())
        return "";
    // The cut applies to the whole tip, prefix included, and counts bytes.
    return (std::string(ConsoleString(61273)) + " " + plugin.name).substr(0, 80);
}

// The result always has at least one entry, so the first place can be taken as the default
// domain's without checking for an empty list.
std::vector<std::string> ListDomains(ServerHandle* server) {
    std::vector<std::string> names;
    DomainEnumeration* e = StartDomainEnumeration(server, TRUE);
    // A failed start still yields the one empty name that holds the default domain's place.
    if (e == nullptr) {
        names.emplace_back();
        return names;
    }
    // The first pass adds its name even if it is empty or the call failed; on later passes an
    // empty name means the end of the walk.
    for (bool first = true;; first = false) {
        char name[kNameBuffer] = "";
        DWORD length = sizeof name;
        if (!FindNextDomain(e, name, &length)) {
            name[0] = '\0';
            // A name too long for any domain is passed over; the rest still show.
            if (GetLastError() == ERROR_MORE_DATA && length > sizeof name && length <= 65536) {
                // Reading again with a buffer of the reported length gets the walk past the long
                // name. The limit of 65536 above keeps a senseless length from causing a huge
                // allocation. If this second read fails too, the name stays empty and a later pass
                // ends the loop.
                std::string longer(length, '\0');
                DWORD again = length;
                if (FindNextDomain(e, longer.data(), &again) && !first)
                    continue; // (the default domain's place is kept, empty)
            }
        }
        if (!first && name[0] == '\0')
            break;
        names.emplace_back(name);
    }
    CloseDomainEnumeration(e);
    return names;
}

// The checks run from cheap to binding: empty, valid, not a synonym, and only then is the server
// changed. Apart from an empty entry, which ends silently, each refusal carries a message.
NamingOutcome NameDomain(ServerHandle* server, const char* typed, bool isDefault, bool isNew) {
    NamingOutcome out;
    std::string name = typed != nullptr ? typed : "";
    // Refused input removes a node just added for a new domain; the default domain's node and
    // nodes that already existed stay.
    bool removable = isNew && !isDefault;
    if (name.empty()) {
        out.removeNode = removable;
        return out;
    }
    // Going through unsigned char matters: tolower is undefined for negative values, which a plain
    // char above 127 can be. "Example.COM" becomes "example.com", and that form is used for the
    // checks, the messages and the server.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.name = name;
    if (!IsValidDomainName(name.c_str())) {
        out.message = Warning(61235, {name});
        out.removeNode = removable;
        return out;
    }
    char target[kNameBuffer] = "";
    unsigned synonymMessage = 0;
    // An exact synonym is looked for first, then a match with a synonym mask. The comma expression
    // empties target between the two, so that nothing left by the failed first call can appear in
    // the message.
    if (ConvertDomainSynonym(server, name.c_str(), target, sizeof target))
        synonymMessage = 61311;
    else if (target[0] = '\0', IsDomainInSynonymMask(server, name.c_str(), target, sizeof target))
        synonymMessage = 61314;
    if (synonymMessage != 0) {
        // When the lookup names no target, the warning shows the default domain's name instead.
        std::string to = target[0] != '\0' ? target : defaultDomainName(server);
        out.message = Warning(synonymMessage, {name, to});
        out.removeNode = removable;
        return out;
    }
    // Setting the default domain's name is separate from creating a domain: a failure here shows
    // the code but leaves the node in the tree.
    if (isDefault) {
        if (SetDefaultDomainName(server, name.c_str()))
            out.accept = true;
        else
            out.message = ErrorBox(GetLastError(), 61236);
        return out;
    }
    if (CreateDomain(server, name.c_str())) {
        out.accept = true;
        return out;
    }
    DWORD code = GetLastError();
    out.message =
        code == ERROR_ALREADY_EXISTS ? Warning(61238, {name}) : ErrorBox(code, 61237, {name});
    // The default domain has already returned above, so isNew alone decides here.
    out.removeNode = isNew;
    return out;
}

// Only looks and deletes nothing: go tells the caller that it may ask the user and then call
// DestroyDomainNamed.
DeletionOutcome CheckDomainEmpty(ServerHandle* server, const std::string& name) {
    DeletionOutcome out;
    // A negative count means failure here, unlike the list count below, so the last error is
    // consulted only in that case.
    LONG mailboxes = CountMailboxesInDomain(server, name.c_str());
    if (mailboxes < 0) {
        out.message = ErrorBox(GetLastError(), 61241, {name});
        return out;
    }
    // The list count answers 0 on failure too; only the last error tells
    // (a walk that ran to its end leaves ERROR_NO_MORE_ITEMS).
    SetLastError(ERROR_SUCCESS);
    int lists = CountMailingListsInDomain(server, name.c_str());
    DWORD listError = GetLastError();
    if (lists == 0 && listError != ERROR_SUCCESS && listError != ERROR_NO_MORE_ITEMS) {
        out.message = ErrorBox(listError, 61241, {name});
        return out;
    }
    // Both counts must be 0. One mailing list in a domain without mailboxes is enough to refuse,
    // with the same warning for either kind.
    if (mailboxes != 0 || lists != 0) {
        out.message = Warning(61242, {name});
        return out;
    }
    out.go = true;
    return out;
}

DeletionOutcome DestroyDomainNamed(ServerHandle* server, const std::string& name) {
    DeletionOutcome out;
    if (DestroyDomain(server, name.c_str())) {
        out.removeNode = true;
        return out;
    }
    // Saved at once, before building a message can disturb it. A domain that is already gone gets
    // a warning, yet its node is removed as after a success, so the tree matches the server again.
    DWORD code = GetLastError();
    // The domain manager tells a missing domain as ERROR_NO_SUCH_DOMAIN.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_SUCH_DOMAIN) {
        out.message = Warning(61240, {name});
        out.removeNode = true;
    } else {
        out.message = ErrorBox(code, 61241, {name});
    }
    return out;
}

std::vector<std::string> RunningServices(ServerHandle* server) {
    std::vector<std::string> running;
    const ServiceRecord* const* list = GetMailServiceList();
    for (int i = 0; list != nullptr && list[i] != nullptr && i < 10; ++i) {
        DWORD state = 0;
        // A service whose status cannot be read is left out without a message, and so is one in
        // any other state, such as still starting.
        if (!GetMailServiceStatus(server, list[i]->Name, &state))
            continue;
        if (state == 4)
            running.emplace_back(list[i]->Name);
    }
    return running;
}

} // namespace helmdesk
