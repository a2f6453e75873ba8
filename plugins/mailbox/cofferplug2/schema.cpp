// What the five schemas share: statement building, the schema key, row and property answers.
#include "plugins/mailbox/cofferplug2/schema.h"

#include <cctype>
#include <vector>

#include "platform/ascii.h"
#include "support/odbc/odbc.h"

namespace cofferplug2 {

// Builds SQL statements piece by piece, reads typed registry values, and gives the schemas their
// default behaviour. raw() and value() extend the sent text and the literal form in step, and only
// value() adds a parameter, so the markers and params stay in the same order. A schema comes from
// MakeSchema unloaded; LoadConfig must run before it is shared, and IsConfigChanged later compares
// the registry with the version noted then.
Sql& Sql::raw(std::string_view part) {
    text += part;
    literal += part;
    return *this;
}

// value("bob") adds "?" to text, bob to params and the quoted form to literal. Input that comes
// from users belongs here, since raw() puts its argument into the sent text unchanged.
Sql& Sql::value(std::string_view v) {
    text += '?';
    literal += mvodbc::QuoteSqlString(v);
    params.emplace_back(std::string(v));
    return *this;
}

// For " a b " begin stops at 1 and end at 4, giving "a b". Blank text makes the two meet and gives
// an empty string.
std::string Trim(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::string Lower(std::string_view text) {
    return mv::ctype::lowerCase(text);
}

DWORD ReadDword(HKEY key, const char* name, DWORD fallback, bool* found) {
    DWORD value = 0, type = 0, size = sizeof value;
    bool ok = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                  ERROR_SUCCESS &&
              type == REG_DWORD && size == sizeof value;
    if (found != nullptr)
        *found = ok;
    return ok ? value : fallback;
}

std::string ReadString(HKEY key, const char* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    // The extra zero byte ends the string even when the value was stored without a terminator:
    // "abc" stored as 3 bytes gets a 4-byte buffer.
    std::vector<char> buffer(size + 1, '\0');
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
        ERROR_SUCCESS)
        return {};
    return std::string(buffer.data());
}

bool Schema::LoadConfig() {
    HKEY product = GetMainProductKey(server_);
    HKEY key = nullptr;
    if (product == nullptr ||
        RegCreateKeyEx(product, keyPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                       nullptr) != ERROR_SUCCESS)
        return false;
    // The version is read before the values, so an edit that raises it in between is still seen as
    // a change later.
    configVersion_ = static_cast<long>(static_cast<int32_t>(ReadDword(key, "ConfigVersion", 0)));
    LoadValues(key);
    RegCloseKey(key);
    return true;
}

bool Schema::IsConfigChanged() const {
    HKEY product = GetMainProductKey(server_);
    HKEY key = nullptr;
    if (product == nullptr ||
        RegCreateKeyEx(product, keyPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                       nullptr) != ERROR_SUCCESS)
        return false;
    auto version = static_cast<int32_t>(ReadDword(key, "ConfigVersion", 0));
    RegCloseKey(key);
    return version > configVersion_;
}

bool Schema::IsPropertySupported(std::string_view property) const {
    return mv::ascii::equalsNoCase(property, "FullName");
}

// With no statement from here, PluginMailbox::SetProperty refuses a new FullName with
// ERROR_ACCESS_DENIED.
std::optional<Sql> Schema::BuildFullNameSql(std::string_view, std::string_view,
                                            std::string_view) const {
    return std::nullopt;
}

std::optional<PropertyValue> Schema::RowProperty(const RowData& data,
                                                 std::string_view property) const {
    if (mv::ascii::equalsNoCase(property, "FullName"))
        return PropertyValue{true, data.fullName, 0};
    if (mv::ascii::equalsNoCase(property, "MbxAccessKeys")) {
        // Blocked mail reading clears positions 0, 1 and 3, giving "0010111X". A disabled account
        // clears all seven digits, "0000000X", whether or not reading is blocked.
        std::string keys = "1111111X";
        if (data.mailReadingBlocked)
            keys[0] = keys[1] = keys[3] = '0';
        if (data.accountDisabled)
            for (int i = 0; i < 7; ++i)
                keys[i] = '0';
        return PropertyValue{true, keys, 0};
    }
    return std::nullopt;
}

std::shared_ptr<Schema> MakeSchema(DWORD type, ServerHandle* server) {
    switch (type) {
    case SchemaEmerald:
        return MakeEmeraldSchema(server);
    case SchemaRodopi:
        return MakeBillingSchema(server, true);
    case SchemaPlatypus:
        return MakeBillingSchema(server, false);
    case SchemaEcoBuilder:
        return MakeEcoBuilderSchema(server);
    default:
        return MakeGenericSchema(server);
    }
}

} // namespace cofferplug2
