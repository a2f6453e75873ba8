// The Rights module: the permission table, plug-in allowance, reach of administrators, list rights.
#include "services/postwarden/rights.h"

#include <cstring>

#include "basekit.h"
#include "helmhub.h"
#include "platform/ascii.h"
#include "realmhub.h"

namespace postwarden {

namespace {

// Decides what a management session may read, set, open or administer, by its privilege: 0 for
// users, 1 for domain administrators, 2 and up for server administrators. The May functions settle
// reach and special names first, and mailbox properties then go to PropertyPermitted, which finds
// a row of the permission table and reads its switch from the domain or the server. RecordStanding
// stores a snapshot of the login account in the session; it has to run before StandingHolds, which
// compares the account with it. The answers come from properties read at the time of the call.
struct PermissionRow {
    const char* Property; // a mailbox property, or the command NEW_PASSWORD
    const char* DomainValue;
    const char* ServerValue;
    DWORD Level; // 0 ordinary users, 1 domain administrators
};

// Order matters: PropertyPermitted takes the first row whose Level is at least the session's
// privilege. For FullName a user meets the level 0 row first, while a domain administrator skips
// it and gets the level 1 row, so a property's level 0 row must stand above its level 1 row. The
// auto-reply properties share one switch per level.
const PermissionRow kPermissions[] = {
    {"FullName", "NoPrivUsrSetFullName", "DomSecNoPrivUsrSetFullName", 0},
    {"NEW_PASSWORD", "NoPrivUsrSetPass", "DomSecNoPrivUsrSetPass", 0},
    {"ForwardTo", "NoPrivUsrSetForward", "DomSecNoPrivUsrSetForward", 0},
    {"EnableAutoReply", "NoPrivUsrSetAutoReply", "DomSecNoPrivUsrSetAutoReply", 0},
    {"ReplyOnce", "NoPrivUsrSetAutoReply", "DomSecNoPrivUsrSetAutoReply", 0},
    {"ReplyPeriod", "NoPrivUsrSetAutoReply", "DomSecNoPrivUsrSetAutoReply", 0},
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
    {"ReplyPeriod", "DomUsrSetAutoReply", "DomSecDomUsrSetAutoReply", 1},
    {"EchoMessage", "DomUsrSetAutoReply", "DomSecDomUsrSetAutoReply", 1},
    {"ReplyFrom", "DomUsrSetAutoReply", "DomSecDomUsrSetAutoReply", 1},
    {"NoReplyTo", "DomUsrSetAutoReply", "DomSecDomUsrSetAutoReply", 1},
    {"Message", "DomUsrSetAutoReply", "DomSecDomUsrSetAutoReply", 1},
};

// 1 when the domain cannot say.
DWORD useServerSecurity(DomainHandle* domain) {
    // 0 sends the caller to the domain's own switches, any other value to the server-wide ones.
    DWORD value = 1;
    DWORD size = sizeof value;
    if (!GetDomainProperty(domain, "UseSvrRemoteSecurity", &value, &size, nullptr))
        return 1;
    return value;
}

// A switch that cannot be read counts as 0, which PropertyPermitted takes as a refusal.
DWORD domainDword(DomainHandle* domain, const char* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    return GetDomainProperty(domain, name, &value, &size, nullptr) ? value : 0;
}

// Fails to 0 like domainDword, so an unreadable server switch refuses too.
DWORD serverDword(ServerHandle* server, const char* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    return GetMailServerProperty(server, nullptr, name, &value, &size, nullptr) ? value : 0;
}

// Owns a domain handle for one scope and closes it on every way out. It cannot be copied, since
// two owners would close the same handle twice. The domain may fail to open, so callers test get()
// for null before using it.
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

// Compared without regard to case.
bool nameIn(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names)
        if (mv::ascii::equalsNoCase(name, candidate))
            return true;
    return false;
}

// The values a password is kept in: a mailbox's one-way hash ("Password")
// and sealed copy ("Password1"), a list's password ("Password").
bool isStoredPassword(const std::string& name) {
    return nameIn(name, {"Password", "Password1"});
}

DWORD mailboxPrivilege(MailboxHandle* mailbox) {
    DWORD value = 0;
    DWORD size = sizeof value;
    return GetMailboxProperty(mailbox, "Privilege", &value, &size, nullptr) ? value : 0;
}

DWORD mailboxTrusted(MailboxHandle* mailbox) {
    DWORD value = 0;
    DWORD size = sizeof value;
    return GetMailboxProperty(mailbox, "Trusted", &value, &size, nullptr) ? value : 0;
}

// A list that cannot say is taken as trusted: its texts stay the server
// administrator's.
DWORD rosterTrusted(MailingListHandle* list) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (!GetMailingListProperty(list, "Trusted", &value, &size, &type))
        return 1;
    // type starts at 0 and stays so if the call leaves it alone, in which case value is taken as a
    // number. A value of another type cannot be read as one and counts as trusted.
    return type == REG_DWORD || type == 0 ? value : 1;
}

// The texts whose directives run commands and include any file when their
// owner is trusted: a mailbox's auto-reply, a list's mail texts.
bool isDirectiveText(const std::string& name, bool forRoster) {
    if (!forRoster)
        return nameIn(name, {"Message"});
    return nameIn(name,
                  {"MessageHeaderDirectives", "MessageFooterDirectives", "WelcomeMessageDirectives",
                   "GoodbyeMessageDirectives", "HelpMessageDirectives"});
}

std::string mailboxText(MailboxHandle* mailbox, const char* name) {
    char text[320] = "";
    DWORD size = sizeof text;
    if (!GetMailboxProperty(mailbox, name, text, &size, nullptr))
        return "";
    // Ends the text even if the call filled the buffer to its last byte without a NUL.
    text[sizeof text - 1] = '\0';
    return text;
}

// Whether the mailbox is the one the session logged in as, by name, also
// when it was closed and opened again under another tag.
bool isLoginMailbox(ManagementSession* session, MailboxHandle* mailbox) {
    // The same handle settles it without reading two properties.
    if (mailbox == session->LoginMailbox)
        return true;
    std::string address =
        mailboxText(mailbox, "MailboxName") + "@" + mailboxText(mailbox, "MailboxDomain2");
    return mv::ascii::equalsNoCase(address, session->LoginAddress);
}

// The login mailbox's standing as it is now; false when it does not open.
// A mailbox without a privilege is a user's.
bool readStanding(ManagementSession* session, mvstanding::AccountStanding* standing, bool* inHive) {
    std::string name = session->LoginAddress.substr(
        0, session->LoginDomainAt == 0 ? 0 : session->LoginDomainAt - 1);
    std::string domain = SessionUserDomain(session);
    mvstanding::StandingRules rules;
    rules.UnsetPrivilege = 0;
    return mvstanding::ReadAccountStanding(session->Connection->Server, name, domain, domain, rules,
                                           *standing, *inHive);
}

} // namespace

bool RecordStanding(ManagementSession* session) {
    bool inHive = false;
    // A confirmation earned by an earlier snapshot must not vouch for the new one, so it is
    // cleared before the account is read.
    session->StandingConfirmed = {};
    return readStanding(session, &session->Standing, &inHive);
}

// Passes the session's confirmation state and a callback that reads the account afresh. The
// callback agrees only when the account still opens and equals the snapshot from RecordStanding,
// so a changed account is noticed while the session is still logged in.
bool StandingHolds(ManagementSession* session) {
    return mvstanding::StandingHolds(
        session->Connection->Server, session->StandingConfirmed, [session](bool& inHive) {
            mvstanding::AccountStanding current;
            return readStanding(session, &current, &inHive) && current == session->Standing;
        });
}

// Meant for after a password has been written: without it StandingHolds would take the session's
// own change for someone else's. Only the password mark is copied, so any other difference from
// the snapshot still shows. The login test comes first because isLoginMailbox relies on the login
// fields, and another mailbox leaves the snapshot untouched.
void KeepOwnPassword(ManagementSession* session, MailboxHandle* mailbox) {
    mvstanding::AccountStanding now;
    bool inHive = false;
    if (loggedIn(session) && isLoginMailbox(session, mailbox) &&
        readStanding(session, &now, &inHive))
        session->Standing.PasswordMark = now.PasswordMark;
}

// Works in stages: a server administrator passes at once, companion names are mapped to the row
// they belong to, the row's switch is read, and a user's forwarding needs the mailbox's own key as
// well. domain is the one whose switches apply; mailbox is looked at only in that last stage.
bool PropertyPermitted(ServerHandle* server, DWORD privilege, const std::string& domain,
                       const std::string& given, MailboxHandle* mailbox) {
    if (privilege >= 2)
        return true;
    // Properties the web pages set together with a row's property.
    std::string name = given;
    if (mv::ascii::equalsNoCase(name, "DontDeliver"))
        name = "ForwardTo";
    else if (mv::ascii::equalsNoCase(name, "ReplyOnlyIfToMe"))
        name = "EnableAutoReply";
    const PermissionRow* row = nullptr;
    // Level >= privilege hides the users' rows from a domain administrator, and the first match
    // wins.
    for (const PermissionRow& candidate : kPermissions)
        if (candidate.Level >= privilege && mv::ascii::equalsNoCase(candidate.Property, name)) {
            row = &candidate;
            break;
        }
    // Below the server administrator the table is an allow-list: access
    // keys, quota counters, stored password forms and the like have no row
    // and stay the server administrator's.
    if (row == nullptr)
        return false;
    {
        // The block closes the domain before the mailbox's access keys are read.
        OpenedDomain opened(server, domain);
        if (opened.get() == nullptr)
            return true;
        // One source decides, and the two are not combined: with UseSvrRemoteSecurity at 0, a user
        // setting FullName depends on the domain's NoPrivUsrSetFullName alone, otherwise on the
        // server's DomSecNoPrivUsrSetFullName.
        DWORD value = useServerSecurity(opened.get()) == 0
                          ? domainDword(opened.get(), row->DomainValue)
                          : serverDword(server, row->ServerValue);
        if (value == 0)
            return false;
    }
    // name has been mapped by now, so DontDeliver needs this key too. Without a mailbox, or when
    // its keys cannot be read, the answer is no.
    if (privilege == 0 && mv::ascii::equalsNoCase(name, "ForwardTo")) {
        char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
        if (mailbox == nullptr || !GetMailboxAccessKeys2(server, mailbox, keys, sizeof keys) ||
            keys[AccessKeySetForward] != '1')
            return false;
    }
    return true;
}

// Applies the rules of the session's own domain. The newest mailbox matters only when a user sets
// forwarding, where its access keys are read.
bool CheckPropertyPermission(ManagementSession* session, const std::string& name) {
    return PropertyPermitted(session->Connection->Server, session->Privilege,
                             SessionUserDomain(session), name, NewestMailbox(session));
}

bool IsPluginAllowed(ManagementSession* session, const std::string& domain, DWORD plugin,
                     bool forRoster) {
    ServerHandle* server = session->Connection->Server;
    OpenedDomain opened(server, domain);
    if (opened.get() == nullptr)
        return false;
    char text[9] = "";
    DWORD size = sizeof text;
    // Chooses between domain and server by the same setting as PropertyPermitted; forRoster picks
    // the value for lists instead of the one for mailboxes. A failed read allows no plug-in.
    bool read =
        useServerSecurity(opened.get()) == 0
            ? GetDomainProperty(opened.get(), forRoster ? "MlstPluginEnabled" : "PluginEnabled",
                                text, &size, nullptr)
            : GetMailServerProperty(server, nullptr,
                                    forRoster ? "DomSecMlstPluginAllowed" : "DomSecPluginAllowed",
                                    text, &size, nullptr);
    if (!read)
        return false;
    text[sizeof text - 1] = '\0';
    // Any occurrence counts: "12" allows plug-ins 1, 2 and 12.
    return std::strstr(text, std::to_string(plugin).c_str()) != nullptr;
}

bool DomainAllowsNewDomainUser(ManagementSession* session, const std::string& domain) {
    OpenedDomain opened(session->Connection->Server, domain);
    if (opened.get() == nullptr)
        return false;
    DWORD value = 0;
    DWORD size = sizeof value;
    // The value must be both readable and nonzero, so a domain without the setting does not allow
    // it.
    return GetDomainProperty(opened.get(), "AllowNewDomainUser", &value, &size, nullptr) &&
           value != 0;
}

// Looks for the login address among the comma-separated moderators. failedCall is set only when
// the list cannot be read, so a caller that starts it at null can tell a failed read from a plain
// no.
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
    while (!all.empty()) {
        size_t comma = all.find(',');
        std::string_view item = all.substr(0, comma);
        // Items are compared exactly, blanks and case included. Empty ones, as between two commas,
        // are skipped so that they cannot equal an empty login address.
        if (!item.empty() && item == session->LoginAddress)
            return true;
        // The last item has no comma behind it. Without this break npos + 1 would wrap to 0,
        // nothing would be removed and the loop would never end.
        if (comma == std::string_view::npos)
            break;
        all.remove_prefix(comma + 1);
    }
    return false;
}

bool IsRosterInUserDomain(ManagementSession* session, MailingListHandle* list,
                          const char** failedCall) {
    char domain[257] = "";
    DWORD size = sizeof domain;
    if (!GetMailingListProperty(list, "ListDomain2", domain, &size, nullptr)) {
        *failedCall = "GetRosterProperty";
        return false;
    }
    domain[sizeof domain - 1] = '\0';
    // An exact comparison with the session's domain. As in IsRosterModerator, failedCall separates
    // a failed read from a list of another domain.
    return SessionUserDomain(session) == domain;
}

bool MayAdministerDomain(ManagementSession* session, const std::string& domain) {
    if (session->Privilege >= 2)
        return true;
    if (session->Privilege != 1)
        return false;
    ServerHandle* server = session->Connection->Server;
    // Both names go through the same normalisation, so the session's domain and the given one are
    // compared in the same form.
    std::string own = NormaliseGivenDomain(server, SessionUserDomain(session));
    return mv::ascii::equalsNoCase(own, NormaliseGivenDomain(server, domain));
}

// Tests a mailbox by name. The domain must be within reach, and a domain administrator is also
// kept from the mailbox of a server administrator, whose privilege is 2 or more. The domain test
// comes first, so no mailbox is opened outside the session's reach.
bool MayAdministerMailbox(ManagementSession* session, const std::string& name,
                          const std::string& domain) {
    if (!MayAdministerDomain(session, domain))
        return false;
    if (session->Privilege >= 2)
        return true;
    MailboxHandle* mailbox = OpenMailbox(session->Connection->Server, name.c_str(), domain.c_str());
    if (mailbox == nullptr)
        return true;
    DWORD privilege = mailboxPrivilege(mailbox);
    // The privilege is read before this, as the handle must not be used once closed.
    CloseMailbox(mailbox);
    return privilege < 2;
}

// The same rule for a mailbox already open. The domain is taken from the mailbox itself, so no
// name given by a client enters the decision.
bool MayAdministerOpenMailbox(ManagementSession* session, MailboxHandle* mailbox) {
    if (session->Privilege >= 2)
        return true;
    return MayAdministerDomain(session, mailboxText(mailbox, "MailboxDomain2")) &&
           mailboxPrivilege(mailbox) < 2;
}

// The order of the tests is the rule. Stored passwords and the protected names come before the
// server administrator's pass, so they bind that administrator as well; trust and commands come
// before the domain test, and the permission table speaks last. plural tells which form of the
// command is writing.
bool MaySetMailboxProperty(ManagementSession* session, MailboxHandle* mailbox,
                           const PropertyWrite& write, bool plural) {
    const std::string& name = write.Name;
    DWORD privilege = session->Privilege;
    // Written raw, a stored password form sets the password (or locks the
    // owner out): only who may set it through NEW_PASSWORD writes one.
    if (isStoredPassword(name))
        return MaySetMailboxPassword(session, mailbox);
    bool protectedName =
        nameIn(name, {"Privilege", "Trusted", "CommandLine", "QuotaLimit", "QuotaTrigger"}) ||
        (plural && nameIn(name, {"MessageLife", "MailboxLife"}));
    // Nobody changes these on the mailbox they logged in with, not even a server administrator,
    // and a user changes them nowhere. The two lifetimes are protected in the plural form only.
    if (protectedName && (privilege == 0 || isLoginMailbox(session, mailbox)))
        return false;
    if (privilege >= 2)
        return true;
    // What makes the server run a command or trust a text is the server
    // administrator's alone: so is a text the server trusts.
    if (nameIn(name, {"Trusted", "CommandLine"}))
        return false;
    if (isDirectiveText(name, false) && mailboxTrusted(mailbox) != 0)
        return false;
    // A domain administrator must also reach the mailbox: it has to lie in the own domain and not
    // belong to a server administrator.
    if (privilege == 1 && !MayAdministerOpenMailbox(session, mailbox))
        return false;
    if (mv::ascii::equalsNoCase(name, "Privilege")) {
        // A domain administrator makes users or, where the domain allows
        // it, other domain administrators; nothing else.
        DWORD value = 0;
        // Only a domain administrator gets this far with Privilege, since users and server
        // administrators were answered above. The size test also keeps the memcpy below within the
        // data.
        if (write.Type != REG_DWORD || write.Data.size() != sizeof value)
            return false;
        std::memcpy(&value, write.Data.data(), sizeof value);
        // 0 always passes, 1 passes only if AllowNewDomainUser is set in the session's domain, and
        // 2 or more is refused.
        return value == 0 ||
               (value == 1 && DomainAllowsNewDomainUser(session, SessionUserDomain(session)));
    }
    return PropertyPermitted(session->Connection->Server, privilege, SessionUserDomain(session),
                             name, mailbox);
}

// Also decides for the raw stored forms, which MaySetMailboxProperty sends here, so both ways of
// changing a password follow the NEW_PASSWORD rows. A domain administrator must reach the mailbox
// first; a server administrator passes both tests.
bool MaySetMailboxPassword(ManagementSession* session, MailboxHandle* mailbox) {
    if (session->Privilege == 1 && !MayAdministerOpenMailbox(session, mailbox))
        return false;
    return PropertyPermitted(session->Connection->Server, session->Privilege,
                             SessionUserDomain(session), "NEW_PASSWORD", mailbox);
}

// Looks at the privilege alone; whether the mailbox is within reach is the question of
// MaySetMailboxPassword.
bool MaySetPasswordOutright(ManagementSession* session) {
    return session->Privilege != 0;
}

// Answers the plug-in question only: privilege 1 is held to the allowed plug-ins of the domain, or
// to the server's where the domain defers to it.
bool MayCreateWithPlugin(ManagementSession* session, const std::string& domain, DWORD plugin,
                         bool forRoster) {
    return session->Privilege != 1 || IsPluginAllowed(session, domain, plugin, forRoster);
}

// Below the server administrator the stored forms of a password cannot be read, while other names
// are not restricted here.
bool MayReadProperty(ManagementSession* session, const std::string& name) {
    return session->Privilege >= 2 || !isStoredPassword(name);
}

// A domain administrator outside the list's domain can still get in as its moderator, so a no from
// the domain test falls through to the moderators. failed is dropped: a list that cannot be read
// simply gives no access by that test.
bool MayOpenRoster(ManagementSession* session, MailingListHandle* list) {
    const char* failed = nullptr;
    if (session->Privilege >= 2)
        return true;
    if (session->Privilege == 1 && IsRosterInUserDomain(session, list, &failed))
        return true;
    return IsRosterModerator(session, list, &failed);
}

// Looks at the property and the list's trust, not at who may reach the list; that is the question
// of MayOpenRoster. Names without a rule here are allowed.
bool MaySetRosterProperty(ManagementSession* session, MailingListHandle* list,
                          const PropertyWrite& write) {
    const std::string& name = write.Name;
    if (session->Privilege >= 2)
        return true;
    // What makes the server run a command or trust a text is the server
    // administrator's alone: so is a text the server trusts.
    if (nameIn(name, {"Trusted", "CommandLine", "RequestCommandLine", "HeaderScript"}))
        return false;
    if (isDirectiveText(name, true) && rosterTrusted(list) != 0)
        return false;
    // The list's domain names its folder under the spool and its addresses:
    // a domain administrator may name a domain of his own, a moderator none.
    if (mv::ascii::equalsNoCase(name, "Domain")) {
        if (session->Privilege != 1 || write.Type != REG_SZ)
            return false;
        std::string value(write.Data.begin(), write.Data.end());
        // The data may carry the closing NUL of the single form, so the name is cut at the first
        // NUL and the checks see the name alone; without a NUL find gives npos and the text stays
        // whole.
        value = value.substr(0, value.find('\0'));
        // An empty name passes, being the form that deletes the value. Any other must be a valid
        // domain name before it is compared with the administrator's own domain.
        return value.empty() ||
               (IsValidDomainName(value.c_str()) && MayAdministerDomain(session, value));
    }
    return true;
}

// Goes by privilege alone: a user who moderates a list may open it through MayOpenRoster but is
// refused here.
bool MaySetMemberProperty(ManagementSession* session) {
    return session->Privilege != 0;
}

} // namespace postwarden
