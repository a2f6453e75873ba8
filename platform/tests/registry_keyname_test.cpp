// The stored name of an open key: the case it was created in, whatever case opened it.
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "testkit/testkit.h"

// Creates a key in mixed case, opens it again through a path in another case and checks that
// MvRegQueryKeyName answers the stored spelling of the last path component. The same calls pin
// down the length protocol, the empty name of a hive's root, and the errors for a null buffer and
// a deleted key.
TEST(HiveKeyName, AnswersTheCreatedCase) {
    mvtest::TempRoot root;
    HKEY created = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Top\\Example.ORG", 0, nullptr, 0,
                                            KEY_ALL_ACCESS, nullptr, &created, nullptr));
    HKEY opened = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyEx(HKEY_LOCAL_MACHINE, "TOP\\example.org", 0, KEY_READ, &opened));
    char name[32];
    DWORD length = sizeof name;
    ASSERT_EQ(ERROR_SUCCESS, MvRegQueryKeyName(opened, name, &length));
    EXPECT_STREQ("Example.ORG", name);
    EXPECT_EQ(11u, length);

    length = 11; // no room for the NUL
    EXPECT_EQ(ERROR_MORE_DATA, MvRegQueryKeyName(opened, name, &length));
    // A refused call answers the buffer size needed, 11 characters plus the NUL; a successful one
    // answers 11.
    EXPECT_EQ(12u, length);
    length = sizeof name;
    ASSERT_EQ(ERROR_SUCCESS, MvRegQueryKeyName(HKEY_LOCAL_MACHINE, name, &length));
    EXPECT_STREQ("", name);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, MvRegQueryKeyName(opened, nullptr, &length));

    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKey(HKEY_LOCAL_MACHINE, "Top\\Example.ORG"));
    length = sizeof name;
    EXPECT_EQ(ERROR_KEY_DELETED, MvRegQueryKeyName(opened, name, &length));
    RegCloseKey(opened);
    RegCloseKey(created);
}
