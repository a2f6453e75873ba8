// known_values.h - which keys hold the suite's own settings, and the value
// names its programs read (and under which keys, for those the
// configuration store reads), so that `mvreg set` can warn of a misspelt
// name or of a name set under a key that never reads it.
#pragma once

#include <string>
#include <vector>

namespace mvreg {

// True for the keys whose values the suite's programs read by name: the
// product key and its Logging key, a domain's key, a mailbox's and a mail
// list's key (of the default domain or of another), and a service's
// Parameters key. Other keys (aliases, plug-in settings) hold names of
// their own choosing. `names` are the key's names below HKLM.
bool holdsSuiteSettings(const std::vector<std::string>& names);

// True when some program of the suite reads a value of this name (compared
// without regard to case, as the hive compares names).
bool isKnownValueName(const std::string& name);

// Where a value of this name is read instead, when the key (`names` below
// HKLM) is the product key, its Logging key or a service's Parameters key,
// and the suite reads the name under others of these only: those keys'
// paths, joined by " and "; empty otherwise.
std::string keysReadingInstead(const std::vector<std::string>& names, const std::string& name);

} // namespace mvreg
