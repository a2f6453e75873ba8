// The Outbearer program dials, runs the trigger and hangs up with fake
// scripts, and the stop leaves no line up.
#include "services/outbearer/tests/outbearer_fixture.h"

#include <sys/stat.h>

#include "basekit.h"

namespace {

// Runs the installed agent against three shell scripts that play the phone line. The file "up"
// stands for the line: the dial script creates it, the status script tests for it and the hang-up
// script removes it. Dial, trigger and hang-up each append a word to one log, so a single string
// comparison checks both their order and that none ran twice. The settings are written before the
// agent starts, and each test then adjusts the time limits and follows the agent through its
// DialupStatus value.
class DialupAgent : public obtest::OutbearerTest {
  protected:
    void SetUp() override {
        OutbearerTest::SetUp();
        dir_ = root_->path() + "/fake";
        ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
        // cat reads until end of file, so "up" appears only after the agent has closed the
        // script's input.
        script("dial.sh",
               "echo dial >> " + dir_ + "/log\ncat > " + dir_ + "/stdin\ntouch " + dir_ + "/up\n");
        // The test's exit code becomes the script's: 0 while "up" exists, 1 otherwise.
        script("status.sh", "[ -f " + dir_ + "/up ]\n");
        script("hangup.sh", "echo hangup >> " + dir_ + "/log\nrm -f " + dir_ + "/up\n");
        std::string section = std::string(MV_SERVICES_KEY) + "\\Outbearer\\Parameters";
        mvtest::setString(section, "DialupDialCommand", dir_ + "/dial.sh %e");
        mvtest::setString(section, "DialupStatusCommand", dir_ + "/status.sh");
        mvtest::setString(section, "DialupHangUpCommand", dir_ + "/hangup.sh %e");
        std::string product = mvtest::productKey();
        mvtest::setString(product, "PhonebookEntryName", "isp");
        char scrambled[BK_SCRAMBLED_PASSWORD_SIZE(32)] = "";
        ASSERT_TRUE(ScramblePassword("s3cret-pw", scrambled, sizeof scrambled));
        mvtest::setString(product, "DialupPassword", scrambled);
        mvtest::setDword(product, "DeliveryTriggerEnabled", 1);
        mvtest::setString(product, "DeliveryTriggerCommand", "echo trigger >> " + dir_ + "/log");
        mvtest::setDword(product, "DialupEnabled", 1);
        mvtest::setDword(product, "DialupNow", 1);
    }
    void script(const std::string& name, const std::string& body) {
        std::string path = dir_ + "/" + name;
        mvtest::writeFile(path, "#!/bin/sh\n" + body);
        ASSERT_EQ(0, chmod(path.c_str(), 0700));
    }
    DWORD status() const { return mvtest::readDword(mvtest::productKey(), "DialupStatus"); }
    std::string log() const { return mvtest::readFile(dir_ + "/log"); }
    std::string dir_;
};

TEST_F(DialupAgent, DialsAtOnceAndHangsUpAfterTheMaximum) {
    mvtest::setDword(mvtest::productKey(), "DialupTimeMax", 4);
    installAgent();
    startAgent();
    // Waiting for 3 before 1 proves the line came up; a 1 from before the dial cannot end the test
    // early.
    ASSERT_TRUE(waitFor([&] { return status() == 3; }, 20000)) << mvtest::readFile(logPath_);
    ASSERT_TRUE(waitFor([&] { return status() == 1; }, 20000));
    EXPECT_EQ("dial\ntrigger\nhangup\n", log());
    EXPECT_EQ("s3cret-pw\n", mvtest::readFile(dir_ + "/stdin"));
    EXPECT_EQ(0u, mvtest::readDword(mvtest::productKey(), "DialupNow"));
}

TEST_F(DialupAgent, TheStopHangsUpAndEndsTheTrigger) {
    // Limits this large leave the stop as the cause of the hang-up.
    mvtest::setDword(mvtest::productKey(), "DialupTimeMax", 100000);
    mvtest::setDword(mvtest::productKey(), "DialupTimeMin", 100000);
    // A trigger that never ends, with a child of its own.
    mvtest::setString(mvtest::productKey(), "DeliveryTriggerCommand",
                      "echo trigger >> " + dir_ + "/log; sleep 1000 & echo $! > " + dir_ +
                          "/child; wait");
    installAgent();
    startAgent();
    // The trigger writes "child" after its log line, so once it exists both dial and trigger are
    // logged.
    ASSERT_TRUE(waitFor([&] { return obtest::exists(dir_ + "/child"); }, 20000))
        << mvtest::readFile(logPath_);
    EXPECT_EQ(3u, status());
    EXPECT_LE(0, stopAgent()); // ended by itself, not killed
    EXPECT_EQ("dial\ntrigger\nhangup\n", log());
    EXPECT_FALSE(obtest::exists(dir_ + "/up"));
    // The trigger's group went with the service (a child may wait to be reaped).
    std::string child = mvtest::readFile(dir_ + "/child");
    // echo ended the number with a newline, which is cut: "1234\n" gives /proc/1234/stat.
    std::string stat = mvtest::readFile("/proc/" + child.substr(0, child.find('\n')) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

} // namespace
