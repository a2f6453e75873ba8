// The characters, numbers and lists the dialogs' edit fields accept.
#include "admin/helmpanes/model/field_text.h"

#include <cctype>
#include <cstdlib>
#include <strings.h>

#include "basekit.h"

namespace helmpanes {

namespace {

// Checks and converts the text of edit fields without keeping any state. The mask finders all rest
// on FindBadMaskCharEx, and the list finder calls it once per item. The address and file name
// finders compare signed character codes, so one lower bound catches both controls and bytes from
// 128 up. Number fields go both ways between a DWORD and its words, while comma lists are only
// split.
bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string trim(std::string_view text) {
    size_t first = 0, last = text.size();
    while (first < last && isBlank(text[first]))
        ++first;
    while (last > first && isBlank(text[last - 1]))
        --last;
    return std::string(text.substr(first, last - first));
}

// The code as a signed 8-bit value: every byte from 128 up counts as negative.
int signedCode(char c) {
    return static_cast<signed char>(c);
}

} // namespace

int FindBadMaskChar(std::string_view text) {
    return FindBadMaskCharEx(text, false);
}

int FindBadMaskCharEx(std::string_view text, bool allowNegation) {
    // Only a "!" at index 0 is skipped, so a lone "!" passes when negation is allowed.
    size_t i = allowNegation && !text.empty() && text[0] == '!' ? 1 : 0;
    for (; i < text.size(); ++i)
        if (text[i] != '*' && !IsDomainNameChar(static_cast<unsigned char>(text[i])))
            return static_cast<int>(i);
    return -1;
}

int FindBadMaskEditChar(std::string_view text, bool allowNegation) {
    return text.empty() ? -1 : FindBadMaskCharEx(text, allowNegation);
}

int FindBadMaskListChar(std::string_view text, bool allowNegation) {
    size_t start = 0;
    while (start < text.size()) {
        // The comma ending an item is itself reported as the offender, which is how the items are
        // told apart. With negation, "*,!*" stops at index 1, restarts at 2 and passes, because
        // each item may have its own "!". The index returned counts from the start of the whole
        // text.
        int bad = FindBadMaskCharEx(text.substr(start), allowNegation);
        if (bad < 0)
            return -1;
        size_t at = start + static_cast<size_t>(bad);
        if (text[at] != ',')
            return static_cast<int>(at);
        start = at + 1;
    }
    return -1;
}

int FindBadAddressChar(std::string_view text, bool allowComma) {
    static constexpr std::string_view kSpecials = "<>()[]\\;:\"";
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        int code = signedCode(c);
        // The first byte of a UTF-8 "é", 0xC3, is -61 as a signed code and so falls under the
        // bound of 32. 127 is positive and needs its own test.
        if (kSpecials.find(c) != std::string_view::npos || code <= 32 || code == 127 ||
            (c == ',' && !allowComma))
            return static_cast<int>(i);
    }
    return -1;
}

int FindBadFileNameChar(std::string_view text) {
    static constexpr std::string_view kSpecials = "?\"<>*|";
    for (size_t i = 0; i < text.size(); ++i) {
        int code = signedCode(text[i]);
        // The bound is below 32 here, not up to it, so the blank passes.
        if (kSpecials.find(text[i]) != std::string_view::npos || code < 32 || code == 127)
            return static_cast<int>(i);
    }
    return -1;
}

std::string NumberFieldText(DWORD value, bool allowDefault) {
    if (value == 0)
        return "none";
    // Without allowDefault the same value is shown as the number 4294967295.
    if (value == kNumberDefault && allowDefault)
        return "default";
    return std::to_string(value);
}

DWORD ParseNumberField(const std::string& text, bool allowDefault, std::string* trimmed) {
    // The copy is taken before trimmed is written and text is not read again, so both may be the
    // same string. The caller gets its own spelling back, since case is ignored only in the
    // comparisons.
    std::string clean = trim(text);
    if (trimmed != nullptr)
        *trimmed = clean;
    if (strcasecmp(clean.c_str(), "none") == 0)
        return 0;
    if (allowDefault && strcasecmp(clean.c_str(), "default") == 0)
        return kNumberDefault;
    // A leading decimal number with its sign, as the C library reads one.
    return static_cast<DWORD>(std::strtol(clean.c_str(), nullptr, 10));
}

std::vector<std::string> SplitCommaList(std::string_view text) {
    std::vector<std::string> items;
    size_t i = 0;
    while (i < text.size()) {
        // Skips the comma the last item stopped at together with blanks and empty items: " a , ,b"
        // gives "a" and "b". Blanks inside an item stay.
        while (i < text.size() && (isBlank(text[i]) || text[i] == ','))
            ++i;
        if (i == text.size())
            break;
        size_t end = text.find(',', i);
        if (end == std::string_view::npos)
            end = text.size();
        items.push_back(trim(text.substr(i, end - i)));
        i = end;
    }
    return items;
}

} // namespace helmpanes
