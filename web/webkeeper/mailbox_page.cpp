// The Mailbox page (EditMailbox): one mailbox's properties as the session's
// privilege and the domain's permission values let it see and change them.
//
// The permission values are read for the mailbox's domain when the page is
// built. No password is written into the page, and the mailbox agent's
// command line only for a server administrator.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "web/frame/escape.h"
#include "web/frame/generic_pages.h"
#include "web/frame/owned_handles.h"
#include "web/frame/page.h"
#include "web/webkeeper/webkeeper.h"

namespace webkeeper {

namespace {

using webframe::HtmlEscape;
using webframe::UrlAttribute;
using webframe::UrlPart;

// Builds the HTML page for one mailbox and decides, field by field, whether the session gets an
// input or plain text. EditMailbox finds the session, ShowMailboxPage checks that it may open the
// mailbox and creates the page object, whose constructor fills the session's mailbox snapshot and
// then the domain's permission values. GetValue answers by name, for a template as for
// WriteDefaultPage, and notes the form fields it is asked for in the session's
// OfferedMailboxFields. The session therefore goes back to the session store after rendering, when
// that list is complete.
std::string shownNumber(DWORD value) {
    // The stored value is unsigned, so the marker for the default, 4294967295, has to be read as
    // signed to compare equal to -1. A value of 500 comes out as "500".
    auto number = static_cast<int32_t>(value);
    if (number == -1)
        return "Default";
    if (number == 0)
        return "None";
    return std::to_string(number);
}

// The result is ready for HTML: the fixed text contains angle brackets, which a browser would take
// for a tag if they were not escaped.
std::string shownDate(DWORD value) {
    if (value == 0)
        return HtmlEscape("<time unknown>");
    char format[128] = "";
    DWORD size = sizeof format;
    if (!GetMailServerLoggingProperty(Extension().Server(), "LogTimeFormat", format, &size,
                                      nullptr))
        return "Couldn't get the time.\n";
    // Ends the text inside the buffer even if the property filled it completely, because the
    // pattern below is built from it as a C string.
    format[sizeof format - 1] = '\0';
    time_t when = static_cast<time_t>(value);
    struct tm local {};
    localtime_r(&when, &local);
    char text[256] = "";
    // The date part follows the locale and the server's setting adds the time, so a setting of
    // "%H:%M" gives the pattern "%x %H:%M".
    std::string pattern = std::string("%x ") + format;
    // A return of 0 means that the text did not fit in the 256 bytes, and the buffer's content is
    // then undefined. It cannot mean an empty result, since the pattern contains at least a space.
    if (strftime(text, sizeof text, pattern.c_str(), &local) == 0)
        return HtmlEscape("<time unknown>");
    return HtmlEscape(text);
}

// Holds references to the site and the session, so both must outlive its use. The mailbox snapshot
// belongs to the session and stays there when the page is gone, while the permission values are
// the page's own.
class CMailboxPage : public webframe::CWebPage {
  public:
    CMailboxPage(const webframe::WebSite& site, CMailboxAdminSession& session,
                 const std::string& address)
        : site_(site), session_(session), snapshot_(session.MailboxSnapshot) {
        ServerHandle* server = Extension().Server();
        MvRegReadGroup group;
        // Has to come before the permissions are read, because MailboxDomain, which selects the
        // domain, is filled in here.
        snapshot_.Load(server, address);
        // A server administrator needs no permission values: the checks below answer for that
        // level before they look at them. Privilege 0 loads the User set and privilege 1 the
        // Administrator set, so a check may read just the slots that match the session's level.
        if (session_.Privilege < webframe::kPrivilegeServer)
            permissions_.LoadPermissions(snapshot_.MailboxDomain, server,
                                         session_.Privilege == 0
                                             ? CDomainSnapshot::PermissionSet::User
                                             : CDomainSnapshot::PermissionSet::Administrator);
        // Drops the names left by an earlier page, so that the list describes this page alone once
        // GetValue has been asked for its fields.
        session_.OfferedMailboxFields.clear();
    }

    std::string GetValue(std::string_view name, webframe::TemplateFile* file) override;
    void WriteDefaultPage(webframe::WebRequest& request) override;

  private:
    bool server() const { return session_.Privilege >= webframe::kPrivilegeServer; }
    // A mailbox above the session's level (a server administrator's, seen by
    // a domain administrator) is shown but never offered for change: the
    // form would refuse it whatever the domain allows.
    bool outranked() const { return !server() && snapshot_.Privilege > session_.Privilege; }
    // Takes pointers to two permission slots, one for a domain administrator and one for a plain
    // user, and reads the one for the session's level. The server test must stay first because
    // permissions_ is not loaded for that level. With session privilege 1 and mailbox privilege 2
    // the answer is false, even where the domain's slot is nonzero.
    bool may(DWORD CDomainSnapshot::*admin, DWORD CDomainSnapshot::*user) const {
        if (server())
            return true;
        if (outranked())
            return false;
        // A null user slot stands for a right that plain users do not have through this check; it
        // is tested before it is used.
        return session_.Privilege == 1 ? permissions_.*admin != 0
                                       : user != nullptr && permissions_.*user != 0;
    }
    // A plain user needs two consents, the mailbox's own access key and the domain's permission
    // value. This is why that level is handled here and may gets a null user slot below.
    bool forwardingEditable() const {
        if (session_.Privilege == 0)
            return snapshot_.AccessKeys.size() > AccessKeySetForward &&
                   snapshot_.AccessKeys[AccessKeySetForward] == '1' &&
                   permissions_.NoPrivUsrSetForward != 0;
        return may(&CDomainSnapshot::DomUsrSetForward, nullptr);
    }
    bool autoReplyEditable() const {
        return may(&CDomainSnapshot::DomUsrSetAutoReply, &CDomainSnapshot::NoPrivUsrSetAutoReply);
    }
    std::string autoReplyPart();
    // The user type is tested outside may, so a mailbox of type 3 gets no password fields even for
    // a server administrator.
    bool passwordOffered() const {
        return snapshot_.UserType != 3 &&
               may(&CDomainSnapshot::DomUsrSetPass, &CDomainSnapshot::NoPrivUsrSetPass);
    }
    // Keeps the list free of duplicates, since one page may ask for the same value more than once:
    // the read-only auto-reply part asks for Message once for the visible control and again for
    // its hidden copy.
    void offer(std::string_view field) {
        if (std::find(session_.OfferedMailboxFields.begin(), session_.OfferedMailboxFields.end(),
                      field) == session_.OfferedMailboxFields.end())
            session_.OfferedMailboxFields.emplace_back(field);
    }
    // Either form posts a field of this name, so the receiver finds it whether or not it could be
    // edited. The value is escaped here and the name is written as it stands, so name must be a
    // plain literal.
    std::string textField(const char* name, const std::string& value, bool editable) const {
        std::string quoted = "\"" + HtmlEscape(value) + "\"";
        if (editable)
            return std::string("<INPUT SIZE=\"38\" TYPE=text NAME=") + name + " VALUE=" + quoted +
                   ">";
        return HtmlEscape(value) + "<INPUT TYPE=hidden NAME=" + name + " VALUE=" + quoted + ">";
    }
    // The result stops inside the VALUE attribute, without the closing quote and bracket; the text
    // that follows it must supply them. WriteDefaultPage uses this gap to add its onchange
    // handler. For a QuotaLimit of 500 the string ends with 500.
    std::string numberField(const char* name, DWORD value, bool editable) const {
        if (editable)
            return std::string("<INPUT TYPE=text SIZE=8 NAME=") + name + " VALUE=\"" +
                   shownNumber(value);
        return shownNumber(value) + "<INPUT TYPE=hidden NAME=" + name + " VALUE=\"" +
               shownNumber(value);
    }
    // Gives the same answer as may with a null user slot: a plain user cannot edit these numbers,
    // whatever the domain allows.
    bool numberEditable(DWORD CDomainSnapshot::*slot) const {
        return server() || (session_.Privilege == 1 && !outranked() && permissions_.*slot != 0);
    }
    // The privilege levels the session may choose from.
    struct Level {
        // Index into kLevelLabels, so it must stay within 0 to 2.
        int level;
        bool selected;
    };
    std::vector<Level> privilegeLevels() const;
    std::string privilegeOptions() const;
    // The privilege as a list when there is a choice, else as text.
    std::string privilegeField();
    std::string passwordInput() const;
    // Whether the form has anything the session may change.
    bool anythingEditable() const;

    const webframe::WebSite& site_;
    CMailboxAdminSession& session_;
    // Refers to the session's own MailboxSnapshot, so loading it replaces what the session held
    // for the mailbox shown before.
    CMailboxSnapshot& snapshot_;
    // Stays unloaded for a server administrator; test server() before reading a slot.
    CDomainSnapshot permissions_;
};

// The position is the privilege number. The labels are also what the form posts, since the options
// carry no VALUE and the hidden field repeats the label, so changing a text here changes what the
// form's receiver gets.
const char* const kLevelLabels[] = {"None", "Domain", "Server"};

// Derives the choices from the session's level and the mailbox's present one. More than one entry
// means a real choice, exactly one is shown as fixed text, and an empty list, which a domain
// administrator gets for a mailbox level above 2, leaves the text blank.
std::vector<CMailboxPage::Level> CMailboxPage::privilegeLevels() const {
    DWORD own = snapshot_.Privilege;
    switch (session_.Privilege) {
    case 0:
        return {{0, true}};
    case 1:
        // Raising a user to domain administrator depends on this permission. With a nonzero value
        // the list is None, selected, and Domain; with zero just None remains.
        if (own == 0 && permissions_.AllowNewDomainUser != 0)
            return {{0, true}, {1, false}};
        if (own == 0)
            return {{0, true}};
        // Lowering a domain administrator to None does not depend on AllowNewDomainUser.
        if (own == 1)
            return {{0, false}, {1, true}};
        if (own == 2)
            return {{2, true}};
        return {};
    default: {
        // Levels above 2 are shown as Server, which keeps the index within kLevelLabels: a stored
        // 5 becomes 2.
        DWORD shown = std::min<DWORD>(own, 2);
        return {{0, shown == 0}, {1, shown == 1}, {2, shown == 2}};
    }
    }
}

std::string CMailboxPage::privilegeOptions() const {
    std::string out;
    for (const Level& l : privilegeLevels())
        out += std::string(l.selected ? "<OPTION SELECTED>" : "<OPTION>") + kLevelLabels[l.level] +
               "</OPTION>";
    return out;
}

std::string CMailboxPage::privilegeField() {
    // Goes through GetValue instead of calling privilegeOptions directly, so that PrivilegeOptions
    // is recorded as offered even when the options are not used below.
    std::string options = GetValue("PrivilegeOptions", nullptr);
    std::vector<Level> levels = privilegeLevels();
    if (levels.size() > 1)
        return "<SELECT NAME=Privilege>" + options + "</SELECT>";
    // One level or none: nothing to choose, the level shown is posted back.
    std::string level = levels.empty() ? "" : kLevelLabels[levels.front().level];
    return level + "<INPUT TYPE=hidden NAME=Privilege VALUE=\"" + level + "\">";
}

// Decides whether the page has buttons at all, so it must cover each control that can become
// editable; a new one has to be added here as well. DontDeliver is covered by the forwarding
// check, and the command line and Trusted by the server check.
bool CMailboxPage::anythingEditable() const {
    if (server())
        return true;
    if (may(&CDomainSnapshot::DomUsrSetFullName, &CDomainSnapshot::NoPrivUsrSetFullName) ||
        passwordOffered() || forwardingEditable() || autoReplyEditable())
        return true;
    for (DWORD CDomainSnapshot::*slot :
         {&CDomainSnapshot::DomUsrSetQuotaL, &CDomainSnapshot::DomUsrSetQuotaW,
          &CDomainSnapshot::DomUsrSetMsgLife, &CDomainSnapshot::DomUsrSetMbxLife})
        if (numberEditable(slot))
            return true;
    // A single level is shown as text, so it does not count as something to change.
    return privilegeLevels().size() > 1;
}

// Returns a fragment that starts inside an open table cell, closes that cell and ends with a new
// row opened, which the caller's text closes. Each variant contains PasswordAuthType, PasswordOld,
// Password and PasswordConfirm, so the form posts the same four names whether or not a change is
// possible.
std::string CMailboxPage::passwordInput() const {
    std::string out;
    bool offered = passwordOffered();
    // The old password is asked for just when a session below server level may change the
    // password. Otherwise PasswordOld is posted empty from a hidden field.
    if (server() || !offered)
        out = "<INPUT TYPE=hidden NAME=PasswordAuthType VALUE=Server>\n"
              "<INPUT TYPE=hidden NAME=PasswordOld VALUE=\"\">";
    else
        out = "<INPUT TYPE=hidden NAME=PasswordAuthType VALUE=OldPassword>\n"
              "Old Password: <INPUT TYPE=password NAME=PasswordOld VALUE=\"\">";
    out += "</TD>\n</TR><TR>\n";
    // Tests the offer alone, unlike the condition above: a server administrator sees no old
    // password field but does get the two fields for the new one.
    if (!offered)
        out += "<TD ALIGN=RIGHT>&nbsp;&nbsp;&nbsp;[ CHANGING PASSWORD IS NOT AVAILABLE ]"
               "<INPUT TYPE=hidden NAME=Password VALUE=\"\"></TD></TR><TR>\n"
               "<TD><INPUT TYPE=hidden NAME=PasswordConfirm VALUE=\"\"></TD>";
    else
        out += "<TD ALIGN=RIGHT>New password: <INPUT TYPE=password NAME=Password "
               "VALUE=\"\"></TD></TR><TR>\n<TD ALIGN=RIGHT>Confirm new password: <INPUT "
               "TYPE=password NAME=PasswordConfirm VALUE=\"\"></TD>";
    return out + "</TR><TR>\n";
}

// Mailbox text is escaped in here, so callers write the result unchanged and must not escape it
// again. Asking for a form field has the side effect of recording it, and a name not known here
// gives an empty string.
std::string CMailboxPage::GetValue(std::string_view name, webframe::TemplateFile*) {
    const CMailboxSnapshot& m = snapshot_;
    if (name == "FormURL")
        return UrlAttribute(UrlPart(site_.ScriptName()) + "?ChangeMailboxProperties");
    if (name == "UserPrivilege")
        return session_.Privilege == 0 ? "None" : session_.Privilege == 1 ? "Domain" : "Server";
    if (name == "LogOffLink")
        return site_.LogOffLink(session_);
    if (name == "EditServerLink")
        return site_.EditServerLink(session_);
    if (name == "EditDomainLink")
        return site_.EditDomainLink(session_);
    if (name == "MailboxAddress")
        return HtmlEscape(m.Address);
    // The address travels with the form, so the posted changes name the mailbox the page was built
    // for.
    if (name == "HiddenFields")
        return webframe::WebSite::HiddenFields(session_) +
               "\n<INPUT TYPE=hidden NAME=MailboxAddress VALUE=\"" + HtmlEscape(m.Address) + "\">";
    if (name == "FullName") {
        // Recorded whether or not the field is editable: an entry says that the page carried the
        // field, not that the session may change it.
        offer(name);
        return textField(
            "FullName", m.FullName,
            may(&CDomainSnapshot::DomUsrSetFullName, &CDomainSnapshot::NoPrivUsrSetFullName));
    }
    if (name == "PrivilegeOptions") {
        offer(name);
        return privilegeOptions();
    }
    // Has no text to return. The call matters for recording the offer, which is why
    // WriteDefaultPage makes it next to PasswordAuthorizationInput.
    if (name == "Password") {
        offer(name);
        return "";
    }
    if (name == "PasswordAuthorizationInput")
        return passwordInput();
    // Each row joins the name a template uses, the form field's name, the snapshot member with the
    // value and the permission slot that controls it. The two names differ for the quotas and are
    // the same for the lifetimes.
    struct Number {
        const char* value;
        const char* field;
        DWORD CMailboxSnapshot::*number;
        DWORD CDomainSnapshot::*slot;
    } numbers[] = {
        {"QuotaLimitInput", "QuotaLimit", &CMailboxSnapshot::QuotaLimit,
         &CDomainSnapshot::DomUsrSetQuotaL},
        {"QuotaTriggerInput", "QuotaTrigger", &CMailboxSnapshot::QuotaTrigger,
         &CDomainSnapshot::DomUsrSetQuotaW},
        {"MessageLife", "MessageLife", &CMailboxSnapshot::MessageLife,
         &CDomainSnapshot::DomUsrSetMsgLife},
        {"MailboxLife", "MailboxLife", &CMailboxSnapshot::MailboxLife,
         &CDomainSnapshot::DomUsrSetMbxLife},
    };
    for (const Number& n : numbers)
        if (name == n.value) {
            // Records the template's name, not the form field's: QuotaLimitInput goes into the
            // list, not QuotaLimit.
            offer(name);
            return numberField(n.field, m.*n.number, numberEditable(n.slot));
        }
    if (name == "CommandLine") {
        // The agent's command line is a server administrator's business only.
        if (!server())
            return "";
        offer(name);
        return "<INPUT SIZE=\"38\" INPUT TYPE=text NAME=CMDLine VALUE=\"" +
               HtmlEscape(m.CommandLine) + "\">";
    }
    if (name == "ForwardTo") {
        offer(name);
        return textField("ForwardTo", m.ForwardTo, forwardingEditable());
    }
    if (name == "DontDeliver") {
        // Follows the forwarding right: not offered, so never changed, when
        // the forwarding cannot be edited.
        if (!forwardingEditable())
            return " : [ OPTION NOT AVAILABLE ]<INPUT TYPE=hidden NAME=DontDeliverShown ";
        offer(name);
        return std::string("<INPUT TYPE=checkbox NAME=DontDeliver ") +
               (m.DontDeliver != 0 ? "CHECKED" : "");
    }
    struct Flag {
        const char* name;
        DWORD CMailboxSnapshot::*value;
    } flags[] = {
        {"EnableAutoReply", &CMailboxSnapshot::EnableAutoReply},
        {"ReplyOnlyIfToMe", &CMailboxSnapshot::ReplyOnlyIfToMe},
        {"ReplyOnce", &CMailboxSnapshot::ReplyOnce},
        {"EchoMessage", &CMailboxSnapshot::EchoMessage},
    };
    for (const Flag& f : flags)
        if (name == f.name) {
            offer(name);
            // A nonzero value counts as set. The empty string for zero also serves autoReplyPart
            // as its test for an unchecked box.
            return m.*f.value != 0 ? "CHECKED" : "";
        }
    if (name == "TrustedInput") {
        if (!server())
            return "";
        offer(name);
        // Unlike DontDeliver this returns the complete control with its closing bracket and label,
        // because other sessions must get nothing in its place.
        return std::string("<INPUT TYPE=\"checkbox\" NAME=\"Trusted\"") +
               (m.Trusted != 0 ? " CHECKED" : "") + ">Trusted";
    }
    if (name == "ReplyFrom") {
        offer(name);
        return HtmlEscape(m.ReplyFrom);
    }
    if (name == "Message") {
        offer(name);
        return HtmlEscape(m.Message);
    }
    if (name == "NoReplyTo") {
        offer(name);
        std::string out;
        // Puts one entry on a line for the text area. The last entry gets a line end too, so
        // entries a and b give two complete lines.
        for (const std::string& item : m.NoReplyTo)
            out += HtmlEscape(item) + "\r\n";
        return out;
    }
    if (name == "MbxAccessKeys") {
        offer(name);
        return HtmlEscape(m.AccessKeys);
    }
    // Read as signed like the quota numbers, but without their words: 0 stays "0" here instead of
    // "None".
    if (name == "QuotaNoMsgs")
        return std::to_string(static_cast<int32_t>(m.QuotaNoMsgs));
    if (name == "QuotaTotSize")
        return std::to_string(static_cast<int32_t>(m.QuotaTotSize));
    if (name == "QuotaLastChecked")
        return shownDate(m.QuotaLastChecked);
    if (name == "MbxCreationDate")
        return shownDate(m.MbxCreationDate);
    if (name == "MbxLastAccClient")
        return shownDate(m.MbxLastAccClient);
    return "";
}

// Writes the page from fixed text, taking its values through GetValue so that the same fields are
// recorded as with a template that asks for them.
void CMailboxPage::WriteDefaultPage(webframe::WebRequest& request) {
    auto v = [&](const char* name) { return GetValue(name, nullptr); };
    std::string address = v("MailboxAddress");
    // When the permissions leave nothing to change, the page says so
    // instead of offering buttons that could only report refusals.
    const bool editable = anythingEditable();
    const std::string buttons = "<INPUT TYPE=reset VALUE=\"Reset\"> <INPUT TYPE=submit "
                                "VALUE=\"Apply\">";
    // Written at the top in place of the buttons when nothing is editable. The mailbox's higher
    // level is named first as the reason, because then the domain's settings make no difference.
    const std::string fixed =
        outranked() ? "<P ID=NothingToChange>This mailbox belongs to a server administrator: your "
                      "privilege level does not allow you to change it.</P>\n"
                    : "<P ID=NothingToChange>The Security setting for the domain does not "
                      "allow you to change any property of this mailbox.</P>\n";
    request.write("<HTML>\n<HEAD><TITLE>Managing the mailbox: " + address + "</TITLE>\n<SCRIPT>\n");
    request.write(kShowMessageScript);
    request.write(R"HTML(function pageLoaded() {
  document.forms["BrowserForm"].elements["Browser"].value = advanced ? "Advanced Javascript" : "Standard Javascript";
}
)HTML");
    request.write(kCheckNumberScript);
    // Runs before the form is posted, and returning false stops the post. Numbers are checked just
    // where the field is a text input, so the hidden copies of fixed values are skipped. Browsers
    // do not send disabled controls, so they are enabled once the checks have passed; the disabled
    // auto-reply controls have no name and still post nothing.
    request.write(R"HTML(function checkMailbox() {
  var form = document.forms["MailboxForm"];
  if (form.elements["Password"] && form.elements["PasswordConfirm"] &&
      form.elements["Password"].value != form.elements["PasswordConfirm"].value) {
    showMessage("The confirmed new password does not exactly match the new password!");
    return false;
  }
  var names = ["QuotaLimit", "QuotaTrigger", "MessageLife", "MailboxLife"];
  for (var i = 0; i < names.length; i++) {
    var field = form.elements[names[i]];
    if (field && field.type == "text" && !checkNumber(field)) return false;
  }
  for (var j = 0; j < form.elements.length; j++) form.elements[j].disabled = false;
  return true;
}
</SCRIPT>
</HEAD>
<BODY BGCOLOR="#C0C0C0" onload="pageLoaded()">
<FORM NAME="BrowserForm"><INPUT TYPE=hidden NAME=Browser VALUE=""><INPUT TYPE=hidden NAME=UserPrivilege VALUE=")HTML" +
                  v("UserPrivilege") + R"HTML("></FORM>
<TABLE BORDER=1 WIDTH="100%">
<TR><TH>Mailbox: )HTML" +
                  address + "</TH><TD>" + v("LogOffLink") + "</TD><TD>" + v("EditServerLink") +
                  "</TD><TD>" + v("EditDomainLink") + R"HTML(</TD></TR>
</TABLE>
<FORM NAME="MailboxForm" METHOD=POST ACTION=")HTML" +
                  v("FormURL") + R"HTML(" onsubmit="return checkMailbox()">
)HTML" + (editable ? buttons + " " : fixed) +
                  "<A HREF=\"#AutoReply\">Auto-Reply</A>\n" + v("HiddenFields") +
                  "\n<TABLE>\n<TR><TH COLSPAN=2>General Properties</TH></TR>\n"
                  "<TR><TD>Full Name :</TD><TD ID=FullName>" +
                  v("FullName") + "</TD></TR>\n<TR><TD>Privilege level :</TD><TD ID=Privilege>" +
                  privilegeField() +
                  "</TD></TR>\n<TR><TH COLSPAN=2>Change Password</TH></TR>\n<TR><TD "
                  "COLSPAN=2>" +
                  v("Password") + v("PasswordAuthorizationInput") +
                  "</TR>\n<TR><TH COLSPAN=2>Quotas &amp; Expiry</TH></TR>\n");
    const char* labels[][2] = {{"Mailbox quota [KB] :", "QuotaLimitInput"},
                               {"Warning level [KB] :", "QuotaTriggerInput"},
                               {"Message lifetime [days] :", "MessageLife"},
                               {"Mailbox lifetime [days] :", "MailboxLife"}};
    // The value breaks off inside its VALUE attribute, and the text added here supplies the
    // closing quote, the handler and the closing bracket. Dropping the leading quote would make
    // the handler part of the value.
    for (const auto& l : labels)
        request.write(std::string("<TR><TD>") + l[0] + "</TD><TD>" + v(l[1]) +
                      "\" onchange=\"checkNumber(this)\"></TD></TR>\n");
    request.write("<TR><TD>Mailbox Created :</TD><TD>" + v("MbxCreationDate") +
                  "</TD></TR>\n<TR><TD>Last Accessed</TD><TD>" + v("MbxLastAccClient") +
                  "</TD></TR>\n<TR><TD>Don't deliver to this mailbox</TD><TD>" + v("DontDeliver") +
                  "></TD></TR>\n<TR><TD>Mailbox size :</TD><TD>" + v("QuotaTotSize") + "Kb [" +
                  v("QuotaNoMsgs") + " Messages] as at " + v("QuotaLastChecked") +
                  "</TD></TR>\n<TR><TD>Forward Mail to :</TD><TD ID=ForwardTo>" + v("ForwardTo") +
                  "</TD></TR>\n<TR><TD>Mailbox Agent</TD><TD>" + v("CommandLine") +
                  "</TD></TR>\n</TABLE>\n" + (editable ? buttons + "\n" : std::string()) +
                  "<H3><A NAME=\"AutoReply\">Auto-Reply Properties</A></H3>\n" + autoReplyPart() +
                  "</FORM>\n"
                  "<FONT COLOR=\"#FF0000\"><SPAN ID=\"Message\"></SPAN></FONT>\n"
                  "</BODY>\n</HTML>\n");
}

// The auto-reply controls; when the domain's permission values keep them
// from the session, shown read-only with the reason, and the values posted
// back unchanged from hidden copies (controls without a name are not sent).
std::string CMailboxPage::autoReplyPart() {
    auto v = [&](const char* name) { return GetValue(name, nullptr); };
    // One right governs the whole auto-reply block except Trusted, which depends on server
    // privilege.
    const bool editable = autoReplyEditable();
    // An unchecked box posts nothing and a checked one without a value posts "on". The read-only
    // variant imitates this: with ReplyOnce set it adds a hidden ReplyOnce of "on", and with
    // ReplyOnce zero it adds no hidden field.
    auto flag = [&](const char* name, const char* label) {
        std::string checked = v(name);
        if (editable)
            return std::string("<INPUT TYPE=checkbox NAME=") + name + " " + checked + "> " + label;
        return "<INPUT TYPE=checkbox DISABLED " + checked + "> " + label +
               (checked.empty() ? ""
                                : std::string("<INPUT TYPE=hidden NAME=") + name + " VALUE=on>");
    };
    // Puts a control together from its tag name, the attributes and content in shown, and the
    // closing text in end. The read-only variant leaves out the name, so that just the hidden copy
    // is posted and the field does not arrive twice.
    auto text = [&](const char* name, const std::string& shown, const std::string& control,
                    const std::string& end) {
        if (editable)
            return "<" + control + " NAME=" + name + shown + end;
        return "<" + control + " DISABLED" + shown + end + "<INPUT TYPE=hidden NAME=" + name +
               " VALUE=\"" + v(name) + "\">";
    };
    std::string noReplyTo = v("NoReplyTo");
    // An outranked mailbox's page says once, at its top, why nothing changes.
    return std::string(editable || outranked()
                           ? ""
                           : "<P ID=AutoReplyFixed>The Security setting for the domain does "
                             "not allow you to modify auto-reply.</P>\n") +
           "<TABLE>\n<TR><TD>" + flag("EnableAutoReply", "Enable auto reply") + "</TD><TD>" +
           v("TrustedInput") + "</TD></TR>\n<TR><TD>" +
           flag("ReplyOnlyIfToMe", "Reply only if to me") + "</TD></TR>\n<TR><TD>" +
           flag("ReplyOnce", "Reply once") + "</TD></TR>\n<TR><TD>" +
           flag("EchoMessage", "Echo message") + "</TD></TR>\n<TR><TD>No reply to:</TD><TD>" +
           text("NoReplyTo", " ROWS=5 COLS=40>" + noReplyTo, "TEXTAREA", "</TEXTAREA>") +
           "</TD></TR>\n<TR><TD>Reply From:</TD><TD>" +
           text("ReplyFrom", " SIZE=20 VALUE=\"" + v("ReplyFrom") + "\"", "INPUT TYPE=text", ">") +
           "</TD></TR>\n<TR><TD>Message:</TD><TD>" +
           text("Message", " ROWS=8 COLS=80>" + v("Message"), "TEXTAREA", "</TEXTAREA>") +
           "</TD></TR>\n</TABLE>\n";
}

// Whether the session may see the mailbox: a user only his own, a domain
// administrator only those of his domain.
bool mayOpen(const CMailboxAdminSession& session, const std::string& address) {
    if (session.Privilege >= webframe::kPrivilegeServer)
        return true;
    // Splits at the first at sign. An address without one is taken as a domain with an empty
    // mailbox name, the same rule that ShowMailboxPage and the snapshot's Load follow.
    size_t at = address.find('@');
    std::string name = at == std::string::npos ? "" : address.substr(0, at);
    std::string domain = at == std::string::npos ? address : address.substr(at + 1);
    // The domain must match for both lower levels; the mailbox name is then compared exactly, and
    // just for a plain user.
    if (!SameDomain(Extension().Server(), domain, session.UserDomain))
        return false;
    return session.Privilege == 1 || name == session.UserMailbox;
}

} // namespace

// Takes over the session and returns it to the session store on success and on failure alike. The
// response is an error page or the mailbox page, sent at the end in both cases.
DWORD ShowMailboxPage(webframe::WebRequest& request,
                      std::unique_ptr<CMailboxAdminSession> session) {
    webframe::WebSite& site = Extension().Site();
    // A session that has not chosen a mailbox yet gets the one it logged on with.
    std::string address =
        session->CurrentMailbox.empty() ? session->UserAddress : session->CurrentMailbox;
    size_t at = address.find('@');
    std::string name = at == std::string::npos ? "" : address.substr(0, at);
    std::string domain = at == std::string::npos ? address : address.substr(at + 1);
    DWORD error = 0;
    // Optional, because the page has to be built while the read group is open but is rendered
    // after the group has ended.
    std::optional<CMailboxPage> page;
    {
        // The checks and the page's reads share one snapshot of the hive.
        MvRegReadGroup group;
        bool allowed = mayOpen(*session, address);
        // The mailbox is not even opened when the session may not see it. The handle is then null,
        // so a refusal and a failed open take the same path below.
        webframe::OwnedMailbox mailbox(
            allowed ? OpenMailbox(Extension().Server(), name.c_str(), domain.c_str()) : nullptr);
        if (!mailbox) {
            // A refusal made no call that failed, so its error code has to be supplied here
            // instead of being taken from GetLastError.
            error = allowed ? GetLastError() : ERROR_ACCESS_DENIED;
        } else {
            // The handle served just to prove that the mailbox opens. It is closed before the
            // page's constructor opens the mailbox again through Load.
            mailbox.reset();
            session->CurrentMailbox = address;
            page.emplace(site, *session, address);
        }
    }
    if (!page) {
        std::string message = "The mailbox: '" + HtmlEscape(address) +
                              "' could not be opened.<BR>\n" + webframe::ErrorExplanation(error);
        // Forgets the failed choice, so a later request without a new one falls back to the user's
        // own address.
        session->CurrentMailbox.clear();
        // Administrators get a way back to their current domain; a plain user is offered just the
        // log-off.
        if (session->Privilege != 0)
            site.WriteError(request, message,
                            "Edit domain '" + HtmlEscape(session->CurrentDomain) + "'",
                            site.CommandUrl("EditDomain", *session));
        else
            site.WriteError(request, message, "LogOff", site.CommandUrl("LogOff", *session));
    } else {
        webframe::RenderTemplate(*page, request, site.TemplateFolder(), "MailBox.htm");
    }
    // Must follow the rendering, which still fills the session through the page's references. The
    // pointer is empty afterwards, so the session cannot be used below this line.
    site.Sessions().AddSession(std::move(session));
    return request.send();
}

DWORD EditMailbox(webframe::WebRequest& request, const webframe::WebArgs& args) {
    // The request must carry at least one argument, since the first is handed to the session
    // lookup without a check of the count.
    auto session = AsAdminSession(Extension().Site().LookUpSession(request, args[0]));
    if (!session)
        return request.send();
    return ShowMailboxPage(request, std::move(session));
}

} // namespace webkeeper
