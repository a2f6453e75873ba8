// Log-on of moderators, log-off and their pages.
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include "basekit.h"
#include "cofferhub.h"
#include "helmhub.h"
#include "rosterhub.h"
#include "web/frame/escape.h"
#include "web/frame/logon_account.h"
#include "web/frame/logon_pages.h"
#include "web/frame/owned_handles.h"
#include "web/moderate/moderate.h"

namespace moderate {

namespace {

using webframe::ErrorExplanation;
using webframe::UrlPart;

using AddressList = webframe::OwnedAddressList;

// Every refusal that depends on what is stored reads alike: the page tells
// nobody which lists, mailboxes or moderators exist.
constexpr const char* kRefused =
    "The mail list, the E-mail address or the password given was not accepted.\nPlease "
    "re-type them, including the domains, and try again.";

// A failed open or password check: the store not answering, else kRefused.
const char* refusal(DWORD error) {
    // Tells an outage apart from a wrong entry, so that a moderator is not asked to re-type a
    // correct password while the store is down.
    return IsMailboxStoreFailure(error) ? webframe::kStoreUnreachable : kRefused;
}

class CModerationLoginPage : public webframe::CScriptLinkPage {
  public:
    // The form posts to the script with "?Mod1", which the command table maps to the log-on
    // handler.
    explicit CModerationLoginPage(const webframe::WebSite& site)
        : CScriptLinkPage(site, "FormURL", "?Mod1") {}
    void WriteDefaultPage(webframe::WebRequest& request) override;
};

// The built-in login page. Its field names Roster, Email and Password must match those of Mod1 in
// the command table, and the script looks the fields up by the same names. Browsers without
// getElementById or setTimeout are asked by prompt instead of in the Message cell.
void CModerationLoginPage::WriteDefaultPage(webframe::WebRequest& request) {
    request.write(R"HTML(<HTML>
<HEAD><TITLE>Login page for mail list moderation process.</TITLE>
<SCRIPT>
var advanced = !!(document.getElementById && window.setTimeout);
function showMessage(text) {
  var area = document.getElementById("Message");
  area.textContent = text;
  window.setTimeout(function () { area.textContent = ""; }, 2000);
}
function checkForm() {
  var form = document.forms["LogonForm"];
  var fields = [["Roster", "Please enter the name of the mail list."],
                ["Email", "Please enter your E-mail address."],
                ["Password", "Please enter your password."]];
  if (advanced) {
    for (var i = 0; i < fields.length; ++i) {
      var field = form.elements[fields[i][0]];
      if (field.value == "") { showMessage(fields[i][1]); field.focus(); return false; }
    }
    return true;
  }
  while (form.elements["Roster"].value == "")
    form.elements["Roster"].value = prompt("Please enter the name of the mail list you would like to moderate.", "Mail list name") || "";
  while (form.elements["Email"].value == "")
    form.elements["Email"].value = prompt("Please enter your E-mail address.", "E-mail address") || "";
  if (form.elements["Password"].value == "") { alert("You must enter your password."); return false; }
  return true;
}
</SCRIPT>
</HEAD>
<BODY BGCOLOR="#C0C0C0">
<CENTER>
<TABLE BORDER=1 WIDTH="75%" CELLPADDING=6>
<TR><TH>Please fill in the form to enter the mail list moderation process.</TH></TR>
<TR><TD>
<FORM NAME="LogonForm" METHOD=POST ACTION=")HTML" +
                  GetValue("FormURL", nullptr) + R"HTML(" onsubmit="return checkForm()">
<TABLE>
<TR><TD>Mail List</TD><TD><INPUT TYPE=text NAME=Roster SIZE=25></TD></TR>
<TR><TD>Your <NOBR>E-mail</NOBR> Address</TD><TD><INPUT TYPE=text NAME=Email SIZE=25></TD></TR>
<TR><TD>Password</TD><TD><INPUT TYPE=password NAME=Password SIZE=25></TD></TR>
<TR><TD><INPUT TYPE=reset VALUE="Reset" STYLE="width: 100px"></TD><TD><INPUT TYPE=submit NAME=LogOn VALUE="Log on" STYLE="width: 100px"></TD></TR>
</TABLE>
</FORM>
</TD></TR>
<TR><TD><FONT COLOR="#FF0000"><SPAN ID="Message"></SPAN></FONT></TD></TR>
</TABLE>
</CENTER>
</BODY>
</HTML>
)HTML");
}

// A list property read whole (buffer-and-length); "" when not stored.
bool readListText(MailingListHandle* list, const char* name, size_t initial, std::string& out) {
    // initial is just a first guess at the length. On false, out is untouched and GetLastError()
    // is there for the caller's message.
    std::vector<char> buffer(initial, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        if (GetMailingListProperty(list, name, buffer.data(), &size, nullptr)) {
            out.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
            return true;
        }
        // Goes round again only when the server asks for more than was offered: with 4000 bytes
        // given and 9000 reported, the next buffer has 9001. Without the size test a repeated
        // answer would use up the attempts for nothing.
        if (GetLastError() != ERROR_MORE_DATA || size <= buffer.size())
            return false;
        buffer.assign(size + 1, '\0');
    }
    return false;
}

// Entries with a local part.
std::vector<const AddressRecord*> entries(const AddressList& list) {
    // The pointers lead into the list's own records, so the AddressList must outlive the returned
    // vector.
    std::vector<const AddressRecord*> out;
    for (const AddressRecord* r = list.get(); r != nullptr; r = r->Next)
        if (r->LocalPart != nullptr && r->LocalPart[0] != '\0')
            out.push_back(r);
    return out;
}

// Callers that pass "" as the default get "" for a missing domain, which CheckModerator's fill
// then completes.
std::string domainOf(const AddressRecord* r, const std::string& defaultDomain) {
    return r->Domain != nullptr && r->Domain[0] != '\0' ? r->Domain : defaultDomain;
}

// "local@domain" split at its last '@'.
std::pair<std::string, std::string> splitAddress(const std::string& address) {
    // "a@b@c" gives "a@b" and "c"; text without an "@" gives itself and an empty domain.
    size_t at = address.rfind('@');
    if (at == std::string::npos)
        return {address, ""};
    return {address.substr(0, at), address.substr(at + 1)};
}

} // namespace

// Reads what the moderator's right rests on at this moment: being listed, and the password. False
// means that the list could not be read or no longer names the moderator. The session's addresses
// must be in full "local@domain" form, as CheckModerator leaves them.
bool ReadModeratorStanding(ServerHandle* server, const CModerationSession& session,
                           std::string& passwordMark, bool& inHive) {
    auto [listLocal, listDomain] = splitAddress(session.ListAddress);
    auto [local, domain] = splitAddress(session.ModeratorAddress);
    webframe::OwnedList list(OpenMailingList(server, listLocal.c_str(), listDomain.c_str()));
    std::string moderators, defaultDomain, message;
    if (!list || !readListText(list.get(), "Moderator", 4000, moderators) ||
        !DefaultDomain(server, defaultDomain, message))
        return false;
    AddressList parsed(ParseAddressList(moderators.c_str()));
    bool listed = false;
    // Names are compared without regard to case, and an entry without a domain belongs to the
    // default one: with default "example.com", the entry "Ann" matches local part "ann" at
    // "example.com".
    for (const AddressRecord* m : entries(parsed))
        listed = listed || (strcasecmp(m->LocalPart, local.c_str()) == 0 &&
                            strcasecmp(domainOf(m, defaultDomain).c_str(), domain.c_str()) == 0);
    if (!listed)
        return false;
    // Stays true when there is no mailbox and the list's own password counts; with a mailbox, the
    // answer comes from the mailbox. An earlier return leaves the caller's value alone.
    inHive = true;
    std::string secret;
    // Follows the same choice as CheckModerator: the mailbox password if the mailbox opens, else
    // the list's password. If the two functions chose differently, the mark would not stand for
    // the password used at log-on.
    webframe::OwnedMailbox mailbox(OpenMailbox(server, local.c_str(), domain.c_str()));
    if (mailbox) {
        inHive = mvstanding::StoredInHive(mailbox.get());
        char password[256] = "";
        if (GetMailboxPassword(mailbox.get(), password, sizeof password))
            secret.assign(password, strnlen(password, sizeof password));
        // The buffer is wiped by a call that the compiler may not drop, since nothing reads it
        // afterwards. secret is wiped below for the same reason.
        explicit_bzero(password, sizeof password);
    } else if (!readListText(list.get(), "Password", 1000, secret)) {
        secret.clear();
    }
    // The session keeps this mark, not the password itself. A secret that is empty or could not be
    // read gives an empty mark.
    passwordMark = secret.empty() ? "" : mvstanding::SecretMark(secret);
    explicit_bzero(secret.data(), secret.size());
    return true;
}

// Reads the standing with the function that filled session.PasswordMark at log-on, so the two
// marks can be compared directly. Being listed is not enough: a changed password gives another
// mark and the check fails.
bool StandingHolds(ServerHandle* server, CModerationSession& session) {
    return mvstanding::StandingHolds(server, session.StandingConfirmed, [&](bool& inHive) {
        std::string mark;
        return ReadModeratorStanding(server, session, mark, inHive) && mark == session.PasswordMark;
    });
}

// Checks list, password and moderator entry, in that order. listText and address are rewritten as
// "local@domain" once understood, and each false return sets message. The domain handles may be
// null; the list or mailbox is then opened by domain name.
bool CheckModerator(ServerHandle* server, std::string& listText, std::string& address,
                    const std::string& password, std::string& listDirectory, std::string& message,
                    DomainHandle* listDomainHandle, DomainHandle* addressDomainHandle) {
    // Cleared first and filled as soon as the folder is known, so a later refusal can still be
    // shown with the list's own templates.
    listDirectory.clear();
    if (server == nullptr) {
        message = "A non-trivial server error has occurred.";
        return false;
    }
    std::string defaultDomain;
    bool haveDefault = false;
    // Completes a missing domain. The default is fetched on first need and kept, so a moderator
    // list with many bare names costs one look-up. False means that DefaultDomain has set message.
    auto fill = [&](std::string& domain) {
        if (!domain.empty())
            return true;
        if (!haveDefault && !DefaultDomain(server, defaultDomain, message))
            return false;
        haveDefault = true;
        domain = defaultDomain;
        return true;
    };

    AddressList parsedList(ParseAddressList(listText.c_str()));
    std::vector<const AddressRecord*> lists = entries(parsedList);
    if (lists.empty()) {
        message = "The name of the mail list could not be understood.";
        return false;
    }
    if (lists.size() > 1) {
        message = "Detected more that one E-mail address.  Please type the name of only one.";
        return false;
    }
    std::string listLocal = lists[0]->LocalPart;
    // Passing "" keeps a missing domain visible, so the default is fetched only when it is needed.
    std::string listDomain = domainOf(lists[0], "");
    if (!fill(listDomain))
        return false;
    listText = listLocal + "@" + listDomain;
    webframe::OwnedList list(
        listDomainHandle != nullptr
            ? OpenMailingListByDomainHandle(listLocal.c_str(), listDomainHandle)
            : OpenMailingList(server, listLocal.c_str(), listDomain.c_str()));
    if (!list) {
        // Read at once, before another call can replace the error that tells an outage from an
        // unknown list.
        message = refusal(GetLastError());
        return false;
    }
    std::string directory;
    if (!readListText(list.get(), "ListDir", 261, directory) || directory.empty()) {
        message = "A non-trivial error occurred while trying to obtain the directory containing "
                  "the list's messages." +
                  ErrorExplanation(GetLastError());
        return false;
    }
    // Mod1 appends "/pending" and Render appends "/", so trailing slashes go; a lone "/" stays.
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    listDirectory = directory;

    AddressList parsedAddress(ParseAddressList(address.c_str()));
    std::vector<const AddressRecord*> addresses = entries(parsedAddress);
    if (addresses.empty()) {
        message = "The E-mail address could not be understood.";
        return false;
    }
    if (addresses.size() > 1) {
        message = "Detected the name of more that one mail Box.<BR>\n"
                  "Please type the name of only one.";
        return false;
    }
    std::string local = addresses[0]->LocalPart;
    std::string domain = domainOf(addresses[0], "");
    if (!fill(domain))
        return false;
    // From here the caller's address is in full form, and Mod1 stores it in the session as it
    // stands.
    address = local + "@" + domain;

    webframe::OwnedMailbox mailbox(
        addressDomainHandle != nullptr
            ? OpenMailboxByDomainHandle(local.c_str(), addressDomainHandle)
            : OpenMailbox(server, local.c_str(), domain.c_str()));
    // A store that does not answer must not pass for a missing mailbox: the code below would then
    // accept the list's password in place of the mailbox's.
    if (!mailbox && IsMailboxStoreFailure(GetLastError())) {
        message = webframe::kStoreUnreachable;
        return false;
    }
    if (mailbox) {
        // Where a mailbox exists, its password alone decides; the list's password is not tried
        // after a mismatch.
        if (!ValidMailboxPassword(mailbox.get(), password.c_str())) {
            message = refusal(GetLastError());
            return false;
        }
    } else {
        // The address has no mailbox that could be opened, so the password is compared with the
        // one stored for the list.
        std::string listPassword;
        if (!readListText(list.get(), "Password", 1000, listPassword)) {
            message = "The server was unable to authenticate your password to a mailbox.  It "
                      "also failed to obtain the Mail list password." +
                      ErrorExplanation(GetLastError());
            return false;
        }
        // An empty stored password would let anyone in: it never matches.
        if (listPassword.empty() || !webframe::SecretsEqual(password, listPassword)) {
            message = kRefused;
            return false;
        }
    }
    // Closed here because the rest needs just the list.
    mailbox.reset();

    std::string moderators;
    // A right password is not enough. The address must also stand in the list's Moderator
    // property, and this is looked up after the password has been accepted.
    if (!readListText(list.get(), "Moderator", 4000, moderators)) {
        message =
            "A list of valid moderators could not be obtained." + ErrorExplanation(GetLastError());
        return false;
    }
    AddressList parsedModerators(ParseAddressList(moderators.c_str()));
    std::vector<const AddressRecord*> registered = entries(parsedModerators);
    if (registered.empty()) {
        message = kRefused;
        return false;
    }
    // An entry without a domain is completed like the typed names. If the default domain cannot be
    // read the check fails here, even if a later entry would have matched.
    for (const AddressRecord* m : registered) {
        std::string moderatorDomain = domainOf(m, "");
        if (!fill(moderatorDomain))
            return false;
        if (strcasecmp(m->LocalPart, local.c_str()) == 0 &&
            strcasecmp(moderatorDomain.c_str(), domain.c_str()) == 0)
            return true;
    }
    message = kRefused;
    return false;
}

// Needs no session. The list is not known yet, so the directory is empty and the shared template
// is used. Mod1 also comes here when credentials did not arrive in a posted body.
DWORD Login(webframe::WebRequest& request, const webframe::WebArgs&) {
    CModerationExtension& extension = Extension();
    extension.Site().SetScriptName(request);
    CModerationLoginPage page(extension.Site());
    extension.Render(page, request, "", "Login.htm");
    return request.send();
}

DWORD Mod1(webframe::WebRequest& request, const webframe::WebArgs& args) {
    CModerationExtension& extension = Extension();
    webframe::WebSite& site = extension.Site();
    site.SetScriptName(request);
    // Credentials travel in a form's body only; a URL ends up in logs.
    if (request.method() != "POST" || args.FromQuery(0) || args.FromQuery(1) || args.FromQuery(2))
        return Login(request, args);

    // Guesses, from one address or from many, cannot queue everybody
    // else's log-ons behind their password checks. Past a limit no password
    // is looked at, so the refusal tells nothing by its time: it goes at
    // once, holding no connection the way a held-back answer does.
    // Guesses count against the mailbox and the list the names resolve to,
    // whatever their spellings.
    const std::string from = request.variable("REMOTE_ADDR");
    // Email is args[0] and Roster args[2]. The domains opened while resolving are used again by
    // CheckModerator.
    const webframe::LogonName moderator = webframe::ResolveLogonName(extension.Server(), args[0]);
    const webframe::LogonName roster = webframe::ResolveLogonName(extension.Server(), args[2]);
    // Mailbox and list together form the key for counting. Leave must get the same text as Enter.
    const std::string account = moderator.Account + " " + roster.Account;
    // A text means refused and is shown as the message; null means admitted, and then Leave has to
    // follow.
    if (const char* refusal = site.Logons().Enter(from, account)) {
        extension.WriteError(request, "", refusal, "Login page", UrlPart(site.ScriptName()));
        return request.send();
    }
    // Copies, because CheckModerator rewrites both names in place.
    std::string list = args[2], address = args[0], listDirectory, message;
    bool valid = CheckModerator(extension.Server(), list, address, args[1], listDirectory, message,
                                roster.Opened.get(), moderator.Opened.get());
    // Stands directly after the check, before any return, so that success and failure both report
    // back; the last argument is true for a failed attempt.
    site.Logons().Leave(from, account, !valid);
    if (!valid) {
        extension.WriteError(request, listDirectory, message, "Login page",
                             UrlPart(site.ScriptName()));
        // Every refusal alike, later, from the timer: guessing gains nothing
        // from speed or from telling the reasons apart by time.
        return request.sendAfter(kFailedLogonDelay);
    }
    auto session = std::make_unique<CModerationSession>();
    session->ListDirectory = listDirectory;
    session->PendingDirectory = listDirectory + "/pending";
    // Both names are in full form by now, which ReadModeratorStanding needs to split them again.
    session->ModeratorAddress = address;
    session->ListAddress = list;
    // The account the session table caps the sessions of.
    session->UserAddress = address;
    session->Account = moderator.Account;
    // What the log-on stood on, read now: a later change ends the session.
    bool inHive = false;
    // Needs the two addresses set above and fills PasswordMark. It fails if the moderator was
    // taken off the list since CheckModerator looked, and the log-on is then refused.
    if (!ReadModeratorStanding(extension.Server(), *session, session->PasswordMark, inHive)) {
        extension.WriteError(request, listDirectory, kRefused, "Login page",
                             UrlPart(site.ScriptName()));
        return request.send();
    }
    // The session enters the table now, lent to this request until its page
    // is written; a full table refuses it rather than end another
    // account's session.
    if (!site.Sessions().RegisterSession(*session)) {
        // The session was not accepted, so no cookie is set and it is destroyed on return.
        extension.WriteError(request, listDirectory, webframe::kLogonsBusy, "Login page",
                             UrlPart(site.ScriptName()));
        return request.send();
    }
    // Set once the table has taken the session and before ShowPendingPage sends the answer.
    site.SetSessionCookie(request, *session);
    return ShowPendingPage(request, std::move(session));
}

// Shows the closing page whether or not a session was found, so repeating the request does no
// harm.
DWORD LogOff(webframe::WebRequest& request, const webframe::WebArgs& args) {
    CModerationExtension& extension = Extension();
    webframe::WebSite& site = extension.Site();
    site.SetScriptName(request);
    std::string listDirectory;
    // Only the session's own cookie ends it; another session's cookie stays.
    if (auto session = site.Sessions().TakeSession(args[0], site.CookieSecret(request))) {
        // Copied out because the session is not put back: it is destroyed at the end of this
        // block, and the page below still needs the folder.
        listDirectory = static_cast<CModerationSession&>(*session).ListDirectory;
        site.ClearSessionCookie(request);
    }
    webframe::CLogOffPage page(site, "Mail list moderation process",
                               "BORDER=1 WIDTH=\"75%\" CELLPADDING=6",
                               "Your mail moderation session is over.");
    // Without a session the directory is empty and the shared template is used.
    extension.Render(page, request, listDirectory, "LogOff.htm");
    return request.send();
}

} // namespace moderate
