// DOMAIN.MRI: the written form, what a read takes from written and foreign
// files, expiry on load, and the whole-file replacement.
#include "services/outbearer/tests/outbearer_fixture.h"

#include <arpa/inet.h>

using namespace outbearer;

namespace {

// Checks the text WriteDomainState puts in DOMAIN.MRI and what LoadDomainState makes of such text,
// in a real folder that SetUp creates below the test root. One test compares the written bytes
// exactly, loads them back, then rewrites and deletes the file; the other writes lines by hand and
// looks at what the loader keeps. The folder has to exist before a write, because WriteDomainState
// does not succeed without it.
class DomainState : public obtest::OutbearerTest {
  protected:
    void SetUp() override {
        OutbearerTest::SetUp();
        dir_ = root_->path() + "/remote.test";
        ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
    }
    std::string file() const { return dir_ + "/DOMAIN.MRI"; }
    // Returns the address in network byte order, as inet_pton stores it, so it compares directly
    // with MxHost::Addresses. Text that does not parse leaves the zeroed structure alone and gives
    // 0.
    static uint32_t ip(const char* dotted) {
        in_addr a{};
        inet_pton(AF_INET, dotted, &a);
        return a.s_addr;
    }
    std::string dir_;
};

TEST_F(DomainState, WrittenFormAndReadBack) {
    DomainStateInfo state;
    state.Domain = "remote.test";
    state.TryCount = 3;
    state.LastTry = 1700000000;
    state.LastFailure = "Sent:    RCPT TO:<u@remote.test>\r\nReceived: 451 later\r\n";
    MxHost a;
    a.Preference = 10;
    a.Host = "mx1.remote.test";
    // This moment lies in the past, which makes the host expired at load. Host b sets no expiry,
    // and the file then shows 2147483647, the largest signed 32-bit value.
    a.Expires = 1700000600;
    a.Addresses = {ip("127.0.0.2"), ip("127.0.0.3")};
    MxHost b;
    b.Preference = 20;
    b.Status = MxFailed;
    b.Host = "mx2.remote.test";
    state.Hosts = {a, b};
    ASSERT_TRUE(WriteDomainState(dir_, &state));
    // The second line of the reason starts with one blank, marking it as a continuation and not a
    // field of its own. An empty line closes the domain block and each host block.
    EXPECT_EQ("Domain-name: remote.test\r\nLast-tried: 1700000000\r\nTry-number: 3\r\n"
              "Last-failure-reason: Sent:    RCPT TO:<u@remote.test>\r\n Received: 451 later\r\n"
              "\r\n"
              "Mx-host: mx1.remote.test\r\nMx-preference: 10\r\nMx-status: 0\r\n"
              "Mx-expires: 1700000600\r\nMx-ip-address: 127.0.0.2\r\n"
              "Mx-ip-address: 127.0.0.3\r\n\r\n"
              "Mx-host: mx2.remote.test\r\nMx-preference: 20\r\nMx-status: 1\r\n"
              "Mx-expires: 2147483647\r\n\r\n",
              mvtest::readFile(file()));
    EXPECT_FALSE(obtest::exists(dir_ + "/DOMAIN.TMP"));

    // Read back: counts, hosts reversed, the old host expired, the reason skipped.
    DomainStateInfo loaded;
    ASSERT_TRUE(LoadDomainState(dir_, &loaded));
    EXPECT_EQ("remote.test", loaded.Domain);
    EXPECT_EQ(3u, loaded.TryCount);
    EXPECT_EQ(1700000000, loaded.LastTry);
    EXPECT_TRUE(loaded.LastFailure.empty());
    ASSERT_EQ(2u, loaded.Hosts.size());
    EXPECT_EQ("mx2.remote.test", loaded.Hosts[0].Host);
    EXPECT_EQ(MxFailed, loaded.Hosts[0].Status);
    EXPECT_EQ("mx1.remote.test", loaded.Hosts[1].Host);
    // The file says "Mx-status: 0" for this host; the expired status comes from comparing
    // Mx-expires with the clock during the load.
    EXPECT_EQ(MxExpired, loaded.Hosts[1].Status);
    EXPECT_EQ(10, loaded.Hosts[1].Preference);
    EXPECT_EQ((std::vector<uint32_t>{ip("127.0.0.2"), ip("127.0.0.3")}), loaded.Hosts[1].Addresses);

    // A reason without a final line break gets one; a one-line reason has no blank.
    state.LastFailure = "Cannot connect";
    state.Hosts.clear();
    ASSERT_TRUE(WriteDomainState(dir_, &state));
    EXPECT_NE(std::string::npos,
              mvtest::readFile(file()).find("Last-failure-reason: Cannot connect\r\n\r\n"));
    DeleteDomainState(dir_);
    EXPECT_FALSE(obtest::exists(file()));
    // No file: a fresh state. No directory: nothing written.
    ASSERT_TRUE(LoadDomainState(dir_, &loaded));
    // The same object held a count of 3 from the earlier load, so 0 shows that a load without a
    // file resets it.
    EXPECT_EQ(0u, loaded.TryCount);
    EXPECT_FALSE(WriteDomainState(dir_ + "/gone", &state));
}

TEST_F(DomainState, ForeignLinesReadWhatTheyCan) {
    struct Case {
        const char* text;
        DWORD tries;
        int64_t lastTry;
        size_t hosts;
    } cases[] = {
        {"try-number: 7\r\nLAST-TRIED: 12\r\n", 7, 12, 0},
        {"Try-number: seven\r\nLast-tried: -5\r\n", 0, -5, 0},
        {"Try-number:\r\nX-Other: 4\r\n  Try-number: 9\r\n\tTry-number: 9\r\n", 0, 0, 0},
        {"Mx-preference: 5\r\nMx-ip-address: 1.2.3.4\r\nMx-host: a\r\nMx-ip-address: nope\r\n"
         "Mx-host: b\r\n",
         0, 0, 2},
        {"Try-number: 2", 2, 0, 0},
        {"Last-tried: 4102444800\r\n", 0, 4102444800, 0}, // 2100: read whole
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        mvtest::writeFile(file(), c.text);
        DomainStateInfo state;
        ASSERT_TRUE(LoadDomainState(dir_, &state)) << c.text;
        EXPECT_EQ(c.tries, state.TryCount) << c.text;
        EXPECT_EQ(c.lastTry, state.LastTry) << c.text;
        EXPECT_EQ(c.hosts, state.Hosts.size()) << c.text;
        for (const MxHost& host : state.Hosts) {
            EXPECT_TRUE(host.Addresses.empty()) << c.text;
            EXPECT_EQ(0, host.Expires);
        }
    }
    // A time after 2038 is written whole too.
    DomainStateInfo later;
    // This is 2147483653; kept in a signed 32-bit field it would come back negative.
    later.LastTry = 0x80000000LL + 5;
    ASSERT_TRUE(WriteDomainState(dir_, &later));
    DomainStateInfo reread;
    ASSERT_TRUE(LoadDomainState(dir_, &reread));
    EXPECT_EQ(0x80000000LL + 5, reread.LastTry);
    // A long line is cut, not split into a second line.
    mvtest::writeFile(file(), "Last-failure-reason: " + std::string(600, 'x') +
                                  " Try-number: 5\r\nTry-number: 1\r\n");
    DomainStateInfo state;
    ASSERT_TRUE(LoadDomainState(dir_, &state));
    // The inner "Try-number: 5" sits more than 600 characters into the first line, so the count
    // has to come from the real second line.
    EXPECT_EQ(1u, state.TryCount);
}

} // namespace
