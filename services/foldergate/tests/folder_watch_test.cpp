// The folder watcher: which changes of a directory fire a watch, and cancelling.
#include "services/foldergate/folder_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the callbacks of one watch.
struct Counter {
    // Guards Count. The test thread blocks in waitFor while the watch's callback calls bump, so
    // the two run on different threads.
    std::mutex Lock;
    std::condition_variable Changed;
    int Count = 0;
    void bump() {
        std::lock_guard guard(Lock);
        ++Count;
        Changed.notify_all();
    }
    // Waits (bounded) for at least n callbacks; answers the count then.
    int waitFor(int n) {
        std::unique_lock guard(Lock);
        // The predicate is checked before sleeping, so waitFor(0) returns at once and serves as a
        // locked read of Count. After five seconds the wait gives up and the result can be below
        // n, so callers must compare it.
        Changed.wait_for(guard, 5s, [&] { return Count >= n; });
        return Count;
    }
};

// A failed ASSERT here returns from touch only; the calling test is marked failed but runs on.
void touch(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
}

struct WatchCase {
    const char* Name;
    // A plain function pointer, so the lambdas in the table cannot capture and get both
    // directories as arguments.
    void (*Act)(const std::string& folder, const std::string& outside);
    bool Fires;
};

const WatchCase kCases[] = {
    {"rename in",
     [](const std::string& f, const std::string& o) {
         touch(o + "/new.msg");
         fs::rename(o + "/new.msg", f + "/00000001.MSG");
     },
     true},
    {"create lower case", [](const std::string& f, const std::string&) { touch(f + "/a.msg"); },
     true},
    {"remove", [](const std::string& f, const std::string&) { fs::remove(f + "/old.msg"); }, true},
    {"rename out",
     [](const std::string& f, const std::string& o) { fs::rename(f + "/old.msg", o + "/old.msg"); },
     true},
    {"other name", [](const std::string& f, const std::string&) { touch(f + "/folder.imp"); },
     false},
    {"directory named .msg",
     [](const std::string& f, const std::string&) { fs::create_directory(f + "/sub.msg"); }, false},
    {"file in a subfolder",
     [](const std::string& f, const std::string&) { touch(f + "/sub/inner.msg"); }, false},
};

// A case that must not fire is followed by a marker message renamed in: the
// first callback must then already see the marker.
TEST(FolderWatch, FiresOnMessageNamesOfTheDirectoryOnly) {
    for (const WatchCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        std::string folder = mvtest::makeTempDir();
        std::string outside = mvtest::makeTempDir();
        // The subfolder and old.msg are made before the watch starts, so that their creation is
        // not taken for the case's own change.
        fs::create_directory(folder + "/sub");
        touch(folder + "/old.msg");
        Counter counter;
        std::atomic<int> early{0};
        // The callback holds references to this iteration's locals, so the watch must be cancelled
        // before they go out of scope.
        foldergate::FolderWatch* watch = foldergate::WatchFolder(folder, [&] {
            if (!fs::exists(folder + "/marker.msg"))
                ++early;
            counter.bump();
        });
        ASSERT_NE(watch, nullptr);
        c.Act(folder, outside);
        if (!c.Fires) {
            touch(outside + "/marker.msg");
            // Written outside and renamed in, the marker appears under its name in one step,
            // already complete.
            fs::rename(outside + "/marker.msg", folder + "/marker.msg");
        }
        // At least one, not exactly one: a single touch creates, writes and closes, which may be
        // reported more than once.
        EXPECT_GE(counter.waitFor(1), 1);
        // Cancelled before the cleanup, whose removal of message files would otherwise count as
        // changes too.
        foldergate::CancelFolderWatch(watch);
        if (!c.Fires) {
            EXPECT_EQ(early.load(), 0);
        }
        fs::remove_all(folder);
        fs::remove_all(outside);
    }
}

TEST(FolderWatch, SeveralWatchesOfOneFolderAndCancelling) {
    std::string folder = mvtest::makeTempDir();
    std::string other = mvtest::makeTempDir();
    Counter first, second, elsewhere;
    foldergate::FolderWatch* a = foldergate::WatchFolder(folder, [&] { first.bump(); });
    foldergate::FolderWatch* b = foldergate::WatchFolder(folder, [&] { second.bump(); });
    foldergate::FolderWatch* c = foldergate::WatchFolder(other, [&] { elsewhere.bump(); });
    ASSERT_TRUE(a && b && c);
    touch(folder + "/1.msg");
    EXPECT_GE(first.waitFor(1), 1);
    EXPECT_GE(second.waitFor(1), 1);
    // Cancelling one keeps the other: the kernel watch is shared.
    foldergate::CancelFolderWatch(a);
    // Baseline taken after the cancel; the equality check at the end shows that no callback came
    // later.
    int firstAtCancel = first.waitFor(0);
    int secondBefore = second.waitFor(0);
    touch(folder + "/2.msg");
    // Relative to the earlier count, since 1.msg may have fired more than once: with 2 before,
    // this waits for 3.
    EXPECT_GT(second.waitFor(secondBefore + 1), secondBefore);
    foldergate::CancelFolderWatch(b);
    int secondAtCancel = second.waitFor(0);
    touch(folder + "/3.msg");
    touch(other + "/1.msg"); // queued after folder's events
    // Acts as a barrier: without this wait the equality checks below could pass merely because a
    // stray callback for 3.msg had not run yet.
    EXPECT_GE(elsewhere.waitFor(1), 1);
    foldergate::CancelFolderWatch(c);
    EXPECT_EQ(first.waitFor(0), firstAtCancel);
    EXPECT_EQ(second.waitFor(0), secondAtCancel);
    EXPECT_EQ(foldergate::WatchFolder(folder + "/missing", [] {}), nullptr);
    fs::remove_all(folder);
    fs::remove_all(other);
}

// A directory's removal fires its watch (the folder's sessions then rescan).
TEST(FolderWatch, RemovingTheDirectoryFires) {
    std::string folder = mvtest::makeTempDir();
    Counter counter;
    foldergate::FolderWatch* watch = foldergate::WatchFolder(folder, [&] { counter.bump(); });
    ASSERT_NE(watch, nullptr);
    // The directory is empty, so no message name changes and only its own removal can fire the
    // watch.
    fs::remove_all(folder);
    EXPECT_GE(counter.waitFor(1), 1);
    // The watch is still cancelled by its owner after its directory is gone.
    foldergate::CancelFolderWatch(watch);
}

} // namespace
