// Fetchgate's pure pieces: the tail rule, message numbers, line splitting, reply cutting.
#include <gtest/gtest.h>

#include <cstring>

#include "services/fetchgate/pop3_session.h"

namespace {

using namespace fetchgate;

// ChooseTail gets the last bytes of a stored message and its full size, and answers how much of
// the file to send (Count) and what to add after it (Tail). A null Tail means the stored dot line
// already serves. In "a\nb\n.\n" the bare-LF dot line is held back: 4 of 6 bytes go out, then
// ".\r\n".
TEST(TailRule, RangeEndsDecideTheTail) {
    struct Case {
        std::string Range;
        uint64_t Sent;
        const char* Tail;
    } cases[] = {
        {"a\r\nb\r\n.\r\n", 9, nullptr},
        {"a\nb\n.\n", 4, ".\r\n"},
        {"a\r\nb\r\n", 6, ".\r\n"},
        {"a\r\nmid", 6, "\r\n.\r\n"},
        {".\r\n", 3, nullptr}, // an empty message: its dot line starts the range
        {".\n", 0, ".\r\n"},
        {"ab", 2, "\r\n.\r\n"},
        {"", 0, ".\r\n"},
    };
    for (const Case& c : cases) {
        // Five bytes are enough to hold "\r\n.\r\n", the longest ending that matters. A shorter
        // range passes what it has, so "ab" gives k = 2 and the empty one k = 0.
        size_t k = std::min<size_t>(5, c.Range.size());
        TailChoice choice = ChooseTail(c.Range.data() + c.Range.size() - k, k, c.Range.size());
        EXPECT_EQ(c.Sent, choice.Count) << c.Range;
        EXPECT_STREQ(c.Tail, choice.Tail) << c.Range;
    }
}

TEST(MessageNumbers, WholeSignedDecimalsOnlyWithoutOverflow) {
    struct Case {
        const char* Text;
        bool Whole;
        int64_t Value;
    } cases[] = {
        {"3", true, 3},      {"-1", true, -1}, {"007", true, 7}, {"1x", false, 0},
        {"12abc", false, 0}, {"+1", false, 0}, {" 1", false, 0}, {"1 ", false, 0},
        {"abc", false, 0},   {"-", false, 0},  {"", false, 0},   {"1\r", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at 42 so that a refused text must write 0; a value left alone would show.
        int64_t value = 42;
        EXPECT_EQ(c.Whole, ParseNumber(c.Text, &value)) << c.Text;
        EXPECT_EQ(c.Value, value) << c.Text;
    }
    // Too many digits still read as a whole number, but as one above 2^32, so it can match no real
    // message instead of wrapping round to a small number.
    int64_t huge = 0;
    EXPECT_TRUE(ParseNumber("99999999999999999999999", &huge));
    EXPECT_GT(huge, int64_t{1} << 32);
    EXPECT_FALSE(ParseNumber(nullptr, &huge));
}

TEST(Lines, SplitAndPassSplit) {
    // SplitCommand upper-cases the command, treats runs of blanks and tabs as one separator and
    // drops the CR. SplitPassCommand leaves the rest of the line as a single argument, inner
    // blanks and CR included, because a password may contain blanks.
    Pop3ClientSession session;
    std::strcpy(session.ReadBuffer, "user  alice\tx y\r");
    SplitCommand(&session);
    EXPECT_STREQ("USER", session.Command);
    EXPECT_STREQ("alice", session.Argument1);
    EXPECT_STREQ("x", session.Argument2);
    EXPECT_EQ(3u, session.ArgumentCount);
    std::strcpy(session.ReadBuffer, "\r");
    SplitCommand(&session);
    EXPECT_EQ(nullptr, session.Command);
    EXPECT_EQ(0u, session.ArgumentCount);
    std::strcpy(session.ReadBuffer, "  pass  a word with blanks\r");
    SplitPassCommand(&session);
    EXPECT_STREQ("pass", session.Command);
    EXPECT_STREQ("a word with blanks\r", session.Argument1);
    EXPECT_EQ(1u, session.ArgumentCount);
}

TEST(Lines, PipelinedBytesStayAndCutLinesSkipTheirTail) {
    Pop3ClientSession session;
    const char input[] = "USER a\r\nPASS b\r\nNO";
    std::memcpy(session.ReadBuffer, input, sizeof input - 1);
    session.ReadCount = sizeof input - 1;
    // ExtractLine ends the line in place at its LF, so the CR stays. KeepRestOfInput must run
    // before the next call to move the unread bytes to the front; here 18 bytes shrink to the 2 of
    // "NO", which is no line yet.
    ASSERT_TRUE(ExtractLine(&session));
    EXPECT_STREQ("USER a\r", session.ReadBuffer);
    KeepRestOfInput(&session);
    ASSERT_TRUE(ExtractLine(&session));
    EXPECT_STREQ("PASS b\r", session.ReadBuffer);
    KeepRestOfInput(&session);
    EXPECT_FALSE(ExtractLine(&session));
    EXPECT_EQ(2u, session.ReadCount);

    // A full buffer without a line end is handed out as one cut line. The session remembers the
    // cut, so the next call discards input up to the LF and returns STAT.
    Pop3ClientSession cut;
    std::memset(cut.ReadBuffer, 'A', kLineMax);
    cut.ReadCount = kLineMax;
    ASSERT_TRUE(ExtractLine(&cut));
    EXPECT_EQ(kLineMax, std::strlen(cut.ReadBuffer));
    KeepRestOfInput(&cut);
    const char tail[] = "AAAA\r\nSTAT\r\n";
    std::memcpy(cut.ReadBuffer, tail, sizeof tail - 1);
    cut.ReadCount = sizeof tail - 1;
    ASSERT_TRUE(ExtractLine(&cut));
    EXPECT_STREQ("STAT\r", cut.ReadBuffer);
}

TEST(Replies, ALongReplyKeepsItsLineEnd) {
    Pop3ClientSession session;
    SetReply(&session, "-ERR " + std::string(3000, 'x'));
    EXPECT_EQ(kReplyMax, session.ReplyLength);
    EXPECT_EQ(0, std::strcmp(session.Reply + kReplyMax - 2, "\r\n"));
    SetReply(&session, "+OK one");
    AppendReply(&session, "+OK two");
    EXPECT_STREQ("+OK one\r\n+OK two\r\n", session.Reply);
}

} // namespace
