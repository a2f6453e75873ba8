// The alias table as the editor holds it between load and save.
#include "admin/helmpanes/model/alias_table.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "basekit.h"

namespace helmpanes {

namespace {

// The precision leaves one byte of the field for the terminator, so a longer text is cut.
void copyCut(char* field, const std::string& text) {
    std::snprintf(field, MV_ALIAS_SIZE, "%.*s", static_cast<int>(MV_ALIAS_SIZE - 1), text.c_str());
}

// SkipAddress answers a pointer into the text, and its distance from the start is the number of
// characters the scan accepted.
size_t consumed(const std::string& text) {
    return static_cast<size_t>(SkipAddress(text.c_str()) - text.c_str());
}

} // namespace

// A "*" where the scan stops counts as a pass, so an alias may be a mask; any other leftover
// answers its index.
int AliasStop(const std::string& alias) {
    size_t at = consumed(alias);
    return at == alias.size() || alias[at] == '*' ? -1 : static_cast<int>(at);
}

// Without a "*" find answers npos, the largest size_t, so min keeps the scan's own stop.
int TargetStop(const std::string& target) {
    // A target is one mailbox: a "*" is a mask, even where the scan takes it.
    size_t at = std::min(consumed(target), target.find('*'));
    return at >= target.size() ? -1 : static_cast<int>(at);
}

// The alias ends where the address scan stops, and blanks may stand between it and the ":". The
// outputs may already be written when the answer is false, so use them only on true.
bool ParseAliasLine(const std::string& line, std::string* alias, std::string* target) {
    size_t end = consumed(line);
    *alias = TrimBlanks(line.substr(0, end));
    size_t at = end;
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
        ++at;
    if (at == line.size() || line[at] != ':')
        return false;
    *target = TrimBlanks(line.substr(at + 1));
    return TargetStop(*target) < 0;
}

AliasTable::AliasTable(ServerHandle* server) : server_(server) {
    // Only a failure sets the last error: an empty table answers NULL too.
    SetLastError(ERROR_SUCCESS);
    head_ = LoadAliasMapping(server_);
    if (head_ == nullptr && GetLastError() != ERROR_SUCCESS) {
        loadFailed_ = true;
        loadError_ = GetLastError();
    }
    // nodes_ points at the list's own nodes, not at copies; edits reorder the vector and relink
    // carries the order back to the list.
    for (AliasMappingNode* node = head_; node != nullptr; node = node->Next)
        nodes_.push_back(node);
}

// Relinking first makes each node in nodes_ reachable from head_, so one call frees them all.
AliasTable::~AliasTable() {
    relink();
    FreeAliasMapping(head_);
}

// The vector's order rules, and head_ and the Next pointers are rebuilt from it. Needed after each
// insertion, removal or swap, because the linked list is what gets saved and freed.
void AliasTable::relink() {
    head_ = nodes_.empty() ? nullptr : nodes_.front();
    for (size_t i = 0; i < nodes_.size(); ++i)
        nodes_[i]->Next = i + 1 < nodes_.size() ? nodes_[i + 1] : nullptr;
}

int AliasTable::find(const std::string& alias) const {
    for (size_t i = 0; i < nodes_.size(); ++i)
        if (strcasecmp(nodes_[i]->Alias, alias.c_str()) == 0)
            return static_cast<int>(i);
    return -1;
}

// A row of 0 or more must be an existing index; it is used without a check.
int AliasTable::set(int row, int after, const std::string& alias, const std::string& target) {
    if (row < 0) {
        // Allocated as Helmhub allocates, so that FreeAliasMapping frees it.
        auto* node = static_cast<AliasMappingNode*>(GlobalAlloc(GPTR, sizeof(AliasMappingNode)));
        if (node == nullptr)
            throw std::bad_alloc();
        // With four rows, after 1 gives the new row 2, while after -1 or 3 gives row 4, the end.
        row = after < 0 || after >= rows() ? rows() : after + 1;
        nodes_.insert(nodes_.begin() + row, node);
        relink();
    }
    copyCut(nodes_[row]->Alias, alias);
    copyCut(nodes_[row]->MappedTo, target);
    changed_ = true;
    return row;
}

void AliasTable::remove(std::vector<int> rows) {
    // Sorted from highest to lowest, so erasing one row leaves the indexes still to come valid.
    // Dropping duplicates keeps a row named twice from taking its neighbour along.
    std::sort(rows.rbegin(), rows.rend());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (int row : rows) {
        if (row < 0 || row >= this->rows())
            continue;
        AliasMappingNode* node = nodes_[row];
        nodes_.erase(nodes_.begin() + row);
        // Cut off from its successors first, since FreeAliasMapping frees a whole list and the
        // nodes behind this one still belong to nodes_.
        node->Next = nullptr;
        FreeAliasMapping(node);
        changed_ = true;
    }
    relink();
}

// The two rows trade places, so only a delta of 1 or -1 amounts to moving one row past its
// neighbour.
bool AliasTable::move(int row, int delta) {
    int to = row + delta;
    if (row < 0 || row >= rows() || to < 0 || to >= rows())
        return false;
    std::swap(nodes_[row], nodes_[to]);
    relink();
    changed_ = true;
    return true;
}

TextFileResult AliasTable::importFile(const std::string& path,
                                      const std::function<bool(const std::string&)>& replace,
                                      int* last) {
    std::vector<std::string> lines;
    TextFileResult result = ReadTextLines(path, &lines);
    if (!result.ok())
        return result;
    // Blank lines, "#" lines and lines that do not parse are passed over without turning the
    // result into a failure.
    for (const std::string& raw : lines) {
        std::string line = TrimBlanks(raw), alias, target;
        if (line.empty() || line[0] == '#' || !ParseAliasLine(line, &alias, &target))
            continue;
        // Looked up anew for each line, so an alias repeated within the file meets the row its
        // earlier line made, and replace is asked about it.
        int row = find(alias);
        if (row >= 0 && !replace(alias))
            continue;
        row = set(row, -1, alias, target);
        if (last != nullptr)
            *last = row;
    }
    return result;
}

TextFileResult AliasTable::exportFile(const std::string& path) const {
    std::vector<std::string> lines;
    lines.reserve(nodes_.size());
    for (const AliasMappingNode* node : nodes_)
        lines.push_back(std::string(node->Alias) + " : " + node->MappedTo);
    return WriteTextLines(path, lines);
}

// A refusal or a failed write leaves changed_ set, so a later save tries again. replaceNewer is
// asked only when there is a change to save and a newer table is stored.
AliasTable::SaveResult AliasTable::save(const std::function<bool()>& replaceNewer) {
    if (!changed_ || loadFailed_)
        return Unchanged;
    if (NewAliasConfigAvailable(server_) && !replaceNewer())
        return KeptOpen;
    relink();
    if (!SaveAliasMapping(server_, head_))
        return Failed;
    changed_ = false;
    return Saved;
}

} // namespace helmpanes
