// The privilege checks: property permissions, plug-in allowance, new users, list rights.
#include "services/postwarden/privileges.h"

#include <cstring>

#include "platform/ascii.h"
#include "realmhub.h"

namespace postwarden {

namespace {

// Decides whether a session may set a property, use a plug-in, create domain users or act on a
// mail list. PropertyPermitted picks a row from the permission table, then reads the governing
// value from the domain or the server, as useServerSecurity directs. IsPluginAllowed makes the
// same choice between domain and server. Nothing is cached: each check opens the domain through
// OpenedDomain, which closes it on every return path. The two mail-list checks read the list's own
// properties and compare them with the session's login.
struct PermissionRow {
    const char* Property; // a mailbox property, or the command NEW_PASSWORD
    const char* DomainValue;
    const char* ServerValue;
    DWORD Level; // 0 ordinary users, 1 domain administrators
};

// Order matters, because the first row that fits wins and the level 0 rows must stay ahead of the
// level 1 rows. A property may appear once per level, and several auto-reply properties share one
// pair of values.
const PermissionRow kPermissions[] = {
    {"FullName", "NoPrivUsrSetFullName", "DomSecNoPrivUsrSetFullName", 0},
    {"NEW_PASSWORD", "NoPrivUsrSetPass", "DomSecNoPrivUsrSetPass", 0},
    {"ForwardTo", "NoPrivUsrSetForward", "DomSecNoPrivUsrSetForward", 0},
    {"EnableAutoReply", "NoPrivUsrSetAutoReply", "DomSecNoPrivUsrSetAutoReply", 0},
    {"ReplyOnce", "NoPrivUsrSetAutoReply", "DomSecNoPrivUsrSetAutoReply", 0},
    {"EchoMessage", "NoPrivUsrSetAutoReply", "DomSecNoPrivUsrSetAutoReply", 0},
    {"ReplyFrom", "NoPrivUsrSetAutoReply", "DomSecNoPrivUsrSetAutoReply", 0},
    {"NoReplyTo", "NoPrivUsrSetAutoReply", "DomSecNoPrivUsrSetAutoReply", 0},
    {"Message", "NoPrivUsrSetAutoReply", "DomSecNoPrivUsrSetAutoReply", 0},
    {"FullName", "DomUsrSetFullName", "DomSecDomUsrSetFullName", 1},
    {"NEW_PASSWORD", "DomUsrSetPass", "DomSecDomUsrSetPass", 1},
    {"QuotaTrigger", "DomUsrSetQuotaW", "DomSecDomUsrSetQuotaW", 1},
    {"QuotaLimit", "DomUsrSetQuotaL", "DomSecDomUsrSetQuotaL", 1},
    {"MessageLife", "DomUsrSetMsgLife", "DomSecDomUsrSetMsgLife", 1},
    {"MailboxLife", "DomUsrSetMbxLife", "DomSecDomUsrSetMbxLife", 1},
    {"ForwardTo", "DomUsrSetForward", "DomSecDomUsrSetForward", 1},
    {"EnableAutoReply", "DomUsrSetAutoReply", "DomSecDomUsrSetAutoReply", 1},
    {"ReplyOnce", "DomUsrSetAutoReply", "DomSecDomUsrSetAutoReply", 1},
    {"EchoMessage", "DomUsrSetAutoReply", "DomSecDomUsrSetAutoReply", 1},
    {"ReplyFrom", "DomUsrSetAutoReply", "DomSecDomUsrSetAutoReply", 1},
    {"NoReplyTo", "DomUsrSetAutoReply", "DomSecDomUsrSetAutoReply", 1},
    {"Message", "DomUsrSetAutoReply", "DomSecDomUsrSetAutoReply", 1},
};

// 1 when the domain cannot say.
DWORD useServerSecurity(DomainHandle* domain) {
    DWORD value = 1;
    DWORD size = sizeof value;
    if (!GetDomainProperty(domain, "UseSvrRemoteSecurity", &value, &size, nullptr))
        return 1;
    return value;
}

// A value that cannot be read counts as 0, which PropertyPermitted takes as a refusal.
DWORD domainDword(DomainHandle* domain, const char* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    return GetDomainProperty(domain, name, &value, &size, nullptr) ? value : 0;
}

DWORD serverDword(ServerHandle* server, const char* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    return GetMailServerProperty(server, nullptr, name, &value, &size, nullptr) ? value : 0;
}

// Owns one domain handle for a scope. The handle is null when OpenDomain fails, so users test
// get() first; copying is disabled because two owners would close the same handle twice.
class OpenedDomain {
  public:
    OpenedDomain(ServerHandle* server, const std::string& name)
        : handle_(OpenDomain(server, name.c_str())) {}
    ~OpenedDomain() {
        if (handle_ != nullptr)
            CloseDomain(handle_);
    }
    OpenedDomain(const OpenedDomain&) = delete;
    OpenedDomain& operator=(const OpenedDomain&) = delete;
    DomainHandle* get() const { return handle_; }

  private:
    DomainHandle* handle_;
};

} // namespace

bool PropertyPermitted(ServerHandle* server, DWORD privilege, const std::string& domain,
                       const std::string& name, MailboxHandle* mailbox) {
    if (privilege >= 2)
        return true;
    const PermissionRow* row = nullptr;
    // A row fits when its Level is at least the privilege. For "FullName", privilege 0 stops at
    // the NoPrivUsrSetFullName row, while privilege 1 skips the level 0 rows and finds
    // DomUsrSetFullName. For "QuotaLimit", which has no level 0 row, privilege 0 also lands on
    // DomUsrSetQuotaL.
    for (const PermissionRow& candidate : kPermissions)
        if (candidate.Level >= privilege && mv::ascii::equalsNoCase(candidate.Property, name)) {
            row = &candidate;
            break;
        }
    // A property without a row is not restricted by this table.
    if (row == nullptr)
        return true;
    {
        // The inner block closes the domain before the access-key test, which does not need it.
        OpenedDomain opened(server, domain);
        if (opened.get() == nullptr)
            return true;
        // Only the value that governs is read; the other one has no effect, even if it is
        // stricter.
        DWORD value = useServerSecurity(opened.get()) == 0
                          ? domainDword(opened.get(), row->DomainValue)
                          : serverDword(server, row->ServerValue);
        if (value == 0)
            return false;
    }
    // For ordinary users ForwardTo has to pass two tests: the value above and the mailbox's own
    // access key. Without a mailbox, or when its keys cannot be read, the answer is no.
    if (privilege == 0 && mv::ascii::equalsNoCase(name, "ForwardTo")) {
        char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
        if (mailbox == nullptr || !GetMailboxAccessKeys2(server, mailbox, keys, sizeof keys) ||
            keys[AccessKeySetForward] != '1')
            return false;
    }
    return true;
}

bool CheckPropertyPermission(ManagementSession* session, const std::string& name) {
    return PropertyPermitted(session->Connection->Server, session->Privilege,
                             SessionUserDomain(session), name, NewestMailbox(session));
}

// The answer is no when the domain cannot be opened or the list of plug-ins cannot be read.
bool IsPluginAllowed(ManagementSession* session, const std::string& domain, DWORD plugin,
                     bool forRoster) {
    ServerHandle* server = session->Connection->Server;
    OpenedDomain opened(server, domain);
    if (opened.get() == nullptr)
        return false;
    // Room for eight characters and the terminator.
    char text[9] = "";
    DWORD size = sizeof text;
    bool read =
        useServerSecurity(opened.get()) == 0
            ? GetDomainProperty(opened.get(), forRoster ? "MlstPluginEnabled" : "PluginEnabled",
                                text, &size, nullptr)
            : GetMailServerProperty(server, nullptr,
                                    forRoster ? "DomSecMlstPluginAllowed" : "DomSecPluginAllowed",
                                    text, &size, nullptr);
    if (!read)
        return false;
    // Ends the text even if the value filled the whole buffer, since strstr needs a terminator.
    text[sizeof text - 1] = '\0';
    // Any occurrence counts: "12" allows plug-ins 1, 2 and 12.
    return std::strstr(text, std::to_string(plugin).c_str()) != nullptr;
}

// Reads the domain's own value without consulting UseSvrRemoteSecurity. Any failure counts as not
// allowed.
bool DomainAllowsNewDomainUser(ManagementSession* session, const std::string& domain) {
    OpenedDomain opened(session->Connection->Server, domain);
    if (opened.get() == nullptr)
        return false;
    DWORD value = 0;
    DWORD size = sizeof value;
    return GetDomainProperty(opened.get(), "AllowNewDomainUser", &value, &size, nullptr) &&
           value != 0;
}

// False has two meanings: not a moderator, or the read failed. Only the second sets failedCall, so
// the caller must clear it beforehand to tell them apart.
bool IsRosterModerator(ManagementSession* session, MailingListHandle* list,
                       const char** failedCall) {
    char moderators[1024] = "";
    DWORD size = sizeof moderators;
    if (!GetMailingListProperty(list, "Moderator", moderators, &size, nullptr)) {
        *failedCall = "GetRosterProperty";
        return false;
    }
    moderators[sizeof moderators - 1] = '\0';
    std::string_view all(moderators);
    // Walks the comma-separated list, skipping empty items: "a,,b" is tried as "a" and "b". Items
    // are compared whole and case-sensitively, without trimming, so a space after a comma is part
    // of the item. The last item has no comma, and substr then takes the rest.
    while (!all.empty()) {
        size_t comma = all.find(',');
        std::string_view item = all.substr(0, comma);
        if (!item.empty() && item == session->LoginAddress)
            return true;
        if (comma == std::string_view::npos)
            break;
        all.remove_prefix(comma + 1);
    }
    return false;
}

// As in IsRosterModerator, failedCall separates a failed read from a real no. The domains must
// match exactly, including case.
bool IsRosterInUserDomain(ManagementSession* session, MailingListHandle* list,
                          const char** failedCall) {
    char domain[257] = "";
    DWORD size = sizeof domain;
    if (!GetMailingListProperty(list, "ListDomain2", domain, &size, nullptr)) {
        *failedCall = "GetRosterProperty";
        return false;
    }
    domain[sizeof domain - 1] = '\0';
    return SessionUserDomain(session) == domain;
}

} // namespace postwarden
