// Forwarding with Resent- headers: the new message's layout and envelope,
// two forwards stacking their blocks, loops to dead, header-only files and
// addresses that would add header lines.
#include "services/outbearer/tests/outbearer_fixture.h"

using namespace outbearer;
using obtest::listDir;

namespace {

class Forward : public obtest::OutbearerTest {
  protected:
    void SetUp() override {
        OutbearerTest::SetUp();
        openServer();
    }
    void hold(const std::string& id, const std::string& text) {
        mvtest::writeFile(holding() + "/" + id + ".MSG", text);
    }
    // The only new message in incoming (its text), with its recipient file's.
    std::string newMessage(std::string* rcp = nullptr) {
        std::vector<std::string> names = listDir(incoming());
        std::string msg;
        for (const std::string& name : names) {
            if (name.size() > 4 && name.substr(name.size() - 4) == ".MSG")
                msg = name;
        }
        EXPECT_EQ(2u, names.size()) << ::testing::PrintToString(names);
        if (msg.empty())
            return "";
        if (rcp != nullptr)
            *rcp = mvtest::readFile(incoming() + "/" + msg.substr(0, msg.size() - 4) + ".RCP");
        return mvtest::readFile(incoming() + "/" + msg);
    }
    void clearIncoming() {
        for (const std::string& name : listDir(incoming()))
            ::unlink((incoming() + "/" + name).c_str());
    }
};

TEST_F(Forward, ResentBlocksStackAndASecondForwardByOneMailboxIsALoop) {
    const std::string original = "From: carol@d.test\r\nTo: alice@d.test\r\nSubject: hi\r\n\r\n"
                                 "..dotted line\r\nbody\r\n.\r\n";
    hold("B0000000001", original);
    ASSERT_TRUE(ForwardMessage(Server, holding(), "B0000000001@h.test", "bob@far.test",
                               "alice@d.test", "postmaster@d.test", "carol@d.test"));
    std::string rcp;
    std::string first = newMessage(&rcp);
    const std::string top = "Resent-To: bob@far.test\r\nResent-From: alice@d.test\r\n"
                            "Resent-Sender: postmaster@d.test\r\nResent-Message-Id: <";
    ASSERT_EQ(0u, first.rfind(top, 0)) << first;
    size_t date = first.find("\r\nResent-Date: ");
    ASSERT_NE(std::string::npos, date) << first;
    // The forwarded message follows whole, still in its stored (stuffed) form.
    EXPECT_EQ(original, first.substr(first.find("\r\n", date + 2) + 2)) << first;
    EXPECT_NE(std::string::npos, rcp.find("Recipient: bob@far.test\r\n")) << rcp;
    EXPECT_NE(std::string::npos, rcp.find("Return-path: carol@d.test\r\n")) << rcp;
    EXPECT_EQ(std::string::npos, first.find("\r\nTo: bob")) << "envelope only";

    // Forwarded on by another mailbox: the newest block on top, delivered.
    clearIncoming();
    hold("B0000000002", first);
    ASSERT_TRUE(ForwardMessage(Server, holding(), "B0000000002", "dan@far.test", "bob@far.test",
                               nullptr, ""));
    std::string second = newMessage();
    EXPECT_EQ(0u, second.rfind("Resent-To: dan@far.test\r\nResent-From: bob@far.test\r\n"
                               "Resent-Message-Id: <",
                               0))
        << second;
    EXPECT_NE(std::string::npos, second.find("\r\nResent-To: bob@far.test\r\n")) << second;

    // Back at the first mailbox, in any case and with a comment: a loop.
    clearIncoming();
    hold("B0000000003", second);
    EXPECT_FALSE(ForwardMessage(Server, holding(), "B0000000003", "bob@far.test", "ALICE@d.test",
                                nullptr, "carol@d.test"));
    EXPECT_TRUE(listDir(incoming()).empty());
    EXPECT_EQ(second, mvtest::readFile(dead() + "/B0000000003.MSG"));
    EXPECT_NE(
        std::string::npos,
        mvtest::readFile(dead() + "/B0000000003.TXT").find("Mail loop detected when forwarding"));
    hold("B0000000004", "Resent-From:\t alice@d.test (Alice)\r\nSubject: x\r\n\r\nb\r\n.\r\n");
    EXPECT_FALSE(ForwardMessage(Server, holding(), "B0000000004", "x@far.test", "alice@d.test",
                                nullptr, ""));
    EXPECT_TRUE(obtest::exists(dead() + "/B0000000004.MSG"));
}

TEST_F(Forward, HeaderOnlyFilesAndBadAddresses) {
    // Without an empty line the whole content is the header; the end line stays last.
    hold("B0000000005", "Subject: only a header\r\nX-A: 1\r\n.\r\n");
    ASSERT_TRUE(ForwardMessage(Server, holding(), "B0000000005", "bob@far.test", "alice@d.test", "",
                               "carol@d.test"));
    std::string text = newMessage();
    EXPECT_EQ(std::string::npos, text.find("Resent-Sender:")) << text;
    size_t subject = text.find("Subject: only a header\r\n");
    ASSERT_NE(std::string::npos, subject) << text;
    EXPECT_EQ("Subject: only a header\r\nX-A: 1\r\n\r\n.\r\n", text.substr(subject));
    clearIncoming();

    // An address holding a line break would add header lines: refused, logged.
    for (const char* to : {"bob@far.test\r\nBcc: eve@evil.test", "bob@far.test\n"}) {
        EXPECT_FALSE(ForwardMessage(Server, holding(), "B0000000005", to, "alice@d.test", nullptr,
                                    "carol@d.test"));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
    EXPECT_FALSE(ForwardMessage(Server, holding(), "B0000000005", "bob@far.test", "alice@d.test",
                                "x\r\nBcc: eve@evil.test", "carol@d.test"));
    EXPECT_TRUE(listDir(incoming()).empty());
    EXPECT_NE(std::string::npos, errorLogs().find("an address holds a line break")) << errorLogs();
    // A missing message fails without leaving anything.
    EXPECT_FALSE(ForwardMessage(Server, holding(), "B0000000099", "bob@far.test", "alice@d.test",
                                nullptr, ""));
    EXPECT_TRUE(listDir(incoming()).empty());
}

} // namespace
