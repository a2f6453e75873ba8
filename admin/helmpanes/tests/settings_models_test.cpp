// The models of the settings dialogs, the security sheet and the mask-list
// dialog over a private root: what they read, refuse and write.
#include <fstream>

#include <gtest/gtest.h>

#include "admin/helmpanes/model/mask_list.h"
#include "admin/helmpanes/model/security.h"
#include "admin/helmpanes/model/server_settings.h"
#include "mervane.h"
#include "realmhub.h"
#include "testkit/testkit.h"

namespace {

using helmpanes::Refusal;
using helmpanes::SaveResult;

// gtest builds a new fixture object for each test, so a value one test stores under the root
// cannot reach the next. The models are built inside the tests on server_, which stays open until
// TearDown.
class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        // The root is filled before the handle is opened on it. The second subkey is the one
        // NumberFieldsOfTheSmallDialogs reads MaxMessageSize back from.
        mvtest::seedServer({"Outbearer\\Parameters", "Intakegate\\Parameters"});
        server_ = OpenMailServer(nullptr);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests use server_
        // without a null check of their own.
        ASSERT_NE(server_, nullptr) << GetLastError();
    }
    void TearDown() override { CloseMailServer(server_); }
    // Reads the stored value directly instead of asking the model, so a check sees what a save
    // really wrote. Pass found where a deleted value must be told from an empty one.
    static std::string text(const char* name, bool* found = nullptr) {
        return mvtest::readString(mvtest::productKey(), name, found);
    }
    static DWORD number(const char* name, bool* found = nullptr) {
        return mvtest::readDword(mvtest::productKey(), name, found);
    }

    // Built before SetUp and destroyed after TearDown, so the root outlives the handle opened on
    // it.
    mvtest::TempRoot root_;
    ServerHandle* server_ = nullptr;
};

TEST_F(Settings, DirectoriesKeepLetterCaseAndRefuseRelativePaths) {
    mvtest::setString(mvtest::productKey(), "MailSpoolDir", "/srv/spool");
    helmpanes::DirectorySettings dirs(server_);
    EXPECT_FALSE(dirs.hasInbox()) << "format version 3 has no mailbox template";
    Refusal why;
    // "spool" has no leading slash. The refusal names the control at fault and a text that
    // mentions the field, and the stored path stays as it was.
    EXPECT_EQ(dirs.save("spool", "", &why), SaveResult::Refused);
    EXPECT_EQ(why.control, 1018);
    EXPECT_NE(why.text.find("mail spool directory"), std::string::npos) << why.text;
    EXPECT_EQ(text("MailSpoolDir"), "/srv/spool");
    EXPECT_EQ(dirs.save("/srv/Spool", "", &why), SaveResult::Saved) << "a change of case is one";
    EXPECT_EQ(text("MailSpoolDir"), "/srv/Spool");
    // The save compares with what the previous save stored: against the first value, /srv/spool,
    // this text would still count as a change of case.
    EXPECT_EQ(dirs.save("/srv/Spool", "", &why), SaveResult::Unchanged);
}

TEST_F(Settings, AgentsWriteCaseChangesAndNeedAbsolutePrograms) {
    mvtest::setString(mvtest::productKey(), "ArchiveDir", "/srv/archive");
    helmpanes::AgentsSettings agents(server_);
    // The saves below change the command, so the test stops here if the model does not allow that.
    ASSERT_TRUE(agents.mayEditCommand()) << "the test owns its root";
    Refusal why;
    // The directory is already the stored one, so the refusal comes from the program name, which
    // has no path before it.
    EXPECT_EQ(agents.save("scan.sh %s", "/srv/archive", &why), SaveResult::Refused);
    EXPECT_EQ(why.control, 1044);
    // The quotes keep a program path with a blank in one piece. Only the blanks around the whole
    // command are trimmed; the quotes and the %s are stored as typed.
    EXPECT_EQ(agents.save("  \"/usr/local/bin/scan mail\" %s ", "/srv/Archive", &why),
              SaveResult::Saved);
    EXPECT_EQ(text("IncomingMailCmd"), "\"/usr/local/bin/scan mail\" %s");
    EXPECT_EQ(text("ArchiveDir"), "/srv/Archive");
    // Starts as true so that the false expected below must come from the read.
    bool found = true;
    // The command equals the stored one, so Saved here is owed to the emptied directory alone.
    EXPECT_EQ(agents.save("\"/usr/local/bin/scan mail\" %s", "", &why), SaveResult::Saved);
    text("ArchiveDir", &found);
    EXPECT_FALSE(found) << "an emptied directory is deleted";
}

TEST_F(Settings, NumberFieldsOfTheSmallDialogs) {
    Refusal why;
    helmpanes::MiscSettings misc(server_);
    helmpanes::MiscValues values = misc.loaded();
    // One above the limit gets the range message, while text with letters gets the other one. The
    // limit itself is accepted below; 4000000000 fits a DWORD but not a signed 32-bit number.
    EXPECT_EQ(misc.save(values, "4000000001", &why), SaveResult::Refused);
    EXPECT_EQ(why.text, "Please enter an integer between 0 and 4000000000.");
    EXPECT_EQ(misc.save(values, "12ab", &why), SaveResult::Refused);
    EXPECT_EQ(why.text, "Please enter a positive integer.");
    values.pop3AddStatus = true;
    EXPECT_EQ(misc.save(values, "4000000000", &why), SaveResult::Saved);
    // One save writes to two places: the message size goes to the service's own Parameters key,
    // the status flag to the product key.
    EXPECT_EQ(mvtest::readDword(std::string(MV_SERVICES_KEY) + "\\Intakegate\\Parameters",
                                "MaxMessageSize"),
              4000000000u);
    EXPECT_EQ(number("Pop3AddStatus"), 1u);

    // A stored interval of 400 blocks every OK until it is mended, quotas on or off.
    mvtest::setDword(mvtest::productKey(), "QuotaMinWarningMsgGap", 400);
    // Built after the 400 is stored, so that the model loads the bad interval.
    helmpanes::QuotaSettings quotas(server_);
    helmpanes::QuotaValues q = quotas.loaded();
    EXPECT_FALSE(q.enabled);
    // Gives the refused saves something to write; without it the missing value checked below would
    // prove nothing.
    q.copyPostmaster = true;
    // 400 and 366 are above the range, 0 is below it and "x" is no number. Each is refused
    // although q.enabled is false. 365, the last accepted value, is saved further down.
    for (const char* gap : {"400", "0", "366", "x"})
        EXPECT_EQ(quotas.save(q, gap, &why), SaveResult::Refused) << gap;
    bool found = true;
    number("QuotaCopyPostmaster", &found);
    EXPECT_FALSE(found) << "nothing of a refused OK is written";
    EXPECT_EQ(quotas.save(q, "365", &why), SaveResult::Saved);
    EXPECT_EQ(number("QuotaMinWarningMsgGap"), 365u);
    EXPECT_NE(quotas.siteTotals().find("(as at unknown)"), std::string::npos)
        << quotas.siteTotals();

    // The reading is lenient: leading blanks are skipped and digits count up to the first other
    // character, so " 30 days" gives 30. NONE, a negative number and text without digits all give
    // 0.
    struct {
        const char* text;
        DWORD value;
    } lives[] = {{"NONE", 0}, {"-5", 0}, {"abc", 0}, {" 30 days", 30}, {"7", 7}};
    for (const auto& c : lives)
        EXPECT_EQ(helmpanes::ReadLifetime(c.text), c.value) << c.text;
}

// Stricter than ReadLifetime: a letter after the digits spoils the whole text, so "12a" gives
// 0xFFFFFFFF and not 12. Blanks at the ends are ignored, and an empty text or a lone "-" still
// counts as 0.
TEST(SecurityNumbers, ReadAsThePageReadsThem) {
    struct {
        const char* text;
        DWORD value;
    } cases[] = {{"none", 0},          {" NONE ", 0}, {"50", 50}, {"12a", 0xFFFFFFFFu},
                 {"abc", 0xFFFFFFFFu}, {"", 0},       {"7 ", 7},  {"-", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(helmpanes::ReadSecurityNumber(c.text), c.value) << c.text;
}

TEST_F(Settings, ProtocolApplyChecksEveryRangeBeforeWritingAnything) {
    helmpanes::ProtocolSettings page(server_);
    helmpanes::ProtocolEdit edit;
    // Every number field starts with its stored value, so a refusal below can only come from a
    // field the test has changed.
    for (int i = 0; i < helmpanes::kProtocolNumbers; ++i)
        edit.numberTexts[i] = std::to_string(page.stored().numbers[i]);
    // A valid change, made so that the refused apply has something it could wrongly have written.
    edit.flags[helmpanes::kSmtpAuthEnabled] = true;
    edit.numberChecked[0] = true;
    edit.numberTexts[helmpanes::kMaxSmtpRecipients] = "50";
    edit.numberChecked[1] = true;
    edit.numberTexts[helmpanes::kSlowdownValid] = "5";
    // One above the range of 1 to 10. It is the only bad value at this point, which is why the
    // refusal names 1037.
    edit.numberTexts[helmpanes::kDelay] = "11";
    Refusal why;
    EXPECT_EQ(page.apply(edit, &why), SaveResult::Refused);
    EXPECT_EQ(why.control, 1037);
    EXPECT_EQ(why.text, "Please enter an integer between 1 and 10");
    EXPECT_EQ(number("SmtpAuthEnabled"), 0u);
    EXPECT_EQ(number("MaxSmtpRecipients"), 1000u) << "the seeded value stays";
    edit.numberTexts[helmpanes::kDelay] = "10";
    // With the delay mended, the refusal moves on to the recipients: "5x" reads as 0xFFFFFFFF,
    // which fails the range check like any number that is too large.
    edit.numberTexts[helmpanes::kMaxSmtpRecipients] = "5x";
    EXPECT_EQ(page.apply(edit, &why), SaveResult::Refused) << "letters read as 0xFFFFFFFF";
    EXPECT_EQ(why.control, 1033);
    edit.numberTexts[helmpanes::kMaxSmtpRecipients] = "50";
    edit.lists[helmpanes::kRelayFrom] = "127.0.0.*";
    edit.rblDomain = "rbl.example.test";
    EXPECT_EQ(page.apply(edit, &why), SaveResult::Saved);
    EXPECT_EQ(number("SmtpAuthEnabled"), 1u);
    EXPECT_EQ(number("MaxSmtpRecipients"), 50u);
    EXPECT_EQ(number("DelayInSeconds"), 10u);
    EXPECT_EQ(text("AcceptForRelayFrom"), "127.0.0.*");
    EXPECT_FALSE(page.needsLookupQuestion(edit)) << "an address mask needs no lookup";
    // A mask on a host name, unlike the address mask above, makes the page ask about lookups.
    edit.lists[helmpanes::kRejectFrom] = "*.spam.test";
    EXPECT_TRUE(page.needsLookupQuestion(edit));

    // Masks compare without case, a list file's path with it.
    edit.lists[helmpanes::kRelayFrom] = "127.0.0.*";
    edit.lists[helmpanes::kRelayTo] = "@/etc/relay.txt";
    EXPECT_EQ(page.apply(edit, &why), SaveResult::Saved);
    edit.lists[helmpanes::kRelayTo] = "@/etc/Relay.txt";
    // Only the letter case of the path differs from the apply before, so Saved shows that the path
    // is compared exactly.
    EXPECT_EQ(page.apply(edit, &why), SaveResult::Saved);
    EXPECT_EQ(text("AcceptForRelayTo"), "@/etc/Relay.txt");
    edit.rblDomain = "RBL.example.test";
    EXPECT_EQ(page.apply(edit, &why), SaveResult::Saved);
    EXPECT_EQ(text("RblDomain"), "RBL.example.test");
    // The same edit a second time writes nothing, so the case changes above were taken over as the
    // new stored state.
    EXPECT_EQ(page.apply(edit, &why), SaveResult::Unchanged);
}

TEST_F(Settings, ResetSetsEveryDomainToTheServerDefault) {
    for (const char* name : {"one.test", "two.test"})
        ASSERT_TRUE(CreateDomain(server_, name)) << GetLastError();
    ASSERT_TRUE(helmpanes::ResetDomainsToServerDefault(server_)) << GetLastError();
    // The empty name is opened along with the two created domains and must carry the setting as
    // well.
    for (const char* name : {"", "one.test", "two.test"}) {
        DomainHandle* domain = OpenDomain(server_, name);
        ASSERT_NE(domain, nullptr) << name;
        // Declared inside the loop so that size holds the full buffer size again for each call,
        // whatever the last one left in it.
        DWORD value = 0, size = sizeof value, type = 0;
        ASSERT_TRUE(GetDomainProperty(domain, "UseSvrRemoteSecurity", &value, &size, &type));
        EXPECT_EQ(value, 1u) << name;
        CloseDomain(domain);
    }
}

TEST(MaskListForms, OpenByFormatVersionAndHandBackTheReceiversForm) {
    helmpanes::MaskListModel file("@/etc/masks.txt", 3, false);
    EXPECT_TRUE(file.fileForm);
    EXPECT_EQ(file.filePath, "/etc/masks.txt");
    std::string text;
    Refusal why;
    ASSERT_TRUE(file.result(&text, &why));
    EXPECT_EQ(text, "@/etc/masks.txt");
    // A path of blanks counts as none and gets the message about a missing file name.
    file.filePath = "  ";
    EXPECT_FALSE(file.result(&text, &why));
    EXPECT_EQ(why.text, "You must specify a file name");
    file.filePath = "masks.txt";
    EXPECT_FALSE(file.result(&text, &why)) << "a relative file depends on the service's folder";

    // Under format version 2 the "@" has no special meaning: the text is kept as an ordinary entry
    // and no file path is taken from it.
    helmpanes::MaskListModel old("@/etc/masks.txt", 2, false);
    EXPECT_FALSE(old.fileFormAllowed());
    EXPECT_FALSE(old.fileForm);
    EXPECT_EQ(old.entries, (std::vector<std::string>{"@/etc/masks.txt"}));

    // The text is split at the commas, each piece is trimmed and the empty piece between ",," is
    // dropped. The result joins the entries again with bare commas.
    helmpanes::MaskListModel direct(" a.test ,, !b.test , *.c.test ", 3, false);
    EXPECT_EQ(direct.entries, (std::vector<std::string>{"a.test", "!b.test", "*.c.test"}));
    ASSERT_TRUE(direct.result(&text, &why));
    EXPECT_EQ(text, "a.test,!b.test,*.c.test");
    // An empty list is a valid result and gives an empty text, whereas the file form refuses an
    // empty path.
    direct.entries.clear();
    ASSERT_TRUE(direct.result(&text, &why));
    EXPECT_EQ(text, "");

    // Letter case matters after an "@", where the text is a file path, and is ignored in a mask.
    EXPECT_TRUE(helmpanes::MaskListsDiffer("@/a/B.txt", "@/a/b.txt"));
    EXPECT_FALSE(helmpanes::MaskListsDiffer("*.A.test", "*.a.test"));
}

TEST(MaskListForms, ImportAsksAboutBadLinesAndExportReadsBack) {
    mvtest::TempRoot root;
    std::string in = root.path() + "/in.txt", out = root.path() + "/out.txt";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the import reads it.
    std::ofstream(in) << "# comment\n\n   *.good.test   \r\nbad line\n!other.test\n";
    helmpanes::MaskListModel list("", 3, false);
    std::vector<std::string> asked;
    ASSERT_TRUE(list.importFile(in,
                                [&](const std::string& line) {
                                    asked.push_back(line);
                                    return false; // Cancel stops reading
                                })
                    .ok());
    // The comment and the blank line are passed over without a question. Stopping at the bad line
    // keeps the entry read before it, still counts as ok, and leaves !other.test unread.
    EXPECT_EQ(asked, (std::vector<std::string>{"bad line"}));
    EXPECT_EQ(list.entries, (std::vector<std::string>{"*.good.test"}));
    EXPECT_EQ(helmpanes::BadMaskLineQuestion("bad line"),
              "The following line in the input file was invalid.\r\nDo you wish to continue "
              "reading the file?\r\n\r\nbad line\r\n");

    helmpanes::MaskListModel senders("", 3, true);
    // The callback would stop at the first question, yet all three entries arrive, so with the
    // third argument true "bad line" is taken without asking.
    ASSERT_TRUE(senders.importFile(in, [](const std::string&) { return false; }).ok());
    EXPECT_EQ(senders.entries.size(), 3u) << "the unfiltered list takes every line";
    ASSERT_TRUE(senders.exportFile(out).ok());
    helmpanes::MaskListModel again("", 3, true);
    ASSERT_TRUE(again.importFile(out, [](const std::string&) { return true; }).ok());
    // The entry with a blank inside survives the round trip, as do the order and the "!" of the
    // last one.
    EXPECT_EQ(again.entries, senders.entries);
}

} // namespace
