// The DNS steps against a stub name server on port 53 of a private loopback
// address: confirmed reverse lookups, a silent server, the blocklist and the
// sender-domain check.
#include "intakegate_fixture.h"

#include <chrono>
#include <random>

#include "services/framework/ares_turn.h"

namespace igtest {
namespace {

// Answers by name and type; names under "silent." get no answer at all.
constexpr const char* kStub = R"(
import socket, sys
from dnslib import DNSRecord, RR, QTYPE, A, PTR, MX, RCODE
address = sys.argv[1]
table = {
    ('1.0.0.127.in-addr.arpa.', 'PTR'): PTR('client.example.test.'),
    ('client.example.test.', 'A'): A('127.0.0.1'),
    ('3.0.0.127.in-addr.arpa.', 'PTR'): PTR('liar.example.test.'),
    ('liar.example.test.', 'A'): A('10.9.9.9'),
    ('2.0.0.127.rbl.test.', 'A'): A('127.0.0.2'),
    ('exists.test.', 'MX'): MX('mx.exists.test.'),
    ('aonly.test.', 'A'): A('10.1.1.1'),
}
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((address, 53))
print('ready', flush=True)
while True:
    data, peer = s.recvfrom(4096)
    try:
        q = DNSRecord.parse(data)
    except Exception:
        continue
    name = str(q.q.qname)
    kind = QTYPE[q.q.qtype]
    if name.startswith('silent') or name.endswith('4.0.0.127.in-addr.arpa.'):
        continue
    reply = q.reply()
    if (name, kind) in table:
        reply.add_answer(RR(name, q.q.qtype, rdata=table[(name, kind)], ttl=60))
    elif not any(n == name for n, _ in table):
        reply.header.rcode = RCODE.NXDOMAIN
    s.sendto(reply.pack(), peer)
)";

class DnsTest : public IntakegateTest {
  protected:
    void SetUp() override {
        IntakegateTest::SetUp();
        std::random_device random;
        address_ = "127.53." + std::to_string(random() % 200 + 1) + "." +
                   std::to_string(random() % 200 + 1);
        std::string script = root_->path() + "/stub.py";
        mvtest::writeFile(script, kStub);
        std::string out = root_->path() + "/stub.out";
        std::string python = "/usr/bin/python3";
        char* argv[] = {python.data(), script.data(), address_.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ASSERT_EQ(0, posix_spawn(&stub_, python.c_str(), &actions, nullptr, argv, environ));
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 200 && mvtest::readFile(out).find("ready") == std::string::npos; ++i)
            usleep(50000);
        ASSERT_NE(mvtest::readFile(out).find("ready"), std::string::npos) << mvtest::readFile(out);
        setServerText("DomainNameServer", address_);
    }
    void TearDown() override {
        if (stub_ > 0) {
            kill(stub_, SIGKILL);
            waitpid(stub_, nullptr, 0);
        }
        IntakegateTest::TearDown();
    }
    std::string address_;
    pid_t stub_ = -1;
};

TEST_F(DnsTest, ReverseLookupsAreConfirmedOrGiveAWarning) {
    setServerDword("LookupIncomingCalls", 1);
    setServerDword("AcceptUnknownSmtpHosts", 1);
    setServiceDword("AsyncDnsTimeout1", 5);
    startServer();
    // Confirmed: one greeting line, and the name in the trace of a message.
    SmtpLine named(port_);
    EXPECT_EQ(named.reply().rfind("220 example.test ", 0), 0u);
    named.command("HELO c");
    named.command("MAIL FROM:<a@b.test>");
    named.command("RCPT TO:<postmaster@example.test>");
    named.command("DATA");
    EXPECT_EQ(named.command("Subject: x\r\n\r\nbody\r\n.").substr(0, 3), "250");
    std::vector<std::string> names = queueFiles(".MSG");
    ASSERT_EQ(names.size(), 1u);
    std::string stored = mvtest::readFile(incoming() + "/" + names[0]);
    EXPECT_EQ(stored.rfind("Received: from c (client.example.test [127.0.0.1])", 0), 0u)
        << stored.substr(0, 200);
    // A name that does not lead back to the client is not taken.
    SmtpLine liar(port_, "127.0.0.3");
    std::string greeting = liar.reply();
    EXPECT_EQ(greeting.rfind("220-example.test ", 0), 0u) << greeting;
    EXPECT_NE(greeting.find("\r\n220 Warning: your host address not found in DNS "
                            "(authoritative)\r\n"),
              std::string::npos)
        << greeting;
    // A server that stays silent only delays the greeting (by the lookup's
    // 5 s; the ceiling is for a loaded machine).
    auto started = std::chrono::steady_clock::now();
    SmtpLine silent(port_, "127.0.0.4");
    silent.timeout(90);
    greeting = silent.reply();
    EXPECT_NE(greeting.find("220 Warning: no response from DNS server to reverse lookup request"),
              std::string::npos)
        << greeting;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// A client that goes while its greeting still waits for a silent server
// gives its connection slot back at once, not when the lookup gives up.
TEST_F(DnsTest, AClientGoneDuringItsLookupFreesItsSlot) {
    setServerDword("LookupIncomingCalls", 1);
    setServerDword("AcceptUnknownSmtpHosts", 1);
    setServiceDword("AsyncDnsTimeout1", 120);
    setServiceDword("MaxConnectionsPerAddress", 1);
    startServer();
    {
        SmtpLine gone(port_, "127.0.0.4");
        gone.timeout(1);
        EXPECT_EQ(gone.reply(), ""); // admitted: its greeting waits
        gone.reset();
    }
    auto started = std::chrono::steady_clock::now();
    std::string said = "421 4.7.0 Too many connections";
    // A refusal comes at once; an admitted client waits for its greeting.
    // The slot is back within a minute (a ceiling for a loaded machine),
    // long before the lookup's 120 s.
    while (said.rfind("421 4.7.0 Too many connections", 0) == 0 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
        usleep(200 * 1000);
        SmtpLine next(port_, "127.0.0.4");
        next.timeout(1);
        said = next.reply();
    }
    EXPECT_EQ(said, "");
}

TEST_F(DnsTest, BlocklistedClientsAreGreetedAndRefusedAtMail) {
    setServerDword("RblEnabled", 1);
    setServerText("RblDomain", "rbl.test");
    startServer();
    SmtpLine listed(port_, "127.0.0.2");
    EXPECT_EQ(listed.reply().rfind("220 example.test ", 0), 0u);
    listed.command("HELO c");
    std::string reply = listed.command("MAIL FROM:<a@b.test>");
    EXPECT_EQ(reply.rfind("550 This system is configured to reject mail from 127.0.0.2", 0), 0u)
        << reply;
    EXPECT_NE(reply.find("blacklisted"), std::string::npos) << reply;
    SmtpLine clean(port_, "127.0.0.5");
    clean.reply();
    clean.command("HELO c");
    EXPECT_EQ(clean.command("MAIL FROM:<a@b.test>").substr(0, 3), "250");
}

TEST_F(DnsTest, SenderDomainsMustExist) {
    setServerDword("LookupReturnPath", 1);
    setServiceDword("AsyncDnsTimeout1", 5);
    startServer();
    auto client = std::make_unique<SmtpLine>(port_);
    client->reply();
    client->command("EHLO c");
    struct Case {
        const char* sender;
        const char* reply;
    } cases[] = {
        {"a@exists.test", "250 2.0.0 a@exists.test OK\r\n"},
        {"a@aonly.test", "250 2.0.0 a@aonly.test OK\r\n"}, // MX NXDOMAIN, A found
        {"a@nx.test", "550 5.1.8 <a@nx.test> Invalid address\r\n"},
        {"a@silent.test", "250 2.0.0 a@silent.test OK\r\n"},   // no answer lets it in
        {"a@example.test", "250 2.0.0 a@example.test OK\r\n"}, // local: no lookup
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client->command(std::string("MAIL FROM:<") + c.sender + ">"), c.reply)
            << c.sender;
        client->command("RSET");
    }
}

TEST_F(IntakegateTest, WithoutANameServerTheLookupsAreOffAndTheServiceRuns) {
    setServerText("DomainNameServer", "not an address");
    setServerDword("LookupIncomingCalls", 1);
    setServerDword("LookupReturnPath", 1);
    startServer();
    SmtpLine client(port_);
    EXPECT_EQ(client.reply().rfind("220 example.test ", 0), 0u);
    client.command("HELO c");
    EXPECT_EQ(client.command("MAIL FROM:<a@nx.test>"), "250 a@nx.test OK\r\n");
    EXPECT_NE(errorLogs().find("Could not determine DNS server address."), std::string::npos)
        << errorLogs();
}

// A channel with nothing pending waits out its limit: an idle DNS thread must
// sleep, not spin on one-millisecond polls.
TEST(AresTurn, AnIdleChannelWaitsForItsLimit) {
    ASSERT_EQ(ares_library_init(ARES_LIB_INIT_ALL), ARES_SUCCESS);
    ares_channel channel = nullptr;
    ares_options options{};
    ASSERT_EQ(ares_init_options(&channel, &options, 0), ARES_SUCCESS);
    auto start = std::chrono::steady_clock::now();
    RunAresTurn(channel);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    ares_destroy(channel);
    ares_library_cleanup();
}

} // namespace
} // namespace igtest
