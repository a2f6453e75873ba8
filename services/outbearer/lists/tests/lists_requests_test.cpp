// List request commands: confirmation of joins and leaves, moderation,
// REVIEW, the Journal, and mail that is never answered.
#include "services/outbearer/lists/tests/lists_fixture.h"

#include <algorithm>
#include <functional>
#include <map>
#include <strings.h>

#include "cofferhub.h"
#include "helmhub.h"
#include "realmhub.h"
#include "services/outbearer/queue/router.h"

using namespace outbearer;
using obtest::exists;
using obtest::listDir;

namespace {

struct Mail {
    std::vector<std::string> To; // the recipient file's recipients
    std::string Subject, From, Head, Body;
};

class ListRequests : public listtest::ListsTest {
  protected:
    void SetUp() override {
        ListsTest::SetUp();
        createList("sales");
        createList("other");
    }
    void TearDown() override {
        SetConfirmClock(0);
        SetPendingConfirmationsBound(0);
        ListsTest::TearDown();
    }

    // A request message written into the request directory and one walk.
    void request(const std::string& head, const std::string& body = "",
                 const char* list = "sales") {
        std::string id = "B" + std::to_string(++requests_);
        put(lists() + "/" + list + "-request/" + id + ".MSF", head + "\r\n" + body + ".\r\n");
        ProcessLists(Server, lists(), "");
    }
    // The mail the list server queued since the last call, taken out of incoming.
    std::vector<Mail> sent() {
        std::vector<Mail> out;
        for (const std::string& name : listDir(incoming())) {
            if (name.size() < 4 || name.substr(name.size() - 4) != ".RCP")
                continue;
            std::string base = incoming() + "/" + name.substr(0, name.size() - 4);
            Mail m;
            m.To = recipientsOf(base + ".RCP");
            std::string text = mvtest::readFile(base + ".MSG");
            size_t end = text.find("\r\n\r\n");
            m.Head = text.substr(0, end + 2);
            m.Body = text.substr(end + 4);
            auto field = [&](const char* name) {
                size_t at = m.Head.find(std::string("\r\n") + name);
                at = m.Head.rfind(name, 0) == 0 ? 0 : at == std::string::npos ? at : at + 2;
                if (at == std::string::npos)
                    return std::string();
                size_t stop = m.Head.find("\r\n", at);
                while (stop + 2 < m.Head.size() && m.Head[stop + 2] == ' ')
                    stop = m.Head.find("\r\n", stop + 2);
                std::string value =
                    m.Head.substr(at + std::strlen(name), stop - at - std::strlen(name));
                for (size_t fold; (fold = value.find("\r\n")) != std::string::npos;)
                    value.erase(fold, 2); // unfolded: the blank stays
                return value;
            };
            m.Subject = field("Subject: ");
            m.From = field("From: ");
            out.push_back(m);
            unlink((base + ".RCP").c_str());
            unlink((base + ".MSG").c_str());
        }
        return out;
    }
    // The one mail sent to address (fails the test when not exactly one).
    Mail mailTo(const std::vector<Mail>& mails, const std::string& address,
                const std::string& subjectStart) {
        std::vector<Mail> found;
        for (const Mail& m : mails)
            if (m.To == std::vector<std::string>{address} && m.Subject.rfind(subjectStart, 0) == 0)
                found.push_back(m);
        std::string seen;
        for (const Mail& m : mails)
            seen += "\n" + ::testing::PrintToString(m.To) + " [" + m.Subject + "]";
        EXPECT_EQ(1u, found.size()) << address << " " << subjectStart << seen;
        return found.empty() ? Mail{} : found[0];
    }
    // The request files left in the request directory.
    std::vector<std::string> requestFiles() {
        std::vector<std::string> names;
        for (const std::string& n : listDir(lists() + "/sales-request"))
            if (n.rfind("B", 0) == 0)
                names.push_back(n);
        return names;
    }
    // The trace field Intakegate puts on top of what it takes from client;
    // helo and name are the client's word.
    static std::string trace(const std::string& client, const std::string& helo = "pc.test",
                             const std::string& name = "unverified") {
        return "Received: from " + helo + " (" + name + " [" + client +
               "]) by mx.d.test\r\n (Tellane Intakegate 1.0) with ESMTP id <1@mx.d.test> for "
               "<sales-request@d.test>;\r\n Thu, 17 Dec 2026 12:00:00 +0000\r\n";
    }
    static std::string tokenOf(const Mail& m) {
        return m.Subject.rfind("CONFIRM ", 0) == 0 ? m.Subject.substr(8) : "";
    }
    int requests_ = 0;
};

TEST_F(ListRequests, JoinAndLeaveNeedTheAddressToConfirm) {
    setString("sales", "WelcomeMessageDirectives", "Hello %ADDRESS.\n.signature\n");
    request("From: Alice <alice@d.test>\r\nSubject: hi\r\n", "JOIN\r\n");
    std::vector<Mail> mails = sent();
    ASSERT_EQ(2u, mails.size());
    Mail confirm = mailTo(mails, "alice@d.test", "CONFIRM ");
    EXPECT_EQ("sales-request@d.test", confirm.From);
    EXPECT_NE(std::string::npos, confirm.Head.find("Auto-Submitted: auto-replied\r\n"));
    EXPECT_NE(std::string::npos, confirm.Body.find("alice@d.test has asked to add alice@d.test"));
    Mail journal = mailTo(mails, "alice@d.test", "Journal");
    EXPECT_NE(std::string::npos,
              journal.Body.find("> JOIN\r\nA request for confirmation has been sent to "
                                "alice@d.test.\r\n\r\n"))
        << journal.Body;
    EXPECT_TRUE(membersOf("sales").empty());
    EXPECT_TRUE(requestFiles().empty());

    // The reply to the confirmation carries the token in its subject.
    request("From: alice@d.test\r\nSubject: Re: RE: " + confirm.Subject + "\r\n");
    EXPECT_EQ(std::vector<std::string>{"alice@d.test"}, membersOf("sales"));
    EXPECT_NE(
        std::string::npos,
        mvtest::readFile(lists() + "/sales-request/sales.txt").find("alice@d.test (Alice)\r\n"));
    mails = sent();
    journal = mailTo(mails, "alice@d.test", "Journal");
    EXPECT_NE(std::string::npos,
              journal.Body.find("alice@d.test has been added to the sales mailing list.\r\n\r\n"
                                "A separate welcome message has been sent.\r\n"));
    Mail welcome = mailTo(mails, "alice@d.test", "Welcome");
    EXPECT_EQ("Hello alice@d.test.\r\n..signature\r\n.\r\n", welcome.Body);

    // A token acts once; LEAVE goes the same way.
    const std::string invalid = "The confirmation code is not valid or has expired.";
    std::string joinToken = tokenOf(confirm);
    request("From: alice@d.test\r\nSubject: x\r\n", "CONFIRM " + joinToken + "\r\n");
    EXPECT_NE(std::string::npos, mailTo(sent(), "alice@d.test", "Journal").Body.find(invalid));
    request("From: alice@d.test\r\nSubject: Unsubscribe\r\n");
    confirm = mailTo(sent(), "alice@d.test", "CONFIRM ");
    EXPECT_EQ(std::vector<std::string>{"alice@d.test"}, membersOf("sales"));
    request("From: alice@d.test\r\nSubject: ok\r\n", "confirm " + tokenOf(confirm) + "\r\n");
    EXPECT_TRUE(membersOf("sales").empty());
    EXPECT_NE(std::string::npos,
              mailTo(sent(), "alice@d.test", "Journal")
                  .Body.find("alice@d.test has been removed from the sales mailing list."));
    // The join confirmed before, sent again after the leave, adds nobody:
    // a used token's record is gone from the list's request folder.
    request("From: alice@d.test\r\nSubject: x\r\n", "CONFIRM " + joinToken + "\r\n");
    EXPECT_NE(std::string::npos, mailTo(sent(), "alice@d.test", "Journal").Body.find(invalid));
    EXPECT_TRUE(membersOf("sales").empty());
    EXPECT_EQ(std::string::npos,
              mvtest::readFile(lists() + "/sales-request/confirm.dat").find("alice"));
}

TEST_F(ListRequests, OnlyAnUnalteredFreshTokenOfThisListActs) {
    request("From: alice@d.test\r\nSubject: join\r\n");
    std::string token = tokenOf(mailTo(sent(), "alice@d.test", "CONFIRM "));
    ASSERT_FALSE(token.empty());
    request("From: alice@d.test\r\nSubject: join\r\n", "", "other");
    std::string otherToken = tokenOf(mailTo(sent(), "alice@d.test", "CONFIRM "));
    std::string altered = token;
    altered[altered.size() / 3] = altered[altered.size() / 3] == 'A' ? 'B' : 'A';
    std::string alteredMac = token;
    alteredMac.back() = alteredMac.back() == 'A' ? 'B' : 'A';
    SetConfirmClock(::time(nullptr) + 8 * 24 * 3600);
    request("From: alice@d.test\r\nSubject: x\r\n", "CONFIRM " + token + "\r\n");
    SetConfirmClock(0);
    for (const std::string& bad :
         {altered, alteredMac, otherToken, std::string("x.y"), std::string("")})
        request("From: alice@d.test\r\nSubject: x\r\n", "CONFIRM " + bad + "\r\n");
    for (const Mail& m : sent())
        EXPECT_NE(std::string::npos,
                  m.Body.find("The confirmation code is not valid or has expired.\r\n"))
            << m.Body;
    EXPECT_TRUE(membersOf("sales").empty());
    EXPECT_TRUE(exists(root_->path() + "/keys/list-confirm.key"));
    struct stat st {};
    ASSERT_EQ(0, stat((root_->path() + "/keys/list-confirm.key").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// Requests that would make one message, or many, into a flood for an address
// they name: each row's address gets at most its one confirmation and one
// Journal, whatever the request holds or how often it comes.
TEST_F(ListRequests, ARequestCannotFloodTheAddressItNames) {
    auto lines = [](const std::string& line, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += line + "\r\n";
        return out;
    };
    std::string distinct;
    for (int i = 0; i < 100; ++i)
        distinct += "JOIN sales u" + std::to_string(i) + "@v.test\r\n";
    struct Row {
        const char* Name;
        std::string Subject, Body;
        int Times;
        const char* Setting; // a DWORD set to 1 or a text set, before the row
        size_t Mails;        // all mails sent
        size_t ToVictim;
        const char* JournalHas;
    } rows[] = {
        {"10,000 JOIN lines", "x", lines("JOIN", 10000), 1, nullptr, 2, 2,
         "Further commands ignored: at most 10 are read from one message."},
        {"10,000 HELP lines", "x", lines("HELP", 10000), 1, nullptr, 1, 1, "Answered above."},
        {"a help message asked 1,000 times", "x", lines("HELP", 1000), 1, "HelpMessageDirectives",
         2, 2, "A separate help message has been sent."},
        {"subscribe mailed 40 times", "subscribe", "", 40, nullptr, 3, 3,
         "A request for confirmation has been sent to victim"},
        {"JOIN lines mailed 40 times", "x", lines("JOIN", 3), 40, nullptr, 2, 2,
         "was sent less than a day ago; it is not sent again."},
        {"100 addresses joined", "x", distinct, 1, "EnableExtendedCommands", 11, 1,
         "Further commands ignored"},
    };
    int row = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        std::string victim = "victim" + std::to_string(++row) + "@v.test";
        if (r.Setting != nullptr && std::string(r.Setting) == "HelpMessageDirectives")
            setString("sales", r.Setting, "Help text.\n");
        else if (r.Setting != nullptr)
            setDword("sales", r.Setting, 1);
        std::vector<Mail> mails;
        for (int i = 0; i < r.Times; ++i) {
            request("From: mallory@m.test\r\nReply-To: " + victim + "\r\nSubject: " + r.Subject +
                        "\r\n",
                    r.Body);
            for (Mail& m : sent())
                mails.push_back(std::move(m));
        }
        EXPECT_EQ(r.Mails, mails.size());
        size_t toVictim = 0;
        for (const Mail& m : mails)
            toVictim += m.To == std::vector<std::string>{victim} ? 1 : 0;
        EXPECT_EQ(r.ToVictim, toVictim);
        // The first Journal answers the request; at most one more says that
        // its confirmation is pending.
        std::vector<Mail> journals;
        for (const Mail& m : mails)
            if (m.To == std::vector<std::string>{victim} && m.Subject == "Journal")
                journals.push_back(m);
        ASSERT_FALSE(journals.empty());
        EXPECT_NE(std::string::npos, journals[0].Body.find(r.JournalHas)) << journals[0].Body;
        for (const Mail& m : journals)
            EXPECT_LT(m.Body.size(), 16384u);
        EXPECT_TRUE(requestFiles().empty());
    }
}

// Every request gets its answer: a NUL byte in a line does not end it, and
// an address no mail can reach is refused in it.
TEST_F(ListRequests, NulBytesAndUnusableAddressesAreAnswered) {
    setDword("sales", "EnableExtendedCommands", 1);
    std::string longAddress = std::string(1000, 'l') + "@d.test";
    request("From: alice@d.test\r\nSubject: x\r\n",
            std::string("FR\0OB\r\nJOIN sales ", 18) + longAddress + "\r\nHELP\r\n");
    std::vector<Mail> mails = sent();
    ASSERT_EQ(1u, mails.size());
    std::string journal = mailTo(mails, "alice@d.test", "Journal").Body;
    for (const char* text :
         {"> FR?OB\r\nCommand FR not recognised.", "is not a valid email address.",
          "This mailing list processor understands", "\r\n.\r\n"})
        EXPECT_NE(std::string::npos, journal.find(text)) << text << journal;
    // A Reply-To no mail can reach: the requester is answered.
    request("From: alice@d.test\r\nReply-To: " + longAddress + "\r\nSubject: x\r\n", "HELP\r\n");
    mailTo(sent(), "alice@d.test", "Journal");
}

TEST_F(ListRequests, ExtendedJoinMailsOnlyTheAddressNamed) {
    request("From: alice@d.test\r\nSubject: x\r\n", "JOIN sales bob@d.test\r\n");
    EXPECT_NE(std::string::npos,
              mailTo(sent(), "alice@d.test", "Journal")
                  .Body.find("You cannot add \"bob@d.test\" to this mailing list in this way."));
    setDword("sales", "EnableExtendedCommands", 1);
    request("From: alice@d.test\r\nSubject: x\r\n",
            "JOIN sales Bob <bob@d.test>\r\nJOIN otherlist\r\nJOIN sales ,,,\r\n"
            "JOIN sales x-request@d.test\r\n");
    std::vector<Mail> mails = sent();
    ASSERT_EQ(2u, mails.size());
    Mail confirm = mailTo(mails, "bob@d.test", "CONFIRM ");
    EXPECT_NE(std::string::npos, confirm.Body.find("alice@d.test has asked to add bob@d.test"));
    std::string journal = mailTo(mails, "alice@d.test", "Journal").Body;
    for (const char* text :
         {"A request for confirmation has been sent to bob@d.test.",
          "sales-request@d.test cannot accept commands for the otherlist mailing list.",
          "Invalid or indecipherable mail address.",
          "You may not add \"-request\" addresses to a mailing list."})
        EXPECT_NE(std::string::npos, journal.find(text)) << text << journal;
    EXPECT_TRUE(membersOf("sales").empty());
    request("From: bob@d.test\r\nSubject: " + confirm.Subject + "\r\n");
    EXPECT_EQ(std::vector<std::string>{"bob@d.test"}, membersOf("sales"));
}

TEST_F(ListRequests, ModeratedJoinIsApprovedOnlyByTheModeratorToken) {
    setDword("sales", "ModeratorControlJoin", 1);
    setDword("sales", "EnableExtendedCommands", 1);
    setString("sales", "Moderator", "carol@d.test");
    // Even a moderator's own join goes the whole way.
    request("From: carol@d.test\r\nSubject: x\r\n", "JOIN\r\n");
    std::string token = tokenOf(mailTo(sent(), "carol@d.test", "CONFIRM "));
    request("From: carol@d.test\r\nSubject: x\r\n", "CONFIRM " + token + "\r\n");
    std::vector<Mail> mails = sent();
    Mail forwarded = mailTo(mails, "carol@d.test", "JOIN Request");
    EXPECT_NE(std::string::npos,
              mailTo(mails, "carol@d.test", "Journal")
                  .Body.find("Your request to join the sales list as carol@d.test\r\nhas been "
                             "forwarded to the list moderator."));
    EXPECT_TRUE(membersOf("sales").empty());
    size_t at = forwarded.Body.find("CONFIRM ");
    ASSERT_NE(std::string::npos, at) << forwarded.Body;
    size_t end = forwarded.Body.find("\r\n", at);
    EXPECT_EQ("\r\nSTOP\r\n\r\nJOIN sales carol@d.test\r\n", forwarded.Body.substr(end, 35));
    // The user's own token again forwards nothing: it is spent.
    request("From: carol@d.test\r\nSubject: x\r\n", "CONFIRM " + token + "\r\n");
    mails = sent();
    ASSERT_EQ(1u, mails.size());
    EXPECT_NE(std::string::npos,
              mailTo(mails, "carol@d.test", "Journal")
                  .Body.find("The confirmation code is not valid or has expired."));
    EXPECT_TRUE(membersOf("sales").empty());
    // The moderator's reply with the approval token adds the member.
    request("From: carol@d.test\r\nSubject: Re: JOIN Request\r\n",
            "> quoted\r\n" + forwarded.Body.substr(at));
    EXPECT_EQ(std::vector<std::string>{"carol@d.test"}, membersOf("sales"));
}

TEST_F(ListRequests, ReviewGoesToTheModeratorNotToReplyTo) {
    addMembers("sales", {"m1@d.test"});
    withList("sales", [](MailingListHandle* l) {
        ASSERT_TRUE(AddMailingListMember(l, "m2@d.test")) << GetLastError();
        ASSERT_TRUE(SetMailingListMemberProperty(l, "m2@d.test", REG_SZ, "FullName", "M \"2\"", 6));
    });
    setDword("sales", "EnableReview", 1);
    setString("sales", "Moderator", "Carol <carol@d.test>");
    request("From: carol@d.test\r\nReply-To: bob@d.test\r\nSubject: x\r\n", "REVIEW\r\n");
    std::vector<Mail> mails = sent();
    ASSERT_EQ(1u, mails.size());
    Mail journal = mailTo(mails, "carol@d.test", "Journal");
    EXPECT_NE(std::string::npos,
              journal.Body.find("> REVIEW\r\nm1@d.test\r\n\"M \\\"2\\\"\" <m2@d.test>\r\n"
                                "The sales mailing list has 2 members.\r\n"))
        << journal.Body;
    request("From: bob@d.test\r\nSubject: x\r\n", "REVIEW\r\n");
    EXPECT_NE(std::string::npos,
              mailTo(sent(), "bob@d.test", "Journal").Body.find("Command REVIEW not recognised."));
}

// A JOIN asked again while its confirmation is pending is told so once; a
// day later it is asked afresh.
TEST_F(ListRequests, ARepeatedJoinIsToldOnceThatItIsPending) {
    const int64_t start = ::time(nullptr);
    struct Round {
        int64_t Clock;
        std::vector<std::string> Subjects; // of the mails sent, sorted
    } rounds[] = {
        {start, {"CONFIRM", "Journal"}},
        {start + 3600, {"Journal"}},
        {start + 7200, {}},
        {start + 25 * 3600, {"CONFIRM", "Journal"}},
        {start + 26 * 3600, {"Journal"}},
        {start + 27 * 3600, {}},
    };
    std::string firstToken;
    int n = 0;
    for (const Round& round : rounds) {
        SCOPED_TRACE(n++);
        SetConfirmClock(round.Clock);
        request("From: alice@d.test\r\nSubject: join\r\n");
        std::vector<std::string> subjects;
        for (const Mail& m : sent()) {
            EXPECT_EQ(std::vector<std::string>{"alice@d.test"}, m.To);
            subjects.push_back(m.Subject.substr(0, m.Subject.find(' ')));
            if (subjects.back() == "CONFIRM" && firstToken.empty())
                firstToken = tokenOf(m);
            if (subjects.back() == "Journal" && round.Subjects.size() == 1) {
                EXPECT_NE(std::string::npos,
                          m.Body.find("A confirmation for alice@d.test was sent less than a day "
                                      "ago; it is not sent again."))
                    << m.Body;
            }
        }
        std::sort(subjects.begin(), subjects.end());
        EXPECT_EQ(round.Subjects, subjects);
    }
    // The request a day later replaced the first: its token is spent.
    request("From: alice@d.test\r\nSubject: x\r\n", "CONFIRM " + firstToken + "\r\n");
    EXPECT_NE(
        std::string::npos,
        mailTo(sent(), "alice@d.test", "Journal").Body.find("The confirmation code is not valid"));
}

// A list keeps a bounded number of pending confirmations, whatever the
// file it finds: records written before there was a bound still confirm, and
// a full or overgrown list takes a new request or approval in the place of
// its oldest requests; approvals make room only for approvals.
TEST_F(ListRequests, PendingConfirmationsAreBounded) {
    const std::string file = lists() + "/sales-request/confirm.dat";
    const int64_t now = ::time(nullptr);
    auto fillers = [&](size_t count, size_t first) {
        std::string text;
        for (size_t i = first; i < first + count; ++i)
            text += "J " + std::to_string(now - 60) + " " + std::to_string(now + 3600) + " n" +
                    std::to_string(i) + " filler" + std::to_string(i) + "@x.test\n";
        return text;
    };
    auto lines = [&] {
        std::string text = mvtest::readFile(file);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    auto tokenFor = [&](const char* address) {
        ListContext* context = LoadListContext(Server, "sales", "");
        ConfirmRequest join;
        join.Address = address;
        std::string token = MakeConfirmToken(context, join);
        FreeListContext(context);
        return token;
    };
    const size_t bound = kMaxPendingConfirmations;

    // A record among many of an old file confirms; the bound then holds.
    std::string alice = tokenFor("alice@d.test");
    ASSERT_FALSE(alice.empty());
    mvtest::writeFile(file, fillers(bound - 1, 0) + mvtest::readFile(file));
    setDword("sales", "ModeratorControlJoin", 1);
    setString("sales", "Moderator", "carol@d.test");
    request("From: alice@d.test\r\nSubject: x\r\n", "CONFIRM " + alice + "\r\n");
    std::vector<Mail> mails = sent();
    mailTo(mails, "carol@d.test", "JOIN Request");
    EXPECT_NE(std::string::npos, mailTo(mails, "alice@d.test", "Journal")
                                     .Body.find("has been forwarded to the list moderator"));
    // The approval took the oldest request's place; alice's own is spent.
    EXPECT_EQ(bound - 1, lines());
    EXPECT_EQ(std::string::npos, mvtest::readFile(file).find(" filler0@"));
    setDword("sales", "ModeratorControlJoin", 0);

    // Full, or overgrown from before: a new request takes the place of an
    // older request; approvals make no room for it.
    auto approvals = [&](size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text += "j " + std::to_string(now - 60) + " " + std::to_string(now + 3600) + " a" +
                    std::to_string(i) + " approved" + std::to_string(i) + "@x.test\n";
        return text;
    };
    struct Full {
        std::string Records;
        std::string Gone, Kept; // the oldest dropped, the next kept ("": none dropped)
    } full[] = {
        {fillers(bound, 0), "filler0", "filler1"},
        {fillers(3 * bound, 0), "filler" + std::to_string(2 * bound),
         "filler" + std::to_string(2 * bound + 1)},
        {approvals(1) + fillers(bound - 1, 0), "filler0", "approved0"},
        {approvals(bound), "", "approved0"},
    };
    for (const Full& f : full) {
        SCOPED_TRACE(f.Kept);
        mvtest::writeFile(file, f.Records);
        request("From: bob@d.test\r\nSubject: x\r\n", "JOIN\r\n");
        mails = sent();
        std::string text = mvtest::readFile(file);
        EXPECT_EQ(bound, lines());
        EXPECT_NE(std::string::npos, text.find(" " + f.Kept + "@"));
        if (f.Gone.empty()) {
            ASSERT_EQ(1u, mails.size());
            EXPECT_NE(
                std::string::npos,
                mailTo(mails, "bob@d.test", "Journal")
                    .Body.find("Cannot add bob@d.test to the sales mailing list: error 170."));
            EXPECT_EQ(std::string::npos, text.find(" bob@d.test\n"));
            continue;
        }
        ASSERT_EQ(2u, mails.size());
        mailTo(mails, "bob@d.test", "CONFIRM ");
        EXPECT_NE(std::string::npos,
                  mailTo(mails, "bob@d.test", "Journal")
                      .Body.find("A request for confirmation has been sent to bob@d.test."));
        EXPECT_NE(std::string::npos, text.find(" bob@d.test\n"));
        EXPECT_EQ(std::string::npos, text.find(" " + f.Gone + "@"));
    }
    // Expired records make room again.
    mvtest::writeFile(file, fillers(bound, 0));
    SetConfirmClock(now + 2 * 3600);
    request("From: bob@d.test\r\nSubject: join\r\n");
    mailTo(sent(), "bob@d.test", "CONFIRM ");
    EXPECT_EQ(1u, lines());
    // So do records a clock a year ahead wrote, at once, not a year later.
    std::string ahead;
    for (size_t i = 0; i < bound; ++i)
        ahead += "J " + std::to_string(now + 365 * 86400) + " " +
                 std::to_string(now + 372 * 86400) + " a" + std::to_string(i) + " ahead" +
                 std::to_string(i) + "@x.test\n";
    mvtest::writeFile(file, ahead);
    request("From: dave@d.test\r\nSubject: join\r\n");
    mailTo(sent(), "dave@d.test", "CONFIRM ");
    EXPECT_EQ(1u, lines());
}

// Forged requests, many times more than the pending confirmations hold,
// never push out a member's own LEAVE or a newcomer's own JOIN: a LEAVE is
// taken only for a member and a JOIN only for a non-member, and what a flood
// makes (requests for others, own JOINs from the flood's client, or of its
// domain when the client is not known) makes room first. A smaller bound
// keeps the flood quick; its size changes nothing else.
TEST_F(ListRequests, AFloodOfForgedRequestsNeverPushesOutAMembersLeave) {
    const size_t bound = 40;
    SetPendingConfirmationsBound(bound);
    std::vector<std::string> members = {"alice@d.test"};
    for (int i = 0; i < 20; ++i)
        members.push_back("m" + std::to_string(i) + "@d.test");
    addMembers("sales", members);
    const std::string file = lists() + "/sales-request/confirm.dat";
    auto records = [&] {
        size_t n = 0;
        std::string text = mvtest::readFile(file);
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
            n += text[at] == 'J' || text[at] == 'L' ? 1 : 0;
        return n;
    };

    request("From: alice@d.test\r\nSubject: x\r\n", "LEAVE sales\r\n");
    request(trace("198.51.100.7") + "From: bob@e.test\r\nSubject: x\r\n", "JOIN sales\r\n");
    std::vector<Mail> mails = sent();
    ASSERT_EQ(4u, mails.size());
    Mail leave = mailTo(mails, "alice@d.test", "CONFIRM ");
    Mail join = mailTo(mails, "bob@e.test", "CONFIRM ");

    // Extended commands from one sender: joins of made-up addresses and
    // leaves of members, all for others, more than twice what the list holds; a member
    // already leaving, or joining the list he is on, is answered at once.
    setDword("sales", "EnableExtendedCommands", 1);
    request("From: mallory@m.test\r\nSubject: x\r\n",
            "LEAVE sales alice@d.test\r\nJOIN sales m1@d.test\r\nLEAVE sales nobody@x.test\r\n");
    std::string journal = mailTo(sent(), "mallory@m.test", "Journal").Body;
    for (const char* text :
         {"A confirmation for alice@d.test, asked for by that address, is pending; it is not sent "
          "again.",
          "m1@d.test is already a member of the sales mailing list.",
          "nobody@x.test is not a member of the sales mailing list."})
        EXPECT_NE(std::string::npos, journal.find(text)) << text << "\n" << journal;
    const int messages = static_cast<int>(bound) / 4;
    for (int i = 0; i < messages; ++i) {
        std::string body;
        for (int j = 0; j < 8; ++j)
            body += "JOIN sales fx" + std::to_string(i * 8 + j) + "@x.test\r\n";
        body += "LEAVE sales m" + std::to_string(2 * i) + "@d.test\r\n";
        body += "LEAVE sales m" + std::to_string(2 * i + 1) + "@d.test\r\n";
        put(lists() + "/sales-request/X" + std::to_string(i) + ".MSF",
            "From: mallory@m.test\r\nSubject: x\r\n\r\n" + body + ".\r\n");
    }
    ProcessLists(Server, lists(), "");
    std::map<std::string, int> confirmations;
    for (const Mail& m : sent())
        if (m.Subject.rfind("CONFIRM ", 0) == 0)
            ++confirmations[m.To[0]];
    EXPECT_EQ(static_cast<size_t>(messages) * 10, confirmations.size());
    EXPECT_EQ(0u, confirmations.count("alice@d.test"));
    EXPECT_EQ(bound, records());

    // Plain commands from made-up senders, three times what the list holds:
    // each JOIN is the sender's own and is mailed its confirmation; each
    // LEAVE is answered at once. First of one made-up domain with no client
    // known (made here); then each of a domain of its own, all from one
    // client that names others in its greeting and in trace fields it wrote
    // itself below ours.
    const int forged = static_cast<int>(bound) * 3;
    struct Flood {
        const char* Name;
        std::function<std::string(int)> Head;
    } floods[] = {
        {"one domain", [](int i) { return "From: forged" + std::to_string(i) + "@x.test\r\n"; }},
        {"one client",
         [](int i) {
             std::string n = std::to_string(i);
             return trace("192.0.2.66", "h" + n + " ([10.1.0." + n + "]) by mx.d.test",
                          "[10.3.0." + n + "]") +
                    trace("10.2.0." + n) + "From: flood" + n + "@f" + n + ".test\r\n";
         }},
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.Name);
        for (int i = 0; i < forged; ++i)
            put(lists() + "/sales-request/F" + std::to_string(i) + ".MSF",
                flood.Head(i) + "Subject: x\r\n\r\nJOIN sales\r\nLEAVE sales\r\n.\r\n");
        ProcessLists(Server, lists(), "");
        confirmations.clear();
        size_t notMember = 0;
        for (const Mail& m : sent()) {
            ASSERT_EQ(1u, m.To.size());
            if (m.Subject.rfind("CONFIRM ", 0) == 0)
                ++confirmations[m.To[0]];
            else if (m.Body.find(m.To[0] + " is not a member of the sales mailing list.") !=
                     std::string::npos)
                ++notMember;
        }
        EXPECT_EQ(static_cast<size_t>(forged), confirmations.size());
        EXPECT_EQ(static_cast<size_t>(forged), notMember);
        for (const auto& [address, n] : confirmations)
            EXPECT_EQ(1, n) << address;
        EXPECT_EQ(bound, records());
    }
    // Full of own requests, the list takes none made for another.
    request("From: carol@c.test\r\nSubject: x\r\n", "JOIN sales late@x.test\r\n");
    mails = sent();
    ASSERT_EQ(1u, mails.size());
    EXPECT_NE(std::string::npos,
              mailTo(mails, "carol@c.test", "Journal")
                  .Body.find("Cannot add late@x.test to the sales mailing list: error 170."));

    // Both answer last: their codes still act.
    request("From: alice@d.test\r\nSubject: Re: " + leave.Subject + "\r\n");
    request("From: bob@e.test\r\nSubject: Re: " + join.Subject + "\r\n");
    mails = sent();
    EXPECT_NE(std::string::npos,
              mailTo(mails, "alice@d.test", "Journal")
                  .Body.find("alice@d.test has been removed from the sales mailing list."));
    EXPECT_NE(std::string::npos,
              mailTo(mails, "bob@e.test", "Journal")
                  .Body.find("bob@e.test has been added to the sales mailing list."));
    std::vector<std::string> now = membersOf("sales");
    EXPECT_EQ(0, std::count(now.begin(), now.end(), "alice@d.test"));
    EXPECT_EQ(1, std::count(now.begin(), now.end(), "bob@e.test"));
    EXPECT_EQ(bound - 2, records());
}

// The client a request came from is the one our receiver wrote on top,
// whatever the client called itself; a field another wrote names none.
TEST(RequestSource, OnlyOurReceiversTopmostTraceNamesTheClient) {
    const std::string ours =
        "\n (Tellane Intakegate 1.0) with ESMTP;\n Thu, 17 Dec 2026 12:00:00 +0000\n";
    const std::string from = "Received: from pc.test (unverified [";
    struct Case {
        std::string Field, Client;
    } cases[] = {
        {from + "192.0.2.1]) by mx.d.test" + ours, "192.0.2.1"},
        {"Received: from a ([10.0.0.1]) by mx (b [10.0.0.2]) by mx (c [192.0.2.1]) by mx.d.test" +
             ours,
         "192.0.2.1"},
        {from + "2001:db8:1:2:3:4:5:6]) by mx.d.test" + ours, "2001:db8:1:2::/64"},
        {from + "::ffff:192.0.2.1]) by mx.d.test" + ours, "192.0.2.1"},
        {from + "192.0.2.1]) by mx.d.test\n (Other 1.0) with SMTP;\n date\n", ""},
        {from + "192.0.2.1]) by mx.d.test (Tellane Intakegate 1.0) with ESMTP; date\n", ""},
        {from + "192.0.2.1]) by mx.d.test (x)" + ours, ""},
        {from + "mx.d.test]) by mx.d.test" + ours, ""},
        {from + "192.0.2.1]) by " + ours, ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Client, ReceivingClient(c.Field)) << c.Field;
}

// Forged requests naming one address get it a few answers a day, however
// the address is written and whatever they ask; the count outlives the
// process that kept it, and a new day starts it afresh.
TEST_F(ListRequests, AnAddressIsAnsweredAFewTimesADay) {
    const int64_t start = ::time(nullptr);
    SetConfirmClock(start);
    const std::string file = lists() + "/sales-request/answers.dat";
    auto toVictim = [&] {
        size_t n = 0;
        for (const Mail& m : sent()) {
            EXPECT_EQ(1u, m.To.size());
            n += m.To[0] != "mallory@m.test" ? 1 : 0;
        }
        return n;
    };
    for (int i = 0; i < 30; ++i)
        request("From: forged" + std::to_string(i) + "@x.test\r\nReply-To: " +
                    (i % 2 == 0 ? "victim@d.test" : "Victim@[127.0.0.1]") + "\r\nSubject: x\r\n",
                "HELP\r\n");
    EXPECT_EQ(kMaxRequestAnswersPerDay, toVictim());
    // Nor is the victim asked to confirm what another asks for him.
    setDword("sales", "EnableExtendedCommands", 1);
    request("From: mallory@m.test\r\nSubject: x\r\n", "JOIN sales VICTIM@d.test\r\n");
    std::vector<Mail> mails = sent();
    ASSERT_EQ(1u, mails.size());
    EXPECT_NE(std::string::npos,
              mailTo(mails, "mallory@m.test", "Journal")
                  .Body.find("VICTIM@d.test has been sent the 10 messages an address gets from "
                             "here in a day; nothing more is sent to it today."));
    // The counts are the file's: one that another process (or a run before a
    // restart) wrote is read again.
    mvtest::writeFile(file, mvtest::readFile(file) + std::to_string(start / 86400) +
                                " 10 other@d.test\n");
    for (const char* to : {"victim@d.test", "other@D.TEST"})
        request(std::string("From: forged@x.test\r\nReply-To: ") + to + "\r\nSubject: x\r\n",
                "HELP\r\n");
    EXPECT_EQ(0u, toVictim());
    SetConfirmClock(start + 24 * 3600);
    request("From: forged@x.test\r\nReply-To: victim@[127.0.0.1]\r\nSubject: x\r\n", "HELP\r\n");
    EXPECT_EQ(1u, toVictim());
    EXPECT_EQ(std::to_string((start + 24 * 3600) / 86400) + " 1 victim@d.test\n",
              mvtest::readFile(file));
}

// The cap is a mailbox's, whichever of its addresses a forged Reply-To
// names: a synonym of its domain, alias-table entries pointing at it and
// a mailbox whose RealMailbox it is all count together; an address that
// reaches no mailbox here keeps a count of its own.
TEST_F(ListRequests, AMailboxIsAnsweredTenTimesADayUnderAnyOfItsAddresses) {
    SetConfirmClock(::time(nullptr));
    createDomain("e.test");
    for (const char* box : {"victim", "front"})
        ASSERT_TRUE(CreateMailbox(Server, box, 0, "e.test")) << box;
    mvtest::setString(mvtest::productKey("Domains\\e.test\\MailUsers\\front"), "RealMailbox",
                      "victim");
    {
        DomainHandle* domain = OpenDomain(Server, "e.test");
        ASSERT_NE(nullptr, domain);
        ASSERT_TRUE(CreateDomainSynonym(domain, "syn.test")) << GetLastError();
        CloseDomain(domain);
    }
    std::vector<AliasMappingNode> aliases(3);
    for (size_t i = 0; i < aliases.size(); ++i) {
        snprintf(aliases[i].Alias, sizeof aliases[i].Alias, "vic%zu@e.test", i + 1);
        snprintf(aliases[i].MappedTo, sizeof aliases[i].MappedTo, "victim@e.test");
        aliases[i].Next = i + 1 < aliases.size() ? &aliases[i + 1] : nullptr;
    }
    ASSERT_TRUE(SaveAliasMapping(Server, aliases.data()));
    LoadAliasMap(Server);
    const std::vector<std::string> spellings = {
        "victim@e.test", "Victim@SYN.TEST", "vic1@e.test",      "VIC2@e.test",
        "vic3@syn.test", "front@e.test",    "\"victim\"@e.test"};
    auto answered = [&](const std::vector<std::string>& to) {
        size_t n = 0;
        for (const Mail& m : sent())
            for (const std::string& address : to)
                n += m.To.size() == 1 && strcasecmp(m.To[0].c_str(), address.c_str()) == 0;
        return n;
    };
    for (int round = 0; round < 4; ++round)
        for (const std::string& to : spellings)
            request("From: forged@x.test\r\nReply-To: " + to + "\r\nSubject: x\r\n", "HELP\r\n");
    EXPECT_EQ(kMaxRequestAnswersPerDay, answered(spellings));
    // A stranger's address and one of no mailbox here each have their own.
    for (const char* other : {"ghost@e.test", "far@x.test"}) {
        for (int i = 0; i < 12; ++i)
            request(std::string("From: forged@x.test\r\nReply-To: ") + other + "\r\nSubject: x\r\n",
                    "HELP\r\n");
        EXPECT_EQ(kMaxRequestAnswersPerDay, answered({other})) << other;
    }
}

TEST_F(ListRequests, AutomaticMailIsNeverAnswered) {
    setDword("sales", "LogRequestCommands", 1);
    for (const char* head :
         {"From: a@d.test\r\nAuto-Submitted: auto-replied\r\n",
          "From: a@d.test\r\nPrecedence: bulk\r\n", "From: MAILER-DAEMON@x.test\r\n",
          "From: news-request@x.test\r\nReply-To: a@d.test\r\n",
          "From: other@d.test\r\nReply-To: a@d.test\r\n"})
        request(std::string(head) + "Subject: x\r\n", "HELP\r\nJOIN\r\n");
    EXPECT_TRUE(sent().empty());
    std::string log = mvtest::readFile(lists() + "/sales-request/cmdlog.txt");
    for (const char* reason : {"Not answered: Auto-Submitted: auto-replied\r\n",
                               "Not answered: Precedence: bulk\r\n", "is automatic\r\n"})
        EXPECT_NE(std::string::npos, log.find(reason)) << reason << log;
    // Auto-Submitted: no is a person's mail.
    request("From: a@d.test\r\nAuto-Submitted: no\r\nSubject: x\r\n", "HELP\r\n");
    EXPECT_NE(
        std::string::npos,
        mailTo(sent(), "a@d.test", "Journal").Body.find("may obtain help from a human by mailing"));
    EXPECT_TRUE(requestFiles().empty());
}

TEST_F(ListRequests, CommandsJournalAndLog) {
    setDword("sales", "LogRequestCommands", 1);
    setString("sales", "Password", "s3cret");
    request("From: a@d.test\r\nSubject: x\r\n",
            "  help \r\n..dotted\r\nAPPROVE s3cret now\r\nFROB\r\nSTOP\r\nJOIN\r\n-- \r\n");
    std::string journal = mailTo(sent(), "a@d.test", "Journal").Body;
    EXPECT_EQ(0u, journal.find("\r\nWelcome to the Tellane Mervane Mailing List Server at "
                               "d.test.\r\n\r\n\r\n> help\r\nThis mailing list processor "))
        << journal;
    EXPECT_NE(std::string::npos,
              journal.find("> APPROVE **** now\r\nCommand APPROVE not recognised.\r\n\r\n\r\n"
                           "> FROB\r\nCommand FROB not recognised.\r\n\r\n\r\n> STOP\r\n"
                           "End of commands detected.\r\n\r\n\r\n.\r\n"))
        << journal;
    EXPECT_EQ(std::string::npos, journal.find("dotted"));
    std::string log = mvtest::readFile(lists() + "/sales-request/cmdlog.txt");
    EXPECT_EQ(std::string::npos, log.find("s3cret"));
    EXPECT_NE(std::string::npos,
              log.find("------ Commands to sales-request@d.test by a@d.test at "));
    EXPECT_NE(std::string::npos, log.find("> help\r\nHelp text sent in Journal message.\r\n"));

    // One command only, and a subject command ignores the body.
    setDword("sales", "NoMultipleCommands", 1);
    request("From: a@d.test\r\nSubject: x\r\n", "FROB\r\nHELP\r\n");
    EXPECT_EQ(std::string::npos, mailTo(sent(), "a@d.test", "Journal").Body.find("> HELP"));
    request("From: a@d.test\r\nSubject: Subscribe me please\r\n", "HELP\r\n");
    std::vector<Mail> mails = sent();
    EXPECT_EQ(std::string::npos, mailTo(mails, "a@d.test", "Journal").Body.find("HELP"));
    mailTo(mails, "a@d.test", "CONFIRM ");
}

// A list's Domain text names the folder its texts include from: a text that
// is no domain name is the default domain, and the folder is never a link.
TEST_F(ListRequests, AListsDomainNeverLeadsOutOfTheSpool) {
    // Beside the lists' folder, reached as lists/~os.test/../../home/u/x (a
    // domain is lower-cased into the path, so the test's folders are too).
    std::string outside = spool() + "/home/u/x";
    put(outside + "/sales/shadow", "root secret\r\n");
    put(outside + "/shadow", "root secret\r\n");
    ASSERT_EQ(0, mkdir((lists() + "/~os.test").c_str(), 0700));
    setString("sales", "HelpMessageDirectives", "help: %INCLUDE(shadow)");
    ASSERT_EQ(0, symlink((outside + "/sales").c_str(), (lists() + "/~os.test/sales").c_str()));
    const std::string domains[] = {"os.test/../../home/u/x",
                                   "os.test/../../home/u/x/",
                                   "os.test/../../../../../../../../" + outside.substr(1),
                                   "..",
                                   ".",
                                   "a/b",
                                   "os.test"};
    int asker = 0; // one each: an address gets a few answers a day
    for (const std::string& domain : domains) {
        setString("sales", "Domain", domain);
        ListContext* c = LoadListContext(Server, "sales", "");
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(domain == "os.test" ? domain : "d.test", c->Domain) << domain;
        FreeListContext(c);
        request("From: a" + std::to_string(++asker) + "@d.test\r\nSubject: help\r\n", "help\r\n");
        std::string body;
        for (const Mail& m : sent())
            body += m.Body;
        EXPECT_EQ(std::string::npos, body.find("root secret")) << domain;
        EXPECT_NE(std::string::npos, body.find("help: (File not found)")) << domain << body;
    }
    for (const char* domain : {"..", "a/../..", "/etc"})
        EXPECT_EQ(lists() + "/sales", BuildListDirectory(Server, lists().c_str(), domain, "sales"));
}

TEST_F(ListRequests, LoopsAndHeldMemberFiles) {
    request("From: a@d.test\r\nReply-To: sales-request@d.test\r\nSubject: x\r\n", "HELP\r\n");
    request("From: a@d.test\r\nReply-To: b-request@x.test\r\nSubject: x\r\n", "HELP\r\n");
    EXPECT_TRUE(sent().empty());
    std::string dead =
        mvtest::readFile(this->dead() + "/B1.TXT") + mvtest::readFile(this->dead() + "/B2.TXT");
    EXPECT_NE(std::string::npos,
              dead.find("Mail loop detected when processing message to -request address"));
    EXPECT_NE(std::string::npos, dead.find("Mail-Request Loop prevented between two lists"));
    request("From: \r\nSubject: x\r\n", "HELP\r\n"); // no requester: dropped
    EXPECT_TRUE(sent().empty());

    request("From: a@d.test\r\nSubject: join\r\n");
    std::string token = tokenOf(mailTo(sent(), "a@d.test", "CONFIRM "));
    mvtest::setDword(mvtest::productKey(), "MemberFileLockWait", 100);
    MailingListHandle* held = OpenMailingList(Server, "sales", nullptr);
    ASSERT_TRUE(StartMailingListMemberEnumeration(held));
    request("From: a@d.test\r\nSubject: CONFIRM " + token + "\r\n");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(std::vector<std::string>{"B5.MSG"}, requestFiles());
    CloseMailingList(held);
    ProcessLists(Server, lists(), "");
    EXPECT_EQ(std::vector<std::string>{"a@d.test"}, membersOf("sales"));
    mailTo(sent(), "a@d.test", "Journal");
}

} // namespace
