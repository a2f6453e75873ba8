// Several processes using one hive at once: nothing lost, no busy failure, and
// no process's open and close pulling the log from under another's connections.
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "testkit/child_process.h"
#include "testkit/testkit.h"

namespace {

constexpr const char* kKey = "Software\\Tellane\\Mervane\\Shared";

// Longer than the hive's busy wait (2 s), after which a blocked write goes
// through the hive's own retries.
constexpr unsigned kPastBusyWaitMs = 2500;

// A child's work: single writes, groups of writes, and reads of its own
// values. A byte on ready says it is at its first call into the hive.
int childWork(int child, int count, int ready) {
    if (write(ready, "r", 1) != 1)
        return 16;
    close(ready);
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                       nullptr) != ERROR_SUCCESS)
        return 10;
    for (int i = 0; i < count; ++i) {
        bool grouped = i % 10 == 0;
        if (grouped && RegBeginTransaction(key) != ERROR_SUCCESS)
            return 11;
        std::string name = "p" + std::to_string(child) + "-" + std::to_string(i);
        DWORD v = static_cast<DWORD>(child * 1000 + i);
        if (RegSetValueEx(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) !=
            ERROR_SUCCESS)
            return 12;
        HKEY sub = nullptr;
        std::string subName = "k" + std::to_string(child) + "\\" + std::to_string(i);
        if (RegCreateKeyEx(key, subName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub,
                           nullptr) != ERROR_SUCCESS)
            return 13;
        RegCloseKey(sub);
        if (grouped && RegCommitTransaction(key) != ERROR_SUCCESS)
            return 14;
        DWORD got = 0, size = 4;
        if (RegQueryValueEx(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&got),
                            &size) != ERROR_SUCCESS ||
            got != v)
            return 15;
    }
    RegCloseKey(key);
    return 0;
}

TEST(HiveProcesses, ConcurrentWritersLoseNothing) {
    mvtest::TempRoot root;
    constexpr int kChildren = 6, kEach = 60;
    // Children are forked before this process opens the hive (SQLite's rule)
    // and wait on a pipe until the parent holds a group open; it holds it for
    // longer than SQLite's own busy wait, so their first writes must retry.
    MvRegCloseHives();
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            close(ready[0]);
            char byte;
            (void)!read(go[0], &byte, 1);
            _exit(childWork(c, kEach, ready[1]));
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(ready[1]);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
    DWORD v = 1;
    ASSERT_EQ(RegSetValueEx(key, "parent", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_SUCCESS);
    close(go[1]); // the children start
    // Every child is at its first call into the hive (or gone: end of file)...
    char byte;
    for (int c = 0; c < kChildren && read(ready[0], &byte, 1) == 1; ++c) {
    }
    close(ready[0]);
    // ... and the group is held past the busy wait from there.
    usleep(kPastBusyWaitMs * 1000);
    ASSERT_EQ(RegCommitTransaction(key), ERROR_SUCCESS);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "child failed at step " << WEXITSTATUS(status);
    }
    DWORD values = 0, subKeys = 0;
    ASSERT_EQ(RegQueryInfoKey(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                              nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, static_cast<DWORD>(kChildren * kEach + 1));
    EXPECT_EQ(subKeys, static_cast<DWORD>(kChildren));
    for (int c = 0; c < kChildren; ++c) {
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyEx(key, ("K" + std::to_string(c)).c_str(), 0, KEY_READ, &k),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegQueryInfoKey(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(subKeys, static_cast<DWORD>(kEach));
        RegCloseKey(k);
    }
    RegCloseKey(key);
}

// What the sqlite3 shell prints for one statement on the hive, from a process
// of its own that opens the hive and closes it again when done.
std::string shellQuery(const std::string& hive, const std::string& sql) {
    mvtest::ChildProcess shell({"/usr/bin/sqlite3", "-cmd", ".timeout 5000", hive, sql});
    std::string line = shell.readLine();
    EXPECT_EQ(shell.wait(), 0) << sql;
    return line;
}

// The files this process has open whose link says they were deleted.
int deletedHiveFiles() {
    int deleted = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[PATH_MAX] = {};
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link).find("machine.db") != std::string::npos &&
            std::string(link).find("(deleted)") != std::string::npos)
            ++deleted;
    }
    return deleted;
}

TEST(HiveProcesses, AnotherProcessesCloseLeavesOpenConnectionsTheirLog) {
    mvtest::TempRoot root;
    const std::string hive = root.path() + "/registry/machine.db";
    mvtest::setDword("Software\\Tellane\\Mervane", "Before", 1);
    // A second thread's first connection, as every new worker of a service makes.
    std::thread([] { mvtest::setDword("Software\\Tellane\\Mervane", "Worker", 1); }).join();
    EXPECT_EQ(MvRegCheckHiveLocks(), ERROR_SUCCESS);

    EXPECT_EQ(shellQuery(hive, "SELECT count(*) > 0 FROM keys;"), "1");
    struct stat st {};
    EXPECT_EQ(stat((hive + "-wal").c_str(), &st), 0);
    EXPECT_EQ(stat((hive + "-shm").c_str(), &st), 0);
    EXPECT_EQ(deletedHiveFiles(), 0);
    // A commit made afterwards is in the log other processes read.
    mvtest::setDword("Software\\Tellane\\Mervane", "After", 1);
    EXPECT_EQ(shellQuery(hive, "SELECT count(*) FROM vals WHERE uname = 'AFTER';"), "1");
}

TEST(HiveProcesses, LockCheckSeesLocksDroppedByAStrayDescriptor) {
    mvtest::TempRoot root;
    mvtest::setDword("Software\\Tellane\\Mervane", "Value", 1);
    ASSERT_EQ(MvRegCheckHiveLocks(), ERROR_SUCCESS);
    // Closing any descriptor of the file drops every lock the process holds on it.
    int fd = open((root.path() + "/registry/machine.db").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(MvRegCheckHiveLocks(), ERROR_NOT_LOCKED);
    MvRegCloseHives();
}

} // namespace
