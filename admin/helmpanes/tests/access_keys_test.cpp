// The strings the access-key boxes write: only toggled positions change.
#include <gtest/gtest.h>

#include "admin/helmpanes/model/access_keys.h"

namespace {

using helmpanes::AccessKeyEdit;
using helmpanes::KeyStates;

// The boxes as shown, with the positions in flip toggled.
KeyStates toggled(const AccessKeyEdit& keys, std::initializer_list<int> flip) {
    KeyStates states = keys.shownStates();
    // A position listed twice would flip back, and one beyond the end of KeyStates would index out
    // of range.
    for (int position : flip)
        states[static_cast<size_t>(position)] = !states[static_cast<size_t>(position)];
    return states;
}

// Unset positions are stored as X and must survive. In the first case box 0 goes from 1 to 0,
// giving "0X0XXXXX". With nothing stored and box 2 toggled, the result is "XX0XXXX": seven
// characters, since position 7 has no box. The domain taking the server's keys counts as changed
// without a toggle, because its base differs from its empty string.
TEST(AccessKeyEdit, OnlyToggledPositionsAreWritten) {
    struct Case {
        const char* what;
        const char* stored;
        const char* shown;
        const char* base;
        std::initializer_list<int> flip;
        bool changes;
        const char* result;
    } cases[] = {
        {"mailbox: inherited keys stay inherited",
         "1X0XXXXX",
         "11011110",
         "",
         {0},
         true,
         "0X0XXXXX"},
        {"mailbox: a look writes nothing", "1X0XXXXX", "11011110", "", {}, false, "1X0XXXXX"},
        {"mailbox without keys of its own", "", "11111110", "", {2}, true, "XX0XXXX"},
        {"server default from the table",
         "11111110",
         "11111110",
         "11111110",
         {6},
         true,
         "11111100"},
        {"server: untouched", "11111110", "11111110", "11111110", {}, false, "11111110"},
        {"short string completed with X", "11", "11", "11", {5}, true, "11XXX1X"},
        {"domain taking its own keys from the server's",
         "",
         "11111110",
         "11111110",
         {},
         true,
         "11111110"},
        {"domain: position 7 kept", "0000000X", "0000000X", "11111110", {0, 1}, true, "1100000X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AccessKeyEdit keys(c.stored, c.shown, c.base);
        KeyStates states = toggled(keys, c.flip);
        EXPECT_EQ(keys.changes(states), c.changes);
        // The result is checked for unchanged cases as well, where it must equal the stored
        // string.
        EXPECT_EQ(keys.result(states), c.result);
    }
}

TEST(AccessKeyEdit, NoAccessKeepsPositionSevenAndLaterPressesStartFromTheWrite) {
    AccessKeyEdit keys("11111111", "11111111", "11111111");
    // Value-initialised, so every box is off; the 1 at position 7 still comes through in the
    // result.
    KeyStates none{};
    EXPECT_EQ(keys.result(none), "00000001");
    // wrote makes this string and these states the new starting point, which is why the same
    // states no longer count as a change.
    keys.wrote(keys.result(none), none);
    EXPECT_FALSE(keys.changes(none));
    KeyStates pop = none;
    pop[0] = true;
    EXPECT_EQ(keys.result(pop), "10000001");
}

// toWrite has three answers: no value means leave the registry alone, an empty string means drop
// the stored keys, and anything else is the new string. Toggling box 2 of "11000000" gives
// "11100000".
TEST(AccessKeyEdit, TheDefaultFlagDecidesWhatIsWritten) {
    AccessKeyEdit stored("11000000", "11000000", "00000000");
    AccessKeyEdit none("", "11000000", "11000000");
    struct Case {
        const AccessKeyEdit* keys;
        bool useDefault, usedDefault;
        std::initializer_list<int> flip;
        std::optional<std::string> written;
    } const cases[] = {
        {&stored, true, false, {}, ""},           // newly set: the string goes
        {&stored, true, true, {0}, std::nullopt}, // still set: boxes ignored
        {&none, true, false, {}, std::nullopt},   // nothing stored to empty
        {&stored, false, true, {}, std::nullopt}, // cleared, boxes unchanged
        {&stored, false, false, {2}, "11100000"}, // a toggled box
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.keys->toWrite(c.useDefault, c.usedDefault, toggled(*c.keys, c.flip)), c.written)
            << c.useDefault << c.usedDefault;
}

} // namespace
