// Named mutexes: naming and lifetime, recursion, time-outs, abandonment, cross-process exclusion.
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_mutex.h"
#include "platform/named_mutex_internal.h"
#include "platform/root.h"
#include "testkit/small_disk.h"
#include "testkit/testkit.h"

namespace {

// Runs body in a forked child and answers its exit status (the child's body
// returns its status; a crash shows as 128 + signal).
template <class Body> int inChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        // Fork copies the parent's record of its mappings. Dropping it makes the child look names
        // up as an unrelated process would.
        MvForgetMutexMappingsForTests();
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TEST(NamedMutex, CreateOpenAndLifetime) {
    mvtest::TempRoot root;
    HANDLE first = CreateMutex(nullptr, FALSE, "Tellane-Mervane-Test");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE second = CreateMutex(nullptr, FALSE, "Tellane-Mervane-Test");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    HANDLE opened = OpenMutex(SYNCHRONIZE, FALSE, "Tellane-Mervane-Test");
    ASSERT_NE(opened, nullptr);
    // All three reach one object.
    ASSERT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    // This thread holds the mutex through the first handle, so the child's time-out proves that
    // the name led it to the same object.
    EXPECT_EQ(inChild([] {
                  HANDLE h = OpenMutex(SYNCHRONIZE, FALSE, "Tellane-Mervane-Test");
                  return h != nullptr && WaitForSingleObject(h, 0) == WAIT_TIMEOUT ? 0 : 1;
              }),
              0);
    // Taken through one handle and released through another: ownership belongs to the thread, not
    // to the handle.
    EXPECT_TRUE(ReleaseMutex(opened));
    for (HANDLE h : {first, second, opened})
        EXPECT_TRUE(CloseHandle(h));
    // Gone with its last handle, even though its file stays in the run folder.
    EXPECT_EQ(OpenMutex(SYNCHRONIZE, FALSE, "Tellane-Mervane-Test"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(CloseHandle(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_FAILED);
}

TEST(NamedMutex, NamesAreExactAndBounded) {
    mvtest::TempRoot root;
    std::string longest(MAX_PATH, 'x');
    // Nine characters replace nine, so the name keeps the greatest accepted length while holding
    // slashes, a backslash and dot parts that must not act as a path.
    longest.replace(0, 9, "a/b\\../..");
    struct Row {
        std::string name;
        DWORD error; // 0: created
    } rows[] = {{longest, 0},
                {"case", 0},
                {"CASE", 0},
                {"", ERROR_INVALID_PARAMETER},
                {std::string(MAX_PATH + 1, 'x'), ERROR_FILENAME_EXCED_RANGE}};
    std::vector<HANDLE> open;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name.size());
        HANDLE h = CreateMutex(nullptr, FALSE, row.name.c_str());
        // A created mutex must report 0, so a row that met an existing object would fail here even
        // though it got a handle.
        EXPECT_EQ(GetLastError(), row.error);
        EXPECT_EQ(h != nullptr, row.error == 0);
        if (h)
            open.push_back(h);
    }
    // "case" and "CASE" are two objects: holding one leaves the other free.
    ASSERT_EQ(open.size(), 3u);
    ASSERT_EQ(WaitForSingleObject(open[1], 0), WAIT_OBJECT_0);
    // A second thread is needed here: this one already holds "case", and if both names led to one
    // object, its own wait would succeed by recursion and hide that.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(open[2], 0), WAIT_OBJECT_0); }).join();
    EXPECT_TRUE(ReleaseMutex(open[1]));
    for (HANDLE h : open)
        CloseHandle(h);
    EXPECT_EQ(OpenMutex(SYNCHRONIZE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(NamedMutex, RootsDoNotMeet) {
    HANDLE h = nullptr;
    {
        mvtest::TempRoot first;
        h = CreateMutex(nullptr, FALSE, "shared-name");
        ASSERT_NE(h, nullptr);
        // The newer root takes over while the first is still alive and its mutex open, so the
        // failed open is due to the root and not to a closed object.
        mvtest::TempRoot second;
        EXPECT_EQ(OpenMutex(SYNCHRONIZE, FALSE, "shared-name"), nullptr);
    }
    CloseHandle(h);
}

TEST(NamedMutex, RecursiveForItsOwnerOnly) {
    for (const char* name : {"recursive", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name ? name : "unnamed");
        mvtest::TempRoot root;
        // Creating with initial ownership counts as the first hold, so the wait below makes two
        // and two releases are needed.
        HANDLE h = CreateMutex(nullptr, TRUE, name);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0); // depth 2
        // Probes from a fresh thread: first a release, which only the owner may do, then a short
        // wait. It releases only what it gained, so the mutex is left as it was found. The join
        // ends the thread before the results are read.
        auto otherThread = [h](DWORD* wait, BOOL* released, DWORD* error) {
            std::thread([=] {
                *released = ReleaseMutex(h);
                *error = GetLastError();
                *wait = WaitForSingleObject(h, 50);
                if (*wait == WAIT_OBJECT_0)
                    ReleaseMutex(h);
            }).join();
        };
        DWORD wait = 0, error = 0;
        BOOL released = TRUE;
        otherThread(&wait, &released, &error);
        EXPECT_FALSE(released);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_OWNER));
        EXPECT_EQ(wait, static_cast<DWORD>(WAIT_TIMEOUT));
        // Drops the depth from 2 to 1, so the probe must still time out; the next release brings
        // it to 0 and frees the mutex.
        EXPECT_TRUE(ReleaseMutex(h));
        otherThread(&wait, &released, &error);
        EXPECT_EQ(wait, static_cast<DWORD>(WAIT_TIMEOUT)); // still held once
        EXPECT_TRUE(ReleaseMutex(h));
        otherThread(&wait, &released, &error);
        EXPECT_EQ(wait, WAIT_OBJECT_0);
        EXPECT_FALSE(ReleaseMutex(h)); // not owned any more
        CloseHandle(h);
    }
}

TEST(NamedMutex, TimedWaitEndsAtItsTimeOut) {
    mvtest::TempRoot root;
    HANDLE h = CreateMutex(nullptr, TRUE, "timed");
    // The wait runs in another thread because this one owns the mutex and would get it at once.
    std::thread([h] {
        ULONGLONG start = GetTickCount64();
        EXPECT_EQ(WaitForSingleObject(h, 200), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_GE(GetTickCount64() - start, 200u); // never gives up early
    }).join();
    // A waiter that is still waiting when the owner lets go gets it.
    std::thread waiter([h] {
        EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
        ReleaseMutex(h);
    });
    // Gives the waiter time to block first. On a slow machine it may start after the release, and
    // the test still passes.
    Sleep(50);
    ReleaseMutex(h);
    waiter.join();
    CloseHandle(h);
}

TEST(NamedMutex, AbandonedByAThreadThatEnds) {
    mvtest::TempRoot root;
    HANDLE h = CreateMutex(nullptr, FALSE, "thread-ends");
    // The thread ends without a release, and the join makes sure it has ended before the next
    // wait.
    std::thread([h] { ASSERT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_ABANDONED);
    // Abandonment is told once; the new owner holds it normally.
    std::thread([h] {
        EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }).join();
    // WAIT_ABANDONED also grants ownership, so it calls for a release like any other successful
    // wait.
    EXPECT_TRUE(ReleaseMutex(h));
    // A plain WAIT_OBJECT_0 shows that the mark of abandonment did not outlast the release.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    ReleaseMutex(h);
    CloseHandle(h);
}

TEST(NamedMutex, AbandonedByAKilledProcess) {
    mvtest::TempRoot root;
    HANDLE h = CreateMutex(nullptr, FALSE, "Tellane-Mervane-Log");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Forked by hand because inChild waits for the child's end, while this child has to stay alive
    // holding the mutex.
    pid_t pid = fork();
    if (pid == 0) {
        MvForgetMutexMappingsForTests();
        HANDLE mine = OpenMutex(SYNCHRONIZE, FALSE, "Tellane-Mervane-Log");
        char ok = mine != nullptr && WaitForSingleObject(mine, 0) == WAIT_OBJECT_0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    // Confirms that the child really holds the mutex, so what follows the kill comes from its
    // death.
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    ReleaseMutex(h);
    CloseHandle(h);
    close(ready[0]);
    close(ready[1]);
}

TEST(NamedMutex, ADeadOwnersLastHandleLeavesNoState) {
    mvtest::TempRoot root;
    // The only process with the object dies holding it: the next create is fresh.
    ASSERT_EQ(inChild([] {
                  // The child ends through _exit while it owns the mutex, with neither a release
                  // nor a close.
                  HANDLE h = CreateMutex(nullptr, TRUE, "stale");
                  return h != nullptr ? 0 : 1;
              }),
              0);
    HANDLE h = CreateMutex(nullptr, FALSE, "stale");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // A plain success, not WAIT_ABANDONED, shows that nothing of the dead owner was carried over.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    ReleaseMutex(h);
    CloseHandle(h);
}

TEST(NamedMutex, ExcludesAcrossProcessesAndThreads) {
    mvtest::TempRoot root;
    const std::string counter = root.path() + "/counter";
    mvtest::writeFile(counter, "0");
    // Each worker reads, yields and writes back: any overlap loses an update.
    auto work = [&counter](int rounds) {
        // Each worker makes its own handle by name, so the workers meet only through the named
        // object.
        HANDLE h = CreateMutex(nullptr, FALSE, "counter");
        if (h == nullptr)
            return 1;
        for (int i = 0; i < rounds; ++i) {
            // Anything but a clean acquisition ends the worker, an abandoned mutex included, since
            // a worker that died mid-update would spoil the count.
            if (WaitForSingleObject(h, 30000) != WAIT_OBJECT_0)
                return 2;
            int value = std::stoi(mvtest::readFile(counter));
            std::this_thread::yield();
            mvtest::writeFile(counter, std::to_string(value + 1));
            ReleaseMutex(h);
        }
        CloseHandle(h);
        return 0;
    };
    std::vector<pid_t> children;
    for (int c = 0; c < 4; ++c) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<std::thread> threads;
            // Starting from -1 makes a result that was never filled in count as a failure.
            std::vector<int> results(2, -1);
            for (int t = 0; t < 2; ++t)
                threads.emplace_back([&, t] { results[t] = work(100); });
            for (auto& t : threads)
                t.join();
            // The OR is 0 only if both workers returned 0.
            _exit(results[0] | results[1]);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 4 processes with 2 threads of 100 rounds each give 4 * 2 * 100 = 800; a smaller number means
    // lost updates.
    EXPECT_EQ(mvtest::readFile(counter), "800");
}

TEST(NamedMutex, NamesSharingAHashKeepApart) {
    mvtest::TempRoot root;
    // One hash for every name forces collisions, so only comparing the names themselves can tell
    // the objects apart. It is set before the first create, and the forked children inherit it.
    MvSetMutexNameHashForTests([](const char*) -> uint64_t { return 42; });
    // Another process looks for a name, without this process's mappings.
    auto seenElsewhere = [](const char* name) {
        // The exit status tells the cases apart: 1 found and held by the parent, 2 no such name, 3
        // another error, 4 found but the wait did not time out.
        return inChild([name] {
            HANDLE h = OpenMutex(SYNCHRONIZE, FALSE, name);
            if (h == nullptr)
                return GetLastError() == ERROR_FILE_NOT_FOUND ? 2 : 3;
            // Held by the parent: the child must meet the parent's object.
            return WaitForSingleObject(h, 0) == WAIT_TIMEOUT ? 1 : 4;
        });
    };
    // The three are created already owned, so that a child reaching the right object sees a
    // time-out.
    HANDLE a = CreateMutex(nullptr, TRUE, "a");
    HANDLE b = CreateMutex(nullptr, TRUE, "b");
    HANDLE c = CreateMutex(nullptr, TRUE, "c");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(seenElsewhere("a"), 1);
    EXPECT_EQ(seenElsewhere("b"), 1);
    EXPECT_EQ(seenElsewhere("c"), 1);
    // "a" goes: its file is stale, yet "b" and "c" behind it are still found,
    // and a new name takes the stale file without disturbing them.
    ReleaseMutex(a);
    CloseHandle(a);
    EXPECT_EQ(seenElsewhere("a"), 2);
    EXPECT_EQ(seenElsewhere("c"), 1);
    HANDLE d = CreateMutex(nullptr, TRUE, "d");
    ASSERT_NE(d, nullptr);
    // "d" must count as new: success here means that it was not taken for the old "a" or for
    // another name with the same hash.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(seenElsewhere("d"), 1);
    EXPECT_EQ(seenElsewhere("b"), 1);
    EXPECT_EQ(inChild([] {
                  // Creating an existing name elsewhere meets the same object.
                  HANDLE h = CreateMutex(nullptr, FALSE, "c");
                  return h != nullptr && GetLastError() == ERROR_ALREADY_EXISTS &&
                                 WaitForSingleObject(h, 0) == WAIT_TIMEOUT
                             ? 0
                             : 1;
              }),
              0);
    for (HANDLE h : {b, c, d}) {
        ReleaseMutex(h);
        CloseHandle(h);
    }
    // The hash would otherwise stay in force for later tests in this process.
    MvSetMutexNameHashForTests(nullptr);
}

TEST(NamedMutex, AFullDiskFailsTheCreateNotTheProcess) {
    mvtest::SmallDisk disk(1 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    std::string root = disk.path() + "/root";
    // Both folders are made before the disk is filled, since they need room themselves.
    ASSERT_EQ(0, mkdir(root.c_str(), 0700));
    ASSERT_EQ(0, mkdir((root + "/run").c_str(), 0700));
    disk.fill();
    // A new object's file would be a hole: its first write through the
    // mapping is a SIGBUS unless its block is taken first.
    auto create = [root] {
        // The root is set inside the child, so the parent's own root is left alone.
        MvSetRoot(root.c_str());
        HANDLE h = CreateMutex(nullptr, FALSE, "Tellane-Mervane-Full");
        // 2 stands for the expected disk-full error and 3 for any other. A SIGBUS would come back
        // from inChild as 128 plus the signal's number, so a crash can't be mistaken for either.
        if (h == nullptr)
            return GetLastError() == ERROR_DISK_FULL ? 2 : 3;
        CloseHandle(h);
        return 0;
    };
    EXPECT_EQ(2, inChild(create));
    disk.release();
    // A new child repeats the same create, so only the freed space differs from the failed
    // attempt.
    EXPECT_EQ(0, inChild(create));
}
