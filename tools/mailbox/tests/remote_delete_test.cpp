// Another machine administered through a private sshd: two roots on this host
// with a mailbox of the same name, "victim", holding mail on both. Whatever is
// done to the far one, this machine's mailbox and root stay as they were.
#include <dirent.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/child_process.h"
#include "testkit/private_sshd.h"
#include "testkit/testkit.h"

namespace {

const char* const kMessages[] = {"1.MSG", "2.MSG", "3.MSG"};

// Every path below folder with its kind and size (a folder's size left out).
void walk(const std::string& folder, const std::string& below, std::set<std::string>& out) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = folder + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        bool isDir = S_ISDIR(st.st_mode);
        out.insert(below + name + (isDir ? "/" : " " + std::to_string(st.st_size)));
        if (isDir)
            walk(path, below + name + "/", out);
    }
    closedir(dir);
}

std::set<std::string> tree(const std::string& folder) {
    std::set<std::string> out;
    walk(folder, "", out);
    return out;
}

std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                out.emplace_back(entry->d_name);
        closedir(dir);
    }
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Frames relayed to the far end's `mvreg --serve` by a server that predates
// the requests from 40 on: it ends the session on them, as such a server does.
constexpr const char* kOldServer = R"(import os, struct, subprocess, sys
child = subprocess.Popen(["mvreg", "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def frame(stream):
    head = stream.read(4)
    if len(head) < 4:
        return None
    return head + stream.read(struct.unpack("<I", head)[0])
out = sys.stdout.buffer
out.write(frame(child.stdout)); out.flush()
while True:
    request = frame(sys.stdin.buffer)
    if request is None or request[4] >= 40:
        break
    child.stdin.write(request); child.stdin.flush()
    out.write(frame(child.stdout)); out.flush()
child.stdin.close()
child.wait()
)";

struct Result {
    int status;
    std::string out, err;
};

class RemoteDelete : public ::testing::Test {
  protected:
    mvtest::TempRoot root;
    mvtest::PluginFolder plugins{{"Cofferplug0", "Rosterplug2"}};
    std::string far_ = mvtest::makeTempDir();
    std::string work_ = mvtest::makeTempDir();
    std::unique_ptr<mvtest::PrivateSshd> sshd_;
    std::set<std::string> local_;

    void SetUp() override {
        mvtest::seedServer({"Outbearer"}, "example.test");
        inFarRoot([] { mvtest::seedServer({"Outbearer"}, "far.test"); });
        ASSERT_EQ(run({"-create", "victim", "0"}).status, 0);
        fill(root.path());
        // This machine's root before any run for the other machine, without
        // what the local run left in run/ and LOGS/.
        mvtest::removeTree(root.path() + "/run");
        mvtest::removeTree(root.path() + "/LOGS");
        local_ = tree(root.path());
        sshd_ = std::make_unique<mvtest::PrivateSshd>(far_);
        if (!sshd_->available())
            GTEST_SKIP() << "no sshd";
        // The far configuration saved before its "victim" was made.
        Result saved = tool("Helmsaver", {"-machine", "\\\\remote1", work_ + "/far.cfg"});
        ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
        Result made = run({"-machine", "\\\\remote1", "-create", "victim", "0"});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        fill(far_);
    }
    void TearDown() override {
        sshd_.reset();
        mvtest::removeTree(far_);
        mvtest::removeTree(work_);
    }

    static void fill(const std::string& at) {
        std::string inbox = at + "/MAILBOXES/victim/INBOX";
        ASSERT_EQ(mvtest::runProgram({"/bin/mkdir", "-p", inbox}), 0);
        for (const char* message : kMessages)
            mvtest::writeFile(inbox + "/" + message, "Subject: mail of " + at + "\r\n\r\nhi\r\n");
    }

    template <class F> void inFarRoot(F&& body) {
        std::string here = MvGetRoot();
        MvRegCloseHives();
        ASSERT_TRUE(MvSetRoot(far_.c_str()));
        body();
        MvRegCloseHives();
        ASSERT_TRUE(MvSetRoot(here.c_str()));
    }

    Result tool(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), mvtest::binDir() + "/" + program);
        Result r;
        r.status = mvtest::runProgramWithin(args, 120000, &r.out, &r.err);
        return r;
    }
    Result run(std::vector<std::string> args) { return tool("mailbox", std::move(args)); }

    // The far death row's queued folders.
    std::vector<std::string> farQueue() {
        std::vector<std::string> queued;
        inFarRoot([&] {
            for (int k = 1;; ++k) {
                bool found = false;
                std::string path =
                    mvtest::readString(mvtest::productKey("MbxDeathRow"),
                                       ("MbxDir" + std::to_string(k)).c_str(), &found);
                if (!found)
                    break;
                queued.push_back(path);
            }
        });
        return queued;
    }
};

// Each way a far mailbox is removed: the far folder is set aside there and
// queued there; this machine's mailbox of the same name keeps its mail.
TEST_F(RemoteDelete, RemovingAFarMailboxSetsItsFolderAsideThereAlone) {
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
    } cases[] = {
        {"tool delete", "mailbox", {"-machine", "\\\\remote1", "-delete", "victim"}},
        {"restore -deleteold",
         "Helmsaver",
         {"-machine", "\\\\remote1", "-restore", "-deleteold", work_ + "/far.cfg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!exists(far_ + "/MAILBOXES/victim")) {
            ASSERT_EQ(run({"-machine", "\\\\remote1", "-create", "victim", "0"}).status, 0);
            fill(far_);
        }
        Result r = tool(c.program, c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Nothing of this machine moved, was made or was written.
        EXPECT_EQ(tree(root.path()), local_);
        for (const char* message : kMessages)
            EXPECT_TRUE(exists(root.path() + "/MAILBOXES/victim/INBOX/" + message)) << message;
        EXPECT_FALSE(exists(root.path() + "/MAILBOXES/.deleted"));
        // There the folder left the name for the queue of that machine.
        EXPECT_FALSE(exists(far_ + "/MAILBOXES/victim"));
        std::vector<std::string> aside = names(far_ + "/MAILBOXES/.deleted");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(names(far_ + "/MAILBOXES/.deleted/" + aside[0] + "/INBOX").size(), 3u);
        std::vector<std::string> queued = farQueue();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0], far_ + "/MAILBOXES/.deleted/" + aside[0]);
        // A far mailbox made again under the name finds none of the old mail.
        ASSERT_EQ(run({"-machine", "\\\\remote1", "-create", "victim", "0"}).status, 0);
        EXPECT_FALSE(exists(far_ + "/MAILBOXES/victim"));
        // Ready for the next case: the queue drained, the folder gone.
        mvtest::removeTree(far_ + "/MAILBOXES/.deleted");
        inFarRoot(
            [] { RegDeleteTree(HKEY_LOCAL_MACHINE, mvtest::productKey("MbxDeathRow").c_str()); });
        fill(far_);
    }
}

// A far end that cannot run the tool (its registry an older server's): the
// delete is refused in words and nothing changes on either side.
TEST_F(RemoteDelete, AFarEndThatCannotSetAsideKeepsEverything) {
    mvtest::writeFile(work_ + "/old.py", kOldServer);
    std::string sh = work_ + "/old.sh";
    // Its registry link answers as the old server; it has no tools to run.
    mvtest::writeFile(sh, "#!/bin/sh\nexport MERVANE_ROOT='" + far_ + "' PATH='" +
                              mvtest::binDir() +
                              "':/usr/bin:/bin\n[ \"$5\" = mvreg ] || { for c; do :; done; "
                              "PATH=/usr/bin:/bin exec sh -c \"$c\"; }\nexec python3 '" +
                              work_ + "/old.py'\n");
    chmod(sh.c_str(), 0755);
    // The ssh command's words come first; the far end ignores the rest.
    setenv("MERVANE_SSH", sh.c_str(), 1);
    Result r = run({"-machine", "\\\\remote1", "-delete", "victim"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(tree(root.path()), local_);
    for (const char* message : kMessages)
        EXPECT_TRUE(exists(far_ + "/MAILBOXES/victim/INBOX/" + message)) << message;
    EXPECT_TRUE(farQueue().empty());
    EXPECT_NE(r.err.find("mailbox cannot be run on"), std::string::npos) << r.err;
}

// Runs for the other machine alone leave this machine's root as it was, and
// a path of that machine is named by its own root. Where this machine has no
// root yet, none is made: not even by a plug-in that sets up its log when it
// is loaded.
TEST_F(RemoteDelete, RunsForTheFarMachineLeaveThisRootAlone) {
    const std::string none = work_ + "/no-root";
    plugins.add("Cofferplug3");
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string shows; // in the output; "" for nothing in particular
        bool noRoot = false;
    } cases[] = {
        {"mailbox", {"-get", "victim", "MailboxDirectory"}, far_ + "/MAILBOXES/victim"},
        {"mailbox", {"-list"}, "victim"},
        {"Roster", {"-list"}, ""},
        {"Realmtool", {"-list"}, ""},
        {"alias", {"-list"}, ""},
        {"mailbox", {"-list"}, "victim", true},
        {"mailbox", {"-create", "fresh", "0"}, "", true},
        {"Roster", {"-list"}, "", true},
    };
    const std::string here = MvGetRoot();
    for (Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.args[0] + (c.noRoot ? " (no root here)" : ""));
        c.args.insert(c.args.begin(), {"-machine", "\\\\remote1"});
        if (c.noRoot)
            setenv("MERVANE_ROOT", none.c_str(), 1);
        Result r = tool(c.program, c.args);
        setenv("MERVANE_ROOT", here.c_str(), 1);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(root.path()), std::string::npos) << r.out;
        EXPECT_EQ(tree(root.path()), local_);
        std::string made;
        for (const std::string& path : tree(none))
            made += path + "\n";
        EXPECT_FALSE(exists(none)) << made;
    }
    // A real ssh refused before it sent the command: its own log tells so,
    // nothing ran there.
    sshd_->stop();
    Result refused = run({"-machine", "\\\\remote1", "-create", "never", "0"});
    EXPECT_EQ(refused.status, static_cast<int>(ERROR_BAD_NETPATH)) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("Connection refused"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("cannot reach"), std::string::npos) << refused.err;
}

} // namespace
