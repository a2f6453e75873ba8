// The moderator's main flow end to end: Outbearer holds postings of a
// moderated list, lighttpd serves moderate, chromium (browser_test.py) logs
// on and decides, and the members' and the sender's INBOXes show the result.
#include <dirent.h>
#include <string>
#include <vector>

#include "rosterhub.h"
#include "services/outbearer/tests/outbearer_fixture.h"
#include "web/webkeeper/tests/web_server.h"

namespace {

// If a page wrote this subject unescaped, the image's failed load would run the handler and set
// window.xss in the browser. The test posts it like the other subjects and also hands it to the
// browser script as its last argument.
const char kHostileSubject[] = "<img src=x onerror=window.xss=1>";

// SetUp prepares mailboxes, list and agent but does not start the agent; the test does that itself
// before it puts any message.
class ModerateBrowser : public obtest::OutbearerTest {
  protected:
    void SetUp() override {
        OutbearerTest::SetUp();
        openServer();
        plugins_->add("moderate");
        for (const char* name : {"alice", "bob", "carol", "mod"})
            ASSERT_TRUE(CreateMailbox(Server, name, 0, nullptr)) << name;
        // Only mod gets a password, since it is the account the browser logs on with; the list's
        // own password below is a different one.
        MailboxHandle* mod = OpenMailbox(Server, "mod", kDomain);
        ASSERT_NE(mod, nullptr);
        ASSERT_TRUE(SetMailboxPassword(mod, "pw-mod"));
        CloseMailbox(mod);
        ASSERT_TRUE(CreateMailingList(Server, "sales", 2, nullptr)) << GetLastError();
        MailingListHandle* list = OpenMailingList(Server, "sales", nullptr);
        ASSERT_NE(list, nullptr);
        DWORD one = 1;
        ASSERT_TRUE(
            SetMailingListProperty(list, REG_DWORD, "ModeratorControlContent", &one, sizeof one));
        // The size passed for a REG_SZ value counts the terminating null, hence the + 1.
        for (auto [name, value] : {std::pair{"Moderator", "mod@d.test, ext@other.test"},
                                   std::pair{"Password", "list-pw"}})
            ASSERT_TRUE(SetMailingListProperty(list, REG_SZ, name, value,
                                               static_cast<DWORD>(strlen(value) + 1)));
        // alice is a member as well as the sender of every posting, so an accepted one comes back
        // to her INBOX too.
        for (const char* member : {"alice@d.test", "bob@d.test", "carol@d.test"})
            ASSERT_TRUE(AddMailingListMember(list, member)) << member << GetLastError();
        ASSERT_TRUE(CloseMailingList(list));
        mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\Outbearer\\Parameters", "Timeout", 2);
        installAgent();
    }
    std::string pending() const { return spool() + "/lists/sales/pending"; }
    // The extension test leaves out what else lives in the pending folder, such as "reject" and
    // "decided". The size test must come first: for a shorter name size() - 4 would wrap and
    // substr would throw.
    std::vector<std::string> postings() const {
        std::vector<std::string> out;
        for (const std::string& name : obtest::listDir(pending()))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".MSF")
                out.push_back(name);
        return out;
    }
    // The INBOX messages of a mailbox that hold text.
    int countMails(const std::string& mailbox, const std::string& text) {
        int n = 0;
        std::string inbox = root_->path() + "/MAILBOXES/" + mailbox + "/INBOX";
        // Each file counts once however often it holds the text, and the search covers header and
        // body alike, so a message quoted inside another is found as well.
        for (const std::string& name : obtest::listDir(inbox))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".MSG" &&
                mvtest::readFile(inbox + "/" + name).find(text) != std::string::npos)
                ++n;
        return n;
    }
};

TEST_F(ModerateBrowser, LogOnReviewAndDecide) {
    startAgent();
    std::vector<std::string> subjects{"accept me", "reject me", "discard me", "defer me",
                                      kHostileSubject};
    int n = 0;
    // n is raised before use, so the five files are named B8000010001 to B8000010005.
    for (const std::string& subject : subjects)
        putMessage("B80000" + std::to_string(10000 + ++n), "alice@d.test", {"sales@d.test"},
                   "From: alice@d.test\r\nTo: sales@d.test\r\nSubject: " + subject +
                       "\r\n\r\nBody of " + subject + ".\r\n.\r\n");
    // All five must be held before the browser starts, because a Pending page shows the folder as
    // it was when the page was built.
    ASSERT_TRUE(waitFor([&] { return postings().size() == subjects.size(); }, 20000))
        << postings().size();

    webtest::WebServer web(root_->path(), plugins_->path());
    ASSERT_TRUE(web.started()) << web.errorLog();
    std::string base = "http://127.0.0.1:" + std::to_string(web.port()) + "/mervane/moderate";
    std::string out, err;
    int status = mvtest::runProgramWithin(
        {"/usr/bin/python3",
         std::string(MERVANE_SOURCE_DIR) + "/web/moderate/tests/browser_test.py", base,
         "sales@d.test", "mod@d.test", "pw-mod", kHostileSubject},
        180000, &out, &err);
    ASSERT_EQ(status, 0) << out << err << web.errorLog();

    // Accepted: each member once; rejected: one notice to the sender.
    for (const char* member : {"alice", "bob", "carol"})
        EXPECT_TRUE(waitFor([&] { return countMails(member, "Subject: accept me") == 1; }, 15000))
            << member;
    const std::string notice = "Subject: Re: Your message to the sales@d.test mail list.";
    ASSERT_TRUE(waitFor([&] { return countMails("alice", notice) == 1; }, 15000));
    EXPECT_EQ(countMails("alice", "Not for this list.\r\n\r\nThe rejected message is as "
                                  "follows.\r\n\r\nFrom: alice@d.test\r\nTo: sales@d.test\r\n"
                                  "Subject: reject me\r\n\r\nBody of reject me."),
              1);
    // alice is left out here because her notice quotes the rejected posting, subject included.
    for (const char* member : {"bob", "carol"})
        EXPECT_EQ(countMails(member, "reject me"), 0) << member;
    // A discard makes no notice, so the sender is checked along with the other members.
    for (const char* member : {"alice", "bob", "carol"})
        EXPECT_EQ(countMails(member, "discard me"), 0) << member;
    std::vector<std::string> left = postings();
    // Five were held; accept and discard each took one out of the folder, and reject moved one
    // into "reject" as its claim.
    ASSERT_EQ(left.size(), 2u); // deferred and hostile
    for (const std::string& name : left)
        EXPECT_NE(mvtest::readFile(pending() + "/" + name).find("Subject: "), std::string::npos);
    // A finished reject has renamed both notice files into incoming and unlinked the claim,
    // leaving the folder itself in place but empty.
    EXPECT_TRUE(obtest::listDir(pending() + "/reject").empty());
}

} // namespace
