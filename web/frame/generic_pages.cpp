// The Error, Confirm and Report pages, and the frame's 400 page.
#include "web/frame/generic_pages.h"

#include "web/frame/escape.h"

namespace webframe {

namespace {

// The frame shared by the Error and Confirm pages.
void writeFramedPage(WebRequest& request, const char* title, const char* heading,
                     const std::string& inner) {
    // Title, heading and inner go in as they are, so the caller must have escaped any outside
    // value inside them.
    request.write(std::string("<HTML>\n<HEAD><TITLE>") + title +
                  "</TITLE></HEAD>\n<BODY BGCOLOR=\"#C0C0C0\">\n<CENTER>\n"
                  "<TABLE BORDER=1 WIDTH=\"75%\" CELLPADDING=4>\n<TR><TH>" +
                  heading + "</TH></TR>\n" + inner + "</TABLE>\n</CENTER>\n</BODY>\n</HTML>\n");
}

} // namespace

// The message and the return text come back unescaped, so whoever builds the page must pass them
// ready for HTML. The URL is escaped here and must be passed raw: "?a&b" becomes "?a&amp;b", and
// an already escaped one would be escaped twice. An unknown name gives an empty string.
std::string CErrorPage::GetValue(std::string_view name, TemplateFile*) {
    if (name == "ErrorMessage")
        return message_;
    if (name == "ReturnTo")
        return returnTo_;
    if (name == "ReturnURL")
        return UrlAttribute(returnUrl_);
    return "";
}

void CErrorPage::WriteDefaultPage(WebRequest& request) {
    // The values come through GetValue, so this page and a template get them with the same
    // escaping. No template file is involved, hence the nullptr, which GetValue ignores.
    writeFramedPage(request, "Mailbox managing - Error!", "Error!",
                    "<TR><TD>" + GetValue("ErrorMessage", nullptr) +
                        "\n</TD></TR>\n<TR><TD>Go back to :- <A HREF=\"" +
                        GetValue("ReturnURL", nullptr) + "\">" + GetValue("ReturnTo", nullptr) +
                        "</A></TD></TR>\n");
}

// Both URLs are escaped here, while the action text and the hidden fields are returned as markup;
// escaping okFields_ would show the INPUT tags as text and the form would post without them.
std::string CConfirmPage::GetValue(std::string_view name, TemplateFile*) {
    if (name == "Action")
        return action_;
    if (name == "OKURL")
        return UrlAttribute(okUrl_);
    if (name == "OKFields")
        return okFields_;
    if (name == "CancelURL")
        return UrlAttribute(cancelUrl_);
    return "";
}

void CConfirmPage::WriteDefaultPage(WebRequest& request) {
    // OKFields must stay inside the FORM element, or its hidden values would not be sent when OK
    // is pressed. Cancel is a plain link and submits nothing.
    writeFramedPage(request, "Mailbox managing - Confirm!", "Confirm!",
                    "<TR><TD ALIGN=CENTER>" + GetValue("Action", nullptr) +
                        "</TD></TR>\n<TR><TD ALIGN=CENTER><FORM NAME=\"ConfirmForm\" "
                        "METHOD=POST ACTION=\"" +
                        GetValue("OKURL", nullptr) + "\">\n" + GetValue("OKFields", nullptr) +
                        "\n<A HREF=\"" + GetValue("CancelURL", nullptr) +
                        "\">Cancel</A>&nbsp;&nbsp;<INPUT TYPE=submit "
                        "VALUE=\"OK\">\n</FORM></TD></TR>\n");
}

// Unlike the other two pages' texts, the function name is plain text and is escaped here; the
// report log is returned as it is. The links are made on each call from site_ and session_, which
// are held by reference and must outlive the page.
std::string CReportPage::GetValue(std::string_view name, TemplateFile*) {
    if (name == "Function")
        return HtmlEscape(function_);
    if (name == "ReportLog")
        return reportLog_;
    if (name == "LogOffLink")
        return site_.LogOffLink(session_);
    if (name == "EditServerLink")
        return site_.EditServerLink(session_);
    if (name == "EditDomainLink")
        return site_.EditDomainLink(session_);
    if (name == "EditMailboxLink")
        return site_.EditMailboxLink(session_);
    return "";
}

void CReportPage::WriteDefaultPage(WebRequest& request) {
    // Already escaped by GetValue and used in both the title and the heading; escaping it again
    // would show entities such as "&amp;" to the reader.
    std::string function = GetValue("Function", nullptr);
    request.write("<HTML>\n<HEAD><TITLE>Report: " + function +
                  "</TITLE></HEAD>\n<BODY BGCOLOR=\"#C0C0C0\">\n<H2>Report: " + function +
                  "</H2>\n<TABLE BORDER=1 WIDTH=\"100%\">\n<TR><TD>" +
                  GetValue("LogOffLink", nullptr) + " " + GetValue("EditServerLink", nullptr) +
                  " " + GetValue("EditDomainLink", nullptr) + " " +
                  GetValue("EditMailboxLink", nullptr) + "</TD></TR>\n<TR><TD>" +
                  GetValue("ReportLog", nullptr) + "</TD></TR>\n</TABLE>\n</BODY>\n</HTML>\n");
}

DWORD SendBadRequest(WebRequest& request, const std::string& detail) {
    request.setStatus("400 Bad Request");
    // Drops whatever was written before, so the 400 page does not follow the start of another
    // page.
    request.out().clear();
    request.write("<HTML>\n<HEAD><TITLE>Bad request</TITLE></HEAD>\n<BODY>\n<H2>Bad "
                  "request</H2>\n<P>" +
                  HtmlEscape(detail) + "</P>\n</BODY>\n</HTML>\n");
    return request.send();
}

} // namespace webframe
