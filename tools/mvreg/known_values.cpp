// known_values.cpp - the suite's setting keys and the value names its programs read.
#include "tools/mvreg/known_values.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <strings.h>

namespace mvreg {
namespace {

// Every quoted word of the shipped sources, sorted without regard to case.
const char* const kNames[] = {
#include "known_values.inc"
};

// The keys the configuration store reads each name under: "" the product
// key, "Logging" its Logging key, a service's name its Parameters key, "*"
// any service's; sorted by name without regard to case.
struct Place {
    const char* name;
    const char* key;
};
const Place kPlaces[] = {
#include "known_places.inc"
};

bool is(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

const char* const kServices[] = {"Intakegate", "Outbearer", "Fetchgate", "Foldergate",
                                 "Postwarden"};

// The service's name as the suite spells it; nullptr for another.
const char* suiteService(const std::string& name) {
    for (const char* s : kServices)
        if (is(name, s))
            return s;
    return nullptr;
}

bool isSuiteService(const std::string& name) {
    return suiteService(name) != nullptr;
}

bool isProductKey(const std::vector<std::string>& names, size_t n) {
    return names.size() == n && n >= 3 && is(names[0], "Software") && is(names[1], "Tellane") &&
           is(names[2], "Mervane");
}

// The place (as in kPlaces) of a key; nullptr for a key the store reads no
// property of by name.
const char* placeOf(const std::vector<std::string>& names) {
    if (isProductKey(names, 3))
        return "";
    if (isProductKey(names, 4) && is(names[3], "Logging"))
        return "Logging";
    if (names.size() == 5 && is(names[0], "SYSTEM") && is(names[1], "CurrentControlSet") &&
        is(names[2], "Services") && is(names[4], "Parameters"))
        return suiteService(names[3]);
    return nullptr;
}

std::string keyPath(const std::string& place) {
    if (place.empty())
        return "HKLM\\Software\\Tellane\\Mervane";
    if (place == "Logging")
        return "HKLM\\Software\\Tellane\\Mervane\\Logging";
    if (place == "*")
        return "a service's Parameters key";
    return "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + place + "\\Parameters";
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

std::string keysReadingInstead(const std::vector<std::string>& names, const std::string& name) {
    const char* here = placeOf(names);
    if (here == nullptr)
        return "";
    auto isService = [](const std::string& place) { return !place.empty() && place != "Logging"; };
    bool anyService = false;
    std::vector<std::string> elsewhere;
    for (const Place& p : kPlaces) {
        if (!is(name, p.name))
            continue;
        if (p.key == std::string(here) || (isService(here) && p.key == std::string("*")))
            return ""; // read here
        anyService = anyService || p.key == std::string("*");
        elsewhere.push_back(p.key);
    }
    std::string said;
    for (const std::string& place : elsewhere) {
        if (anyService && isService(place) && place != "*")
            continue; // said as any service's
        said += (said.empty() ? "" : " and ") + keyPath(place);
    }
    return said;
}

} // namespace mvreg
