/*
 * dictionary.h - RadiusDictionary, the attribute names and types, value
 * names and vendor attributes that Radwarden reads from its dictionary file
 * once, at start-up (Radwarden's own sources and tests only).
 *
 * File format: lines of at most 247 characters (longer ones are read as
 * several pieces); "#" and empty lines skipped; keyword and up to four
 * fields split at blanks and tabs: ATTRIBUTE name code type, VALUE
 * attribute name number, VENDOR_CODE name number [options], VSA vendor name
 * code type. Keywords and type names (string, integer, date, ipaddr) in any
 * case; lines with another keyword, too few fields or an unknown type are
 * ignored.
 *
 * Threads: lookups may run from many threads at once (two locks: the
 * attribute lock, then the vendor lock); Load runs before any lookup.
 * Log lines go to the logger given at construction.
 */
#ifndef RADWARDEN_DICTIONARY_H
#define RADWARDEN_DICTIONARY_H

#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"

class CLogger;

namespace radwarden {

enum AttributeType : WORD { AttrString = 0, AttrInteger = 1, AttrIpAddr = 2 };

// DictionaryLoadStatus
enum : WORD {
    DictLoaded = 0,
    DictException = 1,
    DictCannotOpen = 2,
    DictNoAttributes = 3,
    DictBadCode = 4, // a code outside 0..255, or no free entry among the first 256
};

struct AttributeInfo {
    std::string name; // at most 31 characters
    DWORD code = 0;
    WORD type = AttrString;
    DWORD vendor = 0;
};

class RadiusDictionary {
  public:
    explicit RadiusDictionary(CLogger& log) : log_(log) {
        for (int& index : codeIndex_)
            index = -1;
    }
    RadiusDictionary(const RadiusDictionary&) = delete;
    RadiusDictionary& operator=(const RadiusDictionary&) = delete;

    WORD Load(const char* path);
    WORD status() const { return status_; }

    // A standard attribute by code (vendor 0), or a vendor's item; false
    // when the dictionary lacks it (with the "Different Codes" line for a
    // standard code that no ATTRIBUTE line stored).
    bool GetAttribute(DWORD code, DWORD vendor, AttributeInfo& out);
    // A standard attribute's code by name, else (when vendor is given) a
    // vendor item's code with its vendor number; -1 when none.
    int FindAttributeCode(const std::string& name, DWORD* vendor);
    // The name of an attribute's value; empty when none.
    std::string Type2Str(DWORD code, long number, DWORD vendor);
    long Str2Type(DWORD code, const std::string& name, DWORD vendor);
    bool GetVendorIndicatorType(DWORD vendor, DWORD& indicator);

  private:
    struct Entry {
        std::string name;
        DWORD code = 0;
        WORD type = AttrString;
    };
    struct ValueItem {
        std::string name;
        short number;
    };
    struct ValueGroup {
        DWORD code;
        DWORD vendor;
        std::vector<ValueItem> items;
    };
    struct VendorItem {
        std::string name;
        DWORD code;
        WORD type;
    };
    struct Vendor {
        DWORD number = 0;
        std::string name;
        DWORD integerIndicator = 0;
        std::vector<VendorItem> items;
    };

    void handleLine(const std::vector<std::string>& tokens);
    void addAttribute(const std::string& name, const std::string& code, const std::string& type);
    void addValue(const std::string& attribute, const std::string& name, const std::string& number);
    void addVendorAttribute(const std::string& vendor, const std::string& second,
                            const std::string& third, const std::string& fourth, bool vendorCode);
    int findAttributeCodeLocked(const std::string& name, DWORD* vendor);

    CLogger& log_;
    std::recursive_mutex attributeLock_;
    std::recursive_mutex vendorLock_;
    std::vector<Entry> table_;
    int codeIndex_[256] = {};
    std::vector<ValueGroup> groups_;
    std::vector<Vendor> vendors_;
    WORD status_ = DictLoaded;
};

// "string" 0, "integer" and "date" 1, "ipaddr" 2 (any case); -1 for no type.
int TypeNumber(const std::string& name);

} // namespace radwarden

#endif
