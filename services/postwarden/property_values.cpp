// Property values between the wire and the store, and the number texts of arguments.
#include "services/postwarden/property_values.h"

#include <cstring>
#include <strings.h>
#include <vector>

#include <algorithm>

#include "platform/registry.h"

namespace postwarden {

namespace {

// Turns property triples from the protocol into typed bytes for the store, and store values back
// into reply tokens. ParsePropertyTriple checks the shape, has parseValue build the bytes for the
// type, then holds their size against the limit for the name. Number texts run through the digit
// helpers, which stop at 32 bits. In the other direction ReadPropertyValue fetches bytes through
// the caller's read function and AddValueToken makes a token of them. The functions share no
// state; what they produce counts only when they report success.
int digitValue(char c, bool hex) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hex && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whole digits of base 10 or 16 into at most 32 bits.
bool parseDigits(std::string_view digits, bool hex, uint64_t* out) {
    uint64_t value = 0;
    for (char c : digits) {
        int d = digitValue(c, hex);
        if (d < 0)
            return false;
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        // Tested after each digit, so value is within 32 bits before the next multiplication and
        // the 64-bit arithmetic cannot wrap: "4294967296" is refused at its last digit, when
        // 429496729 becomes 4294967296.
        if (value > 0xFFFFFFFFull)
            return false;
    }
    *out = value;
    // No digits at all gives 0 and success; a caller that refuses an empty text has to test for
    // it, as parseDwordValue does.
    return true;
}

bool hexPrefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// A DWORD value: decimal (a leading "-" wraps, as the store's DWORD shows
// -1 for 0xFFFFFFFF) or "0x" hex; nothing else, and never empty.
bool parseDwordValue(std::string_view text, DWORD* out) {
    uint64_t value = 0;
    if (hexPrefix(text)) {
        if (text.size() == 2 || !parseDigits(text.substr(2), true, &value))
            return false;
        *out = static_cast<DWORD>(value);
        return true;
    }
    bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() || !parseDigits(digits, false, &value))
        return false;
    // The floor is the lowest signed 32-bit number: "-2147483648" passes and gives 0x80000000, and
    // "-5" gives 0xFFFFFFFB.
    if (negative && value > 0x80000000ull)
        return false;
    *out = static_cast<DWORD>(negative ? (0 - value) : value);
    return true;
}

// The bytes of a value of type as the store takes them.
ValueShape parseValue(const Token& value, DWORD type, bool withNul, bool strictList,
                      std::string* data) {
    if (type == REG_DWORD && value.isText()) {
        DWORD number = 0;
        if (!parseDwordValue(value.Text, &number))
            return ValueShape::BadType;
        data->assign(reinterpret_cast<const char*>(&number), sizeof number);
        return ValueShape::Ok;
    }
    if (type == REG_SZ && value.isText()) {
        data->assign(value.Text);
        if (withNul)
            data->push_back('\0');
        return ValueShape::Ok;
    }
    if (type == REG_MULTI_SZ && value.Type == TokenType::List) {
        // This branch appends where the others assign, so data must come in empty;
        // ParsePropertyTriple clears it first. The texts "a" and "b" become five bytes, a NUL b
        // NUL NUL, and an empty list becomes the closing NUL alone.
        for (const Token& item : value.Items) {
            if (!item.isText()) {
                if (strictList)
                    return ValueShape::BadShape;
                break;
            }
            data->append(item.Text);
            data->push_back('\0');
        }
        data->push_back('\0');
        return ValueShape::Ok;
    }
    return ValueShape::BadType;
}

} // namespace

bool ParseNumberText(std::string_view text, DWORD* out) {
    uint64_t value = 0;
    bool ok = hexPrefix(text) ? parseDigits(text.substr(2), true, &value)
                              : parseDigits(text, false, &value);
    if (ok)
        *out = static_cast<DWORD>(value);
    return ok;
}

size_t PropertyValueLimit(std::string_view name) {
    struct Bound {
        const char* Name;
        size_t Limit;
    };
    // Mailbox, list and member properties share one table: a name means the
    // same kind of value wherever it stands.
    static constexpr Bound kBounds[] = {
        {"FullName", kFullNameValueLimit},
        {"ForwardTo", kAddressValueLimit},
        {"ReplyFrom", kAddressValueLimit},
        {"BouncesTo", kAddressValueLimit},
        {"Message", kTextValueLimit},
        {"NoReplyTo", kTextValueLimit},
        {"MessageHeaderDirectives", kTextValueLimit},
        {"MessageFooterDirectives", kTextValueLimit},
        {"WelcomeMessageDirectives", kTextValueLimit},
        {"GoodbyeMessageDirectives", kTextValueLimit},
        {"HelpMessageDirectives", kTextValueLimit},
        {"HeaderScript", kTextValueLimit},
        {"IgnoreMessagesFrom", kTextValueLimit},
        {"IgnoreCommandsFrom", kTextValueLimit},
    };
    // The lengths are compared first because name is a view that need not end in a NUL, and so
    // that a mere prefix of a table name does not match.
    for (const Bound& bound : kBounds)
        if (name.size() == std::strlen(bound.Name) &&
            strncasecmp(name.data(), bound.Name, name.size()) == 0)
            return bound.Limit;
    return kSettingValueLimit;
}

ValueShape ParsePropertyTriple(const Token& triple, bool withNul, bool strictList,
                               PropertyWrite* out) {
    if (triple.Type != TokenType::List || triple.Items.size() < 2 || triple.Items.size() > 3 ||
        !triple.Items[0].isText() || !triple.Items[1].isText())
        return ValueShape::BadShape;
    out->Name = triple.Items[0].text();
    DWORD type = 0;
    // ParseNumberText takes "" as 0 and accepts hex, so both are refused here separately: a type
    // is written in decimal digits.
    if (!ParseNumberText(triple.Items[1].Text, &type) || triple.Items[1].Text.empty() ||
        hexPrefix(triple.Items[1].Text))
        return ValueShape::BadShape;
    out->Type = type;
    out->Data.clear();
    out->HasValue = triple.Items.size() == 3;
    if (!out->HasValue)
        return ValueShape::Ok;
    ValueShape shape = parseValue(triple.Items[2], type, withNul, strictList, &out->Data);
    size_t size = out->Data.size();
    // parseValue has just added that NUL, so size is at least 1 here. A FullName of 128 characters
    // makes 129 bytes, counts as 128 and passes; one more character is TooLong.
    if (shape == ValueShape::Ok && type == REG_SZ && withNul)
        --size; // the NUL added here is no part of the value
    if (shape == ValueShape::Ok && size > PropertyValueLimit(out->Name)) {
        out->Data.clear();
        return ValueShape::TooLong;
    }
    return shape;
}

bool ReadPropertyValue(const ValueReader& read, std::string* data, DWORD* type) {
    // Most values fit the first buffer, on the stack: a read costs no allocation.
    char first[1024] = {};
    std::vector<char> larger;
    char* buffer = first;
    size_t capacity = sizeof first;
    for (;;) {
        DWORD size = static_cast<DWORD>(capacity);
        DWORD got = 0;
        if (read(buffer, &size, &got)) {
            data->assign(buffer, std::min<size_t>(size, capacity));
            *type = got;
            return true;
        }
        // Another round needs a reported size above the present capacity, so the buffer grows each
        // time and a store that repeats itself cannot keep the loop going. A value of 3000 bytes
        // fails at 1024 and is read again with 4024; the spare 1024 allow for growth between the
        // calls.
        if (GetLastError() != ERROR_MORE_DATA || size <= capacity)
            return false;
        larger.assign(static_cast<size_t>(size) + 1024, '\0');
        buffer = larger.data();
        capacity = larger.size();
    }
}

bool AddValueToken(ReplyList& list, DWORD type, const std::string& data, NumberStyle style) {
    switch (type) {
    case REG_SZ:
        // The text ends at the first NUL or at the end of the data, so a string stored with its
        // NUL and one stored without are sent alike.
        AddQuotedToken(list, std::string_view(data.data(), strnlen(data.data(), data.size())));
        return true;
    case REG_DWORD: {
        DWORD value = 0;
        // Data shorter than a DWORD leaves the remaining bytes 0, and longer data is cut, so the
        // copy stays inside both buffers.
        std::memcpy(&value, data.data(), std::min(data.size(), sizeof value));
        auto number = static_cast<int32_t>(value);
        // The hex branch passes the unsigned value, which widens to 64 bits without sign
        // extension: -1 goes out as 0xffffffff and not with sixteen f digits.
        if (style == NumberStyle::HexWhenNegative && number < 0)
            AddNumberToken(list, value, true);
        else
            AddNumberToken(list, number, false);
        return true;
    }
    case REG_MULTI_SZ:
        AddMultiStringToken(list, data.data(), data.size());
        return true;
    default:
        return false;
    }
}

} // namespace postwarden
