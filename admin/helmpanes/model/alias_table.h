/*
 * alias_table.h - the alias table editor's model, without Qt: the table
 * loaded from Helmhub as an ordered row list over its own nodes, the checks
 * of an alias and a target, the edits, import and export, and the save that
 * notices a table stored elsewhere since the load.
 *
 * A table that could not be loaded is read-only: saving it would replace
 * whatever is stored by an empty table.
 *
 * Who includes it: the alias editor, its tests and the benchmark. Threads:
 * the caller's. Errors: save answers Failed with the last error set.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_ALIAS_TABLE_H
#define MERVANE_ADMIN_HELMPANES_MODEL_ALIAS_TABLE_H

#include <functional>
#include <string>
#include <vector>

#include "admin/helmpanes/model/text_file.h"
#include "helmhub.h"

namespace helmpanes {

// Where a check of an alias or target stopped: -1 when it passed.
int AliasStop(const std::string& alias);
int TargetStop(const std::string& target);

// One import line: false when it does not parse.
bool ParseAliasLine(const std::string& line, std::string* alias, std::string* target);

class AliasTable {
  public:
    explicit AliasTable(ServerHandle* server);
    ~AliasTable();
    AliasTable(const AliasTable&) = delete;
    AliasTable& operator=(const AliasTable&) = delete;

    bool loadFailed() const { return loadFailed_; }
    DWORD loadError() const { return loadError_; }
    bool changed() const { return changed_; }

    int rows() const { return static_cast<int>(nodes_.size()); }
    const AliasMappingNode& row(int index) const { return *nodes_[index]; }
    // The row whose alias equals alias ignoring case, or -1.
    int find(const std::string& alias) const;

    // Set: writes alias and target (each cut to the field size) into row, or,
    // for row -1, into a new row inserted after `after` (-1: at the end).
    // Answers the row.
    int set(int row, int after, const std::string& alias, const std::string& target);
    void remove(std::vector<int> rows);
    // Moves a row one place; false when it cannot move.
    bool move(int row, int delta);

    // Import: replace asks before an existing alias is overwritten (false
    // keeps it); answers the file's result; *last the row of the last line taken.
    TextFileResult importFile(const std::string& path,
                              const std::function<bool(const std::string& alias)>& replace,
                              int* last = nullptr);
    TextFileResult exportFile(const std::string& path) const;

    enum SaveResult { Unchanged, Saved, KeptOpen, Failed };
    // OK: Unchanged without a change or when read-only; KeptOpen when the
    // table was stored elsewhere since the load and replace answered false.
    SaveResult save(const std::function<bool()>& replaceNewer);

  private:
    void relink();

    ServerHandle* server_;
    AliasMappingNode* head_ = nullptr;
    std::vector<AliasMappingNode*> nodes_;
    bool loadFailed_ = false;
    DWORD loadError_ = 0;
    bool changed_ = false;
};

} // namespace helmpanes

#endif
