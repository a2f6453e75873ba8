// The domain commands: DomainFunction, DeleteDomains, SynonymFunction,
// DeleteSynonymDomains and ChangeDomainProperties, with their Confirm and
// Report steps.
//
// Each checks the request on its own: the posted domain through DomainGate,
// the permission values read fresh for that domain, and the CsrfToken for
// every command that changes something. Names echoed into pages are escaped;
// names in URLs are percent-encoded.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "web/frame/command_table.h"
#include "web/frame/escape.h"
#include "web/frame/generic_pages.h"
#include "web/frame/owned_handles.h"
#include "web/frame/page.h"
#include "web/webkeeper/webkeeper.h"

namespace webkeeper {

namespace {

using webframe::ErrorExplanation;
using webframe::HtmlEscape;
using webframe::NamesEqual;
using webframe::UrlPart;

using Session = std::unique_ptr<CMailboxAdminSession>;

// The error page is written while the session is still held, because its return link is built from
// *session; FinishRequest takes ownership last. Nothing may touch the session after that move, an
// order the other handlers here follow as well.
DWORD errorToServer(webframe::WebRequest& request, Session session, const std::string& message,
                    const std::string& returnTo) {
    Site().WriteError(request, message, returnTo, Site().CommandUrl("EditServer", *session));
    return FinishRequest(request, std::move(session));
}

// Only the domain name is escaped. The prefix and suffix go into the page as given, so callers
// must pass fixed text and never a posted value.
std::string quotedDomain(const char* prefix, const CMailboxAdminSession& session,
                         const char* suffix) {
    return prefix + HtmlEscape(session.CurrentDomain) + suffix;
}

// The permission values of a domain read for this request; a server
// administrator consults none.
CDomainSnapshot freshPermissions(const CMailboxAdminSession& session, const std::string& domain) {
    // For a server administrator the snapshot comes back without being loaded, so its slots mean
    // nothing. Callers must test the privilege before they read a slot, as maySetSynonyms and
    // applyDomainForm do.
    CDomainSnapshot permissions;
    if (session.Privilege < webframe::kPrivilegeServer)
        permissions.LoadPermissions(domain, Extension().Server(),
                                    CDomainSnapshot::PermissionSet::Administrator);
    return permissions;
}

// A synonym outside the domain (a mask such as "*", another domain's name)
// would take other domains' mail: the server administrator's alone.
constexpr const char* kOutsideSynonym =
    "Failed: only the server administrator may use a synonym outside the domain.<HR>\n";

bool maySetSynonyms(const CMailboxAdminSession& session, const std::string& domain) {
    // The privilege is tested first, so a server administrator passes without the permission
    // values being read. For others a slot of 0 refuses and any other value allows.
    return session.Privilege >= webframe::kPrivilegeServer ||
           freshPermissions(session, domain).AllowSetSynonyms != 0;
}

std::string listLines(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names)
        out += HtmlEscape(name) + "<BR>";
    return out;
}

DWORD editOneDomain(webframe::WebRequest& request, Session session, const std::string& domains) {
    std::vector<std::string> names = SplitList(domains);
    if (names.empty())
        return errorToServer(request, std::move(session), "You must supply a domain name to edit.",
                             "Edit server");
    // The first name becomes the session's current domain even when the request is then refused
    // for naming several. Posting "a,b" makes "a" current and the error text speaks of "a". The
    // test looks for a comma in the raw text, so "a," is refused too.
    session->CurrentDomain = names.front();
    if (domains.find(',') != std::string::npos)
        return ErrorToDomainPage(request, std::move(session),
                                 "Only one domain may be edited at a time.",
                                 quotedDomain("Edit domain '", *session, "'."));
    return ShowDomainPage(request, std::move(session));
}

DWORD createSynonymsWithReport(webframe::WebRequest& request, Session session,
                               const std::string& list) {
    webframe::OwnedDomain domain(OpenSessionDomain(request, *session, session->CurrentDomain));
    if (!domain)
        return FinishRequest(request, std::move(session));
    bool server = session->Privilege >= webframe::kPrivilegeServer;
    std::string log;
    // Each name is tried on its own and a failure only adds to the report, so with three names the
    // third is still attempted when the second fails. For anyone below server privilege the test
    // for a synonym within the domain has to come before the creation, since nothing here undoes a
    // synonym once it is made.
    for (const std::string& name : SplitList(list)) {
        log += "Attempting to create synonym domain '" + HtmlEscape(name) + "'...";
        if (!server && !IsSynonymWithinDomain(domain.get(), name.c_str()))
            log += kOutsideSynonym;
        else if (CreateDomainSynonym(domain.get(), name.c_str()))
            log += "OK<BR>\n";
        else
            log += "Failed " + ErrorExplanation(GetLastError()) + "<HR>\n";
    }
    domain.reset();
    return FinishWithReport(request, std::move(session), "Creating synonym domains.", log);
}

// A form number: a word of the field or an integer of the 32-bit range ("-"
// reads as 0).
bool convertNumber(const std::string& text, bool lifetime, int32_t& out) {
    // "None" gives 0 for every field, while "Default" gives -1 only for the two lifetime fields.
    // Elsewhere "Default" falls through to the integer test like any other word. On a false
    // return, out keeps the value the caller gave it.
    if (NamesEqual(text, "None")) {
        out = 0;
        return true;
    }
    if (lifetime && NamesEqual(text, "Default")) {
        out = -1;
        return true;
    }
    if (!webframe::IsInteger(text))
        return false;
    if (text == "-") {
        out = 0;
        return true;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
    // refuse a good number. The 32-bit bounds are a separate test: "2147483648" fits a long long
    // and sets no error, yet is refused for exceeding INT32_MAX.
    errno = 0;
    long long value = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return false;
    out = static_cast<int32_t>(value);
    return true;
}

// One row describes a numeric property from form to store. ChangeDomainProperties reads args[arg]
// into the member that field points to; applyDomainForm then compares that member in the requested
// and the current snapshot and looks up slot in the permission snapshot.
struct FormNumber {
    // Serves both as the key looked up among the session's offered fields and as the property name
    // written to the server, so the spelling must match in both places.
    const char* name;
    size_t arg; // position in ChangeDomainProperties' parameters
    DWORD CDomainSnapshot::*field;
    DWORD CDomainSnapshot::*slot;
    bool lifetime;
    // The lowest value written: -1 for lifetimes, where it stands for "Default", and 0 for the
    // rest. Lower numbers are raised to it in applyDomainForm, not refused.
    int32_t floor;
    const char* refusal;   // a non-number
    const char* forbidden; // the permission slot says no
    bool echo;             // the refusal shows the posted text
};

// Row order is the order of lines in the report and in the refusals. The arg values follow the
// command's parameter layout, where 0 to 3 hold the session, domain, IP address and checkbox. A
// new numeric row also needs its name in the tests of ReportDomainPropertyChange, or its value is
// reported there as "Set" or "Unset".
const FormNumber kFormNumbers[] = {
    {"QuotaDefaultLimit", 4, &CDomainSnapshot::QuotaDefaultLimit,
     &CDomainSnapshot::AllowSetDefaultQuotas, false, 0,
     "The default quota limit must be an integer.<BR>\n",
     "The Security setting for the domain does not allow you to modify the default quotas "
     "limits.<BR>\n",
     false},
    {"QuotaDefaultTrigger", 5, &CDomainSnapshot::QuotaDefaultTrigger,
     &CDomainSnapshot::AllowSetDefaultWarning, false, 0,
     "The default quota trigger must be an integer.<BR>\n",
     "The Security setting for the domain does not allow you to modify the default quotas "
     "trigger.<BR>\n",
     true},
    {"DomainDefaultMsgLife", 6, &CDomainSnapshot::DomainDefaultMsgLife,
     &CDomainSnapshot::AllowSetMsgLifeTime, true, -1,
     "The default mailbox message lifetime must be an integer.<BR>\n",
     "The Security setting for the domain does not allow you to modify the default mailbox "
     "message lifetime.<BR>\n",
     false},
    {"DomainDefaultMbxLife", 7, &CDomainSnapshot::DomainDefaultMbxLife,
     &CDomainSnapshot::AllowSetMbxLifeTime, true, -1,
     "The default mailbox lifetime must be an integer.<BR>\n",
     "The Security setting for the domain does not allow you to modify the default mailbox "
     "lifetime.<BR>\n",
     false},
    {"MaxNbMailboxes", 8, &CDomainSnapshot::MaxNbMailboxes, &CDomainSnapshot::AllowSetMaxMailboxes,
     false, 0, "The maximum mailboxes value must be an integer.<BR>\n",
     "The Security setting for the domain does not allow you to modify the maximum number of "
     "mailboxes.<BR>\n",
     false},
    {"MaxNbRosters", 9, &CDomainSnapshot::MaxNbRosters, &CDomainSnapshot::AllowSetMaxRosters, false,
     0, "The maximum mail list value must be an integer.<BR>\n",
     "The Security setting for the domain does not allow you to modify the maximum number of mail "
     "lists.<BR>\n",
     false},
};

// A dotted IPv4 address in its one spelling ("10.0.0.1"); false for any
// other text.
bool parseIpv4(const std::string& text, std::string& canonical) {
    in_addr address{};
    char shown[INET_ADDRSTRLEN] = "";
    // inet_pton returns 1 only for a valid address, and inet_ntop prints the parsed bytes back,
    // which yields the one spelling. canonical is assigned only when both succeed.
    if (inet_pton(AF_INET, text.c_str(), &address) != 1 ||
        inet_ntop(AF_INET, &address, shown, sizeof shown) == nullptr)
        return false;
    canonical = shown;
    return true;
}

// A domain property's text ("" when it cannot be read).
std::string domainText(DomainHandle* domain, const char* name) {
    // The size passed in is one less than the zero-filled buffer, so the last byte stays a
    // terminator even if the value fills all the space offered.
    char value[MV_DOMAIN_NAME_SIZE + 1] = "";
    DWORD size = sizeof value - 1;
    return GetDomainProperty(domain, name, value, &size, nullptr) ? value : "";
}

// Why address cannot be given to domain: no IPv4 address, or another domain
// holds it (each domain is reached by its own address); nullptr when it can.
const char* ipAddressRefusal(ServerHandle* server, DomainHandle* domain,
                             const std::string& address) {
    // Stored in the one spelling, so that look-ups by text
    // (GetDomainFromAddress) find every holder.
    std::string canonical;
    // Text that parses but prints back differently is refused, not silently rewritten, so what
    // gets stored is exactly what the user posted.
    if (!parseIpv4(address, canonical) || canonical != address)
        return "is not an IPv4 address";
    // The enumeration also yields the domain being edited. Its own name is needed to skip it, so
    // that it does not count as another holder.
    std::string own = domainText(domain, "DomainName2");
    DomainEnumeration* names = StartDomainEnumeration(server, TRUE);
    if (names == nullptr)
        return "could not be checked against the other domains";
    const char* refusal = nullptr;
    for (;;) {
        char name[MV_DOMAIN_NAME_SIZE + 1] = "";
        // Both the length and the buffer are set afresh on every pass, because FindNextDomain
        // receives the length by address and may change it. The buffer's spare byte keeps the name
        // terminated.
        DWORD length = MV_DOMAIN_NAME_SIZE;
        if (!FindNextDomain(names, name, &length))
            break;
        if (NamesEqual(name, own))
            continue;
        webframe::OwnedDomain other(OpenDomain(server, name));
        std::string held = other ? domainText(other.get(), "IpAddress") : "";
        std::string heldCanonical;
        // Text is compared first, then the parsed form, so an address stored by other means in a
        // different spelling still counts as held. An empty property matches neither way, as
        // address is a valid IPv4 text by now.
        if (NamesEqual(held, address) ||
            (parseIpv4(held, heldCanonical) && heldCanonical == canonical)) {
            refusal = "is held by another domain";
            break;
        }
    }
    // Read before the enumeration is closed, since that call may replace the error code.
    // ERROR_NO_MORE_ITEMS means every domain was visited; any other code means the search stopped
    // early and proves nothing, so the address is refused. After a match the code is irrelevant
    // and is ignored.
    DWORD error = GetLastError();
    CloseDomainEnumeration(names);
    if (refusal == nullptr && error != ERROR_NO_MORE_ITEMS)
        return "could not be checked against the other domains";
    return refusal;
}

// An exact, case-sensitive match against the names recorded in the session. A field that is not
// listed there is ignored by applyDomainForm, whatever was posted for it.
bool offered(const CMailboxAdminSession& session, const char* name) {
    for (const std::string& field : session.OfferedDomainFields)
        if (field == name)
            return true;
    return false;
}

// Writes the offered and changed properties of requested that the request's
// privilege and the domain's fresh permission values allow.
DWORD applyDomainForm(webframe::WebRequest& request, Session session,
                      const CDomainSnapshot& requested) {
    webframe::OwnedDomain domain(OpenDomain(Extension().Server(), requested.Name.c_str()));
    if (!domain) {
        std::string message =
            "The domain could not be opened.<BR>\n" + ErrorExplanation(GetLastError());
        // Below server privilege the server page is no way back, so the link offered is to log
        // off.
        if (session->Privilege < webframe::kPrivilegeServer) {
            Site().WriteError(request, message, "Log off", Site().CommandUrl("LogOff", *session));
            return FinishRequest(request, std::move(session));
        }
        return errorToServer(request, std::move(session), message, "Edit server");
    }
    // A reference into the session, valid only until the session is moved into FinishWithReport at
    // the end. ChangeDomainProperties loads this snapshot just before the call, so "changed" means
    // different from the server's values, not from those the page once showed.
    const CDomainSnapshot& current = session->DomainSnapshot;
    bool server = session->Privilege >= webframe::kPrivilegeServer;
    CDomainSnapshot permissions = freshPermissions(*session, requested.Name);
    std::string log;

    // The address list's "none" is how an address-less domain posts back.
    bool sameAddress = requested.IpAddress == current.IpAddress ||
                       (current.IpAddress.empty() && NamesEqual(requested.IpAddress, "none"));
    if (offered(*session, "IpAddress") && !sameAddress) {
        bool removed = requested.IpAddress.empty() || NamesEqual(requested.IpAddress, "none");
        if (!server && permissions.AllowSetDomainIP == 0) {
            log += "Not enought privileges to modify the Domain IP<BR>\n";
        } else if (const char* refusal = removed
                                             ? nullptr
                                             : ipAddressRefusal(Extension().Server(), domain.get(),
                                                                requested.IpAddress)) {
            log += "The IP address '" + HtmlEscape(requested.IpAddress) + "' " + refusal +
                   ": the domain's address is unchanged.<BR>\n";
        } else {
            ReportDomainPropertyChange(domain.get(), log, "IpAddress", requested.IpAddress.c_str(),
                                       REG_SZ);
        }
    }
    // Any checkbox value other than "on", a missing one included, is read as 0. Without the
    // offered test, a page that never showed the box would switch the property off.
    if (offered(*session, "LocalFailuresToPostmaster") &&
        requested.LocalFailuresToPostmaster != current.LocalFailuresToPostmaster)
        ReportDomainPropertyChange(domain.get(), log, "LocalFailuresToPostmaster",
                                   &requested.LocalFailuresToPostmaster, REG_DWORD);
    for (const FormNumber& row : kFormNumbers) {
        // Both sides are DWORDs holding the same bit pattern, so a lifetime of -1 compares equal
        // to a stored 0xFFFFFFFF.
        if (!offered(*session, row.name) || requested.*row.field == current.*row.field)
            continue;
        if (!server && permissions.*row.slot == 0) {
            log += row.forbidden;
            continue;
        }
        DWORD value = requested.*row.field;
        // The cast restores the sign before the comparison. A posted quota of -5 is held as
        // 0xFFFFFFFB, reads as -5 again, lies below the floor of 0 and is written as 0; a lifetime
        // of -5 becomes -1, "Default".
        if (static_cast<int32_t>(value) < row.floor)
            value = static_cast<DWORD>(row.floor);
        ReportDomainPropertyChange(domain.get(), log, row.name, &value, REG_DWORD);
    }
    domain.reset();
    // Refusals are logged as well, so an empty log means that no offered field differed from its
    // current value.
    if (log.empty())
        log = kNothingChanged;
    return FinishWithReport(request, std::move(session), "Domain properties change", log);
}

} // namespace

// The type decides how value is read: REG_SZ takes a terminated string, REG_DWORD a pointer to a
// DWORD. The outcome goes only into log, so a caller cannot tell success from failure and simply
// carries on with the next property.
void ReportDomainPropertyChange(DomainHandle* domain, std::string& log, const char* name,
                                const void* value, DWORD type) {
    log += std::string("Attempting to change the '") + name + "' property to: ";
    if (type == REG_SZ) {
        std::string text = static_cast<const char*>(value);
        std::string shown = HtmlEscape(text);
        // Runs after escaping so that the inserted tags stay markup. The replacement is five
        // characters long and itself ends in a newline; resuming at + 5 steps past it, where a
        // smaller step would find that newline again and never finish.
        for (size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 5))
            shown.replace(at, 1, "<BR>\n");
        log += shown + ".... ";
        // "none" removes the property (an empty text deletes it).
        if (NamesEqual(text, "none"))
            text.clear();
        // The size includes the terminating zero, so a removal passes an empty text with size 1.
        // The report above already shows "none", because it was written before the text was
        // cleared.
        if (SetDomainProperty(domain, REG_SZ, name, text.c_str(),
                              static_cast<DWORD>(text.size() + 1)))
            log += "OK.<BR>\n";
        else
            log += "Failed " + ErrorExplanation(GetLastError()) + "<HR>";
        return;
    }
    if (type != REG_DWORD) {
        log += "##Error bad data type##<BR>\n";
        return;
    }
    DWORD number = *static_cast<const DWORD*>(value);
    std::string property = name;
    bool lifetime = property == "DomainDefaultMsgLife" || property == "DomainDefaultMbxLife";
    bool counted = lifetime || property == "QuotaDefaultLimit" ||
                   property == "QuotaDefaultTrigger" || property == "MaxNbMailboxes" ||
                   property == "MaxNbRosters";
    // The report uses the words the form accepts: -1 shows as "Default" for lifetimes and 0 as
    // "None" for counted properties. Any other property is treated as a flag, so
    // LocalFailuresToPostmaster with 1 shows "Set".
    auto signedNumber = static_cast<int32_t>(number);
    if (lifetime && signedNumber == -1)
        log += "Default";
    else if (counted)
        log += signedNumber == 0 ? "None" : std::to_string(signedNumber);
    else
        log += number != 0 ? "Set" : "Unset";
    log += ".... ";
    if (SetDomainProperty(domain, REG_DWORD, name, &number, sizeof number))
        log += "OK.<BR>\n";
    else
        log += "Failed " + ErrorExplanation(GetLastError()) + "<HR>";
}

DWORD DomainFunction(webframe::WebRequest& request, const webframe::WebArgs& args) {
    const std::string& domains = args[1];
    const std::string& function = args[2];
    bool create = NamesEqual(function, "Create");
    Session session = AsAdminSession(Site().LookUpSession(request, args[0]));
    if (!session)
        return request.send();
    if (!Site().RequireServerPrivilege(
            request, *session,
            "Your privilege level does not allow you to manage domains in "
            "this way."))
        return FinishRequest(request, std::move(session));
    // Only Create changes domains here, so only it checks the token. Delete merely shows a
    // confirmation page, and its OK link leads to DeleteDomains, which checks the token itself.
    if (create) {
        if (!Site().CheckCsrfToken(request, *session, args))
            return FinishRequest(request, std::move(session));
        if (domains.empty())
            return ErrorToDomainPage(request, std::move(session),
                                     "You must supply a domain name to create.",
                                     quotedDomain("Edit domain: '", *session, "'"));
        return CreateDomainsWithReport(request, std::move(session), domains);
    }
    if (NamesEqual(function, "Edit"))
        return editOneDomain(request, std::move(session), domains);
    if (NamesEqual(function, "Delete")) {
        if (domains.empty())
            return ErrorToDomainPage(request, std::move(session),
                                     "You must supply a domain name to delete.",
                                     quotedDomain("Edit domain: '", *session, "'"));
        std::string action =
            "Are you sure that you would like to delete the following domians:<BR>\n" +
            listLines(SplitList(domains));
        // The whole posted list travels as one encoded part, which DeleteDomains receives as
        // args[1] and splits again. Both URLs are built first because they read the session that
        // the last call takes over.
        std::string ok = Site().CommandUrl("DeleteDomains", *session) + "&" + UrlPart(domains);
        std::string cancel = Site().CommandUrl("EditServer", *session);
        return FinishWithConfirm(request, std::move(session), action, ok, cancel);
    }
    return errorToServer(request, std::move(session), "The function could not be understood,",
                         "Edit server");
}

DWORD DeleteDomains(webframe::WebRequest& request, const webframe::WebArgs& args) {
    Session session = AsAdminSession(Site().LookUpSession(request, args[0]));
    if (!session)
        return request.send();
    // Tested again although DomainFunction did so before confirming, because this command can be
    // requested by its URL without that step.
    if (!Site().RequireServerPrivilege(request, *session,
                                       "Your privilege level does not allow you to delete "
                                       "domains."))
        return FinishRequest(request, std::move(session));
    if (!Site().CheckCsrfToken(request, *session, args))
        return FinishRequest(request, std::move(session));
    std::vector<std::string> names = SplitList(args[1]);
    std::string log = names.empty() ? "Nothing to do!" : "";
    for (const std::string& name : names) {
        log += "Attempting to delete domain '" + HtmlEscape(name) + "'...";
        if (DestroyDomain(Extension().Server(), name.c_str())) {
            log += "OK<BR>\n";
            // A deleted domain must not remain the session's current one. A failed deletion makes
            // its name current instead, and the last failure wins: if "b" and "c" of "a,b,c" fail,
            // "c" is current afterwards.
            if (name == session->CurrentDomain)
                session->CurrentDomain.clear();
        } else {
            log += "Failed " + ErrorExplanation(GetLastError()) + "<HR>";
            session->CurrentDomain = name;
        }
    }
    return FinishWithReport(request, std::move(session), "Deleting Domains.", log);
}

DWORD SynonymFunction(webframe::WebRequest& request, const webframe::WebArgs& args) {
    const std::string& domain = args[1];
    const std::string& function = args[2];
    const std::string& newSynonyms = args[3];
    const std::string& currentSynonyms = args[4];
    bool add = NamesEqual(function, "Add");
    DWORD refused = 0;
    // add is passed where DeleteSynonymDomains and ChangeDomainProperties pass true, as Add writes
    // at once while Delete only asks for confirmation. When no session comes back, refused holds
    // the result to return.
    Session session =
        TakeGatedSession(request, args, add, domain,
                         "Your privilege level does not allow you to change domain properties.",
                         "Your privilege level only allows you to open your own domain.", &refused);
    if (!session)
        return refused;
    std::string returnTo = quotedDomain("Edit domain: '", *session, "'");
    if (add) {
        if (newSynonyms.empty())
            return ErrorToDomainPage(request, std::move(session),
                                     "You must supply a synonym name to add.", returnTo);
        if (!maySetSynonyms(*session, domain))
            return ErrorToDomainPage(
                request, std::move(session),
                "The Security setting for the domain does not allow you to add synonyms", returnTo);
        return createSynonymsWithReport(request, std::move(session), newSynonyms);
    }
    if (NamesEqual(function, "Delete")) {
        if (currentSynonyms.empty())
            return ErrorToDomainPage(request, std::move(session),
                                     "You must supply a synonym name to delete.", returnTo);
        if (!maySetSynonyms(*session, domain))
            return ErrorToDomainPage(
                request, std::move(session),
                "The Security setting for the domain does not allow you to delete synonyms",
                returnTo);
        std::string action =
            "Are you sure that you would like to delete the following synonym domians:<BR>\n" +
            listLines(SplitList(currentSynonyms));
        // The order of the parts matters: DeleteSynonymDomains reads the domain from args[1] and
        // the synonym list from args[2].
        std::string ok = Site().CommandUrl("DeleteSynonymDomains", *session) + "&" +
                         UrlPart(session->CurrentDomain) + "&" + UrlPart(currentSynonyms);
        std::string cancel = Site().CommandUrl("EditDomain", *session);
        return FinishWithConfirm(request, std::move(session), action, ok, cancel);
    }
    return ErrorToDomainPage(request, std::move(session), "The function could not be understood,",
                             returnTo);
}

DWORD DeleteSynonymDomains(webframe::WebRequest& request, const webframe::WebArgs& args) {
    const std::string& domainName = args[1];
    DWORD refused = 0;
    Session session = TakeGatedSession(
        request, args, true, domainName,
        "Your privilege level does not allow you to manage domains.",
        "Your privilege level only allows you to manage your own domain.", &refused);
    if (!session)
        return refused;
    if (!maySetSynonyms(*session, domainName))
        return ErrorToDomainPage(
            request, std::move(session),
            "The Security setting for the domain does not allow you to delete synonyms",
            quotedDomain("Edit domain: '", *session, "'"));
    webframe::OwnedDomain domain(OpenSessionDomain(request, *session, domainName));
    if (!domain)
        return FinishRequest(request, std::move(session));
    bool server = session->Privilege >= webframe::kPrivilegeServer;
    std::vector<std::string> names = SplitList(args[2]);
    std::string log = names.empty() ? "Nothing to do!" : "";
    for (const std::string& name : names) {
        log += "Attempting to delete synonym domain '" + HtmlEscape(name) + "'...";
        // The list comes from the URL, so the limit to synonyms within the domain is applied here
        // to each name. A refused name is logged and the remaining ones are still processed.
        if (!server && !IsSynonymWithinDomain(domain.get(), name.c_str()))
            log += kOutsideSynonym;
        else if (DestroyDomainSynonym(domain.get(), name.c_str()))
            log += "OK<BR>\n";
        else
            log += "Failed " + ErrorExplanation(GetLastError()) + "<HR>";
    }
    domain.reset();
    return FinishWithReport(request, std::move(session), "Deleting Synonym Domains.", log);
}

DWORD ChangeDomainProperties(webframe::WebRequest& request, const webframe::WebArgs& args) {
    const std::string& domain = args[1];
    DWORD refused = 0;
    Session session =
        TakeGatedSession(request, args, true, domain,
                         "Your privilege level does not allow you to change domain properties.",
                         "Your privilege level only allows you to open your own domain.", &refused);
    if (!session)
        return refused;
    CDomainSnapshot requested;
    requested.Name = domain;
    requested.IpAddress = args[2];
    requested.LocalFailuresToPostmaster = NamesEqual(args[3], "on") ? 1 : 0;
    std::string refusals;
    // Conversion runs through all rows before anything is written. One bad number therefore blocks
    // the whole form, and the user sees every refusal at once instead of one per attempt.
    for (const FormNumber& row : kFormNumbers) {
        int32_t value = 0;
        if (convertNumber(args[row.arg], row.lifetime, value)) {
            requested.*row.field = static_cast<DWORD>(value);
            continue;
        }
        refusals += row.refusal;
        if (row.echo)
            refusals += HtmlEscape(args[row.arg]);
    }
    // Loaded before either exit. applyDomainForm relies on these values to decide which properties
    // have changed, so it must not be called without this step.
    session->DomainSnapshot.Load(Extension().Server(), domain);
    if (!refusals.empty())
        return ErrorToDomainPage(request, std::move(session), refusals,
                                 quotedDomain("Edit domain '", *session, "'"));
    return applyDomainForm(request, std::move(session), requested);
}

} // namespace webkeeper
