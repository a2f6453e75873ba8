// The manual routing table as the editor holds it between load and save.
#include "admin/helmpanes/model/route_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <strings.h>

namespace helmpanes {

namespace {

// Text longer than MV_ROUTE_HOST_SIZE - 1 characters is cut, and the field always ends in a NUL,
// so it must have room for MV_ROUTE_HOST_SIZE bytes.
void copyHost(char* field, const std::string& text) {
    std::snprintf(field, MV_ROUTE_HOST_SIZE, "%.*s", static_cast<int>(MV_ROUTE_HOST_SIZE - 1),
                  text.c_str());
}

// The numeric value of a digits-only field; anything longer than ten digits
// or not a number reads past every bound.
unsigned long long numberOf(const std::string& text) {
    // Ten digits fit easily in 64 bits, so strtoull cannot overflow below. Signs and blanks, which
    // strtoull would accept, are refused here: "-1" and " 25" both read as the out-of-range value.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return ~0ull;
    return std::strtoull(text.c_str(), nullptr, 10);
}

// GPTR zero-fills the node, so its pointers start out null and its numbers 0; callers set only the
// fields that differ.
template <typename T> T* allocZeroed() {
    auto* node = static_cast<T*>(GlobalAlloc(GPTR, sizeof(T)));
    if (node == nullptr)
        throw std::bad_alloc();
    return node;
}

void freeRouteList(ManualRoute* route) {
    while (route != nullptr) {
        // Next must be fetched before the node that holds it is freed.
        ManualRoute* next = route->Next;
        GlobalFree(route);
        route = next;
    }
}

} // namespace

const char* RuleText(DWORD rule) {
    switch (rule) {
    case MANUAL_ROUTE_FORCE:
        return "Force";
    case MANUAL_ROUTE_DEFAULT:
        return "Default";
    case MANUAL_ROUTE_ADDITIONAL:
        return "Additional";
    default:
        return "unknown";
    }
}

std::vector<RouteRow> RouteRowsOf(const ManualRouteMask& mask) {
    std::vector<RouteRow> rows;
    for (const ManualRoute* route = mask.Routes; route != nullptr; route = route->Next)
        rows.push_back({route->Route, std::to_string(route->Port == 0 ? 25 : route->Port),
                        std::to_string(route->PreferenceLevel)});
    SortRouteRows(&rows);
    return rows;
}

void SortRouteRows(std::vector<RouteRow>* rows) {
    // The texts are compared as numbers, so "9" comes before "10". The sort is stable: rows of
    // equal preference keep their order, and a text without a leading number counts as 0.
    std::stable_sort(rows->begin(), rows->end(), [](const RouteRow& a, const RouteRow& b) {
        return std::strtoull(a.preference.c_str(), nullptr, 10) <
               std::strtoull(b.preference.c_str(), nullptr, 10);
    });
}

// Fields are checked in the order host, port, preference, and the first bad one is answered. Port
// "0" gives 1263, while preference "0" passes.
int RefusedRouteField(const RouteRow& row) {
    if (row.host.empty())
        return 1047;
    unsigned long long port = numberOf(row.port);
    if (port < 1 || port > 65535)
        return 1263;
    if (numberOf(row.preference) > 65535)
        return 1264;
    return 0;
}

// Port and preference are converted here without a range check, so the rows must have passed
// RefusedRouteField first: a port of 65536 would be cut to 0 by the cast to WORD.
void ReplaceRoutes(ManualRouteMask* mask, const std::vector<RouteRow>& rows) {
    ManualRoute* first = nullptr;
    // tail points at the link to fill next, first the list head and then the last node's Next, so
    // routes are appended in row order without a special case for the first.
    ManualRoute** tail = &first;
    for (const RouteRow& row : rows) {
        if (row.host.empty())
            continue;
        auto* route = allocZeroed<ManualRoute>();
        copyHost(route->Route, row.host);
        unsigned long long port = std::strtoull(row.port.c_str(), nullptr, 10);
        route->Port = static_cast<WORD>(port == 25 ? 0 : port);
        route->PreferenceLevel =
            static_cast<DWORD>(std::strtoull(row.preference.c_str(), nullptr, 10));
        *tail = route;
        tail = &route->Next;
    }
    // The old routes are released only once the new list is complete; if an allocation throws, the
    // mask still has its old ones.
    freeRouteList(mask->Routes);
    mask->Routes = first;
}

RouteTable::RouteTable(ServerHandle* server) : server_(server) {
    // Only a failure sets the last error: an empty table answers NULL too.
    SetLastError(ERROR_SUCCESS);
    head_ = LoadManualRoutes(server_);
    if (head_ == nullptr && GetLastError() != ERROR_SUCCESS) {
        loadFailed_ = true;
        loadError_ = GetLastError();
    }
    // From here on masks_ decides the order. The nodes' Next links follow it through relink.
    for (ManualRouteMask* mask = head_; mask != nullptr; mask = mask->Next)
        masks_.push_back(mask);
}

RouteTable::~RouteTable() {
    // Freeing starts at head_ and follows Next, so the links must reach every mask in masks_.
    relink();
    FreeManualRoutes(head_);
}

// Rebuilds head_ and every Next from masks_, ending the last mask's link with null. It has to run
// after each insertion, removal or swap, before the linked list is used again.
void RouteTable::relink() {
    head_ = masks_.empty() ? nullptr : masks_.front();
    for (size_t i = 0; i < masks_.size(); ++i)
        masks_[i]->Next = i + 1 < masks_.size() ? masks_[i + 1] : nullptr;
}

int RouteTable::add(int after, const std::string& mask, DWORD rule) {
    auto* node = allocZeroed<ManualRouteMask>();
    copyHost(node->Domain, mask);
    node->Pref = rule;
    // A negative or too large `after` puts the mask first: with three rows, -1 and 3 give row 0,
    // while 2 gives row 3, the end.
    int row = after < 0 || after >= rows() ? 0 : after + 1;
    masks_.insert(masks_.begin() + row, node);
    relink();
    changed_ = true;
    return row;
}

// The row is not checked here, unlike in remove and move; it must be from 0 to rows() - 1.
bool RouteTable::modify(int row, const std::string& mask, DWORD rule) {
    ManualRouteMask* node = masks_[row];
    bool changed = false;
    if (strcasecmp(node->Domain, mask.c_str()) != 0) {
        copyHost(node->Domain, mask);
        changed = true;
    }
    if (node->Pref != rule) {
        node->Pref = rule;
        changed = true;
    }
    // Edits made earlier stay pending even when this call changes nothing.
    changed_ = changed_ || changed;
    return changed;
}

void RouteTable::remove(int row) {
    if (row < 0 || row >= rows())
        return;
    ManualRouteMask* node = masks_[row];
    masks_.erase(masks_.begin() + row);
    // FreeManualRoutes takes a whole list, as the destructor uses it. Without this cut the masks
    // after the removed one would be freed as well.
    node->Next = nullptr;
    FreeManualRoutes(node);
    relink();
    changed_ = true;
}

bool RouteTable::move(int row, int delta) {
    int to = row + delta;
    if (row < 0 || row >= rows() || to < 0 || to >= rows())
        return false;
    // The two masks trade places and those between them stay put, so only a delta of 1 or -1 is a
    // plain step up or down.
    std::swap(masks_[row], masks_[to]);
    relink();
    changed_ = true;
    return true;
}

std::string RouteTable::unroutedWarning() const {
    std::string list;
    for (const ManualRouteMask* mask : masks_) {
        if (mask->Routes != nullptr)
            continue;
        // The length is tested before a further unrouted mask is added. With masks of ten
        // characters (eleven with the line end), ten are listed, 110 characters in all, and the
        // eleventh becomes the "more" line.
        if (list.size() > 100) {
            list += "<...more...>\n";
            break;
        }
        list += std::string(mask->Domain) + "\n";
    }
    if (list.empty())
        return {};
    return "The following domain masks do not have routes associated with them.\n"
           "These domain masks will not be saved.\n\n" +
           list;
}

// replaceNewer is asked only when there is something to save and a newer table exists. KeptOpen
// and Failed leave changed_ set, so a later save tries again.
RouteTable::SaveResult RouteTable::save(const std::function<bool()>& replaceNewer) {
    if (!changed_ || loadFailed_)
        return Unchanged;
    if (NewManualRoutesAvailable(server_) && !replaceNewer())
        return KeptOpen;
    relink();
    if (!SaveManualRoutes(server_, head_))
        return Failed;
    changed_ = false;
    return Saved;
}

} // namespace helmpanes
