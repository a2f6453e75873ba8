/*
 * route_table.h - the manual routing editor's model, without Qt: the masks
 * loaded from Helmhub in table order with their rules, the edits of the
 * masks dialog, the rows of the routes dialog and their checks, and the save
 * that notices a table stored elsewhere since the load.
 *
 * Ports: a route's stored port 0 stands for 25; the rows show 25 and a row's
 * 25 is stored as 0. A table that could not be loaded is read-only.
 *
 * Who includes it: the route editor and its tests. Threads: the caller's.
 * Errors: save answers Failed with the last error set.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_ROUTE_TABLE_H
#define MERVANE_ADMIN_HELMPANES_MODEL_ROUTE_TABLE_H

#include <functional>
#include <string>
#include <vector>

#include "helmhub.h"

namespace helmpanes {

// "Force", "Default", "Additional" or "unknown".
const char* RuleText(DWORD rule);

// One row of the routes dialog: the three texts as shown.
struct RouteRow {
    std::string host, port, preference;
};
// The rows of a mask's routes, sorted by preference.
std::vector<RouteRow> RouteRowsOf(const ManualRouteMask& mask);
void SortRouteRows(std::vector<RouteRow>* rows);
// The field that refuses the row: 1047 (host empty), 1263 (port not 1 to
// 65535), 1264 (preference not 0 to 65535); 0 when it passes.
int RefusedRouteField(const RouteRow& row);
// Replaces the mask's routes by the rows with a host, in their order.
void ReplaceRoutes(ManualRouteMask* mask, const std::vector<RouteRow>& rows);

class RouteTable {
  public:
    explicit RouteTable(ServerHandle* server);
    ~RouteTable();
    RouteTable(const RouteTable&) = delete;
    RouteTable& operator=(const RouteTable&) = delete;

    bool loadFailed() const { return loadFailed_; }
    DWORD loadError() const { return loadError_; }
    bool changed() const { return changed_; }
    void markChanged() { changed_ = true; }

    int rows() const { return static_cast<int>(masks_.size()); }
    ManualRouteMask& row(int index) { return *masks_[index]; }
    const ManualRouteMask& row(int index) const { return *masks_[index]; }

    // A new mask after row `after` (-1: the first). Answers its row.
    int add(int after, const std::string& mask, DWORD rule);
    // Takes a new mask text only when it differs beyond letter case, and a
    // new rule; answers whether anything changed.
    bool modify(int row, const std::string& mask, DWORD rule);
    void remove(int row);
    bool move(int row, int delta);

    // The warning for masks without routes ("" when every mask has one).
    std::string unroutedWarning() const;

    enum SaveResult { Unchanged, Saved, KeptOpen, Failed };
    SaveResult save(const std::function<bool()>& replaceNewer);

  private:
    void relink();

    ServerHandle* server_;
    ManualRouteMask* head_ = nullptr;
    std::vector<ManualRouteMask*> masks_;
    bool loadFailed_ = false;
    DWORD loadError_ = 0;
    bool changed_ = false;
};

} // namespace helmpanes

#endif
