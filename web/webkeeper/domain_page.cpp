// The Domain page (EditDomain), and the operations every domain command
// shares: the gate against the posted domain, opening the session's domain,
// comparing domains, cutting comma lists.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "basekit.h"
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

// The stored name of the domain a name opens ("" is the default domain's).
bool storedName(ServerHandle* server, const std::string& name, std::string& stored) {
    // The wrapper holds the handle, which is why neither the failure return nor the normal one
    // calls CloseDomain, unlike the functions below that work with a raw DomainHandle.
    webframe::OwnedDomain domain(OpenDomain(server, name.c_str()));
    if (!domain)
        return false;
    // The buffer starts as 512 zero bytes and its full size is passed in. A failed read returns
    // false and leaves stored as the caller had it.
    std::string buffer(512, '\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!GetDomainProperty(domain.get(), "DomainName", buffer.data(), &size, nullptr))
        return false;
    // Assigning through c_str() cuts the text at its first zero byte. Copying the whole buffer
    // would give a 512-character string that never compares equal to a plain name.
    stored = buffer.c_str();
    return true;
}

// The six numbers of the properties form: property, governing slot, whether
// -1 shows as "Default".
struct NumberRow {
    // One name serves three purposes: the value a template asks GetValue for, the posted field
    // name and the entry in OfferedDomainFields. The script's checkProperties() repeats the same
    // six names.
    const char* name;
    // Member pointers let one loop read any of the six numbers from whichever snapshot is at hand.
    DWORD CDomainSnapshot::*value;
    // Nonzero lets someone below server privilege edit the number; with server privilege it is not
    // consulted.
    DWORD CDomainSnapshot::*slot;
    bool lifetime;
};

// The order is part of the page: WriteDefaultPage pairs these rows by index with its labels array,
// so a row added, removed or moved here needs the same change there.
const NumberRow kNumberRows[] = {
    {"QuotaDefaultLimit", &CDomainSnapshot::QuotaDefaultLimit,
     &CDomainSnapshot::AllowSetDefaultQuotas, false},
    {"QuotaDefaultTrigger", &CDomainSnapshot::QuotaDefaultTrigger,
     &CDomainSnapshot::AllowSetDefaultWarning, false},
    {"DomainDefaultMsgLife", &CDomainSnapshot::DomainDefaultMsgLife,
     &CDomainSnapshot::AllowSetMsgLifeTime, true},
    {"DomainDefaultMbxLife", &CDomainSnapshot::DomainDefaultMbxLife,
     &CDomainSnapshot::AllowSetMbxLifeTime, true},
    {"MaxNbMailboxes", &CDomainSnapshot::MaxNbMailboxes, &CDomainSnapshot::AllowSetMaxMailboxes,
     false},
    {"MaxNbRosters", &CDomainSnapshot::MaxNbRosters, &CDomainSnapshot::AllowSetMaxRosters, false},
};

// Turns a stored number into the text the form shows. 0 gives "None", 250 gives "250", and
// 0xFFFFFFFF gives "Default" for a lifetime but "-1" for the other rows.
std::string shownNumber(DWORD value, bool lifetime) {
    // The registry type is unsigned, so the cast is what lets the value 0xFFFFFFFF be compared and
    // printed as -1.
    auto number = static_cast<int32_t>(value);
    if (number == 0)
        return "None";
    if (lifetime && number == -1)
        return "Default";
    return std::to_string(number);
}

// The Domain page's own scripts, around the shared number check.
constexpr std::string_view kDomainPageScript = R"HTML(function pageLoaded() {
  document.forms["BrowserForm"].elements["Browser"].value = advanced ? "Advanced Javascript" : "Standard Javascript";
  if (advanced) {
    document.forms["MailboxForm"].elements["Mailboxes"].multiple = true;
    document.forms["SynonymForm"].elements["CurrentSynonyms"].multiple = true;
  }
}
// Joins the selected items with ',' into the first one: one value is sent.
function joinSelection(list) {
  var chosen = [];
  for (var i = 0; i < list.options.length; i++)
    if (list.options[i].selected) chosen.push(list.options[i]);
  if (chosen.length > 1) {
    var names = [];
    for (var j = 0; j < chosen.length; j++) names.push(chosen[j].value);
    chosen[0].value = names.join(",");
    for (var k = 1; k < chosen.length; k++) chosen[k].selected = false;
  }
  return chosen.length;
}
var mailboxFunction = "";
function checkMailboxForm() {
  var list = document.forms["MailboxForm"].elements["Mailboxes"];
  var count = 0;
  for (var i = 0; i < list.options.length; i++) if (list.options[i].selected) count++;
  if (count == 0) { showMessage("No mailbox has been selected."); return false; }
  if (mailboxFunction == "Edit" && count > 1) { showMessage("You may edit only one mailbox at a time."); return false; }
  joinSelection(list);
  return true;
}
function checkNewMailbox() {
  if (document.forms["CreateMailboxForm"].elements["Name"].value == "") { showMessage("No mailbox name has been given."); return false; }
  return true;
}
function cleanName(event, pattern) {
  var field = event.target;
  var clean = field.value.replace(pattern, "");
  if (clean != field.value) { field.value = clean; showMessage("That name is invalid."); }
}
function CheckSynonymDeleteCreateForm(which) {
  var form = document.forms["SynonymForm"];
  if (which == "Add" && form.elements["NewSynonyms"].value == "") { showMessage("No synonym name has been given."); return false; }
  if (which == "Delete" && joinSelection(form.elements["CurrentSynonyms"]) == 0) { showMessage("No synonym has been selected."); return false; }
  return true;
}
)HTML";
// Besides the check, this piece closes the script and the head, opens the body and stops inside a
// table heading. It must therefore be the last script written, with the domain name straight after
// it. The check looks only at fields of type text, so numbers that are posted back as hidden
// copies are passed over.
constexpr std::string_view kPropertiesScript = R"HTML(function checkProperties() {
  var form = document.forms["PropertiesForm"];
  var names = ["QuotaDefaultLimit", "QuotaDefaultTrigger", "DomainDefaultMsgLife", "DomainDefaultMbxLife", "MaxNbMailboxes", "MaxNbRosters"];
  for (var i = 0; i < names.length; i++) {
    var field = form.elements[names[i]];
    if (field && field.type == "text" && !checkNumber(field)) return false;
  }
  return true;
}
</SCRIPT>
</HEAD>
<BODY BGCOLOR="#C0C0C0" onload="pageLoaded()">
<FORM NAME="BrowserForm"><INPUT TYPE=hidden NAME=Browser VALUE=""></FORM>
<CENTER>
<TABLE BORDER=1 CELLPADDING=4>
<TR><TH COLSPAN=2>Domain: )HTML";

// Appends the parts from left to right. The arguments are all evaluated before the first one is
// written, so a call among them must not count on earlier parts being in the buffer already.
template <typename... Parts> void append(std::string& out, const Parts&... parts) {
    (out.append(std::string_view(parts)), ...);
}

// A list's options, each name escaped once onto the page and copied from
// there for its text.
void appendOptions(std::string& out, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        out += "<OPTION VALUE=\"";
        // Kept as an offset, not a pointer, because the appends that follow may move the string's
        // storage.
        size_t start = out.size();
        webframe::AppendHtmlEscaped(out, name);
        size_t length = out.size() - start;
        out += "\">";
        // Copies the escaped name from its first place in the same string, which append allows for
        // a position and length. It saves a second escaping pass for each name.
        out.append(out, start, length);
        out += '\n';
    }
}

// Lives for one rendering of one domain. GetValue answers a template's names one at a time, while
// WriteDefaultPage writes a whole page by itself; both draw on the same snapshot and helpers, so a
// permission rule changed in a helper applies to both. The object keeps references to the site and
// the session and must be gone before the session is handed on.
class CDomainPage : public webframe::CWebPage {
  public:
    // Fills the session's own DomainSnapshot, since snapshot_ is a reference to it, so the loaded
    // data stays with the session after the page object is destroyed.
    CDomainPage(const webframe::WebSite& site, CMailboxAdminSession& session,
                const std::string& name)
        : site_(site), session_(session), snapshot_(session.DomainSnapshot) {
        ServerHandle* server = Extension().Server();
        // One snapshot of the hive for every read of the page's data.
        MvRegReadGroup group;
        snapshot_.Load(server, name);
        // The helpers test serverAdmin() before they look at the Allow values or PluginEnabled, so
        // a session with server privilege does not depend on this load.
        if (session_.Privilege == 1)
            snapshot_.LoadPermissions(session_.CurrentDomain, server,
                                      CDomainSnapshot::PermissionSet::Administrator);
        // Emptied before rendering starts, so that the list ends up holding just the fields this
        // page shows and none from a page shown earlier.
        session_.OfferedDomainFields.clear();
    }

    std::string GetValue(std::string_view name, webframe::TemplateFile* file) override;
    void WriteDefaultPage(webframe::WebRequest& request) override;

  private:
    bool serverAdmin() const { return session_.Privilege >= webframe::kPrivilegeServer; }
    // Notes in the session that a form field was put on the page. A browser posts nothing for an
    // unticked checkbox, so only such a record can tell an unticked box from one that was never
    // shown. A name asked for twice is kept once.
    void offer(std::string_view field) {
        if (std::find(session_.OfferedDomainFields.begin(), session_.OfferedDomainFields.end(),
                      field) == session_.OfferedDomainFields.end())
            session_.OfferedDomainFields.emplace_back(field);
    }
    std::string formUrl(const char* command) const {
        return UrlAttribute(UrlPart(site_.ScriptName()) + "?" + command);
    }
    // Builds the positional form of the command: session, domain, mailbox, function. The mailbox
    // is the cursor's current one, so the result has meaning only between MailboxListBegin and
    // MailboxListEnd.
    std::string mailboxUrl(const char* function) const {
        return UrlAttribute(UrlPart(site_.ScriptName()) + "?MailboxFunction&" +
                            UrlPart(session_.Id) + "&" + UrlPart(snapshot_.Name) + "&" +
                            UrlPart(mailboxes_.Current()) + "&" + function);
    }
    std::string numberValue(const NumberRow& row);
    std::string ipAddressValue();
    // withheld: set when a store that creates mailboxes was left out
    // because the domain's permission values do not allow it.
    std::string mailboxTypeOptions(bool* withheld = nullptr) const;
    std::string createMailboxForm(const std::string& hidden) const;
    std::string synonymButton(const char* function) const;
    // Any nonzero value permits synonym changes, whereas the address setting in ipAddressValue()
    // must be exactly 1.
    bool synonymsMayChange() const { return serverAdmin() || snapshot_.AllowSetSynonyms != 0; }
    std::string quotaLastChecked() const;
    std::string synonymButtons() const;

    const webframe::WebSite& site_;
    CMailboxAdminSession& session_;
    CDomainSnapshot& snapshot_;
    // The two cursors carry the position in a list from one GetValue call to the next, because a
    // template asks for each value separately.
    webframe::ListCursor mailboxes_;
    webframe::ListCursor synonyms_;
};

// Answers one template name with ready HTML, so text taken from the domain is escaped here and not
// by the caller. The file argument matters only to the list names, which steer the template's
// repetition; WriteDefaultPage asks for none of those and passes null.
std::string CDomainPage::GetValue(std::string_view name, webframe::TemplateFile* file) {
    if (name == "Domain")
        return HtmlEscape(snapshot_.Name);
    if (name == "HiddenFields")
        return webframe::WebSite::HiddenFields(session_) +
               "\n<INPUT TYPE=hidden NAME=Domain VALUE=\"" + HtmlEscape(snapshot_.Name) + "\">";
    if (name == "LogOffLink")
        return site_.LogOffLink(session_);
    if (name == "EditServerLink")
        return site_.EditServerLink(session_);
    if (name == "EditPropertiesFormURL")
        return formUrl("ChangeDomainProperties");
    if (name == "CreateMailboxFormURL")
        return formUrl("CreateMailbox");
    if (name == "MailboxFunctionFormURL")
        return formUrl("MailboxFunction");
    if (name == "SynonymFunctionFormURL")
        return formUrl("SynonymFunction");
    if (name == "MailboxTypeOptions")
        return mailboxTypeOptions();
    if (name == "IpAddress") {
        offer(name);
        return ipAddressValue();
    }
    // The answer is a bare attribute word or nothing, meant to stand inside the checkbox's own
    // tag.
    if (name == "LocalFailuresToPostmaster") {
        offer(name);
        return snapshot_.LocalFailuresToPostmaster != 0 ? "CHECKED" : "";
    }
    for (const NumberRow& row : kNumberRows)
        if (name == row.name) {
            offer(name);
            return numberValue(row);
        }
    if (name == "QuotaNoMsgs")
        return std::to_string(snapshot_.QuotaNoMsgs);
    if (name == "QuotaTotSize")
        return std::to_string(snapshot_.QuotaTotSize);
    if (name == "NumberMailboxes")
        return std::to_string(snapshot_.Mailboxes.size());
    if (name == "QuotaLastChecked")
        return quotaLastChecked();
    // Begin and End return no text of their own. What they do is move the cursor, so the names
    // between them refer to one mailbox per pass.
    if (name == "MailboxListBegin") {
        mailboxes_.Begin(snapshot_.Mailboxes, file);
        return "";
    }
    if (name == "MailboxListName")
        return HtmlEscape(mailboxes_.Current());
    if (name == "MailboxListEditURL")
        return mailboxUrl("Edit");
    if (name == "MailboxListDeleteURL")
        return mailboxUrl("Delete");
    if (name == "MailboxListEnd") {
        mailboxes_.End(file);
        return "";
    }
    if (name == "SynonymListBegin") {
        synonyms_.Begin(snapshot_.Synonyms, file);
        return "";
    }
    if (name == "SynonymListName")
        return HtmlEscape(synonyms_.Current());
    // Unlike the mailbox links, this one passes named arguments after the session, using the field
    // names that SynonymForm posts: Domain, Function and CurrentSynonyms.
    if (name == "SynonymListDeleteURL")
        // Asks for the deletion, which the Confirm page then carries out.
        return UrlAttribute(UrlPart(site_.ScriptName()) + "?SynonymFunction&" +
                            UrlPart(session_.Id) + "&Domain=" + UrlPart(snapshot_.Name) +
                            "&Function=Delete&CurrentSynonyms=" + UrlPart(synonyms_.Current()));
    if (name == "SynonymListEnd") {
        synonyms_.End(file);
        return "";
    }
    // Despite its name, this value is the pair of synonym buttons, not the permission number.
    if (name == "AllowSetSynonyms")
        return synonymButtons();
    // An unknown name yields empty text, so it leaves a gap in the page and raises no error.
    return "";
}

// Returns an input tag that is deliberately unfinished: it stops inside the VALUE attribute, right
// after the number. The template or WriteDefaultPage must supply the closing quote, any further
// attributes and the end of the tag.
std::string CDomainPage::numberValue(const NumberRow& row) {
    std::string shown = shownNumber(snapshot_.*row.value, row.lifetime);
    if (serverAdmin() || snapshot_.*row.slot != 0)
        return "<INPUT TYPE=text NAME=" + std::string(row.name) + " VALUE=\"" + shown;
    // Shown as text; the hidden copy posts the unchanged value back.
    return shown + "<INPUT TYPE=hidden NAME=" + row.name + " VALUE=\"" + shown;
}

// Gives either plain escaped text or a select list without its closing tag, which whoever places
// the value has to add. The plain form is used when the address may not be changed and for the
// default domain.
std::string CDomainPage::ipAddressValue() {
    const std::string& current = snapshot_.IpAddress;
    if (!serverAdmin() && snapshot_.AllowSetDomainIP != 1)
        return current.empty() ? HtmlEscape("<none>") : HtmlEscape(current);
    // The default domain has no address of its own.
    if (snapshot_.DomainName.empty())
        return HtmlEscape("<none>");
    // The choice is posted as DomainIp, although the value is asked for and recorded as offered
    // under IpAddress.
    std::string out = "<SELECT NAME=DomainIp>";
    out += std::string("<OPTION VALUE=\"none\"") + (current.empty() ? " SELECTED" : "") +
           ">none</OPTION>\n";
    // The domain's own address is added by hand, because the loop below leaves out every address
    // that some domain holds, this one's included.
    if (!current.empty())
        out += "<OPTION VALUE=\"" + HtmlEscape(current) + "\" SELECTED>" + HtmlEscape(current) +
               "</OPTION>\n";
    ServerHandle* server = Extension().Server();
    char* list = GetIpAddressList(GetLocalMachineKey(server));
    // The list is a run of zero-terminated strings closed by an empty one. For "ab", "cd" and the
    // closing zero, p stands at offsets 0, 3 and 6 and stops at 6. A null list skips the loop.
    for (const char* p = list; p != nullptr && *p != '\0'; p += strlen(p) + 1) {
        char holder[512];
        // A holder name too long for the buffer makes the call fail with ERROR_MORE_DATA, yet it
        // still proves that the address is in use. The error code is read at once, before another
        // call can replace it.
        if (GetDomainFromAddress(server, p, holder, sizeof holder) ||
            GetLastError() == ERROR_MORE_DATA)
            continue; // taken by a domain
        out += "<OPTION VALUE=\"" + HtmlEscape(p) + "\">" + HtmlEscape(p) + "</OPTION>\n";
    }
    // The list belongs to this function once returned, and it is freed only after the loop, since
    // p points into it.
    if (list != nullptr)
        GlobalFree(list);
    return out;
}

// Lists the stores a new mailbox can be created in, leaving out those the domain's permissions
// exclude. An empty result means no choice at all, and withheld then tells createMailboxForm which
// reason to give.
std::string CDomainPage::mailboxTypeOptions(bool* withheld) const {
    std::string out;
    if (withheld != nullptr)
        *withheld = false;
    MailboxPluginEnumeration* e = StartMailboxPluginEnumeration(Extension().Server());
    if (e == nullptr)
        return out;
    MailboxPluginInfo info{};
    // The structure announces its own size and has to do so before the first call that fills it.
    info.Size = sizeof info;
    while (FindNextMailboxPlugin(e, &info)) {
        // Passed over before the permission test, so a store that cannot create mailboxes never
        // sets withheld.
        if (!info.CanCreate)
            continue;
        if (!serverAdmin() &&
            snapshot_.PluginEnabled.find(std::to_string(info.PluginNumber)) == std::string::npos) {
            if (withheld != nullptr)
                *withheld = true;
            continue;
        }
        char display[64] = "";
        // A name longer than the buffer is accepted in its shortened form; any other failure
        // leaves the text empty. The terminator is then forced, as a shortened copy may lack one.
        if (!GetMailboxPluginString(info.Module, info.NameStringId, display, sizeof display) &&
            GetLastError() != ERROR_MORE_DATA)
            display[0] = '\0';
        display[sizeof display - 1] = '\0';
        std::string text = HtmlEscape(display);
        // The display text, not the plugin number, is what the form posts as
        // MailboxTypeDescription. The store numbered 0 is preselected.
        out += "<OPTION VALUE=\"" + text + "\"" + (info.PluginNumber == 0 ? " SELECTED" : "") +
               ">" + text + "</OPTION>\n";
    }
    // Each skip in the loop is a continue, so this single close is reached however the enumeration
    // went.
    CloseMailboxPluginEnumeration(e);
    return out;
}

// Formats the time of the last quota count as the local date followed by the server's own log time
// format. A stored 0 stands for no known time, and its text is escaped because it contains angle
// brackets.
std::string CDomainPage::quotaLastChecked() const {
    if (snapshot_.QuotaLastChecked == 0)
        return HtmlEscape("<time unknown>");
    char format[128] = "";
    DWORD size = sizeof format;
    if (!GetMailServerLoggingProperty(Extension().Server(), "LogTimeFormat", format, &size,
                                      nullptr))
        return "Couldn't get the time.\n";
    format[sizeof format - 1] = '\0';
    time_t when = static_cast<time_t>(snapshot_.QuotaLastChecked);
    struct tm local {};
    localtime_r(&when, &local);
    char text[60] = "";
    std::string pattern = std::string("%x ") + format;
    // strftime returns 0 when the result does not fit and leaves the array's contents unspecified,
    // so the text is cleared before use.
    if (strftime(text, sizeof text, pattern.c_str(), &local) == 0)
        text[0] = '\0';
    return HtmlEscape(text);
}

// The function word goes into the posted value, the element's ID and the script call: "Add" gives
// the ID idSynonymAddButton. It must be spelled as CheckSynonymDeleteCreateForm compares it, "Add"
// or "Delete". Without permission the same element is written as a hidden field.
std::string CDomainPage::synonymButton(const char* function) const {
    return std::string("<INPUT TYPE=") + (synonymsMayChange() ? "submit" : "hidden") +
           " NAME=Function VALUE=\"" + function + "\" ID=idSynonym" + function +
           "Button onclick=\"return CheckSynonymDeleteCreateForm('" + function + "')\">";
}

// The text between the buttons ends one table cell and row and begins another, so the value has to
// be placed inside a cell.
std::string CDomainPage::synonymButtons() const {
    return synonymButton("Add") + "\n</TD></TR>\n<TR><TD>" + synonymButton("Delete");
}

// The Create form, or, when no type may be chosen, why no mailbox can be
// made here: an empty type list would only be refused by the command.
std::string CDomainPage::createMailboxForm(const std::string& hidden) const {
    bool withheld = false;
    std::string types = mailboxTypeOptions(&withheld);
    // The flag counts only when no type is left. If one store is withheld but another is allowed,
    // the form is shown with the allowed one.
    if (types.empty())
        return std::string("<P ID=NoMailboxTypes>") +
               (withheld ? "The Security setting for the domain does not allow you to create "
                           "mailboxes: it allows no mailbox type."
                         : "No mailbox store that can create mailboxes is loaded.") +
               "</P>\n";
    return "<FORM NAME=\"CreateMailboxForm\" METHOD=POST ACTION=\"" + formUrl("CreateMailbox") +
           "\" onsubmit=\"return checkNewMailbox()\">\n" + hidden +
           "\nName: <INPUT TYPE=text NAME=Name SIZE=30 oninput=\"cleanName(event, "
           "/[^A-Za-z0-9._-]/g)\">\n<SELECT NAME=MailboxTypeDescription>\n" +
           types + "</SELECT>\n<INPUT TYPE=submit VALUE=\"Add\">\n</FORM>";
}

// Writes the complete page without a template. The fragments close tags that earlier ones opened,
// so their order cannot be changed freely, and the values that a helper leaves unfinished are
// completed here.
void CDomainPage::WriteDefaultPage(webframe::WebRequest& request) {
    std::string domain = GetValue("Domain", nullptr);
    std::string hidden = GetValue("HiddenFields", nullptr);
    // The page is built in place, in one buffer sized for its lists: with
    // 1,000 mailboxes it is some 40 KB, and growing it step by step costs
    // more than writing it.
    std::string& out = request.out();
    size_t lists = 0;
    const std::vector<std::string>* named[] = {&snapshot_.Mailboxes.names(), &snapshot_.Synonyms};
    for (const std::vector<std::string>* names : named)
        for (const std::string& name : *names)
            lists += 2 * name.size() + 20;
    // The hidden fields are counted four times, once for each form: mailboxes, creation,
    // properties and synonyms. out.size() is added because reserve takes a total capacity, not an
    // extra amount.
    out.reserve(out.size() + 8192 + 4 * hidden.size() + lists);
    append(out, "<HTML>\n<HEAD><TITLE>Managing the domain: ", domain, "</TITLE>\n<SCRIPT>\n",
           kShowMessageScript, kDomainPageScript, kCheckNumberScript, kPropertiesScript, domain,
           "</TH></TR>\n<TR><TD>", site_.LogOffLink(session_), "</TD><TD>",
           site_.EditServerLink(session_), R"HTML(</TD></TR>
<TR><TD COLSPAN=2><H3>Editing and Deleting Mailboxes</H3>
<FORM NAME="MailboxForm" METHOD=POST ACTION=")HTML",
           formUrl("MailboxFunction"), R"HTML(" onsubmit="return checkMailboxForm()">
)HTML",
           hidden, R"HTML(
<SELECT NAME=Mailboxes SIZE=28 STYLE="min-width:16em">
)HTML");
    appendOptions(out, snapshot_.Mailboxes);
    append(out, R"HTML(</SELECT>
<INPUT TYPE=submit NAME=Function VALUE="Edit" onclick="mailboxFunction='Edit'">
<INPUT TYPE=submit NAME=Function VALUE="Delete" onclick="mailboxFunction='Delete'">
</FORM></TD></TR>
<TR><TD COLSPAN=2><H3>Create mailbox</H3>
)HTML",
           createMailboxForm(hidden), R"HTML(</TD></TR>
<TR><TD COLSPAN=2><H3>Domain properties</H3>
<FORM NAME="PropertiesForm" METHOD=POST ACTION=")HTML",
           formUrl("ChangeDomainProperties"), R"HTML(" onsubmit="return checkProperties()">
)HTML",
           hidden, "\n<P ID=DomainSize>Domain Size: ", std::to_string(snapshot_.QuotaTotSize),
           " Kb [", std::to_string(snapshot_.QuotaNoMsgs), " Messages] in ",
           std::to_string(snapshot_.Mailboxes.size()), " mailboxes [as at ", quotaLastChecked(),
           "].</P>\n<TABLE>\n<TR><TD>IP address:</TD><TD ID=IpAddress>");
    std::string ip = GetValue("IpAddress", nullptr);
    // Searching backwards from position 0 tests only the start of the text. The plain form of the
    // address is escaped and so cannot begin with a tag, which makes this a reliable sign of a
    // list still to be closed.
    append(out, ip, ip.rfind("<SELECT", 0) == 0 ? "</SELECT>" : "",
           "</TD></TR>\n<TR><TD COLSPAN=2><INPUT TYPE=checkbox NAME=LocalFailuresToPostmaster ",
           GetValue("LocalFailuresToPostmaster", nullptr),
           "> Copy local failure reports for this domain to postmaster</TD></TR>\n");
    // Paired by index with kNumberRows; the loop runs over the rows, so there must be at least as
    // many labels.
    const char* labels[] = {"Default mailbox quota limit [Kb]:",
                            "Default mailbox warning level [Kb]:",
                            "Default mailbox message lifetime [days]:",
                            "Default mailbox lifetime [days]:",
                            "Maximum number of mailboxes:",
                            "Maximum number of mail lists:"};
    // Goes through GetValue and not straight to numberValue(), so that each field is also recorded
    // as offered. The text appended after it begins with the quote that ends the open VALUE
    // attribute.
    for (size_t i = 0; i < std::size(kNumberRows); ++i)
        append(out, "<TR><TD>", labels[i], "</TD><TD>", GetValue(kNumberRows[i].name, nullptr),
               "\" onchange=\"checkNumber(this)\"></TD></TR>\n");
    append(out, R"HTML(</TABLE>
<INPUT TYPE=reset VALUE="Cancel"> <INPUT TYPE=submit VALUE="Apply">
</FORM></TD></TR>
<TR><TD COLSPAN=2><H3>Synonym Domains</H3>
<FORM NAME="SynonymForm" METHOD=POST ACTION=")HTML",
           formUrl("SynonymFunction"), R"HTML(">
)HTML",
           hidden, "\n<TABLE>\n");
    // The name field beside Add, the list beside Delete; the lists keep
    // their width when they are empty.
    if (synonymsMayChange())
        append(out,
               "<TR><TD><INPUT TYPE=text NAME=NewSynonyms SIZE=30 oninput=\"cleanName(event, "
               "/[^A-Za-z0-9.*_-]/g)\"></TD><TD>",
               synonymButton("Add"), "</TD></TR>\n");
    else
        append(out, "<TR><TD COLSPAN=2 ID=SynonymsFixed>The Security setting for the domain does "
                    "not allow you to add or delete synonyms.</TD></TR>\n");
    append(out,
           R"HTML(<TR><TD><SELECT NAME=CurrentSynonyms SIZE=10 STYLE="min-width:16em">
)HTML");
    appendOptions(out, snapshot_.Synonyms);
    // When synonyms are fixed the cell stays empty. synonymButton() is not called then, as it
    // would write a hidden field instead of nothing.
    append(out, "</SELECT></TD><TD VALIGN=TOP>", synonymsMayChange() ? synonymButton("Delete") : "",
           R"HTML(</TD></TR>
</TABLE>
</FORM></TD></TR>
</TABLE>
<FONT COLOR="#FF0000"><SPAN ID="Message"></SPAN></FONT>
</CENTER>
</BODY>
</HTML>
)HTML");
}

} // namespace

// Tells whether two names lead to the same domain. If the texts differ, both must open and give a
// stored name; a failure on either side counts as different, so a permission check built on this
// refuses in doubt.
bool SameDomain(ServerHandle* server, const std::string& a, const std::string& b) {
    // Identical texts are accepted without opening anything, so this answer does not show that the
    // domain exists.
    if (a == b)
        return true;
    // What matters is the domain each name opens: synonyms, masks and the
    // default domain's names all resolve there.
    std::string storedA, storedB;
    return storedName(server, a, storedA) && storedName(server, b, storedB) &&
           webframe::NamesEqual(storedA, storedB);
}

// Cuts at each comma and keeps empty items, except after a final comma. "a,,b" gives "a", "" and
// "b"; "a," gives only "a", because start then equals the size and the loop ends; empty text gives
// an empty list. Spaces are not trimmed.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            names.push_back(text.substr(start));
            break;
        }
        names.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

// Returns a handle the caller must close with CloseDomain. Null means the error page has already
// been written to the request, so the caller should add nothing and only let the response be sent.
DomainHandle* OpenSessionDomain(webframe::WebRequest& request, CMailboxAdminSession& session,
                                const std::string& name) {
    DomainHandle* domain = OpenDomain(Extension().Server(), name.c_str());
    if (domain != nullptr)
        return domain;
    // Read before anything else is called, since building the message could change the thread's
    // last error.
    DWORD error = GetLastError();
    webframe::WebSite& site = Extension().Site();
    std::string message = "The domain: '" + HtmlEscape(name) + "' could not be opened.<BR>\n" +
                          webframe::ErrorExplanation(error);
    // The way on depends on privilege: below server level the page offers logging off, otherwise
    // it leads back to the server page.
    if (session.Privilege < webframe::kPrivilegeServer)
        site.WriteError(request, message, "LogOff", site.CommandUrl("LogOff", session));
    else
        site.WriteError(request, message, "Edit server.", site.CommandUrl("EditServer", session));
    // Must stay after the message is built: ShowDomainPage passes session.CurrentDomain itself as
    // name, so clearing it empties name too. With no current domain, the next ShowDomainPage falls
    // back to the user's own.
    session.CurrentDomain.clear();
    return nullptr;
}

// Runs three checks in turn: privilege for domains at all, the right to this domain, and whether
// it opens. On false the answer is already written and the caller must not carry out its command.
// On true the posted domain has become the session's current one.
bool DomainGate(webframe::WebRequest& request, CMailboxAdminSession& session,
                const std::string& domain, const std::string& firstRefusal,
                const std::string& secondRefusal) {
    webframe::WebSite& site = Extension().Site();
    if (!site.RequireDomainPrivilege(request, session, firstRefusal))
        return false;
    if (session.Privilege < webframe::kPrivilegeServer &&
        !SameDomain(Extension().Server(), domain, session.UserDomain)) {
        // The privilege is known to be too low in this branch, so the call serves to write the
        // refusal and its result is not needed.
        site.RequireServerPrivilege(request, session, secondRefusal);
        return false;
    }
    DomainHandle* opened = OpenSessionDomain(request, session, domain);
    if (opened == nullptr)
        return false;
    // The domain was opened only to prove that it can be. Callers get no handle from here and open
    // it again for their work.
    CloseDomain(opened);
    // Set only after every check has passed, and with the name as posted, which may be a synonym
    // and not the stored name.
    session.CurrentDomain = domain;
    return true;
}

// Takes over the session and gives it back to the session store on every path, whether the page, a
// refusal or an opening error was written.
DWORD ShowDomainPage(webframe::WebRequest& request, std::unique_ptr<CMailboxAdminSession> session) {
    webframe::WebSite& site = Extension().Site();
    if (session->CurrentDomain.empty())
        session->CurrentDomain = session->UserDomain;
    // A domain administrator's page is always his own domain's.
    if (session->Privilege < webframe::kPrivilegeServer &&
        !SameDomain(Extension().Server(), session->CurrentDomain, session->UserDomain)) {
        session->CurrentDomain.clear(); // the way back leads to his own
        site.RequireServerPrivilege(
            request, *session, "Your privilege level only allows you to open your own domain.");
    } else if (DomainHandle* domain =
                   OpenSessionDomain(request, *session, session->CurrentDomain)) {
        // Opening was only a test; the page loads its data by name, so the handle is not kept.
        CloseDomain(domain);
        // Declared inside this branch so that it is destroyed before the session it refers to is
        // moved away below.
        CDomainPage page(site, *session, session->CurrentDomain);
        webframe::RenderTemplate(page, request, site.TemplateFolder(), "Domain.htm");
    }
    site.Sessions().AddSession(std::move(session));
    return request.send();
}

// The first argument identifies the session. This function checks only the general right to edit
// domains; which domain may be shown is settled in ShowDomainPage.
DWORD EditDomain(webframe::WebRequest& request, const webframe::WebArgs& args) {
    webframe::WebSite& site = Extension().Site();
    auto session = AsAdminSession(site.LookUpSession(request, args[0]));
    // Without a session there is nothing to give back to the store, so the request is just sent.
    if (!session)
        return request.send();
    if (!site.RequireDomainPrivilege(request, *session,
                                     "Your privilege level does not allow you to edit domains.")) {
        // The lookup handed over ownership, so a refusal must return the session as well.
        // Otherwise it would be destroyed here and the user's next request would not find it.
        site.Sessions().AddSession(std::move(session));
        return request.send();
    }
    return ShowDomainPage(request, std::move(session));
}

} // namespace webkeeper
