// Radwarden against FreeRADIUS, a scripted hostile peer, and its dictionary and packet rules.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "basekit.h"
#include "platform/root.h"
#include "testkit/testkit.h"
#include "radius/radwarden/dictionary.h"
#include "radius/radwarden/packet.h"
#include "radius/radwarden/tests/radius_peers.h"
#include "support/postkit/clogger.h"

using namespace radtest;

namespace {

// Checks Radwarden at two levels. The dictionary and packet tests use RadiusDictionary and
// CRadCPacket directly and feed them files and datagrams made on the spot. The others go through
// the exports of the loaded library, several by way of Ask, against a FreeRADIUS process or a
// ScriptedPeer. Library() is shared by the whole process, so a start-up that fails is tried in a
// child program instead. The letters made here must equal the passwords the peers' user list gives
// to p15, p16, p17 and p128.
std::string letters(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += static_cast<char>('a' + i % 26);
    return s;
}

// The two answers are separate: status is what the export returned, result is what SendRequest
// wrote. A server that stays silent gives status 0 and result 99.
struct Outcome {
    WORD status;
    DWORD result;
};

// One request through the library: open, send, close.
Outcome Ask(int port, const char* user, const char* password, DWORD flags = 1,
            const char* secret = kSecret, DWORD waitMs = 5000, std::string* option = nullptr) {
    const Api& api = Library();
    RadiusRequest r = nullptr;
    WORD status = api.OpenRequest(user, password, Loopback(), secret, flags, "mervane-test", &r);
    if (status != 0)
        return {status, 0};
    DWORD result = 0;
    status = api.SendRequest(r, Loopback(), htons(static_cast<WORD>(port)), waitMs, &result);
    // The value is read before CloseRequest ends the request it belongs to. A dash stands for an
    // option that was not returned, to tell it from an empty value.
    if (option) {
        char buffer[64];
        option->assign(api.GetOptionValue(r, "Home", buffer, sizeof buffer) == 0 ? buffer : "-");
    }
    api.CloseRequest(r);
    return {status, result};
}

// A dictionary and logger for packet-level tests.
struct PacketBench {
    // The log file is set before Load, so that messages from loading reach it.
    PacketBench() : folder(mvtest::makeTempDir()), dictionary(log) {
        log.SetFile((folder + "/Radwarden.log").c_str());
        log.SetLevels(63);
        dictionary.Load(
            (std::string(MERVANE_SOURCE_DIR) + "/radius/radwarden/Radwarden.dic").c_str());
    }
    ~PacketBench() { mvtest::removeTree(folder); }
    std::string logText() { return mvtest::readFile(folder + "/Radwarden.log"); }
    std::string folder;
    // Declared before the dictionary, which is constructed with it: members are built in this
    // order and destroyed in reverse, so the logger outlives its user.
    CLogger log;
    radwarden::RadiusDictionary dictionary;
};

} // namespace

TEST(RadwardenDictionary, LoadStatusesAndLineRules) {
    PacketBench bench;
    const std::string dir = bench.folder;
    struct Case {
        const char* name;
        std::string text;
        WORD status;
    };
    // The line has 29 characters before the x's and 299 in all, so it is read in pieces. The
    // definition lies wholly in the first one, and the leftover x's must not make the load fail.
    const std::string longLine = "ATTRIBUTE Long-One 77 string " + std::string(270, 'x') + "\n";
    // The last case has to stay last, because its text is still in d.dic when the file is loaded
    // again below for the lookups.
    const std::vector<Case> cases = {
        {"only comments", "# nothing\n\n# more\n", radwarden::DictNoAttributes},
        {"code 300", "ATTRIBUTE User-Name 1 string\nATTRIBUTE Big 300 integer\n",
         radwarden::DictBadCode},
        {"code -1", "ATTRIBUTE User-Name 1 string\nATTRIBUTE Neg -1 integer\n",
         radwarden::DictBadCode},
        {"mixed case",
         "attribute User-Name 1 STRING\nAttribute Port 5 Integer\n"
         "ATTRIBUTE Float-One 9 float\nVALUE Float-One Some 1\n"
         "VALUE Port Low 1\nVALUE Port Other 1\n" +
             longLine + "VSA Early Early-Attr 3 string\nVENDOR_CODE Early 99\n",
         radwarden::DictLoaded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new dictionary for each case, so that User-Name from one file cannot hide its absence
        // in the next. The log is shared, and the searches at the end cover all the loads.
        radwarden::RadiusDictionary d(bench.log);
        mvtest::writeFile(dir + "/d.dic", c.text);
        EXPECT_EQ(d.Load((dir + "/d.dic").c_str()), c.status);
    }
    radwarden::RadiusDictionary missing(bench.log);
    EXPECT_EQ(missing.Load((dir + "/absent.dic").c_str()), radwarden::DictCannotOpen);

    radwarden::RadiusDictionary d(bench.log);
    ASSERT_EQ(d.Load((dir + "/d.dic").c_str()), 0);
    radwarden::AttributeInfo info;
    ASSERT_TRUE(d.GetAttribute(5, 0, info));
    EXPECT_EQ(info.name, "Port");
    EXPECT_EQ(info.type, radwarden::AttrInteger);
    EXPECT_FALSE(d.GetAttribute(9, 0, info)); // float: no type, not stored
    EXPECT_EQ(d.Type2Str(5, 1, 0), "Low");    // the first name of a number stays
    // The file spells it User-Name; the lookup ignores case and accepts a null vendor pointer.
    EXPECT_EQ(d.FindAttributeCode("user-name", nullptr), 1);
    ASSERT_TRUE(d.GetAttribute(77, 0, info)); // the first 247-character piece of a long line
    // The VSA line comes before the VENDOR_CODE line that defines Early, so the attribute is
    // logged as invalid and not stored. A vendor must be defined before its attributes.
    EXPECT_EQ(d.FindAttributeCode("Early-Attr", &info.vendor), -1);
    EXPECT_NE(bench.logText().find("Invalid Vendor Attribute: Early - Early-Attr"),
              std::string::npos);
    EXPECT_NE(bench.logText().find("Different Codes"), std::string::npos);
}

// Builds a request the way the library does and judges crafted answers to it.
class RadwardenJudge : public ::testing::Test {
  protected:
    // Leaves a built request with identifier 7 and a copy of its bytes in wire. MakeAnswer takes
    // the identifier and authenticator from that copy, so the answers it signs belong to this very
    // request.
    void SetUp() override {
        request = std::make_unique<CRadCPacket>(bench.dictionary, bench.log);
        request->PutSecret(kSecret);
        ASSERT_TRUE(request->SetPassword("hello"));
        ASSERT_TRUE(request->AddAttribute(radwarden::AttrUserName, std::string_view("bob")));
        BYTE buffer[radwarden::kBuildBufferSize];
        size_t length = 0;
        ASSERT_TRUE(request->BuildReply(7, buffer, sizeof buffer, length));
        wire.assign(reinterpret_cast<char*>(buffer), length);
    }
    DWORD judge(const std::string& datagram) {
        // An exact-size copy, so that the sanitizer sees any read past its end.
        std::vector<BYTE> exact(datagram.begin(), datagram.end());
        // The 7 must be the identifier given to BuildReply in SetUp, otherwise good answers would
        // be refused as well.
        return request->Judge(exact.data(), exact.size(), 7, Loopback());
    }
    // Declared before request, so that the packet is destroyed before the dictionary and logger it
    // was given.
    PacketBench bench;
    std::unique_ptr<CRadCPacket> request;
    std::string wire;
};

TEST_F(RadwardenJudge, HostileAnswersAreRefusedAndNeverOverrun) {
    struct Case {
        const char* name;
        Answer answer;
        DWORD judged;
    };
    // The attribute claims 255 bytes where 5 are left. Its length is the fault, not its signature,
    // since MakeAnswer signs whatever attributes it is handed.
    const std::string truncatedAttr = std::string("\x12\xFF", 2) + "abc"; // 255 past the end
    // Each entry changes one thing in a correctly signed accept, so a failing case points at one
    // check. Damaged attributes do not turn an accept into a refusal: the result stays 2 and they
    // yield no option. The options mark raises 2 to 96 and turns 3 into 95. In the last entry the
    // first Home has a NUL but an empty value, and the second has no NUL at all; neither counts as
    // an option.
    const std::vector<Case> cases = {
        {"good accept", {}, 2},
        {"reject", {.code = 3}, 3},
        {"wrong identifier", {.identifier = 8}, radwarden::kNoValidAnswer},
        {"other secret", {.secret = "not-the-secret"}, radwarden::kNoValidAnswer},
        {"Length 4000", {.lengthField = 4000}, radwarden::kNoValidAnswer},
        {"Length 4", {.lengthField = 4}, radwarden::kNoValidAnswer},
        {"code 1", {.code = 1}, radwarden::kNoValidAnswer},
        {"attribute length 0", {.attributes = std::string("\x12\x00xx", 4)}, 2},
        {"attribute length 1", {.attributes = std::string("\x12\x01xx", 4)}, 2},
        {"attribute past the end", {.attributes = truncatedAttr}, 2},
        {"padding after Length", {.trailing = std::string(40, '\x01')}, 2},
        {"good Message-Authenticator", {.messageAuthenticator = true}, 2},
        {"bad Message-Authenticator", {.badMessageAuthenticator = true}, radwarden::kNoValidAnswer},
        {"options mark", {.attributes = QorOption(4, "1")}, 96},
        {"options mark on reject", {.code = 3, .attributes = QorOption(4, "1")}, 95},
        {"option name without value",
         {.attributes = QorOption(1, std::string("Home\0", 5)) + QorOption(1, "Home")},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge(MakeAnswer(wire, c.answer)), c.judged);
        // The same request judges every answer in turn, so this also shows that nothing is left
        // over from an earlier one.
        EXPECT_FALSE(request->GetQorOption("Home"));
    }
    // One byte short of the 20-byte header.
    EXPECT_EQ(judge(wire.substr(0, 19)), radwarden::kNoValidAnswer);
    // The explicit 7 counts the NUL; without it the string would stop after Home. This comes after
    // the loop, which expects Home to be absent. The lookup by HOME shows that case is ignored.
    EXPECT_EQ(judge(MakeAnswer(wire, {.attributes = QorOption(1, std::string("Home\0/x", 7))})),
              2u);
    EXPECT_EQ(request->GetQorOption("HOME").value_or(""), "/x");
}

TEST_F(RadwardenJudge, PasswordsAreHiddenInChainedBlocks) {
    for (size_t n : {1, 15, 16, 17, 128}) {
        SCOPED_TRACE(n);
        const std::string password = letters(static_cast<int>(n));
        CRadCPacket p(bench.dictionary, bench.log);
        p.PutSecret(kSecret);
        ASSERT_TRUE(p.SetPassword(password));
        BYTE buffer[radwarden::kBuildBufferSize];
        size_t length = 0;
        ASSERT_TRUE(p.BuildReply(1, buffer, sizeof buffer, length));
        // The first attribute is the User-Password: undo RFC 2865 5.2 by hand.
        ASSERT_EQ(buffer[20], radwarden::AttrUserPassword);
        // The length byte includes the two header bytes. The password is padded to whole blocks:
        // 17 characters give (17 + 15) / 16 * 16 = 32, so the byte holds 34.
        const size_t size = buffer[21] - 2u;
        ASSERT_EQ(size, (n + 15) / 16 * 16);
        std::string plain;
        // The first block is masked with the MD5 of the secret and the Request Authenticator,
        // which is bytes 4 to 19 of the packet.
        const BYTE* chain = buffer + 4;
        for (size_t at = 0; at < size; at += 16) {
            Md5Context md5;
            Md5Init(&md5);
            Md5Update(&md5, kSecret, static_cast<DWORD>(strlen(kSecret)));
            Md5Update(&md5, chain, 16);
            BYTE b[16];
            Md5Final(b, &md5);
            for (int i = 0; i < 16; ++i)
                plain += static_cast<char>(buffer[22 + at + i] ^ b[i]);
            // From the second block on the mask depends on the previous hidden block as sent, not
            // on the recovered text, so an error in one block also spoils the next.
            chain = buffer + 22 + at;
        }
        EXPECT_EQ(plain.substr(0, n), password);
        // Everything after the password must be NUL padding. For 16 and 128 there is none, and the
        // search starting at the end finds nothing.
        EXPECT_EQ(plain.find_first_not_of('\0', n), std::string::npos);
    }
    CRadCPacket p(bench.dictionary, bench.log);
    // One more than the longest length accepted in the loop.
    EXPECT_FALSE(p.SetPassword(letters(129)));
}

TEST_F(RadwardenJudge, ProductOptionsAreNotAskedTwice) {
    CRadCPacket p(bench.dictionary, bench.log);
    EXPECT_TRUE(p.AddQorOption("RealOnly", RADWARDEN_FLAG_REAL_ONLY));
    EXPECT_TRUE(p.AddQorOption("Alias", RADWARDEN_FLAG_ALIAS));
    EXPECT_FALSE(p.AddQorOption("Alias", 0));
    // Real is still new although RealOnly has been asked: a shared beginning does not make two
    // names the same. ID, in contrast, is refused once UserID has been asked.
    EXPECT_TRUE(p.AddQorOption("Real", 0));
    EXPECT_TRUE(p.AddQorOption("UserID", RADWARDEN_FLAG_USER_ID));
    EXPECT_FALSE(p.AddQorOption("ID", 0));
    EXPECT_FALSE(p.AddQorOption(letters(64), 0));
}

TEST(Radwarden, ArgumentsAreCheckedBeforeTheNetwork) {
    const Api& api = Library();
    EXPECT_EQ(api.Startup(), 0);
    // Starts as a non-null value to show that a refused open sets it to null.
    RadiusRequest r = reinterpret_cast<RadiusRequest>(1);
    EXPECT_EQ(api.OpenRequest("bob", "x", 0, "", 1, "n", &r), 2);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(api.OpenRequest(nullptr, "x", 0, kSecret, 1, "n", &r), 2);
    EXPECT_EQ(api.OpenRequest("bob", letters(129).c_str(), 0, kSecret, 1, "n", &r), 2);
    EXPECT_EQ(api.OpenRequest("bob", "x", 0, letters(129).c_str(), 1, "n", &r), 2);
    // A user name that looks like an IPv4 address is refused with flags 1 and accepted once 0x40
    // is added. 10.1.2 has only two dots and passes as an ordinary name.
    EXPECT_EQ(api.OpenRequest("10.1.2.3", "x", 0, kSecret, 1, "n", &r), 2);
    ASSERT_EQ(api.OpenRequest("10.1.2.3", "x", 0, kSecret, 0x41, "n", &r), 0);
    api.CloseRequest(r);
    ASSERT_EQ(api.OpenRequest("10.1.2", "x", 0, kSecret, 1, "n", &r), 0);
    EXPECT_EQ(api.AddOption(r, "Home"), 1); // a standard request takes no options
    DWORD result = 0;
    // The wait is one millisecond over 30000. Although the call is refused, result is written,
    // which tells the caller that no server answered with it.
    EXPECT_EQ(api.SendRequest(r, Loopback(), 0, 30001, &result), 2);
    EXPECT_EQ(result, 100u);
    EXPECT_EQ(api.SendRequest(r, 0, 0, 0, &result), 2);
    EXPECT_EQ(api.SendRequest(r, Loopback(), 0, 0, nullptr), 2);
    EXPECT_EQ(api.CloseRequest(r), 0);
    EXPECT_EQ(api.CloseRequest(nullptr), 0);
    // Flags 6 allow a null password and make the request accept options, unlike the standard
    // request above.
    ASSERT_EQ(api.OpenRequest("bob", nullptr, 0, kSecret, 6, "n", &r), 0);
    EXPECT_EQ(api.AddOption(r, letters(64).c_str()), 2);
    EXPECT_EQ(api.AddOption(r, "Home"), 0);
    EXPECT_EQ(api.SetAcctOptions(r, 1, 0, letters(128).c_str(), "", -1), 2);
    char buffer[8];
    EXPECT_EQ(api.GetOptionValue(r, "Home", buffer, 0), 2);
    api.CloseRequest(r);
    DWORD iface = 0;
    // A size of 1 leaves room for the terminator alone, so the text is empty but the interface
    // number is still given. A size of 0 is an error.
    EXPECT_EQ(api.GetVersion(buffer, 1, &iface), 0);
    EXPECT_EQ(iface, 2u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(api.GetVersion(buffer, 0, &iface), 1);
}

TEST(Radwarden, AccessAgainstFreeRadius) {
    FreeRadius server;
    const int port = server.authPort();
    EXPECT_EQ(Ask(port, "bob", "hello").result, 2u);
    EXPECT_EQ(Ask(port, "bob", "wrong").result, 3u);
    for (int n : {15, 16, 17, 128}) {
        SCOPED_TRACE(n);
        const std::string user = "p" + std::to_string(n);
        EXPECT_EQ(Ask(port, user.c_str(), letters(n).c_str(), 0x20).result, 2u);
        // A password one character shorter must be rejected, which would not happen if the last
        // character were lost on the way, above all where 17 spills into a second block.
        EXPECT_EQ(Ask(port, user.c_str(), letters(n - 1).c_str(), 0x20).result, 3u);
    }
    std::string home;
    // Carol's entry returns the options mark, hence 96 and not 2, and the Home option whose value
    // follows the NUL.
    const Outcome options = Ask(port, "carol", "opt", 6, kSecret, 5000, &home);
    EXPECT_EQ(options.status, 0);
    EXPECT_EQ(options.result, 96u);
    EXPECT_EQ(home, "/x");
    // Without a password: the marker request, which no real password matches.
    EXPECT_EQ(Ask(port, "bob", nullptr, 6).result, 3u);
    // Another secret: FreeRADIUS drops the request (its Message-Authenticator fails).
    const Outcome other = Ask(port, "bob", "hello", 1, "another-secret-of-24-chr", 1000);
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.result, 99u);

    // Read once after all the requests, so each search shows that at least one of them carried the
    // attribute, not which one.
    const std::string log = server.log();
    EXPECT_NE(log.find("Service-Type = Framed-User"), std::string::npos);
    EXPECT_NE(log.find("Framed-Protocol = PPP"), std::string::npos);
    EXPECT_NE(log.find("NAS-Port = 1"), std::string::npos);
    EXPECT_NE(log.find("NAS-IP-Address = 127.0.0.1"), std::string::npos);
    EXPECT_NE(log.find("Service-Type = Authenticate-Only"), std::string::npos);
    EXPECT_NE(log.find("NAS-Port-Type = Virtual"), std::string::npos);
    EXPECT_NE(log.find("Qor-RealOnly = \"RealOnly\""), std::string::npos);
    EXPECT_NE(log.find("Qor-Alias = \"Alias\""), std::string::npos);
    EXPECT_NE(log.find("Service-Type = 99"), std::string::npos);
    EXPECT_NE(log.find("Message-Authenticator"), std::string::npos);
}

TEST(Radwarden, AccountingAgainstFreeRadius) {
    FreeRadius server;
    const Api& api = Library();
    RadiusRequest r = nullptr;
    ASSERT_EQ(api.OpenRequest("bob", nullptr, Loopback(), kSecret, RADWARDEN_FLAG_ACCOUNTING,
                              "mervane-test", &r),
              0);
    // The values come back below: 42 as the session time, 7 as NAS-Port.
    ASSERT_EQ(api.SetAcctOptions(r, 2, 42, "sess-42", "acct-note", 7), 0);
    DWORD result = 0;
    EXPECT_EQ(
        api.SendRequest(r, Loopback(), htons(static_cast<WORD>(server.acctPort())), 0, &result), 0);
    api.CloseRequest(r);
    // Code 5 is Accounting-Response. The server runs its accounting section, and so writes the
    // detail file, before it answers.
    EXPECT_EQ(result, 5u);
    const std::string detail = server.detail();
    EXPECT_NE(detail.find("Acct-Session-Id = \"sess-42\""), std::string::npos) << detail;
    EXPECT_NE(detail.find("Acct-Session-Time = 42"), std::string::npos);
    EXPECT_NE(detail.find("Qor-Acct-Option = \"acct-note\""), std::string::npos);
    EXPECT_NE(detail.find("NAS-Port = 7"), std::string::npos);
}

TEST(Radwarden, ConcurrentRequestsGetTheirOwnAnswers) {
    FreeRadius server;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because all threads are joined before the test
        // returns.
        threads.emplace_back([&, t] {
            const std::string user = "u" + std::to_string(t);
            for (int i = 0; i < 50; ++i) {
                // Right and wrong passwords alternate, so an answer delivered to another request
                // tends to show: u3 expects 2 for pw3 and 3 for nope. Failures are counted in an
                // atomic and checked after the joins.
                const bool right = i % 2 == 0;
                const std::string password = right ? "pw" + std::to_string(t) : "nope";
                const Outcome o = Ask(server.authPort(), user.c_str(), password.c_str());
                if (o.status != 0 || o.result != (right ? 2u : 3u))
                    ++wrong;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Radwarden, SilentServerGetsThreeSendsThen99) {
    ScriptedPeer peer([](const std::string&, int) { return std::string(); });
    const Outcome o = Ask(peer.port(), "bob", "hello", 1, kSecret, 0);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.result, 99u);
    const auto at = peer.arrivals();
    ASSERT_EQ(at.size(), 3u);
    using std::chrono::milliseconds;
    // With a wait of 0 the sends come at about 0, 1 and 3 seconds. The bounds allow 50 ms less,
    // since the times are taken on the peer's thread.
    EXPECT_GE(at[1] - at[0], milliseconds(950));
    EXPECT_GE(at[2] - at[0], milliseconds(2950));
}

TEST(Radwarden, BadAnswersAreRetriedUntilAGoodOne) {
    ScriptedPeer peer([](const std::string& request, int index) {
        switch (index) {
        case 0:
            // The mask keeps the value from 0 to 255. A byte of 0xFE read as a signed char is -2,
            // and adding 1 gives -1, which MakeAnswer would take as a wish for the request's own
            // identifier.
            return MakeAnswer(request, {.identifier = (request[1] + 1) & 0xFF});
        case 1:
            return MakeAnswer(request, {.secret = "wrong"});
        default:
            return MakeAnswer(request, {.messageAuthenticator = true});
        }
    });
    EXPECT_EQ(Ask(peer.port(), "bob", "hello").result, 2u);
    // Three arrivals show that each bad answer led to another send and that the good one ended the
    // exchange.
    EXPECT_EQ(peer.arrivals().size(), 3u);

    ScriptedPeer huge([](const std::string& request, int) {
        // The datagram is 9000 bytes long, but its first 20 are a correctly signed accept. The 99
        // below therefore comes from its size, since the socket refuses what exceeds its buffer.
        return MakeAnswer(request, {.trailing = std::string(9000 - 20, 'x')});
    });
    const Outcome o = Ask(huge.port(), "bob", "hello", 1, kSecret, 1000);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.result, 99u);
}

// Start-up runs once per process, so the failing dictionary is met in a
// fresh process of its own.
TEST(Radwarden, DictionaryOfTheRootThatFailsStopsTheLibrary) {
    const std::string root = mvtest::makeTempDir();
    // The child finds its dictionary under the root it is given, so the folder and file must exist
    // before it starts. Code 300 is the one the dictionary test above sees refused.
    MvMakeDirs((root + "/radius").c_str(), 0700);
    mvtest::writeFile(root + "/radius/Radwarden.dic",
                      "ATTRIBUTE User-Name 1 string\nATTRIBUTE Big 300 integer\n");
    std::string out, err;
    const int status = mvtest::runProgram({mvtest::buildDir() + "/tests/radwarden_bad_dictionary",
                                           root, mvtest::buildDir() + "/lib/libRadwarden.so"},
                                          &out, &err);
    EXPECT_EQ(status, 0) << out << err;
    // The child's exit status covers the answers of the exports; the log under the same root shows
    // that the dictionary was the reason.
    EXPECT_NE(mvtest::readFile(root + "/LOGS/Radwarden.log").find("Could not load dictionary file"),
              std::string::npos);
    mvtest::removeTree(root);
}
