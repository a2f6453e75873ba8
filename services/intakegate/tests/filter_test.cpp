// Spam-filter libraries: which are used, the order they are asked in, each
// check point's refusal, and the clean-up calls.
#include "intakegate_fixture.h"

#include <cstdlib>

namespace igtest {
namespace {

// Runs the service with three filter libraries installed and checks over SMTP which of them are
// asked and what the client is told. A test sets its refusal variables before startServer, talks
// through an SmtpLine, and then searches the log the filters write to the path in
// MV_TESTFILTER_LOG. What the log holds depends on when it is read, so the waits and the server's
// stop come before the checks.
class FilterTest : public IntakegateTest {
  protected:
    void SetUp() override {
        IntakegateTest::SetUp();
        for (const char* filter : {"SPAMFLT1", "SPAMFLT3", "SPAMFLT4"})
            plugins_->add(filter);
        log_ = root_->path() + "/filters.log";
        setenv("MV_TESTFILTER_LOG", log_.c_str(), 1);
    }
    void TearDown() override {
        IntakegateTest::TearDown();
        // setenv changes the whole test process, so a refusal left set would carry over into the
        // next test.
        for (const char* name :
             {"MV_TESTFILTER_LOG", "MV_TESTFILTER_1_REFUSE", "MV_TESTFILTER_4_REFUSE"})
            unsetenv(name);
    }
    std::string log_;
};

TEST_F(FilterTest, FiltersAreAskedHighestFirstAndTheirRefusalsNameThem) {
    setenv("MV_TESTFILTER_4_REFUSE", "rcptto:bad@remote.test", 1);
    setenv("MV_TESTFILTER_1_REFUSE", "message", 1);
    startServer();
    {
        SmtpLine client(port_);
        client.line();
        client.command("EHLO client.test");
        client.command("MAIL FROM:<a@b.test>");
        // Refusing one recipient leaves the transaction open: the next RCPT is accepted and DATA
        // still goes ahead.
        EXPECT_EQ(client.command("RCPT TO:<bad@remote.test>"),
                  "551 5.7.1 Filter 4 has been configured to reject mail to bad@remote.test\r\n");
        EXPECT_EQ(client.command("RCPT TO:<good@remote.test>").substr(0, 3), "250");
        EXPECT_EQ(client.command("DATA").substr(0, 3), "354");
        EXPECT_EQ(client.command("Subject: filtered\r\n\r\nbody\r\n."),
                  "551 5.7.1 Filtered out by Filter 1\r\n");
        EXPECT_EQ(client.command("QUIT").substr(0, 3), "221");
    }
    stopServer();
    std::string log = mvtest::readFile(log_);
    // The search covers the whole log, so the commands sent above must not contain "3 "
    // themselves.
    EXPECT_EQ(log.find("3 "), std::string::npos) << "filter 3 lacks FilterCleanup: " << log;
    EXPECT_LT(log.find("4 helo client.test"), log.find("1 helo client.test")) << log;
    EXPECT_NE(log.find("4 message Subject: filtered"), std::string::npos) << log;
    EXPECT_EQ(log.find("1 rcptto bad@remote.test"), std::string::npos) << "4 refused first";
    EXPECT_TRUE(queueFiles(".MSG").empty());
}

TEST_F(FilterTest, AFiltersOwnReplyIsSentAndCleanupEndsEveryTransaction) {
    setenv("MV_TESTFILTER_4_REFUSE", "message-reply", 1);
    startServer();
    for (int i = 0; i < 500 && mvtest::readFile(log_).find("1 cleanup") == std::string::npos; ++i)
        usleep(20000); // the start's probe connection ends its (empty) transaction
    // Emptied only once the probe's clean-up has been logged; otherwise that line would join the
    // count below and make it five.
    mvtest::writeFile(log_, "");
    {
        SmtpLine client(port_);
        client.line();
        client.command("EHLO client.test");
        client.command("MAIL FROM:<a@b.test>");
        client.command("RCPT TO:<x@remote.test>");
        client.command("DATA");
        EXPECT_EQ(client.command("Subject: s\r\n\r\nbody\r\n."), "554 5.7.0 No thanks\r\n");
        client.command("RSET");
        client.command("QUIT");
    }
    // Counts filter 1's lines alone, so a transaction that several filters clean up after counts
    // once.
    auto countCleanups = [this](std::string& log) {
        log = mvtest::readFile(log_);
        size_t cleanups = 0;
        for (size_t at = log.find("1 cleanup"); at != std::string::npos;
             at = log.find("1 cleanup", at + 1))
            ++cleanups;
        return cleanups;
    };
    // The close's clean-up runs after QUIT's reply: let it happen before the stop.
    std::string log;
    // Ends at the fourth clean-up or after 500 waits of 20 ms, 10 s; a fifth would show in the
    // count after the stop.
    for (int i = 0; i < 500 && countCleanups(log) < 4; ++i)
        usleep(20000);
    stopServer();
    // EHLO, the refused message, RSET and the close each end a transaction.
    EXPECT_EQ(countCleanups(log), 4u) << log;
}

} // namespace
} // namespace igtest
