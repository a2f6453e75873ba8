// The account store's dialog model: settings, domains, groups and accounts without a mailbox.
#include "plugins/mailbox/cofferplug1/account_dialogs_model.h"

#include <set>
#include <strings.h>

#include "cofferhub.h"
#include "plugins/mailbox/cofferplug1/account_config.h"
#include "realmhub.h"

namespace cofferplug1 {

namespace {

// Supplies the dialogs' data by enumerating domains, groups and accounts, and by carrying settings
// between AutoCreateFields and AccountPluginConfig. The two lists of names without a mailbox first
// gather the domain's mailbox names into a set ordered by NoCase, then walk the accounts or
// members and keep those the set lacks. The model holds only the server pointer, so each call
// enumerates or loads afresh.
struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const {
        // Names that differ only in case compare as neither less, so the set treats them as one:
        // after inserting "Bob", count("bob") gives 1.
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};
using NameSet = std::set<std::string, NoCase>;

// The domain's mailbox names, read in one enumeration pass.
NameSet mailboxNames(ServerHandle* server, const std::string& domain) {
    NameSet names;
    MailboxEnumeration* walk = StartMailboxEnumeration(server, domain.c_str());
    if (walk == nullptr)
        return names;
    char name[MV_PATH_SIZE] = {};
    for (;;) {
        // Reset on each pass, since the call takes the length by pointer and may leave the last
        // name's length in it.
        DWORD length = sizeof name;
        // The number is received but not examined, so a mailbox of another store also marks its
        // account as having one.
        LONG plugin = 0;
        if (!FindNextMailbox(walk, name, &length, &plugin))
            break;
        names.insert(name);
    }
    CloseMailboxEnumeration(walk);
    return names;
}

} // namespace

std::vector<std::string> StoreAccountDialogsModel::domains() {
    std::vector<std::string> list;
    char name[258] = {};
    // An entry is added even when the default name cannot be read, so index 0 is the default
    // domain in either case.
    list.push_back(GetDefaultDomainName(server_, name, sizeof name)
                       ? std::string("<") + name + ">"
                       : std::string("<Default domain>"));
    if (DomainEnumeration* walk = StartDomainEnumeration(server_, FALSE)) {
        for (;;) {
            DWORD length = sizeof name;
            if (!FindNextDomain(walk, name, &length))
                break;
            list.push_back(name);
        }
        CloseDomainEnumeration(walk);
    }
    return list;
}

// Writes to fields only on success; after a failure the caller's values stand and only *error
// changes.
bool StoreAccountDialogsModel::load(const std::string& domain, AutoCreateFields* fields,
                                    DWORD* error) {
    AccountPluginConfig config;
    config.Server = server_;
    config.Domain = domain;
    if (!config.Load()) {
        *error = GetLastError();
        return false;
    }
    fields->enableAutoCreate = config.EnableAutoCreate != FALSE;
    fields->groupName = config.AutoCreateGroupName;
    fields->groupType = config.AutoCreateGroupType;
    return true;
}

// Writes all three settings, so a caller changing one must fill in the others too, for instance
// from load; a field left at its default overwrites the stored value.
bool StoreAccountDialogsModel::save(const std::string& domain, const AutoCreateFields& fields,
                                    DWORD* error) {
    AccountPluginConfig config;
    config.Server = server_;
    config.Domain = domain;
    config.EnableAutoCreate = fields.enableAutoCreate ? TRUE : FALSE;
    config.AutoCreateGroupName = fields.groupName;
    config.AutoCreateGroupType = fields.groupType;
    if (!config.Save()) {
        *error = GetLastError();
        return false;
    }
    return true;
}

std::vector<GroupEntry> StoreAccountDialogsModel::groups() {
    std::vector<GroupEntry> list;
    char name[129] = {};
    // A null iterator starts the walk, the returned one continues it and null ends it. The shared
    // name buffer is overwritten at each step, so every entry takes its own copy.
    for (LanUserIterator* it = LocalGroupEnum(nullptr, server_, name, sizeof name); it != nullptr;
         it = LocalGroupEnum(it, server_, name, sizeof name))
        list.push_back({name, 0});
    // Image 1 equals the AutoCreateGroupType value for a domain group. A name found in both walks
    // is listed twice, told apart by its image.
    for (LanUserIterator* it = DomainGroupEnum(nullptr, server_, name, sizeof name); it != nullptr;
         it = DomainGroupEnum(it, server_, name, sizeof name))
        list.push_back({name, 1});
    return list;
}

std::vector<std::string>
StoreAccountDialogsModel::accountsWithoutMailbox(const std::string& domain) {
    // With mailbox "Alice" and accounts "alice" and "bob", only "bob" is returned.
    NameSet have = mailboxNames(server_, domain);
    std::vector<std::string> list;
    char name[129] = {};
    for (LanUserIterator* it = LocalUserEnum(nullptr, server_, name, sizeof name); it != nullptr;
         it = LocalUserEnum(it, server_, name, sizeof name))
        if (have.count(name) == 0)
            list.push_back(name);
    return list;
}

std::vector<std::string> StoreAccountDialogsModel::membersWithoutMailbox(const std::string& domain,
                                                                         const GroupEntry& group) {
    NameSet have = mailboxNames(server_, domain);
    std::vector<std::string> list;
    char name[129] = {};
    // Image 0 selects the local group calls; any other value is taken as a domain group.
    if (group.image == 0) {
        for (LanMemberIterator* it = LocalGroupMemberEnum(nullptr, server_, group.name.c_str(),
                                                          TRUE, name, sizeof name);
             it != nullptr;
             it = LocalGroupMemberEnum(it, server_, group.name.c_str(), TRUE, name, sizeof name))
            if (have.count(name) == 0)
                list.push_back(name);
    } else {
        for (LanMemberIterator* it =
                 DomainGroupMemberEnum(nullptr, server_, group.name.c_str(), name, sizeof name);
             it != nullptr;
             it = DomainGroupMemberEnum(it, server_, group.name.c_str(), name, sizeof name))
            if (have.count(name) == 0)
                list.push_back(name);
    }
    return list;
}

} // namespace cofferplug1
