// Helmsaver -machine over a stand-in for ssh (MERVANE_SSH): two roots on one
// host, the far one reached only through the stand-in, which counts its
// starts and, for the registry link, the requests it relays. A save or a
// restore costs one start however many keys the far hive holds; the far end
// does the work on its own hive and disk; a link that dies or misbehaves
// leaves the far hive as it was and says so.
#include <algorithm>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mervane.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/testkit.h"

namespace {

const std::string kProduct = MV_PRODUCT_KEY;
const std::string kIntakegate = MV_SERVICES_KEY "\\Intakegate\\Parameters";

// Relays the registry link's frames to `mvreg --serve` on the far root,
// counting the requests into a file.
constexpr const char* kRelay = R"(import os, struct, subprocess, sys
count_file, mvreg, root = sys.argv[1:4]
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
while True:
    request = frame(0)
    n += 1
    open(count_file, 'w').write(str(n))
    os.write(out, request)
    os.write(1, frame(inp))
)";

struct Outcome {
    int status;
    std::string out, err;
};

class RemoteHelmsaver : public ::testing::Test {
  protected:
    std::string dir = mvtest::makeTempDir();
    mvtest::PluginFolder plugins{{"Cofferplug0"}};
    mvtest::TempRoot far; // made first: the near root below is the current one
    std::unique_ptr<mvtest::TempRoot> near;

    void SetUp() override {
        mvtest::seedServer({"Outbearer\\Parameters", "Intakegate\\Parameters"}, "example.test");
        near = std::make_unique<mvtest::TempRoot>();
        mvtest::seedServer({"Outbearer\\Parameters", "Intakegate\\Parameters"}, "example.test");
        mvtest::writeFile(dir + "/relay.py", kRelay);
        useFarEnd("");
    }
    void TearDown() override {
        unsetenv("MERVANE_SSH");
        unsetenv("MERVANE_REMOTE_TIMEOUT");
        near.reset();
        MvRegCloseHives();
        mvtest::removeTree(dir);
    }
    // The stand-in for ssh: counts its start, runs `mvreg --serve` behind the
    // counting relay, else the command on the far root; `body` may replace
    // how the command runs ($1 is it).
    void useFarEnd(const std::string& body) {
        std::string bin = mvtest::binDir();
        mvtest::useFakeSsh(
            dir, far.path(),
            "echo >> '" + dir + "/starts'\nif [ \"$1\" = mvreg ]; then exec python3 '" + dir +
                "/relay.py' '" + dir + "/requests' '" + bin + "/mvreg' \"$MERVANE_ROOT\"; fi\n" +
                (body.empty() ? "exec sh -c \"$1\"" : body));
    }
    // Round trips to the far machine since the last call: ssh starts and
    // requests over the registry link.
    int roundTrips() {
        std::string starts = mvtest::readFile(dir + "/starts");
        int n = static_cast<int>(std::count(starts.begin(), starts.end(), '\n')) +
                std::stoi("0" + mvtest::readFile(dir + "/requests"));
        unlink((dir + "/starts").c_str());
        unlink((dir + "/requests").c_str());
        return n;
    }
    Outcome program(const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), mvtest::binDir() + "/" + name);
        Outcome r;
        r.status = mvtest::runProgram(args, &r.out, &r.err);
        return r;
    }
    Outcome helmsaver(std::vector<std::string> args) {
        return program("Helmsaver", std::move(args));
    }
    Outcome farMvreg(std::vector<std::string> args) {
        args.insert(args.begin(), {"--root", far.path()});
        return program("mvreg", std::move(args));
    }
    std::string farHive() { return farMvreg({"export", "HKLM"}).out; }
    // Runs a tool on the far root.
    Outcome onFar(const std::string& name, std::vector<std::string> args) {
        MvSetRoot(far.path().c_str());
        Outcome r = program(name, std::move(args));
        MvSetRoot(near->path().c_str());
        return r;
    }
};

TEST_F(RemoteHelmsaver, SaveAndRestoreCostOneStartHoweverManyKeys) {
    // 1,500 mailboxes with a subkey each: 3,000 keys and 4,500 values.
    std::string seed;
    for (int i = 0; i < 1500; ++i) {
        std::string key = "key HKLM\\" + kProduct + "\\MailUsers\\user" + std::to_string(i);
        seed += key + "\nvalue \"FullName\" sz \"User " + std::to_string(i) +
                "\"\nvalue \"MbxLastAccClient\" dword 7\n" + key +
                "\\Folders\nvalue \"Count\" dword 3\n";
    }
    mvtest::writeFile(dir + "/seed", seed);
    ASSERT_EQ(farMvreg({"import", dir + "/seed"}).status, 0);
    ASSERT_EQ(farMvreg({"set", "HKLM\\" + kProduct, "LastMsgId", "dword", "500"}).status, 0);
    const std::string local = dir + "/local.txt", remote = dir + "/remote.txt";
    ASSERT_EQ(onFar("Helmsaver", {local}).status, 0);
    const std::string nearBefore = program("mvreg", {"export", "HKLM"}).out;

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int bound;
    } cases[] = {
        {"save", {"-machine", "far", remote}, 1},
        {"restore", {"-machine", "far", "-restore", remote}, 1},
        {"replacing restore", {"-machine", "far", "-restore", "-deleteold", remote}, 1},
    };
    for (const Case& c : cases) {
        roundTrips();
        Outcome r = helmsaver(c.args);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
        EXPECT_LE(roundTrips(), c.bound) << c.what;
        EXPECT_EQ(r.out.rfind("Successfully connected to far\n", 0), 0u) << c.what << r.out;
    }
    // The save is the far hive's, byte for byte, and its keys are named.
    EXPECT_EQ(mvtest::readFile(remote), mvtest::readFile(local));
    struct stat st;
    ASSERT_EQ(stat(remote.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Outcome again = helmsaver({"-machine", "far", dir + "/again.txt"});
    EXPECT_EQ(again.out, "Successfully connected to far\nKey saved: " + kProduct +
                             "\nKey saved: " + MV_SERVICES_KEY +
                             "\\Outbearer\\Parameters\nKey saved: " + kIntakegate + "\n");
    // A restore there keeps its counters ahead, as one made there would.
    ASSERT_EQ(farMvreg({"set", "HKLM\\" + kProduct, "LastMsgId", "dword", "900"}).status, 0);
    ASSERT_EQ(farMvreg({"set", "HKLM\\" + kProduct, "FarOnly", "sz", "x"}).status, 0);
    Outcome r = helmsaver({"-machine", "far", "-restore", "-deleteold", remote});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Key restored: " + kProduct + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(farMvreg({"query", "HKLM\\" + kProduct, "LastMsgId"}).out, "900\n");
    EXPECT_NE(farMvreg({"query", "HKLM\\" + kProduct, "FarOnly"}).status, 0);
    EXPECT_EQ(program("mvreg", {"export", "HKLM"}).out, nearBefore);
}

// A mailbox the backup lacks goes on the far machine, its mail set aside
// there; this machine's mailbox of the same name is not touched.
TEST_F(RemoteHelmsaver, AReplacingRestoreRemovesTheFarMailboxOnly) {
    auto inbox = [&](bool onFarRoot) {
        Outcome r = onFarRoot ? onFar("mailbox", {"-get", "carol", "MailboxDirectory"})
                              : program("mailbox", {"-get", "carol", "MailboxDirectory"});
        size_t eq = r.out.find(" = ");
        EXPECT_NE(eq, std::string::npos) << r.out << r.err;
        return r.out.substr(eq + 3, r.out.find('\n') - eq - 3) + "/INBOX";
    };
    const std::string backup = dir + "/before-carol.txt";
    ASSERT_EQ(helmsaver({"-machine", "far", backup}).status, 0);
    ASSERT_EQ(onFar("mailbox", {"-create", "carol", "0"}).status, 0);
    ASSERT_EQ(program("mailbox", {"-create", "carol", "0"}).status, 0);
    const std::string farFolder = inbox(true), nearFolder = inbox(false);
    ASSERT_NE(farFolder, nearFolder);
    for (const std::string& folder : {farFolder, nearFolder}) {
        ASSERT_TRUE(MvMakeDirs(folder.c_str(), 0700));
        mvtest::writeFile(folder + "/B0000000001.MSG", "Subject: x\r\n\r\nx\r\n");
    }

    Outcome r = helmsaver({"-machine", "far", "-restore", "-deleteold", backup});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Mailbox removed: carol\n"), std::string::npos) << r.out;
    EXPECT_NE(onFar("mailbox", {"-get", "carol", "FullName"}).status, 0);
    EXPECT_NE(access((farFolder + "/B0000000001.MSG").c_str(), F_OK), 0);
    EXPECT_TRUE(mvtest::keyExists(kProduct + "\\MailUsers\\carol"));
    EXPECT_EQ(access((nearFolder + "/B0000000001.MSG").c_str(), F_OK), 0);
}

// While the backup is still on its way, a writer on the far machine is not
// held up: nothing there is locked until the data has arrived whole.
TEST_F(RemoteHelmsaver, AFarWriterIsNotHeldUpWhileTheBackupTravels) {
    const std::string backup = dir + "/backup.txt";
    ASSERT_EQ(helmsaver({"-machine", "far", backup}).status, 0);
    useFarEnd("{ dd bs=40 count=1 2>/dev/null; timeout 20 mvreg set 'HKLM\\Software\\Other' During "
              "dword 1; "
              "echo $? > '" +
              dir + "/writer'; cat; } | sh -c \"$1\"");
    Outcome r = helmsaver({"-machine", "far", "-restore", "-deleteold", backup});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(mvtest::readFile(dir + "/writer"), "0\n");
    EXPECT_EQ(farMvreg({"query", "HKLM\\Software\\Other", "During"}).out, "1\n");
}

// Far ends that are not there, lack the tool, die or misbehave: a clear
// error and exit code, and the far hive as it was.
TEST_F(RemoteHelmsaver, AFailingFarEndLeavesTheFarHiveAsItWas) {
    // Two sections: cut after the first, the rest would still parse.
    std::string backup = "\r\n[" + kProduct +
                         "]\r\n\r\nDefaultDomainName = \"new.test\"\r\n\r\n[/" + kProduct + "]\r\n";
    const size_t firstSection = backup.size();
    backup += "\r\n[" + kIntakegate + "]\r\n\r\nPortNo = 2526\r\n\r\n[/" + kIntakegate + "]\r\n";
    mvtest::writeFile(dir + "/backup.txt", backup);
    const std::string saveTo = dir + "/saved.txt";
    const std::string farBefore = farHive();
    setenv("MERVANE_REMOTE_TIMEOUT", "1", 1);
    struct Case {
        const char* what;
        std::string body;
        bool restoring;
        int status;
        std::string out; // what stdout ends with
        std::string err = "";
    } cases[] = {
        // What did arrive would parse: its length tells it is cut short.
        {"cut after a whole section",
         "head -c " + std::to_string(firstSection) + " | sh -c \"$1\"; exit 255", true, 59,
         "Lost the link to far before the backup arrived there whole: nothing was restored\n"
         "Error 59: An unexpected network error occurred.\n"},
        {"no Helmsaver there", "PATH=/usr/bin:/bin exec sh -c \"$1\"", true, 2,
         "Cannot run Helmsaver on far\nError 2: The system cannot find the file specified.\n"},
        {"no Helmsaver there (save)", "PATH=/usr/bin:/bin exec sh -c \"$1\"", false, 2,
         "Cannot run Helmsaver on far\nError 2: The system cannot find the file specified.\n"},
        {"unreachable", "echo 'ssh: connect to host far: Connection refused' >&2; exit 255", true,
         53, "Cannot connect to far\nError 53: The network path was not found.\n",
         "Connection refused"},
        {"unreachable (save)", "echo 'ssh: connect to host far: Connection refused' >&2; exit 255",
         false, 53, "Cannot connect to far\nError 53: The network path was not found.\n",
         "Connection refused"},
        {"stalls", "exec sleep 60", true, 59,
         "Lost the link to far before the backup arrived there whole: nothing was restored\n"
         "Error 59: An unexpected network error occurred.\n"},
        {"stalls (save)", "exec sleep 60", false, 59,
         "Lost the link to far: nothing was saved\nError 59: An unexpected network error "
         "occurred.\n"},
        // The far end's output ends but the link does not: how the far
        // Helmsaver ended never came.
        {"lingers", "cat >/dev/null; echo Key restored; exec >&- 2>&-; exec sleep 60", true, 59,
         "Key restored\nThe link to far did not end after the far Helmsaver's output: the restore "
         "there was made whole or not at all\nError 59: An unexpected network error occurred.\n"},
        {"lingers (save)", "sh -c \"$1\"; exec >&-; exec sleep 60", false, 59,
         "The link to far did not end after the far Helmsaver's output: nothing was saved\n"
         "Error 59: An unexpected network error occurred.\n"},
        {"floods stderr", "exec yes >&2", true, 59,
         "Lost the link to far before the backup arrived there whole: nothing was restored\n"
         "Error 59: An unexpected network error occurred.\n"},
        {"sends no backup (save)", "echo not a backup; exit 0", false, 13,
         "What far sent is not a whole backup\nError 13: The data is invalid.\n"},
        {"an older Helmsaver", "echo 'Unrecognised argument: -bytes'; exit 87", true, 50,
         "The Helmsaver on far is too old to restore over the link\nError 50: The request is not "
         "supported.\n"},
    };
    for (const Case& c : cases) {
        useFarEnd(c.body);
        Outcome r = c.restoring ? helmsaver({"-machine", "far", "-restore", dir + "/backup.txt"})
                                : helmsaver({"-machine", "far", saveTo});
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        EXPECT_TRUE(r.out.size() >= c.out.size() &&
                    r.out.compare(r.out.size() - c.out.size(), c.out.size(), c.out) == 0)
            << c.what << "\n"
            << r.out;
        EXPECT_LT(r.err.size(), 80000u) << c.what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(farHive(), farBefore) << c.what;
        EXPECT_NE(access(saveTo.c_str(), F_OK), 0) << c.what;
    }
    // A machine name that is no host name never reaches ssh.
    roundTrips();
    Outcome odd = helmsaver({"-machine", "-oProxyCommand=sh", "-restore", dir + "/backup.txt"});
    EXPECT_EQ(odd.status, 53) << odd.out;
    EXPECT_EQ(roundTrips(), 0);
    // An older far Helmsaver still saves, key by key over the registry link.
    unsetenv("MERVANE_REMOTE_TIMEOUT");
    useFarEnd("echo 'Unrecognised argument: -'; exit 87");
    Outcome old = helmsaver({"-machine", "far", saveTo});
    EXPECT_EQ(old.status, 0) << old.out << old.err;
    EXPECT_NE(old.out.find("Key saved: " + kProduct + "\n"), std::string::npos) << old.out;
    EXPECT_EQ(mvtest::readFile(saveTo).rfind("\r\n[" + kProduct + "]\r\n", 0), 0u);
}

} // namespace
