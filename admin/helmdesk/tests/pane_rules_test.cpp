// The list panes' rules without a display: name rules, column order,
// property copying, access-key toggles, directory guards and moves, and a
// mailbox copy over a private root.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "admin/helmdesk/model/node_rules.h"
#include "admin/helmdesk/model/pane_rules.h"
#include "cofferhub.h"
#include "realmhub.h"
#include "rosterhub.h"
#include "testkit/testkit.h"

namespace {

using namespace helmdesk;
namespace fs = std::filesystem;

// Calls the rules functions directly, with tables of inputs and with callbacks that take the place
// of a property store and a message box. A Teller notes the message ids it is given and returns
// the button to press, so one lambda both steers a call and records what it said. PaneDirectories
// gives the path functions a small real tree to work on. PaneServer starts the domain, mailbox and
// list managers over a seeded root, in that order, then connects. Its tests compare what the rules
// functions return with what the store holds.
TEST(PaneNames, MailboxAndListRules) {
    struct Case {
        std::string name;
        // The version sets the longest mailbox name: 33 letters fail at 2 but pass at 3, where 64
        // is the last length accepted. The list rule takes no version and accepts up to 255.
        DWORD version;
        bool mailbox, list;
    } cases[] = {
        {"a", 2, true, true},
        {"Ann.B-c_d9", 2, true, true},
        {std::string(32, 'a'), 2, true, true},
        {std::string(33, 'a'), 2, false, true},
        {std::string(33, 'a'), 3, true, true},
        {std::string(64, 'a'), 3, true, true},
        {std::string(65, 'a'), 3, false, true},
        {std::string(255, 'a'), 1, false, true},
        {std::string(256, 'a'), 3, false, false},
        {"", 3, false, false},
        {".dot", 3, false, false},
        {"-request", 3, false, false},
        {"sales-REQUEST", 3, false, false},
        {"x-Request", 3, false, false},
        {"requester", 3, true, true},
        {"has space", 3, false, false},
        {"semi;colon", 3, false, false},
        {"caf\xc3\xa9", 3, false, false},
    };
    for (const Case& c : cases) {
        // Both rules see the same names, so a row such as 33 letters at version 2 shows where they
        // part. "requester" passes because the refusal is for the ending "-request", matched in
        // any letter case.
        EXPECT_EQ(ValidMailboxName(c.name, c.version), c.mailbox) << c.name << " v" << c.version;
        EXPECT_EQ(ValidMailingListName(c.name), c.list) << c.name;
    }
}

TEST(PaneSorting, ColumnsOrderRowsAndSenderComesLast) {
    // "alpha" comes before "Beta" only when case is ignored: by bytes 'B' (66) would sort ahead of
    // 'a' (97), and column 0 would give 1 instead of -1.
    RowName a{"alpha", 0}, b{"Beta", 1};
    MailboxFields fa{true, "Zed", 2, "x@y", 0, 1}, fb{true, "Ann", 0, "", 1, 0}, none;
    // Columns 1 to 3 put the first row last: "Zed" after "Ann", 2 after 0, "x@y" after an empty
    // text. Column 6 gives 0 although the rows differ, so an unknown column leaves the order
    // alone.
    struct Case {
        int column, expected;
    } mailbox[] = {{0, -1}, {1, 1}, {2, 1}, {3, 1}, {4, -1}, {5, -1}, {6, 0}};
    for (const Case& c : mailbox)
        EXPECT_EQ(CompareMailboxRows(a, fa, b, fb, c.column), c.expected) << c.column;
    // One side without its loaded flag is enough: "Zed" against an empty name would otherwise give
    // 1.
    EXPECT_EQ(CompareMailboxRows(a, fa, b, none, 1), 0) << "unread rows are equal";

    RosterFields sender{true, "mod", 1, "", 1}, address{true, "Mod2", 0, "bounce@x", 3};
    EXPECT_EQ(CompareRosterRows(a, sender, b, address, 2), 1) << "Sender after addresses";
    // Equal fields give 0 although the row names differ, so the name is no hidden tie-break.
    EXPECT_EQ(CompareRosterRows(a, sender, b, sender, 2), 0);
    // "mod" and "Mod2" match in their first three letters once case is ignored, and the shorter
    // one goes first. A byte comparison would put 'M' before 'm' and give 1.
    EXPECT_EQ(CompareRosterRows(a, sender, b, address, 1), -1);
    EXPECT_EQ(CompareRosterRows(a, sender, b, address, 3), -1);
    EXPECT_EQ(CompareRosterRows(a, sender, b, address, 4), -1);
    // The third field chooses the text of column 2: 1 gives "Sender", while 0 gives the address,
    // or "Postmaster" when the address is empty.
    EXPECT_EQ(RosterColumnText(sender, 2), "Sender");
    EXPECT_EQ(RosterColumnText(address, 2), "bounce@x");
    EXPECT_EQ(RosterColumnText(RosterFields{true, "", 0, "", 1}, 2), "Postmaster");
    EXPECT_EQ(RosterColumnText(address, 4), "Moderator");
    EXPECT_EQ(MailboxColumnText(fa, 2), "server");
    // A number with no text of its own, here 7, shows as an empty cell.
    EXPECT_EQ(MailboxColumnText(MailboxFields{true, "", 7, "", 0, 0}, 2), "");
    EXPECT_EQ(MailboxColumnText(fb, 4), "Disabled");
}

TEST(PaneCopy, WritablePropertiesSkipEmptyStringsAndReportFailures) {
    // The length is passed because the literal holds zeros and would otherwise end after "a". The
    // value has an empty string between "a" and "b", which the copy has to drop.
    const std::string multi("a\0\0b\0\0", 6);
    // The last number marks a rule as writable and the null name ends the table. "Computed" has 0
    // there, and the getter reports a test failure if it is asked for it, so skipping must happen
    // before the read.
    const PropertyRule table[] = {{"Aliases", REG_MULTI_SZ, 1},
                                  {"Computed", REG_SZ, 0},
                                  {"FullName", REG_SZ, 1},
                                  {"Quota", REG_DWORD, 1},
                                  {"Missing", REG_SZ, 1},
                                  {"Wrong", REG_DWORD, 1},
                                  {nullptr, 0, 0}};
    std::map<std::string, std::pair<DWORD, std::string>> written;
    // Follows the registry's calling style: *size is the room on entry and the value's length on
    // return, and *type is filled in even when the buffer is too small.
    PropertyGetter get = [&](const char* name, void* buffer, DWORD* size, DWORD* type) -> BOOL {
        std::string n = name, value;
        if (n == "Aliases")
            *type = REG_MULTI_SZ, value = multi;
        else if (n == "FullName")
            *type = REG_SZ, value = std::string(600, 'f') + '\0';
        else if (n == "Quota" || n == "Wrong")
            *type = n == "Quota" ? REG_DWORD : REG_SZ, value = std::string("\x05\0\0\0", 4);
        else if (n == "Missing")
            *type = 0, value = std::string(1, '\0');
        else
            ADD_FAILURE() << "read " << n;
        // The needed length goes back with ERROR_MORE_DATA. FullName is 601 bytes with its zero,
        // so a caller whose buffer is smaller must grow it and ask again.
        if (*size < value.size()) {
            *size = static_cast<DWORD>(value.size());
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        memcpy(buffer, value.data(), value.size());
        *size = static_cast<DWORD>(value.size());
        return TRUE;
    };
    PropertySetter set = [&](DWORD type, const char* name, const void* data, DWORD size) -> BOOL {
        // Keeps exactly size bytes, zeros included, so the checks below can compare lengths as
        // well as text. It returns TRUE for each write, so the one failure counted cannot come
        // from writing.
        written[name] = {type, std::string(static_cast<const char*>(data), size)};
        return TRUE;
    };
    std::vector<Message> told;
    int failures = CopyWritableProperties(table, get, set, "copy", [&](const Message& m) {
        told.push_back(m);
        return kBoxResultOk;
    });
    // "Wrong" is declared REG_DWORD but read as REG_SZ. "Quota" returns the same four bytes with
    // the declared type and passes, and "Missing", a single zero byte, counts as empty and not as
    // failed.
    EXPECT_EQ(failures, 1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].id, 61259u);
    EXPECT_EQ(told[0].inserts[0], "Wrong");
    // Six bytes become five: a, 0, b, 0, 0. An empty string left inside would end the list early
    // for a reader that stops at the first double zero.
    EXPECT_EQ(written["Aliases"].second, std::string("a\0b\0\0", 5));
    EXPECT_EQ(written["FullName"].second, std::string(600, 'f') + '\0');
    // The extra parentheses keep the comma of the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ(written["Quota"], (std::pair<DWORD, std::string>{REG_DWORD, {"\x05\0\0\0", 4}}));
    // Uses count because operator[] would insert the very name whose absence is being checked.
    EXPECT_EQ(written.count("Missing"), 0u);
    EXPECT_EQ(written.count("Computed"), 0u);
}

TEST(PaneAccessKeys, OnlyToggledPositionsReachTheStoredString) {
    struct Case {
        // Holds eight positions, one more than there are boxes. '0' and '1' are fixed settings and
        // X is an inherited one.
        const char* stored;
        const char* effective;
        const char* boxes; // 7 final box states
        const char* written;
    } cases[] = {
        // Nothing toggled: inherited X positions stay X.
        {"1X0XXXXX", "1101011", "1101011", "1X0XXXXX"},
        // IMAP4 cleared, SMTP AUTH set: only those two become fixed.
        {"1X0XXXXX", "1101011", "1001111", "100X1XXX"},
        // A short or empty stored string is completed with X; position 7 kept.
        {"", "0000000", "1000000", "1XXXXXXX"},
        {"11", "1100000", "0000000", "00XXXXXX"},
        {"11", "", "0000000", "11XXXXXX"},
        {"XXXXXXX1", "1111111", "0111111", "0XXXXXX1"},
    };
    for (const Case& c : cases) {
        bool boxes[7];
        for (int i = 0; i < 7; ++i)
            boxes[i] = c.boxes[i] == '1';
        // Compares the state shown at first with the final boxes. In the second row 1101011
        // becomes 1001111, so positions 1 and 4 (from 0) are toggled and "1X0XXXXX" turns into
        // "100X1XXX". An empty effective string counts as all cleared, which is why the fifth row
        // toggles nothing.
        AccessKeyToggles t = TogglesFrom(c.effective, boxes);
        EXPECT_EQ(ApplyToggles(c.stored, t), c.written) << c.stored << " " << c.boxes;
    }
    EXPECT_EQ(CompleteStoredKeys("1"), "1XXXXXXX");
    // Longer strings are cut to eight characters, and the characters themselves are not checked.
    EXPECT_EQ(CompleteStoredKeys("123456789"), "12345678");
}

class PaneDirectories : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::path(root_.path()) / "spool";
        fs::create_directories(base_ / "lists" / "one");
        fs::create_directories(base_ / "target");
        // The link leads to a real directory, so a check that followed links would accept it.
        fs::create_symlink(base_ / "target", base_ / "link");
    }
    // Joining paths does not normalise them, so "..", "." and a trailing slash reach the function
    // as written.
    std::string p(const char* rel) const { return (base_ / rel).string(); }
    mvtest::TempRoot root_;
    fs::path base_;
};

TEST_F(PaneDirectories, OnlyRealDirectoriesBelowTheTopAreDeletable) {
    struct Case {
        std::string path;
        bool deletable;
    } cases[] = {
        {p("lists/one"), true},
        {p("lists/one/"), true},
        {p("lists/none"), false},
        {p("link"), false},
        {p("lists/../lists/one"), false},
        {p("lists/./one"), false},
        {"lists/one", false},
        {"/", false},
        {"/etc", false},
        {"//etc", false},
        {"/etc/..", false},
        {"", false},
        {"\\\\server\\share", false},
    };
    // The test is on the spelling as well as the disk: "lists/../lists/one" leads to an existing
    // directory and is still refused. "/etc" and "//etc" are refused for lying directly below the
    // root, relative paths for having no fixed place.
    for (const Case& c : cases)
        EXPECT_EQ(DeletableListDirectory(c.path), c.deletable) << c.path;
}

TEST_F(PaneDirectories, RenameNeverReplacesAndMakesParents) {
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the directory moves.
    std::ofstream(base_ / "lists" / "one" / "msg") << "mail";
    // An empty destination (the create made it) gives way; parents are made.
    fs::create_directories(base_ / "new" / "deep" / "one");
    ASSERT_TRUE(RenameDirectoryNoReplace(p("lists/one"), p("new/deep/one")));
    EXPECT_TRUE(fs::exists(base_ / "new" / "deep" / "one" / "msg"));
    ASSERT_TRUE(RenameDirectoryNoReplace(p("new/deep/one"), p("made/here/one")));
    EXPECT_TRUE(fs::exists(base_ / "made" / "here" / "one" / "msg"));
    // A destination holding anything is refused and both stay.
    fs::create_directories(base_ / "full");
    std::ofstream(base_ / "full" / "other") << "x";
    EXPECT_FALSE(RenameDirectoryNoReplace(p("made/here/one"), p("full")));
    // The code tells the caller why the move was refused. It has to be read before another call
    // can replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_TRUE(fs::exists(base_ / "made" / "here" / "one" / "msg"));
    EXPECT_TRUE(fs::exists(base_ / "full" / "other"));

    // The offer: No leaves everything, a failed Yes is told with 61268.
    std::vector<unsigned> told;
    // Captured by reference below, so changing it later changes what the same teller replies.
    int answer = kBoxResultNo;
    Teller tell = [&](const Message& m) {
        told.push_back(m.id);
        return m.id == 61267 ? answer : kBoxResultOk;
    };
    EXPECT_EQ(OfferDirectoryMove(p("made/here/one"), p("full"), tell), DirectoryMove::Declined);
    answer = kBoxResultYes;
    EXPECT_EQ(OfferDirectoryMove(p("made/here/one"), p("full"), tell), DirectoryMove::Failed);
    // The declined offer accounts for the first 61267, and the accepted but failed one for the
    // second 61267 and the 61268.
    EXPECT_EQ(told, (std::vector<unsigned>{61267, 61267, 61268}));
    EXPECT_EQ(OfferDirectoryMove(p("made/here/one"), p("back"), tell), DirectoryMove::Moved);
}

class PaneServer : public ::testing::Test {
  protected:
    void SetUp() override {
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Rosterplug1", "Rosterplug2"});
        mvtest::seedServer({"Outbearer\\Parameters"}, "main.example");
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitDomainManager(&block));
        // Kept as a member, unlike the other two blocks, because the copy test reads PropertyRules
        // from it after SetUp has returned.
        mailboxes_ = {MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailboxManager(&mailboxes_));
        ManagerInitBlock lists{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailingListManager(&lists));
        Connection c = ConnectServer("");
        // Stops before server_ is set when the connection fails. TearDown still runs then, and its
        // null check skips the close.
        ASSERT_NE(c.handle, nullptr);
        server_ = c.handle;
        ASSERT_TRUE(CreateDomain(server_, "other.example"));
    }
    void TearDown() override {
        if (server_ != nullptr)
            CloseMailServer(server_);
        // The managers end in the reverse of their starting order, after the handle that was
        // opened through them is closed.
        TermMailingListManager();
        TermMailboxManager();
        TermDomainManager();
    }
    mvtest::TempRoot root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    ManagerInitBlock mailboxes_{};
    ServerHandle* server_ = nullptr;
};

TEST_F(PaneServer, CopyKeepsFullNameAndPasswordAndMoveKeepsMail) {
    ASSERT_TRUE(CreateMailbox(server_, "ann", 0, "main.example"));
    MailboxHandle* m = OpenMailbox(server_, "ann", "main.example");
    ASSERT_NE(m, nullptr);
    const char full[] = "Ann Example";
    // sizeof counts the closing zero, so 12 bytes are stored for 11 letters.
    ASSERT_TRUE(SetMailboxProperty(m, REG_SZ, "FullName", full, sizeof full));
    ASSERT_TRUE(SetMailboxPassword(m, "s3cret-pw"));
    CloseMailbox(m);
    std::vector<RowName> rows = ListMailboxes(server_, "main.example");
    auto ann =
        std::find_if(rows.begin(), rows.end(), [](const RowName& r) { return r.name == "ann"; });
    ASSERT_NE(ann, rows.end());

    std::vector<unsigned> told;
    Teller tell = [&](const Message& msg) {
        told.push_back(msg.id);
        return kBoxResultYes;
    };
    // Onto itself is refused before anything is made.
    EXPECT_FALSE(CopyMailbox(server_, "main.example", *ann, {nullptr, "MAIN.example", ""}, 3,
                             mailboxes_.PropertyRules, tell));
    // "MAIN.example" is recognised as "main.example", so the domain comparison ignores case. The
    // exact list also shows that nothing else was said.
    EXPECT_EQ(told, std::vector<unsigned>{61265});
    told.clear();
    ASSERT_TRUE(CopyMailbox(server_, "main.example", *ann, {nullptr, "other.example", ""}, 3,
                            mailboxes_.PropertyRules, tell));
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(told.empty()) << told.front();
    MailboxFields f = ReadMailboxFields(server_, "other.example", "ann");
    EXPECT_TRUE(f.loaded);
    EXPECT_EQ(f.fullName, "Ann Example");
    MailboxHandle* copy = OpenMailbox(server_, "ann", "other.example");
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(ValidMailboxPassword(copy, "s3cret-pw"));
    CloseMailbox(copy);
    // A second copy finds the name taken.
    EXPECT_FALSE(CopyMailbox(server_, "main.example", *ann, {nullptr, "other.example", ""}, 3,
                             mailboxes_.PropertyRules, tell));
    // One message id in the list means the taken name ended the copy at once, although the teller
    // would have said yes to more.
    EXPECT_EQ(told, std::vector<unsigned>{61255});
}

// A list as the list tool makes it holds neither BounceAction nor
// WhoCanSend: its row shows what the delivery agent does without them.
TEST_F(PaneServer, ANewListShowsItsEffectiveDefaults) {
    ASSERT_TRUE(CreateMailingList(server_, "staff", 2, "main.example"));
    RosterFields f = ReadRosterFields(server_, "main.example", "staff");
    // Values that are absent do not count as a failed read: the row is loaded and its texts come
    // from defaults.
    ASSERT_TRUE(f.loaded);
    EXPECT_EQ(RosterColumnText(f, 2), "Postmaster");
    EXPECT_EQ(RosterColumnText(f, 4), "Members");
}

} // namespace

namespace {

TEST_F(PaneServer, AListingShowsEveryNameAndTellsAFailedRead) {
    for (const char* name : {"ann", "cat"})
        ASSERT_TRUE(CreateMailbox(server_, name, 0, "main.example"));
    // A name longer than a mailbox name may be (made by hand in the hive)
    // hides nothing after it.
    std::string longName = "b" + std::string(120, 'x');
    // The 121 letters of the long name sort between "ann" and "cat", so a listing that stopped at
    // it would lose "cat".
    DomainHandle* domain = OpenDomain(server_, "main.example");
    ASSERT_NE(domain, nullptr);
    char keyName[512] = "";
    DWORD size = sizeof keyName;
    ASSERT_TRUE(GetDomainProperty(domain, "RegKeyName", keyName, &size, nullptr));
    CloseDomain(domain);
    HKEY key = nullptr;
    // Registry calls return the error code itself, so the result is compared with ERROR_SUCCESS
    // and not tested as true or false.
    ASSERT_EQ(RegCreateKeyEx(GetMainProductKey(server_),
                             (std::string(keyName) + "\\MailUsers\\" + longName).c_str(), 0,
                             nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Starts at 1 so that the 0 checked below must have been written by ListMailboxes.
    DWORD failure = 1;
    std::vector<RowName> rows = ListMailboxes(server_, "main.example", &failure);
    EXPECT_EQ(failure, 0u);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.back().name, "cat");
    // A domain that cannot be opened is a failure, not an empty list.
    rows = ListMailboxes(server_, "missing.example", &failure);
    EXPECT_TRUE(rows.empty());
    EXPECT_NE(failure, 0u);
    EXPECT_EQ(ListFailureText(ERROR_UNEXP_NET_ERR, "far1"),
              "Cannot connect to mail server on far1.");
}

} // namespace
