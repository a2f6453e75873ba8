// Named events: lifetime across processes, auto and manual reset, timed waits, the poll descriptor.
#include <chrono>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "testkit/testkit.h"

namespace {

// Exercises events through their handles inside one process, between threads and between forked
// processes. Each test first makes its own temporary root, which keeps its event names apart from
// those of other tests. Where a child has to create the event first, it writes one byte to a pipe
// afterwards, and the parent reads that byte before it opens the name. Children hand their verdict
// back as an exit status, with 0 for success.
constexpr const char* kName = "Tellane-Mervane-RetryNow";

int exitStatus(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is moved above 128 so that it can't pass for a success: SIGKILL, signal 9,
    // gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child that runs body and reports one byte on `ready` first when asked.
template <class Body> pid_t child(Body body) {
    pid_t pid = fork();
    // _exit keeps the child from running on into the rest of the test, and skips the exit handlers
    // and buffered output it inherited from the parent.
    if (pid == 0)
        _exit(body());
    return pid;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A zero time-out makes this a snapshot: it neither blocks nor takes the event's state.
    return poll(&p, 1, 0) == 1;
}

} // namespace

TEST(NamedEvent, LivesWhileAProcessHoldsIt) {
    mvtest::TempRoot root;
    HANDLE first = CreateEvent(nullptr, FALSE, FALSE, kName);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE second = CreateEvent(nullptr, TRUE, TRUE, kName); // the existing one's mode stays
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The second create asked for a set event, yet the wait times out: the initial state is
    // ignored too when the event already exists.
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    HANDLE opened = OpenEvent(EVENT_MODIFY_STATE, FALSE, kName);
    ASSERT_NE(opened, nullptr);
    // Set through one handle and taken through another, which shows that the handles share one
    // event.
    EXPECT_TRUE(SetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT)); // auto-reset
    for (HANDLE h : {first, second, opened})
        EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(OpenEvent(EVENT_MODIFY_STATE, FALSE, kName), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The handle was closed above, so its old value must be refused.
    EXPECT_FALSE(SetEvent(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // A holder killed while the event is set: gone, and a new one starts unset.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = child([&] {
        HANDLE h = CreateEvent(nullptr, TRUE, TRUE, kName);
        char ok = h != nullptr ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        // Keeps the handle open until the kill, so the child never closes it itself.
        pause();
        return 0;
    });
    char ok = 0;
    // Blocks until the child has created the event, so the open below can't come too early.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    HANDLE seen = OpenEvent(SYNCHRONIZE, FALSE, kName);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(WaitForSingleObject(seen, 0), WAIT_OBJECT_0);
    // This handle has to go before the kill, or this process would keep the event alive and the
    // open below would find it.
    CloseHandle(seen);
    kill(holder, SIGKILL);
    // Waits for the child's end, so that its hold on the event is over before the name is looked
    // up.
    exitStatus(holder);
    EXPECT_EQ(OpenEvent(SYNCHRONIZE, FALSE, kName), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE fresh = CreateEvent(nullptr, TRUE, FALSE, kName);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(fresh, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(fresh);
    close(ready[0]);
    close(ready[1]);
}

TEST(NamedEvent, NamesAreCheckedAndRootsDoNotMeet) {
    mvtest::TempRoot root;
    EXPECT_EQ(CreateEvent(nullptr, FALSE, FALSE, ""), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // 261 characters is one past the limit; the 260 used further down are accepted.
    EXPECT_EQ(CreateEvent(nullptr, FALSE, FALSE, std::string(261, 'x').c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(OpenEvent(SYNCHRONIZE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A name of the greatest length made only of slashes shows that names are not taken as paths.
    HANDLE here = CreateEvent(nullptr, FALSE, FALSE, std::string(260, '/').c_str());
    ASSERT_NE(here, nullptr);
    {
        // While this second root is in force the same name finds nothing, although the event is
        // still open under the first.
        mvtest::TempRoot other;
        EXPECT_EQ(OpenEvent(SYNCHRONIZE, FALSE, std::string(260, '/').c_str()), nullptr);
    }
    CloseHandle(here);
}

TEST(NamedEvent, ResetModesAndTimedWaits) {
    mvtest::TempRoot root;
    // The same steps run for named and unnamed events, which must behave alike.
    for (const char* name : {"named", static_cast<const char*>(nullptr)}) {
        HANDLE manual = CreateEvent(nullptr, TRUE, FALSE, name ? "manual" : nullptr);
        HANDLE automatic = CreateEvent(nullptr, FALSE, FALSE, name ? "auto" : nullptr);
        ASSERT_NE(manual, nullptr);
        ASSERT_NE(automatic, nullptr);
        for (int i = 0; i < 3; ++i) // sets merge
            EXPECT_TRUE(SetEvent(automatic));
        // Three sets satisfy one wait only; the next one times out.
        EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(SetEvent(manual));
        EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_OBJECT_0);
        EXPECT_TRUE(ResetEvent(manual));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitForSingleObject(manual, 100), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
        // A set from another thread ends an endless wait.
        std::thread setter([automatic] { SetEvent(automatic); });
        // The set may come before or during this wait. Both orders pass, because a set made early
        // is kept.
        EXPECT_EQ(WaitForSingleObject(automatic, INFINITE), WAIT_OBJECT_0);
        setter.join();
        // The descriptor shows the state; for auto-reset a wait takes it.
        int fd = MvEventDescriptor(automatic);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(readable(fd));
        SetEvent(automatic);
        EXPECT_TRUE(readable(fd));
        // Polling a second time shows that looking at the descriptor leaves the event set; the
        // wait below is what clears it.
        EXPECT_TRUE(readable(fd));
        EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
        EXPECT_FALSE(readable(fd));
        CloseHandle(manual);
        CloseHandle(automatic);
        EXPECT_EQ(MvEventDescriptor(automatic), -1);
    }
}

TEST(NamedEvent, WakesAWaiterInAnotherProcess) {
    mvtest::TempRoot root;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The waiter creates the event, as the delivery agent does; this process opens and sets it.
    pid_t waiter = child([&] {
        HANDLE h = CreateEvent(nullptr, FALSE, FALSE, kName);
        char ok = h != nullptr ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        // The limit of 20 seconds turns a lost wake-up into exit status 1 instead of a hang.
        return WaitForSingleObject(h, 20000) == WAIT_OBJECT_0 ? 0 : 1;
    });
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    HANDLE h = OpenEvent(EVENT_MODIFY_STATE, FALSE, kName);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(SetEvent(h));
    CloseHandle(h);
    EXPECT_EQ(exitStatus(waiter), 0);

    // A set made before the other process waits is kept for it.
    HANDLE mine = CreateEvent(nullptr, FALSE, FALSE, "early");
    EXPECT_TRUE(SetEvent(mine));
    pid_t late = child([] {
        // The child opens the event by name instead of using the handle value it inherited, and
        // its zero wait succeeds only if the earlier set was kept.
        HANDLE h = OpenEvent(SYNCHRONIZE, FALSE, "early");
        return h != nullptr && WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? 0 : 1;
    });
    EXPECT_EQ(exitStatus(late), 0);
    EXPECT_EQ(WaitForSingleObject(mine, 0), static_cast<DWORD>(WAIT_TIMEOUT)); // it was taken
    CloseHandle(mine);
    close(ready[0]);
    close(ready[1]);
}

TEST(NamedEvent, ManySettersNeverHangTheWaiter) {
    mvtest::TempRoot root;
    HANDLE h = CreateEvent(nullptr, FALSE, FALSE, kName);
    ASSERT_NE(h, nullptr);
    std::vector<pid_t> setters;
    for (int i = 0; i < 8; ++i)
        setters.push_back(child([] {
            int rc = 0;
            for (int round = 0; round < 50; ++round) {
                // Opening and closing in each round makes these race with the sets as well. The
                // parent's handle keeps the event alive throughout, so a failed open is an error.
                HANDLE e = OpenEvent(EVENT_MODIFY_STATE, FALSE, kName);
                if (e == nullptr || !SetEvent(e))
                    rc = 1;
                CloseHandle(e);
            }
            return rc;
        }));
    EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
    // The setters must have ended before the leftover set is drained, or a late one could make the
    // final wait succeed.
    for (pid_t pid : setters)
        EXPECT_EQ(exitStatus(pid), 0);
    // Whatever is left merges into at most one more wake-up.
    WaitForSingleObject(h, 0);
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(h);
}
