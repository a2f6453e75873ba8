// Several processes writing one hive at once: nothing lost, no busy failure.
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/testkit/testkit.h"

namespace {

constexpr const char* kKey = "Software\\Tellane\\Mervane\\Shared";

// A child's work: single writes, groups of writes, and reads of its own values.
int childWork(int child, int count) {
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
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            char byte;
            (void)!read(go[0], &byte, 1);
            _exit(childWork(c, kEach));
        }
        children.push_back(pid);
    }
    close(go[0]);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
    DWORD v = 1;
    ASSERT_EQ(RegSetValueEx(key, "parent", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
              ERROR_SUCCESS);
    close(go[1]); // the children start
    sleep(3);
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

} // namespace
