// The folder sync that the threads of a process share: who waits for which
// sync, failures, folders replaced under a kept descriptor, descriptors kept.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "postkit_spool.h"
#include "support/postkit/spool_internal.h"

namespace {

using namespace std::chrono_literals;

// What the hook saw and what it lets through. Rounds are numbered from 1 in
// the order they start; a round waits in the hook until `allowed` reaches
// its number when `holding` is set, and fails with `failures[round]` if set.
struct Rounds {
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    int started = 0;
    int allowed = 0;
    std::atomic<int> finished{0};
    std::vector<int> failures = std::vector<int>(64, 0);
    ino_t lastInode = 0;

    // Waits (10 s at most) until ready() holds under the lock.
    template <class Ready> bool waitFor(Ready ready) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 10s, ready);
    }
    void allow(int round) {
        std::lock_guard<std::mutex> hold(lock);
        allowed = round;
        changed.notify_all();
    }
};

Rounds* rounds = nullptr;

int countingSync(const char*, int fd) {
    std::unique_lock<std::mutex> hold(rounds->lock);
    int round = ++rounds->started;
    struct stat st;
    if (::fstat(fd, &st) == 0)
        rounds->lastInode = st.st_ino;
    rounds->changed.notify_all();
    rounds->changed.wait(hold, [&] { return !rounds->holding || rounds->allowed >= round; });
    int failure = round < static_cast<int>(rounds->failures.size()) ? rounds->failures[round] : 0;
    hold.unlock();
    int rc = failure != 0 ? failure : (::fsync(fd) == 0 ? 0 : errno);
    rounds->finished.fetch_add(1);
    return rc;
}

// Waits (10 s at most) until n callers are inside the sync of folder.
bool callersReach(const std::string& folder, int n) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(1ms))
        if (postkit::folderSyncCallers(folder.c_str()) == n)
            return true;
    return false;
}

// One call on its own thread, with its result and last error.
struct Call {
    std::atomic<bool> done{false};
    BOOL ok = FALSE;
    DWORD error = 0;
    std::thread thread;

    explicit Call(const std::string& folder)
        : thread([this, folder] {
              ok = SpoolSyncDirectory(folder.c_str());
              error = ok ? 0 : GetLastError();
              done = true;
          }) {}
    ~Call() {
        if (thread.joinable())
            thread.join();
    }
    void join() { thread.join(); }
};

class SpoolSync : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = mvtest::makeTempDir();
        folder_ = dir_ + "/incoming";
        ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
        rounds = &rounds_;
        postkit::setFolderSyncHook(countingSync);
    }
    void TearDown() override {
        postkit::setFolderSyncHook(nullptr);
        rounds = nullptr;
        mvtest::removeTree(dir_);
    }

    Rounds rounds_;
    std::string dir_;
    std::string folder_;
};

TEST_F(SpoolSync, ManyThreadsEachReturnAfterASyncThatBeganAfterTheirCall) {
    constexpr int kThreads = 16, kCalls = 40;
    std::atomic<int> failures{0}, early{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // One folder, spelt two ways: its rounds run one after another.
            std::string folder = t % 2 == 0 ? folder_ : folder_ + "/";
            for (int i = 0; i < kCalls; ++i) {
                int startedBefore;
                {
                    std::lock_guard<std::mutex> hold(rounds_.lock);
                    startedBefore = rounds_.started;
                }
                if (!SpoolSyncDirectory(folder.c_str()))
                    ++failures;
                // The rounds end in the order they began.
                if (rounds_.finished.load() < startedBefore + 1)
                    ++early;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(early.load(), 0) << "a call returned before any sync begun after it ended";
}

TEST_F(SpoolSync, CallersDuringASyncShareTheNextAndItsFailure) {
    rounds_.holding = true;
    rounds_.failures[2] = EIO;
    Call first(folder_);
    ASSERT_TRUE(rounds_.waitFor([&] { return rounds_.started == 1; }));

    // Round 1 began before these two called: it must not answer them.
    Call second(folder_), third(folder_);
    ASSERT_TRUE(callersReach(folder_, 3));
    rounds_.allow(1);
    first.join();
    EXPECT_TRUE(first.ok);
    ASSERT_TRUE(rounds_.waitFor([&] { return rounds_.started == 2; }));
    EXPECT_FALSE(second.done.load());
    EXPECT_FALSE(third.done.load());

    // A caller arriving during round 2 waits for round 3.
    Call fourth(folder_);
    ASSERT_TRUE(callersReach(folder_, 3));
    rounds_.allow(2);
    second.join();
    third.join();
    EXPECT_FALSE(second.ok);
    EXPECT_FALSE(third.ok);
    EXPECT_EQ(second.error, static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(third.error, static_cast<DWORD>(ERROR_GEN_FAILURE));

    ASSERT_TRUE(rounds_.waitFor([&] { return rounds_.started == 3; }));
    EXPECT_FALSE(fourth.done.load());
    rounds_.allow(3);
    fourth.join();
    EXPECT_TRUE(fourth.ok) << "the failed descriptor is replaced";
    EXPECT_EQ(rounds_.started, 3) << "the second and third caller shared one sync";
}

TEST_F(SpoolSync, FolderGoneOrReplacedIsNotSyncedThroughTheOldDescriptor) {
    ASSERT_TRUE(SpoolSyncDirectory(folder_.c_str()));
    std::string moved = dir_ + "/moved";
    ASSERT_EQ(::rename(folder_.c_str(), moved.c_str()), 0);
    EXPECT_FALSE(SpoolSyncDirectory(folder_.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_TRUE(SpoolSyncDirectory(folder_.c_str()));
    struct stat st;
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(rounds_.lastInode, st.st_ino) << "the new folder is the one synced";

    struct Case {
        std::string path;
        DWORD error;
    } cases[] = {{dir_ + "/none", ERROR_FILE_NOT_FOUND},
                 {dir_ + "/none/deeper", ERROR_FILE_NOT_FOUND},
                 {dir_ + "/file", ERROR_PATH_NOT_FOUND}};
    mvtest::writeFile(dir_ + "/file", "x");
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(SpoolSyncDirectory(c.path.c_str())) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    EXPECT_TRUE(SpoolSyncDirectory(nullptr)) << "the current folder";
    EXPECT_TRUE(SpoolSyncDirectory(""));
}

int openDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr)
            ++count;
        ::closedir(dir);
    }
    return count;
}

TEST_F(SpoolSync, IdleFoldersKeepABoundedNumberOfDescriptors) {
    std::vector<std::string> folders;
    for (int i = 0; i < 200; ++i) {
        folders.push_back(dir_ + "/f" + std::to_string(i));
        ASSERT_EQ(::mkdir(folders.back().c_str(), 0700), 0);
    }
    int before = openDescriptors();
    for (int pass = 0; pass < 2; ++pass)
        for (const std::string& folder : folders)
            ASSERT_TRUE(SpoolSyncDirectory(folder.c_str())) << folder;
    EXPECT_LE(openDescriptors() - before, 64);
}

} // namespace
