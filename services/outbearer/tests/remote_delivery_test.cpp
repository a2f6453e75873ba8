// One delivery attempt for a remote domain against python SMTP peers on
// loopback (reached through a manual route): byte-exact transfer, reports
// for refusals with and without enhanced codes, the retry schedule with its
// notices, a peer dropping mid-DATA, one connection for many messages and
// peers that close it, hosts that cannot be reached, and a best MX that is
// this server.
#include "services/outbearer/tests/remote_fixture.h"

#include <algorithm>
#include <set>

#include "basekit.h"
#include "services/outbearer/remote/connection_cache.h"
#include "services/framework/local_host.h"

using namespace outbearer;
using obtest::exists;
using obtest::listDir;

namespace {

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Remote : public obtest::OutbearerTest {
  protected:
    static constexpr const char* kRemote = "remote.test";

    void SetUp() override {
        OutbearerTest::SetUp();
        mvtest::setDword(mvtest::productKey("Logging"), "OperationTransmittedSummary", 1);
        openServer();
        ASSERT_TRUE(LoadLocalHostList(Server));
        ASSERT_TRUE(CreateMailbox(Server, "carol", 0, nullptr));
        // Nothing here may ask a real name server.
        SetDnsServerTable({{obtest::ipv4("127.0.0.1"), static_cast<WORD>(mvtest::freePort())}},
                          1000);
        dir_ = domains() + "/" + kRemote;
        ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
    }
    void TearDown() override {
        CloseIdleConnections(true);
        peer_.stop();
        FreeLocalHostList();
        FreeManualRouteMap();
        OutbearerTest::TearDown();
    }
    // A peer with modes, reached for *remote.test through a Force route.
    void startPeer(const std::string& modes) {
        peer_.stop();
        peerDir_ = root_->path() + "/peer-" + std::to_string(++peers_);
        ASSERT_EQ(0, mkdir(peerDir_.c_str(), 0700));
        std::string why;
        ASSERT_TRUE(peer_.start(peerDir_, "peer", obtest::kSmtpPeer,
                                {"127.0.0.1", "0", modes, peerDir_}, &why))
            << why;
        route("127.0.0.1", static_cast<WORD>(peer_.port()));
    }
    void route(const std::string& host, WORD port) {
        ManualRouteMask mask{};
        ManualRoute r{};
        CopyStringBounded(mask.Domain, "*remote.test", sizeof mask.Domain);
        mask.Pref = MANUAL_ROUTE_FORCE;
        mask.Routes = &r;
        CopyStringBounded(r.Route, host.c_str(), sizeof r.Route);
        r.Port = port;
        ASSERT_TRUE(SaveManualRoutes(Server, &mask));
        LoadManualRouteMap(Server);
    }
    std::string peerLog() const { return mvtest::readFile(peerDir_ + "/peer.log"); }
    // A held message (stored form) and its recipient file in the domain's folder.
    void queue(const std::string& id, const std::vector<std::string>& recipients,
               const std::string& stored = "Subject: s\r\n\r\nbody\r\n.\r\n",
               const std::string& extra = "") {
        mvtest::writeFile(holding() + "/" + id + ".MSG", stored);
        mvtest::writeFile(dir_ + "/" + id + ".RCP",
                          rcpText(id + "@h.test", "carol@d.test", recipients, extra));
    }
    // One attempt as a delivery thread makes it, the state written back.
    BOOL attempt(const char* schedule = "1:T", bool scheduled = true) {
        DomainNode node;
        node.Domain = kRemote;
        node.Path = dir_;
        node.Unscheduled = !scheduled;
        EXPECT_TRUE(LoadDomainState(dir_, &state_));
        RetryScheduleEntry* entries = ParseRetryScheduleText(schedule);
        BOOL finished = DeliverDomain(Server, &node, &state_, entries, 0);
        if (!finished) {
            EXPECT_TRUE(WriteDomainState(dir_, &state_));
        }
        GlobalFree(entries);
        return finished;
    }
    std::vector<std::string> reports() const { return obtest::messageFiles(incoming()); }
    void clearReports() {
        for (const std::string& name : listDir(incoming()))
            ::unlink((incoming() + "/" + name).c_str());
    }
    std::string onlyReport() {
        std::vector<std::string> files = reports();
        EXPECT_EQ(1u, files.size()) << ::testing::PrintToString(files);
        return files.empty() ? "" : obtest::reportFields(files[0]);
    }

    obtest::Helper peer_;
    std::string peerDir_;
    int peers_ = 0;
    std::string dir_;
    DomainStateInfo state_;
};

TEST_F(Remote, AcceptedMessageArrivesWholeAndIsCountedOnce) {
    startPeer("plain");
    const std::string stored = "Subject: s\r\n\r\n..a dotted line\r\nbody\r\n.\r\n";
    queue("B0000000001", {"ok1@remote.test", "Recipient: ok2@remote.test\r\nDsn-Notify: 2\r\n"},
          stored);
    uint32_t sent0 = 0, local0 = 0, active = 0;
    uint64_t bytes0 = 0;
    CounterValues(&sent0, &local0, &bytes0, &active);
    EXPECT_TRUE(attempt());
    EXPECT_TRUE(listDir(dir_).empty()) << ::testing::PrintToString(listDir(dir_));
    EXPECT_EQ("Subject: s\r\n\r\n.a dotted line\r\nbody\r\n",
              mvtest::readFile(peerDir_ + "/msg1.eml"));
    EXPECT_NE(std::string::npos, peerLog().find("DATA 1 ok1@remote.test,ok2@remote.test"))
        << peerLog();
    uint32_t sent = 0, local = 0;
    uint64_t bytes = 0;
    CounterValues(&sent, &local, &bytes, &active);
    EXPECT_EQ(sent0 + 1, sent);
    EXPECT_EQ(bytes0 + stored.size(), bytes);
    EXPECT_EQ(1u, active); // kept for the messages behind it
    CloseIdleConnections(true);
    CounterValues(&sent, &local, &bytes, &active);
    EXPECT_EQ(0u, active);
    EXPECT_EQ(1u, occurrences(peerLog(), "QUIT")) << peerLog();
    std::string opr = mvtest::readFilesStartingWith(root_->path() + "/LOGS", "OPR");
    EXPECT_NE(std::string::npos, opr.find("Message B0000000001@h.test sent at ")) << opr;
    EXPECT_NE(std::string::npos, opr.find(" to 127.0.0.1 (127.0.0.1).")) << opr;
    EXPECT_NE(std::string::npos, opr.find("Recipients: ok1@remote.test, ok2@remote.test"));
    // The peer offers no DSN: the one who asked for SUCCESS hears "relayed".
    std::string report = onlyReport();
    EXPECT_NE(std::string::npos, report.find("subject Message relayed (ok2@remote.test)"))
        << report;
    EXPECT_NE(std::string::npos, report.find("Action relayed")) << report;
    EXPECT_EQ(std::string::npos, report.find("ok1@remote.test")) << report;
}

TEST_F(Remote, RefusalsAreReportedWithThePeersStatus) {
    struct Case {
        const char* modes;
        const char* recipient; // beside ok1@remote.test
        const char* subject;
        const char* status;
        const char* diagnostic;
    } cases[] = {
        {"enhanced", "bad1@remote.test", "subject Delivery failure (bad1@remote.test)",
         "Status 5.1.1", "Diagnostic-Code smtp; 550 5.1.1 no such user"},
        {"plain", "bad1@remote.test", "subject Delivery failure (bad1@remote.test)", "Status 5.0.0",
         "Diagnostic-Code smtp; 550 no such user"},
        // Accepted at RCPT, refused at the data: failed, with the data's status.
        {"enhanced,rejectdata", "ok2@remote.test", "subject Delivery failure\n", "Status 5.6.0",
         "Diagnostic-Code smtp; 554 5.6.0 content refused"},
        {"rejectdata", "ok2@remote.test", "subject Delivery failure\n", "Status 5.0.0",
         "Diagnostic-Code smtp; 554 content refused"},
    };
    for (const Case& c : cases) {
        clearReports();
        startPeer(c.modes);
        queue("B0000000002", {c.recipient, "ok1@remote.test"});
        EXPECT_TRUE(attempt()) << c.modes;
        std::string report = onlyReport();
        EXPECT_NE(std::string::npos, report.find(c.subject)) << report;
        EXPECT_NE(std::string::npos, report.find("Action failed")) << report;
        EXPECT_EQ(std::string::npos, report.find("Status 2.")) << report;
        EXPECT_NE(std::string::npos, report.find(c.status)) << report;
        EXPECT_NE(std::string::npos, report.find(c.diagnostic)) << report;
        EXPECT_NE(std::string::npos, report.find("Remote-MTA dns; 127.0.0.1")) << report;
        EXPECT_TRUE(listDir(dir_).empty());
    }
}

TEST_F(Remote, TransientRefusalsFollowTheSchedule) {
    startPeer("enhanced");
    queue("B0000000003", {"tmp1@remote.test", "Recipient: tmp2@remote.test\r\nDsn-Notify: 1\r\n"});
    // First send: kept, counted, the state on disk.
    EXPECT_FALSE(attempt());
    EXPECT_TRUE(reports().empty());
    std::string mri = mvtest::readFile(dir_ + "/DOMAIN.MRI");
    EXPECT_NE(std::string::npos, mri.find("Try-number: 1\r\n")) << mri;
    EXPECT_NE(std::string::npos, mri.find("Mx-host: 127.0.0.1\r\nMx-preference: 0\r\n")) << mri;
    EXPECT_NE(std::string::npos, mri.find("Mx-ip-address: 127.0.0.1\r\n")) << mri;
    std::string rcp = mvtest::readFile(dir_ + "/B0000000003.RCP");
    EXPECT_NE(std::string::npos, rcp.find("Try-number: 1\r\n")) << rcp;
    DomainNode node;
    node.Path = dir_;
    RetryScheduleEntry* schedule = ParseRetryScheduleText("1:T");
    SetNextTry(&node, &state_, schedule);
    GlobalFree(schedule);
    EXPECT_EQ(state_.LastTry + 60, node.NextTry);

    // The notice step: "Message delayed" (NOTIFY=NEVER stays silent).
    EXPECT_FALSE(attempt());
    std::string report = onlyReport();
    EXPECT_NE(std::string::npos, report.find("subject Message delayed (tmp1@remote.test)"))
        << report;
    EXPECT_NE(std::string::npos, report.find("Action delayed")) << report;
    EXPECT_NE(std::string::npos, report.find("Status 4.3.0")) << report;
    EXPECT_EQ(std::string::npos, report.find("tmp2")) << report;
    clearReports();

    // The give-up step: a failure with 5.4.7, the file gone.
    EXPECT_TRUE(attempt());
    report = onlyReport();
    EXPECT_NE(std::string::npos, report.find("subject Delivery failure (tmp1@remote.test)"))
        << report;
    EXPECT_NE(std::string::npos, report.find("Status 5.4.7")) << report;
    EXPECT_NE(std::string::npos, report.find("text Your message has encountered delivery"))
        << report;
    EXPECT_NE(std::string::npos, report.find("Failed to deliver to domain remote.test after 2 "
                                             "tries.|Last error was:|"))
        << report;
    EXPECT_TRUE(listDir(dir_).empty() || listDir(dir_) == std::vector<std::string>{"DOMAIN.MRI"});
    EXPECT_EQ(3u, occurrences(peerLog(), "MAIL ")) << peerLog();
}

// Recipients past the peer's limit per transaction go at once in further
// transactions (over the same connection, or a fresh one when the peer closed
// it), each to the peer once, until the peer refuses the first recipient of
// one: the recipients left then wait for the next attempt.
TEST_F(Remote, RecipientsPastThePeersLimitGoInFurtherTransactions) {
    auto oks = [](int n) {
        std::vector<std::string> out;
        for (int i = 1; i <= n; ++i)
            out.push_back("ok" + std::to_string(i) + "@remote.test");
        return out;
    };
    struct Case {
        const char* modes;
        std::vector<std::string> recipients;
        size_t transactions, connections;
        std::vector<std::string> left; // still queued after the attempt
    } cases[] = {
        {"enhanced,max100", oks(1000), 10, 1, {}},
        {"max3,close1", oks(7), 3, 3, {}},
        {"enhanced,oldmax2", oks(5), 3, 1, {}},
        // 4.2.2 is no limit: full1 waits, ok3 goes in the second transaction.
        {"enhanced,max2",
         {"ok1@remote.test", "ok2@remote.test", "full1@remote.test", "ok3@remote.test"},
         2,
         1,
         {"full1@remote.test"}},
        // Without enhanced codes a 452 may be the limit: full1 goes first in the
        // next transaction, is refused there, and that ends the rounds.
        {"max1",
         {"ok1@remote.test", "full1@remote.test", "ok2@remote.test", "ok3@remote.test"},
         2,
         1,
         {"full1@remote.test", "ok3@remote.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modes);
        clearReports();
        startPeer(c.modes);
        queue("B0000000020", c.recipients);
        EXPECT_EQ(c.left.empty() ? TRUE : FALSE, attempt());
        CloseIdleConnections(true);
        std::string log = peerLog();
        EXPECT_EQ(c.transactions, occurrences(log, "DATA ")) << log;
        EXPECT_EQ(c.connections, occurrences(log, "CONNECT")) << log;
        std::multiset<std::string> delivered;
        for (size_t at = log.find("DATA "); at != std::string::npos;
             at = log.find("DATA ", at + 1)) {
            size_t from = log.find(' ', at + 5) + 1, end = log.find('\n', at);
            std::string list = log.substr(from, end - from);
            for (size_t i = 0; i <= list.size();) {
                size_t comma = std::min(list.find(',', i), list.size());
                delivered.insert(list.substr(i, comma - i));
                i = comma + 1;
            }
        }
        std::multiset<std::string> expected(c.recipients.begin(), c.recipients.end());
        for (const std::string& address : c.left)
            expected.erase(address);
        EXPECT_TRUE(delivered == expected) << log;
        std::vector<std::string> left;
        if (!c.left.empty())
            left = recipientsOf(dir_ + "/B0000000020.RCP");
        std::sort(left.begin(), left.end());
        EXPECT_EQ(c.left, left);
        EXPECT_TRUE(reports().empty());
        for (const std::string& name : listDir(dir_))
            ::unlink((dir_ + "/" + name).c_str());
    }
}

TEST_F(Remote, APeerDroppingInTheDataLosesNothing) {
    startPeer("enhanced,drop");
    queue("B0000000004", {"ok1@remote.test"},
          "Subject: a\r\n\r\n" + std::string(3000, 'a') + "\r\n.\r\n");
    queue("B0000000005", {"ok2@remote.test"}, "Subject: b\r\n\r\nb\r\n.\r\n", "Try-number: 1\r\n");
    uint32_t sent0 = 0, local = 0, active = 0;
    uint64_t bytes = 0;
    CounterValues(&sent0, &local, &bytes, &active);
    EXPECT_FALSE(attempt());
    EXPECT_EQ((std::vector<std::string>{"B0000000004.RCP", "B0000000005.RCP", "DOMAIN.MRI"}),
              listDir(dir_));
    uint32_t sent = 0;
    CounterValues(&sent, &local, &bytes, &active);
    EXPECT_EQ(sent0, sent);
    std::string log = peerLog();
    EXPECT_EQ(1u, occurrences(log, "MAIL ")) << log;
    EXPECT_NE(std::string::npos, log.find("DROP")) << log;
    EXPECT_EQ(std::string::npos,
              mvtest::readFilesStartingWith(root_->path() + "/LOGS", "OPR").find(" sent at "));
    // Only the message at its notice step is reported, as delayed with 4.4.2.
    std::string report = onlyReport();
    EXPECT_NE(std::string::npos, report.find("subject Message delayed (ok2@remote.test)"))
        << report;
    EXPECT_NE(std::string::npos, report.find("Status 4.4.2")) << report;
    EXPECT_NE(std::string::npos, report.find("I/O error encountered")) << report;
}

TEST_F(Remote, OneConnectionCarriesTheMessagesAndOutlivesPeersThatCloseIt) {
    // The messages of an attempt, and of the attempts after it, share one
    // connection. A peer that closes it (or says 421) after some messages,
    // while it is used or while it is kept idle: the next message goes again
    // over a fresh connection, no try is counted, and nothing answered 250
    // is sent twice.
    const struct {
        const char* modes;
        std::vector<int> attempts; // messages queued for each
        size_t connections;
    } cases[] = {
        {"enhanced", {12, 3}, 1},    {"enhanced,close5", {12}, 3},
        {"enhanced,busy5", {12}, 3}, {"enhanced,close5", {5, 2}, 2},
        {"enhanced,close1", {3}, 3}, {"plain", {static_cast<int>(kMessagesPerConnection) + 2}, 2},
    };
    int next = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modes + std::string(" ") + std::to_string(c.attempts[0]));
        startPeer(c.modes);
        std::multiset<std::string> subjects;
        for (int messages : c.attempts) {
            for (int i = 0; i < messages; ++i, ++next) {
                char id[16];
                std::snprintf(id, sizeof id, "B%010d", next);
                queue(id, {"ok@remote.test"}, std::string("Subject: ") + id + "\r\n\r\nx\r\n.\r\n");
                subjects.insert(std::string("Subject: ") + id);
            }
            EXPECT_TRUE(attempt());
            EXPECT_EQ(0u, state_.TryCount);
        }
        EXPECT_TRUE(listDir(dir_).empty()) << ::testing::PrintToString(listDir(dir_));
        EXPECT_TRUE(reports().empty());
        std::string log = peerLog();
        EXPECT_EQ(c.connections, occurrences(log, "CONNECT")) << log;
        std::multiset<std::string> arrived;
        for (const std::string& name : listDir(peerDir_))
            if (name.rfind("msg", 0) == 0) {
                std::string text = mvtest::readFile(peerDir_ + "/" + name);
                arrived.insert(text.substr(0, text.find("\r\n")));
            }
        EXPECT_EQ(subjects, arrived);
    }
    // A peer that says 421 to a fresh connection: no new one per message, the
    // attempt counts.
    startPeer("enhanced,busy0");
    for (int i = 0; i < 3; ++i, ++next) {
        char id[16];
        std::snprintf(id, sizeof id, "B%010d", next);
        queue(id, {"ok@remote.test"});
    }
    EXPECT_FALSE(attempt());
    EXPECT_EQ(1u, state_.TryCount);
    EXPECT_EQ(1u, occurrences(peerLog(), "CONNECT")) << peerLog();
    CloseIdleConnections(true);
    uint32_t sent = 0, local = 0, active = 0;
    uint64_t bytes = 0;
    CounterValues(&sent, &local, &bytes, &active);
    EXPECT_EQ(0u, active);
}

TEST_F(Remote, HostsThatCannotBeReached) {
    // Nobody listens: temporary, counted, a notice at the notice step; a
    // retry request changes nothing.
    route("127.0.0.1", static_cast<WORD>(mvtest::freePort()));
    queue("B0000000006", {"ok1@remote.test"});
    EXPECT_FALSE(attempt("1:T,1", false));
    EXPECT_EQ(0u, state_.TryCount);
    EXPECT_EQ(0, state_.LastTry);
    EXPECT_FALSE(attempt("1:T,1"));
    EXPECT_EQ(1u, state_.TryCount);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ("Can't connect to host", state_.LastFailure);
    EXPECT_FALSE(attempt("1:T,1"));
    std::string report = onlyReport();
    EXPECT_NE(std::string::npos, report.find("Action delayed")) << report;
    EXPECT_NE(std::string::npos, report.find("Status 4.4.1")) << report;
    EXPECT_NE(std::string::npos, report.find("Unable to deliver to domain for 0 hours.|Will "
                                             "continue trying for 0 hours."))
        << report;
    clearReports();
    // Tries used up: the whole directory fails with 4.4.7.
    EXPECT_TRUE(attempt("1:T,1"));
    report = onlyReport();
    EXPECT_NE(std::string::npos, report.find("Status 4.4.7")) << report;
    EXPECT_NE(std::string::npos,
              report.find("Failed to deliver to domain remote.test after 3 tries.|The last error "
                          "was:|Can't connect to host"))
        << report;
    clearReports();

    // Refused for good at the greeting: the directory fails with 5.3.0.
    startPeer("refuse");
    DeleteDomainState(dir_);
    queue("B0000000007", {"ok1@remote.test"});
    EXPECT_TRUE(attempt());
    report = onlyReport();
    EXPECT_NE(std::string::npos, report.find("Status 5.3.0")) << report;
    EXPECT_NE(std::string::npos, report.find("554 5.7.1 go away")) << report;
}

TEST_F(Remote, BestHostThisServerDeliversLocally) {
    char name[257] = "";
    GetLocalHostName(name, sizeof name);
    route(name, 0);
    queue("B0000000008", {"carol@d.test"});
    EXPECT_TRUE(attempt());
    EXPECT_EQ(1u, listDir(root_->path() + "/MAILBOXES/carol/INBOX").size());
    EXPECT_TRUE(reports().empty());
}

TEST_F(Remote, HeldMessageProblems) {
    startPeer("enhanced");
    // Without its end line the message cannot be sent: dead, logged, no report.
    queue("B0000000009", {"ok1@remote.test"}, "Subject: cut\r\n\r\nno end");
    EXPECT_TRUE(attempt());
    EXPECT_TRUE(exists(dead() + "/B0000000009.MSG"));
    EXPECT_NE(std::string::npos,
              mvtest::readFile(dead() + "/B0000000009.TXT").find("Invalid message file"));
    EXPECT_NE(std::string::npos, errorLogs().find("is invalid")) << errorLogs();
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(std::string::npos, peerLog().find("MAIL")) << peerLog();
    // A held message that cannot be opened for another reason than its
    // absence stays queued; an absent one goes to dead.
    queue("B0000000010", {"ok1@remote.test"});
    std::string held = holding() + "/B0000000010.MSG";
    ::unlink(held.c_str());
    ASSERT_EQ(0, symlink(held.c_str(), held.c_str())); // ELOOP
    QueuedMessage* message = ReadQueuedMessage(Server, dir_ + "/B0000000010.RCP");
    ASSERT_NE(nullptr, message);
    MxConnection connection;
    connection.Host = "peer.test";
    LoadLoggingFlags(Server, &connection.Logging);
    connection.Log = XLogOpenRecord(Server, kServiceName);
    SendQueuedMessage(message, const_cast<char*>(kRemote), &connection);
    EXPECT_FALSE(message->Recipients->Done);
    ::unlink(held.c_str());
    SendQueuedMessage(message, const_cast<char*>(kRemote), &connection);
    EXPECT_TRUE(message->Recipients->Done);
    FreeQueuedMessage(message);
    XLogCloseRecord(connection.Log);
    EXPECT_NE(std::string::npos,
              mvtest::readFile(dead() + "/B0000000010.TXT").find("Cannot open message file"));
    EXPECT_NE(std::string::npos, errorLogs().find("could not be opened")) << errorLogs();
}

TEST_F(Remote, ConnectWalksThePreferences) {
    // 5 refuses for good at the greeting, both of 10 cannot be reached: try later.
    startPeer("refuse");
    WORD refusing = static_cast<WORD>(peer_.port());
    WORD closed = static_cast<WORD>(mvtest::freePort());
    DomainStateInfo state;
    state.Domain = kRemote;
    state.Hosts = {MakeMxHost(10, "127.0.0.1", closed, {obtest::ipv4("127.0.0.1")}),
                   MakeMxHost(5, "127.0.0.1", refusing, {obtest::ipv4("127.0.0.1")}),
                   MakeMxHost(10, "[127.0.0.1]", closed, {})};
    DeliveryStatus status{};
    std::string text;
    EXPECT_EQ(nullptr, ConnectToMx(Server, &state, true, &status, &text));
    EXPECT_EQ(4u, status.Class);
    EXPECT_EQ(4u, status.Subject);
    EXPECT_EQ(1u, status.Detail);
    EXPECT_EQ(
        (std::vector<DWORD>{MxUsable, MxFailed, MxUsable}),
        (std::vector<DWORD>{state.Hosts[0].Status, state.Hosts[1].Status, state.Hosts[2].Status}));
    EXPECT_NE(0, state.LastTry);
    // All refuse for good: 5.3.0.
    for (MxHost& host : state.Hosts)
        host.Port = refusing;
    EXPECT_EQ(nullptr, ConnectToMx(Server, &state, false, &status, &text));
    EXPECT_EQ(5u, status.Class);
    EXPECT_EQ(3u, status.Subject);
    EXPECT_NE(std::string::npos, text.find("554 5.7.1 go away")) << text;
    // A name that does not exist fails for good; one the resolver cannot
    // answer now stays usable.
    SetDnsServerTable({{obtest::ipv4("127.0.0.1"), closed}}, 500);
    state.Hosts = {MakeMxHost(10, "nowhere.invalid", 0, {})};
    EXPECT_EQ(nullptr, ConnectToMx(Server, &state, false, &status, &text));
    EXPECT_EQ(MxUsable, state.Hosts[0].Status);
    EXPECT_EQ(4u, status.Class);
    EXPECT_NE(std::string::npos, text.find("(WS-Error: 11002)")) << text;
}

TEST_F(Remote, NameServerFailuresAreTemporary) {
    // No route and no name server: a DNS failure, counted, noticed at the
    // notice step with 4.4.3, never on a retry request.
    SetDnsServerTable({{obtest::ipv4("127.0.0.1"), static_cast<WORD>(mvtest::freePort())}}, 500);
    queue("B0000000011", {"ok1@remote.test"});
    EXPECT_FALSE(attempt("1:T,1"));
    EXPECT_EQ(1u, state_.TryCount);
    EXPECT_EQ("DNS server could not be contacted or generated an unexpected response",
              state_.LastFailure);
    EXPECT_FALSE(attempt("1:T,1", false));
    EXPECT_EQ(1u, state_.TryCount);
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(attempt("1:T,1"));
    std::string report = onlyReport();
    EXPECT_NE(std::string::npos, report.find("Status 4.4.3")) << report;
    EXPECT_TRUE(exists(dir_ + "/B0000000011.RCP"));
}

} // namespace
