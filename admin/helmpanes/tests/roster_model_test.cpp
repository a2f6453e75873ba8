// The mail-list sheet's model over a private root with text-file lists.
#include <gtest/gtest.h>

#include "admin/helmpanes/model/roster.h"
#include "admin/helmpanes/model/roster_members.h"
#include "testkit/rosterhub_fixture.h"

namespace helmpanes {
namespace {

// Each row gives CheckGeneral one input and the single answer expected, so the table also fixes
// which complaint comes first when several apply. The braces fill GeneralInput by position: a
// field inserted or moved there shifts the meaning of the rows.
TEST(RosterRules, GeneralValidationInOrder) {
    struct Case {
        const char* what;
        GeneralInput input;
        GeneralCheck expected;
    };
    // The size limit is inclusive: " 100000000 " passes with its blanks, 100000001 does not. Only
    // leading digits count, so "5000kb" is read as 5000. The last row breaks the moderator, size
    // and address rules together and must still report the missing moderators alone.
    const Case cases[] = {
        {"moderators only, none named",
         {true, false, "  ", "0", false, ""},
         GeneralCheck::ModeratorsMissing},
        {"moderator controls, none named",
         {false, true, "", "0", false, ""},
         GeneralCheck::ModeratorControlsMissing},
        {"largest size", {false, false, "", " 100000000 ", false, ""}, GeneralCheck::Ok},
        {"one over", {false, false, "", "100000001", false, ""}, GeneralCheck::SizeInvalid},
        {"negative", {false, false, "", "-1", false, ""}, GeneralCheck::SizeInvalid},
        {"no digits count as 0", {false, false, "", "abc", false, ""}, GeneralCheck::Ok},
        {"leading digits only", {false, false, "", "5000kb", false, ""}, GeneralCheck::Ok},
        {"send to nobody", {false, false, "", "0", true, " "}, GeneralCheck::Reminder},
        {"send to someone", {false, false, "", "0", true, "b@x.test"}, GeneralCheck::Ok},
        {"the list's own empty address", {false, false, "", "0", true, "", true}, GeneralCheck::Ok},
        {"moderators first",
         {true, true, "", "100000001", true, ""},
         GeneralCheck::ModeratorsMissing},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckGeneral(c.input), c.expected) << c.what;
}

TEST(RosterRules, EncodingsAndDigestNames) {
    // The second flag matters only when the first is set: alone it encodes as 0, the same as
    // neither choice being in force, while with the first flag it raises 1 to 2.
    EXPECT_EQ(EncodeReplyToList(false, true), 0u);
    EXPECT_EQ(EncodeReplyToList(true, false), 1u);
    EXPECT_EQ(EncodeReplyToList(true, true), 2u);
    // Radios in their order: Anyone, Members, Members and digesters, Moderators.
    const DWORD values[] = {2, 1, 4, 3};
    // The stored value is not the radio's row: row 0 stores 2 and row 2 stores 4. Checking both
    // directions keeps load and save in step.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(WhoCanSendValue(i), values[i]);
        EXPECT_EQ(WhoCanSendIndex(values[i]), i);
    }
    // Values on either side of the range 1 to 4 belong to no radio and give -1, not a nearby row.
    EXPECT_EQ(WhoCanSendIndex(0), -1);
    EXPECT_EQ(WhoCanSendIndex(5), -1);

    EXPECT_STREQ(DigestFrequencies()[static_cast<size_t>(DigestFrequencyRow(""))].label, "1 day");
    // A known text gives its row, "12h" being row 4. "9D" has the right form but is not on offer,
    // so it gives -1.
    EXPECT_EQ(DigestFrequencyRow("12h"), 4);
    EXPECT_EQ(DigestFrequencyRow("9D"), -1);

    // The suffix matches in either case but needs a name before it, which is why "-digest" fails.
    // It must also end the name, which rules out "x-digests".
    for (const char* name : {"x-digest", "news-DIGEST"})
        EXPECT_TRUE(IsDigestListName(name)) << name;
    for (const char* name : {"-digest", "digest", "x-digests"})
        EXPECT_FALSE(IsDigestListName(name)) << name;
}

// Drives the sheet's model without a window. A test loads a page's values, edits a copy, writes it
// inside writePress and then reads the registry to see what was really stored.
class RosterModelTest : public RosterhubTest {
  protected:
    Plugins plugins() const override { return {{"Rosterplug2", ""}}; }
    void SetUp() override {
        RosterhubTest::SetUp();
        createList("team");
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed open is
    // therefore reported, with the prefix and the last error, but the model is still returned.
    std::unique_ptr<RosterSheetModel> openSheet(RosterHooks hooks = {}) {
        auto sheet = std::make_unique<RosterSheetModel>(server_, "", "team", std::move(hooks));
        std::string prefix;
        EXPECT_TRUE(sheet->open(&prefix)) << prefix << GetLastError();
        return sheet;
    }
    // Reads the list's key directly and not through the model, so a value held only in memory
    // cannot satisfy a check.
    std::string stored(const char* name) { return mvtest::readString(listKey("team"), name); }
};

// Both rounds share one list, and the round without rights must come first: once "/bin/owner" is
// stored, the check that no command was written would fail.
TEST_F(RosterModelTest, OwnerCheckDecidesWhetherCommandsAreWritten) {
    for (bool owner : {false, true}) {
        auto sheet = openSheet({nullptr, [owner](ServerHandle*) { return owner; }});
        EXPECT_EQ(sheet->mayEditPrivileged(), owner);
        GeneralValues loaded;
        loaded.load(*sheet);
        GeneralValues edited = loaded;
        // The command is changed in both rounds, so it is the write that has to leave it out.
        // Doing so is no failure: writePress must still succeed and store the moderator.
        edited.commandLine = owner ? "/bin/owner" : "/bin/intruder";
        edited.moderator = owner ? "m2@main.test" : "m1@main.test";
        WriteFailure failure;
        ASSERT_TRUE(sheet->writePress(
            [&](WriteFailure* failed) { return edited.write(*sheet, loaded, failed); }, &failure))
            << failure.property;
        EXPECT_EQ(stored("Moderator"), edited.moderator);
        EXPECT_EQ(stored("CommandLine"), owner ? "/bin/owner" : "") << owner;
    }
}

// Two pages are written in one press. The first completes and the second fails partway, so the
// rollback has to reach across pages.
TEST_F(RosterModelTest, AFailedWriteRollsTheWholePressBack) {
    RosterHooks hooks;
    hooks.writer = [](MailingListHandle* list, DWORD type, const char* name, const void* data,
                      DWORD size) -> BOOL {
        // Only this property fails; the others go to the real setter and are truly written first.
        // The last error is set because the failure record is later compared with it.
        if (std::strcmp(name, "MaxMessageSize") == 0)
            return (SetLastError(ERROR_ACCESS_DENIED), FALSE);
        return SetMailingListProperty(list, type, name, data, size);
    };
    auto sheet = openSheet(hooks);
    GeneralValues loaded;
    loaded.load(*sheet);
    GeneralValues edited = loaded;
    edited.moderator = "mod@main.test"; // written before the failure
    edited.maxMessageSize = 5000;
    SecurityValues security;
    security.load(*sheet);
    SecurityValues securityEdited = security;
    securityEdited.ignoreCommandsFrom = "spam@x.test";
    WriteFailure failure;
    bool securityWritten = false;
    // Security goes first so that its write is complete when the other page fails. The flag kept
    // outside the lambda proves this; otherwise its missing value below could mean it was never
    // written.
    EXPECT_FALSE(sheet->writePress(
        [&](WriteFailure* failed) {
            securityWritten = securityEdited.write(*sheet, security, failed);
            return securityWritten && edited.write(*sheet, loaded, failed);
        },
        &failure));
    EXPECT_TRUE(securityWritten);
    EXPECT_EQ(failure.property, "MaxMessageSize");
    EXPECT_EQ(failure.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(stored("Moderator"), "");
    EXPECT_EQ(stored("IgnoreCommandsFrom"), "");
}

TEST_F(RosterModelTest, DigestFrequencyDefaultsToOneDay) {
    auto sheet = openSheet();
    DigestValues loaded;
    loaded.load(*sheet);
    const int row = DigestFrequencyRow(loaded.frequency);
    DigestValues edited = loaded;
    WriteFailure failure;
    // The edited values are an unaltered copy, so it is the row passed here that brings "1D" into
    // the key.
    ASSERT_TRUE(edited.write(*sheet, loaded, row, &failure));
    EXPECT_EQ(stored("DigestFrequency"), "1D");
}

class RosterMembersTest : public RosterModelTest {
  protected:
    void SetUp() override {
        RosterModelTest::SetUp();
        // Bob is added and named before load, which makes him row 0, a member already stored and
        // not a pending addition.
        list_ = open("team");
        ASSERT_TRUE(AddMailingListMember(list_.get(), "bob@main.test"));
        const char name[] = "Bob";
        // The size, 4 for "Bob", includes the terminating zero that REG_SZ data carries.
        ASSERT_TRUE(SetMailingListMemberProperty(list_.get(), "bob@main.test", REG_SZ, "FullName",
                                                 name, sizeof name));
        std::string prefix;
        ASSERT_TRUE(members_.load(list_.get(), &prefix)) << prefix;
    }
    void TearDown() override {
        // Member objects outlive TearDown, so the list handle is released by hand before the base
        // fixture takes its surroundings down.
        list_.reset();
        RosterModelTest::TearDown();
    }
    // Joins each row as address|name; a member without a name ends in a bare "|".
    std::vector<std::string> shown() {
        std::vector<std::string> rows;
        for (size_t i = 0; i < members_.rowCount(); ++i)
            rows.push_back(members_.nodeAt(i).address + "|" + members_.fullName(list_.get(), i));
        return rows;
    }
    ListPtr list_;
    RosterMembers members_;
};

TEST_F(RosterMembersTest, AddRenameDeleteAndReAdd) {
    using R = RosterMembers::AddResult;
    struct Step {
        const char* text;
        R result;
        std::vector<std::string> rows;
    };
    // The steps build on each other. "ANN@" finds the existing "ann@" and keeps its spelling, a
    // bare address clears the name, and repeating it changes nothing.
    const Step steps[] = {
        {"Ann <ann@example.test>", R::Added, {"bob@main.test|Bob", "ann@example.test|Ann"}},
        {"\"Ann B\" <ANN@example.test>",
         R::NameChanged,
         {"bob@main.test|Bob", "ann@example.test|Ann B"}},
        {"ann@example.test", R::NameChanged, {"bob@main.test|Bob", "ann@example.test|"}},
        {"ann@example.test", R::Unchanged, {"bob@main.test|Bob", "ann@example.test|"}},
        {"no-at-sign", R::Invalid, {"bob@main.test|Bob", "ann@example.test|"}},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(members_.addText(list_.get(), step.text, SIZE_MAX), step.result) << step.text;
        EXPECT_EQ(shown(), step.rows) << step.text;
    }
    // Bob deleted and added again before Apply: he stays, nothing to retry.
    EXPECT_TRUE(members_.removeRows({0}));
    EXPECT_TRUE(members_.membershipChanged());
    // The pending deletion is taken back, hence NameChanged and not Added. Bob also keeps his
    // place before Ann, which a real delete and add would not show.
    EXPECT_EQ(members_.addText(list_.get(), "Bob <bob@main.test>", 0), R::NameChanged);
    EXPECT_EQ(members_.apply(list_.get()), std::vector<std::string>{});
    EXPECT_EQ(members(list_.get()),
              (std::vector<std::string>{"bob@main.test", "ann@example.test"}));
    EXPECT_EQ(members_.memberCount(), 2u);
}

TEST_F(RosterMembersTest, NameChangesAloneAreNoMembershipChange) {
    EXPECT_EQ(members_.addText(list_.get(), "Robert <bob@main.test>", SIZE_MAX),
              RosterMembers::AddResult::NameChanged);
    EXPECT_FALSE(members_.membershipChanged());
    EXPECT_TRUE(members_.apply(list_.get()).empty());
    char name[130] = "";
    DWORD length = sizeof name;
    // Read back from the list itself: apply must write a new name even though membershipChanged is
    // false.
    ASSERT_TRUE(GetMailingListMemberProperty(list_.get(), "bob@main.test", nullptr, "FullName",
                                             name, &length));
    EXPECT_STREQ(name, "Robert");
}

TEST_F(RosterMembersTest, ImportSkipsWhatIsNoAddress) {
    const std::string longLocal(530, 'a');
    // Two of the six lines count. Carol loses her "\r" and takes her name from the parentheses,
    // Dave loses his blanks, and the address with 530 letters before the "@" is dropped.
    const size_t added = members_.importLines(
        list_.get(), {"  # a comment", "", "carol@main.test (Carol)\r", "no-at-sign",
                      longLocal + "@main.test", "  dave@main.test  "});
    EXPECT_EQ(added, 2u);
    EXPECT_EQ(shown(), (std::vector<std::string>{"bob@main.test|Bob", "carol@main.test|Carol",
                                                 "dave@main.test|"}));
}

TEST_F(RosterMembersTest, ExportEscapesNames) {
    // Without the C++ escapes the name reads Quote "Q" Back\slash. Its quotes and backslash are
    // escaped on input and must be escaped again on export.
    members_.addText(list_.get(), "\"Quote \\\"Q\\\" Back\\\\slash\" <q@main.test>", SIZE_MAX);
    // Bob's removal is not applied yet, but the export already leaves him out.
    members_.removeRows({0});
    EXPECT_EQ(members_.exportLines(list_.get(), true),
              std::vector<std::string>{"\"Quote \\\"Q\\\" Back\\\\slash\" q@main.test"});
    EXPECT_EQ(members_.exportLines(list_.get(), false), std::vector<std::string>{"q@main.test"});
}

TEST_F(RosterMembersTest, FailedChangesStayMarkedAndUncounted) {
    // The text-file plug-in keeps addresses up to 260 characters.
    const std::string tooLong = std::string(300, 'x') + "@main.test";
    // The address has 310 characters, 300 plus "@main.test". The model accepts it, so the refusal
    // comes only from the plug-in during apply.
    ASSERT_EQ(members_.addText(list_.get(), tooLong, SIZE_MAX), RosterMembers::AddResult::Added);
    ASSERT_EQ(members_.addText(list_.get(), "eve@main.test", SIZE_MAX),
              RosterMembers::AddResult::Added);
    EXPECT_EQ(members_.apply(list_.get()), std::vector<std::string>{tooLong});
    // Bob and eve: the failure ahead of eve does not stop her from being stored, and the refused
    // address is not counted.
    EXPECT_EQ(members_.memberCount(), 2u);
    EXPECT_TRUE(members_.membershipChanged()) << "the failed add waits for the next Apply";
    EXPECT_EQ(members_.apply(list_.get()), std::vector<std::string>{tooLong});
}

TEST_F(RosterMembersTest, SortsByAddressAndByName) {
    members_.addText(list_.get(), "Zed <AL@main.test>", SIZE_MAX);
    members_.addText(list_.get(), "carl@main.test", SIZE_MAX);
    members_.sortByAddress();
    EXPECT_EQ(shown(), (std::vector<std::string>{"AL@main.test|Zed", "bob@main.test|Bob",
                                                 "carl@main.test|"}));
    // Carl has no name and comes last, though an empty text would sort first in a plain
    // comparison.
    members_.sortByName(list_.get());
    EXPECT_EQ(shown(), (std::vector<std::string>{"bob@main.test|Bob", "AL@main.test|Zed",
                                                 "carl@main.test|"}));
}

} // namespace
} // namespace helmpanes
