// The C-boundary helpers: failures and exceptions turned into last-error codes, and the
// hive transaction held by scope.
#include <algorithm>
#include <chrono>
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

// The waits between attempts of a change that met another writer: sized to
// what an attempt took, so that writers over a slow link spread out, and
// bounded; a change that keeps meeting one runs kChangeAttempts times.
TEST(Boundary, RetryWaitsGrowWithTheAttemptsOwnTime) {
    using std::chrono::milliseconds;
    struct Case {
        int n;
        milliseconds took, least, most;
    } cases[] = {
        {1, milliseconds(0), milliseconds(5), milliseconds(15)},
        {1, milliseconds(2000), milliseconds(1000), milliseconds(3000)},
        {3, milliseconds(2000), milliseconds(1000), milliseconds(9000)},
        {9, milliseconds(2000), milliseconds(1000), milliseconds(17000)},
    };
    for (const Case& c : cases) {
        milliseconds low = milliseconds::max(), high = milliseconds::zero();
        for (int i = 0; i < 400; ++i) {
            milliseconds w = mv::changeBackoff(c.n, c.took);
            low = std::min(low, w);
            high = std::max(high, w);
        }
        EXPECT_GE(low, c.least) << c.n << " " << c.took.count();
        EXPECT_LE(high, c.most) << c.n << " " << c.took.count();
        EXPECT_GT(high - low, (c.most - c.least) / 4) << "spread";
    }
    int runs = 0;
    EXPECT_EQ(mv::retryChange([&]() -> LONG {
                  ++runs;
                  return ERROR_TRANSACTIONAL_CONFLICT;
              }),
              ERROR_TRANSACTIONAL_CONFLICT);
    EXPECT_EQ(runs, mv::kChangeAttempts);
}
