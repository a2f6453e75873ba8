// The registry over a link that stalls, lies or is slow: change groups never
// hold the far hive's writers across the link, every call ends in bounded
// time, and a listing costs a bounded number of requests. The far end is a
// stand-in for ssh given by MERVANE_SSH: `mvreg --serve` on this test's own
// root behind a small relay that counts the requests, or a script that
// misbehaves.
#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/remote_command.h"
#include "testkit/testkit.h"

namespace {

// Relays frames between the client (fds 0 and 1) and `mvreg --serve`,
// writing the number of requests seen to a file and its own pid to another;
// when the file "drop" is there it takes it away and ends at the next
// request, as a connection dropped mid-call.
constexpr const char* kRelay = R"(import os, struct, subprocess, sys
count_file, pid_file, mvreg, root = sys.argv[1:5]
open(pid_file, 'w').write(str(os.getpid()))
p = subprocess.Popen([mvreg, '--root', root, '--serve'], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE)
def take(fd, n):
    b = b''
    while len(b) < n:
        c = os.read(fd, n - len(b))
        if not c:
            sys.exit(0)
        b += c
    return b
def frame(fd):
    head = take(fd, 4)
    return head + take(fd, struct.unpack('<I', head)[0])
out, inp = p.stdin.fileno(), p.stdout.fileno()
os.write(1, frame(inp))
n = 0
drop = os.path.join(os.path.dirname(count_file), 'drop')
while True:
    request = frame(0)
    if os.path.exists(drop):
        os.unlink(drop)
        os._exit(0)
    n += 1
    open(count_file, 'w').write(str(n))
    os.write(out, request)
    os.write(1, frame(inp))
)";

class RemoteLink : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = mvtest::makeTempDir();
        mvtest::writeFile(dir_ + "/relay.py", kRelay);
        useFarEnd("#!/bin/sh\nexec python3 '" + dir_ + "/relay.py' '" + dir_ + "/count' '" + dir_ +
                  "/pid' '" + mvtest::binDir() + "/mvreg' '" + root_.path() + "'\n");
        setenv("MERVANE_REMOTE_GROUP_SECONDS", "1", 1);
        setenv("MERVANE_REMOTE_CACHE_SECONDS", "600", 1); // a loaded machine walks slowly
    }
    void TearDown() override {
        unsetenv("MERVANE_SSH");
        unsetenv("MERVANE_REMOTE_TIMEOUT");
        unsetenv("MERVANE_REMOTE_GROUP_SECONDS");
        unsetenv("MERVANE_REMOTE_CACHE_SECONDS");
        MvRegCloseHives();
        mvtest::removeTree(dir_);
    }
    void useFarEnd(const std::string& script) {
        mvtest::writeFile(dir_ + "/ssh", script);
        chmod((dir_ + "/ssh").c_str(), 0755);
        setenv("MERVANE_SSH", (dir_ + "/ssh").c_str(), 1);
    }
    int requests() { return std::stoi("0" + mvtest::readFile(dir_ + "/count")); }
    // Kills the far end and waits until it is gone (its sockets closed).
    void killFarEnd() {
        std::string pid = mvtest::readFile(dir_ + "/pid");
        kill(std::stoi(pid), SIGKILL);
        for (int i = 0; i < 3000; ++i) {
            std::string stat = mvtest::readFile("/proc/" + pid + "/stat");
            size_t paren = stat.rfind(')');
            if (paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    HKEY remoteKey(const char* machine, const char* path) {
        HKEY root = nullptr, key = nullptr;
        EXPECT_EQ(RegConnectRegistry(machine, HKEY_LOCAL_MACHINE, &root), ERROR_SUCCESS);
        EXPECT_EQ(RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(root);
        return key;
    }
    static LONG setText(HKEY key, const char* name, const std::string& text) {
        return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1));
    }
    static std::string readText(HKEY key, const char* name) {
        char buffer[256] = {};
        DWORD size = sizeof buffer;
        if (RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS)
            return "<none>";
        return buffer;
    }
    // A write on the same hive, and how long it took: the mail path's
    // (LastMsgId, never behind a configuration writer) or a setting's.
    static LONG localWrite(double* seconds, const char* name = "LastMsgId") {
        auto start = std::chrono::steady_clock::now();
        HKEY key = nullptr;
        LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Local", 0, nullptr, 0,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (rc == ERROR_SUCCESS) {
            DWORD id = 42;
            rc = RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&id),
                               sizeof id);
            RegCloseKey(key);
        }
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return rc;
    }

    mvtest::TempRoot root_;
    std::string dir_;
};

TEST_F(RemoteLink, AChangeGroupNeverHoldsTheFarHiveAcrossTheLink) {
    HKEY key = remoteKey("far1", "Software\\Far");
    double seconds = 0;

    // Held back while the administrator's side dawdles: the far hive's
    // writers (here, the same hive) and another process go on at once.
    ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
    ASSERT_EQ(setText(key, "A", "1"), ERROR_SUCCESS);
    ASSERT_EQ(setText(key, "B", "2"), ERROR_SUCCESS);
    EXPECT_EQ(localWrite(&seconds), ERROR_SUCCESS);
    EXPECT_LT(seconds, 20.0);
    EXPECT_EQ(mvtest::runProgramWithin({mvtest::binDir() + "/mvreg", "--root", root_.path(), "set",
                                        "HKLM\\Software\\Local", "Other", "sz", "x"},
                                       60000),
              0);
    HKEY here = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Far", 0, KEY_READ, &here), ERROR_SUCCESS);
    EXPECT_EQ(readText(here, "A"), "<none>"); // nothing shows before the commit
    int before = requests();
    ASSERT_EQ(RegCommitTransaction(key), ERROR_SUCCESS);
    EXPECT_EQ(requests(), before + 1); // the group travelled whole
    EXPECT_EQ(readText(here, "A"), "1");
    EXPECT_EQ(readText(here, "B"), "2");

    // A read inside the group sees the group's writes; the group is then open
    // over there, and a stall past its bound rolls it back whole.
    ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
    ASSERT_EQ(setText(key, "A", "changed"), ERROR_SUCCESS);
    ASSERT_EQ(setText(key, "B", "changed"), ERROR_SUCCESS);
    EXPECT_EQ(readText(key, "A"), "changed");
    EXPECT_EQ(localWrite(&seconds, "Setting"), ERROR_SUCCESS); // waits out the group's bound
    EXPECT_LT(seconds, 30.0);
    EXPECT_EQ(RegCommitTransaction(key), ERROR_UNEXP_NET_ERR);
    EXPECT_EQ(readText(here, "A"), "1");
    EXPECT_EQ(readText(here, "B"), "2");
    RegCloseKey(key);

    // The far end killed mid-save: nothing of the group is there.
    key = remoteKey("far2", "Software\\Far");
    ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
    ASSERT_EQ(setText(key, "A", "lost"), ERROR_SUCCESS);
    killFarEnd();
    EXPECT_EQ(setText(key, "B", "lost"), ERROR_UNEXP_NET_ERR);
    EXPECT_EQ(RegCommitTransaction(key), ERROR_UNEXP_NET_ERR);
    EXPECT_EQ(readText(here, "A"), "1");
    EXPECT_EQ(readText(here, "B"), "2");
    RegCloseKey(key);
    RegCloseKey(here);
}

TEST_F(RemoteLink, AFarEndThatStallsLiesOrFloodsFailsInBoundedTime) {
    // Frames as printf writes them: a 32-bit little-endian length, then bytes.
    const std::string greet = "printf '\\007\\000\\000\\000MVREG 2'; ";
    struct Case {
        const char* what;
        std::string script;
        LONG connect; // what RegConnectRegistry answers
    } cases[] = {
        {"an ssh banner", "printf 'SSH-2.0-OpenSSH_9\\r\\n'; exec sleep 60", ERROR_BAD_NETPATH},
        {"garbage", "printf 'zz'; exec sleep 60", ERROR_BAD_NETPATH},
        {"a 4 GiB frame", "printf '\\377\\377\\377\\377'; exec sleep 60", ERROR_BAD_NETPATH},
        {"silence", "exec sleep 60", ERROR_BAD_NETPATH},
        {"greets, then silence", greet + "exec sleep 60", ERROR_SUCCESS},
        {"greets, then a 4 GiB answer", greet + "printf '\\377\\377\\377\\377'; exec sleep 60",
         ERROR_SUCCESS},
        {"greets, then half an answer", greet + "printf '\\100\\000\\000\\000abc'; exec sleep 60",
         ERROR_SUCCESS},
    };
    setenv("MERVANE_REMOTE_TIMEOUT", "5", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useFarEnd("#!/bin/sh\n" + c.script + "\n");
        auto start = std::chrono::steady_clock::now();
        HKEY root = nullptr;
        ASSERT_EQ(RegConnectRegistry("liar1", HKEY_LOCAL_MACHINE, &root), c.connect);
        if (root != nullptr) {
            HKEY key = nullptr;
            EXPECT_EQ(RegOpenKeyEx(root, "Software", 0, KEY_READ, &key), ERROR_UNEXP_NET_ERR);
            EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
        }
        // The time-out is 5 seconds; the ceiling is far above it.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  40.0);
    }

    // A program run there (a service's control verb) over a stalled link
    // ends too, after four times the time-out.
    setenv("MERVANE_REMOTE_TIMEOUT", "1", 1);
    useFarEnd("#!/bin/sh\nexec sleep 60\n");
    std::string out;
    int status = 0;
    EXPECT_EQ(MvRemoteCommand("liar1", {"Intakegate", "-status"}, &out, &status),
              ERROR_UNEXP_NET_ERR);
}

TEST_F(RemoteLink, ADroppedLinkIsStartedAgainForItsKeys) {
    HKEY root = nullptr;
    ASSERT_EQ(RegConnectRegistry("drop1", HKEY_LOCAL_MACHINE, &root), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(root, "Software\\Far", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(setText(key, "A", "kept"), ERROR_SUCCESS);

    // Dropped between calls: the next call goes over a new link.
    killFarEnd();
    EXPECT_EQ(readText(key, "A"), "kept");

    // Dropped during a call: that call fails; the next goes over a new link.
    mvtest::writeFile(dir_ + "/drop", "");
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(key, "A", nullptr, nullptr, nullptr, &size), ERROR_UNEXP_NET_ERR);
    EXPECT_EQ(readText(key, "A"), "kept");
    HKEY again = nullptr;
    EXPECT_EQ(RegOpenKeyEx(root, "Software\\Far", 0, KEY_READ, &again), ERROR_SUCCESS);
    EXPECT_EQ(readText(again, "A"), "kept");
    RegCloseKey(again);

    // A key deleted meanwhile is told as deleted.
    killFarEnd();
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "Software\\Far"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueEx(key, "A", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    RegCloseKey(key);
    RegCloseKey(root);
}

TEST_F(RemoteLink, AListingCostsABoundedNumberOfRequests) {
    // 2,000 keys as a domain's mailboxes are, read as a listing reads them:
    // each subkey opened, two values read (one missing), closed.
    HKEY users = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Users", 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &users, nullptr),
              ERROR_SUCCESS);
    MvRegDeferSync();
    ASSERT_EQ(RegBeginTransaction(users), ERROR_SUCCESS);
    for (DWORD i = 0; i < 2000; ++i) {
        HKEY user = nullptr;
        std::string name = "user" + std::to_string(i);
        ASSERT_EQ(RegCreateKeyEx(users, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &user,
                                 nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueEx(user, "UserType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i),
                                sizeof i),
                  ERROR_SUCCESS);
        RegCloseKey(user);
    }
    ASSERT_EQ(RegCommitTransaction(users), ERROR_SUCCESS);
    MvRegSyncDeferred();
    RegCloseKey(users);

    users = remoteKey("list1", "Software\\Users");
    int before = requests();
    DWORD count = 0;
    for (;; ++count) {
        char name[256];
        DWORD length = sizeof name;
        if (RegEnumKeyEx(users, count, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        HKEY user = nullptr;
        ASSERT_EQ(RegOpenKeyEx(users, name, 0, KEY_READ, &user), ERROR_SUCCESS);
        DWORD type = 0, size = sizeof type;
        ASSERT_EQ(RegQueryValueEx(user, "usertype", nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(&type), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, std::stoul(name + 4));
        EXPECT_EQ(RegQueryValueEx(user, "Suspended", nullptr, nullptr, nullptr, &size),
                  ERROR_FILE_NOT_FOUND);
        RegCloseKey(user);
    }
    EXPECT_EQ(count, 2000u);
    EXPECT_LE(requests() - before, 20);

    // Opened by its whole path from the root (as a mailbox is), and a key
    // below it: the listing answers the first, the second goes by path.
    HKEY root = nullptr;
    ASSERT_EQ(RegConnectRegistry("list1", HKEY_LOCAL_MACHINE, &root), ERROR_SUCCESS);
    char first[256];
    DWORD firstLength = sizeof first;
    ASSERT_EQ(RegEnumKeyEx(users, 0, first, &firstLength, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    before = requests();
    HKEY user = nullptr;
    ASSERT_EQ(
        RegOpenKeyEx(root, ("Software\\USERS\\" + std::string(first)).c_str(), 0, KEY_READ, &user),
        ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(user, "UserType", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(requests(), before);
    HKEY below = nullptr;
    EXPECT_EQ(RegOpenKeyEx(user, "AutoReply", 0, KEY_READ, &below), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(requests(), before + 1);
    RegCloseKey(user);
    RegCloseKey(root);

    // A write is seen at once by the next read through the same link.
    ASSERT_EQ(RegOpenKeyEx(users, "user7", 0, KEY_ALL_ACCESS, &user), ERROR_SUCCESS);
    ASSERT_EQ(setText(user, "FullName", "Seven"), ERROR_SUCCESS);
    RegCloseKey(user);
    char name[256];
    DWORD length = sizeof name;
    ASSERT_EQ(RegEnumKeyEx(users, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyEx(users, "USER7", 0, KEY_READ, &user), ERROR_SUCCESS);
    EXPECT_EQ(readText(user, "FullName"), "Seven");
    RegCloseKey(user);
    RegCloseKey(users);
}

} // namespace
