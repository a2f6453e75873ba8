// Sequence sets: parsed once, resolved against "*", walked or searched.
#include <algorithm>

#include "services/foldergate/message_commands.h"

namespace foldergate {

namespace {

// Turns a sequence set's text into number ranges that can be searched by value. Parse keeps the
// bounds as written, with "*" as a marker; Resolve puts a real number in the marker's place and
// builds a sorted, merged copy. Contains looks only at that copy, so Resolve has to run after each
// Parse before a lookup reflects the new text.
constexpr uint64_t kNumberMax = 4294967295u;

// A number (1..2^32-1) or "*" at text[at]; at moves past it.
bool readBound(std::string_view text, size_t& at, uint64_t* value) {
    if (at < text.size() && text[at] == '*') {
        ++at;
        *value = SequenceSet::kStar;
        return true;
    }
    size_t begin = at;
    uint64_t n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        n = n * 10 + static_cast<uint64_t>(text[at] - '0');
        // Checked after every digit, so n stays below 4.3e10 and cannot wrap, however long the
        // digit run is.
        if (n > kNumberMax)
            return false;
        ++at;
    }
    *value = n;
    return at > begin && n > 0;
}

} // namespace

// Empty text and a trailing comma fail, since readBound needs a bound there; after a failure
// items_ still holds the intervals read before it.
bool SequenceSet::Parse(std::string_view text) {
    items_.clear();
    size_t at = 0;
    for (;;) {
        Interval item{};
        if (!readBound(text, at, &item.Low))
            return false;
        item.High = item.Low;
        if (at < text.size() && text[at] == ':') {
            ++at;
            if (!readBound(text, at, &item.High))
                return false;
        }
        items_.push_back(item);
        if (at == text.size())
            return true;
        if (text[at] != ',')
            return false;
        ++at;
    }
}

void SequenceSet::Resolve(uint64_t star) {
    resolved_.clear();
    for (Interval item : items_) {
        if (item.Low == kStar)
            item.Low = star;
        if (item.High == kStar)
            item.High = star;
        // Bounds may come in either order: "10:*" with star 7 becomes 7:10.
        if (item.Low > item.High)
            std::swap(item.Low, item.High);
        resolved_.push_back(item);
    }
    std::sort(resolved_.begin(), resolved_.end(),
              [](const Interval& a, const Interval& b) { return a.Low < b.Low; });
    size_t out = 0;
    for (const Interval& item : resolved_) {
        // The + 1 also joins neighbours: 1:3 and 4:6 become 1:6.
        if (out > 0 && item.Low <= resolved_[out - 1].High + 1) {
            resolved_[out - 1].High = std::max(resolved_[out - 1].High, item.High);
            continue;
        }
        resolved_[out++] = item;
    }
    resolved_.resize(out);
}

bool SequenceSet::Contains(uint64_t value) const {
    auto after = std::upper_bound(resolved_.begin(), resolved_.end(), value,
                                  [](uint64_t v, const Interval& i) { return v < i.Low; });
    // The intervals are disjoint, so only the last one starting at or below value can hold it.
    return after != resolved_.begin() && value <= (after - 1)->High;
}

} // namespace foldergate
