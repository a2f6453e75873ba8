// known_values.cpp - the suite's setting keys and the value names its programs read.
#include "tools/mvreg/known_values.h"

#include <algorithm>
#include <iterator>
#include <strings.h>

namespace mvreg {
namespace {

// Every quoted word of the shipped sources, sorted without regard to case.
const char* const kNames[] = {
#include "known_values.inc"
};

bool is(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

bool isSuiteService(const std::string& name) {
    for (const char* s : {"Intakegate", "Outbearer", "Fetchgate", "Foldergate", "Postwarden"})
        if (is(name, s))
            return true;
    return false;
}

} // namespace

bool holdsSuiteSettings(const std::vector<std::string>& names) {
    const size_t n = names.size();
    if (n == 5 && is(names[0], "SYSTEM") && is(names[1], "CurrentControlSet") &&
        is(names[2], "Services") && isSuiteService(names[3]) && is(names[4], "Parameters"))
        return true;
    if (n < 3 || !is(names[0], "Software") || !is(names[1], "Tellane") || !is(names[2], "Mervane"))
        return false;
    // Below the product key: [Domains\D\](MailUsers|Lists|LGroups)\NAME, Domains\D, Logging.
    size_t at = 3;
    if (n == at)
        return true;
    if (n == at + 1 && is(names[at], "Logging"))
        return true;
    if (n >= at + 2 && is(names[at], "Domains")) {
        if (n == at + 2)
            return true;
        at += 2;
    }
    return n == at + 2 &&
           (is(names[at], "MailUsers") || is(names[at], "Lists") || is(names[at], "LGroups"));
}

bool isKnownValueName(const std::string& name) {
    auto less = [](const char* a, const char* b) { return strcasecmp(a, b) < 0; };
    return std::binary_search(std::begin(kNames), std::end(kNames), name.c_str(), less);
}

} // namespace mvreg
