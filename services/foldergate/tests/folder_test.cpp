// The selected folder end to end: SELECT, EXAMINE, STATUS, NOOP's rescan, CHECK, CLOSE,
// EXPUNGE and the updates between sessions, with imaplib, curl and raw clients.
#include "services/foldergate/tests/foldergate_fixture.h"

#include <dirent.h>
#include <regex>

#include "cofferhub.h"
#include "postkit_spool.h"

namespace {

using fgtest::checkResponses;
using fgtest::ImapLine;

constexpr size_t kFlagsAt = 4; // in an entry

class Folders : public fgtest::FoldergateTest {
  protected:
    void SetUp() override {
        FoldergateTest::SetUp();
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailboxManager(&block)) << GetLastError();
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, server_);
        createMailbox("alice", "pw");
        inbox_ = inboxOf("alice");
        ASSERT_EQ(0, MvMakeDirs(inbox_.c_str(), 0700) ? 0 : 0);
    }
    void TearDown() override {
        stopServer();
        if (server_ != nullptr)
            CloseMailServer(server_);
        TermMailboxManager();
        FoldergateTest::TearDown();
    }
    void createMailbox(const std::string& name, const std::string& password) {
        ASSERT_TRUE(CreateMailbox(server_, name.c_str(), 0, nullptr)) << name << GetLastError();
        MailboxHandle* mailbox = OpenMailbox(server_, name.c_str(), nullptr);
        ASSERT_NE(nullptr, mailbox);
        ASSERT_TRUE(SetMailboxPassword(mailbox, password.c_str())) << GetLastError();
        CloseMailbox(mailbox);
    }
    std::string inboxOf(const std::string& name) {
        MailboxHandle* mailbox = OpenMailbox(server_, name.c_str(), nullptr);
        EXPECT_NE(nullptr, mailbox);
        char directory[512] = "";
        DWORD size = sizeof directory;
        GetMailboxProperty(mailbox, "MailboxDirectory", directory, &size, nullptr);
        CloseMailbox(mailbox);
        return std::string(directory) + "/INBOX";
    }
    void seed(const std::string& folder, const std::string& name) {
        mvtest::writeFile(folder + "/" + name, "Subject: " + name + "\r\n\r\nbody\r\n");
    }
    // folder.imp's header words and its entries' UIDs and flags.
    struct Index {
        uint32_t Count = 0, NextUid = 0, UidValidity = 0;
        std::vector<uint32_t> Uids;
        std::vector<uint16_t> Flags;
        std::vector<std::string> Names;
    };
    Index readIndex(const std::string& folder) {
        std::string bytes = mvtest::readFile(folder + "/folder.imp");
        Index index;
        if (bytes.size() < 352)
            return index;
        std::memcpy(&index.Count, bytes.data() + 16, 4);
        std::memcpy(&index.NextUid, bytes.data() + 24, 4);
        std::memcpy(&index.UidValidity, bytes.data() + 28, 4);
        for (uint32_t n = 0; n < index.Count; ++n) {
            const char* entry = bytes.data() + 352 + n * 60;
            uint32_t uid;
            uint16_t flags;
            std::memcpy(&uid, entry, 4);
            std::memcpy(&flags, entry + kFlagsAt, 2);
            index.Uids.push_back(uid);
            index.Flags.push_back(flags);
            index.Names.emplace_back(entry + 24);
        }
        return index;
    }
    // Sets flag bits of entry n (1-based) in the file the server has mapped.
    void addFlags(const std::string& folder, uint32_t n, uint16_t bits) {
        int fd = open((folder + "/folder.imp").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        uint16_t flags = 0;
        off_t at = static_cast<off_t>(352 + (n - 1) * 60 + kFlagsAt);
        ASSERT_EQ(2, pread(fd, &flags, 2, at));
        flags = static_cast<uint16_t>(flags | bits);
        ASSERT_EQ(2, pwrite(fd, &flags, 2, at));
        close(fd);
    }
    // Logs in a raw client; "" on success, else what went wrong.
    std::string login(ImapLine& client, const char* user = "alice") {
        if (!client.ok())
            return "no connection";
        client.line();
        std::string reply = client.command(std::string("l LOGIN ") + user + " pw");
        return reply == "l OK LOGIN completed\r\n" ? "" : reply;
    }

    ServerHandle* server_ = nullptr;
    std::string inbox_;
};

TEST_F(Folders, ImaplibSessionsSeeSelectExamineStatusAndEachOthersChanges) {
    for (const char* name : {"B0000000001.MSG", "B0000000002.MSG", "B0000000003.msg"})
        seed(inbox_, name);
    // Not messages: a directory, a link, another extension.
    MvMakeDirs((inbox_ + "/x.msg").c_str(), 0700);
    ASSERT_EQ(0, symlink((inbox_ + "/B0000000001.MSG").c_str(), (inbox_ + "/y.msg").c_str()));
    seed(inbox_, "z.txt");
    startServer();
    std::string out = python(R"(
import imaplib, sys, os, time
port, inbox = int(sys.argv[1]), sys.argv[2]
class Logged(imaplib.IMAP4):
    lines = []
    def _get_line(self):
        line = super()._get_line()
        self.lines.append(line.decode())
        return line
def session():
    c = Logged('127.0.0.1', port)
    c.lines = []
    c.login('alice', 'pw')
    return c
def run(c, name, *args):
    c.lines = []
    getattr(c, name)(*args)
    print(name, '|'.join(c.lines))
a, b, c, d = session(), session(), session(), session()
run(a, 'select', 'INBOX')
run(b, 'select', 'INBOX')
run(c, 'select', 'INBOX', True)
run(d, 'status', 'INBOX', '(UNSEEN UIDVALIDITY RECENT UIDNEXT MESSAGES)')
run(d, 'namespace')
open(os.path.join(inbox, 'B0000000004.MSG'), 'w').write('Subject: 4\r\n\r\nx\r\n')
run(b, 'noop')
run(a, 'noop')
run(d, 'status', 'INBOX', '(RECENT MESSAGES)')
os.remove(os.path.join(inbox, 'B0000000002.MSG'))
run(a, 'check')
run(b, 'noop')
run(c, 'expunge')
run(c, 'close')
run(a, 'close')
for s in (a, b, c, d):
    s.logout()
)",
                             {std::to_string(port_), inbox_});
    Index index = readIndex(inbox_);
    ASSERT_EQ(3u, index.Count);
    std::string validity = std::to_string(index.UidValidity);
    std::string next = std::to_string(index.NextUid);
    std::string fourth = std::to_string(index.Uids[2]); // the UIDNEXT it was given
    std::string flags = "\\Answered \\Flagged \\Deleted \\Seen \\Draft";
    std::vector<std::string> expected = {
        // The first selecting session claims the three as recent.
        "select * FLAGS (" + flags + ")|* 3 EXISTS|* 3 RECENT|* OK [PERMANENTFLAGS (" + flags +
            " \\*)]|* OK [UNSEEN 1] Message 1 is first unseen|* OK [UIDVALIDITY " + validity +
            "] UIDs are valid|* OK [UIDNEXT " + fourth + "] Predicted next UID|",
        "select * FLAGS (" + flags + ")|* 3 EXISTS|* 0 RECENT|",
        "select * FLAGS (" + flags + ")|* 3 EXISTS|* 0 RECENT|* OK [PERMANENTFLAGS ()]|",
        "status * STATUS INBOX (MESSAGES 3 RECENT 0 UIDNEXT " + fourth + " UIDVALIDITY " +
            validity + " UNSEEN 3)|",
        "namespace * NAMESPACE ((\"\" \"/\")) ((\"#shared/\" \"/\")) NIL|",
        // b's scan adds the fourth and claims it; a learns of it as an update
        // and keeps its own three recent.
        "noop * 4 EXISTS|* 1 RECENT|",
        "noop * 4 EXISTS|* 3 RECENT|* 4 EXISTS|* 3 RECENT|",
        "status * STATUS INBOX (MESSAGES 4 RECENT 0)|",
        "check * 2 EXPUNGE|* 3 EXISTS|* 2 RECENT|",
        "noop * 2 EXPUNGE|* 3 EXISTS|* 1 RECENT|",
        "expunge ",
        "close ",
        "close ",
    };
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    ASSERT_EQ(expected.size(), lines.size()) << out;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(0u, lines[i].rfind(expected[i], 0)) << i << "\n" << lines[i] << "\n" << out;
    EXPECT_NE(std::string::npos, lines[0].find("OK [READ-WRITE] opened INBOX")) << lines[0];
    EXPECT_NE(std::string::npos, lines[2].find("OK [READ-ONLY] opened INBOX")) << lines[2];
    EXPECT_NE(std::string::npos, lines[4].find("OK NAMESPACE  completed")) << lines[4];
    EXPECT_NE(std::string::npos,
              lines[10].find("NO EXPUNGE you do not have sufficient access rights"))
        << lines[10];
    EXPECT_NE(std::string::npos, lines[11].find("OK CLOSEd INBOX")) << lines[11];
    EXPECT_EQ((std::vector<std::string>{"B0000000001.MSG", "B0000000003.msg", "B0000000004.MSG"}),
              index.Names);
    EXPECT_EQ(next, std::to_string(index.NextUid));
    // No session left a \Recent bit behind: every message was claimed.
    for (uint16_t f : index.Flags)
        EXPECT_EQ(0, f & 0x20);

    // curl: STATUS and EXAMINE as a real client sends them.
    for (const char* request : {"STATUS INBOX (MESSAGES UIDNEXT)", "EXAMINE INBOX"}) {
        std::string curlOut, curlErr;
        EXPECT_EQ(0,
                  mvtest::runProgramWithin(
                      {"/usr/bin/curl", "-s", "-S", "--max-time", "20",
                       "imap://alice:pw@127.0.0.1:" + std::to_string(port_) + "/", "-X", request},
                      60000, &curlOut, &curlErr))
            << curlErr;
        if (request[0] == 'S')
            EXPECT_NE(std::string::npos,
                      curlOut.find("* STATUS INBOX (MESSAGES 3 UIDNEXT " + next + ")"))
                << curlOut;
        else
            EXPECT_NE(std::string::npos, curlOut.find("* OK [UIDVALIDITY " + validity + "]"))
                << curlOut;
    }
}

TEST_F(Folders, StatusQuotesNamesAndRefusesBadRequests) {
    seed(inbox_, "B0000000001.MSG");
    std::string sent = inbox_ + "/Sent Items";
    MvMakeDirs(sent.c_str(), 0700);
    startServer();
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    // An index made by the server (through SELECT of INBOX) copied in.
    client.send("s SELECT INBOX\r\n");
    client.until("s");
    mvtest::writeFile(sent + "/folder.imp", mvtest::readFile(inbox_ + "/folder.imp"));
    seed(sent, "B0000000001.MSG");
    struct Case {
        const char* Request;
        const char* Reply; // the whole answer
    } cases[] = {
        {"a STATUS \"Sent Items\" (MESSAGES)",
         "* STATUS \"Sent Items\" (MESSAGES 1)\r\na OK STATUS completed\r\n"},
        {"a STATUS INBOX MESSAGES", "a BAD syntax error for STATUS\r\n"},
        {"a STATUS INBOX (MESSAGES FROBS)", "a BAD STATUS unrecognised status item FROBS\r\n"},
        {"a STATUS INBOX ()", "a BAD no status items\r\n"},
        {"a STATUS INBOX (MESSAGES) X", "a BAD syntax error for STATUS - X not expected\r\n"},
        {"a STATUS INBOX", "a BAD too few arguments for STATUS\r\n"},
        {"a STATUS Nowhere (MESSAGES)", "a NO STATUS cannot access mailbox Nowhere\r\n"},
        {"a STATUS ../../bob/INBOX (MESSAGES)",
         "a NO STATUS cannot access mailbox ../../bob/INBOX\r\n"},
        {"a NAMESPACE x", "a BAD NAMESPACE too many arguments\r\n"},
        {"a SELECT", "a BAD too few arguments for SELECT\r\n"},
        {"a EXAMINE a b", "a BAD too many arguments for EXAMINE\r\n"},
        {"a SELECT Nowhere", "a NO [ALERT] SELECT failed to open Nowhere (error code=2)\r\n"},
        {"a CHECK", "a BAD command \"CHECK\" unrecognized or not valid in the current state\r\n"},
    };
    for (const Case& c : cases) {
        client.send(std::string(c.Request) + "\r\n");
        EXPECT_EQ(c.Reply, client.until("a")) << c.Request;
    }
}

// Reads lines until one equals want; answers every line read ("" ends it).
std::string linesUntil(ImapLine& client, const std::string& want) {
    std::string out;
    for (;;) {
        std::string l = client.line();
        out += l;
        if (l.empty() || l == want)
            return out;
    }
}

// IDLE on a raw socket: a message renamed into INBOX is announced at once,
// its removal is expunged, DONE ends IDLE with its tag. IDLE also works
// without a folder and refuses arguments.
TEST_F(Folders, IdleAnnouncesArrivalsAndRemovalsAtOnce) {
    for (const char* name : {"B0000000001.MSG", "B0000000002.MSG", "B0000000003.MSG"})
        seed(inbox_, name);
    startServer();
    ImapLine client(port_, 10);
    ASSERT_EQ("", login(client));
    EXPECT_EQ("a BAD IDLE too many arguments\r\n", client.command("a IDLE now"));
    EXPECT_EQ("+ idling\r\n", client.command("b IDLE"));
    EXPECT_EQ("b OK IDLE terminated\r\n", client.command("DONE"));
    client.send("s SELECT INBOX\r\n");
    std::string all = client.until("s");
    ASSERT_NE(std::string::npos, all.find("* 3 EXISTS")) << all;
    EXPECT_EQ("+ idling\r\n", client.command("i IDLE"));
    std::string outside = root_->path() + "/B0000000004.MSG";
    mvtest::writeFile(outside, "Subject: new\r\n\r\nbody\r\n");
    ASSERT_EQ(0, rename(outside.c_str(), (inbox_ + "/B0000000004.MSG").c_str()));
    std::string idled = linesUntil(client, "* 4 EXISTS\r\n");
    EXPECT_NE(std::string::npos, idled.find("* 4 EXISTS\r\n")) << idled;
    ASSERT_EQ(0, unlink((inbox_ + "/B0000000004.MSG").c_str()));
    std::string removed = linesUntil(client, "* 4 EXPUNGE\r\n");
    EXPECT_NE(std::string::npos, removed.find("* 4 EXPUNGE\r\n")) << removed;
    client.send("DONE\r\n");
    std::string done = client.until("i");
    EXPECT_EQ("i OK IDLE terminated\r\n", done.substr(done.rfind("i ")));
    client.send("n NOOP\r\n");
    std::string noop = client.until("n");
    EXPECT_NE(std::string::npos, noop.find("* 3 EXISTS\r\n")) << noop;
    EXPECT_EQ("", checkResponses(all + idled + removed + done + noop));
}

// Another session's EXPUNGE reaches a session in IDLE at once, told once
// whichever way it comes (the queued update or the directory's change).
TEST_F(Folders, IdleSessionIsToldOfAnotherSessionsExpungeOnce) {
    for (const char* name : {"B0000000001.MSG", "B0000000002.MSG", "B0000000003.MSG"})
        seed(inbox_, name);
    startServer();
    ImapLine idler(port_, 10), other(port_, 10);
    ASSERT_EQ("", login(idler));
    ASSERT_EQ("", login(other));
    idler.send("s SELECT INBOX\r\n");
    std::string seen = idler.until("s");
    other.send("s SELECT INBOX\r\n");
    other.until("s");
    EXPECT_EQ("+ idling\r\n", idler.command("i IDLE"));
    addFlags(inbox_, 2, 0x04); // \Deleted
    other.send("e EXPUNGE\r\n");
    std::string expunged = other.until("e");
    EXPECT_NE(std::string::npos, expunged.find("* 2 EXPUNGE\r\n")) << expunged;
    std::string idled = linesUntil(idler, "* 2 EXPUNGE\r\n");
    EXPECT_NE(std::string::npos, idled.find("* 2 EXPUNGE\r\n")) << idled;
    idler.send("DONE\r\n");
    idled += idler.until("i");
    idler.send("n NOOP\r\n");
    idled += idler.until("n");
    EXPECT_EQ(std::string::npos, idled.find("EXPUNGE", idled.find("* 2 EXPUNGE\r\n") + 11))
        << idled;
    EXPECT_NE(std::string::npos, idled.find("* 2 EXISTS\r\n")) << idled;
    EXPECT_EQ("", checkResponses(seen + idled));
}

} // namespace
