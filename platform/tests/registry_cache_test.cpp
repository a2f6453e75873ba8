// The process's read cache of the hive: another process's change is seen at
// the next call (a change of values alone too), a write of one value leaves
// the others cached, and a writer that died between its commit and the
// change counter's settling never leaves a stale answer behind.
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

// The test's key, made in the private root.
void createTestKey(HKEY* key) {
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key,
                             nullptr),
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

// The child's changes of values alone, made once the parent has read them.
int childValueChanges() {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return 10;
    DWORD three = 3;
    bool ok = RegSetValueEx(key, "Value", 0, REG_DWORD, reinterpret_cast<BYTE*>(&three), 4) ==
                  ERROR_SUCCESS &&
              RegDeleteValue(key, "Dropped") == ERROR_SUCCESS &&
              RegSetValueEx(key, "Added", 0, REG_DWORD, reinterpret_cast<BYTE*>(&three), 4) ==
                  ERROR_SUCCESS;
    RegCloseKey(key);
    return ok ? 0 : 11;
}

// Forks a child that runs `changes` once told to go (before this process
// opens the hive: SQLite's rule); returns its id and the pipe end to tell it.
pid_t forkChanger(int (*changes)(), int* go) {
    MvRegCloseHives();
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[1]);
        char byte;
        _exit(read(fds[0], &byte, 1) == 1 ? changes() : 12);
    }
    close(fds[0]);
    *go = fds[1];
    return child;
}

int letChange(pid_t child, int go) {
    int status = -1;
    if (write(go, "g", 1) != 1)
        return -1;
    close(go);
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(HiveCache, AnotherProcessesChangesOfValuesAloneAreSeenAtTheNextCall) {
    mvtest::TempRoot root;
    int go = -1;
    pid_t child = forkChanger(childValueChanges, &go);
    ASSERT_GE(child, 0);
    HKEY key = nullptr;
    ASSERT_NO_FATAL_FAILURE(createTestKey(&key));
    setDword(key, "Value", 1);
    setDword(key, "Dropped", 7);
    LONG rc = ERROR_SUCCESS;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(readDword(key, "Value", &rc), 1u);
        EXPECT_EQ(readDword(key, "Added", &rc), 0u);
        EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(enumerated(key, false), "Value Dropped 259");
    }
    ASSERT_EQ(letChange(child, go), 0);
    EXPECT_EQ(readDword(key, "Value", &rc), 3u);
    EXPECT_EQ(readDword(key, "Added", &rc), 3u);
    EXPECT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ((readDword(key, "Dropped", &rc), rc), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(enumerated(key, false), "Value Added 259");
    RegCloseKey(key);
}

TEST(HiveCache, AnotherProcessesChangesAreSeenAtTheNextCall) {
    mvtest::TempRoot root;
    int go = -1;
    pid_t child = forkChanger(childChanges, &go);
    ASSERT_GE(child, 0);

    HKEY key = nullptr, gone = nullptr;
    ASSERT_NO_FATAL_FAILURE(createTestKey(&key));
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

    ASSERT_EQ(letChange(child, go), 0);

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

// The hive's change counters as every process maps them: word 0 moves with
// every commit.
class CounterWords {
  public:
    static constexpr size_t kBytes = 4096;
    explicit CounterWords(const std::string& hive) {
        int fd = open((hive + "-chg").c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        void* at = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        EXPECT_NE(at, MAP_FAILED);
        words_ = static_cast<uint64_t*>(at);
    }
    ~CounterWords() { munmap(words_, kBytes); }
    uint64_t& operator*() { return words_[0]; }
    // What a writer killed after its commit leaves: the words of what it
    // changed moved (all of them here), word 0 odd.
    void killedWriter() {
        for (size_t i = 1; i < kBytes / sizeof(uint64_t); ++i)
            ++words_[i];
        words_[0] |= 1;
    }

  private:
    uint64_t* words_;
};

// A commit that goes past the counters, as by a writer outside the hive's calls.
void commitBehindTheCounters(const std::string& hive, const char* uname, int value) {
    mvtest::ChildProcess shell({"/usr/bin/sqlite3", "-cmd", ".timeout 5000", hive,
                                "UPDATE vals SET data = CAST(X'0" + std::to_string(value) +
                                    "000000' AS BLOB) WHERE uname = '" + uname + "';"});
    EXPECT_EQ(shell.wait(), 0);
}

TEST(HiveCache, AWriteOfOneValueLeavesTheOthersCached) {
    mvtest::TempRoot root;
    const std::string hive = root.path() + "/registry/machine.db";
    HKEY key = nullptr;
    ASSERT_NO_FATAL_FAILURE(createTestKey(&key));
    setDword(key, "Setting", 1);
    setDword(key, "Usage", 1);
    LONG rc = ERROR_SUCCESS;
    EXPECT_EQ(readDword(key, "Setting", &rc), 1u);
    EXPECT_EQ(enumerated(key, true), "259");
    // Behind the counters, so only a read of the hive shows it.
    commitBehindTheCounters(hive, "SETTING", 5);

    // Usage counts written through the hive's calls leave the setting cached...
    setDword(key, "Usage", 2);
    ASSERT_EQ(RegDeleteValue(key, "Usage"), ERROR_SUCCESS);
    EXPECT_EQ(readDword(key, "Setting", &rc), 1u);
    EXPECT_EQ(enumerated(key, false), "Setting 259");
    // ... and a key made or deleted throws every entry away.
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyEx(key, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
    EXPECT_EQ(readDword(key, "Setting", &rc), 5u);
    EXPECT_EQ(enumerated(key, true), "Sub 259");
    RegCloseKey(key);
}

TEST(HiveCache, AWriterKilledBeforeSettlingTheCounterLeavesNoStaleAnswer) {
    mvtest::TempRoot root;
    const std::string hive = root.path() + "/registry/machine.db";
    HKEY key = nullptr;
    ASSERT_NO_FATAL_FAILURE(createTestKey(&key));
    setDword(key, "Value", 1);
    CounterWords counter(hive);
    const uint64_t settled = *counter;
    EXPECT_EQ(settled % 2, 0u) << "a finished write leaves the counter even";
    LONG rc = ERROR_SUCCESS;
    EXPECT_EQ(readDword(key, "Value", &rc), 1u);

    // A commit that went past the counters is not seen while they stand:
    // reads come from memory...
    commitBehindTheCounters(hive, "VALUE", 5);
    EXPECT_EQ(readDword(key, "Value", &rc), 1u);
    EXPECT_EQ(*counter, settled);

    // ... but a writer killed between its commit and its second move has
    // moved the words of what it changed, and leaves word 0 odd: what is read
    // then is not kept.
    counter.killedWriter();
    EXPECT_EQ(readDword(key, "Value", &rc), 5u);
    commitBehindTheCounters(hive, "VALUE", 6);
    EXPECT_EQ(readDword(key, "Value", &rc), 6u);

    // The next writer settles it on a new even number.
    setDword(key, "Other", 1);
    EXPECT_EQ(*counter % 2, 0u);
    EXPECT_GT(*counter, settled + 1);
    EXPECT_EQ(readDword(key, "Value", &rc), 6u);
    RegCloseKey(key);
}

} // namespace
