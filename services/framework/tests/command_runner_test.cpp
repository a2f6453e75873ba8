// The command runner: exit status, input and output, and the time-out that
// kills the command's whole process group.
#include "services/framework/command_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// Everything written to the pipe until every writer has closed it (or 20 s
// have passed: then "<open>" is appended).
std::string drain(int fd) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0)
            return out + "<open>";
        char buffer[256];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

TEST(CommandRunner, AnswersTheExitStatusAndCarriesInputAndOutput) {
    struct Case {
        const char* Command;
        const char* Input; // nullptr: none
        int ExitStatus;
        const char* Output;
    } cases[] = {
        {"exit 0", nullptr, 0, ""},
        {"echo out; echo err >&2; exit 3", nullptr, 3, "out\nerr\n"},
        {"cat; exit 7", "fed\n", 7, "fed\n"},
        {"cat", nullptr, 0, ""},                // standard input is /dev/null
        {"kill -9 $$", nullptr, -1, ""},        // ended by a signal
        {"printf %s 'a b'", nullptr, 0, "a b"}, // the line goes to the shell whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Command);
        int out[2];
        ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
        std::string input = c.Input != nullptr ? c.Input : "";
        ShellResult result;
        EXPECT_TRUE(RunShellCommand(c.Command, c.Input != nullptr ? &input : nullptr, out[1], 10000,
                                    &result));
        ::close(out[1]);
        EXPECT_EQ(drain(out[0]), c.Output);
        ::close(out[0]);
        EXPECT_TRUE(result.Started);
        EXPECT_FALSE(result.TimedOut);
        EXPECT_EQ(result.ExitStatus, c.ExitStatus);
    }
}

// A command that hangs, and a child it left in the background, are both gone
// when the run answers: the output pipe they hold reaches its end.
TEST(CommandRunner, TheTimeOutKillsTheWholeProcessGroup) {
    int out[2];
    ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
    ShellResult result;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        RunShellCommand("sleep 600 & echo started; sleep 600", nullptr, out[1], 300, &result));
    auto took = std::chrono::steady_clock::now() - start;
    ::close(out[1]);
    EXPECT_EQ(drain(out[0]), "started\n");
    ::close(out[0]);
    EXPECT_TRUE(result.Started);
    EXPECT_TRUE(result.TimedOut);
    EXPECT_EQ(result.ExitStatus, -1);
    EXPECT_LT(took, std::chrono::seconds(60));

    // Without a time-out the run waits for the end.
    EXPECT_TRUE(RunShellCommand("exit 4", nullptr, -1, -1, &result));
    EXPECT_FALSE(result.TimedOut);
    EXPECT_EQ(result.ExitStatus, 4);
}

} // namespace
