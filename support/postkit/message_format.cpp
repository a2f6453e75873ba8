// The message formatter: fills a template's %1..%99 with insert strings, never beyond those given.
#include "support/postkit/log_internal.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace postkit::log {
namespace {

// Builds message text from a template and its insert strings, for log records and for callers who
// want an allocated copy. formatTemplate walks the template once; a typed insert such as %1!05d!
// goes through parseTypedForm into a TypedForm, which applyTypedForm renders with snprintf. A form
// that is not understood falls back to the plain insert. The printf pattern is rebuilt from
// checked parts, so template text is not itself used as a format. Inserts are not scanned again,
// so a "%" inside one stays as it is.
constexpr unsigned kMaxFieldWidth = 4096; // wider typed forms are taken as plain text

struct TypedForm {
    std::string flags;
    std::optional<unsigned> width;
    std::optional<unsigned> precision;
    unsigned bits = 32; // the number's size: hh 8, h 16, ll or I64 64
    char conversion = 's';
};

// Returns nullopt both for no digits and for a number over the limit. In the second case pos stays
// on the digit that went over, which is how the precision check in parseTypedForm tells them
// apart.
std::optional<unsigned> readNumber(std::string_view pattern, size_t& pos) {
    size_t start = pos;
    unsigned value = 0;
    while (pos < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[pos]))) {
        value = value * 10 + static_cast<unsigned>(pattern[pos] - '0');
        // Checked after each digit, so value cannot pass 40969 and the multiplication cannot
        // overflow.
        if (value > kMaxFieldWidth)
            return std::nullopt;
        ++pos;
    }
    if (pos == start)
        return std::nullopt;
    return value;
}

// Parses the text between the two "!" of %n!...!; nullopt when it is not a
// conversion this formatter knows (the insert then goes in plainly).
std::optional<TypedForm> parseTypedForm(std::string_view pattern) {
    TypedForm form;
    size_t pos = 0;
    // Leading zeros are taken as flags: "08d" gives the flag "0" and width 8.
    while (pos < pattern.size() && std::strchr("-+ #0", pattern[pos]) != nullptr)
        form.flags += pattern[pos++];
    if (pos < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[pos]))) {
        form.width = readNumber(pattern, pos);
        if (!form.width)
            return std::nullopt;
    }
    if (pos < pattern.size() && pattern[pos] == '.') {
        ++pos;
        form.precision = readNumber(pattern, pos);
        if (!form.precision)
            form.precision = 0; // "%.s" is precision 0
        if (pos < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[pos])))
            return std::nullopt; // over the limit
    }
    std::string_view rest = pattern.substr(pos);
    // Longer prefixes must come before their shorter forms: if "l" were tried first on "lld", "ld"
    // would remain and be refused below.
    for (std::string_view length : {"I64", "ll", "I32", "hh", "h", "l", "w", "z", "j", "t"}) {
        if (rest.size() > length.size() && rest.substr(0, length.size()) == length) {
            if (length == "I64" || length == "ll" || length == "z" || length == "j" ||
                length == "t")
                form.bits = 64;
            else if (length == "h")
                form.bits = 16;
            else if (length == "hh")
                form.bits = 8;
            rest.remove_prefix(length.size());
            break;
        }
    }
    // Exactly one known conversion may remain. This turns down "*" and "n", for which snprintf
    // would expect arguments applyTypedForm does not pass.
    if (rest.size() != 1 || std::strchr("sScdiuxXo", rest[0]) == nullptr)
        return std::nullopt;
    form.conversion = rest[0] == 'S' ? 's' : rest[0];
    return form;
}

// Accepts only a whole decimal number that fits a long long: "-12" passes, while "12x", " 12" and
// empty text do not.
std::optional<long long> parseInteger(const char* text) {
    if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text)))
        return std::nullopt;
    // strtoll sets errno only on failure, so an old value would look like an error.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return value;
}

std::string applyTypedForm(const TypedForm& form, const char* insert) {
    std::string pattern = "%" + form.flags;
    if (form.width)
        pattern += std::to_string(*form.width);
    if (form.precision)
        pattern += "." + std::to_string(*form.precision);
    // Holds numbers and single characters, whose width and precision are each at most
    // kMaxFieldWidth. Strings have no such bound and are measured separately.
    char buffer[2 * kMaxFieldWidth + 64];
    int length = 0;
    switch (form.conversion) {
    case 's': {
        // Precision bounds the text read; the rest of the form is printf's.
        pattern += "s";
        std::string out;
        // The first call only measures; the second writes. The extra byte takes the terminator and
        // is cut off again.
        int needed = std::snprintf(nullptr, 0, pattern.c_str(), insert);
        if (needed < 0)
            return insert;
        out.resize(static_cast<size_t>(needed) + 1);
        std::snprintf(out.data(), out.size(), pattern.c_str(), insert);
        out.resize(static_cast<size_t>(needed));
        return out;
    }
    case 'c':
        pattern += "c";
        // Formatting the terminator as a character would put a zero byte into the text, so an
        // empty insert gives nothing, not even padding.
        if (*insert == '\0')
            return "";
        length = std::snprintf(buffer, sizeof buffer, pattern.c_str(), insert[0]);
        break;
    default: {
        std::optional<long long> number = parseInteger(insert);
        if (!number)
            return insert; // not a number: the text itself, unchanged
        // The value is first cut to the size the template named, then printed as 64 bits, so the
        // "ll" in the pattern matches the argument. With %1!hd! the insert "70000" becomes 70000 -
        // 65536 = 4464.
        if (form.conversion == 'd' || form.conversion == 'i') {
            pattern += "lld";
            long long value = *number;
            if (form.bits == 8)
                value = static_cast<int8_t>(value);
            else if (form.bits == 16)
                value = static_cast<int16_t>(value);
            else if (form.bits == 32)
                value = static_cast<int32_t>(value);
            length = std::snprintf(buffer, sizeof buffer, pattern.c_str(), value);
        } else {
            pattern += "ll";
            pattern += form.conversion;
            // A negative number wraps to the named size: "-1" with %1!x! prints ffffffff.
            unsigned long long value = static_cast<unsigned long long>(*number);
            if (form.bits == 8)
                value = static_cast<uint8_t>(value);
            else if (form.bits == 16)
                value = static_cast<uint16_t>(value);
            else if (form.bits == 32)
                value = static_cast<uint32_t>(value);
            length = std::snprintf(buffer, sizeof buffer, pattern.c_str(), value);
        }
        break;
    }
    }
    if (length < 0)
        return insert;
    // snprintf returns the length it wanted, so the minimum keeps the copy inside the buffer.
    return std::string(buffer, std::min<size_t>(static_cast<size_t>(length), sizeof buffer - 1));
}

} // namespace

std::string formatTemplate(std::string_view text, std::span<const char* const> inserts) {
    std::string out;
    out.reserve(text.size() + 64);
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // A "%" at the very end has nothing to introduce and is copied as text.
        if (c != '%' || i + 1 >= text.size()) {
            out += c;
            ++i;
            continue;
        }
        char next = text[i + 1];
        if (next >= '1' && next <= '9') {
            size_t j = i + 2;
            size_t number = static_cast<size_t>(next - '0');
            // At most two digits are read: "%10" is insert 10, and "%123" is insert 12 followed by
            // "3".
            if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
                number = number * 10 + static_cast<size_t>(text[j++] - '0');
            // The first digit is 1 to 9, so number - 1 cannot wrap below zero.
            const char* insert = number <= inserts.size() && inserts[number - 1] != nullptr
                                     ? inserts[number - 1]
                                     : "";
            if (j < text.size() && text[j] == '!') {
                size_t close = text.find('!', j + 1);
                if (close != std::string_view::npos) {
                    if (auto form = parseTypedForm(text.substr(j + 1, close - j - 1))) {
                        out += applyTypedForm(*form, insert);
                        i = close + 1;
                        continue;
                    }
                }
            }
            out += insert;
            // Reached also when the typed form is unknown or not closed. Scanning resumes at the
            // "!", so "%1!q!" with insert "x" gives "x!q!".
            i = j;
            continue;
        }
        switch (next) {
        case 'n':
            out += "\r\n";
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '%':
        case '.':
        case '!':
        case ' ':
            out += next;
            break;
        case '0':
            // "%0" ends the message here, and whatever follows it in the template is dropped.
            return out;
        default:
            out += '%'; // not a form of the formatter: literal
            // Steps over the "%" only; the next character is then read as ordinary text.
            ++i;
            continue;
        }
        i += 2;
    }
    return out;
}

} // namespace postkit::log

extern "C" const char* XLogGetMessageTemplate(DWORD messageId) {
    return postkit::log::messageText(messageId);
}

// A nonzero id takes its text from the table and ignores templateText. The result comes from
// LocalAlloc and belongs to the caller, who frees it with LocalFree; null means failure.
extern "C" char* XLogFormatMessage(DWORD messageId, const char* templateText, DWORD insertCount,
                                   const char* const* inserts) {
    try {
        const char* text = messageId != 0 ? postkit::log::messageText(messageId) : templateText;
        if (text == nullptr) {
            SetLastError(messageId != 0 ? ERROR_MR_MID_NOT_FOUND : ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // With a null array the span stays empty whatever insertCount says, so placeholders become
        // empty text.
        std::span<const char* const> given;
        if (inserts != nullptr)
            given = std::span<const char* const>(inserts, insertCount);
        std::string result = postkit::log::formatTemplate(text, given);
        auto* out = static_cast<char*>(LocalAlloc(LMEM_FIXED, result.size() + 1));
        if (out == nullptr)
            return nullptr;
        std::memcpy(out, result.c_str(), result.size() + 1);
        return out;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}
