/*
 * logon_pages.h - the log-on and log-off pages' common part: a page whose
 * one value is a link back to the extension's script, the built-in log-off
 * page, and the refusal of a log-on the store could not answer.
 *
 * An extension derives its log-on page from CScriptLinkPage (its own
 * built-in HTML) and shows CLogOffPage with its own texts. Texts called
 * markup are written as given; the link is attribute-escaped here.
 *
 * Threads: a page lives on the stack of one request's handler.
 */
#ifndef MERVANE_WEB_FRAME_LOGON_PAGES_H
#define MERVANE_WEB_FRAME_LOGON_PAGES_H

#include <string>
#include <string_view>

#include "web/frame/page.h"
#include "web/frame/site.h"

namespace webframe {

// A log-on whose password could not be checked because the account store
// did not answer (IsMailboxStoreFailure): no wrong password, a later try.
constexpr const char* kStoreUnreachable =
    "The mailbox store cannot be reached at the moment.  Please try again later.";

// A page whose value valueName is the script's URL followed by query (e.g.
// "?Mod1", or "" for the script itself).
class CScriptLinkPage : public CWebPage {
  public:
    CScriptLinkPage(const WebSite& site, const char* valueName, std::string query)
        : site_(site), valueName_(valueName), query_(std::move(query)) {}
    std::string GetValue(std::string_view name, TemplateFile* file) override;

  private:
    const WebSite& site_;
    const char* valueName_;
    std::string query_;
};

// "LoginURL" links back to the log-on page. process and over are markup:
// the title's "<process> - Logging off a session." and the heading; table
// is the attributes of the page's table.
class CLogOffPage : public CScriptLinkPage {
  public:
    CLogOffPage(const WebSite& site, const char* process, const char* table, const char* over)
        : CScriptLinkPage(site, "LoginURL", ""), process_(process), table_(table), over_(over) {}
    void WriteDefaultPage(WebRequest& request) override;

  private:
    const char* process_;
    const char* table_;
    const char* over_;
};

} // namespace webframe

#endif
