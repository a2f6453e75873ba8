// Escaping per output context, and the error explanation of the pages.
#include "web/frame/escape.h"

#include <cstdio>

#include "platform/error_text.h"

namespace webframe {

namespace {

// The entity of each byte that needs one; 0 for the bytes written as they are.
struct EntityTable {
    // Each number is a position in kEntityText, so the two must change together.
    unsigned char index[256] = {};
    constexpr EntityTable() {
        index[static_cast<unsigned char>('&')] = 1;
        index[static_cast<unsigned char>('<')] = 2;
        index[static_cast<unsigned char>('>')] = 3;
        index[static_cast<unsigned char>('"')] = 4;
        index[static_cast<unsigned char>('\'')] = 5;
    }
};
constexpr EntityTable kEntities;
constexpr std::string_view kEntityText[] = {"", "&amp;", "&lt;", "&gt;", "&#34;", "&#39;"};

} // namespace

// Copies the pending run when an entity interrupts it, then starts a new run after that byte: for
// "a<b" it appends "a", "&lt;" and, after the loop, "b". The text must not point into out, because
// an append may move out's storage while the text is still being read.
void AppendHtmlEscaped(std::string& out, std::string_view text) {
    // Runs of plain bytes go in whole; most names have no entity at all.
    const char* plain = text.data();
    const char* end = plain + text.size();
    for (const char* p = plain; p != end; ++p) {
        unsigned char entity = kEntities.index[static_cast<unsigned char>(*p)];
        if (entity == 0)
            continue;
        out.append(plain, static_cast<size_t>(p - plain));
        out.append(kEntityText[entity]);
        plain = p + 1;
    }
    out.append(plain, static_cast<size_t>(end - plain));
}

std::string HtmlEscape(std::string_view text) {
    std::string out;
    // The extra 16 bytes leave room for a few entities without a second allocation; longer results
    // still grow as needed.
    out.reserve(text.size() + 16);
    AppendHtmlEscaped(out, text);
    return out;
}

// Encodes byte by byte, so a UTF-8 character becomes several escapes. A blank becomes "%20" and
// '+' becomes "%2B", which UrlDecode turns back into the same bytes.
std::string UrlPart(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The bytes must be unsigned: 0xC3 then gives the digits 12 and 3, "%C3", whereas a negative
    // char would index outside hex.
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string UrlAttribute(std::string_view url) {
    return HtmlEscape(url);
}

std::string ErrorExplanation(DWORD code) {
    char head[80];
    // The cast prints codes from 0x80000000 up as negative numbers. The fixed text and at most 11
    // characters of number fit well within head.
    snprintf(head, sizeof head, "<HR>Error code: %d.<BR>\nExplanation: ", static_cast<int>(code));
    std::string out = head;
    if (const char* text = MvErrorText(code))
        out += HtmlEscape(text);
    return out;
}

bool IsInteger(std::string_view text) {
    if (text.empty())
        return false;
    size_t i = text[0] == '-' ? 1 : 0;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

bool StringsEqual(std::string_view a, std::string_view b) {
    return a == b;
}

// Folds only A to Z, whatever the locale, and compares other bytes exactly. The length check comes
// first because the loop indexes both texts by a's size.
bool NamesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace webframe
