// A posting's header block as a list of fields, and the edits made on it.
#include "services/outbearer/lists/header_list.h"

#include <algorithm>

#include "platform/ascii.h"
#include "services/outbearer/message_text.h"
#include "postkit_spool.h"

namespace outbearer {

namespace {

// Line ends count as white space here, so a value that begins on a continuation line is still
// found and a field made of just its name and a line feed still matches that name.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

size_t findNoCase(std::string_view text, std::string_view what, size_t from) {
    // An empty search text would match at every position, and the removal loop in CleanHeaderValue
    // would then never end.
    if (what.empty())
        return std::string_view::npos;
    // The sum on the left avoids subtracting sizes, which would wrap around when what is longer
    // than text.
    for (size_t i = from; i + what.size() <= text.size(); ++i)
        if (mv::ascii::equalsNoCase(text.substr(i, what.size()), what))
            return i;
    return std::string_view::npos;
}

// Where the value of a field starts: after its colon and the white space
// behind it; npos for a field without a colon.
size_t valueStart(std::string_view field) {
    size_t colon = field.find(':');
    if (colon == std::string_view::npos)
        return colon;
    size_t at = colon + 1;
    // For "To:\n a" the colon is at 2 and the value at 5. A field with nothing behind its colon
    // gives the field's size, which substr accepts and turns into an empty value.
    while (at < field.size() && isSpace(field[at]))
        ++at;
    return at;
}

std::string dateNow(time_t now) {
    char date[128];
    DWORD size = sizeof date;
    // On failure the date is empty, so "%d" expands to nothing and the rest of the template is
    // still used.
    if (!CreateDateString(static_cast<ULONGLONG>(now), date, &size))
        return {};
    return date;
}

} // namespace

bool LoadMessageHeaders(FILE* stream, HeaderList* list) {
    list->clear();
    if (ReadHeaderLines(stream, [&](std::string& line) { list->push_back({std::move(line)}); }))
        return true;
    // Fields stored before the read error are dropped, so a caller cannot mistake a partial header
    // for a whole one.
    list->clear();
    return false;
}

std::string HeaderListToText(const HeaderList& list) {
    std::string text;
    size_t size = 10;
    // Room for each field, a CR for each of its line feeds, and the CR LF that may have to be
    // added.
    for (const HeaderLine& line : list)
        size += line.Text.size() + 2 + std::count(line.Text.begin(), line.Text.end(), '\n');
    text.reserve(size);
    for (const HeaderLine& line : list) {
        for (char c : line.Text) {
            // A CR already in the text is skipped because one is written before every line feed;
            // keeping it would double it.
            if (c == '\r')
                continue;
            if (c == '\n')
                text += '\r';
            text += c;
        }
        if (line.Text.empty() || line.Text.back() != '\n')
            text += "\r\n";
    }
    return text;
}

bool HeaderMatches(std::string_view field, std::string_view name) {
    if (name.empty() || !mv::ascii::startsWithNoCase(field, name))
        return false;
    // The index is in range: field begins with name and the sizes differ, so at least one more
    // character follows.
    return field.size() == name.size() || isSpace(field[name.size()]);
}

HeaderLine* FindHeader(HeaderList& list, std::string_view name, int n) {
    // n counts down on matching fields only, because the match is tested first.
    for (HeaderLine& line : list)
        if (HeaderMatches(line.Text, name) && --n == 0)
            return &line;
    return nullptr;
}

std::optional<std::string_view> GetHeaderValue(const HeaderList& list, std::string_view name,
                                               int n) {
    // FindHeader changes nothing itself; the cast only lets the const list use the same search.
    HeaderLine* line = FindHeader(const_cast<HeaderList&>(list), name, n);
    if (line == nullptr)
        return std::nullopt;
    size_t at = valueStart(line->Text);
    if (at == std::string::npos)
        return std::nullopt;
    return std::string_view(line->Text).substr(at);
}

// GetHeaderValue has already skipped the leading white space, so only the end is trimmed here. The
// result is a copy that outlives later edits of the list; a missing field and an empty value look
// the same.
std::string TrimmedHeaderValue(const HeaderList& list, std::string_view name, int n) {
    std::optional<std::string_view> value = GetHeaderValue(list, name, n);
    if (!value)
        return {};
    std::string_view v = *value;
    while (!v.empty() && isSpace(v.back()))
        v.remove_suffix(1);
    return std::string(v);
}

// The template is read once and inserted text is not scanned again, so a "%" inside the old value
// stays as it is: "X: %v%%%q" with the value "50%d" gives "X: 50%d%" and a line feed.
std::string ExpandHeaderTemplate(std::string_view tmpl, std::string_view value, time_t now) {
    std::string out;
    out.reserve(tmpl.size() + value.size() + 2);
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] != '%') {
            out += tmpl[i];
            continue;
        }
        if (++i == tmpl.size())
            break; // a final lone "%"
        switch (tmpl[i]) {
        case 'v':
            out += value;
            break;
        case 'd':
            out += dateNow(now);
            break;
        case '%':
            out += '%';
            break;
        default:
            break;
        }
    }
    if (out.empty() || out.back() != '\n')
        out += '\n';
    return out;
}

// The value goes in literally, without template expansion, which lets the script interpreter
// record a faulty line as it was written.
void AppendHeader(HeaderList& list, std::string_view name, std::string_view value) {
    if (name.empty())
        return;
    std::string text(name);
    text += ' ';
    text += value;
    // The blank added above means text is not empty here, so back() is defined even for an empty
    // value.
    if (text.back() != '\n')
        text += '\n';
    list.push_back({std::move(text)});
}

bool StartsWithFieldName(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] > ' ' && text[i] < 0x7F && text[i] != ':')
        ++i;
    // "Subject: x" passes; "[list] x" stops at the blank and ":x" has no name before its colon, so
    // both fail.
    return i > 0 && i < text.size() && text[i] == ':';
}

bool AddHeaderLine(HeaderList& list, std::string_view tmpl, time_t now) {
    std::string text = ExpandHeaderTemplate(tmpl, {}, now);
    if (!StartsWithFieldName(text))
        return false;
    list.push_back({std::move(text)});
    return true;
}

void RewriteHeader(HeaderList& list, std::string_view name, std::string_view tmpl, time_t now) {
    HeaderLine* line = FindHeader(list, name, 1);
    if (line == nullptr || tmpl.empty())
        return;
    // field and value are views into the line's own text, so that text must stay unchanged until
    // the new one is complete.
    std::string_view field = line->Text;
    std::string_view value;
    size_t at = valueStart(field);
    if (at != std::string::npos) {
        value = field.substr(at);
        // The old line end is cut so that a template with text after "%v" does not break the line
        // there.
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.remove_suffix(1);
    }
    std::string text = ExpandHeaderTemplate(tmpl, value, now);
    if (!StartsWithFieldName(text)) {
        // A template that is only a value ("[list] %v") keeps the field's name.
        size_t colon = field.find(':');
        std::string head = colon != std::string::npos ? std::string(field.substr(0, colon + 1))
                                                      : std::string(name);
        if (head.empty() || head.back() != ':')
            head += ':';
        // With "Subject: Hello", the template "[list] %v" expands to "[list] Hello" and becomes
        // "Subject: [list] Hello".
        text = head + " " + text;
    }
    line->Text = std::move(text);
}

void RemoveHeaders(HeaderList& list, std::string_view name) {
    std::erase_if(list, [&](const HeaderLine& line) { return HeaderMatches(line.Text, name); });
}

void CleanHeaderValue(HeaderList& list, std::string_view name, std::string_view text) {
    std::string what(text);
    // A script passes its argument with the line feed still on it; left in, the text would be
    // found only at the end of a line.
    std::erase(what, '\r');
    std::erase(what, '\n');
    HeaderLine* line = FindHeader(list, name, 1);
    if (line == nullptr || what.empty())
        return;
    size_t at = valueStart(line->Text);
    if (at == std::string::npos)
        return;
    // The search starts at the value, so the field's name is never cut. After a removal the
    // following text has moved up to hit, so the search resumes there: "Subject: [x][x]Hi" loses
    // "[x]" at 9 twice. Each round shortens the text, which ends the loop.
    for (size_t hit; (hit = findNoCase(line->Text, what, at)) != std::string::npos;) {
        line->Text.erase(hit, what.size());
        at = hit;
    }
}

} // namespace outbearer
