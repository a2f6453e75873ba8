// Run locks, control sockets and detached starts of service programs.
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/root.h"
#include "platform/service.h"
#include "testkit/testkit.h"

// The holder is a separate process, so the test can end it without letting it release anything.
// The lock must then be free on its own, with no cleanup by the dead holder.
TEST(ServiceRunLock, OneHolderAndGoneWithItsProcess) {
    mvtest::TempRoot root;
    EXPECT_FALSE(MvServiceIsRunning("Echo", nullptr));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = -1;
        char ok = MvServiceTakeRunLock("Echo", &fd) ? 'Y' : 'N';
        if (write(pipeFds[1], &ok, 1) != 1)
            _exit(2);
        // Staying alive here keeps the descriptor, and with it the lock, until the parent kills
        // the child.
        pause();
        _exit(0);
    }
    char ok = 0;
    // This read blocks until the child has tried to take the lock, so the checks below cannot run
    // too early.
    ASSERT_EQ(read(pipeFds[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'Y');
    DWORD pid = 0;
    EXPECT_TRUE(MvServiceIsRunning("Echo", &pid));
    EXPECT_EQ(pid, static_cast<DWORD>(child));
    int fd = -1;
    EXPECT_FALSE(MvServiceTakeRunLock("Echo", &fd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    kill(child, SIGKILL);
    // Waiting for the child makes sure its descriptors are closed before the lock is probed again.
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(MvServiceIsRunning("Echo", nullptr));
    ASSERT_TRUE(MvServiceTakeRunLock("Echo", &fd));
    MvServiceDropRunLock("Echo", fd);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// A status probe's brief shared lock, or a holder just letting go, must not make
// a starting instance think another one runs.
TEST(ServiceRunLock, ProbeOrLeavingHolderDoesNotRefuseTheLock) {
    mvtest::TempRoot root;
    std::string path = std::string(MvGetRunDir()) + "/Echo.pid";
    int probe = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(probe, 0);
    // A flock lock belongs to the open file description, so this descriptor can conflict with
    // another one in the same process and no child is needed.
    ASSERT_EQ(flock(probe, LOCK_SH), 0);
    // The shared lock goes away about 20 ms after the thread starts, so a take that gave up at the
    // first conflict would fail.
    std::thread release([probe] {
        usleep(20000);
        flock(probe, LOCK_UN);
    });
    int fd = -1;
    EXPECT_TRUE(MvServiceTakeRunLock("Echo", &fd)) << GetLastError();
    release.join();
    close(probe);
    MvServiceDropRunLock("Echo", fd);

    // The old holder drops its lock while the newcomer has its file open.
    int first = -1;
    ASSERT_TRUE(MvServiceTakeRunLock("Echo", &first));
    std::thread drop([first] {
        usleep(20000);
        MvServiceDropRunLock("Echo", first);
    });
    int second = -1;
    EXPECT_TRUE(MvServiceTakeRunLock("Echo", &second)) << GetLastError();
    drop.join();
    DWORD pid = 0;
    // A newcomer whose lock sat on a file already removed from its path would hold something that
    // a lookup by name cannot find.
    EXPECT_TRUE(MvServiceIsRunning("Echo", &pid)) << "the new holder's file is the one found";
    EXPECT_EQ(pid, static_cast<DWORD>(getpid()));
    MvServiceDropRunLock("Echo", second);
}

TEST(ServiceRunLock, RefusesUnsafeNames) {
    mvtest::TempRoot root;
    int fd = -1;
    // The name becomes part of a file name in the run folder, as Echo.pid above shows, so "../x"
    // would lead out of that folder.
    for (const char* name : {"", "..", "../x", "a/b", ".hidden"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(MvServiceTakeRunLock(name, &fd));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST(ServiceControl, CodeArrivesAndIsAcknowledged) {
    mvtest::TempRoot root;
    EXPECT_FALSE(MvServiceSendControl("Echo", 1, 500));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    // Listening starts before the thread does, so the sender finds an endpoint even if the accept
    // has not been reached yet.
    int listenFd = MvServiceControlListen("Echo");
    ASSERT_GE(listenFd, 0);
    DWORD received = 0;
    std::thread service([&] {
        int sender = -1;
        DWORD code = 0;
        if (MvServiceControlAccept(listenFd, &code, &sender)) {
            received = code;
            MvServiceControlAck(sender);
        }
    });
    EXPECT_TRUE(MvServiceSendControl("Echo", 132, 5000));
    service.join();
    // Reading received is free of a race because join comes first.
    EXPECT_EQ(received, 132u);
    MvServiceControlClose("Echo", listenFd);
    EXPECT_FALSE(MvServiceSendControl("Echo", 1, 500));
}

TEST(ServiceSpawn, RunsDetachedAndReportsExecFailure) {
    mvtest::TempRoot root;
    std::string marker = root.path() + "/marker";
    // With sh -c, the first argument after the script becomes $0, so the marker path needs no
    // quoting inside the script.
    const char* argv[] = {"/bin/sh", "-c", "echo $$ > \"$0\"", marker.c_str(), nullptr};
    ASSERT_TRUE(MvServiceSpawnDetached("/bin/sh", argv));
    // The start does not wait for the program, so the marker is polled up to 100 times, 20 ms
    // apart, about 2 seconds in all.
    for (int i = 0; i < 100 && mvtest::readFile(marker).empty(); ++i)
        usleep(20000);
    EXPECT_FALSE(mvtest::readFile(marker).empty());

    // The caller's descriptors stay with the caller.
    int pipeFds[2];
    // Plain pipe sets no close-on-exec flag, so these descriptors would pass to the new program
    // unless the start keeps them back.
    ASSERT_EQ(pipe(pipeFds), 0);
    std::string check = "test -e /proc/self/fd/" + std::to_string(pipeFds[1]) +
                        " && echo inherited > \"$0\" || echo clean > \"$0\"";
    std::string marker2 = root.path() + "/marker2";
    const char* argv2[] = {"/bin/sh", "-c", check.c_str(), marker2.c_str(), nullptr};
    ASSERT_TRUE(MvServiceSpawnDetached("/bin/sh", argv2));
    for (int i = 0; i < 100 && mvtest::readFile(marker2).empty(); ++i)
        usleep(20000);
    EXPECT_EQ(mvtest::readFile(marker2), "clean\n");
    close(pipeFds[0]);
    close(pipeFds[1]);

    const char* missing[] = {"/nonexistent/program", nullptr};
    EXPECT_FALSE(MvServiceSpawnDetached("/nonexistent/program", missing));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(MvServiceSpawnDetached("relative", missing));
}
