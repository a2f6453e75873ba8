// What the Domain page and the domain commands read of a domain: its
// properties, its mailbox and synonym lists, and the web permission values.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/frame/owned_handles.h"
#include "web/webkeeper/webkeeper.h"

namespace webkeeper {

namespace {

// Reads one domain into a CDomainSnapshot in two separate reads: Load takes the numbers, texts,
// mailbox names and synonyms, LoadPermissions the permission values of one set. Each read takes a
// change token first and returns early while its own mark still matches. Otherwise it clears the
// mark, reads, and sets the mark again only if the token has not moved meanwhile. Mailbox lists
// are also shared between snapshots through one process-wide cache behind a mutex. A property that
// cannot be read becomes 0 or "", so a false from Load means only that the domain did not open.
struct DomainEnumerationClose {
    void operator()(DomainEnumeration* e) const { CloseDomainEnumeration(e); }
};
// unique_ptr calls its deleter only for a non-null pointer, so an enumeration that did not start
// is never passed to the close call.
struct MailboxEnumerationClose {
    void operator()(MailboxEnumeration* e) const { CloseMailboxEnumeration(e); }
};

// Names of one enumeration into names, each read whole: a name that does not
// fit gets a larger buffer and is read again. The strings already in names
// are written over.
template <typename Next> void readNames(std::vector<std::string>& names, Next next) {
    // Names written so far. Slots below the old size are assigned in place, which reuses their
    // storage; later names are appended.
    size_t count = 0;
    std::string name(256, '\0');
    for (;;) {
        // The call overwrites length with the name's length, so the buffer's capacity has to be
        // set again on every pass.
        DWORD length = static_cast<DWORD>(name.size());
        if (next(name.data(), &length)) {
            // The length the enumeration gives; the default domain's counts
            // its NUL.
            std::string_view text(name.data(), std::min<size_t>(length, name.size()));
            // At most one trailing NUL goes: a name of 11 characters reported as 12 comes out as
            // 11, and one reported as 11 is left alone.
            if (!text.empty() && text.back() == '\0')
                text.remove_suffix(1);
            if (count < names.size())
                names[count].assign(text);
            else
                names.emplace_back(text);
            ++count;
            continue;
        }
        // Any error but ERROR_MORE_DATA ends the loop, the normal end of the enumeration included.
        // The size test keeps the buffer from growing without bound.
        if (GetLastError() != ERROR_MORE_DATA || name.size() >= 65536)
            break;
        // Doubling guarantees progress even if the reported length is no larger than the buffer.
        // With 256 bytes and a reported 600, the new size is max(512, 601) = 601, which leaves
        // room for a NUL.
        name.assign(std::max<size_t>(name.size() * 2, length + 1), '\0');
    }
    // Cuts off what an earlier, longer list left behind; when the first call fails, this empties
    // the list.
    names.resize(count);
}

// A failed read and a stored 0 look the same to the caller. Where the difference matters, as for
// UseSvrRemoteSecurity in LoadPermissions, the property is read directly instead.
DWORD readDomainNumber(DomainHandle* domain, const char* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    return GetDomainProperty(domain, name, &value, &size, nullptr) ? value : 0;
}

// Gives 0 on failure as readDomainNumber does, so a server permission that cannot be read counts
// as 0.
DWORD readServerNumber(ServerHandle* server, const char* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    return GetMailServerProperty(server, nullptr, name, &value, &size, nullptr) ? value : 0;
}

// A text read whole through either store; "" when it cannot be read.
template <typename Get> std::string readText(Get get) {
    std::string buffer(128, '\0');
    // The first pass tries 128 bytes, the second the size the store asked for. A value that grows
    // again between the two passes reads as "".
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        // Building from c_str() stops at the first NUL, so neither the terminator nor the unused
        // rest of the buffer gets into the result.
        if (get(buffer.data(), &size))
            return std::string(buffer.c_str());
        // A second try helps only if the store asks for more room than it was given; otherwise it
        // would fail the same way.
        if (GetLastError() != ERROR_MORE_DATA || size <= buffer.size())
            return "";
        buffer.assign(size, '\0');
    }
    return "";
}

std::string readDomainText(DomainHandle* domain, const char* name) {
    return readText([&](char* buffer, DWORD* size) {
        return GetDomainProperty(domain, name, buffer, size, nullptr);
    });
}

// The mailbox lists last read of the domains, each under the token it was
// read under: a session reading a domain's list under that token takes the
// same list. A few domains are kept; a list read under a moved token
// replaces its domain's.
class MailboxListCache {
  public:
    // Returns null both for an unknown domain and for one held under another token. The vector is
    // const and shared, so callers read it without the lock, and it outlives its removal from the
    // cache.
    std::shared_ptr<const std::vector<std::string>> find(const std::string& name,
                                                         const MvRegChangeToken& token) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = lists_.find(name);
        if (it == lists_.end() || !MvRegSameChangeToken(&it->second.Token, &token))
            return nullptr;
        return it->second.Names;
    }
    // The caller must already have checked that the token did not move while names was read;
    // nothing here tests it.
    void keep(const std::string& name, const MvRegChangeToken& token,
              std::shared_ptr<const std::vector<std::string>> names) {
        std::lock_guard<std::mutex> hold(lock_);
        // Room is needed only for a new name, since replacing a held one does not grow the map.
        // With 16 domains held, a 17th first pushes one out.
        if (lists_.size() >= kDomains && lists_.find(name) == lists_.end()) {
            // Lists of an older token go first; else any one.
            auto stale = std::find_if(lists_.begin(), lists_.end(), [&](const auto& item) {
                return !MvRegSameChangeToken(&item.second.Token, &token);
            });
            lists_.erase(stale != lists_.end() ? stale : lists_.begin());
        }
        lists_[name] = Kept{token, std::move(names)};
    }

  private:
    // Limits the number of domains, not the memory: each list may be of any length.
    static constexpr size_t kDomains = 16;
    struct Kept {
        MvRegChangeToken Token;
        std::shared_ptr<const std::vector<std::string>> Names;
    };
    // Guards lists_ only. The lists themselves need no lock, because nobody changes them once they
    // are kept.
    std::mutex lock_;
    std::map<std::string, Kept> lists_;
};

// The local static is built on the first call, which C++ makes safe between threads, and is then
// shared by all sessions of the process.
MailboxListCache& mailboxLists() {
    static MailboxListCache cache;
    return cache;
}

// Whether mark's read, of name and set, still holds now.
bool stillHolds(const CDomainSnapshot::ReadMark& mark, bool steady, const MvRegChangeToken& now,
                const std::string& name, CDomainSnapshot::PermissionSet set) {
    // When no token could be taken, steady is false and nothing matches, so the domain is simply
    // read again each time.
    return steady && mark.Kept && mark.Name == name && mark.Set == set &&
           MvRegSameChangeToken(&mark.Token, &now);
}

// Marks a read made after before was taken: kept only when the hive has not
// changed while it ran.
void markRead(CDomainSnapshot::ReadMark& mark, ServerHandle* server, bool steady,
              const MvRegChangeToken& before, const std::string& name,
              CDomainSnapshot::PermissionSet set) {
    MvRegChangeToken after{};
    // Both callers clear mark.Kept before they read, so returning here leaves the mark off and the
    // next call reads afresh.
    if (!steady || !GetLocalChangeToken(server, &after) || !MvRegSameChangeToken(&before, &after))
        return;
    mark.Kept = true;
    mark.Token = before;
    mark.Name = name;
    mark.Set = set;
}

// Ties one member of the snapshot to its value name in either store. LoadPermissions picks the
// name by UseSvrRemoteSecurity and skips the rows of the other set, whose members keep their
// values.
struct PermissionRow {
    const char* domainValue;
    const char* serverValue;
    DWORD CDomainSnapshot::*slot;
    bool administrator; // else the user set
};

// The lifetime rows cross on the server side, as the security dialog stores
// them.
const PermissionRow kPermissions[] = {
    {"AllowNewDomainUser", "DomSecAllowNewDomainUsr", &CDomainSnapshot::AllowNewDomainUser, true},
    {"AllowSetSynonyms", "DomSecAllowSetSynonyms", &CDomainSnapshot::AllowSetSynonyms, true},
    {"AllowSetDomainIP", "DomSecAllowSetIPAddress", &CDomainSnapshot::AllowSetDomainIP, true},
    {"AllowSetDefaultQuotas", "DomSecAllowSetMbxQuotas", &CDomainSnapshot::AllowSetDefaultQuotas,
     true},
    {"AllowSetDefaultWarning", "DomSecAllowSetMbxWarning", &CDomainSnapshot::AllowSetDefaultWarning,
     true},
    {"AllowSetMsgLifeTime", "DomSecAllowSetMbxLifeTime", &CDomainSnapshot::AllowSetMsgLifeTime,
     true},
    {"AllowSetMbxLifeTime", "DomSecAllowSetMsgLifeTime", &CDomainSnapshot::AllowSetMbxLifeTime,
     true},
    {"AllowSetMaxMailboxes", "DomSecAllowSetMaxMailboxes", &CDomainSnapshot::AllowSetMaxMailboxes,
     true},
    {"AllowSetMaxRosters", "DomSecAllowSetMaxRosters", &CDomainSnapshot::AllowSetMaxRosters, true},
    {"DomUsrSetFullName", "DomSecDomUsrSetFullName", &CDomainSnapshot::DomUsrSetFullName, true},
    {"DomUsrSetPass", "DomSecDomUsrSetPass", &CDomainSnapshot::DomUsrSetPass, true},
    {"DomUsrSetQuotaL", "DomSecDomUsrSetQuotaL", &CDomainSnapshot::DomUsrSetQuotaL, true},
    {"DomUsrSetQuotaW", "DomSecDomUsrSetQuotaW", &CDomainSnapshot::DomUsrSetQuotaW, true},
    {"DomUsrSetMsgLife", "DomSecDomUsrSetMsgLife", &CDomainSnapshot::DomUsrSetMsgLife, true},
    {"DomUsrSetMbxLife", "DomSecDomUsrSetMbxLife", &CDomainSnapshot::DomUsrSetMbxLife, true},
    {"DomUsrSetForward", "DomSecDomUsrSetForward", &CDomainSnapshot::DomUsrSetForward, true},
    {"DomUsrSetAutoReply", "DomSecDomUsrSetAutoReply", &CDomainSnapshot::DomUsrSetAutoReply, true},
    {"NoPrivUsrSetFullName", "DomSecNoPrivUsrSetFullName", &CDomainSnapshot::NoPrivUsrSetFullName,
     false},
    {"NoPrivUsrSetPass", "DomSecNoPrivUsrSetPass", &CDomainSnapshot::NoPrivUsrSetPass, false},
    {"NoPrivUsrSetForward", "DomSecNoPrivUsrSetForward", &CDomainSnapshot::NoPrivUsrSetForward,
     false},
    {"NoPrivUsrSetAutoReply", "DomSecNoPrivUsrSetAutoReply",
     &CDomainSnapshot::NoPrivUsrSetAutoReply, false},
};

} // namespace

// After a false result the fields other than Name still hold what an earlier read left, so callers
// must heed the result before using them.
bool CDomainSnapshot::Load(ServerHandle* server, const std::string& name) {
    constexpr PermissionSet kNone = PermissionSet::Administrator; // not part of this read
    MvRegChangeToken before{};
    // Taken before anything is read, so that a change made during the read shows up as a moved
    // token in markRead.
    bool steady = GetLocalChangeToken(server, &before);
    if (stillHolds(LoadedUnder, steady, before, name, kNone)) {
        Name = name;
        return true;
    }
    // Goes off before the first field changes; otherwise a failed open or a change during the read
    // could leave an old mark standing over mixed data.
    LoadedUnder.Kept = false;
    Name = name;
    webframe::OwnedDomain domain(OpenDomain(server, name.c_str()));
    if (!domain)
        return false;
    struct NumberField {
        const char* name;
        DWORD CDomainSnapshot::*field;
    } numbers[] = {
        {"LocalFailuresToPostmaster", &CDomainSnapshot::LocalFailuresToPostmaster},
        {"QuotaDefaultLimit", &CDomainSnapshot::QuotaDefaultLimit},
        {"QuotaDefaultTrigger", &CDomainSnapshot::QuotaDefaultTrigger},
        {"QuotaMsgSize", &CDomainSnapshot::QuotaMsgSize},
        {"QuotaNoMsgs", &CDomainSnapshot::QuotaNoMsgs},
        {"QuotaTotSize", &CDomainSnapshot::QuotaTotSize},
        {"QuotaLastChecked", &CDomainSnapshot::QuotaLastChecked},
        {"DomainDefaultMsgLife", &CDomainSnapshot::DomainDefaultMsgLife},
        {"DomainDefaultMbxLife", &CDomainSnapshot::DomainDefaultMbxLife},
        {"MaxNbMailboxes", &CDomainSnapshot::MaxNbMailboxes},
        {"MaxNbRosters", &CDomainSnapshot::MaxNbRosters},
    };
    for (const NumberField& f : numbers)
        this->*f.field = readDomainNumber(domain.get(), f.name);
    struct TextField {
        const char* name;
        std::string CDomainSnapshot::*field;
    } texts[] = {
        {"PostMaster", &CDomainSnapshot::PostMaster},
        {"IpAddress", &CDomainSnapshot::IpAddress},
        {"RegKeyName", &CDomainSnapshot::RegKeyName},
        {"DomainName", &CDomainSnapshot::DomainName},
        {"DomainName2", &CDomainSnapshot::DomainName2},
    };
    for (const TextField& f : texts)
        this->*f.field = readDomainText(domain.get(), f.name);

    std::shared_ptr<const std::vector<std::string>> shared =
        steady ? mailboxLists().find(name, before) : nullptr;
    if (!shared) {
        // Filled through a non-const pointer while only this call can see it, then handed on as
        // const.
        auto names = std::make_shared<std::vector<std::string>>();
        std::unique_ptr<MailboxEnumeration, MailboxEnumerationClose> mailboxes(
            StartMailboxEnumerationByDomainHandle(domain.get()));
        if (mailboxes)
            readNames(*names, [&](char* buffer, DWORD* length) {
                LONG plugin = 0;
                return FindNextMailbox(mailboxes.get(), buffer, length, &plugin);
            });
        // The cache may hold this list for a long time, so the spare capacity left by growing is
        // given back.
        names->shrink_to_fit();
        shared = std::move(names);
        // Kept for the others only when the hive stood still while it was read.
        MvRegChangeToken after{};
        if (steady && GetLocalChangeToken(server, &after) && MvRegSameChangeToken(&before, &after))
            mailboxLists().keep(name, before, shared);
    }
    Mailboxes.reset(std::move(shared));
    // Unlike the mailbox names, synonyms are read straight into the member. If the enumeration
    // does not start, the list is cleared so that another domain's synonyms do not remain.
    std::unique_ptr<DomainEnumeration, DomainEnumerationClose> synonyms(
        StartDomainSynonymEnumeration(server, name.c_str()));
    if (synonyms)
        readNames(Synonyms, [&](char* buffer, DWORD* length) {
            return FindNextDomain(synonyms.get(), buffer, length);
        });
    else
        Synonyms.clear();
    // Comes after the last read, so the mark covers the synonyms as well as the properties.
    markRead(LoadedUnder, server, steady, before, name, kNone);
    return true;
}

// Fills only the members of the requested set and keeps a mark apart from Load's. The mark
// includes the set, so asking for the other set reads again. If the domain does not open, the
// permission members stay as they were.
void CDomainSnapshot::LoadPermissions(const std::string& name, ServerHandle* server,
                                      PermissionSet set) {
    MvRegChangeToken before{};
    bool steady = GetLocalChangeToken(server, &before);
    if (stillHolds(PermissionsUnder, steady, before, name, set))
        return;
    PermissionsUnder.Kept = false;
    webframe::OwnedDomain domain(OpenDomain(server, name.c_str()));
    if (!domain)
        return;
    // Missing reads as 0 (the domain's own values); only a failed read means
    // the server's.
    DWORD useServer = 0;
    DWORD size = sizeof useServer;
    if (!GetDomainProperty(domain.get(), "UseSvrRemoteSecurity", &useServer, &size, nullptr))
        useServer = 1;
    bool administrator = set == PermissionSet::Administrator;
    for (const PermissionRow& row : kPermissions) {
        if (row.administrator != administrator)
            continue;
        // For the AllowSetMsgLifeTime row, useServer 1 fills the member from the server's
        // DomSecAllowSetMbxLifeTime, and useServer 0 from the domain's own AllowSetMsgLifeTime.
        this->*row.slot = useServer != 0 ? readServerNumber(server, row.serverValue)
                                         : readDomainNumber(domain.get(), row.domainValue);
    }
    // PluginEnabled is text, so it cannot go through the table of DWORD members; a read of the
    // user set leaves it untouched.
    if (administrator) {
        if (useServer != 0)
            PluginEnabled = readText([&](char* buffer, DWORD* textSize) {
                return GetMailServerProperty(server, nullptr, "DomSecPluginAllowed", buffer,
                                             textSize, nullptr);
            });
        else
            PluginEnabled = readDomainText(domain.get(), "PluginEnabled");
    }
    markRead(PermissionsUnder, server, steady, before, name, set);
}

} // namespace webkeeper
