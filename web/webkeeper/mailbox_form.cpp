// ChangeMailboxProperties: the Mailbox page's form applied field by field,
// each change reported as a line.
//
// Every request is checked against the posted address (a user only his own
// mailbox, a domain administrator only those of his domain, nobody a mailbox
// above his own level), with the permission values read fresh for the
// mailbox's domain and the session's form token. Only fields the last
// Mailbox page offered are considered, and only where the form differs from
// what that page showed, so two sessions editing one mailbox keep each
// other's changes.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "web/frame/command_table.h"
#include "web/frame/escape.h"
#include "web/frame/logon_pages.h"
#include "web/frame/generic_pages.h"
#include "web/frame/owned_handles.h"
#include "web/frame/page.h"
#include "web/webkeeper/webkeeper.h"

namespace webkeeper {

namespace {

using webframe::ErrorExplanation;
using webframe::HtmlEscape;
using webframe::NamesEqual;

using Session = std::unique_ptr<CMailboxAdminSession>;

// The form's parameters, in the command table's order.
enum Arg {
    // Each value is an index into args, so kId is 0 and kReplyOnlyIfToMe is 24. An entry added or
    // moved here without the same change in the command table would make every later field read
    // its neighbour's text.
    kId,
    kAddress,
    kFullName,
    kPrivilege,
    kQuotaLimit,
    kQuotaTrigger,
    kAuthType,
    kPasswordOld,
    kPassword,
    kPasswordConfirm,
    kPasswordEmpty,
    kDontDeliver,
    kForwardTo,
    kCmdLine,
    kEnableAutoReply,
    kTrusted,
    kReplyOnce,
    kEchoMessage,
    kNoReplyTo,
    kReplyFrom,
    kMessage,
    kAccessKeys,
    kMessageLife,
    kMailboxLife,
    kReplyOnlyIfToMe,
};

// Turns a limit field into the stored DWORD, with -1 standing for "Default" and 0 for "None". On
// false, out is left as it was and the caller adds its own error text.
bool readNumber(const std::string& text, DWORD& out) {
    if (NamesEqual(text, "Default")) {
        out = static_cast<DWORD>(-1);
        return true;
    }
    if (NamesEqual(text, "None") || text == "-") {
        out = 0;
        return true;
    }
    if (!webframe::IsInteger(text))
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long long value = strtoll(text.c_str(), nullptr, 10);
    // The range is that of a signed 32-bit value: 3000000000 is refused, although it would fit a
    // DWORD.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return false;
    // Going through int32_t keeps the sign in the bits: -1 becomes 0xFFFFFFFF, the same value that
    // "Default" gives.
    out = static_cast<DWORD>(static_cast<int32_t>(value));
    return true;
}

// Cuts at the first '@': "ann@site" gives "ann" and "site". Text without '@' is taken as a domain
// with an empty name. The result is true in both cases.
bool split(const std::string& address, std::string& name, std::string& domain) {
    size_t at = address.find('@');
    name = at == std::string::npos ? "" : address.substr(0, at);
    domain = at == std::string::npos ? address : address.substr(at + 1);
    return true;
}

// Works on the handle the caller already holds. A stored level above 2 is cut to 2, so a server
// session, itself at 2, is not shut out by the "greater than" test in ChangeMailboxProperties.
DWORD mailboxPrivilege(MailboxHandle* mailbox) {
    DWORD privilege = 0;
    DWORD size = sizeof privilege;
    if (!GetMailboxProperty(mailbox, "Privilege", &privilege, &size, nullptr))
        return 0;
    return std::min<DWORD>(privilege, webframe::kPrivilegeServer);
}

// Browsers post every line break of a form as CR LF: a text whose breaks
// are stored as LF comes back unchanged all the same.
bool sameText(const std::string& a, const std::string& b) {
    // Rewrites CR LF and a lone CR as LF, so "a\r\nb" and "a\nb" compare equal. The rewritten
    // copies serve the comparison only; the text that gets stored is the posted one.
    auto lines = [](const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r') {
                out += '\n';
                // Skips the LF of a pair, which would otherwise count as a second line break.
                if (i + 1 < text.size() && text[i + 1] == '\n')
                    ++i;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    return a == b || lines(a) == lines(b);
}

// The password stands apart from the snapshot because it is not compared with a shown value.
// passwordEmpty tells a wish for an empty password from a field simply left blank, which leaves
// the password alone.
struct Form {
    CMailboxSnapshot values;
    std::string password;
    bool passwordEmpty = false;
};

} // namespace

// Writes one property and adds its line to the log. The type decides what value must point to:
// characters ending in NUL for REG_SZ, a DWORD for REG_DWORD, a vector of std::string for
// REG_MULTI_SZ. Rights are not checked here, so callers settle them first; the outcome shows only
// in the log.
void ReportMailboxPropertyChange(MailboxHandle* mailbox, std::string& log, const char* name,
                                 const void* value, DWORD type) {
    log += std::string("Attempting to change the '") + name + "' property to: ";
    std::string data;
    if (type == REG_SZ) {
        std::string text = static_cast<const char*>(value);
        std::string shown = HtmlEscape(text);
        // Runs after the escaping, or the inserted tags would be escaped too. The replacement is
        // five characters long and ends in a newline, so the search resumes at + 5; an earlier
        // start would find that newline again and loop forever.
        for (size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 5))
            shown.replace(at, 1, "<BR>\n");
        log += shown;
        // The extra byte stores the terminating NUL along with the text.
        data.assign(text.c_str(), text.size() + 1);
    } else if (type == REG_DWORD) {
        DWORD number = *static_cast<const DWORD*>(value);
        std::string property = name;
        if (property == "Privilege") {
            // kLevels has three entries, so this test must come before the lookup. A bad level is
            // logged and nothing is written.
            if (number > 2) {
                log += "##Error bad value##<BR>\n";
                return;
            }
            static const char* const kLevels[] = {"None", "Domain", "Server"};
            log += kLevels[number];
        } else if (property == "QuotaLimit" || property == "QuotaTrigger" ||
                   property == "MessageLife" || property == "MailboxLife") {
            // Read as signed, 0xFFFFFFFF is -1 and shows as "Default". The words match those
            // readNumber accepts.
            auto signedNumber = static_cast<int32_t>(number);
            log += signedNumber == -1  ? "Default"
                   : signedNumber == 0 ? "None"
                                       : std::to_string(signedNumber);
        } else {
            log += number != 0 ? "Set" : "Unset";
        }
        data.assign(reinterpret_cast<const char*>(&number), sizeof number);
    } else if (type == REG_MULTI_SZ) {
        const auto& items = *static_cast<const std::vector<std::string>*>(value);
        log += "<BR>\n";
        for (const std::string& item : items) {
            log += HtmlEscape(item) + "<BR>\n";
            // Each item keeps its own NUL and one more ends the list: "a" and "bc" become six
            // bytes, a, NUL, b, c, NUL, NUL. An empty vector is stored as a single NUL.
            data.append(item.c_str(), item.size() + 1);
        }
        data.push_back('\0');
    } else {
        log += "##Error bad data type##<BR>\n";
        return;
    }
    log += ".... ";
    if (SetMailboxProperty(mailbox, type, name, data.data(), static_cast<DWORD>(data.size())))
        log += "OK.<BR>\n";
    else
        log += "Failed " + ErrorExplanation(GetLastError()) + "<HR>";
}

namespace {

// shown is what the posting page showed: a field counts as changed when the
// form differs from it, so a save never writes back values another session
// changed since this page was built.
void applyMailboxForm(CMailboxAdminSession& session, MailboxHandle* mailbox, const Form& form,
                      const CMailboxSnapshot& shown, const webframe::WebArgs& args,
                      std::string& log, bool& passwordSet) {
    // The caller has reloaded this snapshot, so old holds the store's present values while shown
    // holds the page's. Only the mailbox's domain and user type are taken from old; changes are
    // judged against shown.
    const CMailboxSnapshot& old = session.MailboxSnapshot;
    const CMailboxSnapshot& now = form.values;
    DWORD privilege = session.Privilege;
    bool server = privilege >= webframe::kPrivilegeServer;
    CDomainSnapshot p;
    // A server session loads no permissions. Every test below checks server before it reads p, and
    // a new test must keep that order.
    if (!server)
        p.LoadPermissions(old.MailboxDomain, Extension().Server(),
                          privilege == 0 ? CDomainSnapshot::PermissionSet::User
                                         : CDomainSnapshot::PermissionSet::Administrator);
    // Takes the page's field names, which may differ from the property names, as with
    // "QuotaLimitInput" and "QuotaLimit". The check matters most for checkboxes: one the page did
    // not offer reads as 0, and a stored 1 would look as if it had been unticked.
    auto offered = [&](const char* field) {
        return std::find(session.OfferedMailboxFields.begin(), session.OfferedMailboxFields.end(),
                         field) != session.OfferedMailboxFields.end();
    };
    // Takes the two settings as member pointers, one for domain administrators and one for
    // ordinary users, because only the set matching the session's level was loaded into p.
    auto allowed = [&](DWORD CDomainSnapshot::*admin, DWORD CDomainSnapshot::*user) {
        return server || (privilege == 1 ? p.*admin != 0 : p.*user != 0);
    };
    bool autoReply =
        allowed(&CDomainSnapshot::DomUsrSetAutoReply, &CDomainSnapshot::NoPrivUsrSetAutoReply);
    const std::string option =
        "The Security setting for the domain does not allow you to modify auto-reply option ";

    // An unoffered or unchanged field leaves no trace in the log. The right is looked at only
    // after that, so a refusal appears just for a field the form really tried to change.
    auto text = [&](const char* field, const std::string CMailboxSnapshot::*member, bool may,
                    const std::string& refusal, const char* property) {
        if (!offered(field) || sameText(now.*member, shown.*member))
            return;
        if (!may)
            log += refusal;
        else
            ReportMailboxPropertyChange(mailbox, log, property, (now.*member).c_str(), REG_SZ);
    };
    // The same order of tests as text, for DWORD fields. With floor set, a value below -1 is
    // stored as -1, so a posted -5 becomes "Default".
    auto number = [&](const char* field, DWORD CMailboxSnapshot::*member, bool may,
                      const std::string& refusal, const char* property, bool floor) {
        if (!offered(field) || now.*member == shown.*member)
            return;
        if (!may) {
            log += refusal;
            return;
        }
        DWORD value = now.*member;
        if (floor && static_cast<int32_t>(value) < -1)
            value = static_cast<DWORD>(-1);
        ReportMailboxPropertyChange(mailbox, log, property, &value, REG_DWORD);
    };

    text("FullName", &CMailboxSnapshot::FullName,
         allowed(&CDomainSnapshot::DomUsrSetFullName, &CDomainSnapshot::NoPrivUsrSetFullName),
         "The Security setting for the domain does not allow you to modify full name.<BR>\n",
         "FullName");
    // A user also needs his mailbox's key to set a forward address, read now
    // as the permission values are; DontDeliver follows the forwarding right.
    bool forward =
        allowed(&CDomainSnapshot::DomUsrSetForward, &CDomainSnapshot::NoPrivUsrSetForward);
    // Only an ordinary user's right is narrowed this way. If the keys cannot be read, forward
    // becomes false and the change is refused.
    if (forward && privilege == 0) {
        char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
        forward = GetMailboxAccessKeys2(Extension().Server(), mailbox, keys, sizeof keys) &&
                  keys[AccessKeySetForward] == '1';
    }
    const std::string forwardRefusal =
        "The Security setting for the domain does not allow you to modify forward to .<BR>\n";
    text("ForwardTo", &CMailboxSnapshot::ForwardTo, forward, forwardRefusal, "ForwardTo");
    text("ReplyFrom", &CMailboxSnapshot::ReplyFrom, autoReply, option + "\"Reply From\".<BR>\n",
         "ReplyFrom");
    // A trusted mailbox's auto-reply runs its commands as the server: like
    // Trusted itself, the server administrator's alone.
    DWORD trusted = 0;
    DWORD trustedSize = sizeof trusted;
    // Trusted is read from the open mailbox and not from the form, whose own Trusted value is just
    // a request. A server session skips the read, as its result would not matter.
    if (!server && !GetMailboxProperty(mailbox, "Trusted", &trusted, &trustedSize, nullptr))
        trusted = 0; // not set: not trusted
    // Passing false for the right still lets text compare the field, so an unchanged message stays
    // silent and a changed one gets a refusal that names the reason.
    if (!server && trusted != 0)
        text("Message", &CMailboxSnapshot::Message, false,
             "Your privilege level does not allow you to change the 'Message' property of a "
             "trusted mailbox.<BR>\n",
             "Message");
    else
        text("Message", &CMailboxSnapshot::Message, autoReply, option + "\"Message\".<BR>\n",
             "Message");
    number("DontDeliver", &CMailboxSnapshot::DontDeliver, forward, forwardRefusal, "DontDeliver",
           false);
    number("EnableAutoReply", &CMailboxSnapshot::EnableAutoReply, autoReply,
           "The Security setting for the domain does not allow you to modify \"auto-reply\"."
           "<BR>\n",
           "EnableAutoReply", false);
    number("ReplyOnlyIfToMe", &CMailboxSnapshot::ReplyOnlyIfToMe, autoReply,
           option + "\"Reply only if to me\".<BR>\n", "ReplyOnlyIfToMe", false);
    number("ReplyOnce", &CMailboxSnapshot::ReplyOnce, autoReply, option + "\"Reply once\".<BR>\n",
           "ReplyOnce", false);
    number("EchoMessage", &CMailboxSnapshot::EchoMessage, autoReply,
           option + "\"Echo message\".<BR>\n", "EchoMessage", false);
    // A list fits neither helper, so their steps are repeated here. The vectors are compared item
    // by item, so the same entries in another order count as a change.
    if (offered("NoReplyTo") && now.NoReplyTo != shown.NoReplyTo) {
        if (!autoReply)
            log += option + "\"No reply to\"<BR>\n";
        else
            ReportMailboxPropertyChange(mailbox, log, "NoReplyTo", &now.NoReplyTo, REG_MULTI_SZ);
    }
    // A domain administrator makes another one only where the domain allows it.
    number("PrivilegeOptions", &CMailboxSnapshot::Privilege,
           server || now.Privilege == 0 ||
               (privilege == 1 && now.Privilege == 1 && p.AllowNewDomainUser != 0),
           "Your privilege level does not allow you to change the 'Privilege' property.<BR>\n",
           "Privilege", false);
    // field is the name the page offered, property the name in the store, slot the domain setting
    // that permits the change, and security the wording for its refusal.
    struct Limit {
        const char* field;
        DWORD CMailboxSnapshot::*member;
        DWORD CDomainSnapshot::*slot;
        const char* property;
        const char* security;
    } limits[] = {
        {"QuotaLimitInput", &CMailboxSnapshot::QuotaLimit, &CDomainSnapshot::DomUsrSetQuotaL,
         "QuotaLimit", "quotas limits"},
        {"QuotaTriggerInput", &CMailboxSnapshot::QuotaTrigger, &CDomainSnapshot::DomUsrSetQuotaW,
         "QuotaTrigger", "quotas trigger"},
        {"MessageLife", &CMailboxSnapshot::MessageLife, &CDomainSnapshot::DomUsrSetMsgLife,
         "MessageLife", "mailbox message lifetime"},
        {"MailboxLife", &CMailboxSnapshot::MailboxLife, &CDomainSnapshot::DomUsrSetMbxLife,
         "MailboxLife", "mailbox lifetime"},
    };
    // These limits have only a domain administrator's setting, so an ordinary user is refused
    // whatever the domain says, and the message blames his level instead of the domain.
    for (const Limit& l : limits) {
        std::string refusal =
            privilege == 0
                ? std::string("Your privilege level does not allow you to change the '") +
                      l.property + "' property.<BR>\n"
                : std::string("The Security setting for the domain does not allow you "
                              "to modify ") +
                      l.security + ".<BR>\n";
        number(l.field, l.member, server || (privilege == 1 && p.*l.slot != 0), refusal, l.property,
               true);
    }
    number("TrustedInput", &CMailboxSnapshot::Trusted, server,
           "Your privilege level does not allow you to change the 'Trusted' property.<BR>\n",
           "Trusted", false);
    text("CommandLine", &CMailboxSnapshot::CommandLine, server,
         "Your privilege level does not allow you to change the 'CommandLine' property.<BR>\n",
         "CommandLine");

    // The password comes last because this block may return early; a field handled after it would
    // be skipped whenever the password is left alone.
    const std::string& authType = args[kAuthType];
    // A blank password with the "empty" box unticked means no change. Only the ticked box lets an
    // empty password through to the store.
    if (!offered("Password") || NamesEqual(authType, "None") ||
        (form.password.empty() && !form.passwordEmpty))
        return;
    // Shared by both ways of authorizing a change. passwordSet tells the caller whether the store
    // accepted the new password, which decides if the session's own standing must be refreshed.
    auto change = [&] {
        log += "Attempting to change the password...";
        passwordSet = SetMailboxPassword(mailbox, form.password.c_str()) != FALSE;
        log += passwordSet ? "OK.<BR>\n" : "Failed.<BR>\n";
    };
    // "Server" means setting the password without the old one, which needs the server level.
    // "OldPassword" verifies the old one first; any other word changes nothing and logs nothing.
    if (NamesEqual(authType, "Server")) {
        if (server)
            change();
        else
            log += "Your privilege level does not allow you to change the password without "
                   "supplying the old password.<BR>\n";
    } else if (NamesEqual(authType, "OldPassword")) {
        // GetLastError must be read straight after the failed check: it separates a store that
        // could not be asked from a password that was wrong.
        if (!ValidMailboxPassword(mailbox, args[kPasswordOld].c_str()))
            log += IsMailboxStoreFailure(GetLastError())
                       ? std::string("The old password could not be checked, so the password was "
                                     "not changed: ") +
                             webframe::kStoreUnreachable + "<BR>\n"
                       : "The old password was supplied incorretly, the password can therefore "
                         "not be changed.<BR>\n";
        else if (!allowed(&CDomainSnapshot::DomUsrSetPass, &CDomainSnapshot::NoPrivUsrSetPass) ||
                 old.UserType == 3)
            log += "The Security setting for the domain does not allow you to modify password "
                   "settings.<BR>\n";
        else
            change();
    }
}

} // namespace

// Runs in a fixed order: session, form token, scope of the address, opening, the mailbox's own
// level, parsing, then applying. Nothing is written until the whole form has parsed, so one bad
// number leaves all the other fields unchanged too.
DWORD ChangeMailboxProperties(webframe::WebRequest& request, const webframe::WebArgs& args) {
    Session session = AsAdminSession(Site().LookUpSession(request, args[kId]));
    if (!session)
        return request.send();
    if (!Site().CheckCsrfToken(request, *session, args))
        return FinishRequest(request, std::move(session));
    const std::string& address = args[kAddress];
    std::string name, domain;
    split(address, name, domain);
    ServerHandle* server = Extension().Server();
    // Checked against the posted address on every request.
    if (session->Privilege < webframe::kPrivilegeServer) {
        // SameDomain asks with the server handle instead of comparing the two strings here; the
        // mailbox name below must match exactly.
        bool ownDomain = SameDomain(server, domain, session->UserDomain);
        if (session->Privilege == 0 && !(ownDomain && name == session->UserMailbox)) {
            Site().RequireDomainPrivilege(request, *session,
                                          "You do not have the privileges to edit that mailbox.");
            return FinishRequest(request, std::move(session));
        }
        // Only a domain administrator gets this far with a foreign domain, since an ordinary user
        // was turned away above.
        if (!ownDomain) {
            Site().RequireServerPrivilege(
                request, *session,
                "Your privilege level only allows you to open mailboxes from your own domain.");
            return FinishRequest(request, std::move(session));
        }
    }
    // Opened only once the address is within the session's reach. The owning handle closes it on
    // each early return that follows.
    webframe::OwnedMailbox mailbox(OpenMailbox(server, name.c_str(), domain.c_str()));
    if (!mailbox) {
        std::string message =
            "The mailbox could not be opened.<BR>\n" + ErrorExplanation(GetLastError());
        // An ordinary user is offered the way out; the link back to the domain goes to the higher
        // levels.
        if (session->Privilege == 0)
            Site().WriteError(request, message, "Log off", Site().CommandUrl("LogOff", *session));
        else
            Site().WriteError(request, message,
                              "Edit domain '" + HtmlEscape(session->CurrentDomain) + "'.",
                              Site().CommandUrl("EditDomain", *session));
        return FinishRequest(request, std::move(session));
    }
    // A mailbox above the session's level is not its to change.
    if (mailboxPrivilege(mailbox.get()) > session->Privilege) {
        Site().WriteError(request, "You do not have the privileges to edit that mailbox.",
                          "Edit domain '" + HtmlEscape(session->CurrentDomain) + "'.",
                          Site().CommandUrl("EditDomain", *session));
        return FinishRequest(request, std::move(session));
    }
    // Set only after every check on the address has passed, so a refused one does not become the
    // session's current mailbox.
    session->CurrentMailbox = address;
    // An ordinary user's CurrentDomain stays as it was; for the higher levels it follows the
    // posted address.
    session->CurrentDomain = session->Privilege == 0 ? session->CurrentDomain : domain;

    Form form;
    CMailboxSnapshot& v = form.values;
    std::string errors;
    v.Address = address;
    const std::string& level = args[kPrivilege];
    // Exactly these three words are accepted. Anything else, an empty field included, adds an
    // error and so stops the whole form.
    if (NamesEqual(level, "None"))
        v.Privilege = 0;
    else if (NamesEqual(level, "Domain"))
        v.Privilege = 1;
    else if (NamesEqual(level, "Server"))
        v.Privilege = 2;
    else
        errors += "The new privilege level could not be understood.<BR>\n";
    struct NumberArg {
        Arg arg;
        DWORD CMailboxSnapshot::*field;
        const char* refusal;
    } numbers[] = {
        {kQuotaLimit, &CMailboxSnapshot::QuotaLimit, "The quota limit must be an integer.<BR>\n"},
        {kQuotaTrigger, &CMailboxSnapshot::QuotaTrigger,
         "The quota trigger must be an integer.<BR>\n"},
        {kMessageLife, &CMailboxSnapshot::MessageLife,
         "The Message lifetime must be an integer.<BR>\n"},
        {kMailboxLife, &CMailboxSnapshot::MailboxLife,
         "The Mailbox lifetime must be an integer.<BR>\n"},
    };
    // Errors are collected instead of returned at once, so the user sees all the bad fields on one
    // page.
    for (const NumberArg& n : numbers)
        if (!readNumber(args[n.arg], v.*n.field))
            errors += n.refusal;
    // Browsers leave an unticked box out of the form, so everything other than "on" counts as 0.
    auto on = [&](Arg a) { return NamesEqual(args[a], "on") ? 1u : 0u; };
    v.DontDeliver = on(kDontDeliver);
    v.EnableAutoReply = on(kEnableAutoReply);
    v.ReplyOnce = on(kReplyOnce);
    v.Trusted = on(kTrusted);
    v.EchoMessage = on(kEchoMessage);
    v.ReplyOnlyIfToMe = on(kReplyOnlyIfToMe);
    form.passwordEmpty = NamesEqual(args[kPasswordEmpty], "on");
    // With the "empty" box ticked, both password fields are ignored, even if they differ, and
    // form.password stays empty.
    if (!form.passwordEmpty) {
        form.password = args[kPassword];
        if (args[kPassword] != args[kPasswordConfirm])
            errors += "The password and the confirmed password were different.<BR>\n";
    }
    v.FullName = args[kFullName];
    v.ForwardTo = args[kForwardTo];
    v.CommandLine = args[kCmdLine];
    v.ReplyFrom = args[kReplyFrom];
    v.Message = args[kMessage];
    // Cut at every run of line breaks; a leading break gives an empty item.
    const std::string& list = args[kNoReplyTo];
    // "a\r\n\r\nb" gives two items, "a" and "b". Breaks at the end add nothing, because the search
    // for further text then finds none and the loop stops.
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find_first_of("\r\n", start);
        // Without a further break the count is npos, which makes substr take the rest of the text.
        v.NoReplyTo.push_back(list.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            break;
        start = list.find_first_not_of("\r\n", end);
        if (start == std::string::npos)
            break;
    }
    if (!errors.empty()) {
        Site().WriteError(request, errors,
                          "Edit mailbox '" + HtmlEscape(session->CurrentMailbox) + "'.",
                          Site().CommandUrl("EditMailbox", *session));
        return FinishRequest(request, std::move(session));
    }
    // The page's values decide what this form changed; the fresh ones are
    // used when the form did not come from this mailbox's page.
    CMailboxSnapshot shown = session->MailboxSnapshot;
    // Load overwrites the session's snapshot, so the copy in shown has to be taken first;
    // afterwards the page's values would be lost and another session's changes would look like
    // this form's.
    session->MailboxSnapshot.Load(server, address);
    if (shown.Address != address)
        shown = session->MailboxSnapshot;
    std::string log;
    bool passwordSet = false;
    applyMailboxForm(*session, mailbox.get(), form, shown, args, log, passwordSet);
    // The form has been applied and nothing below uses the handle, so it is closed before the
    // account is read again.
    mailbox.reset();
    // His own new password ends his other sessions, not this one.
    size_t at = address.rfind('@');
    // Applies only when the changed mailbox is the one the session logged on with. An
    // administrator who sets someone else's password keeps his own mark untouched.
    if (passwordSet && at != std::string::npos &&
        NamesEqual(address.substr(0, at), session->UserMailbox) &&
        SameDomain(server, address.substr(at + 1), session->UserDomain)) {
        mvstanding::AccountStanding now;
        bool inHive = false;
        // Only PasswordMark is taken over; the rest of the session's standing is not refreshed
        // here. If the read fails, the old mark stays.
        if (ReadAccountStanding(server, *session, now, inHive))
            session->Standing.PasswordMark = now.PasswordMark;
    }
    // Refusals and failures are logged as well, so an empty log means that no offered field
    // differed and no password action was reported.
    if (log.empty())
        log = kNothingChanged;
    return FinishWithReport(request, std::move(session), "Mailbox properties change", log);
}

} // namespace webkeeper
