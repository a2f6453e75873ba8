// ExpandMessage and the digest of a list, in process over Rosterplug2 lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/outbearer/lists/digest.h"
#include "services/outbearer/lists/tests/lists_fixture.h"
#include "services/outbearer/message_text.h"

using namespace outbearer;

namespace {

// Gives each test a list "sales" with two members. As the tests show, ExpandMessage returns 3 when
// the posting is done with, even if the list has no members, 1 when it was refused or aborted, and
// 0 when it must be kept for a later pass.
class Distribution : public listtest::ListsTest {
  protected:
    void SetUp() override {
        ListsTest::SetUp();
        createList("sales");
        addMembers("sales", {"alice@d.test", "carol@d.test"});
    }
    // ExpandMessage of the posting text in the sales directory.
    DWORD expand(const std::string& text, const char* list = "sales") {
        // The file name is fixed, so each call overwrites the posting before it. posting_ stays
        // set for tests that read the same file again, and the dead letter tests rely on the name
        // for the .TXT file.
        posting_ = lists() + "/" + list + "/B0000000001.MSG";
        put(posting_, text);
        ListContext* context = LoadListContext(Server, list, "");
        EXPECT_NE(nullptr, context);
        // 99 is a result no test expects, so a list that fails to load also fails the caller's own
        // check.
        if (context == nullptr)
            return 99;
        DWORD result = ExpandMessage(Server, context, posting_);
        FreeListContext(context);
        return result;
    }
    // The one message queued in incoming, and its recipient file.
    std::string queued(std::string* rcp = nullptr) {
        // Exactly one message may be waiting, so a test that expands more than once must empty
        // incoming in between. Otherwise this records a failure and returns "", leaving rcp
        // untouched.
        std::vector<std::string> names = ListFiles(incoming(), "MSG");
        EXPECT_EQ(1u, names.size());
        if (names.size() != 1)
            return "";
        if (rcp != nullptr)
            *rcp = mvtest::readFile(incoming() + "/" + WithExtension(names[0], "RCP"));
        return mvtest::readFile(incoming() + "/" + names[0]);
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        // The search goes on one character after the last hit, so overlapping matches count too.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    std::string posting_;
};

// The header is left open, without its blank line, so that tests can add fields. A test must
// supply "\r\n" itself before the body. Alice is both the author and a member.
const std::string kPosting = "From: Alice <alice@d.test>\r\nTo: sales@d.test\r\n"
                             "Subject: hello\r\n";

} // namespace

TEST_F(Distribution, ReplyToRules) {
    // Mode 0 leaves the posting's Reply-To fields alone, mode 1 adds the list's address only when
    // there is none, and mode 2 puts the list's address in place of all of them.
    struct Row {
        DWORD Mode;
        std::string ReplyTo;
        std::vector<std::string> Expected;
    } rows[] = {
        {0, "", {}},
        {0, "Reply-To: a@x.test\r\n", {"a@x.test"}},
        {1, "", {"sales@d.test"}},
        {1, "Reply-To: a@x.test\r\n", {"a@x.test"}},
        {1, "Reply-To: a@x.test\r\nReply-To: b@x.test\r\n", {"a@x.test", "b@x.test"}},
        {2, "", {"sales@d.test"}},
        {2, "Reply-To: a@x.test\r\nReply-To: b@x.test\r\n", {"sales@d.test"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.Mode) + " " + r.ReplyTo);
        setDword("sales", "ReplyToList", r.Mode);
        ASSERT_EQ(3u, expand(kPosting + r.ReplyTo + "\r\nbody\r\n.\r\n"));
        std::string text = queued();
        std::vector<std::string> found;
        for (size_t at = text.find("\r\nReply-To: ");
             at != std::string::npos && at < text.find("\r\n\r\n");
             at = text.find("\r\nReply-To: ", at + 1))
            found.push_back(text.substr(at + 12, text.find("\r\n", at + 2) - at - 12));
        EXPECT_EQ(r.Expected, found);
        for (const std::string& name : obtest::listDir(incoming()))
            ::unlink((incoming() + "/" + name).c_str());
    }
}

TEST_F(Distribution, DigestListRepliesGoToTheMainList) {
    createList("sales-digest");
    addMembers("sales-digest", {"dave@d.test"});
    // Mode 2 would normally name the list itself. For a digest list the address is that of the
    // list without "-digest", so answers reach the main list and not the digest.
    setDword("sales-digest", "ReplyToList", 2);
    ASSERT_EQ(3u, expand(kPosting + "\r\nbody\r\n.\r\n", "sales-digest"));
    EXPECT_NE(std::string::npos, queued().find("\r\nReply-To: sales@d.test\r\n"));
}

TEST_F(Distribution, SenderReturnPathAndRecipients) {
    setString("sales", "BouncesTo", "owner@d.test");
    ASSERT_EQ(3u,
              expand(kPosting + "Sender: one@x.test\r\nSender: two@x.test\r\n\r\nbody\r\n.\r\n"));
    std::string rcp;
    std::string text = queued(&rcp);
    // The + 2 keeps the line end of the last field, so that patterns ending in "\r\n" can match
    // there too.
    std::string header = text.substr(0, text.find("\r\n\r\n") + 2);
    // Both Sender fields are kept under another name, which leaves the list's own request address
    // as the single Sender. The loop check reads these renamed fields as well.
    EXPECT_EQ(1, count(header, "Original-sender: one@x.test\r\n"));
    EXPECT_EQ(1, count(header, "Original-sender: two@x.test\r\n"));
    EXPECT_EQ(1, count(header, "\r\nSender: "));
    EXPECT_NE(std::string::npos, header.find("\r\nSender: sales-request@d.test\r\n"));
    // The posting has neither a Date nor a Message-Id, and distribution must not make them up.
    EXPECT_EQ(std::string::npos, header.find("\r\nDate: ")) << "no new Date";
    EXPECT_EQ(0, count(header, "Message-Id:"));
    EXPECT_NE(std::string::npos, rcp.find("Return-path: owner@d.test\r\n")) << rcp;
    EXPECT_EQ(2, count(rcp, "Recipient: "));
    EXPECT_TRUE(text.ends_with("\r\nbody\r\n.\r\n")) << text;

    // BounceAction 1: bounces go to the author.
    ::unlink((incoming() + "/" + ListFiles(incoming(), "MSG")[0]).c_str());
    for (const std::string& name : ListFiles(incoming(), "RCP"))
        ::unlink((incoming() + "/" + name).c_str());
    // BouncesTo is still set to the owner from above, so this also shows that BounceAction 1 takes
    // precedence over it.
    setDword("sales", "BounceAction", 1);
    ASSERT_EQ(3u, expand(kPosting + "\r\nbody\r\n.\r\n"));
    queued(&rcp);
    EXPECT_NE(std::string::npos, rcp.find("Return-path: alice@d.test\r\n")) << rcp;
}

TEST_F(Distribution, HeaderAndFooterOnlyForPlainText) {
    setString("sales", "MessageHeaderDirectives", "-- header --");
    // The setting has a bare "\n" and a line starting with a dot. In the message the line ends
    // must become CRLF, the dot must be doubled, and the footer must come before the closing "."
    // line, or the message would end too early.
    setString("sales", "MessageFooterDirectives", "-- footer --\n.dot");
    // A posting without Content-Type counts as plain text, and the type is compared without regard
    // to case. In a multipart message, text added around the body would fall outside the parts, so
    // that body must pass unchanged.
    struct Row {
        const char* ContentType;
        bool Texts;
    } rows[] = {{"", true},
                {"Content-Type: TEXT/PLAIN; charset=x\r\n", true},
                {"Content-Type: multipart/mixed; boundary=b\r\n", false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ContentType);
        ASSERT_EQ(3u, expand(kPosting + r.ContentType + "\r\nbody\r\n..line\r\n.\r\n"));
        std::string text = queued();
        std::string body = text.substr(text.find("\r\n\r\n") + 4);
        EXPECT_EQ(r.Texts ? "-- header --\r\nbody\r\n..line\r\n-- footer --\r\n..dot\r\n.\r\n"
                          : "body\r\n..line\r\n.\r\n",
                  body);
        for (const std::string& name : obtest::listDir(incoming()))
            ::unlink((incoming() + "/" + name).c_str());
    }
}

TEST_F(Distribution, LoopsAndHeaderlessPostingsGoToTheDeadLetters) {
    // The list knows its own request address in any letter case, inside angle brackets, and in a
    // second Original-sender field. That last case matters when another list has passed the
    // message on and renamed the Sender.
    struct Row {
        std::string Text;
        const char* Reason;
    } rows[] = {
        {kPosting + "Sender: SALES-request@d.test\r\n\r\nbody\r\n.\r\n",
         "Mail loop detected when processing mailing list"},
        {kPosting + "Original-sender: x@y.test\r\nOriginal-sender: <sales-request@d.test>\r\n\r\n"
                    "body\r\n.\r\n",
         "Mail loop detected when processing mailing list"},
        {"\r\nno header\r\n.\r\n", "Posting has no header"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Reason);
        EXPECT_EQ(1u, expand(r.Text));
        EXPECT_TRUE(obtest::listDir(incoming()).empty());
        // The reason is stored beside the dead letter under the posting's base name, with the
        // extension TXT.
        std::string reason = mvtest::readFile(dead() + "/B0000000001.TXT");
        EXPECT_NE(std::string::npos, reason.find(r.Reason)) << reason;
        for (const std::string& name : obtest::listDir(dead()))
            ::unlink((dead() + "/" + name).c_str());
    }
}

TEST_F(Distribution, AbortSendsTheNotice) {
    // The condition is met, so the script jumps over ADD to the label and reaches ABORT with an
    // address. The result is 1: the members get nothing and the only message queued is the notice
    // to the owner.
    setString("sales", "HeaderScript",
              "IFCONTAINS Subject: hello GOTO stop\nADD X-A: 1\n:stop\n"
              "ABORT owner@d.test\n");
    ASSERT_EQ(1u, expand(kPosting + "\r\nthe posting\r\n.\r\n"));
    std::string rcp;
    std::string text = queued(&rcp);
    EXPECT_NE(std::string::npos, rcp.find("Recipient: owner@d.test\r\n"));
    // Python's mail parser reads the notice, so the test checks what another mail reader would see
    // and not just the bytes.
    std::string script = "import email,sys\n"
                         "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
                         "print(m['Subject']);print(m['To']);print(m['From'])\n"
                         "print(m['Auto-Submitted']);print(m.get_payload())\n";
    std::string out, err;
    std::string path = incoming() + "/" + ListFiles(incoming(), "MSG")[0];
    ASSERT_EQ(0, mvtest::runProgram({"/usr/bin/python3", "-c", script, path}, &out, &err)) << err;
    EXPECT_NE(std::string::npos, out.find("Aborted mail list message\nowner@d.test\n"
                                          "sales-request@d.test\nauto-replied\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("has not been delivered to the sales mail list")) << out;
    EXPECT_NE(std::string::npos, out.find("Subject: hello")) << out;
    EXPECT_NE(std::string::npos, out.find("the posting")) << out;

    // A big posting comes back bounded.
    for (const std::string& name : obtest::listDir(incoming()))
        ::unlink((incoming() + "/" + name).c_str());
    std::string big;
    while (big.size() < 1024 * 1024)
        big += std::string(70, 'b') + "\r\n";
    ASSERT_EQ(1u, expand(kPosting + "\r\n" + big + ".\r\n"));
    text = queued();
    // The allowance of 4096 bytes is for the notice's own header and wording around the copied
    // part.
    EXPECT_LT(text.size(), kMaxCopiedMessageBytes + 4096);
    // Even when the copy is cut short, the notice must still finish with the "." line that ends a
    // message.
    EXPECT_TRUE(text.ends_with("\r\n[The rest of the message is left out: a copy holds at most "
                               "262144 bytes.]\r\n.\r\n"))
        << text.substr(text.size() - std::min<size_t>(text.size(), 300));

    // ABORT without an address: nobody to tell, the posting is dropped.
    for (const std::string& name : obtest::listDir(incoming()))
        ::unlink((incoming() + "/" + name).c_str());
    setString("sales", "HeaderScript", "ADD X-A: 1\nABORT");
    EXPECT_EQ(1u, expand(kPosting + "\r\nthe posting\r\n.\r\n"));
    EXPECT_TRUE(obtest::listDir(incoming()).empty());
}

TEST_F(Distribution, ScriptEditsAndTheJumpLimit) {
    // %v stands for the field's old value, so "hello" becomes "[sales] hello". The unknown command
    // FROB does not stop the script or the posting; it is reported in a header field of the
    // distributed message.
    setString("sales", "HeaderScript", "REWRITE Subject: AS [sales] %v\nFROB\n");
    ASSERT_EQ(3u, expand(kPosting + "\r\nbody\r\n.\r\n"));
    std::string text = queued();
    EXPECT_NE(std::string::npos, text.find("\r\nSubject: [sales] hello\r\n"));
    EXPECT_NE(std::string::npos, text.find("\r\nX-Invalid-header-command: FROB\r\n"));
    for (const std::string& name : obtest::listDir(incoming()))
        ::unlink((incoming() + "/" + name).c_str());

    setDword("sales", "Trusted", 1);
    // This script jumps back to its own start for as long as there is a Subject, so it would run
    // forever without the limit of 1000 jumps. The posting is still distributed, and the log tells
    // why the script ended. Its lines end in CRLF, which must work as well as the bare "\n" above.
    setString("sales", "HeaderScript", ":top\r\nIFPRESENT Subject: GOTO top\r\n");
    ASSERT_EQ(3u, expand(kPosting + "\r\nbody\r\n.\r\n"));
    queued();
    EXPECT_NE(std::string::npos, errorLogs().find("list sales was ended after 1000 jumps"))
        << errorLogs();
}

TEST_F(Distribution, BusyOrEmptyMemberStore) {
    // A member file held by another process (past the wait for its turn)
    // keeps the posting for a later pass.
    mvtest::setDword(mvtest::productKey(), "MemberFileLockWait", 100);
    const std::string holder = mvtest::buildDir() + "/tests/rosterplug2_holder";
    int in[2], out[2];
    ASSERT_EQ(0, pipe(in));
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child must give up its copy of the write end. Otherwise its standard input would
        // stay open after the parent closes its own end, and no end of file would arrive.
        close(in[1]);
        close(out[0]);
        execl(holder.c_str(), holder.c_str(), "sales", "", "hold", nullptr);
        // Reached only if the program could not be started. _exit() leaves at once, so the child
        // does not go on running the tests or the parent's exit handlers.
        _exit(127);
    }
    close(in[0]);
    // With the parent's copy closed, the read below returns 0 if the holder dies early, instead of
    // blocking for good.
    close(out[1]);
    char ready[8] = "";
    // Waits for the holder's first output, so that the posting is not expanded before the member
    // file is held.
    ASSERT_GT(read(out[0], ready, sizeof ready), 0);
    EXPECT_EQ(0u, expand(kPosting + "\r\nbody\r\n.\r\n"));
    EXPECT_TRUE(obtest::listDir(incoming()).empty());
    // End of file on its standard input lets the holder finish. Only after waitpid() is the member
    // file sure to be free for the second attempt.
    close(in[1]);
    close(out[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(3u, expand(kPosting + "\r\nbody\r\n.\r\n"));
    EXPECT_EQ(1u, ListFiles(incoming(), "RCP").size());

    createList("quiet");
    // A list without members is done with the posting at once. The single recipient file counted
    // next is the one left from the expansion above.
    EXPECT_EQ(3u, expand(kPosting + "\r\nbody\r\n.\r\n", "quiet"));
    EXPECT_EQ(1u, ListFiles(incoming(), "RCP").size()) << "nothing queued for nobody";
}

TEST_F(Distribution, DigestCollectedAndSent) {
    createList("sales-digest");
    addMembers("sales-digest", {"dave@d.test"});
    setString("sales-digest", "DigestFrequency", "1D");
    ASSERT_EQ(3u, expand(kPosting + "\r\nfirst body\r\n.\r\n"));
    ListContext* sales = LoadListContext(Server, "sales", "");
    ASSERT_NE(nullptr, sales);
    // The context is that of "sales", but the entries go to the directory of "sales-digest". The
    // same posting added twice gets two numbers, 1 and 2.
    AppendToDigest(sales, posting_);
    AppendToDigest(sales, posting_);
    FreeListContext(sales);

    std::string dir = lists() + "/sales-digest";
    std::string digest = mvtest::readFile(dir + "/digest.txt");
    EXPECT_NE(std::string::npos, digest.find("| Message 1 "));
    EXPECT_NE(std::string::npos, digest.find("| Message 2 "));
    // Loaded after both entries were added, so the count of 2 comes from what is stored on disk
    // and not from the earlier context.
    ListContext* context = LoadListContext(Server, "sales-digest", "");
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(2u, context->DigestMessageNo);
    EXPECT_FALSE(IsDigestDue(context));
    // Two days back is past the end of a one-day period at any time of day, so the result does not
    // depend on when the test runs.
    ASSERT_TRUE(WriteDigestStart(dir, time(nullptr) - 2 * 86400));
    EXPECT_TRUE(IsDigestDue(context));
    CreateDigestMessage(context);
    FreeListContext(context);

    std::vector<std::string> made = ListFiles(dir, "MSF");
    ASSERT_EQ(1u, made.size());
    std::string message = mvtest::readFile(dir + "/" + made[0]);
    EXPECT_NE(std::string::npos, message.find("\r\nSubject: Digest from ")) << message;
    EXPECT_NE(std::string::npos, message.find("To: sales-digest@d.test")) << message;
    EXPECT_NE(std::string::npos, message.find("Subject: hello\r\nFrom:    Alice")) << message;
    // The entry ends with its own blank line, and the digest body then adds another line end and
    // the closing dot.
    EXPECT_TRUE(message.ends_with("first body\r\n\r\n\r\n.\r\n")) << message;
    EXPECT_TRUE(ListFiles(dir, "TMP").empty());
    EXPECT_EQ("", mvtest::readFile(dir + "/digest.txt"));
    context = LoadListContext(Server, "sales-digest", "");
    // A newly loaded context shows that the numbering was reset on disk, so the next digest starts
    // again at message 1.
    EXPECT_EQ(0u, context->DigestMessageNo);
    FreeListContext(context);
}

// A NUL in a header line ends neither that line nor the header: every reader
// of header lines (auto-reply fields and marks, the list's checks, the
// distributed header, the digest) sees the body as body.
TEST_F(Distribution, NulHeaderLinesKeepTheirLineEnds) {
    // Built by length, because a NUL inside a string literal would end the text there when it is
    // turned into a std::string.
    const std::string nul(1, '\0');
    // The body looks like header fields on purpose. A reader that runs past the blank line, or
    // misses it, would pick up the "evil" address and fail the checks below.
    const std::string body = "Reply-To: body@evil.test\r\nBcc: body@evil.test\r\n.\r\n";
    struct Row {
        const char* Name;
        std::string Text;
        bool AutoSubmitted;
    } rows[] = {
        {"NUL in the last header line", kPosting + "X-Odd: a" + nul + "b\r\n\r\n" + body, false},
        {"NUL before Auto-Submitted",
         kPosting + "X-Odd: " + nul + "\r\nAuto-Submitted: auto-generated\r\n\r\n" + body, true},
        {"NUL alone on a line", kPosting + nul + "\r\n\r\n" + body, false},
        {"NUL at a line start", kPosting + nul + "X-Odd: a\r\n\r\n" + body, false},
    };
    createList("sales-digest");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        ASSERT_EQ(3u, expand(r.Text));

        HeaderFields fields;
        ASSERT_TRUE(ReadMessageHeaderFields(posting_, &fields));
        // The value is read only if the check fails, and in that case there is one, so an empty
        // optional is not dereferenced.
        EXPECT_FALSE(fields.ReplyTo.has_value()) << *fields.ReplyTo;
        // A NUL opening a line reads as a blank: the line continues the field
        // above, as any reader of the distributed copy will take it.
        EXPECT_TRUE(fields.Subject.value_or("?").starts_with("hello\n"));
        AutomaticMarks marks;
        ASSERT_TRUE(ReadAutomaticMarks(posting_, &marks));
        // In the second row the mark comes after the NUL line, so a reader that stopped at the NUL
        // would miss it and take the posting for one written by a person.
        EXPECT_EQ(r.AutoSubmitted, marks.AutoSubmitted);
        std::vector<HeaderField> checked;
        ASSERT_TRUE(ReadMessageHeader(posting_, &checked));
        EXPECT_EQ(nullptr, FindHeaderField(checked, "Bcc"));
        EXPECT_EQ(nullptr, FindHeaderField(checked, "Reply-To"));

        std::string text = queued();
        size_t end = text.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end) << text;
        EXPECT_EQ(std::string::npos, text.find('\0')) << "a NUL would cut the header short";
        EXPECT_EQ(std::string::npos, text.substr(0, end).find("evil")) << text;
        EXPECT_TRUE(text.ends_with("\r\n\r\n" + body)) << text;
        for (const std::string& name : obtest::listDir(incoming()))
            ::unlink((incoming() + "/" + name).c_str());

        ListContext* sales = LoadListContext(Server, "sales", "");
        ASSERT_NE(nullptr, sales);
        AppendToDigest(sales, posting_);
        FreeListContext(sales);
        std::string digest = mvtest::readFile(lists() + "/sales-digest/digest.txt");
        // The blank line must come directly before the body, so none of the body was taken into
        // the entry's header. The posting's "." line is replaced by the blank line that ends the
        // entry.
        EXPECT_TRUE(digest.ends_with("\r\n\r\nReply-To: body@evil.test\r\nBcc: body@evil.test\r\n"
                                     "\r\n"))
            << digest;
        ::unlink((lists() + "/sales-digest/digest.txt").c_str());
    }
}
