// The tolerant RFC 822 address-list parser, its scanners, quoting and escaping,
// domain-name tests, address comparison and the "*" wildcard match.
#include <cstring>

#include "basekit_internal.h"
#include "platform/ascii.h"

using basekit::isSpace;

namespace {

// Turns loosely written address text into linked AddressRecord lists, and splits, quotes, checks
// and matches addresses. A list is cut at commas outside comments and quoted strings; parseElement
// reads each piece, and its parts become heap strings that FreeAddressList releases. The scanners
// take a pointer into NUL-terminated text and return where they stopped, so the caller looks at
// that character to decide what follows. The list parser and SplitAddress share copyLocalPart and
// scanDomain, so both read these parts alike.
bool isStopper(unsigned char c) {
    if (c < 32 || c > 126)
        return true;
    // The blank is not in the set, so an unquoted local part may contain blanks; copyLocalPart
    // trims the trailing ones.
    return std::strchr("<>()[]\\.,;:@\"", c) != nullptr;
}

// Unlike isStopper this includes the blank and leaves out the dot, because QuoteLocalPart judges
// dots by their position.
bool forcesQuoting(unsigned char c) {
    if (c <= 32 || c >= 127)
        return true;
    return std::strchr("\\\"<>()[],;:@", c) != nullptr;
}

// Plain ranges keep the answer independent of the locale. The underscore is accepted too.
bool isDomainChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

const char* skipSpace(const char* p) {
    while (isSpace(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

// Joins the pieces with one blank; an empty piece, such as the text of "()", adds none.
void appendDisplay(std::string& display, const std::string& text) {
    if (text.empty())
        return;
    if (!display.empty())
        display += ' ';
    display += text;
}

// A comment from "(" to its matching ")", nesting and backslash escapes
// honoured. Answers the end (behind ")" or at the NUL) and, when terminated,
// the inner text with backslashes dropped.
const char* scanComment(const char* p, std::string* text) {
    std::string inner;
    // p must stand on the opening "(", which raises the depth to 1 and is not copied; inner pairs
    // are. "(a(b)c)" gives "a(b)c".
    int depth = 0;
    for (;;) {
        char c = *p;
        if (c == '\0')
            return p; // unterminated: adds nothing
        ++p;
        // The character behind a backslash is copied without being counted, so "(a\)b)" is one
        // comment with the text "a)b".
        if (c == '\\') {
            if (*p == '\0')
                return p;
            if (depth > 0)
                inner += *p;
            ++p;
            continue;
        }
        if (c == '(') {
            if (depth++ > 0)
                inner += c;
        } else if (c == ')') {
            if (--depth == 0) {
                if (text != nullptr)
                    *text = inner;
                return p;
            }
            inner += c;
        } else {
            inner += c;
        }
    }
}

// A quoted string from the double quote to the next unescaped one.
const char* scanQuoted(const char* p, std::string* text) {
    std::string inner;
    // Skipped without a look, so the caller must stand on the quote.
    ++p; // the opening quote
    for (;;) {
        char c = *p;
        if (c == '\0')
            return p; // unterminated: no text
        ++p;
        if (c == '\\') {
            if (*p == '\0')
                return p;
            inner += *p++;
            continue;
        }
        if (c == '"') {
            if (text != nullptr)
                *text = inner;
            return p;
        }
        inner += c;
    }
}

// Undoes a quoted form in place: the quotes, then the escapes.
std::string unquote(std::string s) {
    if (!s.empty() && s[0] == '"') {
        s.erase(0, 1);
        // The closing quote may be missing, because skipLocalPart also accepts a quoted string cut
        // off by a line break or the end of the text.
        if (!s.empty() && s.back() == '"')
            s.pop_back();
    }
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') {
            // A backslash at the very end has nothing to escape and is dropped.
            if (++i < s.size())
                out += s[i];
            continue;
        }
        out += s[i];
    }
    return out;
}

// Finds the end of a local part without copying it. A quoted one ends behind its closing quote, or
// at a line break or NUL; an unquoted one runs to the first stopper, with dots and escaped
// characters passed over.
const char* skipLocalPart(const char* p) {
    p = skipSpace(p);
    if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != '\r' && *p != '\n') {
            if (*p == '\\') {
                ++p;
                if (*p == '\0' || *p == '\r' || *p == '\n')
                    break;
                ++p;
                continue;
            }
            if (*p++ == '"')
                break;
        }
        return p;
    }
    unsigned char first = static_cast<unsigned char>(*p);
    // A backslash is a stopper but here begins an escaped character, so it is let through. A
    // leading dot is not: for ".a" the result is an empty local part.
    if (first != '\\' && isStopper(first))
        return p;
    while (*p != '\0') {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            ++p;
            if (*p == '\0')
                break;
            ++p;
            continue;
        }
        if (c != '.' && isStopper(c))
            break;
        ++p;
    }
    return p;
}

// Copies the local part at p: passed as SkipLocalPart does, trailing white
// space removed, unquoted when it is a quoted string.
const char* copyLocalPart(const char* p, std::string* out) {
    p = skipSpace(p);
    const char* end = skipLocalPart(p);
    std::string s(p, end);
    // For "john @x" the scan takes "john " up to the "@"; the blank is cut from the copy, while
    // the returned end stays behind it.
    while (!s.empty() && isSpace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    // Only the quoted form is undone; an unquoted local part keeps its backslashes.
    if (!s.empty() && s[0] == '"')
        s = unquote(s);
    *out = s;
    return end;
}

// A domain or [literal]; extra characters (the "*" of masks) may join the
// domain characters. Trailing dots are given back.
const char* scanDomain(const char* p, const char* extra, std::string* out) {
    p = skipSpace(p);
    out->clear();
    if (*p == '[') {
        // The brackets stay part of the domain. Without a "]" the rest of the text is taken.
        const char* close = std::strchr(p, ']');
        const char* end = close != nullptr ? close + 1 : p + std::strlen(p);
        out->assign(p, end);
        return end;
    }
    if (*p == '.')
        return p;
    const char* start = p;
    // The NUL test has to come before strchr, which also finds the terminator and would let the
    // loop run past the end of the text.
    while (*p != '\0' && (isDomainChar(static_cast<unsigned char>(*p)) ||
                          (extra != nullptr && std::strchr(extra, *p) != nullptr)))
        ++p;
    // "a.b." yields "a.b" and a return pointer at the last dot. parseElement then finds an
    // unexpected character behind the domain and refuses the address.
    while (p > start && p[-1] == '.')
        --p;
    out->assign(start, p);
    return p;
}

// Appends each comment that follows p (white space between them skipped).
const char* takeComments(const char* p, std::string& display) {
    // Each round moves p past at least the "(", and an unterminated comment leaves it at the NUL,
    // so the loop ends.
    for (;;) {
        p = skipSpace(p);
        if (*p != '(')
            return p;
        std::string text;
        p = scanComment(p, &text);
        appendDisplay(display, text);
    }
}

// What one list element yields. The optionals are set only to non-empty text; an unset one becomes
// a null field of the record.
struct Parsed {
    std::optional<std::string> localPart;
    std::optional<std::string> domain;
    std::string display;
};

// Reads "Name <local@domain> (comment)", "local@domain (Name)" or a bare local part. The scan only
// remembers where words began until "<" or "@" settles the form; without "<" the local part is
// read afterwards from that start. For "john@b (John Doe)" the "@" branch sets domain "b" and
// display "John Doe", then the last step reads "john" from wordStart.
Parsed parseElement(const std::string& element, const char* extra) {
    Parsed r;
    const char* base = element.c_str();
    const char* p = base;
    // wordStart marks the first unquoted word and quoteStart the latest quoted string; both point
    // into element.
    const char* wordStart = nullptr;
    const char* quoteStart = nullptr;
    while (*p != '\0') {
        char c = *p;
        if (isSpace(static_cast<unsigned char>(c))) {
            ++p;
        } else if (c == '(') {
            std::string text;
            p = scanComment(p, &text);
            appendDisplay(r.display, text);
        } else if (c == '"') {
            std::string text;
            const char* start = p;
            p = scanQuoted(p, &text);
            // What follows decides the role: before "@", a comma or the end the quoted string is a
            // local part, otherwise a word of the display name.
            const char* next = skipSpace(p);
            if (!(*next == '@' || *next == ',' || *next == '\0'))
                appendDisplay(r.display, text); // a phrase word
            quoteStart = start;
        } else if (c == '<') {
            // The raw words before "<" serve as the name only when no quoted word or comment has
            // supplied one.
            if (r.display.empty() && wordStart != nullptr) {
                std::string phrase(wordStart, p);
                while (!phrase.empty() && isSpace(static_cast<unsigned char>(phrase.back())))
                    phrase.pop_back();
                r.display = phrase;
            }
            std::string local;
            const char* q = copyLocalPart(p + 1, &local);
            if (!local.empty())
                r.localPart = local;
            q = skipSpace(q);
            if (*q == '@') {
                std::string domain;
                q = scanDomain(q + 1, extra, &domain);
                if (!domain.empty())
                    r.domain = domain;
                q = skipSpace(q);
            }
            // Stray text behind the address, as in "<a@b c>", refuses it, while a missing ">" at
            // the end is tolerated.
            if (*q != '>' && *q != '\0')
                r.localPart.reset();
            if (*q == '>')
                ++q;
            takeComments(q, r.display);
            // Without this the fallback below would take the words of the name for a local part
            // when the brackets held none.
            wordStart = quoteStart = nullptr;
            break;
        } else if (c == ',') {
            break;
        } else if (c == '@') {
            std::string domain;
            const char* q = scanDomain(p + 1, extra, &domain);
            if (!domain.empty())
                r.domain = domain;
            q = takeComments(q, r.display);
            // "a@b c" is refused here; clearing the starts also keeps the fallback from reading
            // "a" again.
            if (*q != ',' && *q != '\0') {
                r.localPart.reset();
                wordStart = quoteStart = nullptr;
            }
            break;
        } else {
            if (wordStart == nullptr)
                wordStart = p;
            ++p;
        }
    }
    if (!r.localPart) {
        // An unquoted word wins over a quoted one, so quoteStart counts only in forms such as "\"a
        // b\"@x".
        const char* start = wordStart != nullptr ? wordStart : quoteStart;
        if (start != nullptr) {
            std::string local;
            const char* q = skipSpace(copyLocalPart(start, &local));
            // The local part must reach up to one of these characters. In "a:b@x" it stops at the
            // colon, so no local part is set and the domain is dropped below.
            if (!local.empty() && (*q == '@' || *q == ',' || *q == '(' || *q == '\0'))
                r.localPart = local;
        }
    }
    // A domain without a local part voids the whole element. With neither, the display name stays:
    // "Name <>" gives a record with only RawText and DisplayName.
    if (!r.localPart && r.domain) {
        r.domain.reset();
        r.display.clear();
    }
    return r;
}

// Finds the end of the element at p: the first comma outside comments and
// quoted strings (an unterminated one runs to the end of the text).
const char* elementEnd(const char* p) {
    // Angle brackets do not protect a comma; one inside them still ends the element.
    while (*p != '\0' && *p != ',') {
        if (*p == '(')
            p = scanComment(p, nullptr);
        else if (*p == '"')
            p = scanQuoted(p, nullptr);
        else
            ++p;
    }
    return p;
}

char* copyOrNull(const std::optional<std::string>& s) {
    return s ? basekit::globalCopy(*s) : nullptr;
}

// Builds the records in text order. A null result can mean null text, no elements or no memory for
// a record; a refused element still gets a record with its RawText.
AddressRecord* parseList(const char* text, const char* extra) {
    if (text == nullptr)
        return nullptr;
    AddressRecord* head = nullptr;
    AddressRecord** tail = &head;
    const char* p = text;
    for (;;) {
        // Empty elements are passed over here, so ",, a" gives one record.
        while (*p == ',' || isSpace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '\0')
            break;
        // GPTR zeroes the record, so Next and any field not set below are null; the list ends
        // correctly even while it is being built.
        auto* record = static_cast<AddressRecord*>(GlobalAlloc(GPTR, sizeof(AddressRecord)));
        if (record == nullptr) {
            FreeAddressList(head);
            return nullptr;
        }
        *tail = record;
        // tail points at the Next field of the last record, so appending needs no walk and no
        // special case for the first one.
        tail = &record->Next;
        const char* end = elementEnd(p);
        std::string element(p, end);
        while (!element.empty() && isSpace(static_cast<unsigned char>(element.back())))
            element.pop_back();
        record->RawText = basekit::globalCopy(element);
        Parsed parsed = parseElement(element, extra);
        record->LocalPart = copyOrNull(parsed.localPart);
        record->Domain = copyOrNull(parsed.domain);
        if (!parsed.display.empty())
            record->DisplayName = basekit::globalCopy(parsed.display);
        // At the end of the text p stays on the NUL, which ends the outer loop.
        p = *end == ',' ? end + 1 : end;
    }
    return head;
}

// A null string counts as equal to an empty one.
bool equalNoCase(const char* a, const char* b) {
    return strcasecmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

bool validDomain(const char* name, bool mask) {
    if (name == nullptr)
        return false;
    size_t n = std::strlen(name);
    // An empty name is valid, a null one is not.
    if (n == 0)
        return true;
    if (name[0] == '.' || name[n - 1] == '.')
        return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // "*" passes only for masks, so "*.b" is a valid mask but not a valid name.
        if (!isDomainChar(c) && !(mask && c == '*'))
            return false;
    }
    return true;
}

} // namespace

extern "C" {

AddressRecord* ParseAddressList(const char* text) {
    // Without extra characters a "*" ends the domain, so "a@*" is refused here but accepted by
    // ParseAddressMaskList. In a local part both take "*" as an ordinary character.
    return parseList(text, nullptr);
}

AddressRecord* ParseAddressMaskList(const char* text) {
    return parseList(text, "*");
}

void FreeAddressList(AddressRecord* list) {
    while (list != nullptr) {
        // Next must be read before the record is released.
        AddressRecord* next = list->Next;
        GlobalFree(list->RawText);
        GlobalFree(list->LocalPart);
        GlobalFree(list->Domain);
        GlobalFree(list->DisplayName);
        GlobalFree(list);
        list = next;
    }
}

void ParseFirstAddress(const char* text, char* address, DWORD addressSize, char* displayName,
                       DWORD displayNameSize) {
    // Both results are emptied first, so each early return leaves terminated strings behind.
    if (address != nullptr && addressSize > 0)
        address[0] = '\0';
    if (displayName != nullptr && displayNameSize > 0)
        displayName[0] = '\0';
    AddressRecord* list = ParseAddressList(text);
    if (list == nullptr)
        return;
    // Four bytes just hold "a@b" with its NUL; in a smaller buffer the address stays empty.
    if (list->LocalPart != nullptr && address != nullptr && addressSize >= 4) {
        // LocalPart is stored unquoted, so it is quoted again where needed. The domain is put in
        // lower case, while the local part keeps its case.
        QuoteLocalPart(list->LocalPart, address, addressSize);
        if (list->Domain != nullptr) {
            const std::string domain = mv::ascii::lowerCase(list->Domain);
            AppendStringBounded(address, "@", addressSize);
            AppendStringBounded(address, domain.c_str(), addressSize);
        }
    }
    if (list->DisplayName != nullptr && displayName != nullptr && displayNameSize > 0)
        CopyStringBounded(displayName, list->DisplayName, displayNameSize);
    FreeAddressList(list);
}

void SplitAddress(const char* text, char* localPart, DWORD localPartSize, char* domain,
                  DWORD domainSize) {
    if (localPart != nullptr && localPartSize > 0)
        localPart[0] = '\0';
    if (domain != nullptr && domainSize > 0)
        domain[0] = '\0';
    if (text == nullptr)
        return;
    std::string local;
    // Expects a bare address: with a leading "<" both results stay empty. Text without "@" still
    // fills the local part.
    const char* p = skipSpace(copyLocalPart(skipSpace(text), &local));
    if (localPart != nullptr && localPartSize > 0)
        CopyStringBounded(localPart, local.c_str(), localPartSize);
    if (*p == '@') {
        std::string d;
        scanDomain(p + 1, nullptr, &d);
        d = mv::ascii::lowerCase(d);
        if (domain != nullptr && domainSize > 0)
            CopyStringBounded(domain, d.c_str(), domainSize);
    }
}

// Runs three checks, each with its own last error. Control characters come first, so an overlong
// address containing one reports ERROR_INVALID_DATA. A null address counts as empty and passes.
BOOL IsAddressWithinLimits(const char* address, DWORD length) {
    if (address == nullptr)
        length = 0;
    for (DWORD i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(address[i]);
        // NUL is refused as well, so the scan through c_str() below sees the whole text. Bytes
        // above 127 pass.
        if (c < 32 || c == 127) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
    }
    if (length > BK_MAX_ADDRESS) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    // The domain as SplitAddress finds it; a literal has no labels.
    std::string text(address != nullptr ? address : "", length);
    std::string local, domain;
    const char* p = skipSpace(copyLocalPart(skipSpace(text.c_str()), &local));
    if (*p == '@' && p[1] != '[') {
        scanDomain(p + 1, nullptr, &domain);
        size_t label = 0;
        // The added dot closes the last label, so it is measured inside the loop too:
        // "mail.example" is read as "mail.example." with labels of 4 and 7.
        for (char c : domain + ".") {
            if (c != '.') {
                ++label;
                continue;
            }
            if (label > BK_MAX_LABEL) {
                SetLastError(ERROR_INVALID_DOMAINNAME);
                return FALSE;
            }
            label = 0;
        }
    }
    return TRUE;
}

char* SkipLocalPart(const char* text) {
    if (text == nullptr)
        return nullptr;
    // The result points into the caller's text and may be written through only if that text is
    // writable.
    return const_cast<char*>(skipLocalPart(text));
}

char* SkipAddress(const char* text) {
    if (text == nullptr)
        return nullptr;
    // Blanks before "@" are passed with an unquoted local part, but behind a quoted one they end
    // the address.
    const char* p = skipLocalPart(text);
    if (*p != '@')
        return const_cast<char*>(p);
    ++p;
    if (*p == '[') {
        ++p;
        // Accepts only digits, dots and white space in a literal and stops at anything else,
        // whereas scanDomain takes all up to the "]".
        while (isSpace(static_cast<unsigned char>(*p)) || (*p >= '0' && *p <= '9') || *p == '.')
            ++p;
        if (*p == ']')
            ++p;
        return const_cast<char*>(p);
    }
    std::string domain;
    return const_cast<char*>(scanDomain(p, nullptr, &domain));
}

char* QuoteLocalPart(const char* localPart, char* out, DWORD outSize) {
    if (out == nullptr || outSize == 0)
        return out;
    if (localPart == nullptr)
        localPart = "";
    // Anything but a dot-atom is quoted: a dot may not lead, end or double.
    size_t length = std::strlen(localPart);
    // "a..b" is quoted, "a.b" is not, and an empty local part stays empty without quotes.
    bool needs = length > 0 && (localPart[0] == '.' || localPart[length - 1] == '.' ||
                                std::strstr(localPart, "..") != nullptr);
    for (const char* p = localPart; !needs && *p != '\0'; ++p)
        needs = forcesQuoting(static_cast<unsigned char>(*p));
    if (!needs)
        return CopyStringBounded(out, localPart, outSize);
    // The two quotes and the NUL need three bytes.
    if (outSize < 3) {
        out[0] = '\0';
        return out;
    }
    size_t w = 0;
    out[w++] = '"';
    for (const char* p = localPart; *p != '\0'; ++p) {
        size_t width = (*p == '"' || *p == '\\') ? 2 : 1;
        // For a"bc and outSize 6, the a takes w to 2 and the escaped quote to 4; b would need 4 +
        // 1 + 2 = 7, so the loop stops. The closing quote and NUL fill bytes 4 and 5. An escape
        // pair is never split.
        if (w + width + 2 > outSize) // room must stay for the closing quote and NUL
            break;
        if (width == 2)
            out[w++] = '\\';
        out[w++] = *p;
    }
    out[w++] = '"';
    out[w] = '\0';
    // Points at the NUL, so a caller can go on writing there.
    return out + w;
}

void UnquoteString(const char* text, char* out, DWORD outSize) {
    if (out == nullptr || outSize == 0)
        return;
    if (text == nullptr) {
        out[0] = '\0';
        return;
    }
    // Cut to the buffer first (as a bounded copy would), then undo the quoting;
    // the result is never longer, and text and out may be the same buffer.
    const char* from = text[0] == '"' ? text + 1 : text;
    // At most outSize - 1 bytes are taken, so the final memcpy fits with its NUL. Working on a
    // copy is what allows text and out to be the same.
    std::string s(from, strnlen(from, outSize - 1));
    if (text[0] == '"' && !s.empty() && s.back() == '"')
        s.pop_back();
    std::string result;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') {
            if (++i < s.size())
                result += s[i];
            continue;
        }
        result += s[i];
    }
    std::memcpy(out, result.c_str(), result.size() + 1);
}

char* EscapeString(const char* text, int style) {
    if (text == nullptr || *text == '\0')
        return nullptr;
    std::string out;
    // In comment style a(b) becomes (a\(b\)). Any style other than the two named only doubles
    // backslashes and adds no delimiters.
    const char* special = style == EscapeComment ? "\\()" : style == EscapeQuoted ? "\\\"" : "\\";
    if (style == EscapeComment)
        out += '(';
    else if (style == EscapeQuoted)
        out += '"';
    for (const char* p = text; *p != '\0'; ++p) {
        if (std::strchr(special, *p) != nullptr)
            out += '\\';
        out += *p;
    }
    if (style == EscapeComment)
        out += ')';
    else if (style == EscapeQuoted)
        out += '"';
    // The caller owns this copy. Null is returned for null or empty text.
    return basekit::globalCopy(out);
}

BOOL IsSameAddress(const AddressRecord* a, const AddressRecord* b) {
    if (a == nullptr || b == nullptr)
        return FALSE;
    // Case is ignored in the local part as well as in the domain, and display names play no part.
    return equalNoCase(a->Domain, b->Domain) && equalNoCase(a->LocalPart, b->LocalPart);
}

BOOL IsAddressInMask(const AddressRecord* address, const AddressRecord* mask) {
    if (address == nullptr || mask == nullptr)
        return FALSE;
    auto s = [](const char* p) { return p != nullptr ? p : ""; };
    // A part absent from the mask becomes an empty pattern, which matches only an empty part: the
    // mask "john" does not cover "john@b".
    return MatchWildcard(s(address->Domain), s(mask->Domain)) &&
           MatchWildcard(s(address->LocalPart), s(mask->LocalPart));
}

BOOL IsDomainNameChar(int c) {
    // The range is tested before the cast, which would otherwise turn 256 + 'a' into 'a'.
    return (c >= 0 && c <= 255 && isDomainChar(static_cast<unsigned char>(c))) ? TRUE : FALSE;
}

BOOL IsValidDomainName(const char* name) {
    return validDomain(name, false) ? TRUE : FALSE;
}

BOOL IsValidDomainMask(const char* name) {
    return validDomain(name, true) ? TRUE : FALSE;
}

BOOL MatchWildcard(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr)
        return FALSE;
    // Greedy match with one backtrack point: the last "*" seen may always take
    // one more character. Linear in practice, no segment length limit.
    const char* t = text;
    const char* p = pattern;
    const char* starP = nullptr;
    const char* starT = nullptr;
    while (*t != '\0') {
        if (*p == '*') {
            // For "abcbd" against "a*bd" the star first takes nothing; "bd" fails at c, so starT
            // moves on to "cbd" and then "bd", where the rest matches.
            starP = ++p;
            starT = t;
        } else if (*p != '\0' && mv::ascii::lower(*p) == mv::ascii::lower(*t)) {
            ++p;
            ++t;
        } else if (starP != nullptr) {
            p = starP;
            t = ++starT;
        } else {
            return FALSE;
        }
    }
    // Stars left over match nothing, so "a*" covers "a".
    while (*p == '*')
        ++p;
    return *p == '\0' ? TRUE : FALSE;
}

} // extern "C"
