// Counter registration in the hive, the name-list editing, and the shared counter block.
#include "services/framework/perf_counters.h"

#include "mervane.h"
#include "platform/registry.h"
#include "testkit/testkit.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <cstring>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Ends each part with a null but adds no final one: multi({"2", "A"}) is four bytes. Callers that
// need a complete list append another null themselves.
std::string multi(std::initializer_list<const char*> parts) {
    std::string out;
    for (const char* p : parts)
        out.append(p).push_back('\0');
    return out;
}

// Gives 0xFFFFFFFF when the key or the value is missing, which lets a test check for absence with
// the same call.
DWORD dword(const std::string& path, const char* name) {
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof value;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0xFFFFFFFF;
    LONG rc = RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? value : 0xFFFFFFFF;
}

// The list's strings with their terminators, without the list's final one.
std::string list(const char* value) {
    HKEY key = nullptr;
    // Zero-filled, so a value that could not be read comes out as an empty list.
    std::string data(65536, '\0');
    DWORD size = static_cast<DWORD>(data.size());
    RegOpenKeyEx(HKEY_LOCAL_MACHINE, PERFLIB_KEY "\\009", 0, KEY_READ, &key);
    RegQueryValueEx(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size);
    RegCloseKey(key);
    // The count leaves out the list's final null, so the result compares directly with what
    // multi() builds.
    return data.substr(0, CountMultiStringChars(data.c_str()));
}

const std::string kBaseCounters = multi({"1", "1847", "2", "System"});
const std::string kBaseHelps = multi({"3", "The System object"});

class PerfRegistration : public ::testing::Test {
  protected:
    // Seeds the hive as if other counters were registered already: the last ids are 1846 and 1847,
    // and both name lists have entries that registration and removal must leave in place.
    void SetUp() override {
        HKEY perflib = nullptr, language = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, PERFLIB_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &perflib, nullptr),
                  ERROR_SUCCESS);
        DWORD lastCounter = 1846, lastHelp = 1847;
        RegSetValueEx(perflib, "Last Counter", 0, REG_DWORD,
                      reinterpret_cast<const BYTE*>(&lastCounter), 4);
        RegSetValueEx(perflib, "Last Help", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&lastHelp),
                      4);
        RegCreateKeyEx(perflib, "009", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &language, nullptr);
        // The extra null closes the list, as a REG_MULTI_SZ value needs. The sizes written below
        // include it.
        std::string counters = kBaseCounters + '\0', helps = kBaseHelps + '\0';
        RegSetValueEx(language, "Counter", 0, REG_MULTI_SZ,
                      reinterpret_cast<const BYTE*>(counters.data()),
                      static_cast<DWORD>(counters.size()));
        RegSetValueEx(language, "Help", 0, REG_MULTI_SZ,
                      reinterpret_cast<const BYTE*>(helps.data()),
                      static_cast<DWORD>(helps.size()));
        RegCloseKey(language);
        RegCloseKey(perflib);
    }
    // As a member it is built before SetUp creates the keys, and it lasts until the test is over.
    mvtest::TempRoot root;
    const std::string perfKey = std::string(MV_SERVICES_KEY) + "\\Frametest\\Performance";
};

TEST_F(PerfRegistration, AssignsIdsAfterTheLastOnesAndRecordsTheEntryPoints) {
    ASSERT_TRUE(CreatePerfRegEntries("Frametest", "009"));
    // Names and helps take alternate numbers, so ids go up by two. The service and its six
    // counters need seven of each: 1848 to 1860 for names, 1849 to 1861 for helps.
    EXPECT_EQ(dword(perfKey, "First Counter"), 1848u);
    EXPECT_EQ(dword(perfKey, "First Help"), 1849u);
    EXPECT_EQ(dword(perfKey, "Last Counter"), 1860u);
    EXPECT_EQ(dword(perfKey, "Last Help"), 1861u);
    EXPECT_EQ(dword(PERFLIB_KEY, "Last Counter"), 1860u);
    EXPECT_EQ(dword(PERFLIB_KEY, "Last Help"), 1861u);
    EXPECT_EQ(list("Counter"),
              kBaseCounters + multi({"1848", "Frametest", "1850", "Total A", "1852", "Total B",
                                     "1854", "Active C", "1856", "Bytes D/Sec", "1858", "Delayed E",
                                     "1860", "Total F"}));
    // Only the first help and the id after it are compared; the later help texts are left open.
    std::string helpStart = multi({"1849", "Mervane Framework Test Service", "1851"});
    EXPECT_EQ(list("Help").substr(kBaseHelps.size(), helpStart.size()), helpStart);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, perfKey.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    char text[64];
    DWORD size = sizeof text;
    ASSERT_EQ(RegQueryValueEx(key, "Open", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(text, "OpenFrametestPerformanceData");
    // The query replaced size with the length it read, so it has to be reset to the buffer's full
    // size before the next one.
    size = sizeof text;
    RegQueryValueEx(key, "Library", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    EXPECT_STREQ(text, "Meterkit.DLL");
    RegCloseKey(key);
}

TEST_F(PerfRegistration, RemovalGivesTheLastIdsBackOnlyWhenNothingCameAfter) {
    ASSERT_TRUE(CreatePerfRegEntries("Frametest", "009"));
    ASSERT_TRUE(RemovePerfRegEntries("Frametest", "009"));
    EXPECT_EQ(dword(PERFLIB_KEY, "Last Counter"), 1846u);
    EXPECT_EQ(dword(PERFLIB_KEY, "Last Help"), 1847u);
    EXPECT_EQ(list("Counter"), kBaseCounters);
    EXPECT_EQ(list("Help"), kBaseHelps);
    // Removal also takes the ids out of the service's own Performance key.
    EXPECT_EQ(dword(perfKey, "First Counter"), 0xFFFFFFFFu);

    ASSERT_TRUE(CreatePerfRegEntries("Frametest", "009"));
    // Frametest gets 1848 to 1860 again, and Other follows with 1862 to 1874. Removing Frametest
    // now leaves a gap, because moving the last id back would hand out Other's numbers again.
    ASSERT_TRUE(CreatePerfRegEntries("Other", "009"));
    ASSERT_TRUE(RemovePerfRegEntries("Frametest", "009"));
    EXPECT_EQ(dword(PERFLIB_KEY, "Last Counter"), 1874u);
    EXPECT_EQ(dword(PERFLIB_KEY, "Last Help"), 1875u);
    std::string counters = list("Counter");
    // This entry is Other's, although it reads Frametest: the displayed name does not come from
    // the service name passed in.
    std::string expected = kBaseCounters + multi({"1862", "Frametest"});
    EXPECT_EQ(counters.substr(0, expected.size()), expected);
    EXPECT_EQ(counters.find("1848"), std::string::npos);
}

// Without the fixture there is no Perflib key to start from. Names then begin at 4 and end at 4 +
// 6 * 2 = 16, helps run from 5 to 17, and removal takes the last counter back to 2.
TEST(PerfRegistrationFresh, AFreshHiveGetsAPerflibKey) {
    mvtest::TempRoot root;
    ASSERT_TRUE(CreatePerfRegEntries("Frametest", "009"));
    EXPECT_EQ(dword(std::string(MV_SERVICES_KEY) + "\\Frametest\\Performance", "First Counter"),
              4u);
    EXPECT_EQ(dword(PERFLIB_KEY, "Last Help"), 17u);
    EXPECT_TRUE(RemovePerfRegEntries("Frametest", "009"));
    EXPECT_EQ(dword(PERFLIB_KEY, "Last Counter"), 2u);
}

TEST(CounterNames, RemoveCutsInclusiveRangesAndRefusesUnknownIds) {
    // Carries its final null because the functions under test need a complete list. The refused
    // cases below cut it off again, since the counted length does not include it.
    const std::string original = multi({"2", "A", "4", "B", "6", "C", "8", "D"}) + '\0';
    struct Case {
        DWORD first, last;
        BOOL ok;
        std::string left;
    } cases[] = {
        {4, 6, TRUE, multi({"2", "A", "8", "D"})},
        {2, 8, TRUE, ""},
        {8, 8, TRUE, multi({"2", "A", "4", "B", "6", "C"})},
        {4, 5, FALSE, original.substr(0, original.size() - 1)}, // 5 is not an id
        {3, 6, FALSE, original.substr(0, original.size() - 1)},
        {6, 4, FALSE, original.substr(0, original.size() - 1)},
    };
    for (const Case& c : cases) {
        // Removal edits the list in place, so each case works on a fresh copy.
        std::string buffer = original;
        EXPECT_EQ(RemoveCounterNames(buffer.data(), c.first, c.last), c.ok)
            << c.first << "-" << c.last;
        EXPECT_EQ(buffer.substr(0, CountMultiStringChars(buffer.c_str())), c.left)
            << c.first << "-" << c.last;
    }
    char out[32] = {};
    // "1850" and "Total" with a null each are 5 + 6 = 11 characters, so this buffer fits exactly.
    EXPECT_EQ(AppendCounterName(out, 11, 1850, "Total"), 11u);
    EXPECT_EQ(std::string(out, 11), multi({"1850", "Total"}));
    // One short: nothing written, and no cut pair.
    char small[10];
    // With a known filler a single written byte would show up in the comparison below.
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(AppendCounterName(small, sizeof small, 1850, "Total"), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(std::string(small, sizeof small), std::string(10, 'x'));
    EXPECT_EQ(CountMultiStringChars(""), 0u);
}

TEST(CounterBlock, ProcessesShareOneBlockReadableByOthersOnly) {
    mvtest::TempRoot root;
    HANDLE mapping = INVALID_HANDLE_VALUE;
    auto* view = static_cast<DWORD*>(CreateSharedArea(&mapping, "Frametest_COUNTER_BLOCK"));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[1], 0u) << "a new block is zero-filled";

    // The child opens the block by name and writes to it. It leaves with _exit, so no destructor
    // runs there and the parent's TempRoot is not torn down by the copy.
    pid_t child = fork();
    if (child == 0) {
        HANDLE m = INVALID_HANDLE_VALUE;
        auto* v = static_cast<DWORD*>(CreateSharedArea(&m, "Frametest_COUNTER_BLOCK"));
        if (v != nullptr)
            v[1] = 4242;
        _exit(v != nullptr ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(view[1], 4242u);

    struct stat st {};
    // On Linux, shared memory objects appear as files under /dev/shm, and the object's name
    // already begins with the slash.
    std::string path = "/dev/shm" + SharedAreaObjectName("Frametest_COUNTER_BLOCK");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The owner may write the block, other users may only read it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(COUNTER_BLOCK_SIZE));

    // Another root has blocks of its own.
    {
        mvtest::TempRoot other;
        // "/dev/shm" is eight characters long, so the rest of path is the object name under the
        // first root.
        EXPECT_NE(SharedAreaObjectName("Frametest_COUNTER_BLOCK"), path.substr(8));
    }

    // A valid mapping is only mapped again.
    LPVOID again = CreateSharedArea(&mapping, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(static_cast<DWORD*>(again)[1], 4242u);
    // This second view is unmapped by hand, because the release below is given only the first one.
    munmap(again, COUNTER_BLOCK_SIZE);

    LPVOID v = view;
    ReleaseSharedArea(&mapping, &v);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(mapping, INVALID_HANDLE_VALUE);
    EXPECT_NE(stat(path.c_str(), &st), 0) << "the last holder's release removes the name";
}

// A block lives while a process holds it: whoever lets go last removes it,
// the creator or not, and one left by a holder that died goes with the next
// holder's release.
TEST(CounterBlock, TheLastHolderRemovesTheBlock) {
    mvtest::TempRoot root;
    const char kName[] = "Holdtest_COUNTER_BLOCK";
    std::string path = "/dev/shm" + SharedAreaObjectName(kName);
    // Asks the file system anew on each call, so it can be used before and after a release.
    auto exists = [&] {
        struct stat st {};
        return stat(path.c_str(), &st) == 0;
    };
    HANDLE service = INVALID_HANDLE_VALUE, reader = INVALID_HANDLE_VALUE;
    LPVOID serviceView = CreateSharedArea(&service, kName);
    LPVOID readerView = CreateSharedArea(&reader, kName);
    ASSERT_NE(serviceView, nullptr);
    ASSERT_NE(readerView, nullptr);
    // Both handles belong to one process, yet they must reach the same memory: what goes in
    // through one view is read through the other.
    static_cast<DWORD*>(serviceView)[1] = 7;
    EXPECT_EQ(static_cast<DWORD*>(readerView)[1], 7u);
    ReleaseSharedArea(&service, &serviceView);
    EXPECT_TRUE(exists()) << "the reader still holds it";
    ReleaseSharedArea(&reader, &readerView);
    EXPECT_FALSE(exists()) << "the reader let go last";

    // A holder killed before its release leaves the block; the next one's goes.
    pid_t child = fork();
    // Exiting without ReleaseSharedArea stands in for a killed holder: the kernel drops its
    // mapping and descriptors, but the name stays behind.
    if (child == 0) {
        HANDLE m = INVALID_HANDLE_VALUE;
        _exit(CreateSharedArea(&m, kName) != nullptr ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(exists());
    HANDLE next = INVALID_HANDLE_VALUE;
    LPVOID nextView = CreateSharedArea(&next, kName);
    ASSERT_NE(nextView, nullptr);
    ReleaseSharedArea(&next, &nextView);
    EXPECT_FALSE(exists());

    // Holders coming and going on many threads: at the end nothing is left,
    // and while one holds, the name is its block.
    std::vector<std::thread> threads;
    // The threads only count their failures, and the expectation is checked once they have been
    // joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Eight threads make 1600 rounds of taking and releasing one name, so a release often
            // meets another thread's start.
            for (int i = 0; i < 200; ++i) {
                HANDLE m = INVALID_HANDLE_VALUE;
                LPVOID v = CreateSharedArea(&m, kName);
                struct stat held {};
                // The name must exist while this thread holds the block. It would be missing if
                // another thread's release had removed it just as this one took hold.
                if (v == nullptr || stat(path.c_str(), &held) != 0)
                    ++failures;
                ReleaseSharedArea(&m, &v);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(exists());
}

// Any local user may open a block (it is readable by all) or make an object
// of its name first, and lock either. A service's start never waits on such
// a lock: a stray lock on our own block costs the block its name, another
// user's object is refused at once and left alone.
TEST(CounterBlock, AnotherUsersLockOrObjectNeverHoldsUpTheStart) {
    // Only root can switch the child below to another user id.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    mvtest::TempRoot root;
    const char kName[] = "Lockedtest_COUNTER_BLOCK";
    const std::string objectName = SharedAreaObjectName(kName);
    struct Case {
        const char* what;
        bool ownBlock;  // the name is a block a crashed run of ours left
        DWORD expected; // 0: a block is made
    } cases[] = {
        {"a crashed run's block, locked by another user", true, 0},
        {"another user's object of the name, locked", false, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without an object of this name, even if an earlier run was cut short.
        shm_unlink(objectName.c_str());
        if (c.ownBlock) {
            int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            // The leftover gets the full block size and is then closed, so it looks like a block
            // that nobody holds.
            ASSERT_EQ(ftruncate(fd, COUNTER_BLOCK_SIZE), 0);
            close(fd);
        }
        // The squatter writes one byte once it has the lock. Waiting for it makes sure the service
        // starts against a lock that is really held.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t squatter = fork();
        if (squatter == 0) {
            // The group goes first: after setuid the process is no longer root and could not
            // change it.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(1);
            // Our own block is only readable for this user, but flock needs no write access for an
            // exclusive lock. In the other case the squatter creates the object and so owns it.
            int fd = shm_open(objectName.c_str(), c.ownBlock ? O_RDONLY : O_RDWR | O_CREAT, 0644);
            if (fd < 0 || flock(fd, LOCK_EX) != 0)
                _exit(1);
            (void)!write(ready[1], "x", 1);
            // The lock lasts as long as the process keeps its descriptor, so the child sleeps
            // until it is killed.
            pause();
            _exit(0);
        }
        // With the parent's write end closed, a squatter that exits early makes the read return 0
        // and not block for good.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the other user could not lock the name";
        close(ready[0]);

        // The start runs in a child, so a start that waits fails here instead of hanging.
        pid_t service = fork();
        if (service == 0) {
            HANDLE m = INVALID_HANDLE_VALUE;
            LPVOID view = CreateSharedArea(&m, kName);
            // A child's own expectations would not reach the parent's test result, so the outcome
            // is passed on as an exit code: 0 for the expected result, 2 for another.
            DWORD code = view != nullptr ? 0 : GetLastError();
            _exit(code == c.expected ? 0 : 2);
        }
        int status = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // waitpid returns 0 and leaves status at -1 while the child runs. Once the child is reaped
        // status changes, and that is how finished is worked out.
        while (waitpid(service, &status, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            usleep(10000);
        bool finished = status != -1;
        if (!finished) {
            // A start that is still waiting is killed and reaped, so it cannot outlive the test.
            kill(service, SIGKILL);
            waitpid(service, &status, 0);
        }
        // The squatter dies only after the start has been judged; killing it sooner would free the
        // lock and hide a wait.
        kill(squatter, SIGKILL);
        waitpid(squatter, nullptr, 0);
        EXPECT_TRUE(finished) << "the start waited on another user's lock";
        EXPECT_TRUE(finished && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        struct stat st {};
        if (!c.ownBlock) {
            ASSERT_EQ(stat(("/dev/shm" + objectName).c_str(), &st), 0)
                << "another user's object is never removed";
            // The owner is checked as well, since a removed and newly made object would have the
            // same name.
            EXPECT_EQ(st.st_uid, 65534u);
        }
        shm_unlink(objectName.c_str());
    }
}

} // namespace
