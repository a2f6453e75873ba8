// RadiusDictionary: reads Radwarden's dictionary file and answers name, type and value lookups.
#include "radius/radwarden/dictionary.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "support/postkit/clogger.h"

namespace radwarden {
namespace {

// Loads a text dictionary in two passes: the first counts ATTRIBUTE lines to size table_, the
// second sends each line through handleLine to the add methods. Standard attributes go to table_
// with codeIndex_ mapping a code to its position, vendor attributes to vendors_, and named values
// to groups_. The order of lines matters, since a value needs its attribute and a vendor attribute
// needs its vendor to be known already. attributeLock_ guards the table, index and groups,
// vendorLock_ the vendors; where both are needed, attributeLock_ is taken first.
constexpr size_t kPieceChars = 247;
// Longer names are cut when stored, while lookups compare the name exactly as given.
constexpr size_t kNameChars = 31;
constexpr size_t kVendorNameChars = 127;
// One entry for each code from 0 to 255.
constexpr size_t kMaxEntries = 256;

bool same(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

std::string cut(const std::string& s, size_t n) {
    return s.size() > n ? s.substr(0, n) : s;
}

// Decimal with an optional sign from the start of the token; no digits read as 0.
long number(const std::string& token) {
    return strtol(token.c_str(), nullptr, 10);
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Keyword and up to four fields; trailing characters that are neither letter
// nor digit are removed from the last token taken (the line end, punctuation).
std::vector<std::string> tokenize(const char* line) {
    std::vector<std::string> tokens;
    const char* p = line;
    // Text after the fifth token is ignored. Only blanks and tabs separate tokens, so the line end
    // stays attached to the last one: "ATTRIBUTE Name 1 string\n" gives four tokens, the last
    // being "string" once trimmed.
    while (*p && tokens.size() < 5) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            break;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t')
            ++p;
        tokens.emplace_back(start, p);
    }
    // A last token without any letter or digit becomes an empty string but still counts towards
    // the number of tokens.
    if (!tokens.empty()) {
        std::string& last = tokens.back();
        while (!last.empty() && !isalnum(static_cast<unsigned char>(last.back())))
            last.pop_back();
    }
    return tokens;
}

// Looks at the first character only. An indented "#" line passes this test and is dropped later
// because its first token is no keyword.
bool isComment(const char* line) {
    return line[0] == '#' || line[0] == '\n' || line[0] == '\r' || line[0] == '\0';
}

} // namespace

// Dates are handled as integers. Callers take -1 as a reason to skip the line without stopping the
// load.
int TypeNumber(const std::string& name) {
    if (same(name, "string"))
        return AttrString;
    if (same(name, "integer") || same(name, "date"))
        return AttrInteger;
    if (same(name, "ipaddr"))
        return AttrIpAddr;
    return -1;
}

// Holds attributeLock_ for the whole load, so lookups of standard attributes and values wait and
// do not see a half-built table. The result is also kept in status_.
WORD RadiusDictionary::Load(const char* path) {
    std::lock_guard lock(attributeLock_);
    // Declared outside the try block so that the handler can close it.
    FILE* file = nullptr;
    try {
        // Also steers the second pass: addAttribute reports a bad code by changing it, which ends
        // the loop below.
        status_ = DictLoaded;
        file = fopen(path, "re");
        if (!file)
            return status_ = DictCannotOpen;
        char piece[kPieceChars + 1];
        size_t count = 0;
        // Counts lines that may be skipped later for an unknown type, so the count is an upper
        // limit on the entries needed. Both passes read pieces of the same size, so a long line is
        // split alike in each.
        while (fgets(piece, sizeof piece, file)) {
            if (isComment(piece))
                continue;
            const auto tokens = tokenize(piece);
            if (!tokens.empty() && same(tokens[0], "ATTRIBUTE"))
                ++count;
        }
        // Leaves before table_ is touched, so a table loaded earlier stays in place.
        if (count == 0) {
            fclose(file);
            return status_ = DictNoAttributes;
        }
        // One entry more than the count: three ATTRIBUTE lines give a table of four.
        table_.assign(count + 1, Entry{});
        // -1 means that no attribute has the code. Positions from an earlier load would point into
        // the replaced table.
        for (int& index : codeIndex_)
            index = -1;
        rewind(file);
        // Stops at the first bad code; entries added before it remain, and Load returns the bad
        // status.
        while (status_ == DictLoaded && fgets(piece, sizeof piece, file)) {
            if (isComment(piece))
                continue;
            const auto tokens = tokenize(piece);
            // handleLine reads t[1] and t[2] of a VENDOR_CODE line without a check of its own, so
            // at least three tokens are needed.
            if (tokens.size() >= 3)
                handleLine(tokens);
        }
        fclose(file);
        return status_;
    } catch (...) {
        log_.Write(LoggerCritical, "Exception Error: Raddict.LoadDictionary");
        if (file)
            fclose(file);
        return status_ = DictException;
    }
}

// Keywords match in any letter case, and lines with an unknown keyword or too few fields are
// dropped silently. The options of VENDOR_CODE may be missing and are then passed as empty texts.
void RadiusDictionary::handleLine(const std::vector<std::string>& t) {
    if (same(t[0], "ATTRIBUTE") && t.size() >= 4)
        addAttribute(t[1], t[2], t[3]);
    else if (same(t[0], "VALUE") && t.size() >= 4)
        addValue(t[1], t[2], t[3]);
    else if (same(t[0], "VSA") && t.size() == 5)
        addVendorAttribute(t[1], t[2], t[3], t[4], false);
    else if (same(t[0], "VENDOR_CODE"))
        addVendorAttribute(t[1], t[2], t.size() > 3 ? t[3] : "", t.size() > 4 ? t[4] : "", true);
}

// Puts the attribute in the first free entry and records its position by code. The type is tested
// before the code, so a line with an unknown type is skipped even if its code is out of range.
void RadiusDictionary::addAttribute(const std::string& name, const std::string& codeText,
                                    const std::string& typeText) {
    const long code = number(codeText);
    const int type = TypeNumber(typeText);
    if (type < 0)
        return;
    // A negative code is as wrong as one above 255: both would index outside the table.
    if (code < 0 || code > 255) {
        status_ = DictBadCode;
        return;
    }
    // Keeps the search inside both the table and the 256 possible entries.
    const size_t limit = std::min(table_.size(), kMaxEntries);
    for (size_t i = 0; i < limit; ++i) {
        if (table_[i].code != 0)
            continue;
        table_[i].code = static_cast<DWORD>(code);
        table_[i].type = static_cast<WORD>(type);
        table_[i].name = cut(name, kNameChars);
        // If a code appears twice, lookups by code find the later entry, while both names still
        // lead to the code.
        codeIndex_[code] = static_cast<int>(i);
        return;
    }
    // A table with no free entry is reported with the same status as a code out of range.
    status_ = DictBadCode;
}

// Resolves the attribute by name, so the line must come after the one that defines it; otherwise
// it is skipped. Runs under the lock taken by Load. Numbers are kept as short, which gives a range
// of -32768 to 32767.
void RadiusDictionary::addValue(const std::string& attribute, const std::string& name,
                                const std::string& numberText) {
    const short value = static_cast<short>(number(numberText));
    DWORD vendor = 0;
    const int code = findAttributeCodeLocked(attribute, &vendor);
    if (code < 0)
        return;
    for (ValueGroup& group : groups_) {
        if (group.code != static_cast<DWORD>(code))
            continue;
        // The first name given to a number stays, and later ones are ignored.
        for (const ValueItem& item : group.items)
            if (item.number == value)
                return;
        group.items.push_back({cut(name, kNameChars), value});
        return;
    }
    groups_.push_back({static_cast<DWORD>(code), vendor, {{cut(name, kNameChars), value}}});
}

// Serves two line forms. For VSA the last three texts are item name, code and type; for
// VENDOR_CODE they are the vendor's number and two options.
void RadiusDictionary::addVendorAttribute(const std::string& vendorName, const std::string& second,
                                          const std::string& third, const std::string& fourth,
                                          bool vendorCode) {
    std::lock_guard lock(vendorLock_);
    long code = 0;
    int type = 0;
    if (!vendorCode) {
        code = number(third);
        type = TypeNumber(fourth);
        if (type < 0)
            return;
    }
    // Points into vendors_, so it is used only under the lock, and no vendor may be added after it
    // is set.
    Vendor* vendor = nullptr;
    for (Vendor& v : vendors_)
        if (strcasecmp(v.name.c_str(), vendorName.c_str()) == 0)
            vendor = &v;
    // Creates the vendor, or renews the number of a known one while its items stay. The option is
    // found anywhere in either text, in any letter case.
    if (vendorCode) {
        if (!vendor)
            vendor = &vendors_.emplace_back();
        vendor->name = cut(vendorName, kVendorNameChars);
        vendor->number = static_cast<DWORD>(number(second));
        if (lower(third).find("vtype=integer") != std::string::npos ||
            lower(fourth).find("vtype=integer") != std::string::npos)
            vendor->integerIndicator = 1;
        return;
    }
    // A vendor attribute does not create its vendor: its VENDOR_CODE line must come earlier in the
    // file.
    if (!vendor) {
        log_.Write(LoggerWarning, "Invalid Vendor Attribute: %s - %s", vendorName.c_str(),
                   second.c_str());
        return;
    }
    // Codes are unique within one vendor; the first item is kept and the second only logged.
    for (const VendorItem& item : vendor->items) {
        if (item.code == static_cast<DWORD>(code)) {
            log_.Write(LoggerWarning, "Dictionary Vendor Item already exists: %s - %s",
                       vendorName.c_str(), second.c_str());
            return;
        }
    }
    // The product's own options are texts whatever the line says.
    if (vendor->number == 59233 && code >= 1 && code <= 8)
        type = AttrString;
    vendor->items.push_back(
        {cut(second, kNameChars), static_cast<DWORD>(code), static_cast<WORD>(type)});
}

// The caller must hold attributeLock_. Standard attributes are searched first, and vendors only if
// a vendor pointer is given. *vendor is written only for a vendor match, so the caller sets it to
// 0 beforehand to tell the two apart.
int RadiusDictionary::findAttributeCodeLocked(const std::string& name, DWORD* vendor) {
    for (const Entry& entry : table_)
        if (!entry.name.empty() && strcasecmp(entry.name.c_str(), name.c_str()) == 0)
            return static_cast<int>(entry.code);
    if (!vendor)
        return -1;
    std::lock_guard lock(vendorLock_);
    for (const Vendor& v : vendors_) {
        for (const VendorItem& item : v.items) {
            if (strcasecmp(item.name.c_str(), name.c_str()) == 0) {
                *vendor = v.number;
                return static_cast<int>(item.code);
            }
        }
    }
    return -1;
}

// The entry for outside callers. Code running under Load calls the Locked form, because the lock
// is already held there.
int RadiusDictionary::FindAttributeCode(const std::string& name, DWORD* vendor) {
    std::lock_guard lock(attributeLock_);
    return findAttributeCodeLocked(name, vendor);
}

// Vendor 0 selects the standard table, any other number the vendor lists. out is reset first, so
// after a false return it holds only the vendor.
bool RadiusDictionary::GetAttribute(DWORD code, DWORD vendor, AttributeInfo& out) {
    out = AttributeInfo{};
    out.vendor = vendor;
    if (vendor != 0) {
        std::lock_guard lock(vendorLock_);
        for (const Vendor& v : vendors_) {
            if (v.number != vendor)
                continue;
            for (const VendorItem& item : v.items) {
                if (item.code == code) {
                    out.name = item.name;
                    out.code = code;
                    out.type = item.type;
                    return true;
                }
            }
        }
        return false;
    }
    std::lock_guard lock(attributeLock_);
    // The range is tested before the index is read, as codeIndex_ covers codes 0 to 255 only.
    const int position = code < 256 ? codeIndex_[code] : -1;
    if (position < 0 || static_cast<size_t>(position) >= table_.size() ||
        table_[position].code != code) {
        // Only for the log: shows the entry found or, without a position, the first one. An empty
        // table gives 0, so nothing is read from it.
        const DWORD stored = table_.empty() ? 0 : table_[position < 0 ? 0 : position].code;
        log_.Write(LoggerWarning, "Different Codes: %lu - %lu (%d)",
                   static_cast<unsigned long>(stored), static_cast<unsigned long>(code),
                   position < 0 ? 0 : position);
        return false;
    }
    out.name = table_[position].name;
    out.code = code;
    out.type = table_[position].type;
    return true;
}

// Returns an empty text when the number has no name. Code and vendor must both match, since
// vendors may reuse the same codes.
std::string RadiusDictionary::Type2Str(DWORD code, long value, DWORD vendor) {
    std::lock_guard lock(attributeLock_);
    for (const ValueGroup& group : groups_) {
        if (group.code != code || group.vendor != vendor)
            continue;
        for (const ValueItem& item : group.items)
            if (item.number == value)
                return item.name;
    }
    return {};
}

// The reverse of Type2Str, with names compared in any letter case. -1 means not found.
long RadiusDictionary::Str2Type(DWORD code, const std::string& name, DWORD vendor) {
    std::lock_guard lock(attributeLock_);
    for (const ValueGroup& group : groups_) {
        if (group.code != code || group.vendor != vendor)
            continue;
        for (const ValueItem& item : group.items)
            if (strcasecmp(item.name.c_str(), name.c_str()) == 0)
                return item.number;
    }
    return -1;
}

// indicator is written only when the vendor is known, so the caller's value survives a false
// return.
bool RadiusDictionary::GetVendorIndicatorType(DWORD vendor, DWORD& indicator) {
    std::lock_guard lock(vendorLock_);
    for (const Vendor& v : vendors_) {
        if (v.number == vendor) {
            indicator = v.integerIndicator;
            return true;
        }
    }
    return false;
}

} // namespace radwarden
