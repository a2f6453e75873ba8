// Last-error, errno table, exit statuses and the root.
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/disk_full.h"
#include "platform/error_text.h"
#include "platform/root.h"
#include "testkit/testkit.h"
#include "platform/win32.h"

// Checks how error codes are kept per thread, made from errno values, sorted into kinds of disk
// error, turned into exit statuses and put into words. The remaining tests cover the root and
// plug-in folders and zeroed allocation. The two table-driven tests name the errno of a failing
// row through SCOPED_TRACE.
TEST(LastError, IsPerThread) {
    SetLastError(87);
    std::thread other([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(5);
    });
    // Joining first makes sure the other thread has already stored its 5 when this thread looks
    // for its own 87.
    other.join();
    EXPECT_EQ(GetLastError(), 87u);
}

TEST(ErrnoTable, MapsKnownAndUnknown) {
    // The last two rows are the edges: 0 maps to success and not to the fallback, while 99999,
    // which has no row, maps to ERROR_GEN_FAILURE.
    struct Row {
        int err;
        DWORD win32;
    } rows[] = {{ENOENT, ERROR_FILE_NOT_FOUND},
                {EACCES, ERROR_ACCESS_DENIED},
                {EEXIST, ERROR_ALREADY_EXISTS},
                {ENOSPC, ERROR_DISK_FULL},
                {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
                {ECONNRESET, WSAECONNRESET},
                {0, ERROR_SUCCESS},
                {99999, ERROR_GEN_FAILURE}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err);
        EXPECT_EQ(Win32FromErrno(row.err), row.win32);
    }
}

// Only a full file system waits without end; a used-up quota and a file
// past its size limit are told apart from it and from each other.
TEST(DiskFull, EachErrnoHasItsKind) {
    struct Row {
        int err;
        MvDiskErrorKind kind;
    } rows[] = {{ENOSPC, MV_DISK_FULL}, {EDQUOT, MV_DISK_QUOTA}, {EFBIG, MV_DISK_FILE_TOO_LARGE},
                {EIO, MV_DISK_OTHER},   {EACCES, MV_DISK_OTHER}, {EROFS, MV_DISK_OTHER},
                {0, MV_DISK_OTHER}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err);
        // An errno reaches its kind by way of its Win32 code: EDQUOT becomes 1295 and then
        // MV_DISK_QUOTA, for which IsDiskFullErrno must answer FALSE.
        EXPECT_EQ(ClassifyDiskError(Win32FromErrno(row.err)), row.kind);
        EXPECT_EQ(IsDiskFullErrno(row.err), row.kind == MV_DISK_FULL ? TRUE : FALSE);
    }
    // A write that took nothing is set as ERROR_DISK_FULL by the writers.
    EXPECT_EQ(ClassifyDiskError(ERROR_HANDLE_DISK_FULL), MV_DISK_FULL);
    EXPECT_STRNE(MvErrorText(ERROR_FILE_TOO_LARGE), MvErrorText(ERROR_DISK_QUOTA_EXCEEDED));
}

// Linux hands a waiting parent just the low eight bits of an exit status, so a large code cut down
// would mislead: 1060 would show as 36 and 0x12345678 as 120. Expected instead are 212 for the
// first and 255 for the second.
TEST(ExitStatus, SmallCodesPassAndLargeOnesUseTheTable) {
    EXPECT_EQ(MvExitStatus(0), 0);
    EXPECT_EQ(MvExitStatus(87), 87);
    EXPECT_EQ(MvExitStatus(255), 255);
    EXPECT_EQ(MvExitStatus(0x20000002u), 200);
    EXPECT_EQ(MvExitStatus(0x20000003u), 201);
    EXPECT_EQ(MvExitStatus(0x20000006u), 202);
    EXPECT_EQ(MvExitStatus(ERROR_SERVICE_DOES_NOT_EXIST), 212);
    EXPECT_EQ(MvExitStatus(0x12345678u), 255);
}

TEST(Root, FollowsSetRootAndMakesTheRunFolder) {
    mvtest::TempRoot root;
    EXPECT_STREQ(MvGetRoot(), root.path().c_str());
    EXPECT_STREQ(std::getenv("MERVANE_ROOT"), root.path().c_str());
    const char* run = MvGetRunDir();
    // The test must stop here on null, since a std::string cannot be built from a null pointer.
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(std::string(run), root.path() + "/run");
}

TEST(Alloc, ZeroInitAndFree) {
    auto* p = static_cast<unsigned char*>(GlobalAlloc(GPTR, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(p[i], 0);
    EXPECT_EQ(GlobalFree(p), nullptr);
}

TEST(PluginDir, OverrideComesAndGoesWithTheEnvironment) {
    // Copied into a string, so the comparison at the end does not depend on what later calls do to
    // the returned text.
    std::string installed = MvGetPluginDir();
    setenv("MERVANE_PLUGIN_DIR", "/tmp/some/plugins/", 1);
    EXPECT_STREQ(MvGetPluginDir(), "/tmp/some/plugins");
    unsetenv("MERVANE_PLUGIN_DIR");
    EXPECT_EQ(std::string(MvGetPluginDir()), installed) << "no stale override";
}

TEST(ErrorText, KnownCodesHaveWordsAndOthersNone) {
    EXPECT_STREQ(MvErrorText(ERROR_ACCESS_DENIED), "Access is denied.");
    EXPECT_STREQ(MvErrorText(ERROR_DISK_FULL), "There is not enough space on the disk.");
    EXPECT_STREQ(MvErrorText(WSANO_DATA),
                 "The requested name is valid, but no data of the requested type was found.");
    // A code without words answers null, not an empty text, so a caller has to check before
    // printing.
    EXPECT_EQ(MvErrorText(0xE0100001u), nullptr);
    EXPECT_EQ(MvErrorText(7), nullptr);
}
