// The process's read cache of the hive: another process's change is seen at
// the next call, and a writer that died between its commit and the change
// counter's settling never leaves a stale answer behind.
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "testkit/child_process.h"
#include "testkit/testkit.h"

namespace {

constexpr const char* kKey = "Software\\Tellane\\Mervane\\Cached";

DWORD readDword(HKEY key, const char* name, LONG* rc) {
    DWORD value = 0, size = sizeof value;
    *rc = RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    return value;
}

LONG openSub(HKEY key, const char* path) {
    HKEY sub = nullptr;
    LONG rc = RegOpenKeyEx(key, path, 0, KEY_READ, &sub);
    if (rc == ERROR_SUCCESS)
        RegCloseKey(sub);
    return rc;
}

// The names an enumeration of a key's subkeys or values gives, each followed
// by a blank, then the answer that ended it.
std::string enumerated(HKEY key, bool keys) {
    std::string out;
    for (DWORD i = 0;; ++i) {
        char name[64];
        DWORD length = sizeof name;
        LONG rc = keys ? RegEnumKeyEx(key, i, name, &length, nullptr, nullptr, nullptr, nullptr)
                       : RegEnumValue(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS)
            return out + std::to_string(rc);
        out += std::string(name, length) + " ";
    }
}

void setDword(HKEY key, const char* name, DWORD value) {
    ASSERT_EQ(RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
              ERROR_SUCCESS);
}

// The child's changes, made once the parent has read (and so cached) the old state.
int childChanges() {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return 10;
    DWORD two = 2;
    HKEY sub = nullptr;
    bool ok = RegSetValueEx(key, "Value", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4) ==
                  ERROR_SUCCESS &&
              RegDeleteValue(key, "Dropped") == ERROR_SUCCESS &&
              RegCreateKeyEx(key, "Made\\Below", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub,
                             nullptr) == ERROR_SUCCESS &&
              RegDeleteTree(key, "Gone") == ERROR_SUCCESS;
    RegCloseKey(sub);
    RegCloseKey(key);
    return ok ? 0 : 11;
}

TEST(HiveCache, AnotherProcessesChangesAreSeenAtTheNextCall) {
    mvtest::TempRoot root;
    // Forked before this process opens the hive (SQLite's rule); it waits
    // until the old state has been read here.
    MvRegCloseHives();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        char byte;
        _exit(read(go[0], &byte, 1) == 1 ? childChanges() : 12);
    }
    close(go[0]);

    HKEY key = nullptr, gone = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr),
              ERROR_SUCCESS);
    setDword(key, "Value", 1);
    setDword(key, "Dropped", 7);
    ASSERT_EQ(RegCreateKeyEx(key, "Gone", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &gone, nullptr),
              ERROR_SUCCESS);
    LONG rc = ERROR_SUCCESS;
    // Each read twice: the second is the one a cache would answer.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(readDword(key, "Value", &rc), 1u);
        EXPECT_EQ(readDword(key, "Dropped", &rc), 7u);
        EXPECT_EQ(readDword(gone, "Anything", &rc), 0u);
        EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(openSub(key, "Made\\Below"), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(openSub(key, "Gone"), ERROR_SUCCESS);
        EXPECT_EQ(enumerated(key, false), "Value Dropped 259");
        EXPECT_EQ(enumerated(key, true), "Gone 259");
        EXPECT_EQ(enumerated(gone, false), "259");
        char name[16];
        DWORD length = sizeof name;
        EXPECT_EQ(MvRegQueryKeyName(gone, name, &length), ERROR_SUCCESS);
        EXPECT_EQ(std::string(name, length), "Gone");
    }
    MvRegChangeToken before{}, again{};
    ASSERT_EQ(MvRegQueryChangeToken(key, &before), ERROR_SUCCESS);
    ASSERT_EQ(MvRegQueryChangeToken(key, &again), ERROR_SUCCESS);
    EXPECT_TRUE(before.Hive == again.Hive && before.Key == again.Key &&
                before.Stamp == again.Stamp);

    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    struct Case {
        const char* what;
        LONG got;
        LONG want;
    };
    const std::string names[][2] = {
        {enumerated(key, false), "Value 259"},
        {enumerated(key, true), "Made 259"},
        {enumerated(gone, false), std::to_string(ERROR_KEY_DELETED)},
    };
    for (const auto& [got, want] : names)
        EXPECT_EQ(got, want) << "enumeration";
    EXPECT_EQ(readDword(key, "Value", &rc), 2u);
    const Case cases[] = {
        {"changed value", rc, ERROR_SUCCESS},
        {"deleted value", (readDword(key, "Dropped", &rc), rc), ERROR_FILE_NOT_FOUND},
        {"made key", openSub(key, "Made\\Below"), ERROR_SUCCESS},
        {"deleted key by path", openSub(key, "Gone"), ERROR_FILE_NOT_FOUND},
        {"deleted key by handle", (readDword(gone, "Anything", &rc), rc), ERROR_KEY_DELETED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    char name[16];
    DWORD length = sizeof name;
    EXPECT_EQ(MvRegQueryKeyName(gone, name, &length), ERROR_KEY_DELETED);
    MvRegChangeToken after{};
    ASSERT_EQ(MvRegQueryChangeToken(key, &after), ERROR_SUCCESS);
    EXPECT_NE(after.Stamp, before.Stamp);
    // Inside the thread's own transaction nothing read may be kept.
    ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
    EXPECT_EQ(MvRegQueryChangeToken(key, &after), ERROR_BUSY);
    EXPECT_EQ(RegRollbackTransaction(key), ERROR_SUCCESS);
    RegCloseKey(gone);
    RegCloseKey(key);
}

// The hive's change counter as every process maps it.
class CounterWord {
  public:
    explicit CounterWord(const std::string& hive) {
        int fd = open((hive + "-chg").c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        void* at = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        EXPECT_NE(at, MAP_FAILED);
        word_ = static_cast<uint64_t*>(at);
    }
    ~CounterWord() { munmap(word_, sizeof(uint64_t)); }
    uint64_t& operator*() { return *word_; }

  private:
    uint64_t* word_;
};

TEST(HiveCache, AWriterKilledBeforeSettlingTheCounterLeavesNoStaleAnswer) {
    mvtest::TempRoot root;
    const std::string hive = root.path() + "/registry/machine.db";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr),
              ERROR_SUCCESS);
    setDword(key, "Value", 1);
    CounterWord counter(hive);
    const uint64_t settled = *counter;
    EXPECT_EQ(settled % 2, 0u) << "a finished write leaves the counter even";
    LONG rc = ERROR_SUCCESS;
    EXPECT_EQ(readDword(key, "Value", &rc), 1u);

    // A commit that went past the counter (as by a writer outside the hive's
    // calls) is not seen while the counter stands: reads come from memory...
    auto commitBehindTheCounter = [&](int value) {
        mvtest::ChildProcess shell({"/usr/bin/sqlite3", "-cmd", ".timeout 5000", hive,
                                    "UPDATE vals SET data = CAST(X'0" + std::to_string(value) +
                                        "000000' AS BLOB) WHERE uname = 'VALUE';"});
        EXPECT_EQ(shell.wait(), 0);
    };
    commitBehindTheCounter(5);
    EXPECT_EQ(readDword(key, "Value", &rc), 1u);
    EXPECT_EQ(*counter, settled);

    // ... but a writer killed between its commit and its second move leaves
    // the counter odd, and nothing is answered from memory then.
    *counter = settled + 1;
    EXPECT_EQ(readDword(key, "Value", &rc), 5u);
    commitBehindTheCounter(6);
    EXPECT_EQ(readDword(key, "Value", &rc), 6u);

    // The next writer settles it on a new even number.
    setDword(key, "Other", 1);
    EXPECT_EQ(*counter % 2, 0u);
    EXPECT_GT(*counter, settled + 1);
    EXPECT_EQ(readDword(key, "Value", &rc), 6u);
    RegCloseKey(key);
}

} // namespace
