// The delivery agent program's auto-reply against a scripted peer that
// answers every message to its From: (an old vacation program: "Re:", a
// sender of its own, no Auto-Submitted): the answer reaches the peer by SMTP
// with a null return path, and the two do not answer each other for ever.
#include "services/outbearer/tests/remote_fixture.h"

#include <set>

#include "basekit.h"

using namespace outbearer;
using obtest::listDir;

namespace {

class Responder : public obtest::OutbearerTest {
  protected:
    void SetUp() override {
        OutbearerTest::SetUp();
        openServer();
        ASSERT_TRUE(CreateMailbox(Server, "ar1", 0, nullptr));
        MailboxHandle* mailbox = OpenMailbox(Server, "ar1", nullptr);
        ASSERT_NE(nullptr, mailbox);
        DWORD on = 1;
        EXPECT_TRUE(SetMailboxProperty(mailbox, REG_DWORD, "EnableAutoReply", &on, sizeof on));
        const char text[] = "I am away.";
        EXPECT_TRUE(SetMailboxProperty(mailbox, REG_SZ, "Message", text, sizeof text));
        CloseMailbox(mailbox);
        peerDir_ = root_->path() + "/peer";
        ASSERT_EQ(0, mkdir(peerDir_.c_str(), 0700));
        std::string why;
        ASSERT_TRUE(peer_.start(peerDir_, "peer", obtest::kSmtpPeer,
                                {"127.0.0.1", "0", "enhanced", peerDir_}, &why))
            << why;
        ManualRouteMask mask{};
        ManualRoute route{};
        CopyStringBounded(mask.Domain, "*remote.test", sizeof mask.Domain);
        mask.Pref = MANUAL_ROUTE_FORCE;
        mask.Routes = &route;
        CopyStringBounded(route.Route, "127.0.0.1", sizeof route.Route);
        route.Port = static_cast<WORD>(peer_.port());
        ASSERT_TRUE(SaveManualRoutes(Server, &mask));
        closeServer();
    }
    void TearDown() override {
        peer_.stop();
        OutbearerTest::TearDown();
    }
    // A message from the peer to ar1, as the receiver files it. Ids of
    // another letter than the agent's own, so the two never meet.
    void fromPeer(const std::string& subject) {
        std::string id = "R" + std::to_string(1000000000 + ++sent_);
        putMessage(id, "vac@remote.test", {"ar1@d.test"},
                   "From: Vacation <vac@remote.test>\r\nTo: ar1@d.test\r\nSubject: " + subject +
                       "\r\n\r\nThanks for your message.\r\n");
    }
    std::vector<std::string> answers() const {
        std::vector<std::string> out;
        for (const std::string& name : listDir(peerDir_))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0)
                out.push_back(name);
        return out;
    }

    obtest::Helper peer_;
    std::string peerDir_;
    int sent_ = 0;
};

TEST_F(Responder, ANaivePeerGetsOneAnswerPerPeriod) {
    installAgent();
    startAgent();
    fromPeer("plans");
    // The peer answers each answer at once, for 8 s: a bounded count.
    std::set<std::string> answered;
    for (int tick = 0; tick < 400; ++tick) {
        for (const std::string& name : answers()) {
            if (!answered.insert(name).second)
                continue;
            std::string text = mvtest::readFile(peerDir_ + "/" + name);
            size_t at = text.find("Subject: ");
            fromPeer("Re: " + text.substr(at + 9, text.find("\r\n", at) - at - 9));
        }
        usleep(20000);
    }
    std::vector<std::string> got = answers();
    ASSERT_EQ(1u, got.size()) << mvtest::readFile(peerDir_ + "/peer.log");
    std::string answer = mvtest::readFile(peerDir_ + "/" + got[0]);
    EXPECT_NE(std::string::npos, answer.find("\r\nAuto-Submitted: auto-replied\r\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("Subject: Autoreply: plans\r\n")) << answer;
    EXPECT_NE(std::string::npos, mvtest::readFile(peerDir_ + "/peer.log").find("MAIL <> "))
        << mvtest::readFile(peerDir_ + "/peer.log");
    // Everything the peer sent was delivered, and nothing was left behind.
    EXPECT_TRUE(waitFor([&] {
        return ListFiles(root_->path() + "/MAILBOXES/ar1/INBOX", "MSG").size() ==
                   static_cast<size_t>(sent_) &&
               listDir(incoming()).empty();
    })) << sent_;
}

} // namespace
