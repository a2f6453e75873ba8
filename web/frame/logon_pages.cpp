// The script-link page under the extensions' log-on pages, and the built-in log-off page.
#include "web/frame/logon_pages.h"

#include "web/frame/escape.h"

namespace webframe {

// Answers one value name with the script's URL and query, escaped for an attribute, and other
// names with empty text; the log-off page builds its HTML around that value.
std::string CScriptLinkPage::GetValue(std::string_view name, TemplateFile*) {
    if (name == valueName_)
        return UrlAttribute(UrlPart(site_.ScriptName()) + query_);
    return "";
}

// GetValue has already escaped the link, so escaping it again here would garble it.
void CLogOffPage::WriteDefaultPage(WebRequest& request) {
    request.write(std::string("<HTML>\n<HEAD><TITLE>") + process_ +
                  " - Logging off a session.</TITLE></HEAD>\n<BODY BGCOLOR=\"#C0C0C0\">\n"
                  "<CENTER>\n<TABLE " +
                  table_ + ">\n<TR><TH>" + over_ + "</TH></TR>\n<TR><TD ALIGN=CENTER><A HREF=\"" +
                  GetValue("LoginURL", nullptr) +
                  "\">Log back on.</A></TD></TR>\n</TABLE>\n</CENTER>\n</BODY>\n</HTML>\n");
}

} // namespace webframe
