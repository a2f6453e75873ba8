// Helmsaver run as a program over a private root: save, wipe and restore give
// back the same hive; damaged files and failures change nothing.
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mervane.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/child_process.h"
#include "postkit_quota.h"
#include "testkit/mailbox_manager.h"
#include "testkit/testkit.h"

namespace {

const std::string kProduct = MV_PRODUCT_KEY;
const std::string kFetchgate = MV_SERVICES_KEY "\\Fetchgate\\Parameters";
const std::string kIntakegate = MV_SERVICES_KEY "\\Intakegate\\Parameters";

struct Result {
    int status;
    std::string out;
};

std::string program() {
    return mvtest::binDir() + "/Helmsaver";
}

Result helmsaver(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    Result r;
    r.status = mvtest::runProgram(args, &r.out);
    return r;
}

// The whole machine hive as mvreg writes it.
std::string exportHive() {
    std::string out, err;
    EXPECT_EQ(mvtest::runProgram({mvtest::binDir() + "/mvreg", "export", "HKLM"}, &out, &err), 0)
        << err;
    return out;
}

// Empties a key (it stays): what a lost configuration looks like.
void wipe(const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key), 0);
    ASSERT_EQ(RegDeleteTree(key, nullptr), 0);
    char name[MV_REG_MAX_VALUE_NAME + 1];
    DWORD length = sizeof name;
    while (RegEnumValue(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) == 0) {
        ASSERT_EQ(RegDeleteValue(key, name), 0);
        length = sizeof name;
    }
    RegCloseKey(key);
}

void setBytes(const std::string& path, const char* name, DWORD type, const std::string& data) {
    mvtest::setValue(path, name, type, data.data(), static_cast<DWORD>(data.size()));
}

class Helmsaver : public ::testing::Test {
  protected:
    mvtest::TempRoot root;
    std::string dir = mvtest::makeTempDir();
    std::string file = dir + "/config.txt";

    void SetUp() override {
        mvtest::seedServer({"Outbearer\\Parameters", "Fetchgate\\Parameters"}, "example.test");
    }
    void TearDown() override { mvtest::removeTree(dir); }
};

TEST_F(Helmsaver, SaveWipeAndRestoreGiveTheSameHive) {
    // Every type, names that need escaping, 8-bit bytes, deep and odd subkeys.
    setBytes(kProduct, "Max Size", REG_SZ, std::string("a \"b\" 50% \r\n\xE9\0", 14));
    setBytes(kProduct, "", REG_SZ, std::string("unnamed\0", 8));
    setBytes(kProduct, "a=b\\c%d", REG_DWORD, std::string("\xFF\xFF\xFF\xFF", 4));
    setBytes(kProduct, "Blob", REG_BINARY, std::string("\0\x01\x80\xFF", 4));
    setBytes(kProduct, "NoBytes", REG_BINARY, "");
    setBytes(kProduct, "Expand", REG_EXPAND_SZ, std::string("%ROOT%\\x\0", 9));
    setBytes(kProduct, "Lists", REG_MULTI_SZ, std::string("x\0y z\0\0", 7));
    setBytes(kProduct, "NoLists", REG_MULTI_SZ, std::string("\0", 1));
    setBytes(kProduct, "Gap", REG_MULTI_SZ, std::string("a\0\0b\0\0", 6));
    setBytes(kProduct, "Unended", REG_SZ, "no nul");
    setBytes(kProduct, "Short", REG_DWORD, "ab");
    setBytes(kProduct, "Q", REG_QWORD, std::string(8, '\x01'));
    setBytes(kProduct, "Empty", REG_SZ, std::string(1, '\0'));
    setBytes(kProduct + "\\ a[b]%\xE9 \\Deep\\Deeper\\Deepest", "v", REG_SZ, "deep\0");
    setBytes(kProduct + "\\[x]", "", REG_DWORD, std::string(4, '\0'));
    setBytes(kFetchgate, "Port", REG_DWORD, std::string("\x6E\0\0\0", 4));
    mvtest::createKey(kProduct + "\\EmptyKey");
    std::string before = exportHive();

    Result save = helmsaver({file});
    ASSERT_EQ(save.status, 0) << save.out;
    EXPECT_EQ(save.out, "Key saved: " + kProduct +
                            "\nKey saved: " MV_SERVICES_KEY "\\Outbearer\\Parameters\nKey saved: " +
                            kFetchgate + "\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string saved = mvtest::readFile(file);
    EXPECT_EQ(saved.rfind("\r\n[" + kProduct + "]\r\n\r\nDefaultDomainName = ", 0), 0u);
    EXPECT_NE(saved.find("\r\nMax%20Size = \"a %22b%22 50%25 %0D%0A\xE9\"\r\n"), std::string::npos)
        << saved;

    for (const std::string& key :
         {kProduct, kFetchgate, std::string(MV_SERVICES_KEY "\\Outbearer\\Parameters")})
        wipe(key);
    ASSERT_NE(exportHive(), before);
    Result restore = helmsaver({"-restore", file});
    ASSERT_EQ(restore.status, 0) << restore.out;
    EXPECT_EQ(restore.out, "Key restored: " + kProduct +
                               "\nKey restored: " MV_SERVICES_KEY
                               "\\Outbearer\\Parameters\nKey restored: " +
                               kFetchgate + "\n");
    EXPECT_EQ(exportHive(), before);

    // A backup never overwrites a file.
    Result again = helmsaver({file});
    EXPECT_EQ(again.status, 183);
    EXPECT_EQ(again.out, "Cannot open file " + file +
                             "\nError 183: Cannot create a file when that file already exists.\n");
    EXPECT_EQ(mvtest::readFile(file), saved);

    // A key whose name a restore refuses makes no backup at all.
    mvtest::createKey(kProduct + "\\MailUsers\\..\x01/x");
    std::string other = dir + "/other.txt";
    Result bad = helmsaver({other});
    EXPECT_EQ(bad.status, 13);
    EXPECT_EQ(bad.out, "Cannot save key " + kProduct +
                           "\\MailUsers\\..%01%2Fx\nError 13: The data is invalid.\n");
    EXPECT_NE(access(other.c_str(), F_OK), 0);
}

// Any name the hive takes comes back from a save as the same name, whatever
// the file's own syntax makes of its characters.
TEST_F(Helmsaver, OddNamesSurviveASaveAndRestore) {
    const std::vector<std::string> names = {"[bracket",
                                            "[",
                                            "[/x]",
                                            "[" + kProduct + "]",
                                            "[/" + kProduct + "]",
                                            "=",
                                            "= x",
                                            " lead",
                                            "trail ",
                                            "\t",
                                            "%5B",
                                            "#note",
                                            ";semi",
                                            "a]b[",
                                            "\xE9[",
                                            "\\",
                                            "x = \"y\"",
                                            "hex:00",
                                            "12"};
    for (size_t i = 0; i < names.size(); ++i)
        setBytes(kProduct, names[i].c_str(), REG_SZ, "v" + std::to_string(i) + '\0');
    for (const char* key : {"[k", "k]", "[k]", "=k", "k = 1"})
        setBytes(kProduct + "\\" + key, "[inner", REG_DWORD, std::string(4, '\x07'));
    std::string before = exportHive();

    Result save = helmsaver({file});
    ASSERT_EQ(save.status, 0) << save.out;
    wipe(kProduct);
    ASSERT_NE(exportHive(), before);
    Result restore = helmsaver({"-restore", file});
    ASSERT_EQ(restore.status, 0) << restore.out << mvtest::readFile(file);
    EXPECT_EQ(exportHive(), before);
}

TEST_F(Helmsaver, DamagedFilesAreRefusedWithTheirLineAndChangeNothing) {
    mvtest::setString(kProduct, "Keep", "old");
    const std::string head = "\r\n[" + kProduct + "]\r\n\r\nKeep = \"new\"\r\n";
    struct Case {
        std::string file, out;
        int status;
    } cases[] = {
        {head + "\r\n[Sub]\r\nA = 1\r\n",
         "Cannot load key " + kProduct + "\nError 38: Reached the end of the file.\nLine 7 of ",
         38},
        {head + "\r\n[/" + kProduct + "]\r\nstray\r\n",
         "Unexpected line found in input file:\nstray\nLine 7 of ", 13},
        {head + "\r\n[/" + kProduct + "]\r\n[Software\\Other]\r\n[/Software\\Other]\r\n",
         "Unexpected key found in input file:\nSoftware\\Other\nLine 7 of ", 13},
        {head + "Bin = hex:0G\r\n[/" + kProduct + "]\r\n",
         "Cannot load key " + kProduct + "\nError 13: The data is invalid.\nLine 5 of ", 13},
        {head + "Big = 99999999999999999999\r\n[/" + kProduct + "]\r\n",
         "Cannot load key " + kProduct + "\nError 13: The data is invalid.\nLine 5 of ", 13},
        {head + "\r\n[..\\..\\Escaped]\r\nX = 1\r\n[/x]\r\n[/" + kProduct + "]\r\n",
         "Cannot load key " + kProduct + "\nError 13: The data is invalid.\nLine 6 of ", 13},
    };
    std::string before = exportHive();
    for (const Case& c : cases) {
        mvtest::writeFile(file, c.file);
        Result r = helmsaver({"-restore", "-deleteold", file});
        EXPECT_EQ(r.status, c.status) << c.file;
        EXPECT_EQ(r.out, c.out + file + "\n") << c.file;
        EXPECT_EQ(exportHive(), before) << c.file;
    }
}

// Every line the save could never have written is refused inside a section,
// with its line number, and nothing of the file is applied.
TEST_F(Helmsaver, BadLinesAreRefusedWithTheirNumberAndChangeNothing) {
    mvtest::setString(kProduct, "Keep", "old");
    // Lines 1 to 4; the case's lines follow from line 5.
    const std::string head = "\r\n[" + kProduct + "]\r\n\r\nKeep = \"new\"\r\n";
    const std::string tail = "\r\n[/" + kProduct + "]\r\n";
    const std::string deep = "../../../../../../tmp/x";
    struct Case {
        std::string lines; // joined by CR LF
        int bad;           // the refused line's number among them, from 1
    } cases[] = {
        // Numbers: 32 bits, decimal, nothing after them.
        {"Privilege = 0x100000000", 1},
        {"Privilege = 0xffffffff", 1},
        {"Privilege = 1x", 1},
        {"Privilege = 4294967295 junk", 1},
        {"Privilege = 4294967296", 1},
        {"Privilege = -1", 1},
        {"Privilege = dword:100000000", 1},
        {"Privilege = hex(4):0", 1},
        // Lines that are no value line of any form.
        {"Privilege", 1},
        {"Privilege =", 1},
        {"\"a=b\" = 1", 1},
        {"%00Name = 1", 1},
        // Strings: closed, no NUL, nothing but blanks between them, lists ended.
        {"FullName = \"abc", 1},
        {"FullName = \"a\" \"b", 1},
        {"FullName = \"ab%00cd\"", 1},
        {std::string("FullName = \"ab\0cd\"", 18), 1},
        {"FullName = \"abc\" junk", 1},
        {"List = \"x\" junk \"y\" \"\"", 1},
        {"List = \"x\" \"y\"", 1},
        {"List = \"x\" \"\" \"y\" \"\"", 1},
        // Sections: closed by their own name, bracket lines with nothing after them.
        {"[AutoX]\r\nA = 1\r\n[/wrong]", 3},
        {"[/Software\\Other]", 1},
        {"[AutoX] junk\r\n[/AutoX]", 1},
        {"[AutoX\r\n[/AutoX]", 1},
        {"[AutoX]\r\n[/AutoX] junk", 2},
        // Key names as the tools' names: no "/", no leading ".", no control byte.
        {"[a/b]\r\n[/a/b]", 1},
        {"[a%2Fb]\r\n[/a%2Fb]", 1},
        {"[../..]\r\n[/../..]", 1},
        {"[.hidden]\r\n[/.hidden]", 1},
        {"[a%01b]\r\n[/a%01b]", 1},
        {"[a%00b]\r\n[/a%00b]", 1},
        {"[" + std::string(256, 'k') + "]\r\n[/]", 1},
        {"[MailUsers]\r\n[" + deep + "]\r\nPrivilege = 1\r\n[/" + deep + "]\r\n[/MailUsers]", 2},
    };
    std::string before = exportHive();
    for (const Case& c : cases) {
        mvtest::writeFile(file, head + c.lines + tail);
        Result r = helmsaver({"-restore", file});
        EXPECT_EQ(r.status, 13) << c.lines;
        EXPECT_EQ(r.out, "Cannot load key " + kProduct + "\nError 13: The data is invalid.\nLine " +
                             std::to_string(4 + c.bad) + " of " + file + "\n")
            << c.lines;
        // Each file sets Keep first; the whole hive is compared once at the end.
        EXPECT_EQ(mvtest::readString(kProduct, "Keep"), "old") << c.lines;
    }
    EXPECT_EQ(exportHive(), before);
}

TEST_F(Helmsaver, DeleteOldAndMissingServiceKeys) {
    mvtest::setString(kProduct, "Stale", "x");
    mvtest::setString(kProduct + "\\StaleKey", "v", "x");
    // The example of the format, plus a section for a service not installed here.
    mvtest::writeFile(file,
                      "\r\n[" + kProduct +
                          "]\r\n\r\nMode = \"a b\"\r\nLimit = 5\r\n\r\n"
                          "[Lists]\r\n\r\nNames = \"x\" \"y\" \"\"\r\n\r\n[/Lists]\r\n\r\n[/" +
                          kProduct + "]\r\n[" + kIntakegate + "]\r\nPort = 25\r\n[/" + kIntakegate +
                          "]\r\n");
    Result keep = helmsaver({"-RESTORE", file});
    EXPECT_EQ(keep.status, 0);
    EXPECT_EQ(keep.out,
              "Cannot open key " + kIntakegate +
                  "\nError 2: The system cannot find the file specified.\nKey restored: " +
                  kProduct + "\n");
    EXPECT_EQ(mvtest::readString(kProduct, "Stale"), "x");
    EXPECT_EQ(mvtest::readString(kProduct, "Mode"), "a b");
    EXPECT_EQ(mvtest::readDword(kProduct, "Limit"), 5u);
    EXPECT_EQ(mvtest::readValue(kProduct + "\\Lists", "Names"), std::string("x\0y\0\0", 5));

    Result replace = helmsaver({"-restore", "-deleteold", file});
    EXPECT_EQ(replace.status, 0);
    bool found = true;
    mvtest::readString(kProduct, "Stale", &found);
    EXPECT_FALSE(found);
    EXPECT_FALSE(mvtest::keyExists(kProduct + "\\StaleKey"));
    EXPECT_EQ(mvtest::readString(kProduct, "Mode"), "a b");

    // A file with no section restores nothing.
    mvtest::writeFile(file, "\r\n\r\n");
    Result none = helmsaver({"-restore", file});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "No keys were restored.\n");
}

// The queue of mailbox folders to delete is the running system's work: a
// restored entry would name whatever mailbox has the name by then.
TEST_F(Helmsaver, QueuedMailboxDeletionsAreNeitherSavedNorRestored) {
    const std::string queue = kProduct + "\\MbxDeathRow";
    mvtest::setString(queue, "MbxDir1", "/mail/.deleted/live.1");
    mvtest::setDword(queue, "DelCode1", 0x81);
    Result save = helmsaver({file});
    ASSERT_EQ(save.status, 0) << save.out;
    EXPECT_EQ(mvtest::readFile(file).find("MbxDeathRow"), std::string::npos);

    // An older backup that holds one.
    mvtest::removeTree(file);
    mvtest::writeFile(file, "\r\n[" + kProduct +
                                "]\r\n\r\nMode = 1\r\n[mbxdeathrow]\r\nMbxDir1 = \"/mail/dr1\"\r\n"
                                "MbxDir2 = \"/mail/dr2\"\r\n[/mbxdeathrow]\r\n[/" +
                                kProduct + "]\r\n");
    for (const char* mode : {"", "-deleteold"}) {
        std::vector<std::string> args = {"-restore", file};
        if (*mode)
            args.insert(args.begin() + 1, mode);
        Result restore = helmsaver(args);
        EXPECT_EQ(restore.status, 0) << mode << restore.out;
        EXPECT_EQ(mvtest::readDword(kProduct, "Mode"), 1u);
        EXPECT_EQ(mvtest::readString(queue, "MbxDir1"), "/mail/.deleted/live.1") << mode;
        bool found = true;
        mvtest::readString(queue, "MbxDir2", &found);
        EXPECT_FALSE(found) << mode;
    }
}

// A replacing restore rewrites the keys the backup holds in place: a reader
// with one open reads the restored values on, instead of meeting a deleted key.
TEST_F(Helmsaver, KeysOpenAcrossAReplacingRestoreReadOn) {
    mvtest::setString(kProduct + "\\Kept\\Inner", "v", "old");
    Result save = helmsaver({file});
    ASSERT_EQ(save.status, 0) << save.out;
    mvtest::setString(kProduct + "\\Kept\\Inner", "v", "changed");
    mvtest::setString(kProduct + "\\Kept\\Inner", "stale", "x");
    mvtest::setString(kProduct + "\\Kept\\Added", "v", "x");

    HKEY inner = nullptr;
    ASSERT_EQ(
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, (kProduct + "\\Kept\\Inner").c_str(), 0, KEY_READ, &inner),
        0);
    Result restore = helmsaver({"-restore", "-deleteold", file});
    ASSERT_EQ(restore.status, 0) << restore.out;
    char text[16] = "";
    DWORD size = sizeof text;
    EXPECT_EQ(RegQueryValueEx(inner, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
              0);
    EXPECT_STREQ(text, "old");
    size = sizeof text;
    EXPECT_EQ(
        RegQueryValueEx(inner, "stale", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
        ERROR_FILE_NOT_FOUND);
    RegCloseKey(inner);
    EXPECT_FALSE(mvtest::keyExists(kProduct + "\\Kept\\Added"));
}

TEST_F(Helmsaver, ARestoreNeverMovesACounterBack) {
    const std::string aliases = kProduct + "\\Aliases";
    const std::string mailbox = kProduct + "\\Domains\\d.test\\Mailboxes\\m";
    struct Counter {
        std::string key;
        const char* name;
        DWORD saved, now, restored; // restored: what the restore must leave
    };
    const Counter cases[] = {
        {kProduct, "ConfigVersion", 3, 10, 11},       // moved past the newer value
        {kProduct, "CriticalConfigVersion", 2, 2, 3}, // equal: still a change
        {kProduct, "LastMsgId", 1000, 5000, 5000},    // ids: the larger value
        {aliases, "ConfigVersion", 5, 9, 10},
        {mailbox, "ConfigVersion", 4, 1, 4}, // the backup's is newer: kept
        {kFetchgate, "ConfigVersion", 7, 8, 9},
    };
    for (const Counter& c : cases)
        mvtest::setDword(c.key, c.name, c.saved);
    mvtest::setString(aliases + "\\1", "Alias", "old@d.test");
    ASSERT_EQ(helmsaver({file}).status, 0);
    for (const Counter& c : cases)
        mvtest::setDword(c.key, c.name, c.now);
    mvtest::setString(aliases + "\\1", "Alias", "new@d.test");

    Result r = helmsaver({"-restore", file});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const Counter& c : cases)
        EXPECT_EQ(mvtest::readDword(c.key, c.name), c.restored) << c.key << " " << c.name;
    EXPECT_EQ(mvtest::readString(aliases + "\\1", "Alias"), "old@d.test");

    // A backup without the table, over it with -deleteold: the table is gone
    // but its counter still moves on, so readers drop the entries they hold.
    mvtest::writeFile(dir + "/bare.txt", "\r\n[" + kProduct + "]\r\n[/" + kProduct + "]\r\n");
    r = helmsaver({"-restore", "-deleteold", dir + "/bare.txt"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(mvtest::keyExists(aliases + "\\1"));
    EXPECT_EQ(mvtest::readDword(aliases, "ConfigVersion"), 11u);
    EXPECT_EQ(mvtest::readDword(kProduct, "LastMsgId"), 5000u);
    EXPECT_EQ(mvtest::readDword(kProduct, "ConfigVersion"), 12u);
    EXPECT_FALSE(mvtest::keyExists(mailbox)); // a removed mailbox is not made again
}

// What a restore brings back and what it leaves as the running system has it.
TEST_F(Helmsaver, RestoreCases) {
    const std::string box = kProduct + "\\Domains\\d.test\\MailUsers\\m";
    const std::string gone = kProduct + "\\Domains\\d.test\\MailUsers\\gone";
    const std::string longValue(600, 'v'), longKey(200, 'k'), staleKey(200, 's');
    struct Case {
        const char* label;
        std::vector<std::string> options;
        std::function<void()> beforeSave, afterSave, check;
    } cases[] = {
        {"names as long as the hive takes",
         {"-deleteold"},
         [&] {
             mvtest::setString(kProduct, longValue.c_str(), "long");
             mvtest::setDword(kProduct + "\\" + longKey, longValue.c_str(), 7);
         },
         [&] {
             wipe(kProduct);
             mvtest::setString(kProduct + "\\" + staleKey, longValue.c_str(), "x");
         },
         [&] {
             EXPECT_EQ(mvtest::readString(kProduct, longValue.c_str()), "long");
             EXPECT_EQ(mvtest::readDword(kProduct + "\\" + longKey, longValue.c_str()), 7u);
             EXPECT_FALSE(mvtest::keyExists(kProduct + "\\" + staleKey));
         }},
        {"live counters stay, configuration comes back",
         {"-deleteold"},
         [&] {
             mvtest::setDword(box, "QuotaNoMsgs", 5);
             mvtest::setDword(box, "QuotaTotSize", 5);
             mvtest::setString(box, "CurrentMessagePath", "/old");
             mvtest::setString(box, "FullName", "Old Name");
             mvtest::setDword(gone, "QuotaNoMsgs", 3);
         },
         [&] {
             mvtest::setDword(box, "QuotaNoMsgs", 8);
             mvtest::setDword(box, "QuotaTotSize", 11);
             mvtest::setDword(box, "MbxLastAccIntakegate", 99); // not in the backup
             mvtest::setString(box, "FullName", "New Name");
             RegDeleteTree(HKEY_LOCAL_MACHINE, gone.c_str());
         },
         [&] {
             EXPECT_EQ(mvtest::readDword(box, "QuotaNoMsgs"), 8u);
             EXPECT_EQ(mvtest::readDword(box, "QuotaTotSize"), 11u);
             EXPECT_EQ(mvtest::readDword(box, "MbxLastAccIntakegate"), 99u);
             EXPECT_EQ(mvtest::readString(box, "CurrentMessagePath"), "/old");
             EXPECT_EQ(mvtest::readString(box, "FullName"), "Old Name");
             // A key the restore makes takes no counts of the backup's mail.
             bool found = true;
             mvtest::readDword(gone, "QuotaNoMsgs", &found);
             EXPECT_FALSE(found);
         }},
        {"a worn subtree goes whole",
         {"-deleteold"},
         [&] { mvtest::setDword(kProduct + "\\Keep\\k", "v", 1); },
         [&] {
             // Keys made and deleted in many commits, and one large value.
             for (int i = 0; i < 300; ++i)
                 for (int j = 0; j < 3; ++j)
                     mvtest::setDword(kProduct + "\\Wide\\" + std::to_string(i) + "\\" +
                                          std::to_string(j),
                                      "v", static_cast<DWORD>(i));
             for (int i = 0; i < 300; i += 2)
                 ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE,
                                         (kProduct + "\\Wide\\" + std::to_string(i)).c_str()),
                           0);
             setBytes(kProduct + "\\Wide", "Big", REG_BINARY, std::string(1 << 20, 'b'));
         },
         [&] {
             EXPECT_FALSE(mvtest::keyExists(kProduct + "\\Wide"));
             EXPECT_EQ(mvtest::readDword(kProduct + "\\Keep\\k", "v"), 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.beforeSave();
        ::unlink(file.c_str());
        Result save = helmsaver({file});
        ASSERT_EQ(save.status, 0) << save.out;
        c.afterSave();
        std::vector<std::string> args = {"-restore"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(file);
        Result r = helmsaver(args);
        ASSERT_EQ(r.status, 0) << r.out;
        c.check();
    }
}

// A mailbox a replacing restore removes goes as the mailbox tool's delete
// takes it: its folder and mail with it, so a mailbox made again under the
// name starts empty. What the backup does not hold is told.
TEST_F(Helmsaver, ARemovedMailboxTakesItsMailAlong) {
    mvtest::PluginFolder plugins{{"Cofferplug0"}};
    auto mailbox = [](std::vector<std::string> args) {
        args.insert(args.begin(), mvtest::binDir() + "/mailbox");
        Result r;
        r.status = mvtest::runProgram(args, &r.out);
        return r;
    };
    auto inbox = [&](const char* name) {
        std::string out = mailbox({"-get", name, "MailboxDirectory"}).out;
        size_t eq = out.find(" = ");
        EXPECT_NE(eq, std::string::npos) << out;
        return out.substr(eq + 3, out.find('\n') - eq - 3) + "/INBOX";
    };
    auto deliver = [](const std::string& folder, const std::string& id) {
        ASSERT_TRUE(MvMakeDirs(folder.c_str(), 0700));
        mvtest::writeFile(folder + "/" + id + ".MSG", "Subject: old\r\n\r\nold\r\n");
    };
    ASSERT_EQ(mailbox({"-create", "alice", "0"}).status, 0);
    mvtest::setDword(kProduct + "\\Lists\\team", "ListMembership", 2); // members in a text file
    ASSERT_EQ(helmsaver({file}).status, 0);
    const std::string kept = inbox("alice");
    deliver(kept, "B0000000001");
    ASSERT_EQ(mailbox({"-create", "carol", "0"}).status, 0);
    const std::string folder = inbox("carol");
    for (const char* id : {"B0000000001", "B0000000002", "B0000000003"})
        deliver(folder, id);

    Result r;
    std::string err;
    r.status = mvtest::runProgram({program(), "-restore", "-deleteold", file}, &r.out, &err);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Mailbox removed: carol\n"), std::string::npos) << r.out;
    EXPECT_NE(err.find("no member file "), std::string::npos) << err;
    EXPECT_NE(err.find("the list team has no members"), std::string::npos) << err;
    EXPECT_EQ(r.out.find("alice"), std::string::npos) << r.out;
    EXPECT_FALSE(mvtest::keyExists(kProduct + "\\MailUsers\\carol"));
    EXPECT_EQ(access((kept + "/B0000000001.MSG").c_str(), F_OK), 0);

    ASSERT_EQ(mailbox({"-create", "carol", "0"}).status, 0);
    EXPECT_EQ(inbox("carol"), folder);
    for (const char* id : {"B0000000001", "B0000000002", "B0000000003"})
        EXPECT_NE(access((folder + "/" + id + ".MSG").c_str(), F_OK), 0) << id;
}

// A mailbox deleted (its folder set aside) and brought back by a restore
// counts the mail its folder holds now, not the mail it held when saved:
// with its quota on, new mail is accepted at once.
TEST_F(Helmsaver, ARestoredMailboxCountsTheMailItHasNow) {
    mvtest::PluginFolder plugins{{"Cofferplug0"}};
    auto mailbox = [](std::vector<std::string> args) {
        args.insert(args.begin(), mvtest::binDir() + "/mailbox");
        return mvtest::runProgram(args, nullptr);
    };
    ASSERT_EQ(mailbox({"-create", "bob", "0"}), 0);
    const std::string box = kProduct + "\\MailUsers\\bob";
    ASSERT_TRUE(mvtest::keyExists(box));
    mvtest::setDword(box, "QuotaLimit", 150);
    mvtest::setDword(box, "QuotaMsgSize", 200);
    mvtest::setDword(box, "QuotaNoMsgs", 10);
    mvtest::setDword(box, "QuotaTotSize", 200);
    ASSERT_EQ(helmsaver({file}).status, 0);
    ASSERT_EQ(mailbox({"-delete", "bob"}), 0);
    Result r = helmsaver({"-restore", file});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mvtest::readDword(box, "QuotaLimit"), 150u);

    mvtest::MailboxManager manager;
    ServerHandle* server = manager.open();
    ASSERT_NE(server, nullptr) << GetLastError();
    DWORD accepted = 0;
    ASSERT_TRUE(QtaIncrement(server, "", "bob", 2048, 1, &accepted, nullptr)) << GetLastError();
    EXPECT_EQ(accepted, 1u);
    LONG warning = 0, limit = 0;
    DWORD usedKb = 0, messages = 0, totalKb = 0;
    ASSERT_TRUE(QtaGetQuotas(server, "", "bob", &warning, &limit, &usedKb, &messages, &totalKb));
    EXPECT_EQ(limit, 150);
    EXPECT_EQ(messages, 1u);
    EXPECT_EQ(usedKb, 2u);
    manager.close();
}

TEST_F(Helmsaver, CommandLines) {
    std::string usage = "Usage:\n" + program() +
                        " [-machine \\\\Name] [-restore [-deleteold]] [-version] Filename\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{}, usage, 87},
        {{"-bogus", "f"}, "Unrecognised argument: -bogus\n" + usage, 87},
        {{"-machine"}, "You must specify a machine name.\n" + usage, 87},
        {{"-restore"}, "You must specify a filename.\n" + usage, 87},
        {{"-machine", "elsewhere", "f"},
         "Cannot connect to elsewhere\nError 53: The network path was not found.\n",
         53},
        {{"-restore", dir + "/missing"},
         "Cannot open file " + dir +
             "/missing\nError 2: The system cannot find the file specified.\n",
         2},
        {{dir + "/no/such/folder"},
         "Cannot open file " + dir +
             "/no/such/folder\nError 2: The system cannot find the file specified.\n",
         2},
    };
    for (const Case& c : cases) {
        Result r = helmsaver(c.args);
        EXPECT_EQ(r.status, c.status) << c.out;
        EXPECT_EQ(r.out, c.out);
    }
    Result version = helmsaver({"-version"});
    EXPECT_EQ(version.status, 87);
    EXPECT_EQ(version.out.rfind("Version ", 0), 0u);
    EXPECT_NE(version.out.find("\nYou must specify a filename.\n" + usage), std::string::npos);
    // Options after the file name are ignored: this saves.
    Result late = helmsaver({"-machine", "localhost", file, "-restore"});
    EXPECT_EQ(late.status, 0) << late.out;
    EXPECT_EQ(late.out.rfind("Successfully connected to localhost\nKey saved: ", 0), 0u);
}

// "-" is standard output for a save (nothing else goes there) and standard
// input for a restore, which -bytes holds to an exact length.
TEST_F(Helmsaver, StandardStreams) {
    ASSERT_EQ(helmsaver({file}).status, 0);
    std::string out, err;
    ASSERT_EQ(mvtest::runProgram({program(), "-version", "-"}, &out, &err), 0) << err;
    EXPECT_EQ(out, mvtest::readFile(file));
    EXPECT_EQ(err.rfind("Version ", 0), 0u) << err;

    mvtest::setString(kProduct, "DefaultDomainName", "changed.test");
    struct Case {
        std::string bytes;
        int status;
        const char* domain;
    } cases[] = {
        {std::to_string(out.size() + 1), 38, "changed.test"},
        {std::to_string(out.size() - 1), 38, "changed.test"},
        {std::to_string(out.size()), 0, "example.test"},
    };
    for (const Case& c : cases) {
        std::string said;
        int status =
            mvtest::runProgram({"/bin/sh", "-c", "exec \"$0\" -restore -bytes \"$1\" - < \"$2\"",
                                program(), c.bytes, file},
                               &said);
        EXPECT_EQ(status, c.status) << c.bytes << "\n" << said;
        EXPECT_EQ(mvtest::readString(kProduct, "DefaultDomainName"), c.domain) << c.bytes;
    }
}

// A hive that holds no product key (a write to a fresh root makes one) is no
// server: said and exited as for a root without a hive.
TEST_F(Helmsaver, AHiveWithoutTheProductKeyIsNoServer) {
    mvtest::TempRoot other;
    mvtest::setDword("Software\\Other", "v", 1);
    for (std::vector<std::string> args : {std::vector<std::string>{file}, {"-restore", file}}) {
        std::string out, err;
        args.insert(args.begin(), program());
        EXPECT_EQ(mvtest::runProgram(args, &out, &err), 212) << out;
        EXPECT_NE(err.find("has no Software\\Tellane\\Mervane key"), std::string::npos) << err;
    }
}

// Another user's root is not "no mail server": the cause is said.
TEST_F(Helmsaver, AnotherUsersRootIsPermissionDenied) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv";
    for (std::vector<std::string> args : {std::vector<std::string>{file}, {"-restore", file}}) {
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", program()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out, err;
        EXPECT_EQ(mvtest::runProgram(argv, &out, &err), 5) << out << err;
        EXPECT_NE(err.find("permission denied"), std::string::npos) << err;
        EXPECT_EQ(err.find("no mail server"), std::string::npos) << err;
    }
}

// A save killed before it ended leaves its scratch file; the next save into
// the folder removes it, and leaves a live writer's and other files be.
TEST_F(Helmsaver, ADeadSavesScratchFileGoesAtTheNextSave) {
    const std::string dead = dir + "/.old.txt.helmsaver-AbC123";
    const std::string live = dir + "/.other.txt.helmsaver-XyZ789";
    const std::string other = dir + "/.old.txt.AbC123";
    for (const std::string& path : {dead, live, other})
        mvtest::writeFile(path, "partial");
    int held = open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    ASSERT_EQ(helmsaver({file}).status, 0);
    EXPECT_NE(access(dead.c_str(), F_OK), 0);
    EXPECT_EQ(access(live.c_str(), F_OK), 0);
    EXPECT_EQ(access(other.c_str(), F_OK), 0);
    close(held);
}

TEST_F(Helmsaver, KillDuringARestoreLeavesAllOldOrAllNew) {
    constexpr int kValues = 20000;
    // The message-id counter lands at once, beside running services: an
    // older backup's never shows, not even for a moment.
    std::string text = "[" + kProduct + "]\r\nLastMsgId = 5\r\n";
    for (int i = 0; i < kValues; ++i)
        text += "V" + std::to_string(i) + " = \"new\"\r\n";
    text += "[/" + kProduct + "]\r\n";
    mvtest::writeFile(file, text);
    mvtest::setString(kProduct, "V0", "old");
    mvtest::setString(kProduct, "V19999", "old");
    mvtest::setDword(kProduct, "LastMsgId", 1000);

    // How long a whole restore takes, then kills at random points inside it.
    auto start = std::chrono::steady_clock::now();
    {
        mvtest::TempRoot other;
        mvtest::seedServer({"Outbearer"}, "example.test");
        ASSERT_EQ(helmsaver({"-restore", file}).status, 0);
    }
    auto whole = std::chrono::steady_clock::now() - start;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long long> at(
        0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
    bool done = false;
    for (int run = 0; run < 5 && !done; ++run) {
        mvtest::ChildProcess child({program(), "-restore", file});
        // A random moment is the point of this test, not a wait for a condition.
        std::this_thread::sleep_for(std::chrono::microseconds(at(random)));
        child.kill9();
        std::string first = mvtest::readString(kProduct, "V0");
        std::string last = mvtest::readString(kProduct, "V19999");
        ASSERT_EQ(first, last) << "run " << run;
        EXPECT_EQ(mvtest::readDword(kProduct, "LastMsgId"), 1000u) << "run " << run;
        done = first == "new";
    }
}

} // namespace
