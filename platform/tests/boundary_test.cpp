// The C-boundary helpers: failures and exceptions turned into last-error codes.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/boundary.h"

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
