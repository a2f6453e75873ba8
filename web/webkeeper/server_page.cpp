// The Server page (EditServer) and the creation of domains with its report.
#include <memory>
#include <string>

#include "web/frame/escape.h"
#include "web/frame/generic_pages.h"
#include "web/frame/page.h"
#include "web/webkeeper/webkeeper.h"

namespace webkeeper {

namespace {

using webframe::HtmlEscape;
using webframe::UrlAttribute;
using webframe::UrlPart;

// Writes the page that manages the server, with a list of domains to edit or delete and a form to
// create one, and carries out the creation of domains. EditServer lets through just sessions with
// server privilege; ShowServerPage then builds the page, which loads the server snapshot into the
// session and answers GetValue for a template or for WriteDefaultPage. The domain list depends on
// the order of calls: DomainListBegin sets the cursor, the name and URL values read it, and
// DomainListEnd moves it on. CreateDomainsWithReport works without the page and gathers one report
// for a comma-separated list.
class CServerPage : public webframe::CWebPage {
  public:
    CServerPage(const webframe::WebSite& site, CMailboxAdminSession& session)
        : site_(site), session_(session) {
        // Reads the domains anew for each page, so the list shows domains created or deleted since
        // the session's last one.
        session_.ServerSnapshot.Load(Extension().Server());
        // Removes what an earlier page recorded; this page adds no names of its own.
        session_.OfferedServerFields.clear();
    }

    // Most names just return text, but the DomainList names work on cursor_ and so depend on the
    // calls made before them. The file is passed on to the cursor and is null when
    // WriteDefaultPage asks.
    std::string GetValue(std::string_view name, webframe::TemplateFile* file) override {
        const std::vector<std::string>& domains = session_.ServerSnapshot.Domains;
        std::string script = UrlPart(site_.ScriptName());
        if (name == "Server")
            return HtmlEscape(session_.ServerSnapshot.ServerName);
        if (name == "LogOffLink")
            return site_.LogOffLink(session_);
        if (name == "DomainFunctionFormURL")
            return UrlAttribute(script + "?DomainFunction");
        if (name == "EditPropertiesURL")
            return UrlAttribute(script + "?ChangeServerProperties");
        if (name == "HiddenFields")
            return webframe::WebSite::HiddenFields(session_);
        if (name == "NumberDomains")
            return std::to_string(domains.size());
        if (name == "DomainListBegin") {
            cursor_.Begin(domains, file);
            return "";
        }
        if (name == "DomainListName")
            return HtmlEscape(cursor_.Current());
        if (name == "DomainListEditURL")
            return domainUrl("Edit");
        if (name == "DomainListDeleteURL")
            return domainUrl("Delete");
        if (name == "DomainListEnd") {
            cursor_.End(file);
            return "";
        }
        return "";
    }

    void WriteDefaultPage(webframe::WebRequest& request) override;

  private:
    // Builds a link for the domain under the cursor, so the list must have been begun. Session id
    // and domain are encoded as separate parts before the whole is made fit for an attribute; for
    // a domain named sales the query ends in "&sales&Edit". The function name is written unencoded
    // and must be a plain word.
    std::string domainUrl(const char* function) {
        return UrlAttribute(UrlPart(site_.ScriptName()) + "?DomainFunction&" +
                            UrlPart(session_.Id) + "&" + UrlPart(cursor_.Current()) + "&" +
                            function);
    }

    const webframe::WebSite& site_;
    CMailboxAdminSession& session_;
    // Keeps the position in the list from one GetValue call to the next.
    webframe::ListCursor cursor_;
};

void CServerPage::WriteDefaultPage(webframe::WebRequest& request) {
    std::string server = GetValue("Server", nullptr);
    // Fetched once and used in two forms: both post to DomainFunction with the same hidden fields
    // and differ in the Function they send.
    std::string action = GetValue("DomainFunctionFormURL", nullptr);
    std::string hidden = GetValue("HiddenFields", nullptr);
    request.write("<HTML>\n<HEAD><TITLE>Managing the server: " + server + "</TITLE>\n<SCRIPT>\n");
    request.write(kShowMessageScript);
    // checkDomains turns a multiple selection into one posted field: it joins the names into the
    // first chosen option's value and deselects the others, so choosing a and b posts "a,b". Edit
    // is refused for more than one, which is why the buttons record themselves in pressed. The
    // create form accepts letters, digits, dots, underscores and hyphens, so a comma cannot slip
    // into a new name while the script runs.
    request.write(R"HTML(function pageLoaded() {
  document.forms["BrowserForm"].elements["Browser"].value = advanced ? "Advanced Javascript" : "Standard Javascript";
  if (advanced) {
    document.forms["DomainsForm"].elements["Domains"].multiple = true;
    document.getElementById("EditButton").style.width = "8em";
    document.getElementById("DeleteButton").style.width = "8em";
  }
}
var pressed = "";
function checkDomains() {
  var list = document.forms["DomainsForm"].elements["Domains"];
  var chosen = [];
  for (var i = 0; i < list.options.length; i++)
    if (list.options[i].selected) chosen.push(list.options[i]);
  if (chosen.length == 0) { showMessage("No domain has been selected."); return false; }
  if (pressed == "Edit" && chosen.length > 1) { showMessage("You may edit only one domain at a time."); return false; }
  if (chosen.length > 1) {
    var names = [];
    for (var j = 0; j < chosen.length; j++) names.push(chosen[j].value);
    chosen[0].value = names.join(",");
    for (var k = 1; k < chosen.length; k++) chosen[k].selected = false;
  }
  return true;
}
function nameKey(event) {
  var field = event.target;
  var clean = field.value.replace(/[^A-Za-z0-9._-]/g, "");
  if (clean != field.value) { field.value = clean; showMessage("The domain name is invalid. "); }
}
function checkNewDomain() {
  var field = document.forms["CreateForm"].elements["Domains"];
  if (field.value == "") {
    if (advanced) { showMessage("No domain name has been given."); return false; }
    var name = prompt("Please enter the name of the domain to add.", "Domain name");
    if (!name) return false;
    field.value = name;
  }
  if (/[^A-Za-z0-9._-]/.test(field.value)) { showMessage("The domain name is invalid. "); return false; }
  return true;
}
</SCRIPT>
</HEAD>
<BODY BGCOLOR="#C0C0C0" onload="pageLoaded()">
<FORM NAME="BrowserForm"><INPUT TYPE=hidden NAME=Browser VALUE=""></FORM>
<TABLE BORDER=1 WIDTH="100%">
<TR><TH>Server: )HTML" +
                  server + "</TH><TD>" + GetValue("LogOffLink", nullptr) + R"HTML(</TD></TR>
</TABLE>
<H3>Editing and Deleting Domains</H3>
<FORM NAME="DomainsForm" METHOD=POST ACTION=")HTML" +
                  action + R"HTML(" onsubmit="return checkDomains()">
)HTML" + hidden + R"HTML(
<SELECT NAME=Domains SIZE=15 ondblclick="document.getElementById('EditButton').click()">
)HTML");
    // Called for its effect on the cursor; the returned string is empty.
    GetValue("DomainListBegin", nullptr);
    // An empty name marks the end of the list, so the loop needs no count.
    for (std::string name = GetValue("DomainListName", nullptr); !name.empty();
         name = GetValue("DomainListName", nullptr)) {
        request.write("<OPTION VALUE=\"" + name + "\">" + name + "\n");
        // Moves the cursor to the next domain. Without this call the loop would write the same
        // name for ever.
        GetValue("DomainListEnd", nullptr);
    }
    // Double-clicking a domain presses the Edit button instead of submitting the form directly, so
    // that pressed is set and Function is posted.
    request.write(R"HTML(</SELECT>
<INPUT TYPE=submit ID=EditButton NAME=Function VALUE="Edit" onclick="pressed='Edit'">
<INPUT TYPE=submit ID=DeleteButton NAME=Function VALUE="Delete" onclick="pressed='Delete'">
</FORM>
<H3>Create Domain</H3>
<FORM NAME="CreateForm" METHOD=POST ACTION=")HTML" +
                  action + R"HTML(" onsubmit="return checkNewDomain()">
)HTML" + hidden + R"HTML(
Name: <INPUT TYPE=text NAME=Domains SIZE=40 oninput="nameKey(event)">
<INPUT TYPE=hidden NAME=Function VALUE="Create">
<INPUT TYPE=submit VALUE="Create">
</FORM>
<FONT COLOR="#FF0000"><SPAN ID="Message"></SPAN></FONT>
</BODY>
</HTML>
)HTML");
}

} // namespace

DWORD ShowServerPage(webframe::WebRequest& request, std::unique_ptr<CMailboxAdminSession> session) {
    webframe::WebSite& site = Extension().Site();
    {
        // The inner block ends the page's life before the session is moved away, since the page
        // holds a reference to it.
        CServerPage page(site, *session);
        webframe::RenderTemplate(page, request, site.TemplateFolder(), "Server.htm");
    }
    return FinishRequest(request, std::move(session));
}

DWORD EditServer(webframe::WebRequest& request, const webframe::WebArgs& args) {
    webframe::WebSite& site = Extension().Site();
    auto session = AsAdminSession(site.LookUpSession(request, args[0]));
    if (!session)
        return request.send();
    if (!site.RequireServerPrivilege(
            request, *session, "Your privilege level does not allow you to edit the server.")) {
        // The session is owned here and would be destroyed on return, so it goes back to the store
        // even though the request was refused.
        site.Sessions().AddSession(std::move(session));
        return request.send();
    }
    return ShowServerPage(request, std::move(session));
}

// Tries each name in turn; a failure is written into the report and does not stop the names after
// it. The list is not checked for empty parts: "a,,b" leads to three attempts, the second with an
// empty name.
DWORD CreateDomainsWithReport(webframe::WebRequest& request,
                              std::unique_ptr<CMailboxAdminSession> session,
                              const std::string& domains) {
    std::string report;
    size_t start = 0;
    for (;;) {
        size_t comma = domains.find(',', start);
        // For "a,b" the first round finds the comma at 1 and takes one character from 0, and the
        // second starts at 2, finds no comma and takes the rest.
        std::string name =
            domains.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        report += "Attempting to create domain '" + HtmlEscape(name) + "'...";
        if (CreateDomain(Extension().Server(), name.c_str())) {
            report += "OK<BR>\n";
            // The last domain created becomes the current one; if none could be created, the
            // session keeps the one it had.
            session->CurrentDomain = name;
        } else {
            report += "Failed " + webframe::ErrorExplanation(GetLastError()) + "<HR>\n";
        }
        // Tested after the attempt, so the name behind the last comma, or a single name without
        // one, is still handled.
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return FinishWithReport(request, std::move(session), "Creating a domain.", report);
}

} // namespace webkeeper
