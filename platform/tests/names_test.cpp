// The safe-path-component check.
#include <gtest/gtest.h>

#include "platform/names.h"

// Runs the check for a single path component over accepted and refused names, null included, and
// makes sure that neither answer touches the thread's last error.
TEST(SafeComponent, TableOfNames) {
    struct Row {
        const char* name;
        bool safe;
    } rows[] = {
        {"inbox", true},
        {"example.com", true},
        {"a.b-c_d~e", true},
        {"trailing.", true},
        {"mid..dots", true},
        {"\xC3\xA9t\xC3\xA9", true}, // bytes above 0x7F pass
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {"a/b", false},
        {"/abs", false},
        {"trail/", false},
        {"a\\b", false},
        {"..\\up", false},
        {"tab\there", false},
        {"line\nbreak", false},
        {"cr\r", false},
        {"\x01start", false},
        {"del\x7f", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MvIsSafeComponent(row.name) != FALSE, row.safe);
    }
    EXPECT_FALSE(MvIsSafeComponent(nullptr));
}

TEST(SafeComponent, LeavesTheLastErrorAlone) {
    // 1234 is only a marker: after one refused and one accepted name it must still be there, so
    // callers can't learn a reason from the last error.
    SetLastError(1234);
    EXPECT_FALSE(MvIsSafeComponent(".."));
    EXPECT_TRUE(MvIsSafeComponent("ok"));
    EXPECT_EQ(GetLastError(), 1234u);
}
