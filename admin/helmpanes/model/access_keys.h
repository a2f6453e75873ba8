/*
 * access_keys.h - the seven key boxes of the access-key pages and dialog,
 * without Qt: which box is which position, and the string a press writes.
 *
 * A key string holds "1" (allowed), "0" (refused) or "X" (inherited) per
 * position; position 7 has no box. A press writes only the positions whose
 * box the user toggled, over the stored string: an "X" nobody touched stays
 * "X", so looking at a page never turns inherited keys into concrete ones.
 *
 * Who includes it: the access-key views and the tests. Pure: any thread.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_ACCESS_KEYS_H
#define MERVANE_ADMIN_HELMPANES_MODEL_ACCESS_KEYS_H

#include <array>
#include <optional>
#include <string>

namespace helmpanes {

inline constexpr int kKeyBoxCount = 7;
struct KeyBox {
    const char* id;
    const char* label;
    int position;
};
// In the order the boxes stand: mail client, mail operation, remote management.
extern const KeyBox kKeyBoxes[kKeyBoxCount];

using KeyStates = std::array<bool, kKeyBoxCount>; // by position

// A string shorter than seven characters completed with "X".
std::string CompleteKeyString(std::string keys);

class AccessKeyEdit {
  public:
    // stored: the value as stored ("" for none); shown: the string the boxes
    // show ("1" ticked); base: what a write starts from when stored is empty.
    AccessKeyEdit(std::string stored, std::string shown, std::string base);
    AccessKeyEdit() : AccessKeyEdit("", "", "") {}
    const std::string& stored() const { return stored_; }
    // The states the boxes start with.
    KeyStates shownStates() const;
    // The string with the toggled positions set, every other character kept.
    std::string result(const KeyStates& boxes) const;
    // Whether result differs from what is stored (an empty value reads as
    // all "X").
    bool changes(const KeyStates& boxes) const;
    // After a successful write of keys: the boxes now show what was written.
    void wrote(const std::string& keys, const KeyStates& boxes);
    // What a page whose "use the default" flag goes from usedDefault to useDefault
    // writes as its keys at OK, or none: the flag newly set empties a stored
    // string (the resolver reads only the string: the default applies once
    // it is empty); clear, the edited keys when they changed.
    std::optional<std::string> toWrite(bool useDefault, bool usedDefault,
                                       const KeyStates& boxes) const;

  private:
    std::string stored_, shown_, base_;
};

} // namespace helmpanes

#endif
