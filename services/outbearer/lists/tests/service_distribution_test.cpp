// List distribution in the running Outbearer program: postings mailed to a
// list reach every member once (an address named twice in its member file
// too), header scripts and footers show in what python's email package
// reads, digests go out, and a kill -9 in the middle of postings loses none
// and leaves no partial digest entry.
#include "services/outbearer/lists/digest.h"
#include "services/outbearer/lists/tests/lists_fixture.h"
#include "services/outbearer/tests/remote_fixture.h"

#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <set>
#include <netinet/in.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cofferhub.h"
#include "testkit/spool_faults.h"

using namespace outbearer;
using obtest::listDir;

namespace {

class DistributionService : public listtest::ListsTest {
  protected:
    void SetUp() override {
        ListsTest::SetUp();
        mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\Outbearer\\Parameters", "Timeout", 1);
        installAgent();
    }
    std::string inbox(const std::string& mailbox) const {
        return root_->path() + "/MAILBOXES/" + mailbox + "/INBOX";
    }
    // A posting from alice into incoming as the receiver writes it.
    void post(const std::string& to, const std::string& subject, const std::string& body,
              const std::string& extra = "") {
        std::string id = "B80000" + std::to_string(10000 + ++posted_);
        putMessage(id, "alice@d.test", {to},
                   "From: Alice <alice@d.test>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n" +
                       extra + "\r\n" + body);
    }
    // One line per message of the INBOXes under MAILBOXES: mailbox, subject,
    // sender, reply-to and the body with line ends as "|".
    std::string readInboxes() {
        std::string out, err;
        int status = mvtest::runProgramWithin({"/usr/bin/python3", "-c", R"(
import email, os, sys
from email import policy
root = sys.argv[1]
for box in sorted(os.listdir(root)):
    d = os.path.join(root, box, 'INBOX')
    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        if not name.upper().endswith('.MSG'):
            continue
        m = email.message_from_binary_file(open(os.path.join(d, name), 'rb'), policy=policy.default)
        body = m.get_content().replace('\r\n', '|').replace('\n', '|')
        print('%s\t%s\t%s\t%s\t%s' % (box, m['Subject'], m['Sender'], m['Reply-To'], body))
)",
                                               root_->path() + "/MAILBOXES"},
                                              60000, &out, &err);
        EXPECT_EQ(0, status) << err;
        return out;
    }
    size_t inboxCount(const std::string& mailbox) {
        return ListFiles(inbox(mailbox), "MSG").size();
    }
    // How many copies of each subject a mailbox holds.
    std::map<std::string, int> copies(const std::string& box) {
        std::map<std::string, int> seen;
        for (const std::string& name : ListFiles(inbox(box), "MSG")) {
            std::vector<HeaderField> fields;
            if (!ReadMessageHeader(inbox(box) + "/" + name, &fields))
                continue;
            if (const std::string* subject = FindHeaderField(fields, "Subject"))
                ++seen[*subject];
        }
        return seen;
    }
    // Intakegate on a free loopback port; back once it accepts connections
    // (its start-up recovery of incoming is done by then).
    void startReceiver() {
        int port = mvtest::freePort();
        spawnReceiver(port);
        std::string log = root_->path() + "/intakegate.out";
        ASSERT_TRUE(waitFor(
            [&] {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<uint16_t>(port));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bool up = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
                close(fd);
                return up;
            },
            30000))
            << mvtest::readFile(log);
    }
    int posted_ = 0;
};

} // namespace

TEST_F(DistributionService, PostingReachesEveryMemberOnceWithScriptAndFooter) {
    for (const char* name : {"alice", "carol"})
        ASSERT_TRUE(CreateMailbox(Server, name, 0, nullptr)) << name;
    createList("sales");
    addMembers("sales", {"alice@d.test", "carol@d.test"});
    setDword("sales", "ReplyToList", 2);
    setString("sales", "MessageFooterDirectives", "-- footer --");
    setString("sales", "HeaderScript", "REWRITE Subject: AS [sales] %v\n");
    closeServer();
    startAgent();
    post("sales@d.test", "hello", "Hi all.\r\n");
    ASSERT_TRUE(
        waitFor([&] { return inboxCount("alice") == 1 && inboxCount("carol") == 1; }, 30000));
    std::string out = readInboxes();
    for (const char* box : {"alice", "carol"})
        EXPECT_NE(std::string::npos,
                  out.find(std::string(box) +
                           "\t[sales] hello\tsales-request@d.test\tsales@d.test\tHi all.|"
                           "-- footer --|"))
            << out;
}

// A member's automatic notice reaches the list; an automatic reply stays
// out, its dead letter saying why.
TEST_F(DistributionService, AutomaticNoticesReachTheMembersRepliesDoNot) {
    for (const char* name : {"alice", "carol"})
        ASSERT_TRUE(CreateMailbox(Server, name, 0, nullptr)) << name;
    createList("sales");
    addMembers("sales", {"alice@d.test", "carol@d.test"});
    closeServer();
    startAgent();
    post("sales@d.test", "away", "Out of office.\r\n", "Auto-Submitted: auto-replied\r\n");
    post("sales@d.test", "build failed", "Build 7 failed.\r\n",
         "Auto-Submitted: auto-generated\r\n");
    auto reasons = [&] {
        std::string text;
        for (const std::string& name : ListFiles(dead(), "TXT"))
            text += mvtest::readFile(dead() + "/" + name);
        return text;
    };
    ASSERT_TRUE(waitFor(
        [&] { return inboxCount("alice") == 1 && inboxCount("carol") == 1 && !reasons().empty(); },
        30000));
    std::string out = readInboxes();
    for (const char* box : {"alice", "carol"})
        EXPECT_NE(std::string::npos, out.find(std::string(box) + "\tbuild failed\t")) << out;
    EXPECT_EQ(std::string::npos, out.find("away")) << out;
    EXPECT_NE(std::string::npos,
              reasons().find("Not distributed to the mail list sales@d.test: the posting from "
                             "alice@d.test is an automatic reply"))
        << reasons();
}

// Set-ups that once sent a posting round without end: each good member gets
// the one posting once, and then nothing is left to do.
TEST_F(DistributionService, LoopingSetUpsEndAtOneCopy) {
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(CreateMailbox(Server, ("m" + std::to_string(i)).c_str(), 0, nullptr));
    struct Row {
        const char* List;
        std::vector<std::string> Members; // written to the member file as they stand
        const char* Script;
        const char* Good; // the member that must get one copy
    } rows[] = {
        // A member that bounces, and the list's bounces sent to the list.
        {"bl", {"nobody@d.test", "m1@d.test"}, "", "m1"},
        // The list its own member, its script removing the Sender field.
        {"self", {"self@d.test", "m2@d.test"}, "REMOVE Sender:\n", "m2"},
        // Two lists members of each other, both with that script.
        {"ma", {"mb@d.test", "m3@d.test"}, "REMOVE Sender:\n", "m3"},
        {"mb", {"ma@d.test", "m4@d.test"}, "REMOVE Sender:\n", "m4"},
        // The list its own member, without a script.
        {"plain", {"plain@d.test", "m5@d.test"}, "", "m5"},
    };
    for (const Row& r : rows) {
        createList(r.List);
        std::string file;
        for (const std::string& m : r.Members)
            file += m + "\r\n";
        put(lists() + "/" + r.List + "-request/" + r.List + ".txt", file);
        setDword(r.List, "WhoCanSend", 2);
        if (r.Script[0] != '\0')
            setString(r.List, "HeaderScript", r.Script);
    }
    // No list's bounces may go to a list (itself or another) of this server...
    withList("bl", [](MailingListHandle* l) {
        for (const char* to : {"bl@d.test", "BL@D.TEST", "Lists <ma-request@d.test>", "plain"}) {
            EXPECT_FALSE(SetMailingListProperty(l, REG_SZ, "BouncesTo", to,
                                                static_cast<DWORD>(strlen(to) + 1)))
                << to;
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        }
        EXPECT_TRUE(SetMailingListProperty(l, REG_SZ, "BouncesTo", "m5@d.test", 10));
    });
    // ...but one stored before that check still ends no loop.
    mvtest::setString(mvtest::productKey("Lists\\bl"), "BouncesTo", "bl@d.test");
    closeServer();
    startAgent();
    for (const char* list : {"bl", "self", "ma", "plain"})
        post(std::string(list) + "@d.test", list, "Once.\r\n");
    auto quiet = [&] {
        for (const std::string& dir : {incoming(), domains() + "/$local$"})
            if (!ListFiles(dir, "RCP").empty())
                return false;
        for (const Row& r : rows)
            if (!ListFiles(lists() + "/" + r.List, "MS?").empty())
                return false;
        for (int i = 1; i <= 5; ++i)
            if (inboxCount("m" + std::to_string(i)) != 1)
                return false;
        return true;
    };
    ASSERT_TRUE(waitFor(quiet, 30000));
    usleep(2000000); // a loop would have sent more by now
    for (const Row& r : rows)
        EXPECT_EQ(1u, inboxCount(r.Good)) << r.List;
    EXPECT_TRUE(quiet());
    std::string reasons;
    for (const std::string& name : ListFiles(dead(), "TXT"))
        reasons += mvtest::readFile(dead() + "/" + name);
    EXPECT_NE(std::string::npos, reasons.find("is a delivery or read report")) << reasons;
    EXPECT_NE(std::string::npos, reasons.find("Mail loop detected when processing mailing list"))
        << reasons;
}

TEST_F(DistributionService, ThreeHundredMembersAndADigest) {
    ASSERT_TRUE(CreateMailbox(Server, "dave", 0, nullptr));
    createList("big");
    std::string members;
    for (int i = 0; i < 300; ++i)
        members += "m" + std::to_string(i) + "@d.test\n";
    put(lists() + "/big-request/big.txt", members);
    setDword("big", "WhoCanSend", 2);
    createList("big-digest");
    addMembers("big-digest", {"dave@d.test"});
    setString("big-digest", "DigestFrequency", "1D");
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(CreateMailbox(Server, ("m" + std::to_string(i)).c_str(), 0, nullptr));
    closeServer();
    startAgent();
    post("big@d.test", "first", "one\r\n");
    post("big@d.test", "second", "two\r\n");
    // Each member has each posting once.
    auto copies = [&] {
        size_t n = 0;
        for (int i = 0; i < 300; ++i)
            n += inboxCount("m" + std::to_string(i));
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return copies() == 600; }, 120000)) << copies();
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(2u, inboxCount("m" + std::to_string(i))) << i;
    std::string digestDir = lists() + "/big-digest";
    ASSERT_TRUE(waitFor(
        [&] {
            return mvtest::readFile(digestDir + "/digest.txt").find("| Message 2 ") !=
                   std::string::npos;
        },
        60000));
    // The period began two days ago: the next pass sends the digest.
    ASSERT_TRUE(WriteDigestStart(digestDir, time(nullptr) - 2 * 86400));
    ASSERT_TRUE(waitFor([&] { return inboxCount("dave") == 1; }, 60000));
    std::string out, err;
    ASSERT_EQ(0, mvtest::runProgramWithin({"/usr/bin/python3", "-c", R"(
import email, os, sys
from email import policy
d = sys.argv[1]
name = [n for n in os.listdir(d) if n.upper().endswith('.MSG')][0]
m = email.message_from_binary_file(open(os.path.join(d, name), 'rb'), policy=policy.default)
body = m.get_content()
sep = '.' + ' '.join(['------'] * 10) + '.'
entries = [e for e in body.split(sep)[1:]]
print(m['Subject'])
for e in entries:
    print([l for l in e.splitlines() if l.startswith('Subject:')][0])
)",
                                           inbox("dave")},
                                          60000, &out, &err))
        << err;
    EXPECT_EQ(0u, out.find("Digest from ")) << out;
    EXPECT_NE(std::string::npos, out.find("\nSubject: first\nSubject: second\n")) << out;
    EXPECT_TRUE(waitFor([&] { return mvtest::readFile(digestDir + "/digest.txt").empty(); }));
}

TEST_F(DistributionService, KillDuringPostingsLosesNoneAndLeavesNoPartialEntry) {
    ASSERT_TRUE(CreateMailbox(Server, "bob", 0, nullptr));
    createList("team");
    addMembers("team", {"bob@d.test"});
    setDword("team", "WhoCanSend", 2);
    createList("team-digest");
    addMembers("team-digest", {"bob@d.test"});
    setString("team-digest", "DigestFrequency", "100D");
    closeServer();
    startAgent();
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 5; ++i)
            post("team@d.test", "p" + std::to_string(round * 5 + i),
                 std::string(3000, 'x') + "\r\n");
        usleep(static_cast<useconds_t>(20000 + round * 40000));
        killAgent();
        startAgent();
    }
    std::string out, err;
    const char* check = R"(
import email, os, sys
from email import policy
d = sys.argv[1]
seen = set()
for name in os.listdir(d):
    if name.upper().endswith('.MSG'):
        m = email.message_from_binary_file(open(os.path.join(d, name), 'rb'), policy=policy.default)
        seen.add(str(m['Subject']))
print(len(seen))
)";
    EXPECT_TRUE(waitFor(
        [&] {
            out.clear();
            mvtest::runProgramWithin({"/usr/bin/python3", "-c", check, inbox("bob")}, 60000, &out,
                                     &err);
            return out == "20\n";
        },
        60000))
        << out << err;
    // Every digest entry is whole: its head, the posting's lines, the closing line.
    std::string digest = mvtest::readFile(lists() + "/team-digest/digest.txt");
    const std::string sep =
        "\r\n..------ ------ ------ ------ ------ ------ ------ ------ ------ ------.\r\n";
    size_t entries = 0;
    for (size_t at = digest.find(sep); at != std::string::npos; at = digest.find(sep, at + 1)) {
        size_t next = digest.find(sep, at + 1);
        std::string entry =
            digest.substr(at, next == std::string::npos ? std::string::npos : next - at);
        EXPECT_TRUE(entry.ends_with(std::string(3000, 'x') + "\r\n\r\n")) << entry.size();
        ++entries;
    }
    EXPECT_GE(entries, 20u);
    EXPECT_EQ(0u, digest.find(sep));
}

// A member file naming an address twice (in any case, with a name or without)
// gives it one RCPT in the transaction and a local member one copy.
TEST_F(DistributionService, AnAddressNamedTwiceInTheMemberFileGetsOneCopy) {
    ASSERT_TRUE(CreateMailbox(Server, "alice", 0, nullptr));
    std::string peerDir = root_->path() + "/peer";
    ASSERT_EQ(0, mkdir(peerDir.c_str(), 0700));
    obtest::Helper peer;
    std::string why;
    ASSERT_TRUE(
        peer.start(peerDir, "peer", obtest::kSmtpPeer, {"127.0.0.1", "0", "plain", peerDir}, &why))
        << why;
    ManualRouteMask mask{};
    ManualRoute route{};
    CopyStringBounded(mask.Domain, "*remote.test", sizeof mask.Domain);
    mask.Pref = MANUAL_ROUTE_FORCE;
    mask.Routes = &route;
    CopyStringBounded(route.Route, "127.0.0.1", sizeof route.Route);
    route.Port = static_cast<WORD>(peer.port());
    ASSERT_TRUE(SaveManualRoutes(Server, &mask));
    // Nothing answers there: the route names the peer's address itself.
    mvtest::setString(mvtest::productKey(), "DomainNameServer", "127.0.0.1");
    createList("dup");
    put(lists() + "/dup-request/dup.txt",
        "far@remote.test\nalice@d.test\nFAR@Remote.Test\r\nfar@remote.test (Far Away)\n"
        "alice@d.test\nnear@remote.test\n");
    setDword("dup", "WhoCanSend", 2);
    closeServer();
    startAgent();
    post("dup@d.test", "twice", "Once each.\r\n");
    auto peerLog = [&] { return mvtest::readFile(peerDir + "/peer.log"); };
    ASSERT_TRUE(waitFor(
        [&] { return peerLog().find("QUIT") != std::string::npos && inboxCount("alice") == 1; },
        60000))
        << peerLog();
    std::string log = peerLog();
    for (char& c : log)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(1u, count("rcpt <far@remote.test>")) << log;
    EXPECT_EQ(1u, count("rcpt <near@remote.test>")) << log;
    EXPECT_EQ(1u, count("\ndata ")) << log;
    EXPECT_EQ(1u, inboxCount("alice"));
}

// Kills while bursts of postings are routed and distributed: each posting
// reaches each member at least once, and a kill sends at most the posting
// being expanded at that moment twice (never the postings of a whole sweep).
TEST_F(DistributionService, KillsDuringBurstsDuplicateAtMostOnePostingEach) {
    const std::vector<std::string> members = {"u1", "u2", "u3"};
    for (const std::string& m : members)
        ASSERT_TRUE(CreateMailbox(Server, m.c_str(), 0, nullptr)) << m;
    createList("burst");
    addMembers("burst", {"u1@d.test", "u2@d.test", "u3@d.test"});
    setDword("burst", "WhoCanSend", 2);
    closeServer();
    startAgent();
    const int kills = 3, perBurst = 60;
    for (int round = 0; round < kills; ++round) {
        post("burst@d.test", "lead" + std::to_string(round), "x\r\n");
        usleep(30000); // the lead's pass wakes the list walk
        for (int i = 0; i < perBurst; ++i)
            post("burst@d.test", "p" + std::to_string(round * perBurst + i),
                 std::string(2000, 'x') + "\r\n");
        usleep(static_cast<useconds_t>(60000 + round * 80000));
        killAgent();
        startAgent();
    }
    const size_t postings = static_cast<size_t>(kills * (perBurst + 1));
    ASSERT_TRUE(waitFor(
        [&] {
            for (const std::string& m : members)
                if (copies(m).size() < postings)
                    return false;
            return ListFiles(lists() + "/burst", "MS?").empty() &&
                   ListFiles(incoming(), "RCP").empty();
        },
        90000));
    usleep(500000); // a posting expanded again would be on its way by now
    for (const std::string& m : members) {
        int twice = 0;
        for (const auto& [subject, n] : copies(m)) {
            EXPECT_LE(n, 2) << m << " " << subject;
            twice += n - 1;
        }
        EXPECT_LE(twice, kills) << m;
        EXPECT_EQ(postings, copies(m).size()) << m;
    }
}

// What a kill -9 leaves of a list's work, and both programs started again:
// each member gets each posting once, nothing is left to go out later, and
// the moderator is not asked again about a posting already accepted. Rows:
//   expansion  killed after the expansion's recipient file was written,
//              before its publication (the posting still in the list folder);
//   moderated  a routing sweep cut after its copies went to pending, which
//              the moderator accepted while the agent was down.
TEST_F(DistributionService, WhatAKillLeftReachesEachMemberOnceWhenBothProgramsStart) {
    const std::vector<std::string> members = {"u1", "u2", "u3"};
    for (const std::string& m : members)
        ASSERT_TRUE(CreateMailbox(Server, m.c_str(), 0, nullptr)) << m;
    ASSERT_TRUE(CreateMailbox(Server, "alice", 0, nullptr)); // the poster, told of rejections
    for (const char* list : {"exp", "mod"}) {
        createList(list);
        addMembers(list, {"u1@d.test", "u2@d.test", "u3@d.test"});
        setDword(list, "WhoCanSend", 2);
    }
    setDword("mod", "ModeratorControlContent", 1);
    auto posting = [](const std::string& subject) {
        return "From: Alice <alice@d.test>\r\nSubject: " + subject + "\r\n\r\nBody.\r\n.\r\n";
    };
    std::set<std::string> subjects;

    // expansion: the walk's own expansion, its files taken as they stand
    // just before the publication.
    std::string expanded = lists() + "/exp/B8100010001.MSG";
    put(expanded, posting("expanded"));
    std::string from, to;
    mvtest::BeforeNextSpoolPublish(incoming().c_str(), [&](const char* f, const char* t) {
        from = f;
        to = t;
    });
    ProcessLists(Server, lists(), "");
    ASSERT_FALSE(from.empty());
    ASSERT_EQ(0, rename(to.c_str(), from.c_str())) << to;
    put(expanded, posting("expanded"));
    subjects.insert("expanded");

    // moderated: the copies of a direct sweep's deliveries, their recipient
    // files still in incoming and their messages in holding.
    for (int i = 0; i < 5; ++i) {
        std::string id = "B82000" + std::to_string(10000 + i);
        std::string subject = "m" + std::to_string(i);
        hold(id, posting(subject));
        mvtest::writeFile(incoming() + "/" + id + ".RCP",
                          rcpText(id, "alice@d.test", {"mod@d.test"}));
        takeId(id);
        ASSERT_EQ("3 2.1.5 ", statusOf(submit(id, "mod", "alice@d.test"))) << id;
        subjects.insert(subject);
    }
    auto accept = [&] {
        std::string pending = lists() + "/mod/pending";
        for (const std::string& name : ListFiles(pending, "MSF"))
            ASSERT_EQ(0,
                      rename((pending + "/" + name).c_str(), (lists() + "/mod/" + name).c_str()));
    };
    accept();
    ASSERT_EQ(5u, ListFiles(lists() + "/mod", "MSF").size());

    // Discarded and rejected after the same kill point, as the moderation
    // pages decide: the name recorded with the list, the posting gone, and
    // for a rejection the one notice to its sender.
    std::string pendingDir = lists() + "/mod/pending";
    std::set<std::string> decided;
    for (int i = 5; i < 9; ++i) {
        std::string id = "B82000" + std::to_string(10000 + i);
        std::string subject = (i < 7 ? "discarded" : "rejected") + std::to_string(i);
        hold(id, posting(subject));
        mvtest::writeFile(incoming() + "/" + id + ".RCP",
                          rcpText(id, "alice@d.test", {"mod@d.test"}));
        takeId(id);
        ASSERT_EQ("3 2.1.5 ", statusOf(submit(id, "mod", "alice@d.test"))) << id;
        std::string name = id + ".MSF";
        ASSERT_TRUE(RecordListDecision(pendingDir.c_str(), name.c_str(), spool().c_str()));
        ASSERT_EQ(0, unlink((pendingDir + "/" + name).c_str()));
        if (i >= 7) {
            std::string folder = incoming();
            NewMailMessageInfo notice{};
            notice.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
            notice.Directory = folder.c_str();
            notice.To = "alice@d.test";
            notice.From = "mod@d.test";
            std::string subjectLine = "Re: " + subject;
            notice.Subject = subjectLine.c_str();
            notice.BodyText = "Not for this list.\r\n.\r\n";
            notice.Flags = BodyTextStuffed;
            ASSERT_TRUE(CreateNewMailMessage(&notice)) << GetLastError();
        }
        decided.insert(subject);
    }

    closeServer();
    startReceiver();
    startAgent();
    auto quiet = [&] {
        return ListFiles(lists() + "/exp", "MS?").empty() &&
               ListFiles(lists() + "/mod", "MS?").empty() && ListFiles(incoming(), "RCP").empty();
    };
    ASSERT_TRUE(waitFor(
        [&] {
            for (const std::string& m : members)
                if (copies(m).size() < subjects.size())
                    return false;
            return quiet();
        },
        60000));
    // The moderator accepts whatever pending shows now: nothing.
    EXPECT_TRUE(ListFiles(lists() + "/mod/pending", "MSF").empty());
    accept();
    usleep(1000000); // a second copy would be on its way by now
    ASSERT_TRUE(waitFor(quiet, 30000));
    for (const std::string& m : members)
        for (const auto& [subject, n] : copies(m)) {
            EXPECT_EQ(1, n) << m << " " << subject;
            EXPECT_EQ(0u, decided.count(subject)) << m << " " << subject;
        }
    // A decision stands: nothing decided came back to pending, and each
    // rejected posting's sender has its one notice.
    std::map<std::string, int> notices = copies("alice");
    for (const std::string& subject : decided)
        EXPECT_EQ(subject[0] == 'r' ? 1 : 0, notices["Re: " + subject]) << subject;
    // Nothing waits to be published by a later start.
    EXPECT_EQ(std::vector<std::string>{}, ListFiles(incoming(), "RC?"));
}

// The agent's own notices a kill left in incoming are its own to recover:
// with only the agent started, a whole one goes out once within seconds, and
// one cut while its message file was written (an empty message file beside
// it) goes with its files; the receiver was never started.
TEST_F(DistributionService, ANoticeAKillLeftGoesOnceWhenOnlyTheAgentStarts) {
    ASSERT_TRUE(CreateMailbox(Server, "alice", 0, nullptr));
    std::string from, to;
    mvtest::BeforeNextSpoolPublish(incoming().c_str(), [&](const char* f, const char* t) {
        from = f;
        to = t;
    });
    ASSERT_TRUE(QueueListMail(Server, "alice@d.test", "sales-request@d.test", "Your answer", "",
                              "Welcome.\r\n"));
    ASSERT_EQ(".RCN", from.substr(from.size() - 4)) << from;
    ASSERT_EQ(0, rename(to.c_str(), from.c_str())) << to;
    SpoolMessage* cut =
        SpoolBeginMessage(incoming().c_str(), nullptr, ".RCP", SPOOL_OWN_NOTICE, 10000);
    ASSERT_NE(nullptr, cut);
    EXPECT_EQ(4u, listDir(incoming()).size());

    closeServer();
    startAgent();
    auto answers = [&] { return copies("alice")["Your answer"]; };
    EXPECT_TRUE(waitFor([&] { return answers() == 1 && listDir(incoming()).empty(); }, 15000))
        << answers() << " " << listDir(incoming()).size();
    usleep(1000000); // a second one would be on its way by now
    EXPECT_EQ(1, answers());
    SpoolEndMessage(cut, TRUE);
}
