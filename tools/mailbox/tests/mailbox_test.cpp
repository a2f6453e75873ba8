// The mailbox tool run as a program over a private root with the registry store.
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/child_process.h"
#include "testkit/testkit.h"

namespace {

// The two streams are kept apart because the tool's numbered texts go to standard output, while
// causes such as a full disk are told on standard error.
struct Result {
    int status;
    std::string out, err;
};

// Gives each test a fresh root with a seeded server, whose default domain is example.test, and the
// one plug-in that -create needs for id 0. Mailboxes named without a domain land in example.test.
class MailboxTool : public ::testing::Test {
  protected:
    // Declared before the plug-in folder, so it is made first and removed last.
    mvtest::TempRoot root;
    mvtest::PluginFolder plugins{{"Cofferplug0"}};

    void SetUp() override { mvtest::seedServer({"Outbearer"}, "example.test"); }

    // Takes the arguments by value, since the path of the program is put in front of them.
    Result run(std::vector<std::string> args) {
        args.insert(args.begin(), mvtest::binDir() + "/mailbox");
        Result r;
        r.status = mvtest::runProgram(args, &r.out, &r.err);
        return r;
    }
};

// An empty part is found in any text, which lets a case without a message use the same check.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(MailboxTool, CommandLineErrorsPrintTheUsageAndExit87) {
    // The two -list rows show that -list takes the next argument as its domain even with a dash in
    // front, so it is the argument after that one which is refused. The "x1" and "12" rows show
    // that a plug-in id is checked before a server is opened.
    struct Case {
        std::vector<std::string> args;
        std::string message; // printed before the usage; "" when none
    } cases[] = {
        {{}, ""},
        {{"alice"}, "Unrecognised argument: alice"},
        {{"-bogus"}, "Unrecognised argument: -bogus"},
        {{"-machine"}, "You must specify a machine name."},
        {{"-create", "alice@example.test", "12"}, "Missing or invalid plugin type"},
        {{"-create", "alice@example.test", "x1"}, "Missing or invalid plugin type"},
        {{"-create", "alice"}, "You must supply a Plugin Id after the mailbox address"},
        {{"-get", "alice"}, "You must supply a mailbox property name"},
        {{"-set", "alice", "FullName"}, "You must supply a mailbox property value"},
        {{"-list", "-get", "a", "b"}, "Unrecognised argument: a"},
        {{"-list", "-machine", "box"}, "Unrecognised argument: box"},
        {{"-delete"}, "You must specify a mailbox address"},
        {{"-security", "x"}, "You must specify one and only one of"},
        {{"-convert", "example.test", "3"}, "You must supply the mailbox UserType destination"},
    };
    for (const Case& c : cases) {
        Result r = run(c.args);
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, 87) << shown;
        // The message is checked first, then pieces of the first and the last of the three usage
        // texts that the tool prints.
        EXPECT_TRUE(has(r.out, c.message)) << shown << "\n" << r.out;
        EXPECT_TRUE(has(r.out, "Usage:\n")) << shown;
        EXPECT_TRUE(has(r.out, "-convert [Domain] Source Destination")) << shown;
        EXPECT_TRUE(has(r.out, "[-machine \\\\Name] -list [Domain]")) << shown;
    }
}

// The console tools on a full disk: each says so on standard error, not only
// in its own numbered text. The root is copied into a small file system of a
// private mount namespace, filled up, and the tool run there.
TEST(ConsoleTools, AFullDiskIsToldOnStandardError) {
    // Builds its own root and not the fixture's, because it runs three tools and Roster needs a
    // plug-in of its own.
    mvtest::TempRoot root;
    mvtest::PluginFolder plugins{{"Cofferplug0", "Rosterplug2"}};
    mvtest::seedServer({"Outbearer"}, "example.test");
    std::string out, err;
    // A trial run of unshare: where private namespaces are not allowed, the test is skipped and
    // not failed.
    if (mvtest::runProgramWithin({"/usr/bin/unshare", "-rm", "/bin/true"}, 20000, &out, &err) != 0)
        GTEST_SKIP() << "no user namespaces here: " << err;
    // The server's first opening writes too: done here, with room.
    ASSERT_EQ(mvtest::runProgram({mvtest::binDir() + "/mailbox", "-list"}, &out, &err), 0) << err;
    // Only a mount point. Each case mounts its own file system there inside a private namespace,
    // which goes away with the process, so the folder itself stays empty.
    std::string small = mvtest::makeTempDir();
    struct Case {
        const char* tool;
        std::vector<std::string> args;
    } cases[] = {
        {"mailbox", {"-create", "alice@example.test", "0"}},
        {"Realmtool", {"-create", "b.test"}},
        {"Roster", {"-create", "list1", "2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // The words after the script become $0, $1 and so on: the mount point twice, the root,
        // then the tool with its arguments. "shift 2" leaves the tool and its arguments in "$@",
        // while $0 still names the mount point for MERVANE_ROOT. dd is expected to fail when the
        // space runs out, so a semicolon follows it and its complaint is thrown away. With exec
        // the tool's exit status is the one seen here.
        std::vector<std::string> argv{
            "/usr/bin/unshare",
            "-rm",
            "/bin/sh",
            "-c",
            "mount -t tmpfs -o size=4m,mode=0700 tmpfs \"$1\" && cp -a \"$2\"/. \"$1\"/ && "
            "dd if=/dev/zero of=\"$1\"/filler bs=4k 2>/dev/null; "
            "shift 2; MERVANE_ROOT=\"$0\" exec \"$@\"",
            small,
            small,
            root.path(),
            mvtest::binDir() + "/" + c.tool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        out.clear();
        err.clear();
        // 112 is ERROR_DISK_FULL, passed on as the exit status.
        EXPECT_EQ(mvtest::runProgramWithin(argv, 120000, &out, &err), 112) << out << err;
        // Compared whole, so that no second message can slip in on standard error.
        EXPECT_EQ(err, std::string(c.tool) + ": the disk is full (error 112)\n") << out;
    }
    mvtest::removeTree(small);
}

TEST_F(MailboxTool, CreateSetGetPassListAndDelete) {
    Result r = run({"-create", "alice@example.test", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Given without a domain, bob joins alice in the default domain.
    ASSERT_EQ(run({"-create", "bob", "0"}).status, 0);

    r = run({"-set", "alice", "fullname", "Alice Liddell"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = run({"-get", "alice@example.test", "FullName"});
    EXPECT_EQ(r.status, 0);
    // One line end belongs to the property text itself and the other is added by the print.
    EXPECT_EQ(r.out, "FullName = Alice Liddell\n\n");

    r = run({"-pass", "alice", "s3cret pw"});
    EXPECT_EQ(r.status, 0) << r.out;

    r = run({"-list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "alice\n")) << r.out;
    EXPECT_TRUE(has(r.out, "bob\n")) << r.out;

    // With "*" the names carry their domain; the plain listing above gives them bare.
    r = run({"-list", "*"});
    EXPECT_TRUE(has(r.out, "alice@example.test\n")) << r.out;

    // Details need the postmaster's password: a wrong one prints only 44, status 0.
    ASSERT_EQ(run({"-create", "postmaster", "0"}).status, 0);
    ASSERT_EQ(run({"-pass", "postmaster", "pm"}).status, 0);
    r = run({"-list2", "-security", "wrong"});
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, so a single listed mailbox after the refusal would fail the
    // test.
    EXPECT_EQ(r.out, "Missing or invalid security password\n");
    r = run({"-list2", "-security", "pm"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The fields are the type, the name, the full name and the password set above.
    EXPECT_TRUE(has(r.out, "0\talice\tAlice Liddell\ts3cret pw\n")) << r.out;
    // "-" reads it from standard input, kept out of the arguments every user can read.
    Result piped;
    // The path of the tool is the shell's $0, which keeps quoting out of the script. The output
    // must equal that of the run with the password as an argument.
    piped.status =
        mvtest::runProgram({"/bin/sh", "-c", "printf 'pm\\n' | \"$0\" -list2 -security -",
                            mvtest::binDir() + "/mailbox"},
                           &piped.out, &piped.err);
    EXPECT_EQ(piped.status, 0) << piped.out;
    EXPECT_EQ(piped.out, r.out);

    r = run({"-delete", "bob"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = run({"-list"});
    EXPECT_FALSE(has(r.out, "bob\n")) << r.out;
}

// A failed operation prints its own text, then the manager error, and exits with that error's
// number. The rows with status 0 are those where the tool gives an answer or a refusal in text and
// counts no failure.
TEST_F(MailboxTool, FailedOperationsPrintTheirMessageAndExitWithTheError) {
    ASSERT_EQ(run({"-create", "alice", "0"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        // Pieces of standard output, each looked for by itself, so their order is not checked.
        std::vector<std::string> lines;
        int status;
    } cases[] = {
        {{"-set", "alice", "NoSuchThing", "1"},
         {"The property NoSuchThing is not known\n", "Cannot set mailbox property\n",
          "Mailbox manager error 87: The parameter is incorrect.\n"},
         87},
        {{"-set", "alice", "MailboxDirectory", "/tmp/x"},
         {"The MailboxDirectory property is read-only\n", "Cannot set mailbox property\n"},
         87},
        {{"-get", "nobody", "FullName"},
         {"Cannot display mailbox property\n",
          "Mailbox manager error 2: The system cannot find the file specified.\n"},
         2},
        {{"-create", "alice", "0"},
         {"Cannot create mailbox\n",
          "Mailbox manager error 183: Cannot create a file when that file already exists.\n"},
         183},
        {{"-get", "alice", "FullName"}, {"The property FullName is not defined"}, 0},
        {{"-convert", "", "2", "0"}, {"Invalid source mailbox UserType\n"}, 0},
        {{"-convert", "", "3", "1"}, {"Invalid destination mailbox UserType\n"}, 0},
        {{"-machine", "elsewhere.invalid", "-list"},
         {"Cannot connect to elsewhere.invalid\nError 53: The network path was not found.\n"},
         53},
    };
    for (const Case& c : cases) {
        Result r = run(c.args);
        // Prints the second argument too, so a new row needs at least two.
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << "\n" << r.out;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(has(r.out, line)) << c.args[1] << ": " << line << " in\n" << r.out;
    }
}

TEST_F(MailboxTool, ANumberPropertyTakesOnlyAWholeNumberAndWritesNothingElse) {
    ASSERT_EQ(run({"-create", "alice", "0"}).status, 0);
    // A known value to start from: the -get after the loop shows whether a refused value changed
    // it.
    ASSERT_EQ(run({"-set", "alice", "Privilege", "1"}).status, 0);
    // Letters, digits with a tail, nothing, a leading space, one more than 32 bits can hold, and a
    // number too large for 64 bits.
    for (const char* value : {"abc", "12x", "", " 2", "4294967296", "99999999999999999999"}) {
        Result r = run({"-set", "alice", "Privilege", value});
        EXPECT_EQ(r.status, 87) << value;
        // Exact output: the reason with the value as typed, then the text of the operation, then
        // the manager error.
        EXPECT_EQ(r.out, std::string("The Privilege property takes a whole number from 0 to "
                                     "4294967295, not: ") +
                             value +
                             "\nCannot set mailbox property\nMailbox manager error 87: The "
                             "parameter is incorrect.\n")
            << value;
    }
    EXPECT_EQ(run({"-get", "alice", "Privilege"}).out, "Privilege = 1\n\n");
    EXPECT_EQ(run({"-set", "alice", "Privilege", "4294967295"}).status, 0);
    // The name comes back as typed, in small letters, while the value is found all the same.
    EXPECT_EQ(run({"-get", "alice", "privilege"}).out, "privilege = 4294967295\n\n");
}

TEST_F(MailboxTool, TheReceiversLastDeliveryTimeIsShownAndReadOnly) {
    ASSERT_EQ(run({"-create", "alice", "0"}).status, 0);
    // The name is known before a value has been written, so the answer is "not defined" with
    // status 0, not an unknown property.
    Result r = run({"-get", "alice", "MbxLastAccIntakegate"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "The property MbxLastAccIntakegate is not defined")) << r.out;
    // Where the SMTP receiver writes it, through the mailbox manager.
    mvtest::setDword(mvtest::productKey("MailUsers\\alice"), "MbxLastAccIntakegate", 1700000000);
    r = run({"-get", "alice", "MbxLastAccIntakegate"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "MbxLastAccIntakegate = 1700000000\n\n");
    // The row for this value in the tool's own table is not writable, so -set stops before the
    // mailbox is opened.
    r = run({"-set", "alice", "MbxLastAccIntakegate", "5"});
    EXPECT_EQ(r.status, 87);
    EXPECT_TRUE(has(r.out, "The MbxLastAccIntakegate property is read-only\n")) << r.out;
}

TEST_F(MailboxTool, VersionNeedsNoServer) {
    Result r = run({"-VERSION"});
    EXPECT_EQ(r.status, 0);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // output begins with the text.
    EXPECT_EQ(r.out.rfind("Version ", 0), 0u) << r.out;
}

} // namespace

namespace {

// A store numbered 3 whose passwords can be read: conversion moves its
// mailboxes to the registry store with the same password.
TEST_F(MailboxTool, ConvertMovesStoreThreeMailboxesToTheRegistryStore) {
    // The fixture installs only the plug-in for id 0; this one lets the mailbox below be created
    // with id 3.
    plugins.add("Coffertest", "Cofferplug3");
    ASSERT_EQ(run({"-create", "carol", "3"}).status, 0);
    ASSERT_EQ(run({"-pass", "carol", "kept pw"}).status, 0);
    ASSERT_EQ(run({"-create", "postmaster", "0"}).status, 0);
    ASSERT_EQ(run({"-pass", "postmaster", "pm"}).status, 0);

    // The empty argument stands for the default domain, and the closing message names it in full.
    Result r = run({"-convert", "", "3", "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Mailbox UserType conversion for example.test is complete")) << r.out;

    r = run({"-list2", "-security", "pm"});
    // The leading 0 is the new type, the two tabs enclose an empty full name, and the password is
    // the one set before the conversion.
    EXPECT_TRUE(has(r.out, "0\tcarol\t\tkept pw\n")) << r.out;
}

// A creator killed half way (as a cut link to another machine leaves one)
// leaves no half-made mailbox: the name is free and made whole next time.
TEST_F(MailboxTool, ACreatorKilledHalfWayLeavesNoMailbox) {
    plugins.add("Coffertest", "Cofferplug3");
    {
        // Waiting for the line "stalled" makes the kill land while the creation is under way and
        // not before it has begun.
        mvtest::ChildProcess creator({mvtest::binDir() + "/mailbox", "-create", "stall1", "3"});
        ASSERT_EQ(creator.readLine(), "stalled");
        creator.kill9();
    }
    Result r = run({"-list"});
    EXPECT_FALSE(has(r.out, "stall1")) << r.out;
    // Looks into the registry as well, since a leftover key need not show up in the listing.
    EXPECT_FALSE(mvtest::keyExists(mvtest::productKey("MailUsers\\stall1")));
    ASSERT_EQ(run({"-create", "stall1", "0"}).status, 0);
    r = run({"-pass", "stall1", "pw"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A remote creation cut at many moments (the far tool killed, ssh gone):
// the mailbox there is whole or not at all, and a cut is told as a lost link
// whose change may have been made.
TEST_F(MailboxTool, ALinkCutDuringARemoteCreationLeavesAllOrNothing) {
    // The "other machine" is this root; the far run is killed after MV_CUT
    // seconds.
    const std::string dir = mvtest::makeTempDir();
    const std::string ssh = dir + "/ssh";
    // Stands in for ssh: it drops the arguments up to "--" and the machine name after it, then
    // runs the command here with the built tools first in PATH. A cut or failed command ends with
    // 255, the status with which ssh reports its own errors.
    mvtest::writeFile(ssh,
                      "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done; shift 2\nexport PATH='" +
                          mvtest::binDir() +
                          "':\"$PATH\"\ntimeout -s KILL \"$MV_CUT\" sh -c \"$1\" || exit 255\n");
    ASSERT_EQ(chmod(ssh.c_str(), 0700), 0);
    // Set in the test's own environment, from which the tools it starts inherit it.
    setenv("MERVANE_SSH", ssh.c_str(), 1);
    bool whole = false;
    // The cuts move from 0.01 s in steps of 0.03 s, up to 1.18 s at k = 39, and stop at the first
    // creation that gets through. Each turn has a new name, so what an earlier cut left cannot
    // affect it.
    for (int k = 0; k < 40 && !whole; ++k) {
        std::string cut = std::to_string(0.01 + 0.03 * k);
        setenv("MV_CUT", cut.c_str(), 1);
        const std::string name = "cut" + std::to_string(k);
        Result r = run({"-machine", "remote1", "-create", name, "0"});
        SCOPED_TRACE(name + " cut after " + cut + " s: " + r.out + r.err);
        whole = r.status == 0;
        // Cut before the far command began: nothing made, and told so.
        bool never = r.status == static_cast<int>(ERROR_BAD_NETPATH);
        EXPECT_TRUE(whole || never || r.status == ERROR_UNEXP_NET_ERR) << r.status;
        if (r.status == ERROR_UNEXP_NET_ERR) {
            EXPECT_NE(r.err.find("may have been made"), std::string::npos);
        }
        // Seen here, on the machine itself: whole, or free to be made.
        bool listed = has(run({"-list"}).out, name + "\n");
        // A reported success must be listed, and a command that did not begin must not be. After a
        // lost link either is right.
        EXPECT_TRUE(listed || !whole);
        EXPECT_FALSE(listed && never);
        // Being listed is not enough: the mailbox must take a password. A name that is not listed
        // must be free to create.
        if (listed)
            EXPECT_EQ(run({"-pass", name, "pw"}).status, 0);
        else
            EXPECT_EQ(run({"-create", name, "0"}).status, 0);
    }
    unsetenv("MERVANE_SSH");
    unsetenv("MV_CUT");
    // If no run got through, the loop has seen nothing but cuts and shows little about the whole
    // range.
    EXPECT_TRUE(whole);
    mvtest::removeTree(dir);
}

} // namespace

// A root that holds no server is named with the reason, and left as it was:
// no folder is made where none was, and an empty one stays empty.
TEST_F(MailboxTool, ANonServerRootIsNamedAndNothingIsMade) {
    const std::string empty = root.path() + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    struct Case {
        std::string root, why;
    } cases[] = {
        {root.path() + "/missing", "the folder does not exist"},
        {empty, "it holds no configuration (registry/machine.db)"},
    };
    for (const Case& c : cases) {
        std::string err;
        std::string out;
        // env replaces the root that the fixture set, for this one run.
        int status = mvtest::runProgram(
            {"/usr/bin/env", "MERVANE_ROOT=" + c.root, mvtest::binDir() + "/mailbox", "-list"},
            &out, &err);
        // An exit status holds 8 bits, 0 to 255, so error 1060 cannot be passed on as it is; the
        // number itself is in the printed text.
        EXPECT_EQ(status, 212) << c.root;
        EXPECT_EQ(out.rfind("Cannot connect to this machine\nError 1060", 0), 0u) << out;
        EXPECT_TRUE(has(err, "mailbox: no mail server in " + c.root + " (MERVANE_ROOT): " + c.why))
            << err;
    }
    // A failing stat is what is wanted here: the folder must still be missing after the tool has
    // run.
    struct stat st {};
    EXPECT_NE(stat(cases[0].root.c_str(), &st), 0) << "the missing root was made";
    DIR* dir = opendir(empty.c_str());
    ASSERT_NE(dir, nullptr);
    int entries = 0;
    // Names that begin with a dot are not counted, which leaves out the "." and ".." entries of an
    // empty folder.
    while (dirent* e = readdir(dir))
        entries += e->d_name[0] != '.';
    closedir(dir);
    EXPECT_EQ(entries, 0) << "the empty root was filled";
}

// Another user's root is no "no mail server": the tools say the cause.
TEST_F(MailboxTool, AnotherUsersRootIsPermissionDenied) {
    // Changing to another user id takes root's rights, so elsewhere the test is skipped.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv";
    // The mail tools exit with 5, ERROR_ACCESS_DENIED, while mvreg exits with a plain 1; the text
    // on standard error has the same form for the three.
    struct Case {
        std::string program, command;
        int status;
    } cases[] = {{"mailbox", "-list", 5}, {"Realmtool", "-list", 5}, {"mvreg", "keys", 1}};
    for (const Case& c : cases) {
        std::string out, err;
        // The program runs as an unprivileged user without extra groups, so that no group
        // membership can open the root to it.
        int status = mvtest::runProgram(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
             "MERVANE_ROOT=" + root.path(), mvtest::binDir() + "/" + c.program, c.command},
            &out, &err);
        EXPECT_EQ(status, c.status) << c.program << out << err;
        EXPECT_TRUE(
            has(err, c.program + ": the mail server in " + root.path() + ": permission denied"))
            << c.program << err;
        EXPECT_FALSE(has(err, "no mail server")) << c.program << err;
    }
}
