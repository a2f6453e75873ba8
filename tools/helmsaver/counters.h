// counters.h - the counters a restore must never move back, and the values
// the running services keep that a restore leaves as they stand.
//
// Readers of the configuration compare change counters (ConfigVersion,
// CriticalConfigVersion, in the product key and in many of its subkeys) with
// the value they last saw, and the message ids come from the product key's
// LastMsgId. A backup holds the values of its day: written back as they
// stand, they would hide the restore itself from running services and hand
// out ids that name files already there. So a restore notes the counters
// before it writes and, inside the same transaction, leaves each one past
// (a change counter) or at least at (the id counter) its value from before.
// The id counter is a runtime value of the hive (registry.h): its writes
// land at once, so a restore never writes it below its live value at all.
#ifndef MERVANE_TOOLS_HELMSAVER_COUNTERS_H
#define MERVANE_TOOLS_HELMSAVER_COUNTERS_H

#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace helmsaver {

enum class CounterKind {
    None,
    Change, // readers reload when it moves: a restore moves it past the old value
    Id,     // hands out unique numbers: a restore keeps the larger value
};

// Whether a value is the running system's state rather than configuration
// (a mailbox's message count and size, its last access times, the message
// being delivered, a scan's results: the hive's runtime values of
// MvRegIsRuntimeValue, the id counter aside): a restore keeps the live value where
// there is one, and a replacing restore never deletes one. Where the key
// holds none (a mailbox the restore makes), the saved value is written, but
// for the mail counts (isMailCount).
bool isRuntimeValue(const std::string& valueName);

// Whether a value counts the mail in a mailbox's or a site's folders: never
// taken from a backup, whose mail may be gone (a mailbox without counts is
// counted from its folder when next used).
bool isMailCount(const std::string& valueName);

// What a value is, by its name and the path of its key (as the backup names
// it: the product key's path first).
CounterKind counterKind(const std::string& keyPath, const std::string& valueName);

struct Counter {
    std::string key; // the key's path under the root
    std::string name;
    CounterKind kind = CounterKind::None;
    DWORD value = 0;
};

// Counters by lower-cased "key\name".
using Counters = std::map<std::string, Counter>;

// The counters stored (as REG_DWORD) under each of keys and their subkeys;
// a key that is not there has none. ERROR_SUCCESS or the first read error.
LONG readCounters(HKEY root, const std::vector<std::string>& keys, Counters* found);

// After a restore of keys: each counter of before that the restore left
// lower (or, for a change counter, not higher) is written back past it. A
// counter whose key the restore removed comes back only in the product key
// and its direct subkeys (the tables readers create when missing); deeper
// keys (a mailbox, a domain) that are gone have no readers left to tell.
LONG keepCountersAhead(HKEY root, const std::vector<std::string>& keys, const Counters& before);

} // namespace helmsaver

#endif
