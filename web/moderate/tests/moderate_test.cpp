// The moderation extension through its whole request path over a private
// root: log-on, the Pending and Review pages, the decisions, hostile input
// and the Reject steps a crash can cut.
#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/names.h"
#include "support/odbc/tests/odbc_fixture.h"
#include "web/frame/logon_pages.h"
#include "web/frame/logon_gate.h"
#include "web/frame/owned_handles.h"
#include "web/moderate/pages.h"
#include "web/moderate/pending_store.h"
#include "web/moderate/tests/moderate_fixture.h"

namespace {

using modtest::ModerationTest;

std::string posting(const std::string& subject, const std::string& from = "poster@far.test",
                    const std::string& body = "Hello list.\r\n") {
    return "From: " + from + "\r\nSubject: " + subject +
           "\r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\n" + body + ".\r\n";
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The log-on table: each refusal gives its text about 2 s later and no
// cookie; each success a cookie and the Pending page of its list. Whatever
// was wrong of list, address and password, the refusal reads alike.
TEST_F(ModerationTest, LogOnTable) {
    const char* kRefused = "The mail list, the E-mail address or the password given was not "
                           "accepted.";
    struct Case {
        const char* form;
        const char* expected; // a text of the page
        bool ok;
    } cases[] = {
        // A list without a domain is the default domain's; a Moderator entry
        // in other letter case matches.
        {"Roster=sales&Email=mod&Password=pw-mod", "\"sales@main.test\"", true},
        {"Roster=sales%40other.test&Email=ext%40other.test&Password=other-pw",
         "\"sales@other.test\"", true},
        {"Roster=sales&Email=ext%40other.test&Password=list-pw", "\"sales@main.test\"", true},
        {"Roster=sales%40main.test%2C+sales%40other.test&Email=mod&Password=pw-mod",
         "Detected more that one E-mail address.  Please type the name of only one.", false},
        // A mailbox here logs on with its own password only.
        {"Roster=sales&Email=mod%40main.test&Password=list-pw", kRefused, false},
        {"Roster=sales&Email=ext%40other.test&Password=LIST-PW", kRefused, false},
        // The list password is other.test's, not main.test's.
        {"Roster=sales&Email=ext%40other.test&Password=other-pw", kRefused, false},
        {"Roster=quiet&Email=x%40far.test&Password=list-pw", kRefused, false},
        // An empty list password logs nobody on.
        {"Roster=open&Email=ext%40other.test&Password=", kRefused, false},
        {"Roster=sales&Email=someone%40far.test&Password=list-pw", kRefused, false},
        {"Roster=%22%3Cscript%3E%22&Email=mod&Password=pw-mod", kRefused, false},
        {"Roster=sales%40nowhere.test&Email=mod&Password=pw-mod", kRefused, false},
        {"Roster=&Email=mod&Password=pw-mod", "The name of the mail list could not be understood.",
         false},
    };
    std::vector<std::future<std::unique_ptr<webtest::FakeRequest>>> answers;
    auto started = std::chrono::steady_clock::now();
    for (const Case& c : cases)
        answers.push_back(std::async(std::launch::async, [&, form = c.form] {
            // Past the site's checks in progress a log-on is refused at
            // once as busy; a user tries again, and so does this one.
            auto answer = send("Mod1", form);
            for (int tries = 0;
                 tries < 500 && answer->out.find(webframe::kLogonsBusy) != std::string::npos;
                 ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                answer = send("Mod1", form);
            }
            return answer;
        }));
    for (size_t i = 0; i < answers.size(); ++i) {
        auto answer = answers[i].get();
        const Case& c = cases[i];
        EXPECT_NE(answer->out.find(c.expected), std::string::npos) << c.form << "\n" << answer->out;
        EXPECT_EQ(answer->headers.find("Set-Cookie:") != std::string::npos, c.ok) << c.form;
        if (!c.ok) {
            EXPECT_NE(answer->out.find("Mail list moderation process - Error!"), std::string::npos);
        }
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    // Credentials in a URL are not read: the log-on page, no session.
    auto query = send("Mod1&Email=mod&Password=pw-mod&Roster=sales");
    EXPECT_NE(query->out.find("Login page for mail list moderation process."), std::string::npos);
    EXPECT_EQ(query->headers.find("Set-Cookie:"), std::string::npos);
    EXPECT_EQ(extension->Site().Sessions().Count(), 3u);
}

// Listed by file name with From, Subject (unfolded) and Date; the Review
// page; and each decision back to a fresh Pending page.
TEST_F(ModerationTest, PendingReviewAndTheFourDecisions) {
    auto session = logOn();
    EXPECT_NE(send("ReStart&" + session.id, "", session.cookie)
                  ->out.find("There are no pending messages to moderate for this list."),
              std::string::npos);
    modtest::put(pending() + "/B1.MSF", posting("first"));
    modtest::put(pending() + "/B2.MSF",
                 "From: a@far.test\r\nSubject: folded\r\n   subject\r\n\r\n..dot line\r\n.\r\n");
    modtest::put(pending() + "/B3.MSF", posting("third"));
    modtest::put(pending() + "/B4.MSF", posting("fourth", "x@far.test, sales@main.test"));
    std::string page = send("ReStart&" + session.id, "", session.cookie)->out;
    size_t b1 = page.find("first"), b2 = page.find("foldedsubject"), b3 = page.find("third");
    ASSERT_TRUE(b1 != std::string::npos && b2 != std::string::npos && b3 != std::string::npos)
        << page;
    EXPECT_TRUE(b1 < b2 && b2 < b3);
    EXPECT_NE(page.find("Sun, 13 Dec 2026 10:00:00 +0000"), std::string::npos);

    std::string review = send("Mod2&" + session.id + "&B2.MSF", "", session.cookie)->out;
    EXPECT_NE(review.find("Reviewing a message in the mail list :- sales@main.test"),
              std::string::npos);
    EXPECT_NE(review.find(">.dot line\n\n</TEXTAREA>"), std::string::npos) << review;
    EXPECT_NE(review.find("NAME=CsrfToken VALUE=\"" + session.csrf + "\""), std::string::npos);
    // The list's own address is never offered as the rejection's recipient.
    std::string fourth = send("Mod2&" + session.id + "&B4.MSF", "", session.cookie)->out;
    EXPECT_NE(fourth.find("COLS=50>x@far.test</TEXTAREA>"), std::string::npos) << fourth;

    auto decide = [&](const std::string& file, const std::string& decision,
                      const std::string& extra = "") {
        return send("Mod3",
                    "UniqueId=" + session.id + "&FileName=" + file + "&Accept=" + decision +
                        "&CsrfToken=" + session.csrf + extra,
                    session.cookie)
            ->out;
    };
    EXPECT_NE(decide("B1.MSF", "Defer").find("first"), std::string::npos);
    EXPECT_TRUE(exists(pending() + "/B1.MSF"));
    EXPECT_NE(decide("B1.MSF", "accept").find("An entry in the form could not be understood."),
              std::string::npos);
    EXPECT_TRUE(exists(pending() + "/B1.MSF"));

    std::string accepted = decide("B1.MSF", "Accept");
    EXPECT_EQ(accepted.find("first"), std::string::npos);
    EXPECT_EQ(mvtest::readFile(listDir() + "/B1.MSF"), posting("first"));
    EXPECT_FALSE(exists(pending() + "/B1.MSF"));
    // Deciding again (the loser of two moderators): told it was decided.
    const char* decided = "The message has already been decided on";
    for (const char* again : {"Accept", "Discard", "Reject"}) {
        std::string answer = decide("B1.MSF", again, "&RejectTo=a%40far.test");
        EXPECT_NE(answer.find(decided), std::string::npos) << again << answer;
        EXPECT_EQ(answer.find("Error code"), std::string::npos) << again << answer;
    }

    decide("B3.MSF", "Discard");
    EXPECT_FALSE(exists(pending() + "/B3.MSF"));
    EXPECT_NE(decide("B3.MSF", "Discard").find(decided), std::string::npos);
    // B1's held message is not in the spool: its name went with B3's record.
    EXPECT_EQ(mvtest::readFile(pending() + "/decided"), "B3.MSF\n");

    std::string rejected =
        decide("B2.MSF", "Reject", "&RejectReason=Off+topic.&RejectTo=a%40far.test");
    EXPECT_EQ(rejected.find("foldedsubject"), std::string::npos) << rejected;
    EXPECT_FALSE(exists(pending() + "/B2.MSF"));
    std::vector<std::string> published = namesIn(incoming());
    ASSERT_EQ(published.size(), 2u);
    std::string notice = mvtest::readFile(incoming() + "/" + published[0]);
    EXPECT_NE(notice.find("Subject: Re: Your message to the sales@main.test mail list.\r\n"),
              std::string::npos);
    EXPECT_NE(notice.find("\r\n\r\nOff topic.\r\n\r\nThe rejected message is as follows.\r\n\r\n"
                          "From: a@far.test\r\nSubject: folded\r\n   subject\r\n\r\n..dot "
                          "line\r\n.\r\n"),
              std::string::npos)
        << notice;
    std::string recipients = mvtest::readFile(incoming() + "/" + published[1]);
    EXPECT_NE(recipients.find("Recipient: a@far.test"), std::string::npos) << recipients;
    EXPECT_TRUE(namesIn(pending() + "/reject").empty());

    // One address per line, as a moderator types them in the box, is a list
    // too; no line break reaches the notice's header.
    for (const std::string& name : published)
        unlink((incoming() + "/" + name).c_str());
    rejected =
        decide("B4.MSF", "Reject",
               "&RejectTo=a%40far.test%0D%0Ac%40far.test%2C%0D%0A%0D%0A+Bcc%3A+b%40far.test");
    EXPECT_EQ(rejected.find("Failed"), std::string::npos) << rejected;
    EXPECT_FALSE(exists(pending() + "/B4.MSF"));
    std::string both;
    for (const std::string& name : namesIn(incoming()))
        both += mvtest::readFile(incoming() + "/" + name);
    for (const char* recipient : {"Recipient: a@far.test", "Recipient: c@far.test"})
        EXPECT_NE(both.find(recipient), std::string::npos) << recipient << "\n" << both;
    EXPECT_EQ(both.find("\nBcc:"), std::string::npos) << both;

    // An empty box: rejected all the same, with no notice to send.
    size_t before = namesIn(incoming()).size();
    modtest::put(pending() + "/B5.MSF", posting("fifth"));
    rejected = decide("B5.MSF", "Reject", "&RejectReason=No.&RejectTo=+%0D%0A");
    EXPECT_EQ(rejected.find("Failed"), std::string::npos) << rejected;
    EXPECT_EQ(rejected.find("Error code"), std::string::npos) << rejected;
    EXPECT_FALSE(exists(pending() + "/B5.MSF"));
    EXPECT_EQ(namesIn(incoming()).size(), before);
    EXPECT_TRUE(namesIn(pending() + "/reject").empty());
}

// A decision is made only by the Review page's form, posted: by GET, or with
// the token in the URL, nothing is decided.
TEST_F(ModerationTest, DecisionsComeOnlyFromPostedForms) {
    auto session = logOn();
    modtest::put(pending() + "/B1.MSF", posting("kept"));
    std::string fields = "UniqueId=" + session.id + "&FileName=B1.MSF&Accept=Discard";
    std::string token = "&CsrfToken=" + session.csrf;
    for (const auto& [query, body] :
         {std::pair<std::string, std::string>{"Mod3&" + fields + token, ""},
          {"Mod3" + token, fields}}) {
        std::string answer = send(query, body, session.cookie)->out;
        EXPECT_NE(answer.find("The form has expired.  Please open the page again."),
                  std::string::npos)
            << query << "\n"
            << answer;
    }
    EXPECT_TRUE(exists(pending() + "/B1.MSF"));
    // The Review page's links lead nowhere that decides.
    std::string review = send("Mod2&" + session.id + "&B1.MSF", "", session.cookie)->out;
    EXPECT_EQ(review.find("CsrfToken="), std::string::npos);
    EXPECT_NE(review.find("METHOD=POST ACTION=\"moderate?Mod3\""), std::string::npos) << review;
}

// A large posting is shown in part: the Review page stays small and says so.
TEST_F(ModerationTest, ReviewShowsABoundedPart) {
    auto session = logOn();
    std::string body;
    while (body.size() < 900 * 1024)
        body += "line " + std::to_string(body.size()) + " <of> the posting\r\n";
    modtest::put(pending() + "/B1.MSF", posting("large", "poster@far.test", body));
    modtest::put(pending() + "/B2.MSF", posting("small"));
    std::string review = send("Mod2&" + session.id + "&B1.MSF", "", session.cookie)->out;
    EXPECT_LT(review.size(), 2 * moderate::kReviewBodyBytes) << review.size();
    EXPECT_NE(review.find("line 0 &lt;of&gt; the posting"), std::string::npos);
    EXPECT_NE(review.find("only its first part is shown here."), std::string::npos);
    EXPECT_NE(review.find("Subject: large"), std::string::npos);
    std::string small = send("Mod2&" + session.id + "&B2.MSF", "", session.cookie)->out;
    EXPECT_EQ(small.find("only its first part"), std::string::npos) << small;
    EXPECT_NE(small.find("Hello list."), std::string::npos);
}

// Names that are no posting of this list's pending folder touch nothing;
// a decision without the session's token or cookie changes nothing.
TEST_F(ModerationTest, HostileNamesAndFormsChangeNothing) {
    auto session = logOn();
    modtest::put(pending() + "/B1.MSF", posting("kept"));
    modtest::put(listDir() + "/x.MSF", "outside");
    modtest::put(pending() + "/x.MSG", "not a posting");
    modtest::put(root.path() + "/target.MSF", posting("target"));
    ASSERT_EQ(symlink((root.path() + "/target.MSF").c_str(), (pending() + "/l.MSF").c_str()), 0);
    const char* names[] = {"..%2Fx.MSF", "a%2Fb.MSF", "x.MSG", "l.MSF",
                           "..%2F..%2F..%2Ftarget.MSF"};
    for (const char* name : names) {
        std::string review = send("Mod2&" + session.id + "&" + name, "", session.cookie)->out;
        EXPECT_NE(review.find("Pending messages of mail list"), std::string::npos) << name;
        EXPECT_EQ(review.find("target"), std::string::npos) << name;
        for (const char* decision : {"Accept", "Discard", "Reject"}) {
            std::string answer =
                send("Mod3",
                     "UniqueId=" + session.id + "&FileName=" + name + "&Accept=" + decision +
                         "&RejectTo=a%40far.test&CsrfToken=" + session.csrf,
                     session.cookie)
                    ->out;
            EXPECT_NE(answer.find("The file is no longer available."), std::string::npos)
                << name << " " << decision << answer;
        }
    }
    EXPECT_EQ(mvtest::readFile(listDir() + "/x.MSF"), "outside");
    EXPECT_EQ(mvtest::readFile(pending() + "/x.MSG"), "not a posting");
    EXPECT_EQ(mvtest::readFile(root.path() + "/target.MSF"), posting("target"));
    EXPECT_TRUE(exists(pending() + "/l.MSF"));
    EXPECT_EQ(namesIn(incoming()).size(), 0u);

    struct Form {
        std::string body, cookie, expected;
    } forms[] = {
        {"UniqueId=" + session.id + "&FileName=B1.MSF&Accept=Discard", session.cookie,
         "The form has expired.  Please open the page again."},
        {"UniqueId=" + session.id +
             "&FileName=B1.MSF&Accept=Discard&CsrfToken=" + std::string(session.csrf.size(), '0'),
         session.cookie, "The form has expired.  Please open the page again."},
        {"UniqueId=" + session.id + "&FileName=B1.MSF&Accept=Discard&CsrfToken=" + session.csrf, "",
         "Your session has expired.  Please re-logon"},
        {"UniqueId=" + session.id + "&FileName=B1.MSF&Accept=Discard&CsrfToken=" + session.csrf,
         "Moderate=" + std::string(32, 'a'), "Your session has expired.  Please re-logon"},
    };
    for (const Form& f : forms)
        EXPECT_NE(send("Mod3", f.body, f.cookie)->out.find(f.expected), std::string::npos)
            << f.body << " / " << f.cookie;
    EXPECT_TRUE(exists(pending() + "/B1.MSF"));
    // A Webkeeper cookie and id open nothing here.
    EXPECT_NE(send("ReStart&" + session.id, "", "Webkeeper=" + session.cookie.substr(9))
                  ->out.find("Your session has expired."),
              std::string::npos);
    // The session lived through all of it.
    EXPECT_NE(send("ReStart&" + session.id, "", session.cookie)->out.find("kept"),
              std::string::npos);
    // Every page carries the frame's security headers.
    auto page = send("ReStart&" + session.id, "", session.cookie);
    for (const char* header : {"Cache-Control: no-store", "X-Frame-Options: DENY",
                               "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer"})
        EXPECT_NE(page->headers.find(header), std::string::npos) << header;
}

// Values from the posting, the list and the file name are written escaped.
TEST_F(ModerationTest, OutsideValuesAreEscaped) {
    auto session = logOn();
    const std::string payload = "\"'><script>x()</script>";
    std::string name = "q\"'><img src=x>.MSF";
    ASSERT_TRUE(MvIsSafeComponent(name.c_str()));
    modtest::put(pending() + "/" + name, "From: " + payload + "\r\nSubject: " + payload +
                                             "\r\nDate: " + payload + "\r\n\r\n" + payload +
                                             "\r\n.\r\n");
    std::string listing = send("ReStart&" + session.id, "", session.cookie)->out;
    std::string review =
        send("Mod2&" + session.id + "&q%22%27%3E%3Cimg+src%3Dx%3E.MSF", "", session.cookie)->out;
    for (const std::string& page : {listing, review}) {
        EXPECT_EQ(page.find("<script>x()"), std::string::npos) << page;
        EXPECT_EQ(page.find("<img src=x>"), std::string::npos) << page;
        EXPECT_NE(page.find("&lt;script&gt;x()"), std::string::npos) << page;
    }
    EXPECT_NE(review.find("Reviewing a message"), std::string::npos) << review;
}

// A template in the list's folder wins over the shared one; the block
// between Pending_Begin and Pending_End repeats per posting.
TEST_F(ModerationTest, ListTemplateThenSharedThenBuiltIn) {
    auto session = logOn();
    modtest::put(pending() + "/B1.MSF", posting("one"));
    modtest::put(pending() + "/B2.MSF", posting("two"));
    modtest::put(spool() + "/lists/Pending.htm", "shared <!--Moderation#NumberOfMessages-->\r\n");
    EXPECT_NE(send("ReStart&" + session.id, "", session.cookie)->out.find("shared 2\n"),
              std::string::npos);
    modtest::put(listDir() + "/Pending.htm",
                 "<UL><!--Moderation#Pending_Begin-->\r\n<LI><!--Moderation#Pending_Subject "
                 "--></LI>\r\n<!--Moderation#Pending_End-->\r\n</UL>\r\n");
    EXPECT_EQ(send("ReStart&" + session.id, "", session.cookie)->out,
              "<UL>\n<LI>one</LI>\n\n<LI>two</LI>\n\n</UL>\n");
    // A link in place of a template is not followed.
    unlink((listDir() + "/Pending.htm").c_str());
    modtest::put(root.path() + "/elsewhere.htm", "elsewhere\n");
    ASSERT_EQ(
        symlink((root.path() + "/elsewhere.htm").c_str(), (listDir() + "/Pending.htm").c_str()), 0);
    EXPECT_EQ(send("ReStart&" + session.id, "", session.cookie)->out, "shared 2\n");
}

// A header without its end is read for 64 KiB only: a field beyond is not
// seen, and the posting is still listed.
TEST_F(ModerationTest, HeaderReadingStopsAfter64KiB) {
    std::string header = "From: early@far.test\r\n";
    while (header.size() < moderate::kMaxHeader)
        header += "X-Filler: " + std::string(60, 'x') + "\r\n";
    modtest::put(pending() + "/B1.MSF", header + "Subject: too late\r\n\r\nbody\r\n.\r\n");
    std::vector<moderate::PendingMessage> listed =
        moderate::ListPending(pending(), extension->IncomingFolder());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].From, "early@far.test");
    EXPECT_EQ(listed[0].Subject, "");
}

// What a kill leaves between the Reject steps: a listing finishes a claimed
// rejection once and drops a staged notice whose posting was never claimed.
TEST_F(ModerationTest, ListingFinishesClaimsAndDropsUnclaimedNotices) {
    std::string reject = pending() + "/" + moderate::kRejectFolder;
    modtest::put(pending() + "/B5.MSF", posting("still pending"));
    // Staged, never claimed.
    modtest::put(reject + "/B0000000010.MSG", "notice 10");
    modtest::put(reject + "/B0000000010.RCP", "rcp 10");
    // Claimed, nothing published.
    modtest::put(reject + "/B0000000011.MSG", "notice 11");
    modtest::put(reject + "/B0000000011.RCP", "rcp 11");
    modtest::put(reject + "/B0000000011.MSF", posting("claimed"));
    // Claimed, the message file already published.
    modtest::put(incoming() + "/B0000000012.MSG", "notice 12");
    modtest::put(reject + "/B0000000012.RCP", "rcp 12");
    modtest::put(reject + "/B0000000012.MSF", posting("claimed"));
    std::vector<moderate::PendingMessage> listed =
        moderate::ListPending(pending(), extension->IncomingFolder());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Subject, "still pending");
    EXPECT_TRUE(namesIn(reject).empty());
    EXPECT_EQ(namesIn(incoming()),
              (std::vector<std::string>{"B0000000011.MSG", "B0000000011.RCP", "B0000000012.MSG",
                                        "B0000000012.RCP"}));
    EXPECT_EQ(mvtest::readFile(incoming() + "/B0000000012.RCP"), "rcp 12");
}

TEST_F(ModerationTest, LogOffEndsOnlyItsOwnSession) {
    auto first = logOn();
    auto second = logOn();
    auto answer = send("LogOff&" + first.id, "", second.cookie);
    EXPECT_NE(answer->out.find("Your mail moderation session is over."), std::string::npos);
    EXPECT_EQ(answer->headers.find("Set-Cookie:"), std::string::npos);
    answer = send("LogOff&" + first.id, "", first.cookie);
    EXPECT_NE(answer->headers.find("Max-Age=0"), std::string::npos);
    EXPECT_NE(send("ReStart&" + first.id, "", first.cookie)->out.find("Your session has expired."),
              std::string::npos);
    EXPECT_NE(send("ReStart&" + second.id, "", second.cookie)->out.find("Pending messages"),
              std::string::npos);
    EXPECT_NE(send("")->out.find("Login page for mail list moderation process."),
              std::string::npos);
}

// A moderator taken off the list, or one whose log-on password changed, is
// done at his next request; a change that takes nothing from him does not.
TEST_F(ModerationTest, SessionsFollowTheModeratorsRights) {
    auto mod = logOn();
    auto ext = logOn("Roster=sales&Email=ext%40other.test&Password=list-pw");
    auto setList = [&](const char* name, const char* value) {
        MailingListHandle* list = OpenMailingList(extension->Server(), "sales", "main.test");
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(SetMailingListProperty(list, REG_SZ, name, value,
                                           static_cast<DWORD>(strlen(value) + 1)));
        CloseMailingList(list);
    };
    auto live = [&](const LoggedOn& l) {
        return send("ReStart&" + l.id, "", l.cookie)->out.find("Your session has expired.") ==
               std::string::npos;
    };
    setList("Moderator", "ext@other.test, MOD@Main.Test");
    EXPECT_TRUE(live(mod));
    EXPECT_TRUE(live(ext));
    // The list's password is ext's, not mod's (he logs on with his mailbox's).
    setList("Password", "new-list-pw");
    EXPECT_FALSE(live(ext));
    EXPECT_TRUE(live(mod));
    setList("Moderator", "ext@other.test");
    EXPECT_FALSE(live(mod));
}

// Spellings of one moderator and one list (letter case, a bare name for the
// default domain, names a synonym mask matches) are one account: guesses
// from an address share one penalty, log-ons one cap on sessions.
TEST_F(ModerationTest, SpellingsOfAModeratorAreOneAccount) {
    {
        webframe::OwnedDomain other(OpenDomain(extension->Server(), "other.test"));
        ASSERT_TRUE(other && CreateDomainSynonym(other.get(), "*.mask.test")) << GetLastError();
    }
    struct Case {
        const char* password;
        std::pair<const char*, const char*> spellings[4]; // Email, Roster
    } cases[] = {
        {"pw-mod",
         {{"MOD", "sales"},
          {"mod%40main.test", "Sales%40Main.Test"},
          {"Mod%40MAIN.test", "SALES"},
          {"mod", "sales%40main.test"}}},
        {"other-pw",
         {{"ext%40other.test", "sales%40a.mask.test"},
          {"EXT%40b.mask.test", "sales%40other.test"},
          {"ext%40Other.Test", "Sales%40c.MASK.test"},
          {"ext%40other.test", "sales%40other.test"}}},
    };
    auto post = [&](std::pair<const char*, const char*> spelling, const std::string& password) {
        auto fake = std::make_unique<webtest::FakeRequest>("Mod1");
        fake->variables["SCRIPT_NAME"] = "/mervane/moderate";
        fake->variables["REMOTE_ADDR"] = "192.0.2.9";
        fake->method = "POST";
        fake->contentType = "application/x-www-form-urlencoded";
        fake->body = std::string("Roster=") + spelling.second + "&Email=" + spelling.first +
                     "&Password=" + password;
        DWORD answer = extension->HandleRequest(fake->prepare());
        return std::make_pair(answer, std::move(fake));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spellings[0].first);
        std::vector<std::unique_ptr<webtest::FakeRequest>> held;
        for (int i = 0; i < 3; ++i) {
            auto [answer, fake] = post(c.spellings[i], "wrong");
            EXPECT_EQ(answer, WEB_STATUS_PENDING) << i;
            held.push_back(std::move(fake));
        }
        auto [answer, refused] = post(c.spellings[3], c.password);
        EXPECT_EQ(answer, WEB_STATUS_SUCCESS);
        EXPECT_NE(refused->out.find("Too many log-ons from your address"), std::string::npos)
            << refused->out;
        for (auto& fake : held)
            fake->waitDone();
    }
    const size_t cap = webframe::CWebSessionTable::kMaxPerAccount;
    for (size_t i = 0; i < cap + 2; ++i)
        logOn(i % 2 ? "Roster=sales&Email=MOD&Password=pw-mod"
                    : "Roster=Sales%40Main.Test&Email=mod%40main.test&Password=pw-mod");
    EXPECT_EQ(extension->Site().Sessions().Count(), cap);
}

// A moderator whose mailbox store cannot answer is told so, never that his
// password was wrong.
TEST_F(ModerationTest, LogOnSaysTheStoreCannotBeReached) {
    std::string file = odbctest::OdbcConfig::instance().addSqlite("ModAccounts");
    auto sql = [&](const char* statements) {
        ASSERT_EQ(0, odbctest::OdbcConfig::runSqlite(file, statements));
    };
    sql("CREATE TABLE Mailboxes (Mailbox text, FullName text, Password text, Domain text);"
        "INSERT INTO Mailboxes VALUES ('dbmod', 'D', 'dbpw', 'main.test');");
    std::string key = mvtest::productKey("DatabaseMailboxConfig");
    mvtest::setString(key, "DataSourceName", "ModAccounts");
    mvtest::setDword(key, "DatabaseType", 0);
    mvtest::setDword(key, "ConfigVersion", mvtest::readDword(key, "ConfigVersion") + 1);
    ASSERT_TRUE(CreateMailbox(extension->Server(), "dbmod", 2, nullptr)) << GetLastError();
    // The last key would tell the store to delete a database mailbox.
    mvtest::setString(mvtest::productKey("MailUsers\\dbmod"), "MbxAccessKeys", "11111110");
    MailingListHandle* list = OpenMailingList(extension->Server(), "sales", "main.test");
    ASSERT_NE(list, nullptr);
    const char moderator[] = "dbmod@main.test";
    EXPECT_TRUE(SetMailingListProperty(list, REG_SZ, "Moderator", moderator, sizeof moderator));
    CloseMailingList(list);
    const std::string form = "Roster=sales&Email=dbmod&Password=";
    EXPECT_NE(send("Mod1", form + "dbpw")->headers.find("Set-Cookie: Moderate="),
              std::string::npos);
    sql("DROP TABLE Mailboxes;");
    for (const char* password : {"dbpw", "wrong"}) {
        auto answer = send("Mod1", form + password);
        EXPECT_NE(answer->out.find(webframe::kStoreUnreachable), std::string::npos) << answer->out;
        EXPECT_EQ(answer->out.find("not accepted"), std::string::npos) << answer->out;
        EXPECT_EQ(answer->headers.find("Set-Cookie:"), std::string::npos);
    }
}

} // namespace
