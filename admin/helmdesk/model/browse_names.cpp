// The names the server browse keeps.
#include "admin/helmdesk/model/browse_names.h"

#include "basekit.h"

namespace helmdesk {

namespace {

// Folds ASCII letters only and ignores the locale; other bytes pass unchanged.
std::string folded(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

bool IsBrowsableName(const std::string& name) {
    if (name.empty() || name.size() > kMaxBrowseName || name.front() == '-')
        return false;
    for (char c : name)
        if (!IsDomainNameChar(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool BrowseNameSet::add(const std::string& name) {
    if (!IsBrowsableName(name))
        return false;
    // emplace leaves an existing entry alone: after "Alpha", adding "ALPHA" answers false and
    // "Alpha" stays.
    return names_.emplace(folded(name), name).second;
}

std::vector<std::string> BrowseNameSet::sorted() const {
    std::vector<std::string> out;
    out.reserve(names_.size());
    // The map is ordered by folded name, so "alpha" comes before "Beta", which plain byte order
    // would reverse.
    for (const auto& entry : names_)
        out.push_back(entry.second);
    return out;
}

} // namespace helmdesk
