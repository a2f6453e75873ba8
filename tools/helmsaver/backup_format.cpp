// The configuration backup's text form: writing sections and reading a file.
#include "tools/helmsaver/backup_format.h"

#include <cstdio>
#include <cstring>

#include "platform/ascii.h"
#include "platform/names.h"
#include "platform/registry.h"

namespace helmsaver {
namespace {

constexpr const char* kWhite = " \t\r\n\v\f";

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

std::string_view trimLeft(std::string_view s) {
    size_t start = s.find_first_not_of(kWhite);
    return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

std::string_view trimRight(std::string_view s) {
    size_t end = s.find_last_not_of(kWhite);
    return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

std::string_view trim(std::string_view s) {
    return trimRight(trimLeft(s));
}

std::string hexBytes(std::string_view bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

// Text and its NUL, no NUL inside.
bool hasStringShape(const std::string& data) {
    return !data.empty() && data.back() == '\0' && data.find('\0') == data.size() - 1;
}

// The strings of a canonical multi-string: "\0" for none, else each string
// (not empty) with its NUL and a final NUL. False for any other bytes.
bool splitMultiString(const std::string& data, std::vector<std::string>& strings) {
    if (data == std::string(1, '\0'))
        return true;
    if (data.size() < 3 || data[data.size() - 1] != '\0' || data[data.size() - 2] != '\0')
        return false;
    size_t pos = 0;
    while (pos < data.size() - 1) {
        size_t nul = data.find('\0', pos);
        if (nul == pos)
            return false; // an empty string inside would be lost
        strings.push_back(data.substr(pos, nul - pos));
        pos = nul + 1;
    }
    return true;
}

// The value text after "hex:" or "hex(N):"; false when it is no such text.
bool readHexValue(std::string_view text, DWORD& type, std::string& data) {
    std::string_view digits;
    if (text.rfind("hex:", 0) == 0) {
        type = REG_BINARY;
        digits = text.substr(4);
    } else if (text.rfind("hex(", 0) == 0) {
        size_t close = text.find("):", 4);
        std::string_view number = close == std::string_view::npos ? "" : text.substr(4, close - 4);
        unsigned long long n = 0;
        bool ok = !number.empty() && number.size() <= 10;
        for (char c : number) {
            ok = ok && c >= '0' && c <= '9';
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (!ok || n > 0xFFFFFFFFull)
            return false;
        type = static_cast<DWORD>(n);
        digits = text.substr(close + 2);
    } else {
        return false;
    }
    if (digits.size() % 2 != 0)
        return false;
    data.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        int high = mv::ascii::hexDigit(digits[i]), low = mv::ascii::hexDigit(digits[i + 1]);
        if (high < 0 || low < 0)
            return false;
        data += static_cast<char>(high * 16 + low);
    }
    return true;
}

// The strings of a quoted value text: each in double quotes, only white
// space between and after them. False for an unclosed quote or anything else.
bool readQuotedItems(std::string_view text, std::vector<std::string>& items) {
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] != '"')
            return false;
        size_t end = text.find('"', pos + 1);
        if (end == std::string_view::npos)
            return false;
        items.push_back(unescape(text.substr(pos + 1, end - pos - 1)));
        pos = text.find_first_not_of(kWhite, end + 1);
    }
    return true;
}

// A value line of a section into value; false when it is none of the forms
// the writer makes (which refuses the file): "name = " and a number of 32
// bits, one string, strings ended by "", or a hex line. The name may be
// empty (the key's unnamed value), as may a single string, but no name or
// string holds a NUL: the registry would cut it there.
bool readValueLine(std::string_view line, Value& value) {
    size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return false;
    value.name = unescape(trimRight(line.substr(0, equals)));
    std::string_view text = trim(line.substr(equals + 1));
    if (value.name.size() > MV_REG_MAX_VALUE_NAME || value.name.find('\0') != std::string::npos ||
        text.empty())
        return false;
    if (text[0] >= '0' && text[0] <= '9') {
        unsigned long long n = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return false;
            n = n * 10u + static_cast<unsigned>(c - '0');
            if (n > 0xFFFFFFFFull)
                return false; // it would be stored as another number
        }
        value.type = REG_DWORD;
        DWORD number = static_cast<DWORD>(n);
        value.data.assign(reinterpret_cast<const char*>(&number), sizeof number);
        return true;
    }
    if (text[0] == '"') {
        std::vector<std::string> items;
        if (!readQuotedItems(text, items))
            return false;
        for (const std::string& item : items)
            if (item.find('\0') != std::string::npos)
                return false;
        if (items.size() == 1) {
            value.type = REG_SZ;
            value.data = items[0] + '\0';
            return true;
        }
        // Non-empty strings and the final "", or "" "" for none: an empty
        // string inside would be lost, a list without its end may be cut.
        bool none = items.size() == 2 && items[0].empty();
        if (!items.back().empty())
            return false;
        value.type = REG_MULTI_SZ;
        value.data.clear();
        for (size_t i = 0; i + 1 < items.size() && !none; ++i) {
            if (items[i].empty())
                return false;
            value.data += items[i] + '\0';
        }
        value.data += '\0';
        return true;
    }
    return readHexValue(text, value.type, value.data);
}

// The name of a bracket line, after "[" or "[/" (skip characters) up to its
// "]"; false when there is no "]" or anything but white space follows it.
bool bracketName(std::string_view line, size_t skip, std::string& name) {
    std::string_view rest = line.substr(skip);
    size_t close = rest.find(']');
    if (close == std::string_view::npos || !trim(rest.substr(close + 1)).empty())
        return false;
    name = unescape(trim(rest.substr(0, close)));
    return true;
}

class Reader {
  public:
    Reader(std::string_view file) {
        size_t pos = 0;
        while (pos < file.size()) {
            size_t end = file.find('\n', pos);
            if (end == std::string_view::npos)
                end = file.size();
            lines_.push_back(file.substr(pos, end - pos));
            pos = end + 1;
        }
    }

    bool atEnd() const { return next_ >= lines_.size(); }
    std::string_view take() { return lines_[next_++]; }
    int lineNumber() const { return static_cast<int>(next_); } // of the line last taken
    int lineCount() const { return static_cast<int>(lines_.size()); }

  private:
    std::vector<std::string_view> lines_;
    size_t next_ = 0;
};

// Reads a section's body up to its closing line, which must carry the
// section's name, into key; depth counts the sections around it.
bool readBody(Reader& in, KeyRecord& key, ParseResult& result, int depth) {
    for (;;) {
        if (in.atEnd()) {
            result.error = ERROR_HANDLE_EOF;
            result.line = in.lineCount();
            return false;
        }
        std::string_view line = trim(in.take());
        if (line.empty())
            continue;
        int number = in.lineNumber();
        auto refuse = [&] {
            result.error = ERROR_INVALID_DATA;
            result.line = number;
            return false;
        };
        std::string name;
        if (line.rfind("[/", 0) == 0)
            return (bracketName(line, 2, name) && mv::ascii::equalsNoCase(name, key.name)) ||
                   refuse();
        if (line[0] == '[') {
            KeyRecord sub;
            if (!bracketName(line, 1, sub.name) || !isKeyName(sub.name) || depth >= kMaxDepth)
                return refuse();
            if (!readBody(in, sub, result, depth + 1))
                return false;
            key.subkeys.push_back(std::move(sub));
            continue;
        }
        Value value;
        if (!readValueLine(line, value))
            return refuse();
        key.values.push_back(std::move(value));
    }
}

} // namespace

// A byte as the file's "%HH" escape.
static void appendEscaped(std::string& out, unsigned char c) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += hex;
}

std::string shown(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (isControl(c))
            appendEscaped(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

bool isKeyName(const std::string& name) {
    return name.size() <= MV_REG_MAX_KEY_NAME && name.find('\0') == std::string::npos &&
           MvIsSafeComponent(name.c_str());
}

std::string escape(std::string_view bytes, EscapeContext context) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        bool special = c == '%' || isControl(c);
        switch (context) {
        case EscapeContext::KeyName:
            // A reader trims bracket names: keep outer blanks as %20.
            special = special || c == '/' || c == '[' || c == ']' ||
                      (c == ' ' && (i == 0 || i + 1 == bytes.size()));
            break;
        case EscapeContext::ValueName:
            // A line opening with "[" is a section's: a name may not start one.
            special = special || c == '\\' || c == '=' || c == ' ' || (c == '[' && i == 0);
            break;
        case EscapeContext::Text:
            special = special || c == '"';
            break;
        }
        if (special)
            appendEscaped(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = mv::ascii::hexDigit(text[i + 1]), low = mv::ascii::hexDigit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string valueLine(const Value& value) {
    std::string line = escape(value.name, EscapeContext::ValueName) + " = ";
    const std::string& data = value.data;
    std::vector<std::string> strings;
    if (value.type == REG_SZ && hasStringShape(data)) {
        line += '"' +
                escape(std::string_view(data).substr(0, data.size() - 1), EscapeContext::Text) +
                '"';
    } else if (value.type == REG_DWORD && data.size() == sizeof(DWORD)) {
        DWORD n = 0;
        std::memcpy(&n, data.data(), sizeof n);
        line += std::to_string(n);
    } else if (value.type == REG_MULTI_SZ && splitMultiString(data, strings)) {
        if (strings.empty())
            line += "\"\" ";
        for (const std::string& s : strings)
            line += '"' + escape(s, EscapeContext::Text) + "\" ";
        line += "\"\"";
    } else if (value.type == REG_BINARY) {
        line += "hex:" + hexBytes(data);
    } else {
        line += "hex(" + std::to_string(value.type) + "):" + hexBytes(data);
    }
    return line;
}

void writeSection(const KeyRecord& key, std::string& out) {
    std::string name = escape(key.name, EscapeContext::KeyName);
    out += "\r\n[" + name + "]\r\n\r\n";
    for (const Value& v : key.values)
        out += valueLine(v) + "\r\n";
    for (const KeyRecord& sub : key.subkeys)
        writeSection(sub, out);
    out += "\r\n[/" + name + "]\r\n";
}

ParseResult parseBackup(std::string_view file, const std::vector<std::string>& keys) {
    ParseResult result;
    Reader in(file);
    while (!in.atEnd()) {
        std::string_view line = trimLeft(in.take());
        if (line.empty())
            continue;
        if (line[0] != '[' || line.rfind("[/", 0) == 0) {
            result.refusal = Refusal::UnexpectedLine;
            result.what = shown(trimRight(line));
            result.error = ERROR_INVALID_DATA;
            result.line = in.lineNumber();
            return result;
        }
        std::string name;
        if (!bracketName(line, 1, name)) {
            result.refusal = Refusal::UnexpectedLine;
            result.what = shown(trimRight(line));
            result.error = ERROR_INVALID_DATA;
            result.line = in.lineNumber();
            return result;
        }
        const std::string* known = nullptr;
        for (const std::string& k : keys)
            if (mv::ascii::equalsNoCase(k.c_str(), name.c_str()))
                known = &k;
        if (known == nullptr) {
            result.refusal = Refusal::UnexpectedKey;
            result.what = shown(name);
            result.error = ERROR_INVALID_DATA;
            result.line = in.lineNumber();
            return result;
        }
        KeyRecord section;
        section.name = *known;
        if (!readBody(in, section, result, 1)) {
            result.refusal = Refusal::BadSection;
            result.what = *known;
            return result;
        }
        result.sections.push_back(std::move(section));
    }
    return result;
}

} // namespace helmsaver
