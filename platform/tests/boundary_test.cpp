// The C-boundary helpers: failures and exceptions turned into last-error codes, and the
// hive transaction held by scope.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/boundary.h"
#include "testkit/testkit.h"

TEST(Boundary, GuardTurnsExceptionsIntoFailures) {
    SetLastError(0);
    EXPECT_EQ(mv::guard<BOOL>(FALSE, []() -> BOOL { throw std::bad_alloc(); }), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

    SetLastError(0);
    EXPECT_EQ(mv::guard<int*>(nullptr, []() -> int* { throw std::runtime_error("x"); }), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));

    // A body that answers keeps its answer and its own last error.
    SetLastError(0);
    EXPECT_EQ(mv::guard<BOOL>(FALSE, [] { return mv::fail(ERROR_FILE_NOT_FOUND); }), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(mv::guard<BOOL>(FALSE, []() -> BOOL { return TRUE; }), TRUE);
}

namespace {

LONG setDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof value);
}

bool has(HKEY key, const char* name) {
    DWORD size = 0;
    return RegQueryValueEx(key, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

} // namespace

TEST(Boundary, HiveTransactionRollsBackUnlessCommittedAndSnapshotsKeepTheOuterOne) {
    mvtest::TempRoot root;
    mv::RegKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Tellane\\Mervane", 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), nullptr),
              ERROR_SUCCESS);
    {
        mv::HiveTransaction dropped(key.get());
        ASSERT_EQ(dropped.begin(), ERROR_SUCCESS);
        ASSERT_EQ(setDword(key.get(), "Dropped", 1), ERROR_SUCCESS);
    }
    EXPECT_FALSE(has(key.get(), "Dropped"));
    {
        mv::HiveTransaction kept(key.get());
        ASSERT_EQ(kept.begin(), ERROR_SUCCESS);
        ASSERT_EQ(setDword(key.get(), "Kept", 1), ERROR_SUCCESS);
        EXPECT_EQ(kept.commit(), ERROR_SUCCESS);
    }
    EXPECT_TRUE(has(key.get(), "Kept"));
    // A snapshot read inside a change ends without aborting the change; a
    // plain inner transaction left uncommitted aborts it.
    for (bool snapshot : {true, false}) {
        SCOPED_TRACE(snapshot ? "snapshot" : "inner change");
        mv::HiveTransaction outer(key.get());
        ASSERT_EQ(outer.begin(), ERROR_SUCCESS);
        ASSERT_EQ(setDword(key.get(), "Outer", snapshot ? 1 : 2), ERROR_SUCCESS);
        {
            mv::HiveTransaction inner(key.get());
            ASSERT_EQ(snapshot ? inner.beginSnapshot() : inner.begin(), ERROR_SUCCESS);
            EXPECT_TRUE(has(key.get(), "Outer"));
        }
        EXPECT_EQ(outer.commit(), snapshot ? ERROR_SUCCESS : ERROR_OPERATION_ABORTED);
        EXPECT_TRUE(has(key.get(), "Outer")); // the snapshot pass wrote it
    }
}

// A change commits what its body wrote only when the body answers success; a
// refusal answers its code and, inside a caller's change, leaves that one whole.
TEST(Boundary, ChangeInCommitsOnSuccessAndRefusalKeepsTheOuterChange) {
    mvtest::TempRoot root;
    mv::RegKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Tellane\\Mervane", 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(mv::changeIn(key.get(),
                           [&](mv::HiveTransaction&) { return setDword(key.get(), "Made", 1); }),
              ERROR_SUCCESS);
    EXPECT_TRUE(has(key.get(), "Made"));
    EXPECT_EQ(mv::changeIn(key.get(),
                           [&](mv::HiveTransaction&) -> LONG {
                               setDword(key.get(), "Failed", 1);
                               return ERROR_ALREADY_EXISTS;
                           }),
              ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(has(key.get(), "Failed"));

    mv::HiveTransaction outer(key.get());
    ASSERT_EQ(outer.begin(), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key.get(), "Outer", 1), ERROR_SUCCESS);
    EXPECT_EQ(mv::changeIn(key.get(),
                           [&](mv::HiveTransaction& transaction) {
                               return transaction.refuse(ERROR_ALREADY_EXISTS);
                           }),
              ERROR_ALREADY_EXISTS);
    EXPECT_EQ(outer.commit(), ERROR_SUCCESS);
    EXPECT_TRUE(has(key.get(), "Outer"));
}
