// A full disk at each step of a remote and a local delivery: the spool and
// the mailboxes each on a small file system of their own, filled just before
// the step and freed after it. Nothing the disk refused is given up: every
// message arrives once, and its sender hears nothing.
#include "services/outbearer/tests/remote_fixture.h"

#include <memory>

#include "basekit.h"
#include "services/framework/local_host.h"
#include "services/outbearer/remote/connection_cache.h"
#include "testkit/small_disk.h"

using namespace outbearer;
using obtest::exists;
using obtest::listDir;

namespace {

// The messages the peer took for an address (its log's "DATA n a,b" lines).
size_t deliveriesTo(const std::string& log, const std::string& address) {
    size_t n = 0;
    for (size_t at = log.find("DATA "); at != std::string::npos; at = log.find("DATA ", at + 1)) {
        std::string line = log.substr(at, log.find('\n', at) - at);
        if (line.find(" " + address) != std::string::npos ||
            line.find("," + address) != std::string::npos)
            ++n;
    }
    return n;
}

class DiskFull : public obtest::OutbearerTest {
  protected:
    static constexpr const char* kRemote = "remote.test";

    void SetUp() override {
        OutbearerTest::SetUp();
        // Names are limited too, so a full disk refuses new files and folders.
        for (const std::string& dir : {spool(), mailboxes()}) {
            ::mkdir(dir.c_str(), 0700);
            disks_.push_back(std::make_unique<mvtest::SmallDisk>(8 << 20, dir, 512));
            if (!disks_.back()->mounted())
                GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
        }
        openServer();
        ASSERT_TRUE(LoadLocalHostList(Server));
        for (const char* name : {"u1", "u2", "u3", "u4", "u5", "u6", "carol"})
            ASSERT_TRUE(CreateMailbox(Server, name, 0, nullptr)) << name;
        SetDnsServerTable({{obtest::ipv4("127.0.0.1"), static_cast<WORD>(mvtest::freePort())}},
                          1000);
        std::string why;
        ASSERT_TRUE(peer_.start(root_->path(), "peer", obtest::kSmtpPeer,
                                {"127.0.0.1", "0", "enhanced,tmponce", root_->path()}, &why))
            << why;
        route(static_cast<WORD>(peer_.port()));
    }
    void TearDown() override {
        CloseIdleConnections(true);
        peer_.stop();
        FreeLocalHostList();
        FreeManualRouteMap();
        closeServer();
        disks_.clear(); // before the root goes
        OutbearerTest::TearDown();
    }
    std::string mailboxes() const { return root_->path() + "/MAILBOXES"; }
    std::string inbox(const std::string& mailbox) const {
        return mailboxes() + "/" + mailbox + "/INBOX";
    }
    // *remote.test goes to the peer, or to a port nobody listens on.
    void route(WORD port) {
        ManualRouteMask mask{};
        ManualRoute r{};
        CopyStringBounded(mask.Domain, "*remote.test", sizeof mask.Domain);
        mask.Pref = MANUAL_ROUTE_FORCE;
        mask.Routes = &r;
        CopyStringBounded(r.Route, "127.0.0.1", sizeof r.Route);
        r.Port = port;
        ASSERT_TRUE(SaveManualRoutes(Server, &mask));
        LoadManualRouteMap(Server);
    }
    // One attempt for the remote queue, as a delivery thread makes it.
    void attempt() {
        std::string dir = domains() + "/" + kRemote;
        if (!obtest::isDirectory(dir))
            return;
        DomainNode node;
        node.Domain = kRemote;
        node.Path = dir;
        DomainStateInfo state;
        if (!LoadDomainState(dir, &state))
            return;
        RetryScheduleEntry* schedule = ParseRetryScheduleText("1,1,1,1,1");
        if (DeliverDomain(Server, &node, &state, schedule, 0)) {
            DeleteDomainState(dir);
            ::rmdir(dir.c_str());
        } else {
            WriteDomainState(dir, &state);
        }
        GlobalFree(schedule);
    }
    void fill(bool spool, bool mailboxes) {
        if (spool)
            disks_[0]->fill();
        if (mailboxes)
            disks_[1]->fill();
    }
    void release() {
        for (auto& disk : disks_)
            disk->release();
    }
    // The messages of a folder whose text holds what.
    size_t copiesIn(const std::string& dir, const std::string& what) const {
        size_t n = 0;
        for (const std::string& name : listDir(dir))
            if (mvtest::readFile(dir + "/" + name).find(what) != std::string::npos)
                ++n;
        return n;
    }

    std::vector<std::unique_ptr<mvtest::SmallDisk>> disks_;
    obtest::Helper peer_;
};

TEST_F(DiskFull, EveryStepWaitsForSpace) {
    enum Step { Routing, LocalQueue, RemoteAttempt };
    // Each disk full from the step on, until the attempt has been made.
    const struct {
        const char* What;
        Step FullAt;
        bool Spool, Mailboxes; // the disks that are full
        bool PeerDown;         // the attempt on the full disk finds no peer
        bool Cut;              // the held message lacks its end: a dead letter
        bool Refused;          // a second remote recipient the peer refuses once
    } cases[] = {
        {"routing, spool full", Routing, true, false, false, false, false},
        {"routing, mailboxes full", Routing, false, true, false, false, false},
        {"local queue, both full", LocalQueue, true, true, false, false, false},
        {"remote attempt and its state file", RemoteAttempt, true, true, true, false, false},
        {"remote attempt, dead letter", RemoteAttempt, true, false, false, true, false},
        {"remote attempt, its queue file rewritten", RemoteAttempt, true, false, false, false,
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        char id[16];
        snprintf(id, sizeof id, "B%010d", ++n);
        std::string remote = "r" + std::to_string(n) + "@remote.test";
        std::string local = "u" + std::to_string(n); // its INBOX made at the first copy
        ::rmdir(inbox(local).c_str());
        std::string body = std::string("Subject: ") + id + "\r\n\r\nHello.\r\n";
        std::string refused = "tmp" + std::to_string(n) + "@remote.test";
        std::vector<std::string> to = {remote, local};
        if (c.Refused)
            to.push_back(refused);
        putMessage(id, "carol@d.test", to, c.Cut ? body : body + ".\r\n");
        auto step = [&](Step s) {
            if (s == c.FullAt)
                fill(c.Spool, c.Mailboxes);
        };
        step(Routing);
        // Only local recipients are delivered by the sweep itself; a message
        // for a remote one too is queued for both.
        RouteIncoming(Server, {}, true);
        step(LocalQueue);
        DeliverLocalQueue(Server);
        step(RemoteAttempt);
        if (c.PeerDown)
            route(static_cast<WORD>(mvtest::freePort()));
        attempt();
        route(static_cast<WORD>(peer_.port()));
        release();
        for (int pass = 0; pass < 3; ++pass) {
            RedriveLocalQueue();
            RouteIncoming(Server, {}, true);
            DeliverLocalQueue(Server);
            attempt();
        }
        WaitForMailboxAgents();
        std::string log = mvtest::readFile(root_->path() + "/peer.log");
        EXPECT_EQ(c.Cut ? 0u : 1u, deliveriesTo(log, remote)) << c.What << "\n" << log;
        EXPECT_EQ(c.Refused ? 1u : 0u, deliveriesTo(log, refused)) << c.What << "\n" << log;
        EXPECT_EQ(1u, copiesIn(inbox(local), std::string("Subject: ") + id)) << c.What;
        EXPECT_EQ(c.Cut, exists(dead() + "/" + id + ".MSG")) << c.What;
        // Nobody told of anything: no notice queued, written or delivered.
        EXPECT_EQ(std::vector<std::string>{}, listDir(incoming())) << c.What;
        EXPECT_EQ(std::vector<std::string>{}, listDir(inbox("carol"))) << c.What;
        RemoveOrphanMessages();
        EXPECT_EQ(std::vector<std::string>{}, listDir(domains())) << c.What;
        EXPECT_EQ(std::vector<std::string>{}, heldMessages()) << c.What;
    }
}

} // namespace
