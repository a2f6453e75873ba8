// List submission: who may post, where copies go, and what each refusal says.
#include "services/outbearer/lists/tests/lists_fixture.h"
#include "services/outbearer/local/local.h"
#include "services/outbearer/queue/domain_queue.h"
#include "services/outbearer/queue/router.h"
#include "testkit/spool_faults.h"

using namespace outbearer;
using obtest::exists;
using obtest::listDir;

namespace {

class ListSubmit : public listtest::ListsTest {
  protected:
    void SetUp() override {
        ListsTest::SetUp();
        createList("sales");
        createList("sales-digest");
        addMembers("sales", {"m@d.test", "far@x.test"});
        addMembers("sales-digest", {"dig@d.test"});
        setString("sales", "Moderator", "Carol <mod@d.test>, other@y.test");
    }
};

TEST_F(ListSubmit, WhoCanSendDecidesByTheFromAddress) {
    AliasMappingNode alias{};
    snprintf(alias.Alias, sizeof alias.Alias, "al");
    snprintf(alias.MappedTo, sizeof alias.MappedTo, "far@x.test");
    ASSERT_TRUE(SaveAliasMapping(Server, &alias));
    LoadAliasMap(Server);
    const char* member = "Mel <M@d.test>";
    const char* refusedMember = "1 5.7.2 The message originator is not a list member\r\n";
    struct Case {
        DWORD WhoCanSend;
        const char* From;
        std::string Expected;
    } cases[] = {
        {1, member, "3 2.1.5 "},
        {1, "stranger@d.test", refusedMember},
        {1, "other@y.test", "3 2.1.5 "}, // moderator
        {1, "al@d.test", "3 2.1.5 "},    // an alias of a member
        {2, "stranger@d.test", "3 2.1.5 "},
        {3, member, "1 5.7.2 Only moderators may post to this mail list\r\n"},
        {3, "Carol <MOD@d.test>", "3 2.1.5 "},
        {4, "dig@d.test", "3 2.1.5 "},
        {4, "stranger@d.test",
         "1 5.7.2 The message originator is not a list member or digest list member\r\n"},
        {7, "dig@d.test", refusedMember},
        {1, "", "1 5.1.7 The message contains no valid From: header\r\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        setDword("sales", "WhoCanSend", c.WhoCanSend);
        std::string id = "B" + std::to_string(100 + n++);
        hold(id, message(c.From));
        Submission s = submit(id, "sales", "x@y.test");
        EXPECT_EQ(c.Expected, statusOf(s)) << c.WhoCanSend << " " << c.From;
        EXPECT_EQ(c.Expected[0] == '3', exists(lists() + "/sales/" + id + ".MSF")) << id;
    }
}

TEST_F(ListSubmit, TargetsRefusalsAndCopies) {
    hold("B1", message("m@d.test"));
    // Requests go to the request directory, from anybody.
    hold("B2", message("stranger@d.test"));
    EXPECT_EQ("3 2.1.5 ", statusOf(submit("B2", "sales-request", "s@d.test")));
    EXPECT_TRUE(exists(lists() + "/sales-request/B2.MSF"));
    // Moderated postings wait in pending, and only there.
    setDword("sales", "ModeratorControlContent", 1);
    EXPECT_EQ("3 2.1.5 ", statusOf(submit("B1", "sales", "m@d.test")));
    EXPECT_EQ(std::vector<std::string>{"B1.MSF"}, listDir(lists() + "/sales/pending"));
    EXPECT_EQ(std::vector<std::string>{"pending"}, listDir(lists() + "/sales"));
    // ...but a non-member is refused before that.
    EXPECT_EQ("1 5.7.2 The message originator is not a list member\r\n",
              statusOf(submit("B2", "sales", "s@d.test")));
    setDword("sales", "ModeratorControlContent", 0);

    EXPECT_EQ("1 5.2.4 You cannot submit messages to a -digest mailing list\r\n",
              statusOf(submit("B1", "sales-digest", "m@d.test")));
    EXPECT_EQ("0 0.0.0 ", statusOf(submit("B1", "nolist", "m@d.test"))); // a mailbox address
    setDword("sales", "MaxMessageSize", 10);
    for (const char* local : {"sales", "sales-request"})
        EXPECT_EQ("1 5.2.3 Message too large for this mailing list\r\n",
                  statusOf(submit("B1", local, "m@d.test")));
    setDword("sales", "MaxMessageSize", 0);
    setString("sales", "IgnoreMessagesFrom", "*@bad.test");
    EXPECT_EQ("1 5.7.2 The message is from a prohibited address\r\n",
              statusOf(submit("B1", "sales", "x@bad.test")));
    setString("sales", "IgnoreMessagesFrom", "");

    // The same held message again (its recipient file delivered once more
    // after a crash) finds its copy, published or not, and adds none; other
    // messages filed under the same id get copies of their own, ten at most.
    for (int i = 0; i < 10; ++i) {
        hold("B1", message("m@d.test", "", "Text " + std::to_string(i) + ".\r\n"));
        for (int again = 0; again < 2; ++again)
            EXPECT_EQ("3 2.1.5 ", statusOf(submit("B1", "sales", "m@d.test"))) << i;
        if (i == 0) {
            ASSERT_EQ(0, rename((lists() + "/sales/B1.MSF").c_str(),
                                (lists() + "/sales/B1.MSG").c_str()));
        }
    }
    hold("B1", message("m@d.test", "", "Text 0.\r\n")); // published meanwhile
    EXPECT_EQ("3 2.1.5 ", statusOf(submit("B1", "sales", "m@d.test")));
    hold("B1", message("m@d.test"));
    EXPECT_EQ("1 5.3.0 There are too many copies of this message in the list directory\r\n",
              statusOf(submit("B1", "sales", "m@d.test")));
    std::vector<std::string> copies = listDir(lists() + "/sales");
    ASSERT_EQ(11u, copies.size()) << "ten copies and pending";
    EXPECT_EQ("B1-9.MSF", copies[8]);
    EXPECT_EQ(message("m@d.test", "", "Text 9.\r\n"),
              mvtest::readFile(lists() + "/sales/B1-9.MSF"));

    mvtest::writeFile(lists() + "/file-request", "x");
    createList("file");
    EXPECT_EQ("1 5.3.0 The mail list \"directory\" is actually a file\r\n",
              statusOf(submit("B1", "file-request", "m@d.test")));
}

TEST_F(ListSubmit, StoreErrorsDeferInsteadOfOpeningTheList) {
    hold("B1", message("m@d.test"));
    // A value the store cannot read as a number is no permission.
    setString("sales", "WhoCanSend", "2");
    EXPECT_EQ("2 4.3.0 The mailing list settings cannot be read\r\n",
              statusOf(submit("B1", "sales", "m@d.test")));
    setDword("sales", "WhoCanSend", 1);
    setString("sales", "ModeratorControlContent", "0");
    EXPECT_EQ("2 4.3.0 The mailing list settings cannot be read\r\n",
              statusOf(submit("B1", "sales", "m@d.test")));
    setDword("sales", "ModeratorControlContent", 0);
    EXPECT_TRUE(listDir(lists() + "/sales").empty());

    // A member file held elsewhere (past the wait for its turn) defers a
    // member, never refuses one.
    mvtest::setDword(mvtest::productKey(), "MemberFileLockWait", 100);
    MailingListHandle* held = OpenMailingList(Server, "sales", nullptr);
    ASSERT_TRUE(StartMailingListMemberEnumeration(held));
    EXPECT_EQ("2 4.3.0 The mailing list members cannot be read\r\n",
              statusOf(submit("B1", "sales", "m@d.test")));
    CloseMailingList(held);
    EXPECT_EQ("3 2.1.5 ", statusOf(submit("B1", "sales", "m@d.test")));
}

TEST_F(ListSubmit, RequestsFromANullSenderAreNotCopied) {
    hold("B1", message("m@d.test"));
    EXPECT_EQ("3 2.1.5 ", statusOf(submit("B1", "sales-request", "")));
    EXPECT_FALSE(exists(lists() + "/sales-request/B1.MSF"));
}

// Only responses stay out of a list (a report to a null reverse path, an
// automatic reply), each as a dead letter saying which list, sender and why;
// other automatic postings go by the list's own rules.
TEST_F(ListSubmit, OnlyResponsesAreKeptOutOfTheList) {
    const std::string report = "Content-Type: multipart/report; report-type=delivery-status\r\n";
    const char* reply = "is an automatic reply (Auto-Submitted: auto-replied)";
    const char* refused = "1 5.7.2 The message originator is not a list member\r\n";
    struct Case {
        const char* Name;
        std::string From, Extra;
        const char* ReturnPath;
        DWORD Moderated;
        std::string Expected; // outcome
        const char* Where;    // "list", "pending", or the dead letter's reason
    } cases[] = {
        {"tracker notice", "m@d.test", "Auto-Submitted: auto-generated\r\n", "m@d.test", 0,
         "3 2.1.5 ", "list"},
        {"gateway mark, null path", "m@d.test", "Auto-Submitted: auto-generated (gw)\r\n", "", 0,
         "3 2.1.5 ", "list"},
        {"marked, moderated", "m@d.test", "Auto-Submitted: auto-notified\r\n", "m@d.test", 1,
         "3 2.1.5 ", "pending"},
        {"marked, from a stranger", "bot@x.test", "Auto-Submitted: auto-generated\r\n",
         "bot@x.test", 0, refused, ""},
        {"report with a sender", "m@d.test", report, "m@d.test", 0, "3 2.1.5 ", "list"},
        {"vacation reply", "m@d.test", "Auto-Submitted: Auto-Replied (vacation)\r\n", "", 0,
         "3 2.1.5 ", reply},
        {"reply from a stranger", "bot@x.test", "Auto-Submitted: auto-replied\r\n", "bot@x.test", 1,
         "3 2.1.5 ", reply},
        {"bounce", "MAILER-DAEMON@x.test", report, "", 0, "3 2.1.5 ",
         "is a delivery or read report to a null reverse path"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        setDword("sales", "ModeratorControlContent", c.Moderated);
        std::string id = "B" + std::to_string(200 + n++);
        hold(id, message(c.From, c.Extra));
        EXPECT_EQ(c.Expected, statusOf(submit(id, "sales", c.ReturnPath)));
        std::string where = c.Where;
        EXPECT_EQ(where == "list", exists(lists() + "/sales/" + id + ".MSF"));
        EXPECT_EQ(where == "pending", exists(lists() + "/sales/pending/" + id + ".MSF"));
        std::string reason = exists(dead() + "/" + id + ".TXT")
                                 ? mvtest::readFile(dead() + "/" + id + ".TXT")
                                 : std::string();
        if (where == "list" || where == "pending" || where.empty())
            EXPECT_EQ("", reason);
        else
            EXPECT_NE(std::string::npos,
                      reason.find("Not distributed to the mail list sales@d.test: the posting "
                                  "from " +
                                  FirstAddress(c.From) + " " + where))
                << reason;
    }
}

} // namespace

// A copy made inside a delivery batch is left alone by the walk until the
// batch's recipient files are finished; so, after a start, is every copy
// until the first routing pass ends.
TEST_F(ListSubmit, ACopyWaitsUntilItsRecipientFileIsFinished) {
    setDword("sales", "WhoCanSend", 2);
    auto expanded = [&] { return listDir(incoming()).size(); };
    hold("B1", message("m@d.test"));
    LocalBatch batch(Server);
    batch.Enter();
    EXPECT_EQ("3 2.1.5 ", statusOf(submit("B1", "sales", "m@d.test")));
    batch.Leave();
    ASSERT_TRUE(batch.Commit());
    ProcessLists(Server, lists(), "");
    EXPECT_TRUE(exists(lists() + "/sales/B1.MSF"));
    EXPECT_EQ(0u, expanded());
    // Delivered again before the finish (a crash): the copy is found.
    batch.Enter();
    EXPECT_EQ("3 2.1.5 ", statusOf(submit("B1", "sales", "m@d.test")));
    batch.Leave();
    EXPECT_EQ(std::vector<std::string>{"B1.MSF"}, listDir(lists() + "/sales"));
    batch.ReleaseListCopies(incoming().c_str());
    ProcessLists(Server, lists(), "");
    EXPECT_TRUE(listDir(lists() + "/sales").empty());
    EXPECT_EQ(2u, expanded()) << "one message and its recipient file";

    HoldAllListCopies(true);
    hold("B2", message("m@d.test"));
    EXPECT_EQ("3 2.1.5 ", statusOf(submit("B2", "sales", "m@d.test")));
    ProcessLists(Server, lists(), "");
    EXPECT_EQ(std::vector<std::string>{"B2.MSF"}, listDir(lists() + "/sales"));
    HoldAllListCopies(false);
    ProcessLists(Server, lists(), "");
    EXPECT_TRUE(listDir(lists() + "/sales").empty());
    EXPECT_EQ(4u, expanded());
}

// A sweep a failed folder sync cuts short lets the copies of the recipient
// files it finished go at once, keeping those of the files it leaves for
// another route; and the start's hold on every copy lasts until a routing
// pass is not cut short, so a killed run's copy is not sent before its
// recipient file is routed again (which would make a second one).
TEST_F(ListSubmit, CopiesAreHeldUntilTheirRecipientFilesAreFinishedWhateverTheSweepsEnd) {
    setDword("sales", "WhoCanSend", 2);
    struct Unhold {
        ~Unhold() { HoldAllListCopies(false); }
    } unhold;
    std::string sales = lists() + "/sales";
    // B1 goes to the list alone (delivered by the sweep), B2 is queued for
    // a remote domain whose folder sync fails.
    putMessage("B0000000001", "m@d.test", {"sales@d.test"}, message("m@d.test"));
    putMessage("B0000000002", "m@d.test", {"x@r.test"});
    mvtest::FailFolderSyncs(ERROR_DISK_FULL, 1, "/r.test");
    RouteIncoming(Server, {}, true);
    EXPECT_EQ(std::vector<std::string>{"B0000000002.RCP"}, ListFiles(incoming(), "RCP"));
    EXPECT_FALSE(IsListCopyHeld(sales + "/B0000000001.MSF"));
    ProcessLists(Server, lists(), "");
    EXPECT_TRUE(ListFiles(sales, "MS?").empty());

    // A start: B100's copy was made by the killed run; the first pass, cut
    // short, routes its recipient file to no end.
    HoldAllListCopies(true);
    std::string text = message("m@d.test", "", "Third.\r\n");
    put(sales + "/B0000000100.MSF", text);
    putMessage("B0000000100", "m@d.test", {"sales@d.test", "y@r.test"}, text);
    mvtest::FailFolderSyncs(ERROR_DISK_FULL, 1, "/r.test");
    RunPass(Server);
    EXPECT_EQ(std::vector<std::string>{"B0000000100.MSF"}, listDir(sales));
    // The next pass routes it; its delivery finds the copy and lets it go.
    EXPECT_TRUE(RouteIncoming(Server, {}, true));
    DeliverLocalQueue(Server);
    EXPECT_EQ(std::vector<std::string>{"B0000000100.MSF"}, listDir(sales));
    ProcessLists(Server, lists(), "");
    EXPECT_TRUE(ListFiles(sales, "MS?").empty());
}
