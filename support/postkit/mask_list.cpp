// Host, domain and address mask lists: the inline and "@file" forms and the
// first-match rule.
#include "postkit_masks.h"

#include "basekit.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace {

constexpr size_t kHostMaskLimit = 256;
constexpr size_t kAddressMaskLimit = 521;

// Calls visit for every comma-separated entry of the list until one answers
// true; answers whether one did.
bool forEachEntry(const char* list, const std::function<bool(const std::string&)>& visit) {
    auto line = [&](const std::string& text) {
        size_t start = 0;
        // The bound includes the end, so "a," yields "a" and an empty entry, which the matchers
        // pass over.
        while (start <= text.size()) {
            size_t comma = text.find(',', start);
            if (comma == std::string::npos)
                comma = text.size();
            if (visit(text.substr(start, comma - start)))
                return true;
            start = comma + 1;
        }
        return false;
    };
    if (list == nullptr || *list == '\0')
        return false;
    // Only a first character "@" names a file, so an inline list cannot begin with a mask like
    // "@example.org".
    if (*list != '@')
        return line(list);
    std::ifstream file(list + 1);
    std::string text;
    // A file that cannot be opened yields no entries, so the list matches nothing.
    while (file && std::getline(file, text)) {
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos || text[first] == '#')
            continue;
        // A line may hold several masks separated by commas, but an "@" at its start does not open
        // another file.
        if (line(text))
            return true;
    }
    return false;
}

// Leading blanks and an optional "!" off; the rest as the kind allows.
bool splitNegation(const std::string& entry, bool honour, std::string* rest) {
    size_t i = 0;
    while (i < entry.size() && std::isspace(static_cast<unsigned char>(entry[i])))
        ++i;
    // Without honour a leading "!" stays in the mask as an ordinary character.
    bool negative = honour && i < entry.size() && entry[i] == '!';
    *rest = entry.substr(negative ? i + 1 : i);
    return negative;
}

// Returns whether the entry matched, not whether it allows; *decision is written only on a match.
bool matchHostEntry(const std::string& entry, const char* host, const char* address,
                    bool* decision) {
    std::string text;
    bool negative = splitNegation(entry, true, &text);
    std::string mask;
    // Characters not allowed in a domain name are dropped, not treated as the mask's end, and the
    // excess over the limit is cut.
    for (char c : text)
        if ((IsDomainNameChar(static_cast<unsigned char>(c)) || c == '*') &&
            mask.size() < kHostMaskLimit)
            mask += c;
    if (mask.empty())
        return false;
    // An empty host name is not tried, but an empty address is.
    bool match = (host != nullptr && *host != '\0' && MatchWildcard(host, mask.c_str())) ||
                 (address != nullptr && MatchWildcard(address, mask.c_str()));
    if (match)
        *decision = !negative;
    return match;
}

bool matchAddressEntry(const std::string& entry, const std::string& address, bool honour,
                       bool* decision) {
    std::string text;
    bool negative = splitNegation(entry, honour, &text);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    // Blanks are trimmed before this, or the closing ">" might not be last.
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>')
        text = text.substr(1, text.size() - 2);
    if (text.empty())
        return false;
    if (text.size() > kAddressMaskLimit)
        text.resize(kAddressMaskLimit);
    bool match;
    size_t maskAt = text.rfind('@');
    if (maskAt == std::string::npos) {
        match = MatchWildcard(address.c_str(), text.c_str());
    } else {
        // Both sides split at the last "@", so each half of the mask sees only its own half of the
        // address. An address without "@" has an empty domain.
        size_t at = address.rfind('@');
        std::string local = at == std::string::npos ? address : address.substr(0, at);
        std::string domain = at == std::string::npos ? "" : address.substr(at + 1);
        match = MatchWildcard(local.c_str(), text.substr(0, maskAt).c_str()) &&
                MatchWildcard(domain.c_str(), text.substr(maskAt + 1).c_str());
    }
    if (match)
        *decision = !negative;
    return match;
}

} // namespace

extern "C" BOOL MatchHostMaskList(const char* hostName, const char* address, const char* maskList) {
    bool decision = false;
    forEachEntry(maskList, [&](const std::string& entry) {
        return matchHostEntry(entry, hostName, address, &decision);
    });
    return decision ? TRUE : FALSE;
}

extern "C" BOOL MatchMaskList(const char* domain, const char* maskList) {
    // The domain goes in as the address because an empty host name would be skipped.
    return MatchHostMaskList(nullptr, domain != nullptr ? domain : "", maskList);
}

extern "C" BOOL MatchAddressMaskList(const char* address, const char* maskList,
                                     BOOL honourNegation) {
    std::string text = address != nullptr ? address : "";
    bool decision = false;
    forEachEntry(maskList, [&](const std::string& entry) {
        return matchAddressEntry(entry, text, honourNegation != FALSE, &decision);
    });
    return decision ? TRUE : FALSE;
}
