/*
 * pages.h - the Pending page (the held postings of the session's list) and
 * the Review page (one posting and the four decisions).
 *
 * Every value is escaped for where it goes: texts with HtmlEscape, URLs
 * built from UrlPart pieces and written with UrlAttribute. The Pending
 * page's template repeats the lines between Pending_Begin and Pending_End
 * once per posting (once, with empty values, when there are none).
 *
 * A page belongs to its request's thread.
 */
#ifndef MERVANE_WEB_MODERATE_PAGES_H
#define MERVANE_WEB_MODERATE_PAGES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "web/frame/page.h"
#include "web/frame/site.h"
#include "web/moderate/moderate.h"
#include "web/moderate/pending_store.h"

namespace moderate {

class CPendingPage : public webframe::CWebPage {
  public:
    // Lists the session's pending store now.
    CPendingPage(const webframe::WebSite& site, const CModerationSession& session,
                 const std::string& incomingFolder);
    std::string GetValue(std::string_view name, webframe::TemplateFile* file) override;
    void WriteDefaultPage(webframe::WebRequest& request) override;
    const std::vector<PendingMessage>& Entries() const { return *entries_; }

  private:
    const PendingMessage* current() const;
    std::string reviewUrl(const PendingMessage& entry) const;

    const webframe::WebSite& site_;
    const CModerationSession& session_;
    std::shared_ptr<const PendingList> entries_;
    std::string reviewUrl_; // the Review link's URL up to the file name
    size_t position_ = 0;   // template position after the Begin line
    size_t next_ = 0;       // the entry after the current one
    bool hasCurrent_ = false;
};

// The most of a posting's body the Review page shows; a longer one is cut
// there, with a note. The page so stays small whatever the posting's size,
// and so does what the request reads (kReviewReadBytes).
constexpr size_t kReviewBodyBytes = 64 * 1024;
constexpr size_t kReviewReadBytes = kMaxHeader + kReviewBodyBytes;

class CReviewPage : public webframe::CWebPage {
  public:
    // text: the posting's file as read (its first kReviewReadBytes at most);
    // fileSize: the whole file's.
    CReviewPage(const webframe::WebSite& site, const CModerationSession& session,
                std::string fileName, std::string text, uint64_t fileSize, ServerHandle* server);
    std::string GetValue(std::string_view name, webframe::TemplateFile* file) override;
    void WriteDefaultPage(webframe::WebRequest& request) override;

  private:
    std::string headerLines(const char* lineEnd) const;
    std::string bodyText() const;
    std::string firstField(const char* name) const;
    std::string rejectToAddress() const;

    const webframe::WebSite& site_;
    const CModerationSession& session_;
    std::string fileName_;
    std::string text_;
    uint64_t fileSize_;
    ServerHandle* server_;
};

// local@domain entries of a parsed address text, without the list's own
// address, as written (trimmed) and joined with ","; false when the default
// domain cannot be had.
bool OtherAddresses(ServerHandle* server, const std::string& value, const std::string& listAddress,
                    std::string& joined);

} // namespace moderate

#endif
