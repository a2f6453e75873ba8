// The template renderer and the page base class.
#include "web/frame/page.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace webframe {

// Turns a template into a page, or falls back to the page's own HTML. RenderTemplate checks the
// file name against the style's table, reads the first usable file from the folders whole, and
// passes its text to RenderTemplateText, which goes line by line and has the page's GetValue fill
// the markers. GetValue may drive a ListCursor that moves the file's position back, and the same
// line loop then renders the block again.
const char* const kTemplateNames[] = {"Error.htm",  "Confirm.htm", "Report.htm",
                                      "Login.htm",  "LogOff.htm",  "MailBox.htm",
                                      "Server.htm", "Domain.htm",  nullptr};

const TemplateStyle kDefaultTemplateStyle{"<!--Template#", kTemplateNames};

namespace {

constexpr off_t kMaxTemplate = 1024 * 1024;

// The comparison is exact, letter case included, and the walk ends only at the nullptr that must
// close the table.
bool isTemplateName(const char* name, const TemplateStyle& style) {
    for (const char* const* n = style.names; *n != nullptr; ++n)
        if (strcmp(*n, name) == 0)
            return true;
    return false;
}

enum class OpenResult { Ok, Missing, ReadError };

OpenResult readTemplate(const std::string& path, std::string& text, int& error) {
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the fstat below then
    // turns it away as not a regular file.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return OpenResult::Missing;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxTemplate) {
        close(fd);
        return OpenResult::Missing;
    }
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            close(fd);
            return OpenResult::ReadError;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return OpenResult::Ok;
}

// If GetValue("X") returns "v", the line "a<!--Template#X -->b" comes out as "avb" and a newline.
// The search goes on after the marker, so a marker inside a returned value is not expanded.
void renderLine(CWebPage& page, std::string_view line, TemplateFile* file, std::string& out,
                std::string_view marker) {
    for (;;) {
        size_t at = line.find(marker);
        if (at == std::string_view::npos)
            break;
        out.append(line.substr(0, at));
        line.remove_prefix(at + marker.size());
        size_t close = line.find("-->");
        if (close == std::string_view::npos) {
            line = {};
            break;
        }
        std::string_view name = line.substr(0, close);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        out += page.GetValue(name, file);
        line.remove_prefix(close + 3);
    }
    out.append(line);
    out += '\n';
}

} // namespace

// "a\nb" gives the lines "a" and "b", while "a\n" gives only "a": a closing newline adds no empty
// line. The position is already past the line when it is returned, which is what tell() reports to
// a list.
bool TemplateFile::readLine(std::string& line) {
    if (pos_ >= text_.size())
        return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string::npos) {
        line.assign(text_, pos_, std::string::npos);
        pos_ = text_.size();
    } else {
        line.assign(text_, pos_, end - pos_);
        pos_ = end + 1;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

std::string CWebPage::GetValue(std::string_view, TemplateFile*) {
    return "";
}

void CWebPage::WriteDefaultPage(WebRequest& request) {
    request.write("<HTML><HEAD><TITLE>Error!.</TITLE></HEAD>\n<BODY>The program got lost "
                  "somewhere!!</BODY></HTML>\n");
}

void RenderTemplateText(CWebPage& page, std::string text, std::string& out,
                        const TemplateStyle& style) {
    TemplateFile file(std::move(text));
    std::string line;
    // line is a copy of the text, so a GetValue that moves the file back does not disturb the line
    // being rendered, only which one is read next.
    while (file.readLine(line))
        renderLine(page, line, &file, out, style.marker);
}

void RenderTemplate(CWebPage& page, WebRequest& request, const std::string& folder,
                    const char* fileName) {
    RenderTemplate(page, request, std::vector<std::string>{folder}, fileName,
                   kDefaultTemplateStyle);
}

void RenderTemplate(CWebPage& page, WebRequest& request, const std::vector<std::string>& folders,
                    const char* fileName, const TemplateStyle& style) {
    std::string text;
    int error = 0;
    OpenResult opened = OpenResult::Missing;
    if (isTemplateName(fileName, style))
        for (const std::string& folder : folders) {
            if (folder.empty())
                continue;
            // The two are joined without a separator, so a folder has to end in its slash. A read
            // error ends the search instead of trying the next folder.
            opened = readTemplate(folder + fileName, text, error);
            if (opened != OpenResult::Missing)
                break;
        }
    if (opened == OpenResult::Missing) {
        page.WriteDefaultPage(request);
        return;
    }
    if (opened == OpenResult::ReadError) {
        request.write("<BR>Operating system error no :- " + std::to_string(error) +
                      " occurred while reading the template file :-." + fileName +
                      "</BODY></HTML>");
        return;
    }
    RenderTemplateText(page, std::move(text), request.out(), style);
}

// Only a pointer to items is kept, so the list must outlive the pass and stay unchanged. An empty
// list does not skip the block: its lines render once with an empty current item.
void ListCursor::Begin(const std::vector<std::string>& items, TemplateFile* file) {
    items_ = &items;
    next_ = 0;
    position_ = file != nullptr ? file->tell() : 0;
    current_.clear();
    if (!items.empty()) {
        current_ = items[0];
        next_ = 1;
    }
}

// With three items, Begin leaves next_ at 1, two End calls step to the second and third items, and
// the third call empties the current one. next_ is then 0, so further calls do nothing until the
// next Begin.
void ListCursor::End(TemplateFile* file) {
    if (items_ != nullptr && next_ > 0 && next_ < items_->size()) {
        current_ = (*items_)[next_++];
        if (position_ != 0 && file != nullptr)
            file->seek(position_);
    } else {
        current_.clear();
        next_ = 0;
    }
}

} // namespace webframe
