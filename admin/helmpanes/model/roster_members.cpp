// The members page's nodes, rows and edits.
#include "admin/helmpanes/model/roster_members.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "admin/helmpanes/model/roster.h"
#include "basekit.h"
#include "platform/ascii.h"

namespace helmpanes {

namespace {

// Makes the key for byAddress_. Both the insertions and the look-ups go through it, so addresses
// that differ only in case count as one member.
std::string lowered(const std::string& text) {
    return mv::ascii::lowerCase(text);
}

} // namespace

// Rebuilds the nodes from the list and drops pending edits. Full names are not fetched here;
// readName gets each one when it is first needed. If reading stops on an error, the result is
// false but the members read so far stay in the nodes and rows.
bool RosterMembers::load(MailingListHandle* list, std::string* failurePrefix) {
    nodes_.clear();
    rows_.clear();
    byAddress_.clear();
    indexed_ = false;
    if (!StartMailingListMemberEnumeration(list)) {
        *failurePrefix = "Cannot load mail list members";
        return false;
    }
    std::vector<char> buffer(kMemberAddressMax + 1, '\0');
    for (;;) {
        // The call takes the length by pointer and may change it, so it is set back to the full
        // buffer size before each member.
        DWORD length = static_cast<DWORD>(buffer.size());
        if (!FindNextMailingListMember(list, buffer.data(), &length))
            break;
        Node node;
        node.address.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
        node.inStore = true;
        node.shown = true;
        rows_.push_back(nodes_.size());
        nodes_.push_back(std::move(node));
    }
    // The error is taken before the enumeration is closed, since closing may overwrite it.
    // ERROR_NO_MORE_ITEMS is the normal end of the loop; any other code is put back for the
    // caller.
    DWORD error = GetLastError();
    CloseMailingListMemberEnumeration(list);
    if (error != ERROR_NO_MORE_ITEMS) {
        SetLastError(error);
        *failurePrefix = "Cannot read mail list members";
        return false;
    }
    return true;
}

// Fetches a name at most once. The state becomes Read before the fetch, so a failed fetch leaves
// the name empty and is not repeated, and a name already edited is never overwritten by the stored
// one.
void RosterMembers::readName(MailingListHandle* list, Node& node) {
    if (node.nameState != NameState::NotRead)
        return;
    node.nameState = NameState::Read;
    if (!node.inStore)
        return;
    char name[kMemberFullNameMax + 1] = "";
    DWORD length = sizeof name;
    DWORD type = 0;
    if (GetMailingListMemberProperty(list, node.address.c_str(), &type, "FullName", name, &length))
        node.fullName.assign(name, strnlen(name, sizeof name));
}

// The row must be below rows_.size(). The reference points into nodes_, so it holds only until
// nodes are added, reloaded or applied.
const std::string& RosterMembers::fullName(MailingListHandle* list, size_t row) {
    Node& node = nodes_[rows_[row]];
    readName(list, node);
    return node.fullName;
}

// Takes the first address in the text along with its display name. The result is empty when no
// address is found, when it is longer than kMemberAddressMax, or when no '@' follows the local
// part.
std::optional<RosterMembers::Parsed> RosterMembers::ParseMember(const std::string& text) {
    // Room for the whole text: an address over the limit is refused, never cut
    // into another one.
    std::vector<char> address(text.size() * 2 + 16, '\0');
    char name[kMemberFullNameMax + 1] = "";
    ParseFirstAddress(text.c_str(), address.data(), static_cast<DWORD>(address.size()), name,
                      sizeof name);
    const std::string found(address.data(), strnlen(address.data(), address.size()));
    if (found.empty() || found.size() > kMemberAddressMax || *SkipLocalPart(found.c_str()) != '@')
        return std::nullopt;
    return Parsed{found, name};
}

long RosterMembers::find(const std::string& address) {
    // The index is made at the first look-up: a page only looked at never needs it.
    if (!indexed_) {
        byAddress_.reserve(nodes_.size());
        // Rows refer to nodes by index, and so does this map. emplace keeps the first entry, so if
        // two stored addresses differ only in case, the look-up finds the earlier node.
        for (size_t i = 0; i < nodes_.size(); ++i)
            byAddress_.emplace(lowered(nodes_[i].address), i);
        indexed_ = true;
    }
    auto at = byAddress_.find(lowered(address));
    return at == byAddress_.end() ? -1 : static_cast<long>(at->second);
}

RosterMembers::AddResult RosterMembers::addText(MailingListHandle* list, const std::string& text,
                                                size_t position, size_t* row) {
    std::optional<Parsed> parsed = ParseMember(text);
    if (!parsed)
        return AddResult::Invalid;
    // A position past the end means append; without the clamp the insert below would be given an
    // invalid iterator.
    if (position > rows_.size())
        position = rows_.size();
    long index = find(parsed->address);
    if (index < 0) {
        Node node;
        node.address = parsed->address;
        node.fullName = parsed->displayName;
        node.change = Change::Add;
        node.nameState = NameState::Read;
        node.shown = true;
        // find has already built the index, so the new node must be entered by hand. nodes_.size()
        // is its index only because push_back comes afterwards.
        byAddress_.emplace(lowered(node.address), nodes_.size());
        rows_.insert(rows_.begin() + static_cast<long>(position), nodes_.size());
        nodes_.push_back(std::move(node));
        if (row != nullptr)
            *row = position;
        return AddResult::Added;
    }
    Node& node = nodes_[static_cast<size_t>(index)];
    bool changed = false;
    if (node.change == Change::Remove) {
        // Back in before Apply: a member the store holds stays as it is.
        node.change = node.inStore ? Change::None : Change::Add;
        changed = true;
    }
    // The stored name must be loaded before the comparison, or a name not yet read would look
    // empty and retyping the same name would count as a change.
    readName(list, node);
    if (node.fullName != parsed->displayName) {
        node.fullName = parsed->displayName;
        node.nameState = NameState::Changed;
        changed = true;
    }
    if (!node.shown) {
        node.shown = true;
        rows_.insert(rows_.begin() + static_cast<long>(position), static_cast<size_t>(index));
        if (row != nullptr)
            *row = position;
    } else if (row != nullptr) {
        *row = static_cast<size_t>(
            std::find(rows_.begin(), rows_.end(), static_cast<size_t>(index)) - rows_.begin());
    }
    // NameChanged also covers a member brought back from a pending removal, even when its name is
    // the same.
    return changed ? AddResult::NameChanged : AddResult::Unchanged;
}

// Takes positions in the shown order, in any order and with repeats; those out of range are
// skipped. Rows are erased only after all are marked, so the positions stay valid meanwhile: with
// rows_ {4, 7, 9}, removing {0, 2} marks nodes 4 and 9 and leaves {7}.
bool RosterMembers::removeRows(std::vector<size_t> rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    bool marked = false;
    for (size_t row : rows) {
        if (row >= rows_.size())
            continue;
        Node& node = nodes_[rows_[row]];
        node.shown = false;
        node.change = node.inStore ? Change::Remove : Change::None;
        marked = true;
    }
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                               [&](size_t index) { return !nodes_[index].shown; }),
                rows_.end());
    return marked;
}

// Blank lines and lines starting with '#' are skipped. The result counts each line that parses,
// including one whose address is already a member.
size_t RosterMembers::importLines(MailingListHandle* list, const std::vector<std::string>& lines) {
    size_t added = 0;
    for (const std::string& raw : lines) {
        const std::string line = Trimmed(raw);
        if (line.empty() || line[0] == '#')
            continue;
        if (addText(list, line, rows_.size()) != AddResult::Invalid)
            ++added;
    }
    return added;
}

std::vector<std::string> RosterMembers::exportLines(MailingListHandle* list, bool withNames) {
    std::vector<std::string> lines;
    lines.reserve(rows_.size());
    for (size_t row = 0; row < rows_.size(); ++row) {
        std::string line;
        if (withNames) {
            const std::string& name = fullName(list, row);
            if (!name.empty()) {
                line += '"';
                // Quotes and backslashes get a backslash in front so the quoted name keeps its
                // bounds: A"B is written as "A\"B".
                for (char c : name) {
                    if (c == '"' || c == '\\')
                        line += '\\';
                    line += c;
                }
                line += "\" ";
            }
        }
        line += nodeAt(row).address;
        lines.push_back(std::move(line));
    }
    return lines;
}

void RosterMembers::sortByAddress() {
    std::stable_sort(rows_.begin(), rows_.end(), [&](size_t a, size_t b) {
        return strcasecmp(nodes_[a].address.c_str(), nodes_[b].address.c_str()) < 0;
    });
}

// All names are read first, so the comparison makes no list calls. Members without a name go last,
// and equal names keep their current order: "", "bob", "Al" becomes "Al", "bob", "".
void RosterMembers::sortByName(MailingListHandle* list) {
    for (size_t index : rows_)
        readName(list, nodes_[index]);
    std::stable_sort(rows_.begin(), rows_.end(), [&](size_t a, size_t b) {
        const std::string& x = nodes_[a].fullName;
        const std::string& y = nodes_[b].fullName;
        if (x.empty() != y.empty())
            return !x.empty();
        return strcasecmp(x.c_str(), y.c_str()) < 0;
    });
}

// Looks at pending additions and removals only; an edited name alone does not make this true.
bool RosterMembers::membershipChanged() const {
    return std::any_of(nodes_.begin(), nodes_.end(),
                       [](const Node& node) { return node.change != Change::None; });
}

// Carries out the pending edits member by member and returns the addresses that failed. One
// failure does not stop the rest, and the failed edit stays pending, so the next call tries it
// again.
std::vector<std::string> RosterMembers::apply(MailingListHandle* list) {
    std::vector<std::string> failed;
    auto writeName = [&](Node& node) {
        // The size includes the terminating zero.
        const DWORD size = static_cast<DWORD>(node.fullName.size() + 1);
        if (!SetMailingListMemberProperty(list, node.address.c_str(), REG_SZ, "FullName",
                                          node.fullName.c_str(), size))
            return false;
        node.nameState = NameState::Read;
        return true;
    };
    for (Node& node : nodes_) {
        switch (node.change) {
        case Change::Add:
            if (!AddMailingListMember(list, node.address.c_str())) {
                failed.push_back(node.address);
                continue;
            }
            node.inStore = true;
            node.change = Change::None;
            // The name of a new member is written whenever it has one.
            if (!node.fullName.empty()) {
                // Marked Changed before the write, so if the name fails after the member was
                // added, the next apply takes the Change::None branch and writes just the name.
                node.nameState = NameState::Changed;
                if (!writeName(node))
                    failed.push_back(node.address);
            } else {
                node.nameState = NameState::Read;
            }
            break;
        case Change::Remove:
            if (!RemoveMailingListMember(list, node.address.c_str())) {
                failed.push_back(node.address);
                continue;
            }
            node.inStore = false;
            node.change = Change::None;
            break;
        case Change::None:
            if (node.inStore && node.nameState == NameState::Changed && !writeName(node))
                failed.push_back(node.address);
            break;
        }
    }
    // Removed members leave the nodes; the rows keep their order.
    std::vector<size_t> renumber(nodes_.size(), SIZE_MAX);
    std::vector<Node> kept;
    kept.reserve(nodes_.size());
    // A node is dropped once it is neither stored, pending nor shown. With three nodes and node 1
    // dropped, renumber is {0, SIZE_MAX, 1} and rows {2, 0} become {1, 0}. Rows hold shown nodes
    // only, which are kept, so SIZE_MAX never reaches them.
    for (size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].inStore || nodes_[i].change != Change::None || nodes_[i].shown) {
            renumber[i] = kept.size();
            kept.push_back(std::move(nodes_[i]));
        }
    nodes_ = std::move(kept);
    // The indexes in the map are stale after the renumbering; the next find builds it again.
    byAddress_.clear();
    indexed_ = false;
    for (size_t& index : rows_)
        index = renumber[index];
    return failed;
}

// Counts what the store holds, so a pending addition is left out and a pending removal still
// counts until apply succeeds.
size_t RosterMembers::memberCount() const {
    return static_cast<size_t>(
        std::count_if(nodes_.begin(), nodes_.end(), [](const Node& node) { return node.inStore; }));
}

} // namespace helmpanes
