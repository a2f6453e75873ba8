// The key boxes' positions and the strings their presses write.
#include "admin/helmpanes/model/access_keys.h"

namespace helmpanes {

// The row order is the order the boxes stand in, and position is the index into the key string;
// the two agree here, with each position from 0 to 6 appearing once.
const KeyBox kKeyBoxes[kKeyBoxCount] = {
    {"1341", "&POP3 Key", 0},        {"1342", "&IMAP4 key", 1},
    {"1351", "&RECEIVE key", 2},     {"1352", "&SMTP AUTH key", 3},
    {"1353", "&FORWARD key", 4},     {"1348", "&EXTERN CONSOLE key", 5},
    {"1349", "SE&T FORWARD key", 6},
};

// Longer strings pass through uncut, so a character past the seven boxes survives; "10" becomes
// "10XXXXX".
std::string CompleteKeyString(std::string keys) {
    if (keys.size() < kKeyBoxCount)
        keys.append(kKeyBoxCount - keys.size(), 'X');
    return keys;
}

AccessKeyEdit::AccessKeyEdit(std::string stored, std::string shown, std::string base)
    : stored_(std::move(stored)), shown_(std::move(shown)), base_(std::move(base)) {}

// Both "0" and "X" read as unticked, as does a position past the end of shown_.
KeyStates AccessKeyEdit::shownStates() const {
    KeyStates states{};
    for (int i = 0; i < kKeyBoxCount; ++i)
        states[static_cast<size_t>(i)] =
            static_cast<size_t>(i) < shown_.size() && shown_[static_cast<size_t>(i)] == '1';
    return states;
}

// A toggle is judged against shown_, not stored_: with stored "1X", shown "11" and only box 1
// cleared, the answer is "10XXXXX".
std::string AccessKeyEdit::result(const KeyStates& boxes) const {
    std::string keys = CompleteKeyString(stored_.empty() ? base_ : stored_);
    const KeyStates shown = shownStates();
    for (size_t i = 0; i < kKeyBoxCount; ++i)
        if (boxes[i] != shown[i])
            keys[i] = boxes[i] ? '1' : '0';
    return keys;
}

bool AccessKeyEdit::changes(const KeyStates& boxes) const {
    return result(boxes) != CompleteKeyString(stored_);
}

// shown_ takes the state of every box, so the next result counts its toggles from here.
void AccessKeyEdit::wrote(const std::string& keys, const KeyStates& boxes) {
    stored_ = keys;
    std::string shown = CompleteKeyString(shown_);
    for (size_t i = 0; i < kKeyBoxCount; ++i)
        shown[i] = boxes[i] ? '1' : '0';
    shown_ = shown;
}

std::optional<std::string> AccessKeyEdit::toWrite(bool useDefault, bool usedDefault,
                                                  const KeyStates& boxes) const {
    if (useDefault)
        return usedDefault || stored_.empty() ? std::nullopt : std::optional<std::string>("");
    if (!changes(boxes))
        return std::nullopt;
    return result(boxes);
}

} // namespace helmpanes
