// The configuration backup's text form: writing sections and reading a file.
#include "tools/helmsaver/backup_format.h"

#include <cstdio>
#include <cstring>

#include "platform/ascii.h"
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

// The value text after "hex:" or "hex(N):"; false when it is none of ours.
bool readHexValue(std::string_view text, DWORD& type, std::string& data, bool& malformed) {
    malformed = false;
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
        if (!ok || n > 0xFFFFFFFFull) {
            malformed = true;
            return true;
        }
        type = static_cast<DWORD>(n);
        digits = text.substr(close + 2);
    } else {
        return false;
    }
    if (digits.size() % 2 != 0) {
        malformed = true;
        return true;
    }
    data.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        int high = mv::ascii::hexDigit(digits[i]), low = mv::ascii::hexDigit(digits[i + 1]);
        if (high < 0 || low < 0) {
            malformed = true;
            return true;
        }
        data += static_cast<char>(high * 16 + low);
    }
    return true;
}

// A value line of a section; false when it is ignored. malformed: one of our
// hex lines that does not read, which refuses the file.
bool readValueLine(std::string_view line, Value& value, bool& malformed) {
    malformed = false;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return false;
    // An empty name is the key's unnamed value.
    value.name = unescape(trimRight(line.substr(0, equals)));
    std::string_view text = trim(line.substr(equals + 1));
    if (text.empty())
        return false;
    if (text[0] >= '0' && text[0] <= '9') {
        // A number past 32 bits would be stored as another one: refused.
        unsigned long long n = 0;
        for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            n = n * 10u + static_cast<unsigned>(text[i] - '0');
            if (n > 0xFFFFFFFFull) {
                malformed = true;
                return false;
            }
        }
        value.type = REG_DWORD;
        DWORD number = static_cast<DWORD>(n);
        value.data.assign(reinterpret_cast<const char*>(&number), sizeof number);
        return true;
    }
    if (text[0] == '"') {
        std::vector<std::string> items;
        size_t pos = 0; // at a double quote
        while (pos != std::string_view::npos && pos < text.size()) {
            size_t end = text.find('"', pos + 1);
            items.push_back(unescape(text.substr(
                pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1)));
            pos = end == std::string_view::npos ? end : text.find('"', end + 1);
        }
        if (items.size() == 1) {
            value.type = REG_SZ;
            value.data = items[0].substr(0, std::strlen(items[0].c_str())) + '\0';
            return true;
        }
        value.type = REG_MULTI_SZ;
        value.data.clear();
        for (const std::string& item : items) {
            std::string_view s(item.c_str()); // up to a NUL written as %00
            if (!s.empty()) {
                value.data.append(s);
                value.data += '\0';
            }
        }
        value.data += '\0';
        return true;
    }
    return readHexValue(text, value.type, value.data, malformed);
}

// The name of a bracket line, after "[" or "[/" (skip characters).
std::string bracketName(std::string_view line, size_t skip) {
    std::string_view rest = line.substr(skip);
    size_t close = rest.find(']');
    if (close != std::string_view::npos)
        rest = rest.substr(0, close);
    return unescape(trim(rest));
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

// Reads a section's body up to its closing line into key.
bool readBody(Reader& in, KeyRecord& key, ParseResult& result) {
    for (;;) {
        if (in.atEnd()) {
            result.error = ERROR_HANDLE_EOF;
            result.line = in.lineCount();
            return false;
        }
        std::string_view line = trim(in.take());
        if (line.empty())
            continue;
        if (line.rfind("[/", 0) == 0)
            return true;
        if (line[0] == '[') {
            KeyRecord sub;
            sub.name = bracketName(line, 1);
            // One key's own name, never a path: a backslash would make it
            // one, and "." or ".." would read as a step up elsewhere.
            if (sub.name.empty() || sub.name == "." || sub.name == ".." ||
                sub.name.find('\\') != std::string::npos) {
                result.error = ERROR_INVALID_DATA;
                result.line = in.lineNumber();
                return false;
            }
            if (!readBody(in, sub, result))
                return false;
            key.subkeys.push_back(std::move(sub));
            continue;
        }
        Value value;
        bool malformed = false;
        bool taken = readValueLine(line, value, malformed);
        if (malformed) {
            result.error = ERROR_INVALID_DATA;
            result.line = in.lineNumber();
            return false;
        }
        if (taken)
            key.values.push_back(std::move(value));
    }
}

} // namespace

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
            special = special || c == '\\' || c == '=' || c == ' ';
            break;
        case EscapeContext::Text:
            special = special || c == '"';
            break;
        }
        if (special) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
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
            result.what = std::string(trimRight(line));
            result.error = ERROR_INVALID_DATA;
            result.line = in.lineNumber();
            return result;
        }
        std::string name = bracketName(line, 1);
        const std::string* known = nullptr;
        for (const std::string& k : keys)
            if (mv::ascii::equalsNoCase(k.c_str(), name.c_str()))
                known = &k;
        if (known == nullptr) {
            result.refusal = Refusal::UnexpectedKey;
            result.what = name;
            result.error = ERROR_INVALID_DATA;
            result.line = in.lineNumber();
            return result;
        }
        KeyRecord section;
        section.name = *known;
        if (!readBody(in, section, result)) {
            result.refusal = Refusal::BadSection;
            result.what = *known;
            return result;
        }
        result.sections.push_back(std::move(section));
    }
    return result;
}

} // namespace helmsaver
