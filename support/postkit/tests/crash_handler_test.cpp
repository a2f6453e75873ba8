// The crash handler end to end: a helper program crashes after QorExpInit and
// the tests read its report, its exit status and whether it was started again.
#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Makes a helper program crash and checks what the crash handler leaves behind: a report in the
// log folder, exit status 1 and, unless told otherwise, a second start of the program. Most tests
// go through the CrashHandler fixture, whose crash() runs the helper and keeps its output while
// section() cuts one part out of the report. The signal test spawns the helper itself, because it
// has to act while the helper is still running. The last two tests crash nothing: one writes a
// report about the test process, the other sets and reads back the handler's settings.
extern char** environ;

#include "testkit/testkit.h"
#include "support/postkit/crash_handler.h"
#include "support/postkit/crash_report.h"

namespace {

std::string helper() {
    return mvtest::binDir() + "/postkit_crashchild";
}

class CrashHandler : public ::testing::Test {
  protected:
    std::string reportPath() const { return root_.path() + "/LOGS/QORSEXP.LOG"; }
    // Puts the helper's path in front of the arguments and returns its exit status. What it
    // printed, and what its restarted copy printed, ends up in out_.
    int crash(const std::vector<std::string>& args) {
        std::vector<std::string> argv{helper()};
        argv.insert(argv.end(), args.begin(), args.end());
        return mvtest::runProgram(argv, &out_, &err_);
    }
    // The part of the report from a heading to the next blank line.
    std::string section(const std::string& report, const std::string& heading) {
        // Takes the first match, so with several appended reports it is the oldest one that is
        // searched. A missing heading gives "", in which later searches find nothing.
        const size_t from = report.find(heading);
        if (from == std::string::npos)
            return "";
        // Starts looking behind the heading. If no blank line follows, the rest of the report is
        // returned.
        const size_t to = report.find("\r\n\r\n", from + heading.size());
        return report.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }

    mvtest::TempRoot root_;
    std::string out_, err_;
};

struct CrashCase {
    // The helper's first argument and also the test's name suffix, so it may hold only characters
    // that GoogleTest allows in names.
    const char* mode;
    const char* description;
    const char* function; // must appear in the report's call stacks
};

// GoogleTest finds this through the parameter's type, so it must stay in the same namespace as
// CrashCase. Failures then show the mode instead of raw bytes.
void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.mode;
}

class CrashModes : public CrashHandler, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashModes, WritesReportExitsOneAndRestartsWithBoot) {
    const CrashCase& c = GetParam();
    // The helper returns 3 when a mode did not crash and 2 on wrong usage, so 1 means that the
    // handler ended it.
    EXPECT_EQ(crash({c.mode}), 1) << err_;

    const std::string report = mvtest::readFile(reportPath());
    // Has to stop the test here: with an empty report, size() - 4 below would wrap to a huge
    // offset and substr would throw.
    ASSERT_FALSE(report.empty()) << err_;
    for (const char* part :
         {"  postkit_crashchild  EXCEPTION\r\n", "\r\nIntReg:\tRDI=", "\r\nCtlReg:\tRBP=",
          "\r\nCode at current IP: ", "\r\nMemory Statistics:\tLoad=",
          "\r\nMemory Map (does not include free regions):", "postkit_crashchild", "stacks found.",
          "\r\n\r\nStack Region:", "\r\n\r\nCall Stack functions:", "\r\nStackWalk:"})
        EXPECT_NE(report.find(part), std::string::npos) << "missing " << part;
    // The line end is part of the search, so "Exception error 6" does not match the longer text of
    // a C++ exception, nor "at 0" a longer address.
    EXPECT_NE(report.find(std::string("  Error: ") + c.description + "\r\n"), std::string::npos)
        << report.substr(0, 300);
    EXPECT_NE(report.find(c.function), std::string::npos) << c.function;
    // The closing blank line keeps appended reports apart and gives section() an end for the last
    // part.
    EXPECT_EQ(report.substr(report.size() - 4), "\r\n\r\n");

    struct stat st {};
    ASSERT_EQ(stat(reportPath().c_str(), &st), 0);
    // The mask drops the file type and keeps the special bits, so the mode must be exactly read
    // and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The program was started again with "-boot" alone (it holds our output
    // pipe, so runProgram returned only after it ended).
    EXPECT_NE(out_.find("restarted: ["), std::string::npos) << out_;
    // The helper prints all its arguments, so this shows that "-boot" replaced the crashing mode.
    // Passing the mode on again would make the new copy crash as well.
    EXPECT_NE(out_.find("/postkit_crashchild] [-boot]\n"), std::string::npos) << out_;
}

// The trap and the abort() call stand directly in crashchild_outer, so that is the function to
// look for. An uncaught exception ends in abort(), which is why "throw" also reports signal 6.
INSTANTIATE_TEST_SUITE_P(
    Faults, CrashModes,
    ::testing::Values(
        CrashCase{"read0", "Access Violation: Attempt to read data at 0", "crashchild_read_null"},
        CrashCase{"write", "Access Violation: Attempt to write data at 1234",
                  "crashchild_write_bad"},
        CrashCase{"divide", "INT Division by zero", "crashchild_divide"},
        CrashCase{"illegal", "Illegal instruction", "crashchild_outer"},
        CrashCase{"abort", "Exception error 6", "crashchild_outer"},
        CrashCase{"throw", "Exception error 6 (unhandled C++ exception: boom from the helper)",
                  "crashchild_throw"},
        CrashCase{"overflow", "Stack overflow", "crashchild_recurse"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.mode); });

TEST_F(CrashHandler, CallStackFollowsTheFrameChainThroughTheCallers) {
    ASSERT_EQ(crash({"read0"}), 1) << err_;
    const std::string report = mvtest::readFile(reportPath());

    // The fault address, then the callers' return addresses, each named by the
    // nearest exported function at or below it.
    const std::string calls = section(report, "Call Stack functions:");
    // The leading space makes sure that the name starts there and is not the tail of a longer one.
    const size_t inner = calls.find(" crashchild_read_null");
    const size_t outer = calls.find(" crashchild_outer");
    ASSERT_NE(inner, std::string::npos) << calls;
    ASSERT_NE(outer, std::string::npos) << calls;
    // The innermost call is listed first, so the function that faulted stands before its caller.
    EXPECT_LT(inner, outer);

    // The stack holding the stack pointer is starred; its frame slots are marked.
    EXPECT_NE(report.find("*\r\n\r\nStack Region:"), std::string::npos);
    const std::string stack = section(report, "Stack Region:");
    EXPECT_NE(stack.find('>'), std::string::npos);
    EXPECT_NE(stack.find('<'), std::string::npos);
}

class CrashAmongThreads : public CrashHandler, public ::testing::WithParamInterface<const char*> {};

TEST_P(CrashAmongThreads, TheFaultingThreadsStackIsFoundHoweverManyThereAre) {
    // 41 stacks: the faulting one is found from its stack pointer, wherever
    // it lies in the map.
    ASSERT_EQ(crash({GetParam(), "norestart"}), 1) << err_;
    const std::string report = mvtest::readFile(reportPath());
    EXPECT_NE(report.find("*\r\n\r\nStack Region:"), std::string::npos) << report.substr(0, 400);
    EXPECT_EQ(report.find("Stack Not Found."), std::string::npos);
    EXPECT_NE(section(report, "Call Stack functions:").find(" crashchild_read_null"),
              std::string::npos);
    EXPECT_NE(section(report, "StackWalk:").find("crashchild_read_null"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashAmongThreads, ::testing::Values("threads", "threadfirst"));

TEST_F(CrashHandler, ASignalFromAnotherProcessNamesItsSender) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy made as descriptor 1 does not
    // inherit the flag and stays open there.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = helper();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("wait"),
                    const_cast<char*>("norestart"), nullptr};
    pid_t child = -1;
    // Unlike runProgram, this returns while the child is still running, which leaves time to send
    // it a signal.
    ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With this end closed, a child that dies early makes the read below return 0 instead of
    // waiting for ever.
    close(out[1]);
    char ready[6] = {};
    // "ready\n" is six bytes, and the helper prints it only after QorExpInit. A signal sent
    // earlier would kill it without a report.
    ASSERT_EQ(read(out[0], ready, 6), 6); // the handler is in place
    close(out[0]);
    ASSERT_EQ(kill(child, SIGSEGV), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Ending by exit with 1 is different from being killed by the signal, which WIFEXITED would
    // reject.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

    const std::string report = mvtest::readFile(reportPath());
    EXPECT_NE(
        report.find("  Error: SIGSEGV (11) sent by process " + std::to_string(getpid()) + "\r\n"),
        std::string::npos)
        << report.substr(0, 300);
    // The signal number is that of a real memory fault, but no address was touched, so the report
    // must name the sender and not an access.
    EXPECT_EQ(report.find("Access Violation"), std::string::npos);
}

TEST_F(CrashHandler, NoRestartStillReportsAndReportsAreAppended) {
    EXPECT_EQ(crash({"read0", "norestart"}), 1) << err_;
    EXPECT_EQ(out_.find("restarted"), std::string::npos) << out_;
    EXPECT_EQ(crash({"abort", "norestart"}), 1) << err_;
    EXPECT_EQ(out_.find("restarted"), std::string::npos) << out_;

    const std::string report = mvtest::readFile(reportPath());
    size_t headings = 0;
    // Moving on by one character past each match is enough, as the heading cannot overlap itself.
    for (size_t at = report.find("  EXCEPTION\r\n"); at != std::string::npos;
         at = report.find("  EXCEPTION\r\n", at + 1))
        ++headings;
    EXPECT_EQ(headings, 2u);
    // New reports go to the end of the file, so the first crash stands before the second.
    EXPECT_LT(report.find("Attempt to read data at 0"), report.find("Exception error 6"));
}

TEST_F(CrashHandler, UnopenableLogMeansNoReportButTheSameEnd) {
    // A link planted where the report goes is not followed.
    const std::string victim = root_.path() + "/victim";
    mvtest::writeFile(victim, "untouched");
    // The folder has to be made here, because the link must be in place before the helper crashes.
    ASSERT_EQ(mkdir((root_.path() + "/LOGS").c_str(), 0700), 0);
    ASSERT_EQ(symlink(victim.c_str(), reportPath().c_str()), 0);

    EXPECT_EQ(crash({"read0"}), 1) << err_;
    EXPECT_EQ(mvtest::readFile(victim), "untouched");
    // Failing to open the report stops neither the exit nor the restart.
    EXPECT_NE(out_.find("[-boot]"), std::string::npos) << out_;
}

TEST_F(CrashHandler, ReportGoesToTheConfiguredLogFolder) {
    mvtest::seedServer();
    const std::string logs = root_.path() + "/custom-logs";
    // The helper gets no argument that names the folder, so it can learn of it only from this
    // stored setting, which has to be written before the helper starts.
    mvtest::setString(mvtest::productKey(), "MailLogDir", logs);
    EXPECT_EQ(crash({"read0", "norestart"}), 1) << err_;
    EXPECT_NE(mvtest::readFile(logs + "/QORSEXP.LOG").find("  EXCEPTION\r\n"), std::string::npos);
    // The report is written to the configured folder instead of the default one, not to both.
    EXPECT_EQ(mvtest::readFile(reportPath()), "");
}

TEST(CrashReport, AModuleWhoseFileIsGoneIsNamedWhole) {
    // A loaded library whose file was deleted since: the map line names it
    // in full, without padding, followed by ":file not found".
    const std::string dir = mvtest::makeTempDir();
    // Works on a copy, so that deleting it leaves the built plugin alone.
    const std::string copy = dir + "/a-library-with-a-long-name.so";
    mvtest::writeFile(copy,
                      mvtest::readFile(mvtest::buildDir() + "/testplugins/SqljournalFake.so"));
    void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // Deleted only after loading: the mapping stays valid, and Linux then lists its path with "
    // (deleted)" at the end.
    ASSERT_EQ(unlink(copy.c_str()), 0);

    const std::string reportPath = dir + "/report.log";
    const int fd = open(reportPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Called before WriteCrashReport, which here describes the running test process, with the
    // signal number as the only fact filled in.
    postkit::crashreport::PrepareCrashReport();
    postkit::crashreport::CrashFacts facts;
    facts.signo = SIGSEGV;
    postkit::crashreport::WriteCrashReport(fd, facts);
    close(fd);
    // Must follow the report, because an unloaded library would be gone from the memory map.
    dlclose(library);

    const std::string report = mvtest::readFile(reportPath);
    mvtest::removeTree(dir);
    EXPECT_NE(report.find("  " + copy + " (deleted):file not found\r\n"), std::string::npos)
        << report;
}

TEST(CrashSettings, LongValuesAreRefusedAndTheRestartCommandKeepsItsArguments) {
    // A valid value goes first, so that the refused one after it can be seen to change nothing.
    postkit::SetCrashLogFile("/var/log/one.log");
    postkit::SetCrashLogFile(std::string(260, 'a').c_str()); // too long: ignored
    // 63 characters are the longest name accepted; the 64 on the next line are refused whole, not
    // cut.
    postkit::SetCrashModuleName(std::string(63, 'm').c_str());
    postkit::SetCrashModuleName(std::string(64, 'n').c_str());
    postkit::SetRestartCommand("/usr/bin/prog", "-boot");
    postkit::SetRestartCommand("", "-other");        // no program: no change
    // An empty argument string changes the program only, whereas an empty program, as above,
    // changes nothing at all.
    postkit::SetRestartCommand("/usr/bin/next", ""); // keeps "-boot"
    postkit::CrashSettingsView view = postkit::GetExceptionFilterState();
    EXPECT_STREQ(view.crashLog, "/var/log/one.log");
    EXPECT_EQ(std::string(view.moduleName), std::string(63, 'm'));
    EXPECT_STREQ(view.restartProgram, "/usr/bin/next");
    EXPECT_STREQ(view.restartArguments, "-boot");

    // A path that is too long is cut here, not refused as with the log file: of 301 characters,
    // 259 remain.
    postkit::SetRestartCommand(("/" + std::string(300, 'p')).c_str(), nullptr); // cut to 259
    EXPECT_EQ(strlen(postkit::GetExceptionFilterState().restartProgram), 259u);

    // Empties the program and its arguments together, unlike SetRestartCommand with empty strings.
    postkit::ClearRestartCommand();
    view = postkit::GetExceptionFilterState();
    EXPECT_STREQ(view.restartProgram, "");
    EXPECT_STREQ(view.restartArguments, "");
}

} // namespace
