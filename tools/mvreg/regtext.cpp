// mvreg's text forms: quoting, hex, numbers, and the export format's writer and reader.
#include "tools/mvreg/regtext.h"

#include <cstdio>
#include <strings.h>

#include "platform/ascii.h"
#include "platform/registry.h"

namespace regtext {
namespace {

// Converts registry values to and from lines of text, so that what the writer puts out the reader
// turns back into the same bytes. Writing goes through keyLine and valueLine, which escape
// whatever would break a line; parse reads line by line, attaches each value to the key line above
// it and stops at the first fault with its line number. Data that does not have its type's usual
// form is written as "hex:" and read back by the same route, so a change to one direction needs
// its match in the other. No state is kept between calls.
constexpr const char* kDigits = "0123456789abcdef";

bool isControl(unsigned char ch) {
    return ch < 0x20 || ch == 0x7f;
}

// The byte must be unsigned: a negative char shifted right would index before the table. 0x1f
// gives index 1 and then 15, so "1f".
void appendHexByte(std::string& out, unsigned char ch) {
    out += kDigits[ch >> 4];
    out += kDigits[ch & 15];
}

struct NamedType {
    const char* name;
    DWORD type;
};
// Searched in both directions, by typeName and parseType. The names are part of the export format
// and of mvreg's set command, so renaming one makes older exports unreadable.
constexpr NamedType kTypes[] = {{"sz", REG_SZ},
                                {"expand_sz", REG_EXPAND_SZ},
                                {"binary", REG_BINARY},
                                {"dword", REG_DWORD},
                                {"multi_sz", REG_MULTI_SZ}};

// A text followed by one NUL and holding no other.
bool isText(std::string_view bytes) {
    return !bytes.empty() && bytes.back() == '\0' && bytes.find('\0') == bytes.size() - 1;
}

// Reads the tokens of a value line: quoted texts and bare words.
struct Token {
    // Kept because quoting changes the meaning: bare hex:00 is one zero byte, while "hex:00" in
    // quotes is a six-character text.
    bool quoted;
    std::string text;
};

// Splits a line at spaces and tabs and resolves the escapes in quoted texts. On failure it sets
// *why and returns false, and out may then hold the tokens read so far, so callers must not use
// it.
bool tokenize(std::string_view line, std::vector<Token>* out, std::string* why) {
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        // Pushed even when the text turns out empty, because "" is a real token: the name of a
        // key's unnamed value or an empty string.
        Token t{line[i] == '"', {}};
        if (!t.quoted) {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
                if (line[i] == '"') {
                    *why = "a quote inside a word";
                    return false;
                }
                t.text += line[i++];
            }
            out->push_back(std::move(t));
            continue;
        }
        ++i;
        bool closed = false;
        while (i < line.size()) {
            char ch = line[i++];
            if (ch == '"') {
                closed = true;
                break;
            }
            if (ch != '\\') {
                t.text += ch;
                continue;
            }
            // A backslash as the very last character has nothing to escape. Leaving the loop with
            // closed still false reports the text as not closed.
            if (i >= line.size())
                break;
            char esc = line[i++];
            switch (esc) {
            case '\\':
            case '"':
                t.text += esc;
                break;
            case 'n':
                t.text += '\n';
                break;
            case 'r':
                t.text += '\r';
                break;
            case 't':
                t.text += '\t';
                break;
            case 'x': {
                // A missing digit counts as -1 just like a bad one, so a line that ends in \x4 is
                // refused without reading past its end.
                int hi = i < line.size() ? mv::ascii::hexDigit(line[i]) : -1;
                int lo = i + 1 < line.size() ? mv::ascii::hexDigit(line[i + 1]) : -1;
                if (hi < 0 || lo < 0) {
                    *why = "\\x needs two hex digits";
                    return false;
                }
                t.text += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                *why = std::string("unknown escape \\") + esc;
                return false;
            }
        }
        if (!closed) {
            *why = "a quoted text is not closed";
            return false;
        }
        // Two texts run together, as in "a""b", are refused rather than taken as one or two
        // tokens.
        if (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            *why = "no space after a quoted text";
            return false;
        }
        out->push_back(std::move(t));
    }
    return true;
}

// Undoes the escaping of keyLine: "a%25b" becomes "a%b". A % without two hex digits after it fails
// the whole name instead of being taken literally.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int hi = i + 1 < text.size() ? mv::ascii::hexDigit(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? mv::ascii::hexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The stored bytes for a value line's DATA tokens.
bool valueBytes(DWORD type, const std::vector<Token>& data, std::string* bytes, std::string* why) {
    // Tried before the type is looked at, so hex works for each type. This is what lets a text
    // without a closing NUL, or a dword of odd size, survive export and import. Bare "hex:" with
    // no digits means zero bytes.
    if (data.size() == 1 && !data[0].quoted && data[0].text.rfind("hex:", 0) == 0) {
        std::optional<std::string> raw = unhex(std::string_view(data[0].text).substr(4));
        if (!raw) {
            *why = "bad hex data";
            return false;
        }
        *bytes = *raw;
        return true;
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        if (data.size() != 1 || !data[0].quoted) {
            *why = "a text value needs one quoted text or hex: data";
            return false;
        }
        // An \x00 escape can put a NUL into the text. Stored that way, it would no longer be one
        // text with a single NUL at its end.
        if (data[0].text.find('\0') != std::string::npos) {
            *why = "a text holds a NUL (use hex: data)";
            return false;
        }
        *bytes = data[0].text + '\0';
        return true;
    }
    if (type == REG_MULTI_SZ) {
        std::vector<std::string> strings;
        // With no tokens the loop is skipped and joinMulti returns the empty list, which matches
        // how valueLine writes one: with nothing after the type.
        for (const Token& t : data) {
            if (!t.quoted || t.text.find('\0') != std::string::npos) {
                *why = "a multi-string needs quoted texts without NULs";
                return false;
            }
            strings.push_back(t.text);
        }
        *bytes = joinMulti(strings);
        return true;
    }
    if (type == REG_DWORD) {
        std::optional<DWORD> n =
            data.size() == 1 && !data[0].quoted ? parseNumber(data[0].text) : std::nullopt;
        if (!n) {
            *why = "bad dword number";
            return false;
        }
        bytes->assign(reinterpret_cast<const char*>(&*n), 4);
        return true;
    }
    *why = "this type needs hex: data";
    return false;
}

} // namespace

// Copies the name first, because strcasecmp needs a closing NUL and a string_view does not promise
// one. Case is ignored and both the short and the long root names are accepted.
Root rootOf(std::string_view name) {
    std::string n(name);
    if (strcasecmp(n.c_str(), "HKLM") == 0 || strcasecmp(n.c_str(), "HKEY_LOCAL_MACHINE") == 0)
        return Root::Machine;
    if (strcasecmp(n.c_str(), "HKCU") == 0 || strcasecmp(n.c_str(), "HKEY_CURRENT_USER") == 0)
        return Root::User;
    return Root::None;
}

// A type without a name is written as its decimal number, which parseType reads back.
std::string typeName(DWORD type) {
    for (const NamedType& t : kTypes)
        if (t.type == type)
            return t.name;
    return std::to_string(type);
}

std::optional<DWORD> parseType(std::string_view text) {
    for (const NamedType& t : kTypes)
        if (text == t.name)
            return t.type;
    // Digits only, so a hex spelling such as 0x4 is no type. A number too large for a DWORD gives
    // no result either, by way of parseNumber.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos)
        return parseNumber(text);
    return std::nullopt;
}

// Yields a quoted text that tokenize reads back to the same bytes. Newlines and other control
// bytes are escaped, so the result stays on one line; bytes from 0x80 up pass through unchanged.
std::string quote(std::string_view bytes) {
    std::string out = "\"";
    for (char ch : bytes) {
        unsigned char u = static_cast<unsigned char>(ch);
        switch (ch) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (isControl(u)) {
                // Two digits are written for each byte, even 0x01, so a following character that
                // happens to be a hex digit is not mistaken for part of the escape.
                out += "\\x";
                appendHexByte(out, u);
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::string hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes)
        appendHexByte(out, static_cast<unsigned char>(ch));
    return out;
}

std::optional<std::string> unhex(std::string_view digits) {
    if (digits.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        int hi = mv::ascii::hexDigit(digits[i]), lo = mv::ascii::hexDigit(digits[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Reads decimal, or hex after 0x or 0X. Signs, spaces and empty text are refused. "0x" alone is
// too short to count as hex and then fails as decimal on the x.
std::optional<DWORD> parseNumber(std::string_view text) {
    bool isHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string_view digits = isHex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 16)
        return std::nullopt;
    uint64_t n = 0;
    for (char ch : digits) {
        int d = isHex ? mv::ascii::hexDigit(ch) : (ch >= '0' && ch <= '9' ? ch - '0' : -1);
        if (d < 0)
            return std::nullopt;
        n = n * (isHex ? 16 : 10) + static_cast<uint64_t>(d);
        // Testing after each digit keeps n below 2^32 before the next multiplication, so the
        // 64-bit sum cannot overflow. "4294967295" passes and "4294967296" is refused.
        if (n > 0xFFFFFFFFull)
            return std::nullopt;
    }
    return static_cast<DWORD>(n);
}

// The result must begin with the four characters "key ", because callers cut them off to get the
// path for messages. % itself is escaped as %25, as otherwise a name holding "%41" would be read
// back as "A".
std::string keyLine(const std::string& rootName, const std::vector<std::string>& names) {
    std::string out = "key " + rootName;
    for (const std::string& name : names) {
        out += '\\';
        for (char ch : name) {
            unsigned char u = static_cast<unsigned char>(ch);
            if (isControl(u) || ch == '%') {
                out += '%';
                appendHexByte(out, u);
            } else {
                out += ch;
            }
        }
    }
    return out;
}

// Expects each string closed by a NUL and one more NUL after the last. "a\0b\0\0" gives "a" and
// "b", and a single NUL gives an empty list. Other shapes return nothing, and the callers here
// then show hex.
std::optional<std::vector<std::string>> splitMulti(std::string_view bytes) {
    if (bytes.empty() || bytes.back() != '\0')
        return std::nullopt;
    std::string_view body = bytes.substr(0, bytes.size() - 1); // the list's own NUL
    if (!body.empty() && body.back() != '\0')
        return std::nullopt;
    std::vector<std::string> out;
    while (!body.empty()) {
        size_t nul = body.find('\0');
        out.emplace_back(body.substr(0, nul));
        // The check above made sure that body ends in a NUL, so find succeeds in each round and
        // nul + 1 never passes the end.
        body.remove_prefix(nul + 1);
    }
    return out;
}

std::string joinMulti(const std::vector<std::string>& strings) {
    std::string out;
    for (const std::string& s : strings) {
        out += s;
        out += '\0';
    }
    out += '\0';
    return out;
}

// Writes the readable form only if reading it back gives the same bytes, and falls back to hex
// otherwise. The result is empty for an empty multi-string alone.
std::string valueData(DWORD type, std::string_view bytes) {
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && isText(bytes))
        return quote(bytes.substr(0, bytes.size() - 1));
    if (type == REG_MULTI_SZ) {
        if (std::optional<std::vector<std::string>> strings = splitMulti(bytes)) {
            std::string out;
            // The test on out works even if the first string is empty, because quote turns it into
            // two quote marks.
            for (const std::string& s : *strings)
                out += (out.empty() ? "" : " ") + quote(s);
            return out;
        }
    }
    if (type == REG_DWORD && bytes.size() == 4) {
        DWORD n = 0;
        bytes.copy(reinterpret_cast<char*>(&n), 4);
        return std::to_string(n);
    }
    return "hex:" + hex(bytes);
}

std::string valueLine(const Value& v) {
    std::string data = valueData(v.type, v.data);
    return "value " + quote(v.name) + " " + typeName(v.type) + (data.empty() ? "" : " " + data);
}

// Returns the keys in file order, or nothing with *error set, so a caller never sees a partly read
// file. A key named twice gives two entries, not a merged one.
std::optional<std::vector<Key>> parse(std::string_view text, std::string* error) {
    std::vector<Key> keys;
    size_t lineNo = 0;
    auto fault = [&](const std::string& why) {
        *error = "line " + std::to_string(lineNo) + ": " + why;
        return std::nullopt;
    };
    while (!text.empty()) {
        ++lineNo;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline; then end is npos and the rest of the text is
        // consumed, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.rfind("key ", 0) == 0) {
            std::string_view path = line.substr(4);
            Key key;
            size_t cut = path.find('\\');
            key.root = std::string(path.substr(0, cut));
            if (rootOf(key.root) == Root::None)
                return fault("a key must start with HKLM or HKCU");
            while (cut != std::string_view::npos) {
                path.remove_prefix(cut + 1);
                cut = path.find('\\');
                std::optional<std::string> name = percentDecode(path.substr(0, cut));
                // Checked after decoding, since %5c or %00 could bring in a backslash, which would
                // split the name into two keys, or a NUL, which would cut it short in the registry
                // calls.
                if (!name || name->empty() || name->size() > MV_REG_MAX_KEY_NAME ||
                    name->find('\\') != std::string::npos || name->find('\0') != std::string::npos)
                    return fault("bad key name");
                key.names.push_back(*name);
            }
            keys.push_back(std::move(key));
            continue;
        }
        if (line.rfind("value ", 0) == 0) {
            if (keys.empty())
                return fault("a value before any key");
            std::vector<Token> tokens;
            std::string why;
            if (!tokenize(line.substr(6), &tokens, &why))
                return fault(why);
            // The name must be quoted and the type bare, so a line with the two swapped or with
            // the name left out is caught here. DATA may be missing, as an empty multi-string has
            // none.
            if (tokens.size() < 2 || !tokens[0].quoted || tokens[1].quoted)
                return fault("a value line is: value \"NAME\" TYPE DATA");
            if (tokens[0].text.size() > MV_REG_MAX_VALUE_NAME ||
                tokens[0].text.find('\0') != std::string::npos)
                return fault("bad value name");
            std::optional<DWORD> type = parseType(tokens[1].text);
            if (!type)
                return fault("unknown type '" + tokens[1].text + "'");
            Value v;
            v.name = tokens[0].text;
            v.type = *type;
            if (!valueBytes(*type, std::vector<Token>(tokens.begin() + 2, tokens.end()), &v.data,
                            &why))
                return fault(why);
            keys.back().values.push_back(std::move(v));
            continue;
        }
        return fault("expected a key or value line");
    }
    return keys;
}

} // namespace regtext
