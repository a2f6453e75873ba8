/*
 * generic_pages.h - the pages every command may end with: Error, Confirm and
 * Report, and the frame's own 400 page for requests no command can take.
 *
 * Texts called markup below keep their fixed HTML; whoever builds them
 * inserts outside values escaped (escape.h). URLs are built from UrlPart
 * pieces and are written attribute-escaped by the page.
 */
#ifndef MERVANE_WEB_FRAME_GENERIC_PAGES_H
#define MERVANE_WEB_FRAME_GENERIC_PAGES_H

#include <string>

#include "web/frame/page.h"
#include "web/frame/site.h"

namespace webframe {

class CErrorPage : public CWebPage {
  public:
    CErrorPage(std::string message, std::string returnTo, std::string returnUrl)
        : message_(std::move(message)), returnTo_(std::move(returnTo)),
          returnUrl_(std::move(returnUrl)) {}
    std::string GetValue(std::string_view name, TemplateFile* file) override;
    void WriteDefaultPage(WebRequest& request) override;

  private:
    std::string message_, returnTo_, returnUrl_;
};

// OK carries out a change, so it is a form posted to OKURL with the hidden
// fields okFields (the session's CsrfToken: WebSite::TokenField); Cancel is
// a link. Templates get OKURL, OKFields (markup) and CancelURL.
class CConfirmPage : public CWebPage {
  public:
    CConfirmPage(std::string action, std::string okUrl, std::string okFields, std::string cancelUrl)
        : action_(std::move(action)), okUrl_(std::move(okUrl)), okFields_(std::move(okFields)),
          cancelUrl_(std::move(cancelUrl)) {}
    std::string GetValue(std::string_view name, TemplateFile* file) override;
    void WriteDefaultPage(WebRequest& request) override;

  private:
    std::string action_, okUrl_, okFields_, cancelUrl_;
};

class CReportPage : public CWebPage {
  public:
    // function: plain text; reportLog: markup.
    CReportPage(const WebSite& site, const CWebSession& session, std::string function,
                std::string reportLog)
        : site_(site), session_(session), function_(std::move(function)),
          reportLog_(std::move(reportLog)) {}
    std::string GetValue(std::string_view name, TemplateFile* file) override;
    void WriteDefaultPage(WebRequest& request) override;

  private:
    const WebSite& site_;
    const CWebSession& session_;
    std::string function_, reportLog_;
};

// The 400 page; detail is plain text (escaped here).
DWORD SendBadRequest(WebRequest& request, const std::string& detail);

} // namespace webframe

#endif
