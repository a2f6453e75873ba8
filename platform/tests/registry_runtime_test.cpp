// Runtime values: kept beside the hive under a lock of their own, read back as
// values of their keys, never waiting for a writer that holds the hive.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/boundary.h"
#include "platform/registry.h"
#include "platform/registry_marks.h"
#include "testkit/child_process.h"
#include "testkit/testkit.h"

namespace {

constexpr const char* kProduct = "Software\\Tellane\\Mervane";
constexpr const char* kBox = "Software\\Tellane\\Mervane\\Box";

// Another process holding the hive's write lock, as a configuration
// transaction does, until it is killed.
constexpr const char* kHolder = R"(
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)
db.execute("BEGIN IMMEDIATE")
print("held", flush=True)
time.sleep(120)
)";

LONG setDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof value);
}

LONG getDword(HKEY key, const char* name, DWORD* value) {
    DWORD size = sizeof *value;
    return RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
}

std::vector<std::string> valueNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD length = sizeof name;
        if (RegEnumValue(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    return names;
}

// What the sqlite3 shell prints for one statement on a file.
std::string shell(const std::string& file, const std::string& sql) {
    mvtest::ChildProcess run({"/usr/bin/sqlite3", "-cmd", ".timeout 5000", file, sql});
    std::string line = run.readLine();
    EXPECT_EQ(run.wait(), 0) << sql;
    return line;
}

HKEY create(const char* path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
}

TEST(RuntimeValues, NeverWaitForAWriterHoldingTheHive) {
    mvtest::TempRoot root;
    mv::RegKey product(create(kProduct));
    mv::RegKey box(create(kBox));
    ASSERT_EQ(setDword(box.get(), "QuotaLimit", 100), ERROR_SUCCESS);
    mvtest::ChildProcess holder(
        {"/usr/bin/python3", "-c", kHolder, root.path() + "/registry/machine.db"});
    ASSERT_EQ(holder.readLine(), "held");
    struct Probe {
        const char* what;
        std::function<LONG()> call;
    };
    DWORD value = 0;
    const Probe probes[] = {
        {"a message id stepped", [&] { return setDword(product.get(), "LastMsgId", 7); }},
        {"read back", [&] { return getDword(product.get(), "LastMsgId", &value); }},
        {"counts in a runtime transaction",
         [&] {
             mv::HiveTransaction counts(HKEY_LOCAL_MACHINE, true);
             LONG rc = counts.begin();
             for (const char* name : {"QuotaNoMsgs", "QuotaMsgSize", "MbxLastAccClient"})
                 if (rc == ERROR_SUCCESS)
                     rc = setDword(box.get(), name, 3);
             return rc == ERROR_SUCCESS ? counts.commit() : rc;
         }},
        {"a configuration read", [&] { return getDword(box.get(), "QuotaLimit", &value); }},
        {"a runtime value deleted", [&] { return RegDeleteValue(box.get(), "MbxLastAccClient"); }},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const Probe& probe : probes)
        EXPECT_EQ(probe.call(), ERROR_SUCCESS) << probe.what;
    // A probe that waited would have waited out the holder's two minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(valueNames(box.get()),
              (std::vector<std::string>{"QuotaLimit", "QuotaNoMsgs", "QuotaMsgSize"}));
    // A configuration write inside a runtime transaction would wait for the
    // hive while holding the runtime file: refused.
    {
        mv::HiveTransaction counts(HKEY_LOCAL_MACHINE, true);
        ASSERT_EQ(counts.begin(), ERROR_SUCCESS);
        EXPECT_EQ(setDword(box.get(), "QuotaLimit", 5), ERROR_INVALID_FUNCTION);
    }
    holder.kill9();
    EXPECT_EQ(getDword(product.get(), "LastMsgId", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
}

// Runtime values read, enumerate (after the key's others), count and go with
// their key as its own values would; a key id that a rolled-back transaction
// gave out and the next key takes again brings none of them back.
TEST(RuntimeValues, AreValuesOfTheirKeys) {
    mvtest::TempRoot root;
    const std::string hive = root.path() + "/registry/machine.db";
    mv::RegKey box(create(kBox));
    ASSERT_EQ(setDword(box.get(), "QuotaNoMsgs", 2), ERROR_SUCCESS);
    ASSERT_EQ(setDword(box.get(), "Password", 1), ERROR_SUCCESS);
    const char path[] = "/var/mail/long-enough-path";
    ASSERT_EQ(RegSetValueEx(box.get(), "CurrentMessagePath", 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(path), sizeof path),
              ERROR_SUCCESS);
    EXPECT_EQ(valueNames(box.get()),
              (std::vector<std::string>{"Password", "QuotaNoMsgs", "CurrentMessagePath"}));
    DWORD values = 0, longestName = 0, longestData = 0;
    ASSERT_EQ(RegQueryInfoKey(box.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &values, &longestName, &longestData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 3u);
    EXPECT_EQ(longestName, sizeof "CurrentMessagePath" - 1);
    EXPECT_EQ(longestData, sizeof path);
    EXPECT_EQ(shell(hive, "SELECT count(*) FROM vals WHERE uname = 'QUOTANOMSGS';"), "0");
    EXPECT_EQ(shell(root.path() + "/registry/machine-runtime.db",
                    "SELECT count(*) FROM vals WHERE uname = 'QUOTANOMSGS';"),
              "1");

    // The change token moves with a runtime value.
    MvRegChangeToken before{}, after{};
    ASSERT_EQ(MvRegQueryChangeToken(box.get(), &before), ERROR_SUCCESS);
    ASSERT_EQ(setDword(box.get(), "QuotaNoMsgs", 3), ERROR_SUCCESS);
    ASSERT_EQ(MvRegQueryChangeToken(box.get(), &after), ERROR_SUCCESS);
    EXPECT_FALSE(MvRegSameChangeToken(&before, &after));

    // Emptied in place, then deleted.
    DWORD value = 0;
    ASSERT_EQ(RegDeleteTree(box.get(), nullptr), ERROR_SUCCESS);
    EXPECT_EQ(getDword(box.get(), "QuotaNoMsgs", &value), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(setDword(box.get(), "QuotaNoMsgs", 4), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, kBox), ERROR_SUCCESS);
    EXPECT_EQ(getDword(box.get(), "QuotaNoMsgs", &value), ERROR_KEY_DELETED);
    EXPECT_EQ(setDword(box.get(), "QuotaNoMsgs", 5), ERROR_KEY_DELETED);

    // Written inside a configuration transaction that rolls back: the key goes,
    // and its id comes back with the next key, without the value.
    {
        mv::HiveTransaction change(HKEY_LOCAL_MACHINE);
        ASSERT_EQ(change.begin(), ERROR_SUCCESS);
        mv::RegKey gone(create("Software\\Gone"));
        ASSERT_EQ(setDword(gone.get(), "QuotaNoMsgs", 9), ERROR_SUCCESS);
    }
    mv::RegKey again(create("Software\\Again"));
    EXPECT_EQ(getDword(again.get(), "QuotaNoMsgs", &value), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(valueNames(again.get()), std::vector<std::string>{});
}

// A runtime file marks the keys its hive had when it took over: a value
// missing on one of them may have gone with an earlier file, one missing on
// a newer key was never written. Forgetting values (a file found put back
// from a copy) drops them from every key and marks every key older.
TEST(RuntimeValues, KeysOlderThanTheRuntimeFileAreTold) {
    mvtest::TempRoot root;
    const std::string runtime = root.path() + "/registry/machine-runtime.db";
    mv::RegKey box(create(kBox));
    ASSERT_EQ(setDword(box.get(), "QuotaNoMsgs", 2), ERROR_SUCCESS);
    auto older = [](HKEY key) {
        BOOL answer = 2;
        EXPECT_EQ(MvRegKeyOlderThanRuntime(key, &answer), ERROR_SUCCESS);
        return answer;
    };
    mv::RegKey newer(create("Software\\Tellane\\Mervane\\Newer"));
    EXPECT_FALSE(older(newer.get()));
    // Lost: every key there is older than the file made anew.
    MvRegCloseHives();
    for (const char* suffix : {"", "-wal", "-shm"})
        unlink((runtime + suffix).c_str());
    DWORD value = 0;
    EXPECT_EQ(getDword(box.get(), "QuotaNoMsgs", &value), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(older(box.get()));
    EXPECT_TRUE(older(newer.get()));
    mv::RegKey later(create("Software\\Tellane\\Mervane\\Later"));
    EXPECT_FALSE(older(later.get()));
    ASSERT_EQ(setDword(later.get(), "QuotaNoMsgs", 7), ERROR_SUCCESS);
    ASSERT_EQ(setDword(later.get(), "MbxLastAccClient", 5), ERROR_SUCCESS);
    ASSERT_EQ(setDword(box.get(), "QuotaNoMsgs", 3), ERROR_SUCCESS);
    const LPCSTR names[] = {"QuotaNoMsgs"};
    ASSERT_EQ(MvRegForgetRuntimeValues(HKEY_LOCAL_MACHINE, names, 1), ERROR_SUCCESS);
    EXPECT_EQ(getDword(later.get(), "QuotaNoMsgs", &value), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(getDword(box.get(), "QuotaNoMsgs", &value), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(getDword(later.get(), "MbxLastAccClient", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 5u);
    EXPECT_TRUE(older(later.get()));
    // Only runtime values can be forgotten.
    const LPCSTR setting[] = {"Password"};
    EXPECT_EQ(MvRegForgetRuntimeValues(HKEY_LOCAL_MACHINE, setting, 1), ERROR_INVALID_PARAMETER);
}

// A hive from before runtime files: its runtime values move over at the first
// open, once, and read back unchanged.
TEST(RuntimeValues, OfAnOlderHiveMoveOverOnce) {
    mvtest::TempRoot root;
    const std::string registry = root.path() + "/registry";
    {
        mv::RegKey product(create(kProduct));
        ASSERT_EQ(setDword(product.get(), "Setting", 1), ERROR_SUCCESS);
    }
    MvRegCloseHives();
    for (const char* suffix : {"", "-wal", "-shm", "-chg"})
        unlink((registry + "/machine-runtime.db" + suffix).c_str());
    // As an older build left it: the counter among the hive's own values.
    ASSERT_EQ(shell(registry + "/machine.db",
                    "INSERT INTO vals(key, name, uname, type, data) SELECT id, 'LastMsgId',"
                    " 'LASTMSGID', 4, x'2a000000' FROM keys WHERE uname = 'MERVANE';"
                    " SELECT changes();"),
              "1");
    mv::RegKey product(create(kProduct));
    DWORD value = 0;
    ASSERT_EQ(getDword(product.get(), "LastMsgId", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(
        shell(registry + "/machine.db", "SELECT count(*) FROM vals WHERE uname = 'LASTMSGID';"),
        "0");
    EXPECT_EQ(valueNames(product.get()), (std::vector<std::string>{"Setting", "LastMsgId"}));
}

} // namespace
