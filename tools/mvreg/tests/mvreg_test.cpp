// mvreg run as a program: queries across processes, parallel writers, export/import round trips,
// errors.
#include <atomic>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/testkit.h"

namespace {

// Runs the mvreg program as child processes on a temporary root and checks its exit status,
// standard output and standard error. What one command stores is read back by a later command, so
// the data has to pass through the hive on disk and not through memory. Some tests also call the
// registry functions inside the test process, to make data the command line has no form for or to
// check stored bytes directly. Across the tests, status 0 means done, 1 that a named key or value
// is not there, and 2 that the input was refused.
const char* kProduct = "HKLM\\Software\\Tellane\\Mervane";

// The exit status and the two output streams of one run, kept apart so that a test can demand an
// empty out while it searches err for the message.
struct Result {
    int status;
    std::string out, err;
};

// Takes args by value because it puts the program's path and the --root option in front of them. A
// caller passes just the command and its operands, and the root is named explicitly on each run.
Result mvreg(const std::string& root, std::vector<std::string> args) {
    args.insert(args.begin(), {mvtest::binDir() + "/mvreg", "--root", root});
    Result r;
    r.status = mvtest::runProgram(args, &r.out, &r.err);
    return r;
}

// Names match without regard to case, but the hive keeps the spelling of the first write: the
// query uses other case for both key and value, while the export must still show "Mervane" and
// "Foo".
TEST(Mvreg, ValueSetInOneProcessIsReadInAnotherWithOtherCase) {
    mvtest::TempRoot root;
    Result set = mvreg(root.path(), {"set", kProduct, "Foo", "dword", "5"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "");
    Result q = mvreg(root.path(), {"query", "hklm\\software\\tellane\\mervane", "FOO"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, "5\n");
    Result e = mvreg(root.path(), {"export"});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.out.find("key HKLM\\Software\\Tellane\\Mervane\nvalue \"Foo\" dword 5\n"),
              std::string::npos)
        << e.out;
    // The hive file is private to its owner.
    struct stat st {};
    // The mask drops the file type bits of st_mode, which leaves the permissions: 0600 is read and
    // write for the owner and nothing for group or others.
    ASSERT_EQ(stat((root.path() + "/registry/machine.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Covers two output forms. Asking for one value prints its bare data, and asking for a key prints
// a line per value with name, type and quoted or hex data.
TEST(Mvreg, QueryPrintsEachTypeForPeople) {
    mvtest::TempRoot root;
    // set holds the value's name, its type and then the data arguments. For "List" the three
    // arguments a, empty and b print as three lines, the middle one blank. For "Bin" the arguments
    // 00ff and A5 are joined into 00ffa5, in lower case.
    struct Case {
        std::vector<std::string> set;
        std::string printed;
    } cases[] = {
        {{"Text", "sz", "hello world"}, "hello world\n"},
        {{"Path", "expand_sz", "%ROOT%\\x"}, "%ROOT%\\x\n"},
        {{"List", "multi_sz", "a", "", "b"}, "a\n\nb\n"},
        {{"Hex", "dword", "0xFFFFFFFF"}, "4294967295\n"},
        {{"Bin", "binary", "00ff", "A5"}, "00ffa5\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"set", kProduct};
        args.insert(args.end(), c.set.begin(), c.set.end());
        ASSERT_EQ(mvreg(root.path(), args).status, 0) << c.set[0];
        Result q = mvreg(root.path(), {"query", kProduct, c.set[0]});
        EXPECT_EQ(q.status, 0) << q.err;
        EXPECT_EQ(q.out, c.printed) << c.set[0];
    }
    // Comparing the whole text also fixes the order, which is the order of the sets above and not
    // alphabetical. In this form a backslash in a string is doubled and an empty string shows as a
    // pair of quotes.
    Result all = mvreg(root.path(), {"query", kProduct});
    EXPECT_EQ(all.out, "value \"Text\" sz \"hello world\"\n"
                       "value \"Path\" expand_sz \"%ROOT%\\\\x\"\n"
                       "value \"List\" multi_sz \"a\" \"\" \"b\"\n"
                       "value \"Hex\" dword 4294967295\n"
                       "value \"Bin\" binary hex:00ffa5\n");
}

TEST(Mvreg, EightParallelWritersLoseNothing) {
    mvtest::TempRoot root;
    constexpr int kWriters = 8, kEach = 50; // 400 writes from 8 processes at once
    // Atomic because the writer threads all add to it.
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value since the loop changes it while threads run. The rest is captured
        // by reference, which holds because the threads are joined before these locals end.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                // Each name is used once, for example "w3-17" for writer 3 and round 17, so an
                // overwritten or lost update shows up as a lower count of values at the end.
                Result r = mvreg(root.path(), {"set", kProduct,
                                               "w" + std::to_string(w) + "-" + std::to_string(i),
                                               "dword", std::to_string(i)});
                if (r.status != 0) {
                    ++failures;
                    // A non-fatal failure is used so that the writer goes on with its remaining
                    // rounds and the error text of each failed run is reported.
                    ADD_FAILURE() << r.err;
                }
            }
        });
    }
    for (std::thread& t : writers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Tellane\\Mervane", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD count = 0;
    // The eighth argument receives the number of values in the key. It must be 8 * 50 = 400, so a
    // run that reported success without its value landing is caught here too.
    ASSERT_EQ(RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                              nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(count, static_cast<DWORD>(kWriters * kEach));
    RegCloseKey(key);
}

// Exports one root, imports the text into an empty second root and exports that one again. Equal
// texts alone could hide a loss that both exports share, so the stored types and bytes are then
// compared as well.
TEST(Mvreg, ExportImportRoundTripsEveryTypeExactly) {
    mvtest::TempRoot root;
    // Values mvreg sets itself, and shapes only a program makes.
    for (std::vector<std::string> set : std::vector<std::vector<std::string>>{
             {"Name", "sz", "Tellane \"Mervane\" \\ 100% \xc3\xa9"},
             {"", "sz", "the default value"},
             {"Path", "expand_sz", "%ROOT%\\LOGS"},
             {"List", "multi_sz", "first", "", "third"},
             {"NoStrings", "multi_sz"},
             {"OneEmpty", "multi_sz", ""},
             {"Count", "dword", "0"},
             {"Three", "binary", "0a0b0c"},
             {"None", "binary"},
             {"odd\nname\t\"q\"\\", "dword", "0x10"}}) {
        // With the command and key put in front, set[2] is the value's name and set[3] its type,
        // which is what the failure message shows. The loop copies each row because of this
        // insert.
        set.insert(set.begin(), {"set", kProduct});
        ASSERT_EQ(mvreg(root.path(), set).status, 0) << set[3];
    }
    HKEY odd = nullptr;
    // The key name has a percent sign, a control character, a bracket, quotes and a trailing
    // space, each of which the text format must carry without confusing it with its own syntax.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Odd %key\x01 ] \"x\" ", 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &odd, nullptr),
              ERROR_SUCCESS);
    // Data written with its exact type and length. The lengths are given explicitly because a
    // std::string built from a plain literal would stop at the first zero byte: "SzInnerNul" must
    // hold four bytes and "MultiUnended" three. "ShortDword" has two bytes where a DWORD has four.
    struct Raw {
        const char* name;
        DWORD type;
        std::string bytes;
    } raws[] = {
        {"SzNoNul", REG_SZ, std::string("abc", 3)},
        {"SzInnerNul", REG_SZ, std::string("a\0b\0", 4)},
        {"MultiUnended", REG_MULTI_SZ, std::string("a\0b", 3)},
        {"ShortDword", REG_DWORD, std::string("\x01\x02", 2)},
        {"Qword", REG_QWORD, std::string("\1\2\3\4\5\6\7\x08", 8)},
        {"Nothing", REG_NONE, std::string()},
        {"Big", 0x7fffffffu, std::string(1000, '\xfe')},
    };
    for (const Raw& r : raws)
        ASSERT_EQ(RegSetValueEx(odd, r.name, 0, r.type,
                                reinterpret_cast<const BYTE*>(r.bytes.data()),
                                static_cast<DWORD>(r.bytes.size())),
                  ERROR_SUCCESS);
    RegCloseKey(odd);
    // A key with no values, so the export has to carry the key itself and not just the values
    // found in it.
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Mine", 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &odd, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(odd);

    Result a = mvreg(root.path(), {"export"});
    ASSERT_EQ(a.status, 0) << a.err;
    std::string file = root.path() + "/a.txt";
    mvtest::writeFile(file, a.out);
    // This directory has no TempRoot object behind it, so the test removes it itself at the end.
    std::string other = mvtest::makeTempDir();
    Result imported = mvreg(other, {"import", file});
    EXPECT_EQ(imported.status, 0) << imported.err;
    Result b = mvreg(other, {"export"});
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out); // byte for byte
    // The bytes themselves, not just their text.
    {
        // Turns this process's own registry calls to the second root. They must be turned back
        // afterwards, since the directory is deleted at the end of the test.
        MvSetRoot(other.c_str());
        HKEY k = nullptr;
        // Opened in other case than it was created, so lookup without regard to case is checked on
        // the imported key too.
        ASSERT_EQ(
            RegOpenKeyEx(HKEY_LOCAL_MACHINE, "software\\ODD %KEY\x01 ] \"X\" ", 0, KEY_READ, &k),
            ERROR_SUCCESS);
        for (const Raw& r : raws) {
            // One byte more than expected, so that data that grew is noticed: if "abc" came back
            // with a terminator added, size would be 4 and the comparison would fail. It also
            // gives the empty value a buffer that is not empty.
            std::string got(r.bytes.size() + 1, '\0');
            DWORD type = 0, size = static_cast<DWORD>(got.size());
            ASSERT_EQ(RegQueryValueEx(k, r.name, nullptr, &type,
                                      reinterpret_cast<BYTE*>(got.data()), &size),
                      ERROR_SUCCESS);
            got.resize(size);
            EXPECT_EQ(type, r.type) << r.name;
            EXPECT_EQ(got, r.bytes) << r.name;
        }
        RegCloseKey(k);
        MvSetRoot(root.path().c_str());
    }
    // An HKCU export goes to the user's hive of the other root.
    Result user = mvreg(root.path(), {"export", "HKCU"});
    mvtest::writeFile(file, user.out);
    EXPECT_EQ(mvreg(other, {"import", file}).status, 0);
    EXPECT_EQ(mvreg(other, {"keys", "HKCU\\software"}).out, "Mine\n");
    mvtest::removeTree(other);
}

// An older export brought back: its settings land, but the id counter never
// moves back and mail counts stay as the services keep them (a mailbox
// deleted since comes back without its old counts). An import that fails
// changes nothing, runtime values included.
TEST(Mvreg, ImportNeverMovesRuntimeValuesBackAndFailsWhole) {
    // The old export is taken first, then the values are changed and one key is deleted. A failing
    // import is tried before the good one, so the changed values must survive the first and be
    // merged by the second.
    mvtest::TempRoot root;
    // Box still exists when the export is brought back, while Gone has been deleted by then. Both
    // start with the same values, so a difference between them afterwards comes from that alone.
    const std::string box = std::string(kProduct) + "\\Box";
    const std::string gone = std::string(kProduct) + "\\Gone";
    auto set = [&](const std::string& key, const char* name, const char* value) {
        ASSERT_EQ(mvreg(root.path(), {"set", key, name, "dword", value}).status, 0) << name;
    };
    // Returns only the printed text. Where a value must be missing, the test looks at the exit
    // status of a run instead.
    auto query = [&](const std::string& key, const char* name) {
        return mvreg(root.path(), {"query", key, name}).out;
    };
    set(kProduct, "LastMsgId", "32");
    set(kProduct, "Setting", "1");
    for (const std::string& key : {box, gone}) {
        set(key, "QuotaNoMsgs", "3");
        set(key, "QuotaMsgSize", "200");
        set(key, "DigestMessageNo", "5");
    }
    Result old = mvreg(root.path(), {"export"});
    ASSERT_EQ(old.status, 0) << old.err;
    const std::string file = root.path() + "/old.txt";
    mvtest::writeFile(file, old.out);

    set(kProduct, "LastMsgId", "64");
    set(kProduct, "Setting", "2");
    set(box, "QuotaNoMsgs", "40");
    set(box, "DigestMessageNo", "6");
    ASSERT_EQ(mvreg(root.path(), {"delete", gone}).status, 0);

    // Failing: a key name no backup could restore, after every other line.
    mvtest::writeFile(root.path() + "/bad.txt",
                      old.out + "key " + kProduct + "\\.bad\nvalue \"X\" dword 1\n");
    // The refused key is on the last lines, after the whole valid export. An import that wrote
    // while it read would already have put LastMsgId back to 32 and Setting to 1 by then.
    Result bad = mvreg(root.path(), {"import", root.path() + "/bad.txt"});
    EXPECT_EQ(bad.status, 2) << bad.err;
    EXPECT_EQ(query(kProduct, "LastMsgId"), "64\n");
    EXPECT_EQ(query(kProduct, "Setting"), "2\n");
    EXPECT_EQ(query(box, "DigestMessageNo"), "6\n") << "a runtime value of a failed import";
    // Gone must not reappear either, although its lines come before the refused one.
    EXPECT_NE(mvreg(root.path(), {"query", gone, "DigestMessageNo"}).status, 0);

    // With the good file, Setting goes from 2 back to 1 and DigestMessageNo from 6 to 5, while
    // LastMsgId stays at 64 against 32 in the file and QuotaNoMsgs at 40 against 3. Gone returns
    // with its DigestMessageNo but without QuotaNoMsgs.
    Result ok = mvreg(root.path(), {"import", file});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(query(kProduct, "Setting"), "1\n");
    EXPECT_EQ(query(box, "DigestMessageNo"), "5\n");
    EXPECT_EQ(query(kProduct, "LastMsgId"), "64\n");
    EXPECT_EQ(query(box, "QuotaNoMsgs"), "40\n");
    EXPECT_EQ(query(gone, "DigestMessageNo"), "5\n");
    EXPECT_NE(mvreg(root.path(), {"query", gone, "QuotaNoMsgs"}).status, 0)
        << "the counts of mail the folder no longer holds";
}

// A name no program reads, or one read under other keys of the store only,
// under a key of the suite's own settings, is said (and still written);
// elsewhere any name is the key's own business.
TEST(Mvreg, SetWarnsOfAValueNameNothingReads) {
    mvtest::TempRoot root;
    const std::string services = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";
    const std::string product = kProduct;
    const char* misspelt = "is it misspelt?";
    // Each row is one value to set. The expected text tells apart a name that is unknown, which
    // gets the misspelling question, and a known name under the wrong key, where the warning says
    // which key it is read under.
    struct Case {
        std::string key, value;
        std::string said; // in the warning; "": none
    } cases[] = {
        {product, "SmtpAuthEnabeld", misspelt},
        {product, "smtpauthenabled", ""},
        {product + "\\Logging", "ErrorGeneral", ""},
        {product + "\\Logging", "ErrorGeneraal", misspelt},
        {services + "Intakegate\\Parameters", "PortNo", ""},
        {services + "Intakegate\\Parameters", "PortNumber", misspelt},
        {product + "\\Domains\\d.test", "AllowSetSynonym", misspelt},
        {product + "\\Domains\\d.test\\MailUsers\\bob", "QuotaLimit", ""},
        {product + "\\MailUsers\\bob", "QuotaLimt", misspelt},
        {product + "\\Lists\\l1", "BouncesToo", misspelt},
        {product + "\\Aliases", "anything-goes", ""},
        {services + "OtherService\\Parameters", "PortNumber", ""},
        {"HKLM\\Software\\Other", "Whatever", ""},
        // Known names under a key that never reads them.
        {services + "Intakegate\\Parameters", "IncomingMailCmd",
         "'IncomingMailCmd' is read under HKLM\\Software\\Tellane\\Mervane, not under " + services +
             "Intakegate\\Parameters"},
        {services + "Intakegate\\Parameters", "IncomingMailCmdTimeout", ""},
        {services + "Fetchgate\\Parameters", "IncomingMailCmdTimeout",
         "is read under " + services + "Intakegate\\Parameters, not"},
        {product, "MaxSizeLog", "is read under " + product + "\\Logging, not"},
        {product + "\\Logging", "IncomingMailCmd", "is read under " + product + ", not"},
        {product, "PortNo", "is read under a service's Parameters key, not"},
        {services + "Postwarden\\Parameters", "Timeout", ""},
    };
    for (const Case& c : cases) {
        Result set = mvreg(root.path(), {"set", c.key, c.value, "dword", "1"});
        EXPECT_EQ(set.status, 0) << c.key << " " << c.value << ": " << set.err;
        // Checks both directions: a warning must be there when the row expects one and must be
        // absent when it does not.
        EXPECT_EQ(set.err.find("warning") != std::string::npos, !c.said.empty())
            << c.key << " " << c.value << ": " << set.err;
        if (!c.said.empty()) {
            EXPECT_NE(set.err.find("'" + c.value + "'"), std::string::npos) << set.err;
            EXPECT_NE(set.err.find(c.said), std::string::npos) << set.err;
        }
        // The value is stored as given even after a warning, so the exit status is 0 and the query
        // finds it.
        EXPECT_EQ(mvreg(root.path(), {"query", c.key, c.value}).out, "1\n") << c.value;
    }
}

TEST(Mvreg, DeleteRemovesValuesAndWholeKeys) {
    mvtest::TempRoot root;
    // One set creates the whole path A, B and C, so the later delete of A has keys below it to
    // remove.
    ASSERT_EQ(mvreg(root.path(), {"set", "HKLM\\A\\B\\C", "v", "sz", "x"}).status, 0);
    ASSERT_EQ(mvreg(root.path(), {"set", "HKLM\\A", "w", "sz", "y"}).status, 0);
    // Deletes just the value, under another case than it was written. The key A and its subkeys
    // stay for the next step.
    EXPECT_EQ(mvreg(root.path(), {"delete", "HKLM\\A", "W"}).status, 0);
    EXPECT_EQ(mvreg(root.path(), {"query", "HKLM\\A", "w"}).status, 1);
    EXPECT_EQ(mvreg(root.path(), {"delete", "hklm\\a"}).status, 0);
    // Empty output shows that the subkeys went together with their parent. Deleting the same key
    // once more is then status 1, not a silent success.
    EXPECT_EQ(mvreg(root.path(), {"keys", "HKLM"}).out, "");
    EXPECT_EQ(mvreg(root.path(), {"delete", "HKLM\\A"}).status, 1);
}

TEST(Mvreg, BadInputIsRefusedClearly) {
    mvtest::TempRoot root;
    // One good value as a baseline: the checks at the end expect to find this value and nothing
    // else.
    ASSERT_EQ(mvreg(root.path(), {"set", kProduct, "Keep", "dword", "1"}).status, 0);
    std::string badFile = root.path() + "/bad.txt";
    mvtest::writeFile(badFile, "key HKLM\\New\nvalue \"ok\" dword 1\nvalue \"bad\" dword x\n");
    // Names a configuration backup could not restore, in the trees it saves.
    std::string oddFile = root.path() + "/odd.txt";
    // Here the leading dot of the last name is written as %2E, so the refusal must hold for the
    // escaped spelling in a file as it does for ".x" on the command line.
    mvtest::writeFile(oddFile, "key HKLM\\Software\\Tellane\\Mervane\\Domains\\%2Ex\n");
    const std::string services = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";
    // Status 2 marks input that is refused and status 1 a well-formed request for something
    // absent. Several rows sit just past a limit: 4294967296 is one more than a DWORD holds, and a
    // name of 256 characters is one over the 255 allowed.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"set", "HKXX\\Software", "v", "sz", "x"}, 2, "bad key"},
        {{"set", "Software\\Tellane", "v", "sz", "x"}, 2, "bad key"},
        {{"set", "HKLM\\a\\\\b", "v", "sz", "x"}, 2, "empty name"},
        {{"set", "HKLM\\" + std::string(256, 'k'), "v", "sz", "x"}, 2, "longer than 255"},
        {{"set", kProduct, "v", "string", "x"}, 2, "bad type"},
        {{"set", kProduct, "v", "DWORD", "1"}, 2, "bad type"},
        {{"set", kProduct, "v", "dword", "-1"}, 2, "bad number"},
        {{"set", kProduct, "v", "dword", "4294967296"}, 2, "bad number"},
        {{"set", kProduct, "v", "dword", "12abc"}, 2, "bad number"},
        {{"set", kProduct, "v", "dword", "0x"}, 2, "bad number"},
        {{"set", kProduct, "v", "dword"}, 2, "bad number"},
        {{"set", kProduct, "v", "binary", "abc"}, 2, "hex digits"},
        {{"set", kProduct, "v", "binary", "zz"}, 2, "hex digits"},
        {{"set", kProduct, "v", "sz"}, 2, "exactly one"},
        {{"set", kProduct, "v"}, 2, "set takes"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"--bogus", "keys", "HKLM"}, 2, "unknown option"},
        {{"query", "HKLM\\Nope"}, 1, "no such key"},
        {{"query", kProduct, "Nope"}, 1, "no such value"},
        {{"delete", "HKLM"}, 2, "root cannot be deleted"},
        {{"import", badFile}, 2, "line 3"},
        {{"import", root.path() + "/missing.txt"}, 2, "cannot read"},
        {{"set", std::string(kProduct) + "\\..", "v", "sz", "x"}, 2, "no name for a configuration"},
        {{"set", std::string(kProduct) + "\\Domains\\.x", "v", "sz", "x"}, 2, "no name for a"},
        {{"set", std::string(kProduct) + "\\a/b[c]", "v", "sz", "x"}, 2, "no name for a"},
        {{"set", services + "Fetchgate\\Parameters\\..", "v", "sz", "x"}, 2, "no name for a"},
        {{"import", oddFile}, 2, "no name for a configuration"},
    };
    for (const Case& c : cases) {
        Result r = mvreg(root.path(), c.args);
        // Rows have no name of their own, so a failure is labelled with the command and its last
        // argument.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args.back() : ""));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // Nothing of the bad import or the refused sets landed.
    EXPECT_EQ(mvreg(root.path(), {"keys", "HKLM"}).out, "Software\n");
    EXPECT_EQ(mvreg(root.path(), {"query", kProduct}).out, "value \"Keep\" dword 1\n");
}

// A read names a root without a hive as the other tools do, and leaves it as
// it was: no folder where there was none, no hive in an empty one.
TEST(Mvreg, ReadsOnARootWithoutAHiveMakeNothing) {
    // Tries the same reads on a directory that does not exist and on one that exists but is empty,
    // since a read could wrongly create something in either case.
    mvtest::TempRoot root;
    const std::string missing = root.path() + "/missing";
    const std::string empty = root.path() + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    for (const std::string& dir : {missing, empty}) {
        for (std::vector<std::string> args :
             {std::vector<std::string>{"query", kProduct}, {"keys", "HKLM"}, {"export"}}) {
            Result r = mvreg(dir, args);
            SCOPED_TRACE(dir + " " + args[0]);
            // A status of its own, so a caller can tell a root without a hive from a missing key
            // (1) or bad input (2).
            EXPECT_EQ(r.status, 212);
            EXPECT_EQ(r.out, "");
            // rfind with position 0 can match only at the start, so this tests that the message
            // begins with this text, whatever reason follows it.
            EXPECT_EQ(r.err.rfind("mvreg: no mail server in " + dir + " (MERVANE_ROOT): ", 0), 0u)
                << r.err;
        }
    }
    struct stat st {};
    // Checked after the reads have run: stat has to fail for the missing root itself, and for the
    // registry folder inside the empty one.
    EXPECT_NE(stat(missing.c_str(), &st), 0) << "the missing root was made";
    EXPECT_NE(stat((empty + "/registry").c_str(), &st), 0) << "the empty root got a hive";
}

TEST(Mvreg, HelpDescribesCommandsAndFormat) {
    Result r;
    // Runs the program directly and not through mvreg(), which would add --root: help has to work
    // with no root named.
    r.status = mvtest::runProgram({mvtest::binDir() + "/mvreg", "--help"}, &r.out, &r.err);
    EXPECT_EQ(r.status, 0);
    for (const char* word : {"query", "set", "delete", "keys", "export", "import", "--root",
                             "multi_sz", "hex:", "Exit status"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    Result none;
    // Without a command there is nothing to run, which counts as bad usage and gives status 2,
    // unlike an explicit request for help.
    none.status = mvtest::runProgram({mvtest::binDir() + "/mvreg"}, &none.out, &none.err);
    EXPECT_EQ(none.status, 2);
}

} // namespace
