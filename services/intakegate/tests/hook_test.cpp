// SMTP hook libraries: the load order, replies they rewrite, and events one
// library hides from the next.
#include "intakegate_fixture.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace igtest {
namespace {

// Runs the service with hook libraries named in a settings key and checks that a library can
// change a reply, keep an event from the next library or turn a connection away. SetUp installs
// the libraries and fills the key; a test that wants them to interfere sets their variables before
// startServer. The outcome is read from the SMTP replies, the hooks' log and the queue, and the
// last test puts parallel clients on a filter and the hooks together.
class HookTest : public IntakegateTest {
  protected:
    void SetUp() override {
        IntakegateTest::SetUp();
        for (const char* hook : {"hooka", "hookb", "hookc"})
            plugins_->add(hook);
        log_ = root_->path() + "/hooks.log";
        setenv("MV_TESTHOOK_LOG", log_.c_str(), 1);
        std::string key = mvtest::productKey("SmtpHooks");
        mvtest::createKey(key);
        // The file name ends at the comma and the space before it is dropped: the first test
        // expects this entry to load hooka.so.
        mvtest::setString(key, "a", " hooka.so, the first one");
        mvtest::setString(key, "b", "hookb.so");
        mvtest::setString(key, "c", "hookc.so");
        mvtest::setString(key, "bad", "../lib/hookc.so");
        // c is defined but not listed, and bad is listed but has a path in its value, so hookc
        // must leave no trace in the log by either way.
        mvtest::setString(key, "LoadOrder", "b,a,bad");
    }
    void TearDown() override {
        IntakegateTest::TearDown();
        for (const char* name : {"MV_TESTHOOK_LOG", "MV_TESTHOOK_b_GREETING",
                                 "MV_TESTHOOK_a_MESSAGE", "MV_TESTHOOK_b_STOP"})
            unsetenv(name);
    }
    std::string log_;
};

TEST_F(HookTest, LoadOrderDecidesAndALibraryCanHideAnEvent) {
    // 26 is the event NOOP raises, as the log checks below show: b records it, a must not see it,
    // and the client still gets its 250.
    setenv("MV_TESTHOOK_b_STOP", "26", 1);
    setenv("MV_TESTHOOK_a_MESSAGE", "554 no", 1);
    startServer();
    {
        SmtpLine client(port_);
        client.line();
        EXPECT_EQ(client.command("NOOP"), "250 OK\r\n");
        client.command("HELO c");
        client.command("MAIL FROM:<a@b.test>");
        client.command("RCPT TO:<postmaster@example.test>");
        client.command("DATA");
        EXPECT_EQ(client.command("Subject: x\r\n\r\nbody\r\n."), "554 no\r\n");
        client.command("QUIT");
    }
    stopServer();
    std::string log = mvtest::readFile(log_);
    EXPECT_LT(log.find("b init"), log.find("a init")) << log;
    EXPECT_EQ(log.find("c "), std::string::npos) << log;
    EXPECT_NE(log.find("b event 26 NOOP"), std::string::npos) << log;
    EXPECT_EQ(log.find("a event 26"), std::string::npos) << log;
    EXPECT_NE(log.find("a event 20 HELO c"), std::string::npos) << log;
    EXPECT_NE(log.find("b data "), std::string::npos) << log;
    EXPECT_EQ(log.find("message a@b.test"), std::string::npos) << "refused before the hand-off";
    EXPECT_NE(log.find("a close"), std::string::npos) << log;
    EXPECT_TRUE(queueFiles(".MSG").empty());
    EXPECT_NE(errorLogs().find("../lib/hookc.so"), std::string::npos) << errorLogs();
}

TEST_F(HookTest, AGreetingTurnedIntoARefusalClosesTheConnection) {
    setenv("MV_TESTHOOK_b_GREETING", "554 5.7.1 Go away", 1);
    startServer(false);
    SmtpLine* client = nullptr;
    std::unique_ptr<SmtpLine> holder;
    // Waits for the port itself, up to 200 tries 50 ms apart, 10 s. The connection that succeeds
    // stays in holder, because the greeting to check arrives on it.
    for (int i = 0; i < 200; ++i) {
        holder = std::make_unique<SmtpLine>(port_);
        if (holder->ok())
            break;
        usleep(50000);
    }
    client = holder.get();
    ASSERT_TRUE(client->ok());
    EXPECT_EQ(client->line(), "554 5.7.1 Go away\r\n");
    // The client has sent nothing, so the close follows from the refusal and not from a QUIT.
    EXPECT_TRUE(client->closedByPeer());
}

TEST_F(HookTest, TwentyClientsAtOnceWithAFilterAndHooksLoaded) {
    plugins_->add("SPAMFLT1");
    startServer();
    std::atomic<int> accepted{0};
    std::vector<std::thread> clients;
    // c is copied because the loop changes it while the threads run; accepted is shared by
    // reference and outlives them through the join below.
    for (int c = 0; c < 20; ++c)
        clients.emplace_back([&, c] {
            for (int n = 0; n < 5; ++n) {
                SmtpLine client(port_);
                client.line();
                client.command("EHLO c" + std::to_string(c));
                client.command("MAIL FROM:<a@b.test>");
                client.command("RCPT TO:<x@remote.test>");
                client.command("DATA");
                if (client.command("Subject: " + std::to_string(n) + "\r\n\r\nbody\r\n.")
                        .rfind("250", 0) == 0)
                    ++accepted;
                client.command("QUIT");
            }
        });
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(accepted.load(), 100);
    // Each message has one remote recipient and leaves one .RCP file, so 20 clients with 5
    // messages give 100; a 250 for a message that was not queued would show here.
    EXPECT_EQ(queueFiles(".RCP").size(), 100u);
}

} // namespace
} // namespace igtest
