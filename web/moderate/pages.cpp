// The Pending and Review pages.
#include "web/frame/owned_handles.h"
#include "web/moderate/pages.h"

#include <cstring>
#include <memory>
#include <strings.h>

#include "basekit.h"
#include "web/frame/escape.h"

namespace moderate {

namespace {

using webframe::HtmlEscape;
using webframe::UrlAttribute;
using webframe::UrlPart;

// Strips spaces and tabs only, so line breaks inside the text survive. Text made of nothing else
// comes back empty.
std::string trim(std::string text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// Builds script?command&id with plain '&' separators. The result is not yet fit for an attribute:
// callers pass it through UrlAttribute once the whole address is put together. The command goes in
// as it is, so it must be a literal that needs no escaping.
std::string sessionUrl(const webframe::WebSite& site, const char* command,
                       const CModerationSession& session) {
    return UrlPart(site.ScriptName()) + "?" + command + "&" + UrlPart(session.Id);
}

// A message file's line as shown: the stuffing dot removed.
std::string unstuffed(const std::string& line) {
    // Takes off one dot at most, so a stored "..end" shows as ".end" and a line holding a single
    // dot shows as empty.
    return !line.empty() && line[0] == '.' ? line.substr(1) : line;
}

} // namespace

// Joins the addresses in value with commas, leaving out the list's own. An address without a
// domain is completed with the server's default domain for the comparison. Returns false only when
// that domain is needed and can't be had; joined may then hold the entries handled so far, so
// callers must not use it.
bool OtherAddresses(ServerHandle* server, const std::string& value, const std::string& listAddress,
                    std::string& joined) {
    joined.clear();
    webframe::OwnedAddressList list(ParseAddressList(value.c_str()));
    std::string defaultDomain, message;
    bool haveDefault = false;
    for (const AddressRecord* r = list.get(); r != nullptr; r = r->Next) {
        if (r->LocalPart == nullptr || r->LocalPart[0] == '\0')
            continue;
        std::string domain = r->Domain != nullptr ? r->Domain : "";
        if (domain.empty()) {
            // The default domain is asked for at the first address that lacks one and kept for the
            // rest, so a value whose addresses all carry domains never depends on that lookup.
            if (!haveDefault && !DefaultDomain(server, defaultDomain, message))
                return false;
            haveDefault = true;
            domain = defaultDomain;
        }
        std::string address = std::string(r->LocalPart) + "@" + domain;
        // The local part is compared without regard to case as well as the domain, so the list is
        // left out however the sender capitalised it.
        if (strcasecmp(address.c_str(), listAddress.c_str()) == 0)
            continue;
        if (!joined.empty())
            joined += ",";
        // The completed address served the comparison; what is handed on is the parser's raw text
        // when there is one.
        joined += trim(r->RawText != nullptr ? r->RawText : address);
    }
    return true;
}

// The pending list is fetched once here, so the message count and the rows of one page come from
// the same listing. The address prefix shared by all rows is also built once, ending in "&" so
// that only the file name has to be added.
CPendingPage::CPendingPage(const webframe::WebSite& site, const CModerationSession& session,
                           const std::string& incomingFolder)
    : site_(site), session_(session),
      entries_(ListPendingShared(session.PendingDirectory, incomingFolder)),
      reviewUrl_(sessionUrl(site, "Mod2", session) + "&") {}

// next_ counts from 1, so the entry being shown is at next_ - 1. hasCurrent_ guards the
// subtraction and is set only when the listing has entries.
const PendingMessage* CPendingPage::current() const {
    return hasCurrent_ ? &(*entries_)[next_ - 1] : nullptr;
}

// Attribute escaping comes last, over the joined address, because reviewUrl_ is kept without it.
std::string CPendingPage::reviewUrl(const PendingMessage& entry) const {
    return UrlAttribute(reviewUrl_ + UrlPart(entry.FileName));
}

// Answers one template marker at a time and also drives the row loop. Pending_Begin notes the
// template position and Pending_End seeks back to it while entries remain. With three entries
// next_ goes 1, 2, 3 and the part between the markers is rendered three times; the third
// Pending_End lets the template run on. An unknown name gives an empty string.
std::string CPendingPage::GetValue(std::string_view name, webframe::TemplateFile* file) {
    if (name == "RosterName")
        return HtmlEscape(session_.ListAddress);
    if (name == "ModeraterEmailAddress")
        return HtmlEscape(session_.ModeratorAddress);
    if (name == "NumberOfMessages")
        return std::to_string(entries_->size());
    if (name == "Pending_Begin") {
        position_ = file != nullptr ? file->tell() : 0;
        // An empty listing does not skip the part between the markers: it is rendered once, with
        // the row fields empty.
        hasCurrent_ = !entries_->empty();
        next_ = hasCurrent_ ? 1 : 0;
        return "";
    }
    if (name == "Pending_End") {
        if (hasCurrent_ && next_ < entries_->size()) {
            ++next_;
            // Position 0 stands for having no template to go back to, so no seek is made then.
            if (position_ != 0 && file != nullptr)
                file->seek(position_);
        } else {
            // Past the last row there is no current entry, so row markers further down the
            // template come out empty instead of repeating the last message.
            hasCurrent_ = false;
        }
        return "";
    }
    const PendingMessage* entry = current();
    // Without a current entry the link leads back to the pending page, so the single pass made for
    // an empty listing still has a working address.
    if (name == "Pending_ReviewURL")
        return entry != nullptr ? reviewUrl(*entry)
                                : UrlAttribute(sessionUrl(site_, "ReStart", session_));
    if (name == "Pending_FileName")
        return entry != nullptr ? HtmlEscape(entry->FileName) : "";
    if (name == "Pending_From")
        return entry != nullptr ? HtmlEscape(entry->From) : "";
    if (name == "Pending_Subject")
        return entry != nullptr ? HtmlEscape(entry->Subject) : "";
    if (name == "Pending_Date")
        return entry != nullptr ? HtmlEscape(entry->Date) : "";
    if (name == "Pending_Size")
        return entry != nullptr ? HtmlEscape(entry->Size) : "";
    if (name == "LogOffURL")
        return UrlAttribute(sessionUrl(site_, "LogOff", session_));
    if (name == "ReStartURL")
        return UrlAttribute(sessionUrl(site_, "ReStart", session_));
    return "";
}

void CPendingPage::WriteDefaultPage(webframe::WebRequest& request) {
    // Written straight into the response, room made once: a page of a few
    // hundred postings is tens of KiB.
    std::string& out = request.out();
    // An estimate, not a limit: the string still grows if escaping needs more. The address counts
    // twice to allow for escaping, and 256 covers a row's markup. An address of 100 bytes with
    // fields of 100 together reserves 2 * 100 + 100 + 256 = 556 bytes.
    size_t room = 1024;
    for (const PendingMessage& e : *entries_)
        room += 2 * (reviewUrl_.size() + e.FileName.size()) + e.From.size() + e.Subject.size() +
                e.Date.size() + e.Size.size() + 256;
    out.reserve(out.size() + room);
    std::string list = GetValue("RosterName", nullptr);
    out += "<HTML>\n<HEAD><TITLE>Mail list moderation process - Pending messages of mail list "
           "\"";
    out += list;
    out += "\".</TITLE></HEAD>\n<BODY BGCOLOR=\"#C0C0C0\">\n<P ALIGN=RIGHT><A HREF=\"";
    out += GetValue("ReStartURL", nullptr);
    out += "\">Refresh</A> <A HREF=\"";
    out += GetValue("LogOffURL", nullptr);
    out += "\">Log off</A></P>\n<TABLE BORDER=1 WIDTH=\"100%\">\n<TR><TH COLSPAN=5>Pending "
           "messages of mail list \"";
    out += list;
    out += "\"</TH></TR>\n";
    if (entries_->empty()) {
        out += "<TR><TD COLSPAN=5>There are no pending messages to moderate for this "
               "list.</TD></TR>\n";
    } else {
        out += "<TR><TD COLSPAN=5>&nbsp;</TD></TR>\n<TR><TH></TH><TH>From</TH><TH>Subject</"
               "TH><TH>Date</TH><TH>Size</TH></TR>\n";
        // Walks the entries directly and leaves the marker loop's position_, next_ and hasCurrent_
        // untouched. reviewUrl returns escaped text, while the entry's own fields are raw and must
        // be escaped here.
        for (const PendingMessage& e : *entries_) {
            out += "<TR CLASS=pending><TD ALIGN=CENTER><A HREF=\"";
            out += reviewUrl(e);
            out += "\">Moderate</A></TD><TD ALIGN=CENTER><B>";
            out += HtmlEscape(e.From);
            out += "</B></TD><TD ALIGN=CENTER>";
            out += HtmlEscape(e.Subject);
            out += "</TD><TD ALIGN=CENTER>";
            out += HtmlEscape(e.Date);
            out += "</TD><TD ALIGN=CENTER>";
            out += HtmlEscape(e.Size);
            out += "</TD></TR>\n";
        }
    }
    out += "</TABLE>\n</BODY>\n</HTML>\n";
}

// text may be only the first part of the message; fileSize is the size of the whole file, and
// bodyText compares the two to tell whether something is missing.
CReviewPage::CReviewPage(const webframe::WebSite& site, const CModerationSession& session,
                         std::string fileName, std::string text, uint64_t fileSize,
                         ServerHandle* server)
    : site_(site), session_(session), fileName_(std::move(fileName)), text_(std::move(text)),
      fileSize_(fileSize), server_(server) {}

// Gives the header up to the first blank line, looking at no more than kMaxHeader bytes. lineEnd
// is added after escaping, so a caller can pass character references as the line break.
std::string CReviewPage::headerLines(const char* lineEnd) const {
    LineSource source(std::string_view(text_).substr(0, std::min(text_.size(), kMaxHeader)));
    std::string out, line;
    while (source.readLine(line) && !line.empty())
        out += HtmlEscape(unstuffed(line)) + lineEnd;
    return out;
}

// Skips the header, then collects escaped body lines up to kReviewBodyBytes. Text without a blank
// line is read to its end as header and leaves the body empty.
std::string CReviewPage::bodyText() const {
    LineSource source(text_);
    std::string line, out;
    while (source.readLine(line) && !line.empty()) {
    }
    size_t start = source.tell();
    bool cut = text_.size() < fileSize_;
    while (source.readLine(line)) {
        // The limit is measured on the stored bytes from the start of the body, not on the longer
        // escaped text. A line ending exactly at the limit is shown; one that crosses it is
        // dropped whole, so no line is cut in the middle.
        if (source.tell() - start > kReviewBodyBytes) {
            cut = true;
            break;
        }
        out += HtmlEscape(unstuffed(line)) + "\n";
    }
    // The size is that of the whole file, header included, rounded down: 2500 bytes are reported
    // as 2 KiB.
    if (cut)
        out += "\n[The message is " + std::to_string(fileSize_ / 1024) +
               " KiB long: only its first part is shown here.]\n";
    return out;
}

// The first field of that name wins, whatever its case. The value is returned raw, so callers must
// escape it; a missing field gives an empty string.
std::string CReviewPage::firstField(const char* wanted) const {
    LineSource source(std::string_view(text_).substr(0, std::min(text_.size(), kMaxHeader)));
    std::string name, value;
    while (ReadHeaderField(source, name, value))
        if (strcasecmp(name.c_str(), wanted) == 0)
            return value;
    return "";
}

// Proposes where a rejection goes: the Reply-To addresses, else those in From, in both cases
// without the list itself. A Reply-To naming only the list comes out empty, so From is used and
// the notice is not proposed for the list.
std::string CReviewPage::rejectToAddress() const {
    LineSource source(std::string_view(text_).substr(0, std::min(text_.size(), kMaxHeader)));
    std::string name, value, from, replyTo;
    while ((from.empty() || replyTo.empty()) && ReadHeaderField(source, name, value)) {
        bool isFrom = strcasecmp(name.c_str(), "From") == 0;
        if (!isFrom && strcasecmp(name.c_str(), "Reply-To") != 0)
            continue;
        std::string joined;
        // Without the default domain the whole proposal is empty, not a partly joined one.
        if (!OtherAddresses(server_, value, session_.ListAddress, joined))
            return "";
        (isFrom ? from : replyTo) = joined;
    }
    return replyTo.empty() ? from : replyTo;
}

std::string CReviewPage::GetValue(std::string_view name, webframe::TemplateFile*) {
    if (name == "FileName")
        return HtmlEscape(fileName_);
    if (name == "RosterName")
        return HtmlEscape(session_.ListAddress);
    // The address names only the command; the session's fields travel in the form through
    // HiddenFields, along with the name of the file being decided on.
    if (name == "FormURL")
        return UrlAttribute(UrlPart(site_.ScriptName()) + "?Mod3");
    if (name == "HiddenFields")
        return webframe::WebSite::HiddenFields(session_) +
               "\n<INPUT TYPE=hidden NAME=FileName VALUE=\"" + HtmlEscape(fileName_) + "\">";
    // This variant goes inside a quoted attribute, where the breaks are written as character
    // references; HeaderText uses real newlines for ordinary text.
    if (name == "HeaderHTML")
        return headerLines("&#13;&#10;");
    if (name == "HeaderText")
        return headerLines("\n");
    // firstField needs a terminated string, which a string_view does not promise, hence the
    // temporary copy.
    if (name == "From" || name == "Subject" || name == "Date")
        return HtmlEscape(firstField(std::string(name).c_str()));
    if (name == "RejectToAddress")
        return HtmlEscape(rejectToAddress());
    if (name == "BodyText")
        return bodyText();
    if (name == "LogOffURL")
        return UrlAttribute(sessionUrl(site_, "LogOff", session_));
    if (name == "ReStartURL")
        return UrlAttribute(sessionUrl(site_, "ReStart", session_));
    return "";
}

// Writes two forms: DecisionForm posts the decision with Defer preselected, so submitting without
// a choice defers, while MessageForm only displays. The Header area starts empty and is filled by
// showHeaders on load from the hidden PartialHeader or FullHeader. The button's label doubles as
// the state: "Full headers" means the partial ones are showing.
void CReviewPage::WriteDefaultPage(webframe::WebRequest& request) {
    // The three values arrive escaped and the breaks are character references, because the text is
    // placed in a VALUE attribute as it stands; escaping it again would show the references
    // literally.
    std::string partial = "From: " + GetValue("From", nullptr) +
                          "&#13;&#10;Subject: " + GetValue("Subject", nullptr) +
                          "&#13;&#10;Date: " + GetValue("Date", nullptr);
    request.write(R"HTML(<HTML>
<HEAD><TITLE>Mail list moderation process - Reviewing a message.</TITLE>
<SCRIPT>
function showHeaders(full) {
  var form = document.forms["MessageForm"];
  var area = form.elements["Header"];
  area.value = form.elements[full ? "FullHeader" : "PartialHeader"].value;
  area.rows = full ? 10 : 3;
  form.elements["Toggle"].value = full ? "Partial headers" : "Full headers";
}
function toggleHeaders() {
  showHeaders(document.forms["MessageForm"].elements["Toggle"].value == "Full headers");
}
</SCRIPT>
</HEAD>
<BODY BGCOLOR="#C0C0C0" onload="showHeaders(false)">
<TABLE BORDER=1 WIDTH="100%">
<TR><TH>Reviewing a message in the mail list :- )HTML" +
                  GetValue("RosterName", nullptr) + R"HTML(</TH></TR>
<TR><TD>
<FORM NAME="DecisionForm" METHOD=POST ACTION=")HTML" +
                  GetValue("FormURL", nullptr) + "\">\n" + GetValue("HiddenFields", nullptr) +
                  R"HTML(
<INPUT TYPE=radio NAME=Accept VALUE="Accept">Accept
<INPUT TYPE=radio NAME=Accept VALUE="Reject">Reject
<INPUT TYPE=radio NAME=Accept VALUE="Discard">Discard
<INPUT TYPE=radio NAME=Accept VALUE="Defer" CHECKED>Defer<BR>
Rejection reason.<TEXTAREA NAME=RejectReason ROWS=5 COLS=50>No reason specified.</TEXTAREA>
<INPUT TYPE=submit NAME=Submit VALUE="Submit"><BR>
Send rejection message to:<TEXTAREA NAME=RejectTo ROWS=2 COLS=50>)HTML" +
                  GetValue("RejectToAddress", nullptr) + R"HTML(</TEXTAREA><BR>
<A HREF=")HTML" + GetValue("ReStartURL", nullptr) +
                  R"HTML(">Back to pending page.</A> <A HREF=")HTML" +
                  GetValue("LogOffURL", nullptr) + R"HTML(">Log off.</A>
</FORM>
</TD></TR>
<TR><TD>
<FORM NAME="MessageForm">
<INPUT TYPE=button NAME=Toggle VALUE="Full headers" onclick="toggleHeaders()"><BR>
<TEXTAREA NAME=Header ROWS=3 COLS=80 READONLY></TEXTAREA><BR>
Message:<BR><TEXTAREA NAME=Body ROWS=20 COLS=80 READONLY>)HTML" +
                  GetValue("BodyText", nullptr) + R"HTML(</TEXTAREA>
<INPUT TYPE=hidden NAME=PartialHeader VALUE=")HTML" +
                  partial + R"HTML(">
<INPUT TYPE=hidden NAME=FullHeader VALUE=")HTML" +
                  GetValue("HeaderHTML", nullptr) + R"HTML(">
</FORM>
</TD></TR>
</TABLE>
</BODY>
</HTML>
)HTML");
}

} // namespace moderate
