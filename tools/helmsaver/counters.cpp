// The counters a restore must never move back: which values they are, and
// keeping them ahead of what a backup brings.
#include "tools/helmsaver/counters.h"

#include <algorithm>

#include "mervane.h"
#include "platform/ascii.h"
#include "platform/boundary.h"
#include "platform/registry.h"
#include "tools/helmsaver/backup_format.h"

namespace helmsaver {

namespace {

// Matched by name in whichever key holds them. readTree lists both entries by index, so a name
// added here must be added to its loop too.
const char* const kChangeCounters[] = {"ConfigVersion", "CriticalConfigVersion"};
constexpr const char* kIdCounter = "LastMsgId";

// Lower-casing both parts lets keepCountersAhead find a counter again even when the restore left
// its key or value name in another letter case.
std::string mapKey(const std::string& key, const std::string& name) {
    return mv::ascii::lowerCase(key) + "\\" + mv::ascii::lowerCase(name);
}

bool isProductKey(const std::string& path) {
    return mv::ascii::equalsNoCase(path, MV_PRODUCT_KEY);
}

// The product key itself or one of its direct subkeys.
bool isTopLevel(const std::string& path) {
    std::string product = MV_PRODUCT_KEY;
    if (isProductKey(path))
        return true;
    // Needs at least one character after the separating backslash and no second backslash: the
    // product path plus "\Domains" passes, plus "\Domains\x" fails, and a sibling key whose name
    // merely begins with the product key's fails at the separator.
    return path.size() > product.size() + 1 &&
           mv::ascii::equalsNoCase(path.substr(0, product.size()), product) &&
           path[product.size()] == '\\' && path.find('\\', product.size() + 1) == std::string::npos;
}

// The counter values of one open key and, below depth, of its subkeys.
LONG readTree(HKEY key, const std::string& path, int depth, Counters* found) {
    for (const char* name : {kChangeCounters[0], kChangeCounters[1], kIdCounter}) {
        CounterKind kind = counterKind(path, name);
        if (kind == CounterKind::None)
            continue;
        DWORD value = 0, type = 0, size = sizeof value;
        LONG rc =
            RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        // An 8-byte value ends in ERROR_MORE_DATA, and a 2-byte one fits but fails the size test.
        // Either way the counter is left out of the map, so keepCountersAhead treats it as
        // missing.
        if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_MORE_DATA ||
            (rc == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof value)))
            continue; // not a counter's form: readers take it as 0
        if (rc != ERROR_SUCCESS)
            return rc;
        (*found)[mapKey(path, name)] = Counter{path, name, kind, value};
    }
    // Saved keys start at depth 1, so a key at depth 512 still has its own counters read but its
    // subkeys are not entered, which bounds the recursion.
    if (depth >= kMaxDepth)
        return ERROR_SUCCESS;
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
        char name[MV_REG_MAX_KEY_NAME + 1];
        // RegEnumKeyEx overwrites length with the name's length, so it must be set back to the
        // buffer size on every turn.
        DWORD length = sizeof name;
        LONG rc = RegEnumKeyEx(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS)
            return rc;
        names.emplace_back(name, length);
    }
    for (const std::string& name : names) {
        mv::RegKey sub;
        LONG rc = RegOpenKeyEx(key, name.c_str(), 0, KEY_READ, sub.out());
        // A subkey that went away between the listing and this open has no counters to note, so it
        // is no error.
        if (rc == ERROR_FILE_NOT_FOUND)
            continue;
        if (rc == ERROR_SUCCESS)
            rc = readTree(sub.get(), path + "\\" + name, depth + 1, found);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    return ERROR_SUCCESS;
}

LONG writeCounter(HKEY root, const Counter& counter, DWORD value, bool create) {
    mv::RegKey key;
    LONG rc = create
                  ? RegCreateKeyEx(root, counter.key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, key.out(), nullptr)
                  : RegOpenKeyEx(root, counter.key.c_str(), 0, KEY_ALL_ACCESS, key.out());
    if (rc == ERROR_FILE_NOT_FOUND && !create)
        return ERROR_SUCCESS; // removed by the restore: nobody reads it any more
    if (rc != ERROR_SUCCESS)
        return rc;
    return RegSetValueEx(key.get(), counter.name.c_str(), 0, REG_DWORD,
                         reinterpret_cast<const BYTE*>(&value), sizeof value);
}

} // namespace

bool isRuntimeValue(const std::string& valueName) {
    // The hive's runtime table (registry.h), but for the id counter, which
    // a restore keeps ahead instead.
    return MvRegIsRuntimeValue(valueName.c_str()) &&
           !mv::ascii::equalsNoCase(valueName, kIdCounter);
}

bool isMailCount(const std::string& valueName) {
    for (const char* name : {"QuotaMsgSize", "QuotaNoMsgs", "QuotaTotSize", "QuotaSiteMsgSize",
                             "QuotaSiteNoMsgs", "QuotaSiteTotSize"})
        if (mv::ascii::equalsNoCase(valueName, name))
            return true;
    return false;
}

// The change counters match under any path, but the id counter needs keyPath to be the full
// product key path: LastMsgId in a mailbox's key gives None. Passing a subkey's bare name would
// therefore misjudge it.
CounterKind counterKind(const std::string& keyPath, const std::string& valueName) {
    for (const char* name : kChangeCounters)
        if (mv::ascii::equalsNoCase(valueName, name))
            return CounterKind::Change;
    if (mv::ascii::equalsNoCase(valueName, kIdCounter) && isProductKey(keyPath))
        return CounterKind::Id;
    return CounterKind::None;
}

// Adds to found without clearing it, and on an error leaves what was gathered so far.
LONG readCounters(HKEY root, const std::vector<std::string>& keys, Counters* found) {
    for (const std::string& path : keys) {
        mv::RegKey key;
        LONG rc = RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, key.out());
        if (rc == ERROR_FILE_NOT_FOUND)
            continue;
        if (rc == ERROR_SUCCESS)
            rc = readTree(key.get(), path, 1, found);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    return ERROR_SUCCESS;
}

// Runs after the sections are applied and before the commit, with before read ahead of the first
// write. Only counters in before are visited, so one that only the backup brought stays as
// restored.
LONG keepCountersAhead(HKEY root, const std::vector<std::string>& keys, const Counters& before) {
    Counters after;
    LONG rc = readCounters(root, keys, &after);
    if (rc != ERROR_SUCCESS)
        return rc;
    for (const auto& [id, old] : before) {
        auto now = after.find(id);
        bool present = now != after.end();
        // Change counter, old value 10: restored as 4, as 10 or missing gives 11, while 12 stays
        // 12. Id counter, old value 500: restored as 300 gives 500.
        DWORD restored = present ? now->second.value : 0;
        // Unsigned: a counter that wrapped to 0 is left as it is.
        DWORD wanted = old.kind == CounterKind::Change && (!present || restored <= old.value)
                           ? old.value + 1
                           : std::max(restored, old.value);
        // A missing counter is written even when wanted is 0, since the 0 in restored then only
        // stands for its absence.
        if (present && wanted == restored)
            continue;
        rc = writeCounter(root, old, wanted, !present && isTopLevel(old.key));
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    return ERROR_SUCCESS;
}

} // namespace helmsaver
