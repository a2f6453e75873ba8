// The request reader: assembly with literals and limits, tags, commands and arguments.
#include <algorithm>

#include <gtest/gtest.h>

#include "services/foldergate/request_reader.h"

namespace {

using namespace foldergate;

// Feeds the bytes in pieces of `chunk` and writes down what the reader asks:
// "+" a continuation, "R<request>", "X<refusal>", "Z<refusal>" (then close).
std::vector<std::string> run(const std::string& bytes, size_t chunk, bool authenticated = false) {
    // One reader serves the whole call, so anything a refused or finished request leaves behind in
    // it shows up in the entries that follow.
    RequestAssembler reader;
    reader.SetAuthenticated(authenticated);
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        ReadStep step = reader.Next();
        if (step == ReadStep::NeedMore) {
            // The input is used up and the reader still wants more, so an unfinished request
            // leaves no entry of its own: "a STATUS {65536}" after login yields just "+".
            if (at >= bytes.size())
                return out;
            size_t n = std::min(chunk, bytes.size() - at);
            // Bytes are fed only after NeedMore, so a piece that holds several requests is drained
            // step by step before the next one arrives.
            reader.Feed(bytes.data() + at, n);
            at += n;
            continue;
        }
        // The offer is answered before Next() is called again. It is then written as "+" like a
        // plain continuation, so the tables do not tell the two steps apart.
        if (step == ReadStep::LiteralOffer)
            reader.AcceptLiteral(nullptr); // dropped as it arrives
        if (step == ReadStep::Continuation || step == ReadStep::LiteralOffer)
            out.push_back("+");
        else if (step == ReadStep::Request)
            out.push_back("R" + reader.Take());
        else if (step == ReadStep::Refused)
            out.push_back("X" + reader.Refusal());
        else {
            // Any step not named above lands here and ends the run even if input is left, so a
            // table can expect nothing after a "Z" entry.
            out.push_back("Z" + reader.Refusal());
            return out;
        }
    }
}

TEST(Assembly, LiteralsPipelinesAndRefusalsAtEveryChunkSize) {
    // A client that waits for "+" never sends a refused literal, so "b NOOP" may follow the
    // refused line at once. With {5+} it sends "hello" unasked; those five bytes, and the "abc"
    // announced by {3+} behind them, have to be skipped before "b NOOP" is read.
    struct Case {
        const char* Name;
        std::string Input;
        // A request comes out with its literal markers and bytes but without its final line end.
        // In "two literals", {3} takes "bob", the line goes on to {4}, and "pa}s" is four raw
        // bytes whose brace means nothing: two "+" and then one request.
        std::vector<std::string> Expected;
    } cases[] = {
        {"pipelined", "a NOOP\r\nb CAPABILITY\r\n", {"Ra NOOP", "Rb CAPABILITY"}},
        {"bare line feed", "a NOOP\n", {"Ra NOOP"}},
        {"two literals",
         "a LOGIN {3}\r\nbob {4}\r\npa}s\r\nb NOOP\r\n",
         {"+", "+", "Ra LOGIN {3}\r\nbob {4}\r\npa}s", "Rb NOOP"}},
        {"literal holding a line end", "a X {4}\r\n\r\n{}\r\n", {"+", "Ra X {4}\r\n\r\n{}"}},
        {"zero literal", "a X {0}\r\n\r\n", {"+", "Ra X {0}\r\n"}},
        {"empty count",
         "a X {}\r\nb NOOP\r\n",
         {"Xa BAD invalid literal string length\r\n", "Rb NOOP"}},
        {"letters",
         "a X {abc}\r\nb NOOP\r\n",
         {"Xa BAD invalid literal string length\r\n", "Rb NOOP"}},
        {"closing brace in an atom", "a X foo}\r\nb NOOP\r\n", {"Ra X foo}", "Rb NOOP"}},
        {"closing brace after a literal", "a X {2}\r\n{} x}\r\n", {"+", "Ra X {2}\r\n{} x}"}},
        {"huge count",
         "a X {99999999999999999999}\r\nb NOOP\r\n",
         {"Xa BAD literal too large\r\n", "Rb NOOP"}},
        {"pre-login literal over the limit",
         "a LOGIN {8193}\r\nb NOOP\r\n",
         {"Xa BAD literal too large\r\n", "Rb NOOP"}},
        {"non-synchronising literal skipped",
         "a LOGIN {5+}\r\nhello {3+}\r\nabc\r\nb NOOP\r\n",
         {"Xa BAD invalid literal string length\r\n", "Rb NOOP"}},
        {"non-synchronising literal over the limit",
         "a X {9000+}\r\n",
         {"Z* BYE literal too large\r\n"}},
        {"bare CR", "a NO\rOP\r\nb NOOP\r\n", {"Xa BAD bare CR in command line\r\n", "Rb NOOP"}},
        {"bare CR before a literal",
         "a X\ry {3}\r\nb NOOP\r\n",
         {"Xa BAD bare CR in command line\r\n", "Rb NOOP"}},
        {"invalid tag in a refusal", "(a X {x}\r\n", {"X* BAD invalid literal string length\r\n"}},
    };
    // With a chunk of 1, the CR, the LF and the digits of a count arrive in separate feeds; with
    // 4096 each of these inputs arrives whole. The answers must not depend on where the cuts fall.
    for (const Case& c : cases)
        for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}})
            EXPECT_EQ(c.Expected, run(c.Input, chunk)) << c.Name << " chunk " << chunk;
}

TEST(Assembly, AfterLoginOnlyAppendCarriesAMessageSizedLiteral) {
    // The large size goes with the literal's place in APPEND, not with the command alone. After "a
    // APPEND {5}" the literal is the mailbox name and the later {1048576} is the message, so both
    // get "+", while {65537} in the name's place is refused.
    struct Case {
        const char* Name;
        std::string Input;
        // A lone "+" means that the literal was let in: the input stops right after the
        // announcement, so nothing can follow it.
        std::vector<std::string> Expected;
    } cases[] = {
        {"argument at the limit", "a STATUS {65536}\r\n", {"+"}},
        {"argument over the limit",
         "a STATUS {65537}\r\nb NOOP\r\n",
         {"Xa BAD literal too large\r\n", "Rb NOOP"}},
        {"60 MB argument",
         "a STATUS {60000000}\r\nb NOOP\r\n",
         {"Xa BAD literal too large\r\n", "Rb NOOP"}},
        {"second literal over the limit",
         "a LIST {2}\r\nab {1048576}\r\nb NOOP\r\n",
         {"+", "Xa BAD literal too large\r\n", "Rb NOOP"}},
        {"60 MB non-synchronising argument",
         "a STATUS {60000000+}\r\n",
         {"Z* BYE literal too large\r\n"}},
        {"APPEND's message", "a append INBOX {1048576}\r\n", {"+"}},
        {"APPEND's message after a literal name",
         "a APPEND {5}\r\nINBOX (\\Seen) {1048576}\r\n",
         {"+", "+"}},
        {"APPEND's mailbox name",
         "a APPEND {65537}\r\nb NOOP\r\n",
         {"Xa BAD literal too large\r\n", "Rb NOOP"}},
        {"a command merely starting with APPEND",
         "a APPENDX {65537}\r\nb NOOP\r\n",
         {"Xa BAD literal too large\r\n", "Rb NOOP"}},
    };
    // The third argument marks the reader as logged in, which raises the limit for an argument:
    // 8193 is refused before login, while here 65536 passes and 65537 does not.
    for (const Case& c : cases)
        EXPECT_EQ(c.Expected, run(c.Input, 4096, true)) << c.Name;
}

TEST(Assembly, AppendsMessageStreamsToItsSinkOrIsDeclined) {
    // The message's bytes reach the sink as they come and never the request;
    // a declined offer drops the request (the client sends nothing more).
    struct Collect : LiteralSink {
        // The pieces are joined in the order they come, so one comparison with the message finds
        // lost, repeated or misplaced bytes.
        std::string Bytes;
        size_t Calls = 0;
        void LiteralBytes(const char* data, size_t length) override {
            Bytes.append(data, length);
            ++Calls;
        }
    };
    // 200,000 bytes is more than the 65,536 an ordinary argument may have, so this literal passes
    // only as APPEND's message.
    std::string message(200000, 'm');
    std::string input = "a APPEND INBOX (\\Seen) {200000}\r\n" + message + "\r\nb NOOP\r\n";
    // The last size feeds the message, its line end and the next command in one piece, so the
    // reader has to find by count where the message stops.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, input.size()}) {
        RequestAssembler reader;
        reader.SetAuthenticated(true);
        Collect sink;
        std::vector<std::string> requests;
        size_t at = 0;
        // The peak of Held() over all steps. Pending() is left out here, as one feed may carry the
        // whole input.
        size_t held = 0;
        for (;;) {
            ReadStep step = reader.Next();
            held = std::max(held, reader.Held());
            if (step == ReadStep::LiteralOffer) {
                // At the offer the command is readable up to and including the literal's line end,
                // which is what a caller has to go by when it picks a sink or declines.
                EXPECT_EQ("a APPEND INBOX (\\Seen) {200000}\r\n", reader.Partial());
                reader.AcceptLiteral(&sink);
            } else if (step == ReadStep::Request) {
                requests.push_back(reader.Take());
            } else if (step == ReadStep::NeedMore) {
                if (at == input.size())
                    break;
                size_t n = std::min(chunk, input.size() - at);
                reader.Feed(input.data() + at, n);
                at += n;
            } else {
                // A continuation, a refusal or a close would mean that the message was handled as
                // an ordinary literal or turned away.
                ADD_FAILURE() << "step " << static_cast<int>(step);
                break;
            }
        }
        EXPECT_EQ(message, sink.Bytes) << chunk;
        EXPECT_LT(held, size_t{1000}) << chunk;
        // The request keeps the {200000} marker and the line end behind it, though the bytes went
        // elsewhere. The line end after the message completes the request and is not kept.
        EXPECT_EQ((std::vector<std::string>{"a APPEND INBOX (\\Seen) {200000}\r\n", "b NOOP"}),
                  requests)
            << chunk;
    }
    // Accepted without a sink (a request that will not read it): 60 MB go
    // by in pieces and the request follows without them.
    {
        RequestAssembler reader;
        reader.SetAuthenticated(true);
        std::string head = "a* APPEND INBOX {60000000}\r\n";
        reader.Feed(head.data(), head.size());
        ASSERT_EQ(ReadStep::LiteralOffer, reader.Next());
        reader.AcceptLiteral(nullptr);
        std::string chunk(1 << 20, 'm');
        size_t held = 0;
        for (size_t sent = 0; sent < 60000000; sent += chunk.size()) {
            // 57 full pieces of 1,048,576 bytes make 59,768,832, so the 58th is cut to 231,168 and
            // the literal ends exactly with it.
            reader.Feed(chunk.data(), std::min(chunk.size(), 60000000 - sent));
            // NeedMore is right even after the last piece: the literal is complete then, but the
            // command's own line end has not come.
            ASSERT_EQ(ReadStep::NeedMore, reader.Next());
            // Pending() counts here, since dropped bytes must not pile up in the input either.
            held = std::max(held, reader.Held() + reader.Pending());
        }
        EXPECT_LT(held, size_t{1000});
        std::string end = "\r\nb NOOP\r\n";
        reader.Feed(end.data(), end.size());
        ASSERT_EQ(ReadStep::Request, reader.Next());
        EXPECT_EQ(head, reader.Take());
        ASSERT_EQ(ReadStep::Request, reader.Next());
        EXPECT_EQ("b NOOP", reader.Take());
    }
    RequestAssembler reader;
    reader.SetAuthenticated(true);
    std::string refused = "a APPEND Nowhere {5}\r\n";
    reader.Feed(refused.data(), refused.size());
    ASSERT_EQ(ReadStep::LiteralOffer, reader.Next());
    // No line end of the old command is fed after this. The next bytes begin a new command and
    // must not be taken for the five announced bytes or for the rest of the old line.
    reader.DeclineLiteral();
    std::string next = "b NOOP\r\n";
    reader.Feed(next.data(), next.size());
    ASSERT_EQ(ReadStep::Request, reader.Next());
    EXPECT_EQ("b NOOP", reader.Take());
}

TEST(Assembly, LongLinesAndRequestsAreRefusedOnceAndOnlyThemselves) {
    // The refusal names t1, so the tag has to outlive the dropped line.
    std::string longLine = "t1 NOOP " + std::string(100000, 'x') + "\r\nt2 NOOP\r\n";
    for (size_t chunk : {size_t{1000}, size_t{16384}})
        EXPECT_EQ((std::vector<std::string>{"Xt1 BAD Command line too long\r\n", "Rt2 NOOP"}),
                  run(longLine, chunk));
    // A dropped line that announced a literal without waiting: its bytes go too.
    std::string announced = "t1 X " + std::string(70000, 'y') + " {5+}\r\nt9 NO\r\nt2 NOOP\r\n";
    // "t9 NO" is exactly the five announced bytes. It looks like a command but has to be swallowed
    // together with the line end after it, or an "Rt9 NO" would appear.
    EXPECT_EQ((std::vector<std::string>{"Xt1 BAD Command line too long\r\n", "Rt2 NOOP"}),
              run(announced, 4096));
    // 8 MiB without a line end: refused once, nothing held.
    RequestAssembler reader;
    std::string garbage(65536, 'g');
    int refusals = 0;
    for (int i = 0; i < 128; ++i) {
        reader.Feed(garbage.data(), garbage.size());
        // Each piece is drained until NeedMore, so a second refusal of the same endless line
        // cannot go unseen.
        for (ReadStep step; (step = reader.Next()) != ReadStep::NeedMore;)
            refusals += step == ReadStep::Refused;
        // Strictly below kLineLimit + 2 allows at most one byte beyond the limit, and this is
        // checked after each piece, not just at the end.
        EXPECT_LT(reader.Held() + reader.Pending(), kLineLimit + 2);
    }
    EXPECT_EQ(1, refusals);
    // A request is bounded with its literals: before login soon, after login
    // at kRequestLimit (APPEND's message, never held, aside).
    std::string many = "a X";
    // Each literal is below the size refused before login, so only the sum can be the reason for a
    // refusal: eight make 64,000 bytes, a ninth would make 72,000.
    for (int i = 0; i < 8; ++i)
        many += " {8000}\r\n" + std::string(8000, 'd');
    std::vector<std::string> before = run(many + " {8000}\r\nb NOOP\r\n", 4096);
    // Eight "+" fill places 0 to 7, then come the refusal and "b NOOP". The ASSERT keeps a shorter
    // list from being indexed past its end.
    ASSERT_EQ(10u, before.size());
    EXPECT_EQ("Xa BAD literal too large\r\n", before[8]);
    EXPECT_EQ("Rb NOOP", before[9]);
    std::vector<std::string> after =
        run(many + " {8000}\r\n" + std::string(8000, 'd') + "\r\nb NOOP\r\n", 4096, true);
    // The ninth literal passes after login: nine "+" and two requests make 11.
    EXPECT_EQ(11u, after.size());
    EXPECT_EQ("Rb NOOP", after.back());
    std::string full = "a SEARCH";
    size_t literals = 0;
    // Literals of the largest size are added until one more would pass kRequestLimit. Each is
    // allowed by itself, so the next one is refused for the total alone.
    for (; full.size() + kArgumentLimit <= kRequestLimit; ++literals)
        full +=
            " TEXT {" + std::to_string(kArgumentLimit) + "}\r\n" + std::string(kArgumentLimit, 'd');
    std::vector<std::string> over =
        run(full + " {" + std::to_string(kArgumentLimit) + "}\r\nb NOOP\r\n", 65536, true);
    // One "+" for each literal, then the refusal and "b NOOP".
    ASSERT_EQ(literals + 2, over.size());
    EXPECT_EQ("Xa BAD literal too large\r\n", over[literals]);
    EXPECT_EQ("Rb NOOP", over.back());
}

TEST(Arguments, TagsCommandsAndTheirErrors) {
    struct Case {
        // The explicit length of 8 keeps the bytes after the NUL, which a plain C string would
        // lose. The two long tags mark the bound: 256 characters pass, 257 do not.
        std::string Text;
        bool Ok;
        // The tag if Ok, otherwise the whole reply. That begins with "*" when no valid tag was
        // found, and with "a1" when the tag is good and just the command is missing.
        std::string TagOrReply;
        std::string Command;
    } cases[] = {
        {"a1 NOOP", true, "a1", "NOOP"},
        {"a1   capability  x", true, "a1", "capability"},
        {"a]1 NOOP", true, "a]1", "NOOP"},
        {"NOOP", false, "* BAD Null command (no tag)\r\n", ""},
        {"a1 ", false, "a1 BAD missing command\r\n", ""},
        {"a+1 NOOP", false, "* BAD Invalid tag\r\n", ""},
        {"a\x01 NOOP", false, "* BAD Invalid tag\r\n", ""},
        {std::string("a\0b NOOP", 8), false, "* BAD Invalid tag\r\n", ""},
        {"\xC3\xA9 NOOP", false, "* BAD Invalid tag\r\n", ""},
        {std::string(257, 't') + " NOOP", false, "* BAD Invalid tag\r\n", ""},
        {std::string(256, 't') + " NOOP", true, std::string(256, 't'), "NOOP"},
    };
    for (const Case& c : cases) {
        ImapRequest request;
        request.Reset(c.Text);
        std::string reply;
        ASSERT_EQ(c.Ok, SplitTagAndCommand(request, reply)) << c.Text;
        EXPECT_EQ(c.TagOrReply, c.Ok ? request.Tag : reply) << c.Text;
        EXPECT_EQ(c.Command, request.Command) << c.Text;
    }
    // The NUL and the 0x80 byte each become one "?", so five bytes in give five characters out.
    EXPECT_EQ("N?O?P", Printable(std::string("N\0O\x80P", 5)));
    EXPECT_EQ(std::string(kShownLimit, 'm') + "...", Printable(std::string(60000000, 'm')));
}

// The arguments of "t CMD <rest>" as "value|value|!error".
std::string arguments(const std::string& rest) {
    ImapRequest request;
    request.Reset("t CMD " + rest);
    std::string reply;
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so cannot stand in
    // a function that returns a string.
    EXPECT_TRUE(SplitTagAndCommand(request, reply));
    std::string out;
    for (;;) {
        const char* error = nullptr;
        size_t length = 0;
        // The length is asked for, so a literal holding a NUL is returned whole instead of being
        // refused.
        const char* value = NextArgument(request, &error, &length);
        if (value == nullptr) {
            // A null value stands for both the end and an error. "BAD too few arguments" is the
            // ordinary end and adds nothing; other error texts are written after "!".
            if (error != nullptr && std::string(error) != "BAD too few arguments")
                out += std::string("!") + error;
            return out;
        }
        out += std::string(value, length) + "|";
    }
}

TEST(Arguments, AtomsQuotedStringsAndLiterals) {
    struct Case {
        std::string Rest;
        // Parentheses and the backslash are arguments of their own, so "(FLAGS)" gives three
        // values. An empty quoted string is a value too and shows as a bar with nothing before it.
        // {9} with five bytes left is an error, not a short value.
        std::string Expected;
    } cases[] = {
        {"a b  c", "a|b|c|"},
        {"(FLAGS)", "(|FLAGS|)|"},
        {"BODY[TEXT]<0.5> \\Seen", "BODY[TEXT]<0.5>|\\|Seen|"},
        {"ab\"cd\"", "ab|cd|"},
        {"\"a \\\"q\\\" \\\\\" x", "a \"q\" \\|x|"},
        {"\"\" x", "|x|"},
        {"\"p\xC3\xA4ss\"", "p\xC3\xA4ss|"},
        {"\"a\\b\"", "!BAD illegal quoted string"},
        {"\"open", "!BAD illegal quoted string"},
        {std::string("{3}\r\nb\0c x", 10), std::string("b\0c|x|", 6)},
        {"{3}\r\nbob {4}\r\npass", "bob|pass|"},
        {"{9}\r\nshort", "!BAD illegal literal string"},
        {"{x}\r\nabc", "!BAD illegal literal string"},
        {"a\x01z", "!BAD illegal atom string"},
        {"ok \xC3\xA9", "ok|!BAD illegal atom string"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Expected, arguments(c.Rest)) << c.Rest;
}

// Read as a C string (no length asked), a literal holding a NUL would name
// what comes before it: refused, as every other NUL in an argument is.
TEST(Arguments, ALiteralWithANulIsNoCString) {
    // The lengths 10 and 6 count the NUL as well. The second literal is nothing but a NUL and
    // would read as an empty name.
    for (const std::string& rest :
         {std::string("{5}\r\nq\0bcd", 10), std::string("{1}\r\n\0", 6)}) {
        ImapRequest request;
        request.Reset("t CREATE " + rest);
        std::string reply;
        ASSERT_TRUE(SplitTagAndCommand(request, reply));
        const char* error = nullptr;
        EXPECT_EQ(nullptr, NextArgument(request, &error));
        EXPECT_STREQ("BAD illegal literal string", error);
    }
}

TEST(Arguments, CountsAndSkipping) {
    ImapRequest request;
    request.Reset("t LOGIN alice secret extra");
    std::string reply;
    ASSERT_TRUE(SplitTagAndCommand(request, reply));
    const char* error = nullptr;
    EXPECT_STREQ("alice", NextArgument(request, &error));
    EXPECT_STREQ("secret", NextArgument(request, &error));
    EXPECT_EQ(2u, request.ArgumentCount);
    // A cursor other than npos says that text is left: "extra" is still unread and not counted.
    EXPECT_NE(ImapRequest::npos, request.Cursor);
    // After the skip the reader must report the end, not hand out "extra".
    SkipArguments(request);
    EXPECT_EQ(nullptr, NextArgument(request, &error));
    EXPECT_STREQ("BAD too few arguments", error);
}

} // namespace
