/*
 * page.h - the page base class, its template renderer and the list cursor of
 * repeated template blocks.
 *
 * RenderTemplate writes a page from "<template folder><file name>": only the
 * names of the page table (kTemplateNames), opened without following a
 * symbolic link, and only a regular file; anything else, or an empty folder,
 * gives the page's built-in HTML (WriteDefaultPage). In a template line each
 * "<!--Template#NAME-->" is replaced by the page's GetValue(NAME) (trailing
 * blanks of NAME dropped, leading ones kept); a marker without "-->" drops the
 * rest of its line. Values are written as GetValue returns them: each value
 * escapes what it inserts for its context (escape.h).
 *
 * An extension with other template names or another marker gives its
 * TemplateStyle; a list of folders is tried in turn (the first that holds
 * the file wins), the built-in page after the last.
 *
 * Repeated blocks: GetValue gets the open TemplateFile. A list's "...Begin"
 * value records the position after the marker's line (ListCursor::Begin); its
 * "...End" value moves the file back there while items are left, so the lines
 * between repeat once per item. Built-in pages loop over the same cursor with
 * no file.
 */
#ifndef MERVANE_WEB_FRAME_PAGE_H
#define MERVANE_WEB_FRAME_PAGE_H

#include <string>
#include <string_view>
#include <vector>

#include "web/frame/web_request.h"

namespace webframe {

// The template files pages may be rendered from.
extern const char* const kTemplateNames[];

// The marker of a template's values and the names its files may have
// (nullptr-terminated).
struct TemplateStyle {
    const char* marker;
    const char* const* names;
};
// "<!--Template#" and kTemplateNames.
extern const TemplateStyle kDefaultTemplateStyle;

// A template read whole when opened; lines are taken from a position that a
// list may move back.
class TemplateFile {
  public:
    explicit TemplateFile(std::string text) : text_(std::move(text)) {}
    bool readLine(std::string& line);
    size_t tell() const { return pos_; }
    void seek(size_t pos) { pos_ = pos; }

  private:
    std::string text_;
    size_t pos_ = 0;
};

class CWebPage {
  public:
    virtual ~CWebPage() = default;
    // The text of a value; "" for names the page does not know.
    virtual std::string GetValue(std::string_view name, TemplateFile* file);
    // The built-in HTML of the page.
    virtual void WriteDefaultPage(WebRequest& request);
};

void RenderTemplate(CWebPage& page, WebRequest& request, const std::string& folder,
                    const char* fileName);
// Each folder in turn (empty ones skipped), with the style's names and marker.
void RenderTemplate(CWebPage& page, WebRequest& request, const std::vector<std::string>& folders,
                    const char* fileName, const TemplateStyle& style);
// One template's text rendered with page into out (what RenderTemplate does
// with an opened file).
void RenderTemplateText(CWebPage& page, std::string text, std::string& out,
                        const TemplateStyle& style = kDefaultTemplateStyle);

class ListCursor {
  public:
    // Starts a pass: the first item becomes current; with a file, its
    // position is recorded.
    void Begin(const std::vector<std::string>& items, TemplateFile* file);
    // Moves to the next item (and the file back to the recorded position);
    // with none left, the current item becomes empty.
    void End(TemplateFile* file);
    const std::string& Current() const { return current_; }

  private:
    const std::vector<std::string>* items_ = nullptr;
    size_t next_ = 0;
    size_t position_ = 0;
    std::string current_;
};

} // namespace webframe

#endif
