/*
 * roster_members.h - the members page's model, without Qt: one node per
 * member known to the page (read in one enumeration pass, in the plug-in's
 * order), the rows shown (node indices, in the order shown), and the edits
 * kept until Apply hands them to the list's plug-in.
 *
 * A node: its address (at most 521 characters) and full name (at most 128),
 * whether the store holds it, the change to make (none, add, remove), and
 * the full name's state (not read, read or stored, changed). Full names are
 * read from the store at most once per node, and only when asked for (a row
 * drawn, a sort by name, an export with names).
 *
 * Apply: every node's change is made; a failed add, remove or name write
 * leaves that node marked (a second Apply tries it again) and is answered
 * in the list of failed addresses; only what succeeded counts.
 *
 * Who includes it: the members page and its tests. Threads: the caller's.
 * The list handle is passed to every call that reaches the store: the sheet
 * replaces it after each Apply.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_ROSTER_MEMBERS_H
#define MERVANE_ADMIN_HELMPANES_MODEL_ROSTER_MEMBERS_H

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rosterhub.h"

namespace helmpanes {

inline constexpr size_t kMemberAddressMax = 521;
inline constexpr size_t kMemberFullNameMax = 128;

class RosterMembers {
  public:
    enum class Change { None, Add, Remove };
    enum class NameState { NotRead, Read, Changed };
    struct Node {
        std::string address;
        std::string fullName;
        bool inStore = false;
        Change change = Change::None;
        NameState nameState = NameState::NotRead;
        bool shown = false;
    };
    enum class AddResult { Invalid, Added, NameChanged, Unchanged };

    // Reads every member again (one enumeration pass); false with the
    // message to show and the last error. The rows are the members in the
    // plug-in's order.
    bool load(MailingListHandle* list, std::string* failurePrefix);

    size_t rowCount() const { return rows_.size(); }
    size_t nodeCount() const { return nodes_.size(); }
    const Node& nodeAt(size_t row) const { return nodes_[rows_[row]]; }
    // The full name of a row's member, read from the store the first time.
    const std::string& fullName(MailingListHandle* list, size_t row);

    // The first address of text, with its display name; nullopt unless it
    // is local part "@" domain and fits 521 characters.
    struct Parsed {
        std::string address, displayName;
    };
    static std::optional<Parsed> ParseMember(const std::string& text);

    // Adds (or re-adds, or renames) the member of text at row position (at
    // the end when npos). *row receives the member's row.
    AddResult addText(MailingListHandle* list, const std::string& text, size_t position,
                      size_t* row = nullptr);
    // Deletes the rows (indices into the rows shown); answers whether a node was marked.
    bool removeRows(std::vector<size_t> rows);
    // Import: every line trimmed; empty lines and lines beginning with "#"
    // are skipped, so are lines without a valid address. Answers the lines added.
    size_t importLines(MailingListHandle* list, const std::vector<std::string>& lines);
    // Export: one line per row shown (without line end), the name first
    // when wanted: a double quote, the name with "\" before every double
    // quote and backslash, a double quote and a blank.
    std::vector<std::string> exportLines(MailingListHandle* list, bool withNames);

    // Sorts the rows shown: by address (case ignored), or by full name (case
    // ignored, rows without a name after those with one).
    void sortByAddress();
    void sortByName(MailingListHandle* list);

    // Whether any member is to be added or removed (names alone do not count).
    bool membershipChanged() const;
    // Makes every change; answers the addresses that failed.
    std::vector<std::string> apply(MailingListHandle* list);
    // The members the list holds after the changes (the label's count).
    size_t memberCount() const;

  private:
    long find(const std::string& address);
    void readName(MailingListHandle* list, Node& node);

    std::vector<Node> nodes_;
    std::vector<size_t> rows_;
    std::unordered_map<std::string, size_t> byAddress_; // lower-cased address -> node
    bool indexed_ = false;
};

} // namespace helmpanes

#endif
