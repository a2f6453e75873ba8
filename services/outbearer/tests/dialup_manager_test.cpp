// The dial-up manager: its schedule under an injected clock, and the line's
// states, times and requests against fake dial, status and hang-up scripts.
#include "services/outbearer/tests/outbearer_fixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit.h"
#include "services/framework/perf_counters.h"
#include "testkit/other_user.h"

using namespace outbearer;

namespace {

// Tests set this while the manager may read it through the Now hook on another thread, hence the
// atomic. It stands still between sets, so a scheduled time comes due only when a test moves it.
std::atomic<int64_t> fakeNow{0};
int64_t clockNow() {
    return fakeNow.load();
}

// A local time of December 2026 (the 7th is a Monday) in UTC.
int64_t at(int day, int hour, int minute) {
    struct tm t {};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 give December 2026.
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    // mktime reads the fields in the process's time zone, so these are UTC times only after SetUp
    // has set TZ; at(9, 12, 0) is then Wednesday noon.
    return static_cast<int64_t>(mktime(&t));
}

class Dialup : public obtest::OutbearerTest {
  protected:
    void SetUp() override {
        OutbearerTest::SetUp();
        // Must come before the first call of at(), which fakeNow below depends on.
        setenv("TZ", "UTC", 1);
        tzset();
        openServer();
        dir_ = root_->path() + "/fake";
        ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
        // The script records what it was given: its arguments, its input, its own and its parent's
        // command line, and its environment. It touches "up" last, so once the link is seen up the
        // dumps are complete.
        script("dial.sh", "echo \"dial $*\" >> " + dir_ +
                              "/log\n"
                              "cat > " +
                              dir_ +
                              "/stdin\n"
                              "tr '\\0' ' ' < /proc/$$/cmdline > " +
                              dir_ +
                              "/cmdlines\n"
                              "tr '\\0' ' ' < /proc/$PPID/cmdline >> " +
                              dir_ +
                              "/cmdlines\n"
                              "env > " +
                              dir_ +
                              "/env\n"
                              "touch " +
                              dir_ + "/up\n");
        script("status.sh", "[ -f " + dir_ + "/up ] && exit 0\nexit 1\n");
        // rm -f succeeds without an "up" file too, as happens when a hang-up follows a dial that
        // never brought the link up.
        script("hangup.sh", "echo hangup >> " + dir_ + "/log\nrm -f " + dir_ + "/up\n");
        // %e is replaced by the phonebook entry name, so the log reads "dial isp".
        section("DialupDialCommand", dir_ + "/dial.sh %e");
        section("DialupStatusCommand", dir_ + "/status.sh");
        section("DialupHangUpCommand", dir_ + "/hangup.sh %e");
        mvtest::setString(mvtest::productKey(), "PhonebookEntryName", "isp");
        mvtest::setString(mvtest::productKey(), "DialupUserName", "user");
        char scrambled[BK_SCRAMBLED_PASSWORD_SIZE(32)] = "";
        // The setting holds the scrambled form, while dial.sh is expected to read the plain
        // password on its input.
        ASSERT_TRUE(ScramblePassword("s3cret-pw", scrambled, sizeof scrambled));
        mvtest::setString(mvtest::productKey(), "DialupPassword", scrambled);
        mvtest::setDword(mvtest::productKey(), "DeliveryTriggerEnabled", 1);
        mvtest::setString(mvtest::productKey(), "DeliveryTriggerCommand",
                          "echo trigger >> " + dir_ + "/log");
        mvtest::setString(mvtest::productKey(), "NoDialupDomainMask", "direct.test");
        for (const char* flag : {"ErrorDialup", "OperationDialup"})
            mvtest::setDword(mvtest::productKey("Logging"), flag, 1);
        fakeNow = at(9, 12, 0);
        DialupHooks hooks;
        hooks.Now = clockNow;
        // One tick stands for a second of the line's time: a DialupTimeMax of 4 passes in about 80
        // ms, and one of 100000 would take over half an hour, so it is out of reach in a test.
        hooks.TickMs = 20;
        SetDialupHooks(hooks);
    }
    void TearDown() override {
        // Stops the manager while its hooks, time zone and scripts are still in place. It has to
        // succeed also for a manager already stopped by the test or not started at all, as in the
        // schedule table tests.
        EXPECT_TRUE(TermDialupManager(Server, 10000));
        SetDialupHooks({});
        unsetenv("TZ");
        tzset();
        OutbearerTest::TearDown();
    }
    // Writing a name again replaces the script, which is how a test changes the behaviour of one
    // command. The helper returns void because ASSERT_EQ needs that.
    void script(const std::string& name, const std::string& body) {
        std::string path = dir_ + "/" + name;
        mvtest::writeFile(path, "#!/bin/sh\n" + body);
        ASSERT_EQ(0, chmod(path.c_str(), 0700));
    }
    static void section(const char* name, const std::string& value) {
        mvtest::setString(std::string(MV_SERVICES_KEY) + "\\Outbearer\\Parameters", name, value);
    }
    static void setDword(const char* name, DWORD value) {
        mvtest::setDword(mvtest::productKey(), name, value);
    }
    DWORD property(const char* name) {
        DWORD value = 0;
        GetDwordProperty(Server, nullptr, name, &value);
        return value;
    }
    std::string log() const { return mvtest::readFile(dir_ + "/log"); }
    // Dials now and waits until the line is connected.
    void connect() {
        setDword("DialupEnabled", 1);
        // DialupNow is a request: 1 asks for a dial, 2 for a forced hang-up. It is set before the
        // step, which picks it up.
        setDword("DialupNow", 1);
        ASSERT_TRUE(InitDialupManager(Server));
        RunDialupStep(Server);
        // The step only starts the dial; the states after it are reached on another thread, so
        // they are polled for.
        ASSERT_TRUE(waitFor([] { return GetDialupState() == DialupConnected; }));
    }
    static bool idle() {
        return waitFor([] { return GetDialupState() == DialupIdle; });
    }
    // The line is still up after a few of its seconds.
    static bool staysUp() {
        // 200 ms is ten ticks, time enough for a line that accepted a hang-up request to leave the
        // connected state.
        usleep(200000);
        return GetDialupState() == DialupConnected;
    }
    std::string dir_;
};

TEST_F(Dialup, NextDialTimeTable) {
    // Each row gives both schedules, the time now and the expected next dial. Entries are hhmm,
    // and a trailing u marks one as unconditional. Missing digits read as late as possible: "12"
    // is 12:59 and "7" is 23:59. In "ab0900;x12" at 10:00 the 09:00 entry has passed, which leaves
    // 12:59 the same day.
    struct Case {
        const char* Weekday;
        const char* Weekend;
        int64_t Now;
        int64_t Expected;
        bool Unconditional;
    } cases[] = {
        {"0800", "", at(11, 23, 0), at(14, 8, 0), false},      // Friday -> Monday
        {"0600,1800", "", at(9, 23, 30), at(10, 6, 0), false}, // Wednesday -> Thursday
        {"0600,1800", "", at(9, 18, 0), at(10, 6, 0), false},  // equal time does not count
        {"0600,1800", "", at(9, 17, 59), at(9, 18, 0), false},
        {"7", "", at(7, 10, 0), at(7, 23, 59), false},    // one digit: 23:59
        {"2500", "", at(7, 10, 0), at(8, 1, 0), false},   // hour 25: next day
        {"1275", "", at(7, 10, 0), at(7, 12, 59), false}, // minute 75: 59
        {"0930u,1100", "", at(7, 9, 0), at(7, 9, 30), true},
        {"ab0900;x12", "", at(7, 10, 0), at(7, 12, 59), false}, // stray characters
        {"0800", "", at(13, 12, 0), at(14, 8, 0), false},       // Sunday -> Monday
        {"", "1000", at(10, 20, 0), at(12, 10, 0), false},      // Thursday -> Saturday
        {"", "", at(7, 10, 0), kDialupNever, false},
    };
    for (const Case& c : cases) {
        mvtest::setString(mvtest::productKey(), "WeekdaySchedule", c.Weekday);
        mvtest::setString(mvtest::productKey(), "WeekendSchedule", c.Weekend);
        ComputeNextDialup(Server, c.Now);
        // Starts as the opposite of the expected value, so the check below fails if NextDialupTime
        // leaves the flag unwritten.
        bool unconditional = !c.Unconditional;
        EXPECT_EQ(c.Expected, NextDialupTime(&unconditional)) << c.Weekday << "/" << c.Weekend;
        EXPECT_EQ(c.Unconditional, unconditional) << c.Weekday;
        // The time is also published as a 32-bit property, and the never mark goes through the
        // same cast.
        EXPECT_EQ(static_cast<DWORD>(c.Expected), property("DialupTime"));
    }
}

// Where the clock is put forward or back (Europe/Berlin, 2026: 29 March
// 02:00 CET -> 03:00 CEST, 25 October 03:00 CEST -> 02:00 CET; both Sundays)
// an entry in the skipped hour runs at 03:00 CEST, one in the doubled hour
// runs at its first 02:30 only.
TEST_F(Dialup, DaylightSavingChangesRunEachEntryOnce) {
    // Replaces the UTC of SetUp. The times below therefore come from timegm, which ignores TZ, so
    // the expected values do not rest on the local time conversion being tested.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    auto utc = [](int month, int day, int hour, int minute) {
        struct tm t {};
        t.tm_year = 126;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        return static_cast<int64_t>(timegm(&t));
    };
    // With no weekday entries, only Saturdays and Sundays at 02:30 count.
    mvtest::setString(mvtest::productKey(), "WeekdaySchedule", "");
    mvtest::setString(mvtest::productKey(), "WeekendSchedule", "0230");
    // Berlin is UTC+1 in winter and UTC+2 in summer. On 25 October the first 02:30 is 00:30 UTC
    // and the second 01:30 UTC; from 00:30 UTC on, the answer is Saturday the 31st at 01:30 UTC,
    // which is 02:30 CET.
    struct Case {
        int64_t Now;
        int64_t Expected;
    } cases[] = {
        {utc(3, 28, 11, 0), utc(3, 29, 1, 0)},    // Saturday noon: Sunday, after the gap
        {utc(3, 29, 0, 59), utc(3, 29, 1, 0)},    // 01:59 CET: 03:00 CEST
        {utc(3, 29, 1, 0), utc(4, 4, 0, 30)},     // 03:00 CEST, run: next Saturday
        {utc(10, 24, 23, 0), utc(10, 25, 0, 30)}, // 01:00 CEST: the first 02:30
        {utc(10, 25, 0, 30), utc(10, 31, 1, 30)}, // run at 02:30 CEST: next Saturday
        {utc(10, 25, 1, 0), utc(10, 31, 1, 30)},  // 02:00 CET: not 02:30 again
        {utc(10, 25, 1, 29), utc(10, 31, 1, 30)}, // 02:29 CET
    };
    for (const Case& c : cases) {
        ComputeNextDialup(Server, c.Now);
        EXPECT_EQ(c.Expected, NextDialupTime(nullptr)) << c.Now;
    }
}

// Past 2038-01-19 03:14:07 no schedule is still never (nothing dialled or
// run), and a time of a schedule is still a time, stored unsigned.
TEST_F(Dialup, TheNeverMarkIsNotATimeAfter2038) {
    mvtest::setString(mvtest::productKey(), "WeekdaySchedule", "");
    mvtest::setString(mvtest::productKey(), "WeekendSchedule", "");
    // An hour past the signed 32-bit range. The never mark, 0x7FFFFFFF, is now a smaller number
    // than the current time, so a plain "is it due" comparison would dial at once.
    fakeNow = 0x80000000LL + 3600; // a Tuesday
    ASSERT_TRUE(InitDialupManager(Server));
    RunDialupStep(Server);
    RunDialupStep(Server);
    EXPECT_EQ("", log());
    EXPECT_TRUE(IsNeverTime(NextDialupTime(nullptr)));
    EXPECT_EQ(0x7FFFFFFFu, property("DialupTime"));
    mvtest::setString(mvtest::productKey(), "WeekdaySchedule", "2300");
    // The step takes up the changed schedule without a new start. 23:00 is still ahead on this
    // day, so nothing runs yet.
    RunDialupStep(Server);
    EXPECT_EQ("", log());
    int64_t next = NextDialupTime(nullptr);
    EXPECT_GT(next, fakeNow.load());
    // The time is above 0x7FFFFFFF but still fits an unsigned DWORD, so the cast loses nothing.
    EXPECT_EQ(static_cast<DWORD>(next), property("DialupTime"));
}

TEST_F(Dialup, DialsHoldsAndHangsUpWithThePasswordOnInputOnly) {
    // Nobody asks for a hang-up here: the line goes down by itself when its maximum time is over.
    setDword("DialupTimeMax", 4);
    connect();
    ASSERT_TRUE(idle());
    EXPECT_EQ((std::vector<DWORD>{DialupIdle, DialupDialling, DialupConnected, DialupHangingUp,
                                  DialupIdle}),
              DialupStateHistory());
    EXPECT_EQ("dial isp\ntrigger\nhangup\n", log());
    EXPECT_EQ("s3cret-pw\n", mvtest::readFile(dir_ + "/stdin"));
    std::string cmdlines = mvtest::readFile(dir_ + "/cmdlines");
    // Shows that the dump was really taken; without this, an empty file would pass the search for
    // the password below.
    EXPECT_NE(std::string::npos, cmdlines.find("dial.sh")) << cmdlines;
    for (const char* dump : {"cmdlines", "env"})
        EXPECT_EQ(std::string::npos, mvtest::readFile(dir_ + "/" + dump).find("s3cret")) << dump;
    EXPECT_EQ(std::string::npos,
              mvtest::readFilesStartingWith(root_->path() + "/LOGS", "").find("s3cret"));
    EXPECT_EQ(1u, property("DialupStatus"));
    // The request is cleared once served, or a later step would dial again.
    EXPECT_EQ(0u, property("DialupNow"));
    std::string operations = mvtest::readFilesStartingWith(root_->path() + "/LOGS", "OPR");
    EXPECT_NE(std::string::npos,
              operations.find("Dialup connection to isp successfully established"))
        << operations;
    EXPECT_NE(std::string::npos, operations.find("Dialup connection to isp successfully hung up"));
}

TEST_F(Dialup, InitialWaitComesBeforeDelivery) {
    setDword("DialupTimeMax", 2);
    // A wait of one adds the state between dialling and connected that the history of the previous
    // test lacks. DialupInitialWait is both the name of this setting and the state constant below.
    setDword("DialupInitialWait", 1);
    connect();
    ASSERT_TRUE(idle());
    EXPECT_EQ((std::vector<DWORD>{DialupIdle, DialupDialling, DialupInitialWait, DialupConnected,
                                  DialupHangingUp, DialupIdle}),
              DialupStateHistory());
}

TEST_F(Dialup, HangUpRequestsRespectTheMinimumUnlessForced) {
    // Both limits lie far beyond the test's run: the maximum cannot end the line, and the minimum
    // holds off an ordinary request, so only the forced one can bring it down.
    setDword("DialupTimeMax", 100000);
    setDword("DialupTimeMin", 100000);
    connect();
    RunDialupStep(Server); // nothing is delivered: an ordinary request
    EXPECT_TRUE(staysUp());
    setDword("DialupNow", 2);
    RunDialupStep(Server);
    EXPECT_TRUE(idle());
    EXPECT_EQ("dial isp\ntrigger\nhangup\n", log());
}

TEST_F(Dialup, AForcedHangUpAskedWhileTheTriggerRunsIsKept) {
    // The sleep keeps the trigger running past the return of connect(), so the forced request
    // arrives while the line is busy with it. This command logs nothing, hence no "trigger" line
    // below.
    mvtest::setString(mvtest::productKey(), "DeliveryTriggerCommand", "sleep 1");
    setDword("DialupTimeMax", 100000);
    setDword("DialupTimeMin", 100000);
    connect(); // the trigger is still running
    setDword("DialupNow", 2);
    RunDialupStep(Server);
    EXPECT_TRUE(idle());
    EXPECT_EQ("dial isp\nhangup\n", log());
}

TEST_F(Dialup, ALinkThatNeverComesUpFailsTheDial) {
    // The script ends with success but creates no "up" file, so the dial is judged by the link's
    // status and not by the exit code. Its output becomes the reason in the error log.
    script("dial.sh", "echo \"dial $*\" >> " + dir_ + "/log\necho NO CARRIER\n");
    setDword("DialupEnabled", 1);
    setDword("DialupNow", 1);
    ASSERT_TRUE(InitDialupManager(Server));
    RunDialupStep(Server);
    EXPECT_TRUE(idle());
    EXPECT_EQ("dial isp\nhangup\n", log());
    EXPECT_NE(std::string::npos, errorLogs().find("Could not dial out to isp.  NO CARRIER"))
        << errorLogs();
    // The hang-up command did run, as the log shows, yet a failed dial goes from dialling straight
    // to idle without the hanging-up state.
    EXPECT_EQ((std::vector<DWORD>{DialupIdle, DialupDialling, DialupIdle}), DialupStateHistory());
}

// A link command whose template cannot be built runs nothing; the failure
// logged names the setting, the value and why.
TEST_F(Dialup, ARefusedDialCommandIsLoggedWithItsReason) {
    // The placeholder sits inside a shell ${ } expansion, where the command builder refuses to put
    // a value.
    section("DialupDialCommand", dir_ + "/dial.sh ${X:-%e}");
    setDword("DialupEnabled", 1);
    setDword("DialupNow", 1);
    ASSERT_TRUE(InitDialupManager(Server));
    RunDialupStep(Server);
    // Waits for the logged failure first, since idle is also the state before a dial and proves
    // nothing by itself.
    EXPECT_TRUE(
        waitFor([this] { return errorLogs().find("Could not dial") != std::string::npos; }));
    EXPECT_TRUE(idle());
    std::string logs = errorLogs();
    EXPECT_NE(std::string::npos,
              logs.find("Could not dial out to isp.  DialupDialCommand refused, %e at character "))
        << logs;
    EXPECT_NE(std::string::npos, logs.find("a value inside ${ } or $(( )); nothing was run"))
        << logs;
    // Unlike a dial that ran and failed, a refused one is not followed by the hang-up command
    // either.
    EXPECT_EQ("", log());
}

TEST_F(Dialup, TheStopDropsTheLineAtOnce) {
    setDword("DialupTimeMax", 100000);
    setDword("DialupTimeMin", 100000);
    connect();
    // connect() returns on the state alone, perhaps before the trigger has written its line;
    // stopping then could end the trigger and leave the log without it.
    ASSERT_TRUE(waitFor([this] { return log().find("trigger") != std::string::npos; }));
    EXPECT_TRUE(TermDialupManager(Server, 10000));
    // Checked without polling: when the stop returns true, the line is already idle. The minimum
    // time of 100000 does not hold it up.
    EXPECT_EQ(DialupIdle, GetDialupState());
    EXPECT_EQ("dial isp\ntrigger\nhangup\n", log());
}

TEST_F(Dialup, AStopThatCannotWaitStillHangsUp) {
    // Once the "slow" file exists, each status check takes a second, much longer than the 100 ms
    // the stop is given below.
    script("status.sh",
           "[ -f " + dir_ + "/slow ] && sleep 1\n[ -f " + dir_ + "/up ] && exit 0\nexit 1\n");
    setDword("DialupTimeMax", 100000);
    connect();
    mvtest::writeFile(dir_ + "/slow", "");
    usleep(200000);                               // the line's next status check is under way
    EXPECT_FALSE(TermDialupManager(Server, 100)); // and still runs
    // The hang-up command has run by the time the stop returns false, although the line's own work
    // has not ended; idle() then waits for that.
    EXPECT_EQ("dial isp\ntrigger\nhangup\n", log());
    EXPECT_TRUE(idle());
}

// Whether a process is gone (or only waits to be reaped).
bool gone(const std::string& pidFile) {
    // An empty pid file makes the path /proc//stat, the system-wide file. It contains no ')', so
    // the answer is "not gone" and a caller that polls keeps waiting.
    std::string pid = mvtest::readFile(pidFile);
    std::string stat = mvtest::readFile("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    // The process name stands in parentheses and may itself contain ')', so the last one is looked
    // for. The state letter follows it, and Z is a process waiting to be reaped.
    size_t end = stat.rfind(')');
    return stat.empty() || (end != std::string::npos && stat.compare(end, 3, ") Z") == 0);
}

TEST_F(Dialup, ATriggerThatDoesNotEndIsEndedWithItsGroup) {
    // The shell and a child of its own, which the shell's end would leave.
    mvtest::setString(mvtest::productKey(), "DeliveryTriggerCommand",
                      "echo $$ > " + dir_ + "/sh; sleep 1000 & echo $! > " + dir_ + "/child; wait");
    // With dialling off, the trigger runs inside RunDialupStep on the caller's thread; with
    // dialling on, it runs on the dial-up thread. Both must end it when the manager stops.
    const struct {
        const char* What;
        DWORD Dialling;
        bool AtStop; // else at the bound
    } cases[] = {{"queue thread, bound", 0, false},
                 {"queue thread, stop", 0, true},
                 {"dial-up thread, stop", 1, true}};
    for (const auto& c : cases) {
        // Removes the file left by the case before, so that the wait below sees this case's own
        // processes.
        unlink((dir_ + "/child").c_str());
        DialupHooks hooks;
        hooks.Now = clockNow;
        hooks.TickMs = 20;
        // A bound of 300 ms ends the trigger by itself; ten minutes leaves the stop as the only
        // thing that can end it in time.
        hooks.TriggerTimeoutMs = c.AtStop ? 600000 : 300;
        SetDialupHooks(hooks);
        setDword("DialupEnabled", c.Dialling);
        setDword("DialupTimeMax", 100000);
        setDword("DialupNow", 1);
        ASSERT_TRUE(InitDialupManager(Server));
        // Errors are searched for from here on, so a failure logged by an earlier case does not
        // count for this one.
        size_t logged = errorLogs().size();
        std::atomic<bool> stepped{false};
        // With dialling off, the step blocks until the trigger has ended, so it needs a thread of
        // its own for the stop to be called meanwhile.
        std::thread step([&] {
            RunDialupStep(Server);
            stepped = true;
        });
        ASSERT_TRUE(waitFor([this] { return obtest::exists(dir_ + "/child"); })) << c.What;
        if (c.AtStop) {
            EXPECT_TRUE(TermDialupManager(Server, 10000)) << c.What;
        }
        EXPECT_TRUE(waitFor([&] { return stepped.load(); })) << c.What;
        step.join();
        EXPECT_TRUE(gone(dir_ + "/sh")) << c.What;
        // The child is polled for, unlike the shell: it is not the manager's own child, and may
        // take a moment to disappear after the group is ended.
        EXPECT_TRUE(waitFor([this] { return gone(dir_ + "/child"); })) << c.What;
        bool failure = errorLogs().find("Error executing dialup delivery trigger command",
                                        logged) != std::string::npos;
        // Running into the bound is logged as an error; being ended by a stop is not.
        EXPECT_EQ(!c.AtStop, failure) << c.What << errorLogs();
        EXPECT_TRUE(TermDialupManager(Server, 10000)) << c.What;
    }
}

TEST_F(Dialup, LinkStatusFromPppdOrACommand) {
    SetPppRunDirectory(dir_);
    // An empty status command makes GetLinkStatus go by the pid file of pppd: the process id on
    // the first line, the interface name on the second.
    section("DialupStatusCommand", "");
    std::string pidFile = dir_ + "/ppp-isp.pid";
    std::string self = std::to_string(getpid());
    // SELF is replaced by the test's own process id, a process sure to be running, and lo is an
    // interface that is up. The name "../x" must not be taken as an interface, so that link counts
    // as down.
    struct Case {
        const char* Content; // NULL: no pid file
        DWORD Error;
        DWORD State;
    } cases[] = {
        {nullptr, kLinkGone, 0},    {"999999999\nlo\n", kLinkGone, 0}, // no such process
        {"", kLinkGone, 0},         {"SELF\n", 0, kLinkDown}, // pppd without its interface yet
        {"SELF\nlo\n", 0, kLinkUp}, {"SELF\n../x\n", 0, kLinkDown},
    };
    for (const Case& c : cases) {
        unlink(pidFile.c_str());
        if (c.Content != nullptr) {
            std::string text = c.Content;
            if (text.rfind("SELF", 0) == 0)
                text = self + text.substr(4);
            mvtest::writeFile(pidFile, text);
        }
        DWORD state = 0;
        std::string text;
        EXPECT_EQ(c.Error, GetLinkStatus(Server, "isp", &state, &text))
            << (c.Content ? c.Content : "none");
        EXPECT_EQ(c.State, state) << (c.Content ? c.Content : "none");
    }
    // The directory is a process-wide setting that TearDown does not reset.
    SetPppRunDirectory("");
    // A status command: 0 up, 1 gone, anything else an error with its output.
    script("odd.sh", "echo first\necho 'modem not ready'\nexit 3\n");
    section("DialupStatusCommand", dir_ + "/odd.sh");
    DWORD state = 0;
    std::string text;
    EXPECT_NE(0u, GetLinkStatus(Server, "isp", &state, &text));
    EXPECT_NE(kLinkGone, GetLinkStatus(Server, "isp", &state, &text));
    // Of the output only the last line is kept, and the second call replaces the text of the first
    // instead of adding to it.
    EXPECT_EQ("modem not ready", text);
}

TEST_F(Dialup, ReceiverConnectionsKeepTheLine) {
    setDword("DialupTimeMax", 100000);
    // With no minimum time, an ordinary hang-up request would take effect at once, so it is the
    // open connection that holds the line below.
    setDword("DialupTimeMin", 0);
    std::string shm = "/dev/shm" + SharedAreaObjectName("Intakegate_COUNTER_BLOCK");
    EXPECT_EQ(0u, GetReceiverActiveConnections());
    EXPECT_FALSE(obtest::exists(shm)); // read, never made
    // Another local user's object of that name counts for nothing.
    if (geteuid() == 0) {
        const std::string name = SharedAreaObjectName("Intakegate_COUNTER_BLOCK");
        ASSERT_TRUE(mvtest::asOtherUserIn("/", [&] {
            int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            const uint32_t words[4] = {0, 0, 0, 7};
            return fd >= 0 && write(fd, words, sizeof words) == sizeof words;
        }));
        EXPECT_EQ(0u, GetReceiverActiveConnections());
        // Frees the name, so that CreateSharedArea below makes an object owned by this user.
        shm_unlink(name.c_str());
    }
    HANDLE mapping = INVALID_HANDLE_VALUE;
    void* view = CreateSharedArea(&mapping, "Intakegate_COUNTER_BLOCK");
    ASSERT_NE(nullptr, view);
    reinterpret_cast<uint32_t*>(view)[3] = 1; // Active Connections
    EXPECT_EQ(1u, GetReceiverActiveConnections());
    connect();
    // Nothing is waiting for delivery, so this step asks for an ordinary hang-up, which the one
    // active connection holds off. After the count drops to 0 it takes another step to ask again.
    RunDialupStep(Server);
    EXPECT_TRUE(staysUp());
    reinterpret_cast<uint32_t*>(view)[3] = 0;
    RunDialupStep(Server);
    EXPECT_TRUE(idle());
    ReleaseSharedArea(&mapping, &view);
}

TEST_F(Dialup, ALostLinkIsLoggedAndHungUp) {
    setDword("DialupTimeMax", 100000);
    connect();
    // Drops the link behind the manager's back: the next status check finds it gone. The hang-up
    // command is still run to clean up after it.
    unlink((dir_ + "/up").c_str());
    EXPECT_TRUE(idle());
    EXPECT_NE(std::string::npos, errorLogs().find("Dialup connection terminated unexpectedly"))
        << errorLogs();
    EXPECT_EQ("dial isp\ntrigger\nhangup\n", log());
}

TEST_F(Dialup, WithoutDiallingTheScheduleStillDrivesDelivery) {
    mvtest::setString(mvtest::productKey(), "WeekdaySchedule", "1000");
    mvtest::setString(mvtest::productKey(), "WeekendSchedule", "");
    // One minute before the entry, so the first step must leave both the queue and the trigger
    // alone.
    fakeNow = at(9, 9, 59);
    ASSERT_TRUE(InitDialupManager(Server));
    std::string folder = domains() + "/remote.test";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    mvtest::writeFile(folder + "/B0000000001.RCP",
                      rcpText("B0000000001", "a@d.test", {"x@remote.test"}));
    ScanDomainDirectories(Server);
    auto nextTry = [] {
        // The lock is held over both reads of the list head, so the entry cannot go away between
        // the test for null and the use. An empty list gives -1, which cannot pass for the 0
        // expected later.
        std::lock_guard guard(DomainQueueLock());
        return DomainQueueHead() != nullptr ? DomainQueueHead()->NextTry : -1;
    };
    EXPECT_EQ(kNeverTry, nextTry());
    RunDialupStep(Server);
    EXPECT_EQ(kNeverTry, nextTry());
    EXPECT_EQ("", log());
    fakeNow = at(9, 10, 0);
    RunDialupStep(Server);
    EXPECT_EQ(0, nextTry());
    // Read without waiting, because with dialling off the trigger has ended when the step returns.
    EXPECT_EQ("trigger\n", log());
    // A time equal to now does not count as next, so the entry just run moves on to the following
    // day.
    EXPECT_EQ(at(10, 10, 0), NextDialupTime(nullptr));
    EXPECT_EQ(std::vector<DWORD>{DialupIdle}, DialupStateHistory()); // nothing dialled
}

TEST_F(Dialup, AMissingDiallerTurnsDiallingOff) {
    section("DialupDialCommand", dir_ + "/missing.sh %e");
    setDword("DialupEnabled", 1);
    setDword("DialupNow", 1);
    // A dialler that cannot be found does not fail the start. It is logged and dialling is treated
    // as off, although DialupEnabled is 1.
    ASSERT_TRUE(InitDialupManager(Server));
    EXPECT_NE(std::string::npos, errorLogs().find("missing.sh could not be loaded")) << errorLogs();
    RunDialupStep(Server);
    // The dial request is still served as a delivery: the trigger runs and DialupNow is cleared,
    // with no dial and no hang-up.
    EXPECT_EQ("trigger\n", log());
    EXPECT_EQ(std::vector<DWORD>{DialupIdle}, DialupStateHistory());
    EXPECT_EQ(0u, property("DialupNow"));
}

} // namespace
