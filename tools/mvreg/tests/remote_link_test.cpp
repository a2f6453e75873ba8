// The registry over a link that stalls, lies or is slow: change groups never
// hold the far hive's writers across the link, every call ends in bounded
// time, and a listing costs a bounded number of requests. The far end is a
// stand-in for ssh given by MERVANE_SSH: `mvreg --serve` on this test's own
// root behind a small relay that counts the requests, or a script that
// misbehaves.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helmhub.h"
#include "mervane.h"
#include "rosterhub.h"
#include "platform/boundary.h"
#include "platform/registry.h"
#include "platform/remote_command.h"
#include "testkit/testkit.h"

namespace {

// Relays frames between the client (fds 0 and 1) and `mvreg --serve`,
// writing the number of requests seen to a file and its own pid to another;
// when the file "drop" is there it takes it away and ends at the next
// request, as a connection dropped mid-call; "cut" holding "N before" or
// "N after" ends it at the Nth request from then, before the far end saw it
// or after it was applied there and before its answer; when "pause" is there it takes
// it away and holds the next answer that many seconds, as a link that
// stalls; "greeting" replaces the far end's greeting (an older version);
// while "hold" names a count, each relay holds its first change group until
// that many relays hold theirs (every run has read before any group lands).
constexpr const char* kRelay = R"(import os, struct, subprocess, sys, time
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
here = os.path.dirname(count_file)
greeting = frame(inp)
if os.path.exists(os.path.join(here, 'greeting')):
    text = open(os.path.join(here, 'greeting'), 'rb').read()
    greeting = struct.pack('<I', len(text)) + text
os.write(1, greeting)
n = asked = moved = 0
drop, pause = os.path.join(here, 'drop'), os.path.join(here, 'pause')
hold, held = os.path.join(here, 'hold'), False
cut = os.path.join(here, 'cut')
while True:
    request = frame(0)
    if os.path.exists(drop):
        os.unlink(drop)
        os._exit(0)
    at, after = None, False
    if os.path.exists(cut):
        at, after = open(cut).read().split()
        at, after = int(at) - 1, after == 'after'
        open(cut + '.new', 'w').write('%d %s' % (at, 'after' if after else 'before'))
        os.replace(cut + '.new', cut)
        if at == 0:
            os.unlink(cut)
            if not after:
                os._exit(0)
    if request[4] == 17 and not held and os.path.exists(hold):
        held = True
        open(os.path.join(here, 'held.%d' % os.getpid()), 'w').close()
        want, end = int(open(hold).read()), time.time() + 60
        while time.time() < end and sum(
                f.startswith('held.') for f in os.listdir(here)) < want:
            time.sleep(0.02)
    n += 1
    open(count_file, 'w').write(str(n))
    if request[4] != 2:  # closes are not waited for: the rest are round trips
        asked += 1
        open(count_file + '.asked', 'w').write(str(asked))
    os.write(out, request)
    answer = frame(inp)
    if at == 0 and after:
        os._exit(0)
    if os.path.exists(pause):
        seconds = float(open(pause).read())
        os.unlink(pause)
        time.sleep(seconds)
    os.write(1, answer)
    moved += len(answer)
    open(count_file + '.bytes', 'w').write(str(moved))
)";

class RemoteLink : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = mvtest::makeTempDir();
        mvtest::writeFile(dir_ + "/relay.py", kRelay);
        // The registry link goes through the relay; a tool's own command
        // (a tool run with -machine) runs on this root, its start counted.
        useFarEnd("#!/bin/sh\nif [ \"$5\" = mvreg ]; then exec python3 '" + dir_ + "/relay.py' '" +
                  dir_ + "/count' '" + dir_ + "/pid' '" + mvtest::binDir() + "/mvreg' '" +
                  root_.path() + "'; fi\necho >> '" + dir_ + "/starts'\nexport MERVANE_ROOT='" +
                  root_.path() + "' PATH='" + mvtest::binDir() +
                  "':\"$PATH\"\nfor c; do :; done; exec sh -c \"$c\"\n");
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
    // The requests that waited for their answers (all but closes).
    int roundTrips() { return std::stoi("0" + mvtest::readFile(dir_ + "/count.asked")); }
    // The tools' own commands started over there.
    int starts() {
        std::string text = mvtest::readFile(dir_ + "/starts");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    // The bytes of the answers.
    int answerBytes() { return std::stoi("0" + mvtest::readFile(dir_ + "/count.bytes")); }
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
    // A setting's write on the same hive, behind any configuration writer
    // there, and how long it took.
    static LONG localWrite(double* seconds, const char* name = "Setting") {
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

    // A group bigger than a frame goes in parts, applied with the last.
    const std::string big(5u << 20, 'b');
    ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
    for (const char* name : {"Big1", "Big2", "Big3"})
        ASSERT_EQ(RegSetValueEx(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(big.data()),
                                static_cast<DWORD>(big.size())),
                  ERROR_SUCCESS);
    before = requests();
    ASSERT_EQ(RegCommitTransaction(key), ERROR_SUCCESS);
    EXPECT_GT(requests(), before + 1);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(here, "Big3", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, big.size());

    // Reads inside a group see its changes (a value written, a key made,
    // the made key's values and subkeys) and are answered outside any
    // transaction over there: the far hive's writers never wait on them.
    ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
    ASSERT_EQ(setText(key, "A", "changed"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValue(key, "B"), ERROR_SUCCESS);
    HKEY made = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(key, "Made\\Below", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                             &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(setText(made, "C", "3"), ERROR_SUCCESS);
    EXPECT_EQ(readText(key, "A"), "changed");
    EXPECT_EQ(readText(key, "B"), "<none>");
    EXPECT_EQ(readText(made, "C"), "3");
    DWORD subKeys = 0, values = 0;
    EXPECT_EQ(RegQueryInfoKey(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                              nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 1u);
    EXPECT_EQ(values, 4u); // A and the big ones
    char name[64];
    DWORD length = sizeof name;
    EXPECT_EQ(RegEnumKeyEx(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "Made");
    EXPECT_EQ(localWrite(&seconds), ERROR_SUCCESS);
    EXPECT_LT(seconds, 20.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // past the far end's bound
    EXPECT_EQ(readText(here, "A"), "1");                          // nothing shows before the commit
    EXPECT_EQ(RegCommitTransaction(key), ERROR_SUCCESS);
    RegCloseKey(made);
    EXPECT_EQ(readText(here, "A"), "changed");
    EXPECT_EQ(readText(here, "B"), "<none>");
    EXPECT_EQ(mvtest::readString("Software\\Far\\Made\\Below", "C"), "3");

    // A key that appears over there after the group found it missing fails
    // the group whole: what it was made from no longer holds.
    ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
    ASSERT_EQ(setText(key, "A", "raced"), ERROR_SUCCESS);
    ASSERT_EQ(
        RegCreateKeyEx(key, "Raced", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    HKEY other = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Far\\Raced", 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &other, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(other);
    EXPECT_EQ(RegCommitTransaction(key), ERROR_TRANSACTIONAL_CONFLICT);
    RegCloseKey(made);
    EXPECT_EQ(readText(here, "A"), "changed");
    RegCloseKey(key);

    // The far end killed mid-group: the group was never there, and lands
    // whole at its commit over a new link.
    key = remoteKey("far2", "Software\\Far");
    ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
    ASSERT_EQ(setText(key, "A", "late"), ERROR_SUCCESS);
    killFarEnd();
    EXPECT_EQ(setText(key, "B", "late"), ERROR_SUCCESS);
    EXPECT_EQ(RegCommitTransaction(key), ERROR_SUCCESS);
    EXPECT_EQ(readText(here, "A"), "late");
    EXPECT_EQ(readText(here, "B"), "late");
    RegCloseKey(key);
    RegCloseKey(here);
}

// A far end of an earlier version still serves (the group is sent early when
// a read needs it, or not held at all). Once it rolls an open group back, the
// next call fails at once and so does the commit: nothing goes on in silence.
TEST_F(RemoteLink, AGroupRolledBackByAnOlderFarEndFailsTheNextCall) {
    HKEY here = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Far", 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &here, nullptr),
              ERROR_SUCCESS);
    struct Case {
        const char* greeting;
        const char* machine;
    } cases[] = {{"MVREG 3", "old3"}, {"MVREG 2", "old2"}, {"MVREG 1", "old1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.greeting);
        mvtest::writeFile(dir_ + "/greeting", c.greeting);
        HKEY key = remoteKey(c.machine, "Software\\Far");
        ASSERT_EQ(setText(key, "A", "1"), ERROR_SUCCESS);
        ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
        ASSERT_EQ(setText(key, "A", "2"), ERROR_SUCCESS);
        EXPECT_EQ(readText(key, "A"), "2");
        ASSERT_EQ(RegCommitTransaction(key), ERROR_SUCCESS);
        EXPECT_EQ(readText(here, "A"), "2");

        ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
        ASSERT_EQ(setText(key, "A", "3"), ERROR_SUCCESS);
        EXPECT_EQ(readText(key, "A"), "3");                           // the group is open there now
        std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // past its bound
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueEx(key, "A", nullptr, nullptr, nullptr, &size), ERROR_UNEXP_NET_ERR);
        EXPECT_EQ(setText(key, "B", "3"), ERROR_UNEXP_NET_ERR);
        EXPECT_EQ(RegCommitTransaction(key), ERROR_UNEXP_NET_ERR);
        EXPECT_EQ(readText(here, "A"), "2");
        EXPECT_EQ(readText(here, "B"), "<none>");
        // After its end the link serves again.
        EXPECT_EQ(readText(key, "A"), "2");
        RegCloseKey(key);
    }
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
    // So does one whose output ends while ssh lingers (its own stderr open,
    // as a dropped link leaves it): ssh's status is not the program's.
    useFarEnd("#!/bin/sh\necho started; exec >&-; exec sleep 60\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MvRemoteCommand("liar1", {"Intakegate", "-start"}, &out, &status),
              ERROR_UNEXP_NET_ERR);
    EXPECT_EQ(status, -1);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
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
    EXPECT_EQ(setText(key, "B", "x"), ERROR_UNEXP_NET_ERR);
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

    // Over a link that pauses longer than what is fetched may be trusted,
    // and a walk that stalls half-way: each costs its own length and a
    // request for the batch after it, never a request a key.
    setenv("MERVANE_REMOTE_CACHE_SECONDS", "1", 1);
    users = remoteKey("list2", "Software\\Users");
    int start = roundTrips();
    mvtest::writeFile(dir_ + "/pause", "1.5");
    for (count = 0;; ++count) {
        char name[256];
        DWORD length = sizeof name;
        if (RegEnumKeyEx(users, count, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        if (count == 500)
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_EQ(RegOpenKeyEx(users, name, 0, KEY_READ, &user), ERROR_SUCCESS);
        DWORD type = 0, size = sizeof type;
        ASSERT_EQ(RegQueryValueEx(user, "UserType", nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(&type), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, std::stoul(name + 4));
        RegCloseKey(user);
    }
    EXPECT_EQ(count, 2000u);
    EXPECT_LE(roundTrips() - start, 12);
    RegCloseKey(users);
}

// What the everyday commands cost against a server of a few thousand
// mailboxes: the tool's own command run there, one start and no request over
// the registry link, whatever the count of keys; a new password too, on the
// far tool's standard input.
TEST_F(RemoteLink, EverydayCommandsCostAFewRoundTrips) {
    mvtest::PluginFolder plugins{{"Cofferplug0", "Rosterplug2"}};
    mvtest::seedServer({"Outbearer"}, "example.test");
    std::string boxes = "# mvreg export, format 1\n";
    for (int i = 0; i < 3000; ++i) {
        std::string key = "key HKLM\\" MV_PRODUCT_KEY "\\MailUsers\\user" + std::to_string(i);
        boxes += key +
                 "\nvalue \"MbxCreationDate\" dword 1797484691\nvalue \"UserType\" dword 0\n"
                 "value \"Password\" sz \"\"\nvalue \"Password1\" sz \"" +
                 std::string(56, 'p') +
                 "\"\n"
                 "value \"FullName\" sz \"User " +
                 std::to_string(i) + "\"\nvalue \"ConfigVersion\" dword 1\n" + key +
                 "\\AutoReply\n";
    }
    mvtest::writeFile(dir_ + "/boxes", boxes);
    ASSERT_EQ(mvtest::runProgram(
                  {mvtest::binDir() + "/mvreg", "--root", root_.path(), "import", dir_ + "/boxes"}),
              0);
    struct Case {
        std::vector<std::string> args;
        int status;
        int bound;      // round trips over the link
        int starts = 1; // of the tool there
    } cases[] = {
        {{"mailbox", "-get", "user5", "FullName"}, 0, 0},
        {{"mailbox", "-set", "user5", "FullName", "Five"}, 0, 0},
        {{"mailbox", "-pass", "user5", "pw"}, 0, 0},
        {{"mailbox", "-create", "newbox", "0"}, 0, 0},
        {{"mailbox", "-list"}, 0, 0},
        {{"Realmtool", "-create", "d1.test"}, 0, 0},
        {{"Realmtool", "-set", "d1.test", "MaxNbMailboxes", "7"}, 0, 0},
        {{"Realmtool", "-get", "d1.test", "MaxNbMailboxes"}, 0, 0},
        {{"Realmtool", "-list"}, 0, 0},
        {{"Roster", "-create", "list1", "2"}, 0, 0},
        {{"Roster", "-list"}, 0, 0},
    };
    for (Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += " " + a;
        SCOPED_TRACE(shown);
        c.args[0] = mvtest::binDir() + "/" + c.args[0];
        c.args.insert(c.args.begin() + 1, {"-machine", "far1"});
        unlink((dir_ + "/count.asked").c_str()); // each run is a new link
        unlink((dir_ + "/starts").c_str());
        std::string out, err;
        EXPECT_EQ(mvtest::runProgram(c.args, &out, &err), c.status) << out << err;
        EXPECT_LE(roundTrips(), c.bound);
        EXPECT_EQ(starts(), c.starts);
        EXPECT_EQ(out.rfind("Successfully connected to far1", 0), 0u) << out;
    }
    EXPECT_EQ(mvtest::readString(MV_PRODUCT_KEY "\\MailUsers\\user5", "FullName"), "Five");
    EXPECT_TRUE(mvtest::keyExists(mvtest::productKey("MailUsers\\newbox")));
}

// Changes made at once on one far server by several runs: every run that
// says it succeeded has its change there, changes of different names all
// succeed, and nothing another made is lost; a run whose change could not
// be made (a limit reached) says so.
TEST_F(RemoteLink, ConcurrentChangesLandWholeOrFailAndLoseNothing) {
    mvtest::PluginFolder plugins{{"Cofferplug0", "Rosterplug2"}};
    mvtest::seedServer({"Outbearer"}, "example.test");
    auto run = [&](std::vector<std::string> args) {
        args[0] = mvtest::binDir() + "/" + args[0];
        return mvtest::runProgram(args);
    };
    auto aliases = [&] {
        std::string out;
        EXPECT_EQ(mvtest::runProgram({mvtest::binDir() + "/alias", "-list"}, &out), 0);
        return out;
    };
    ASSERT_EQ(run({"alias", "-create", "keep@example.test", "k@example.test"}), 0);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(run({"alias", "-create", "gone" + std::to_string(i) + "@example.test",
                       "g@example.test"}),
                  0);
    ASSERT_EQ(run({"mailbox", "-create", "first", "0"}), 0); // the domain's mailboxes' key is there
    auto subkeys = [&](const char* parent) {
        HKEY key = nullptr;
        DWORD n = 0;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, mvtest::productKey(parent).c_str(), 0, KEY_READ,
                         &key) == ERROR_SUCCESS) {
            RegQueryInfoKey(key, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr);
            RegCloseKey(key);
        }
        return n;
    };
    ASSERT_EQ(run({"Realmtool", "-set", "example.test", "MaxNbMailboxes",
                   std::to_string(subkeys("MailUsers") + 1)}),
              0);
    ASSERT_EQ(run({"Realmtool", "-set", "example.test", "MaxNbRosters",
                   std::to_string(subkeys("Lists") + subkeys("LGroups") + 1)}),
              0);
    for (const char* domain : {"one.test", "other.test"})
        ASSERT_EQ(run({"Realmtool", "-create", domain}), 0);
    const DWORD domainsBefore = mvtest::readDword(mvtest::productKey("Domains"), "ConfigVersion");

    struct Round {
        const char* what;
        std::vector<std::vector<std::string>> runs;
        // Whether run i's change is there, given whether it said it succeeded.
        std::function<void(size_t, bool)> check;
    } rounds[] = {
        {"alias creates",
         {{"alias", "-create", "r0@example.test", "t0@example.test"},
          {"alias", "-create", "r1@example.test", "t1@example.test"},
          {"alias", "-create", "r2@example.test", "t2@example.test"},
          {"alias", "-create", "r3@example.test", "t3@example.test"},
          {"alias", "-create", "r4@example.test", "t4@example.test"},
          {"alias", "-create", "r5@example.test", "t5@example.test"}},
         [&](size_t i, bool ok) {
             bool there =
                 aliases().find("r" + std::to_string(i) + "@example.test") != std::string::npos;
             EXPECT_TRUE(!ok || there) << i;
             EXPECT_TRUE(ok || !there) << i;
         }},
        {"alias deletes",
         {{"alias", "-delete", "gone0@example.test", "g@example.test"},
          {"alias", "-delete", "gone1@example.test", "g@example.test"}},
         [&](size_t i, bool ok) {
             bool there = aliases().find("gone" + std::to_string(i) + "@") != std::string::npos;
             EXPECT_NE(ok, there) << i;
         }},
        {"mailbox creates at the limit",
         {{"mailbox", "-create", "lim0", "0"}, {"mailbox", "-create", "lim1", "0"}},
         [&](size_t i, bool ok) {
             EXPECT_EQ(ok,
                       mvtest::keyExists(mvtest::productKey("MailUsers\\lim" + std::to_string(i))))
                 << i;
         }},
        {"list creates at the limit",
         {{"Roster", "-create", "lim0", "2"}, {"Roster", "-create", "lim1", "2"}},
         [&](size_t i, bool ok) {
             EXPECT_EQ(ok, mvtest::keyExists(mvtest::productKey("Lists\\lim" + std::to_string(i))))
                 << i;
         }},
        {"domain creates",
         {{"Realmtool", "-create", "d0.test"},
          {"Realmtool", "-create", "d1.test"},
          {"Realmtool", "-create", "d2.test"},
          {"Realmtool", "-create", "d3.test"},
          {"Realmtool", "-create", "d4.test"},
          {"Realmtool", "-create", "d5.test"}},
         [&](size_t i, bool ok) {
             EXPECT_EQ(ok, mvtest::keyExists(
                               mvtest::productKey("Domains\\d" + std::to_string(i) + ".test")))
                 << i;
         }},
        {"synonym creates",
         {{"Realmtool", "-createsynonym", "one.test", "s0.test"},
          {"Realmtool", "-createsynonym", "one.test", "s1.test"},
          {"Realmtool", "-createsynonym", "other.test", "s1.test"}},
         [&](size_t i, bool ok) {
             std::string target = mvtest::readString(MV_PRODUCT_KEY "\\DomainSynonyms",
                                                     i == 0 ? "s0.test" : "s1.test");
             EXPECT_EQ(ok, target == (i == 2 ? "other.test" : "one.test")) << i << target;
         }},
    };
    for (Round& r : rounds) {
        SCOPED_TRACE(r.what);
        for (const auto& f : std::filesystem::directory_iterator(dir_))
            if (f.path().filename().string().rfind("held.", 0) == 0)
                std::filesystem::remove(f.path());
        mvtest::writeFile(dir_ + "/hold", std::to_string(r.runs.size()));
        std::vector<int> status(r.runs.size(), -1);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < r.runs.size(); ++i)
            threads.emplace_back([&, i] {
                std::vector<std::string> args = r.runs[i];
                args.insert(args.begin() + 1, {"-machine", "far1"});
                status[i] = run(args);
            });
        for (std::thread& t : threads)
            t.join();
        unlink((dir_ + "/hold").c_str());
        int landed = 0;
        for (size_t i = 0; i < r.runs.size(); ++i) {
            r.check(i, status[i] == 0);
            landed += status[i] == 0;
        }
        EXPECT_GE(landed, 1);
        // Changes of different names all land, however many run at once.
        if (std::string(r.what) == "alias creates" || std::string(r.what) == "alias deletes" ||
            std::string(r.what) == "domain creates") {
            EXPECT_EQ(landed, static_cast<int>(r.runs.size()));
        }
        if (std::string(r.what) == "domain creates") {
            EXPECT_EQ(mvtest::readDword(mvtest::productKey("Domains"), "ConfigVersion"),
                      domainsBefore + static_cast<DWORD>(landed));
        }
        if (std::string(r.what) == "synonym creates") {
            EXPECT_EQ(status[0], 0); // another synonym of the domain took nothing from it
            EXPECT_EQ(landed, 2);    // and one of the two for one name
        }
        if (std::string(r.what).find("at the limit") != std::string::npos) {
            EXPECT_EQ(landed, 1); // one more than there were, and no more
        }
    }
    // Nothing else was lost on the way.
    std::string all = aliases();
    EXPECT_NE(all.find("keep@example.test"), std::string::npos) << all;
}

// A client that read a value a moment ago reads it again inside a change
// group from what it knows, while another administrator sets it over there:
// the group built on the old value is not made, and made again from a fresh
// read it lands on the new one.
TEST_F(RemoteLink, AGroupBuiltOnAStaleReadIsNotMade) {
    HKEY key = remoteKey("far1", "Software\\Far");
    ASSERT_EQ(setText(key, "FullName", "Original"), ERROR_SUCCESS);
    EXPECT_EQ(readText(key, "FullName"), "Original");
    ASSERT_EQ(mvtest::runProgram({mvtest::binDir() + "/mvreg", "--root", root_.path(), "set",
                                  "HKLM\\Software\\Far", "FullName", "sz", "Theirs"}),
              0);
    int before = roundTrips();
    ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
    std::string read = readText(key, "FullName");
    EXPECT_EQ(read, "Original"); // what this side knew, asked of nobody
    ASSERT_EQ(setText(key, "FullName", read + " (edited)"), ERROR_SUCCESS);
    EXPECT_EQ(RegCommitTransaction(key), ERROR_TRANSACTIONAL_CONFLICT);
    EXPECT_EQ(roundTrips(), before + 1); // the check rode with the group
    EXPECT_EQ(mvtest::readString("Software\\Far", "FullName"), "Theirs");

    // The same change made through the retry of a change: it reads again.
    int attempts = 0;
    ASSERT_EQ(mvtest::runProgram({mvtest::binDir() + "/mvreg", "--root", root_.path(), "set",
                                  "HKLM\\Software\\Far", "FullName", "sz", "Again"}),
              0);
    EXPECT_EQ(mv::changeIn(key,
                           [&](mv::HiveTransaction&) -> LONG {
                               ++attempts;
                               return setText(key, "FullName",
                                              readText(key, "FullName") + " (edited)");
                           }),
              ERROR_SUCCESS);
    EXPECT_EQ(mvtest::readString("Software\\Far", "FullName"), "Again (edited)");
    EXPECT_LE(attempts, 2);
    RegCloseKey(key);
}

// A far end that hands out names without end, answers twice, or floods its
// stderr: the call or the listing ends with an error in bounded time, and the
// tool's stderr takes a bounded part of the flood.
TEST_F(RemoteLink, AFarEndThatStreamsOrSpeaksOutOfTurnIsCutOff) {
    mvtest::writeFile(dir_ + "/fake.py", R"(import os, struct, sys
def send(body):
    os.write(1, struct.pack('<I', len(body)) + body)
def take(n):
    b = b''
    while len(b) < n:
        c = os.read(0, n - len(b))
        if not c:
            sys.exit(0)
        b += c
    return b
send(b'MVREG 4')
n = 0
while True:
    body = take(struct.unpack('<I', take(4))[0])
    if body[0] == 22:  # an open: a handle, no more
        answer = struct.pack('<IIIBBB', 0, 2, 1, 0, 0, 0)
    elif body[0] == 8:  # names: always a thousand new ones
        answer = struct.pack('<II', 0, 1000) + b''.join(
            struct.pack('<I', len(x)) + x for x in (b'n%d' % (n + i) for i in range(1000)))
        n += 1000
    else:
        answer = struct.pack('<I', 0)
    send(answer)
    if sys.argv[1] == 'twice':
        send(answer)
)");
    for (const char* mode : {"endless", "twice"}) {
        SCOPED_TRACE(mode);
        useFarEnd("#!/bin/sh\nexec python3 '" + dir_ + "/fake.py' " + mode + "\n");
        HKEY root = nullptr, key = nullptr;
        ASSERT_EQ(RegConnectRegistry(mode, HKEY_LOCAL_MACHINE, &root), ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKeyEx(root, "Software", 0, KEY_READ, &key), ERROR_SUCCESS);
        setenv("MERVANE_REMOTE_TIMEOUT", "1", 1); // a listing then lasts 10 s at most
        auto start = std::chrono::steady_clock::now();
        LONG rc = ERROR_SUCCESS;
        DWORD index = 0;
        for (; rc == ERROR_SUCCESS; ++index) {
            char name[64];
            DWORD length = sizeof name;
            rc = RegEnumKeyEx(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        }
        EXPECT_EQ(rc, ERROR_UNEXP_NET_ERR);
        if (std::string(mode) == "twice") {
            EXPECT_EQ(index, 1u); // the first call after the extra answer fails
        }
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  60.0);
        RegCloseKey(key);
        RegCloseKey(root);
        unsetenv("MERVANE_REMOTE_TIMEOUT");
    }

    // Megabytes on stderr before serving rightly: the link serves; a tool's
    // run there is cut off, in bounded time and output.
    mvtest::PluginFolder plugins{{"Cofferplug0"}};
    mvtest::seedServer({"Outbearer"}, "example.test");
    ASSERT_EQ(mvtest::runProgram({mvtest::binDir() + "/mailbox", "-create", "bob", "0"}), 0);
    useFarEnd("#!/bin/sh\nhead -c 4000000 /dev/zero | tr '\\0' x >&2\nif [ \"$5\" = mvreg ]; then "
              "exec python3 '" +
              dir_ + "/relay.py' '" + dir_ + "/count' '" + dir_ + "/pid' '" + mvtest::binDir() +
              "/mvreg' '" + root_.path() + "'; fi\nexport MERVANE_ROOT='" + root_.path() +
              "' PATH='" + mvtest::binDir() +
              "':\"$PATH\"\nfor c; do :; done; exec sh -c \"$c\"\n");
    HKEY flood = nullptr, bob = nullptr;
    ASSERT_EQ(RegConnectRegistry("flood1", HKEY_LOCAL_MACHINE, &flood), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyEx(flood, mvtest::productKey("MailUsers\\bob").c_str(), 0, KEY_READ, &bob),
              ERROR_SUCCESS);
    if (bob != nullptr)
        RegCloseKey(bob);
    RegCloseKey(flood);
    std::string out, err;
    EXPECT_EQ(mvtest::runProgram({mvtest::binDir() + "/Realmtool", "-machine", "flood1", "-list"},
                                 &out, &err),
              static_cast<int>(ERROR_UNEXP_NET_ERR));
    EXPECT_LT(err.size(), 100000u);
}

} // namespace

namespace {

// A list of the text-file membership made on the test's own root, with a
// key of its own below its Members key.
void seedList(const std::string& dir) {
    ASSERT_EQ(mvtest::runProgram({mvtest::binDir() + "/Roster", "-create", "big", "2"}), 0);
    mvtest::writeFile(dir + "/list", "# mvreg export, format 1\nkey HKLM\\" MV_PRODUCT_KEY
                                     "\\Lists\\big\\Members\\More\nvalue \"Seen\" dword 1\n");
    ASSERT_EQ(mvtest::runProgram({mvtest::binDir() + "/mvreg", "import", dir + "/list"}), 0);
}

} // namespace

// A list deleted through another machine's handle over a link cut at any
// request, before the far end saw it or after it applied it: the list is
// either whole there, its members with it, or gone with everything below.
TEST_F(RemoteLink, AListDeleteCutAnywhereLeavesItWholeOrGone) {
    mvtest::PluginFolder plugins{{"Rosterplug2"}};
    mvtest::seedServer({"Outbearer"}, "example.test");
    ManagerInitBlock block = {MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    ASSERT_TRUE(InitMailingListManager(&block));
    const std::string list = mvtest::productKey("Lists\\big");
    bool gone = false;
    for (int at = 1; at < 40 && !gone; ++at) {
        for (const char* when : {"before", "after"}) {
            SCOPED_TRACE(std::to_string(at) + " " + when);
            if (!mvtest::keyExists(list))
                seedList(dir_);
            ServerHandle* server = OpenMailServer("far1");
            ASSERT_NE(server, nullptr);
            // Written whole before it is seen: a close may reach the relay now.
            mvtest::writeFile(dir_ + "/cut.next", std::to_string(at) + " " + when);
            std::filesystem::rename(dir_ + "/cut.next", dir_ + "/cut");
            BOOL ok = DestroyMailingList(server, "big", "example.test");
            bool cutReached = !std::filesystem::exists(dir_ + "/cut");
            unlink((dir_ + "/cut").c_str());
            CloseMailServer(server);
            MvRegCloseHives();
            bool there = mvtest::keyExists(list);
            EXPECT_EQ(there, mvtest::keyExists(list + "\\Members\\More"));
            EXPECT_EQ(there, mvtest::keyExists(list + "\\Members"));
            EXPECT_TRUE(!ok || !there);
            if (!cutReached) {
                EXPECT_TRUE(ok); // ended before the cut: done whole
                gone = true;
                break;
            }
        }
    }
    EXPECT_TRUE(gone);
    TermMailingListManager();
}

// The alias table read through another machine's handle: a few round trips
// whatever its size (one an entry before).
TEST_F(RemoteLink, AnAliasTableLoadsInAFewRoundTrips) {
    mvtest::seedServer({"Outbearer"}, "example.test");
    mvtest::writeFile(dir_ + "/aliases", mvtest::aliasTableExport(300));
    ASSERT_EQ(mvtest::runProgram({mvtest::binDir() + "/mvreg", "--root", root_.path(), "import",
                                  dir_ + "/aliases"}),
              0);
    ServerHandle* server = OpenMailServer("far1");
    ASSERT_NE(server, nullptr);
    int before = roundTrips();
    AliasMappingNode* first = LoadAliasMapping(server);
    ASSERT_NE(first, nullptr);
    EXPECT_LE(roundTrips() - before, 15);
    int n = 0;
    for (const AliasMappingNode* node = first; node != nullptr; node = node->Next)
        EXPECT_EQ(std::string(node->Alias), "a" + std::to_string(++n) + "@example.test");
    EXPECT_EQ(n, 300);
    FreeAliasMapping(first);
    // A one-entry change reads the table the same way.
    before = roundTrips();
    ASSERT_TRUE(AddAliasMapping(server, "new@example.test", "t@example.test"));
    ASSERT_TRUE(RemoveAliasMapping(server, "a7@example.test", "t@example.test"));
    EXPECT_LE(roundTrips() - before, 30);
    CloseMailServer(server);
    server = OpenMailServer(nullptr);
    first = LoadAliasMapping(server);
    n = 0;
    for (const AliasMappingNode* node = first; node != nullptr; node = node->Next, ++n)
        EXPECT_STRNE(node->Alias, "a7@example.test");
    EXPECT_EQ(n, 300);
    FreeAliasMapping(first);
    CloseMailServer(server);
}
