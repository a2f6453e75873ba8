// Header list operations and the header script language.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "services/outbearer/lists/header_list.h"
#include "services/outbearer/lists/header_script.h"

using namespace outbearer;

namespace {

// A stream over the text (binary, as the list server opens postings).
struct Stream {
    explicit Stream(const std::string& text) {
        // tmpfile opens in binary update mode, so CRLF pairs arrive unchanged, and the file
        // disappears when it is closed.
        file = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), file);
        std::rewind(file);
    }
    ~Stream() { std::fclose(file); }
    // Reads on from wherever the last reader stopped, which shows how much of the stream that
    // reader consumed.
    std::string rest() {
        std::string out;
        // c is an int so that a 0xFF byte is not mistaken for EOF.
        for (int c; (c = std::getc(file)) != EOF;)
            out += static_cast<char>(c);
        return out;
    }
    FILE* file;
};

// Uses EXPECT_TRUE because ASSERT_ cannot be used in a function that returns a value.
HeaderList load(const std::string& text) {
    Stream s(text);
    HeaderList list;
    EXPECT_TRUE(LoadMessageHeaders(s.file, &list));
    return list;
}

struct ScriptRun {
    std::string Text;
    bool Aborted = false;
    std::string Address;
    HeaderScriptEnd End = HeaderScriptEnd::Finished;
};

// Loads fresh headers, lets the script edit that list in place and returns what is left as text,
// so runs share nothing. The fixed time lies in September 2001, which is why tests of %d look for
// that year.
ScriptRun run(const std::string& headers, const std::string& script, bool trusted = false) {
    HeaderList list = load(headers);
    ScriptRun r;
    char address[2048];
    r.End = HeaderScriptInterpreter(list, script, trusted, &r.Aborted, address, sizeof address,
                                    1000000000);
    // address is not initialised above, so this read relies on the interpreter storing a
    // terminated string even when no ABORT is met.
    r.Address = address;
    r.Text = HeaderListToText(list);
    return r;
}

// Four fields, the first one folded. The body starts with a blank, so it would pass for a
// continuation of Reply-To if the empty line did not end the headers.
const char* kPosting = "Received: from a\r\n"
                       "\tby b\r\n"
                       "From: Alice <alice@d.test>\r\n"
                       "Subject: hello [spam]\r\n"
                       "Reply-To: x@d.test\r\n"
                       "\r\n"
                       " body starts with a blank\r\n"
                       ".\r\n";

} // namespace

TEST(HeaderList, LoadJoinsContinuationsAndStopsAtTheBody) {
    Stream s(kPosting);
    HeaderList list;
    ASSERT_TRUE(LoadMessageHeaders(s.file, &list));
    ASSERT_EQ(4u, list.size());
    // Entries are held with bare LF line ends, the fold included; HeaderListToText puts the CRLFs
    // back.
    EXPECT_EQ("Received: from a\n\tby b\n", list[0].Text);
    // Loading consumes the empty line and nothing after it, so the caller can go on to read the
    // body from the same stream.
    EXPECT_EQ(" body starts with a blank\r\n.\r\n", s.rest());
    EXPECT_EQ("Received: from a\r\n\tby b\r\nFrom: Alice <alice@d.test>\r\n"
              "Subject: hello [spam]\r\nReply-To: x@d.test\r\n",
              HeaderListToText(list));

    // An empty first line means there are no headers, whatever the body looks like.
    EXPECT_TRUE(load("\r\nSubject: in the body\r\n").empty());
    EXPECT_TRUE(load("").empty());
    // A last line cut off by the end of the file still counts as a field and gains its line end on
    // output.
    HeaderList unended = load("Subject: no end");
    ASSERT_EQ(1u, unended.size());
    EXPECT_EQ("Subject: no end\r\n", HeaderListToText(unended));
}

TEST(HeaderList, FindValueAndMatchRules) {
    HeaderList list = load(kPosting);
    // Names match in any case, and the number is the occurrence wanted, counted from 1.
    EXPECT_NE(nullptr, FindHeader(list, "subject:", 1));
    EXPECT_EQ(nullptr, FindHeader(list, "Subject:", 2));
    EXPECT_EQ(nullptr, FindHeader(list, "Subj", 1)); // next character is not white space
    // The colon belongs to the name: without it the next character is ":" and not white space, so
    // nothing matches.
    EXPECT_EQ(nullptr, FindHeader(list, "Received", 1));
    // The raw value keeps its LF; the trimmed form drops it and gives "" for an absent field.
    EXPECT_EQ("hello [spam]\n", std::string(*GetHeaderValue(list, "Subject:", 1)));
    EXPECT_EQ("Alice <alice@d.test>", TrimmedHeaderValue(list, "From:", 1));
    EXPECT_EQ("", TrimmedHeaderValue(list, "Cc:", 1));
}

TEST(HeaderList, TemplateExpansion) {
    struct Row {
        const char* Template;
        const char* Value;
        const char* Expected;
    } rows[] = {
        {"X-A: %v", "old", "X-A: old\n"},
        {"X-A: 100%%\n", "", "X-A: 100%\n"},
        {"X-A: %q%v%", "v", "X-A: v\n"},
        {"", "", "\n"},
        {"Original-sender: %v\n", "s@d", "Original-sender: s@d\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Template);
        // %v is the value and %% a percent sign, while an unknown %q or a lone % at the end yields
        // nothing. An LF is added only if the template lacks one, so "X-A: %q%v%" with "v" becomes
        // "X-A: v\n".
        EXPECT_EQ(r.Expected, ExpandHeaderTemplate(r.Template, r.Value, 1000000000));
    }
    std::string dated = ExpandHeaderTemplate("X-Date: %d", "", 1000000000);
    EXPECT_NE(std::string::npos, dated.find("2001")) << dated;
}

TEST(HeaderList, EditOperations) {
    HeaderList list = load("Sender: a@d\r\nSubject: Re: SPAM x spam\r\nSender: b@d\r\nNoColon\r\n");
    // Done twice because the list holds two Sender: fields; both keep their places when renamed.
    RewriteHeader(list, "Sender:", "Original-sender: %v\n");
    RewriteHeader(list, "Sender:", "Original-sender: %v\n");
    // A template that names no field replaces only the value, so "Subject:" stays in front.
    RewriteHeader(list, "Subject:", "[list] %v");
    // The search text loses its line end and matches in any case. Both "SPAM" and "spam" go but
    // the blanks around them stay, which leaves "Re:  x ".
    CleanHeaderValue(list, "Subject:", "spam\r\n");
    // A line without a colon counts as a name with an empty value, and the rewrite supplies the
    // colon.
    RewriteHeader(list, "NoColon", "[x] %v");
    AppendHeader(list, "Reply-To:", "l@d");
    EXPECT_EQ("Original-sender: a@d\r\nSubject: [list] Re:  x \r\nOriginal-sender: b@d\r\n"
              "NoColon: [x] \r\nReply-To: l@d\r\n",
              HeaderListToText(list));
    // Takes out every field of that name, in any case: two of the five entries go.
    RemoveHeaders(list, "original-sender:");
    EXPECT_EQ(3u, list.size());
}

TEST(HeaderScript, ParsingTakesArgumentsAcrossLines) {
    // Arguments may stand on the following line, as ABORT's address and REWRITE's AS do here. A
    // word that ends its line keeps the LF, and CRLF is read as LF.
    HeaderScript s = ParseHeaderScript("ABORT\nfrom@next.line\n  :Top  \r\nREWRITE Subject:\n"
                                       "AS [x] %v\nfoo bar\n");
    ASSERT_EQ(4u, s.size());
    EXPECT_EQ(ScriptAbort, s[0].Type);
    EXPECT_EQ("from@next.line\n", *s[0].Args[0]);
    EXPECT_EQ(ScriptLabel, s[1].Type);
    EXPECT_EQ("Top  \n", *s[1].Args[0]);
    EXPECT_EQ(ScriptRewrite, s[2].Type);
    EXPECT_EQ("Subject:\n", *s[2].Args[0]);
    EXPECT_EQ("AS", *s[2].Args[1]);
    EXPECT_EQ(ScriptInvalid, s[3].Type);
    // An unknown command keeps its whole line as the first argument, so that the interpreter can
    // quote it in a header.
    EXPECT_EQ("foo bar\n", *s[3].Args[0]);
    EXPECT_FALSE(s[3].Args[1]);
    EXPECT_FALSE(FindScriptLabel(s, 0, ""));
    // Labels compare in any case but with trailing blanks and LF included; the result is the
    // command's index in the script.
    EXPECT_EQ(1u, FindScriptLabel(s, 0, "top  \n"));
}

TEST(HeaderScript, EdgeCases) {
    const std::string h = "Received: x\r\nSubject: Hello [spam]\r\n\r\n";
    // The rows pin down rules that are easy to break: IFCONTAINS respects case while CLEANFROM
    // ignores it, REMOVE needs the colon, and a bad command adds an X-Invalid-header-command field
    // instead of stopping the script. A backward jump is followed only in a trusted script;
    // elsewhere it ends the run.
    struct Row {
        const char* Name;
        std::string Script;
        bool Trusted;
        std::string Expected; // header text after the run
    } rows[] = {
        {"remove without colon", "REMOVE Received\n", false,
         "Received: x\r\nSubject: Hello [spam]\r\n"},
        {"remove with colon", "REMOVE Received:  \n", false, "Subject: Hello [spam]\r\n"},
        {"rewrite as value", "REWRITE Subject: AS [list] %v", false,
         "Received: x\r\nSubject: [list] Hello [spam]\r\n"},
        {"rewrite needs AS", "REWRITE Subject: TO [list] %v", false, h.substr(0, h.size() - 2)},
        {"ifcontains matches case", "IFCONTAINS Subject: [spam] GOTO drop\nADD X-Kept: 1\n:drop\n",
         false, "Received: x\r\nSubject: Hello [spam]\r\n"},
        {"ifcontains other case", "IFCONTAINS Subject: [SPAM] GOTO drop\nADD X-Kept: 1\n:drop\n",
         false, "Received: x\r\nSubject: Hello [spam]\r\nX-Kept: 1\r\n"},
        {"ifabsent", "IFABSENT X-Nope: GOTO end\nADD X-Skipped: 1\n:END\nADD X-After: 1\n", false,
         "Received: x\r\nSubject: Hello [spam]\r\nX-After: 1\r\n"},
        {"last label without LF never matches", "IFPRESENT Subject: GOTO end\nADD X-Run: 1\n:end",
         false, "Received: x\r\nSubject: Hello [spam]\r\n"},
        {"cleanfrom", "CLEANFROM Subject: [SPAM]\n", false, "Received: x\r\nSubject: Hello \r\n"},
        {"invalid and comment", "; a comment\nFROB the header\nADD no field name\n", false,
         "Received: x\r\nSubject: Hello [spam]\r\nX-Invalid-header-command: FROB the header\r\n"
         "X-Invalid-header-command: ADD no field name\r\n"},
        {"untrusted backward jump ends",
         ":top\nADD X-Once: 1\nIFPRESENT Subject: GOTO top\nADD X-Never: 1\n", false,
         "Received: x\r\nSubject: Hello [spam]\r\nX-Once: 1\r\n"},
        {"trusted jump repeats",
         ":top\nIFPRESENT X-Loop3: GOTO out\nIFPRESENT X-Loop2: GOTO three\n"
         "IFPRESENT X-Loop1: GOTO two\nADD X-Loop1: 1\nIFPRESENT Subject: GOTO top\n"
         ":two\nADD X-Loop2: 1\nIFPRESENT Subject: GOTO top\n:three\nADD X-Loop3: 1\n"
         "IFPRESENT Subject: GOTO top\n:out\n",
         true,
         "Received: x\r\nSubject: Hello [spam]\r\nX-Loop1: 1\r\nX-Loop2: 1\r\nX-Loop3: 1\r\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        ScriptRun out = run(h, r.Script, r.Trusted);
        EXPECT_FALSE(out.Aborted);
        // An untrusted backward jump and an invalid command also count as a normal finish.
        EXPECT_EQ(HeaderScriptEnd::Finished, out.End);
        EXPECT_EQ(r.Expected, out.Text);
    }
    ScriptRun dated = run(h, "ADD X-Date: %d\n");
    EXPECT_NE(std::string::npos, dated.Text.find("X-Date: ")) << dated.Text;
    EXPECT_NE(std::string::npos, dated.Text.find(" 2001 ")) << dated.Text;
}

TEST(HeaderScript, AbortTakesItsAddress) {
    // The address may follow ABORT on its line or stand on the next one. Blanks and line ends
    // around it are dropped, and with none given it is empty.
    struct Row {
        const char* Script;
        const char* Address;
    } rows[] = {
        {"ADD X-A: 1\nABORT", ""},
        {"ABORT\nowner@d.test  \nADD X-A: 1\n", "owner@d.test"},
        {"ABORT  postmaster@d.test\r\n", "postmaster@d.test"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Script);
        ScriptRun out = run("Subject: s\r\n\r\n", r.Script);
        EXPECT_TRUE(out.Aborted);
        EXPECT_EQ(HeaderScriptEnd::Aborted, out.End);
        EXPECT_EQ(r.Address, out.Address);
        EXPECT_EQ(std::string::npos, out.Text.find("X-A: 1\r\n", 20));
    }
    HeaderList list;
    bool aborted = true;
    char small[6];
    HeaderScriptInterpreter(list, "ABORT someone@d.test\n", false, &aborted, small, sizeof small);
    EXPECT_STREQ("someo", small);
}

TEST(HeaderScript, TrustedCycleEndsAtTheJumpLimit) {
    // The first script only loops, while the second also adds a field on each pass, so the limit
    // has to bound the list's growth as well as the time.
    for (const char* script :
         {":top\nIFPRESENT Subject: GOTO top\n", ":top\nADD X-More: 1\n"
                                                 "IFPRESENT Subject: GOTO top\n"}) {
        SCOPED_TRACE(script);
        HeaderList list = load("Subject: s\r\n\r\n");
        bool aborted = false;
        char address[16];
        EXPECT_EQ(HeaderScriptEnd::JumpLimit,
                  HeaderScriptInterpreter(list, script, true, &aborted, address, sizeof address));
        // Running into the jump limit is reported through the return value alone, not as an ABORT.
        EXPECT_FALSE(aborted);
        // One field was loaded, and the loop body runs once before the first jump and once after
        // each jump allowed, hence 1 + kMaxScriptJumps + 1.
        EXPECT_LE(list.size(), 1u + kMaxScriptJumps + 1);
    }
}
