// The engine's pure rules: the idle verdicts on an injected clock, the time-out floor, log lines.
#include <gtest/gtest.h>

#include "services/foldergate/imap_session.h"

namespace {

using namespace foldergate;

// Pins each limit from both sides, so an off-by-one in the engine shows up as a changed verdict.
TEST(Idle, VerdictsFollowTheTimeoutWithItsFloor) {
    // A request of 600 s is raised to 1800 s, and the cases below are judged against that raised
    // value.
    DWORD timeout = EffectiveTimeout(600);
    EXPECT_EQ(1800u, timeout);
    // Zero gets the floor too, so it does not turn the time-out off.
    EXPECT_EQ(1800u, EffectiveTimeout(0));
    EXPECT_EQ(3600u, EffectiveTimeout(3600));
    // An arbitrary base in seconds; each case adds its Elapsed to it to get the injected time.
    const uint64_t start = 1000000;
    // The third value of Facts holds off autologout at 5000 s but does not save a logout response
    // from Abort. A read ends once 1800 s is exceeded, so 1800 itself still passes; a write gets
    // twice that, so 1801 passes and 3601 aborts. In the last case the start lies 10 s after the
    // time judged, where a plain unsigned subtraction would wrap to a huge idle time.
    struct Case {
        const char* Name;
        IdleFacts Facts;
        uint64_t Elapsed;
        IdleVerdict Expected;
    } cases[] = {
        {"reading, 600 s",
         {ReadingRequest, AwaitingNonAuthCmds, false, start},
         600,
         IdleVerdict::None},
        {"reading, 1800 s",
         {ReadingRequest, AwaitingAuthCmds, false, start},
         1800,
         IdleVerdict::None},
        {"reading, 1801 s",
         {ReadingRequest, AwaitingAuthCmds, false, start},
         1801,
         IdleVerdict::Autologout},
        {"busy", {ReadingRequest, AwaitingAuthCmds, true, start}, 5000, IdleVerdict::None},
        {"stuck in a write",
         {WritingResponse, AwaitingAuthResponseCompletion, false, start},
         1801,
         IdleVerdict::None},
        {"stuck in a write twice over",
         {WritingResponse, AwaitingAuthResponseCompletion, false, start},
         3601,
         IdleVerdict::Abort},
        {"logout written",
         {WritingResponse, AwaitingLogoutResponseCompletion, false, start},
         11,
         IdleVerdict::Abort},
        {"logout still in a worker",
         {WritingResponse, AwaitingLogoutResponseCompletion, true, start},
         11,
         IdleVerdict::Abort},
        {"clock behind",
         {ReadingRequest, AwaitingAuthCmds, false, start + 10},
         0,
         IdleVerdict::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Expected, JudgeIdle(c.Facts, start + c.Elapsed, timeout)) << c.Name;
}

// Message content must stay out of the log, even where a literal holds line breaks of its own.
TEST(ProtocolLog, ResponseLinesLeaveLiteralDataOutAcrossWrites) {
    // Carries the literal bytes still to be dropped from one call to the next, so one variable has
    // to serve a whole response stream.
    uint64_t skip = 0;
    // The 11 bytes are "secret", CRLF and "abc" (6 + 2 + 3), so logging resumes at the closing
    // parenthesis in the middle of a line.
    EXPECT_EQ(
        (std::vector<std::string>{"* 1 FETCH (BODY[] {11}", ")", "a OK done"}),
        LoggedResponseLines("* 1 FETCH (BODY[] {11}\r\nsecret\r\nabc)\r\na OK done\r\n", skip));
    EXPECT_EQ(0u, skip);
    // A literal that runs on into the next writes.
    EXPECT_EQ((std::vector<std::string>{"* 2 FETCH (BODY[] {20}"}),
              LoggedResponseLines("* 2 FETCH (BODY[] {20}\r\n0123456789", skip));
    // Of the 20 bytes announced, 10 came with the first write.
    EXPECT_EQ(10u, skip);
    // This write lies wholly inside the literal, so it yields no line, not even an empty one.
    EXPECT_TRUE(LoggedResponseLines("01234", skip).empty());
    EXPECT_EQ(5u, skip);
    // The last 5 bytes go first, then the rest of that line and the tagged line are logged.
    EXPECT_EQ((std::vector<std::string>{")", "b OK FETCH completed"}),
              LoggedResponseLines("56789)\r\nb OK FETCH completed\r\n", skip));
    EXPECT_EQ(0u, skip);
}

} // namespace
