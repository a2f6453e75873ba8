// The selected folder end to end: SELECT, EXAMINE, STATUS, NOOP's rescan, CHECK, CLOSE,
// EXPUNGE and the updates between sessions, with imaplib, curl and raw clients.
#include "services/foldergate/tests/foldergate_fixture.h"

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "cofferhub.h"
#include "postkit_quota.h"
#include "postkit_spool.h"
#include "services/foldergate/request_reader.h"

namespace {

using fgtest::checkResponses;
using fgtest::ImapLine;

constexpr size_t kFlagsAt = 4; // in an entry

class Folders : public fgtest::InboxTest {
  protected:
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
            " \\*)] Flags permitted.|* OK [UNSEEN 1] Message 1 is first unseen|* OK [UIDVALIDITY " +
            validity + "] UIDs are valid|* OK [UIDNEXT " + fourth + "] Predicted next UID|",
        "select * FLAGS (" + flags + ")|* 3 EXISTS|* 0 RECENT|",
        "select * FLAGS (" + flags +
            ")|* 3 EXISTS|* 0 RECENT|* OK [PERMANENTFLAGS ()] Flags permitted.|",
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
    // A name too long to quote goes out as a literal.
    const std::string longName = std::string(35, 'L') + " " + std::string(34, 'L');
    MvMakeDirs((inbox_ + "/" + longName).c_str(), 0700);
    mvtest::writeFile(inbox_ + "/" + longName + "/folder.imp",
                      mvtest::readFile(sent + "/folder.imp"));
    client.send("l STATUS \"" + longName + "\" (MESSAGES)\r\n");
    EXPECT_EQ("* STATUS {70}\r\n" + longName + " (MESSAGES 0)\r\nl OK STATUS completed\r\n",
              client.until("l"));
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
// its removal is expunged, DONE ends IDLE with its tag (a command in its
// place is answered too). IDLE also works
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
    // A command in place of DONE ends IDLE and is answered, not run.
    EXPECT_EQ("+ idling\r\n", client.command("c IDLE"));
    client.send("b2 SELECT INBOX\r\n");
    EXPECT_EQ("c OK IDLE terminated\r\nb2 BAD expected DONE, command not run\r\n",
              client.until("b2"));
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

// Many sessions in IDLE on one folder share the rescan of each change (one
// scans, the others hear from it): every one of them still hears of every
// arrival and removal, once, in order.
TEST_F(Folders, IdleSessionsSharingRescansHearEveryChange) {
    for (const char* name : {"B0000000001.MSG", "B0000000002.MSG"})
        seed(inbox_, name);
    startServer();
    constexpr int kIdlers = 12;
    std::vector<std::unique_ptr<ImapLine>> idlers;
    for (int i = 0; i < kIdlers; ++i) {
        idlers.push_back(std::make_unique<ImapLine>(port_, 20));
        ASSERT_EQ("", login(*idlers.back()));
        idlers.back()->send("s SELECT INBOX\r\n");
        idlers.back()->until("s");
        ASSERT_EQ("+ idling\r\n", idlers.back()->command("i IDLE"));
    }
    // Arrivals in quick succession, then a removal, from outside the server.
    for (int n = 3; n <= 8; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "B%010d.MSG", n);
        std::string outside = root_->path() + "/" + name;
        mvtest::writeFile(outside, "Subject: new\r\n\r\nbody\r\n");
        ASSERT_EQ(0, rename(outside.c_str(), (inbox_ + "/" + name).c_str()));
    }
    for (auto& idler : idlers) {
        std::string heard = linesUntil(*idler, "* 8 EXISTS\r\n");
        EXPECT_NE(std::string::npos, heard.find("* 8 EXISTS\r\n")) << heard;
    }
    ASSERT_EQ(0, unlink((inbox_ + "/B0000000001.MSG").c_str()));
    for (auto& idler : idlers) {
        std::string heard = linesUntil(*idler, "* 1 EXPUNGE\r\n");
        ASSERT_NE(std::string::npos, heard.find("* 1 EXPUNGE\r\n")) << heard;
        idler->send("DONE\r\nn NOOP\r\n");
        heard = idler->until("i");
        heard += idler->until("n");
        EXPECT_EQ(std::string::npos, heard.find("EXPUNGE")) << heard;
        EXPECT_NE(std::string::npos, heard.find("* 7 EXISTS\r\n")) << heard;
    }
}

// A mass EXPUNGE reaches a session that still numbers by its snapshot
// (held by a FETCH) as one removal after another: each number as the
// client's view stands at that line, and the flag news after them on the
// numbers left.
TEST_F(Folders, ManyExpungesReachASnapshotSessionInItsNumbering) {
    constexpr int kMessages = 40;
    for (int n = 1; n <= kMessages; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "B%010d.MSG", n);
        seed(inbox_, name);
    }
    startServer();
    ImapLine a(port_), b(port_);
    ASSERT_EQ("", login(a));
    ASSERT_EQ("", login(b));
    for (ImapLine* c : {&a, &b}) {
        c->send("s SELECT INBOX\r\n");
        c->until("s");
    }
    // Every third message, and a run of five at the end.
    std::string set;
    std::vector<int> gone;
    for (int n = 1; n <= kMessages; ++n)
        if (n % 3 == 0 || n > kMessages - 5) {
            set += (set.empty() ? "" : ",") + std::to_string(n);
            gone.push_back(n);
        }
    a.send("d STORE " + set + " +FLAGS.SILENT (\\Deleted)\r\ne EXPUNGE\r\n");
    a.until("d");
    a.until("e");
    a.send("f STORE 1:* +FLAGS.SILENT (\\Flagged)\r\n");
    a.until("f");
    // b's FETCH keeps the old numbers: the removed are not found.
    b.send("g FETCH 1:* FLAGS\r\n");
    std::string fetched = b.until("g");
    EXPECT_NE(std::string::npos, fetched.find("g NO FETCH completed")) << fetched;
    b.send("n NOOP\r\n");
    std::string told = b.until("n");
    std::string expected;
    for (size_t k = 0; k < gone.size(); ++k)
        expected += "* " + std::to_string(gone[k] - static_cast<int>(k)) + " EXPUNGE\r\n";
    for (size_t n = 1; n <= kMessages - gone.size(); ++n)
        expected += "* " + std::to_string(n) + " FETCH (FLAGS (\\Flagged))\r\n";
    EXPECT_EQ(0u, told.find(expected)) << told;
    EXPECT_NE(std::string::npos,
              told.find("* " + std::to_string(kMessages - gone.size()) + " EXISTS\r\n"))
        << told;
}

// STATUS of the selected folder (by any spelling of its name) answers from
// the session's open folder, and still sees a message delivered since.
TEST_F(Folders, StatusOfTheSelectedFolderSeesNewMessages) {
    seed(inbox_, "A0000000001.MSG");
    startServer();
    ImapLine a(port_);
    ASSERT_EQ("", login(a));
    a.send("s SELECT INBOX\r\n");
    a.until("s");
    seed(inbox_, "A0000000002.MSG");
    // The session hears of the new message as an update, before a reply.
    for (const char* name : {"inbox", "INBOX"}) {
        a.send(std::string("t STATUS ") + name + " (MESSAGES)\r\n");
        std::string reply = a.until("t");
        std::string status =
            std::string("* STATUS ") + name + " (MESSAGES 2)\r\nt OK STATUS completed\r\n";
        ASSERT_GE(reply.size(), status.size()) << reply;
        EXPECT_EQ(status, reply.substr(reply.size() - status.size())) << reply;
    }
    a.send("t STATUS Nowhere (MESSAGES)\r\n");
    EXPECT_EQ("t NO STATUS cannot access mailbox Nowhere\r\n", a.until("t"));
}

// Commands that read neither the selected folder nor the view run without
// the folder's lock, after its updates: the other sessions' news still
// comes first in their replies.
TEST_F(Folders, CommandsBesideTheFolderStillCarryItsUpdates) {
    seed(inbox_, "A0000000001.MSG");
    startServer();
    ImapLine a(port_), b(port_);
    ASSERT_EQ("", login(a));
    ASSERT_EQ("", login(b));
    for (ImapLine* client : {&a, &b}) {
        client->send("s SELECT INBOX\r\n");
        client->until("s");
    }
    const char* commands[] = {
        "l LIST \"\" INBOX",        "l LSUB \"\" *", "l MYRIGHTS INBOX", "l GETACL INBOX",
        "l LISTRIGHTS INBOX alice", "l NAMESPACE",   "l CAPABILITY",
    };
    int count = 1;
    for (const char* command : commands) {
        seed(inbox_, "A000000000" + std::to_string(++count) + ".MSG");
        a.send("n NOOP\r\n");
        a.until("n");
        b.send(std::string(command) + "\r\n");
        std::string reply = b.until("l");
        std::string news = "* " + std::to_string(count) + " EXISTS\r\n";
        EXPECT_EQ(0u, reply.find(news)) << command << ": " << reply;
        EXPECT_EQ(std::string::npos, reply.find("\r\nl BAD")) << command << ": " << reply;
    }
    // The folder's own commands go on as before.
    b.send("f FETCH 1:* (FLAGS)\r\n");
    std::string fetched = b.until("f");
    EXPECT_NE(std::string::npos, fetched.find("* " + std::to_string(count) + " FETCH")) << fetched;
}

TEST_F(Folders, LongNameSkipsIdsTakenInTheFolder) {
    // The counter is behind the folder: the first fresh ids name files there.
    seed(inbox_, "B0000000001.MSG");
    seed(inbox_, "B0000000002.MSG");
    seed(inbox_, "a-message-with-a-long-name.MSG");
    mvtest::setDword(mvtest::productKey(), "LastMsgId", 0);
    startServer();
    ImapLine a(port_);
    ASSERT_EQ("", login(a));
    a.send("s SELECT INBOX\r\n");
    EXPECT_NE(std::string::npos, a.until("s").find("* 3 EXISTS")) << "SELECT";
    Index index = readIndex(inbox_);
    ASSERT_EQ(3u, index.Count);
    EXPECT_EQ("B0000000003.MSG", index.Names[2]);
    EXPECT_EQ("Subject: a-message-with-a-long-name.MSG\r\n\r\nbody\r\n",
              mvtest::readFile(inbox_ + "/B0000000003.MSG"));
    EXPECT_EQ("Subject: B0000000001.MSG\r\n\r\nbody\r\n",
              mvtest::readFile(inbox_ + "/B0000000001.MSG"));
}

TEST_F(Folders, ScanRulesKeywordsAndExpungesHeldForFetch) {
    seed(inbox_, "A0000000001.MSG");
    seed(inbox_, "A0000000002.MSG");
    seed(inbox_, "a-message-with-a-long-name.msg"); // 30 characters: renamed "B<id>.msg"
    MvMakeDirs((inbox_ + "/x.msg").c_str(), 0700);
    std::string keywords(2048, '\0');
    keywords.replace(0, 10, "$Forwarded");
    keywords.replace(32, 8, "bad name");
    keywords.replace(64, 4, "Junk");
    mvtest::writeFile(inbox_ + "/keyword.imp", keywords);
    startServer();
    ImapLine a(port_), b(port_);
    ASSERT_EQ("", login(a));
    ASSERT_EQ("", login(b));
    std::string flags = "\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded Junk";
    a.send("s SELECT INBOX\r\n");
    std::string selected = a.until("s");
    EXPECT_EQ(0u, selected.find("* FLAGS (" + flags +
                                ")\r\n* 3 EXISTS\r\n* 3 RECENT\r\n"
                                "* OK [PERMANENTFLAGS (" +
                                flags + " \\*)] Flags permitted.\r\n"))
        << selected;
    EXPECT_EQ("", checkResponses(selected));
    // The long name was given a message id of its own; the folder was left alone.
    Index first = readIndex(inbox_);
    ASSERT_EQ(3u, first.Count);
    EXPECT_TRUE(std::regex_match(first.Names[2], std::regex("B[0-9]{10}\\.msg"))) << first.Names[2];
    EXPECT_EQ("", mvtest::readFile(inbox_ + "/a-message-with-a-long-name.msg"));
    EXPECT_FALSE(mvtest::readFile(inbox_ + "/" + first.Names[2]).empty());
    b.send("s SELECT INBOX\r\n");
    b.until("s");
    // STATUS of the folder b has selected takes its one lock once.
    b.send("t STATUS INBOX (MESSAGES)\r\n");
    EXPECT_EQ("* STATUS INBOX (MESSAGES 3)\r\nt OK STATUS completed\r\n", b.until("t"));

    ASSERT_EQ(0, unlink((inbox_ + "/A0000000001.MSG").c_str()));
    a.send("n NOOP\r\n");
    EXPECT_EQ("* 1 EXPUNGE\r\n* 2 EXISTS\r\n* 2 RECENT\r\nn OK NOOP completed\r\n", a.until("n"));
    // FETCH must keep b's numbers: its EXPUNGE waits for the next command,
    // and the message whose file is gone is reported as not found.
    b.send("f FETCH 1:2 (FLAGS)\r\n");
    EXPECT_EQ("* 2 FETCH (FLAGS ())\r\n"
              "f NO FETCH completed but at least one message not found \r\n",
              b.until("f"));
    b.send("n NOOP\r\n");
    EXPECT_EQ("* 1 EXPUNGE\r\n* 2 EXISTS\r\n* 0 RECENT\r\nn OK NOOP completed\r\n", b.until("n"));
    // Rescans leave the UIDs alone.
    a.send("n NOOP\r\n");
    EXPECT_EQ("* 2 EXISTS\r\n* 2 RECENT\r\nn OK NOOP completed\r\n", a.until("n"));
    Index later = readIndex(inbox_);
    EXPECT_EQ(std::vector<uint32_t>(first.Uids.begin() + 1, first.Uids.end()), later.Uids);
    EXPECT_EQ(first.UidValidity, later.UidValidity);

    struct Case {
        const char* Request;
        const char* Reply;
    } cases[] = {
        {"u UID EXPUNGE 1", "u NO command EXPUNGE not recognised\r\n"},
        {"u UID", "u BAD too few arguments for UID\r\n"},
        {"p PARTIAL 1 BODY[] 0 10", "p NO command unrecognized: PARTIAL\r\n"},
        {"c CHECK x", "c BAD too many arguments for CHECK\r\n"},
        {"c CHECK", "* 2 EXISTS\r\n* 2 RECENT\r\nc OK CHECK completed\r\n"},
        {"e EXPUNGE x", "e BAD too many arguments for EXPUNGE\r\n"},
        {"e CLOSE x", "e BAD too many arguments for CLOSE\r\n"},
    };
    for (const Case& c : cases) {
        a.send(std::string(c.Request) + "\r\n");
        EXPECT_EQ(c.Reply, a.until(std::string(1, c.Request[0]))) << c.Request;
    }
    // \Deleted set by another writer of the index: EXPUNGE removes it and
    // tells b; CLOSE and SELECT in one packet are answered in turn.
    addFlags(inbox_, 1, 0x04);
    ASSERT_TRUE(QtaUpdate(server_, "", "alice", 5000, 5));
    a.send("e EXPUNGE\r\n");
    EXPECT_EQ("* 1 EXPUNGE\r\ne OK EXPUNGE completed\r\n", a.until("e"));
    EXPECT_EQ("", mvtest::readFile(inbox_ + "/A0000000002.MSG"));
    // The owner's usage went down by the message (soon: unenforced, it
    // follows the server's queued charges).
    LONG warning, limit;
    DWORD used, messages, total;
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(QtaGetQuotas(server_, "", "alice", &warning, &limit, &used, &messages, &total));
        if (messages != 5)
            break;
        usleep(25000);
    }
    EXPECT_EQ(4u, messages);
    a.send("c CLOSE\r\ns EXAMINE INBOX\r\n");
    EXPECT_EQ("c OK CLOSEd INBOX\r\n", a.line());
    std::string examined = a.until("s");
    EXPECT_NE(std::string::npos, examined.find("* 1 EXISTS\r\n* 0 RECENT\r\n")) << examined;
    EXPECT_NE(std::string::npos, examined.find("s OK [READ-ONLY] opened INBOX\r\n")) << examined;
    b.send("n NOOP\r\n");
    EXPECT_EQ("* 1 EXPUNGE\r\n* 1 EXISTS\r\n* 0 RECENT\r\nn OK NOOP completed\r\n", b.until("n"));
}

// Nothing has arrived on the client's socket yet.
bool silent(ImapLine& client) {
    char c;
    return recv(client.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

TEST_F(Folders, ABusyDirectoryDelaysOnlyItsOwnSessionsAndNoWorker) {
    createMailbox("bob", "pw");
    seed(inbox_, "B0000000001.MSG");
    seed(inbox_, "B0000000002.MSG");
    startServer();
    std::vector<std::unique_ptr<ImapLine>> six;
    for (int i = 0; i < 6; ++i) {
        six.push_back(std::make_unique<ImapLine>(port_, 60));
        ASSERT_EQ("", login(*six.back()));
        six.back()->send("s SELECT INBOX\r\n");
        six.back()->until("s");
    }
    ImapLine other(port_);
    ASSERT_EQ("", login(other, "bob"));
    other.send("s SELECT INBOX\r\n");
    other.until("s");

    // Another process holds alice's INBOX: six rescans wait, on four workers.
    HANDLE lock = nullptr;
    ASSERT_TRUE(LockDir(inbox_.c_str(), 5000, &lock));
    for (auto& client : six)
        client->send("n NOOP\r\n");
    other.send("n NOOP\r\nt STATUS INBOX (MESSAGES)\r\n");
    EXPECT_EQ("* 0 EXISTS\r\n* 0 RECENT\r\nn OK NOOP completed\r\n", other.until("n"));
    EXPECT_EQ("* STATUS INBOX (MESSAGES 0)\r\nt OK STATUS completed\r\n", other.until("t"));
    for (auto& client : six)
        EXPECT_TRUE(silent(*client));
    UnlockDir(inbox_.c_str(), lock);
    // The first to select claimed both messages as recent.
    for (size_t i = 0; i < six.size(); ++i)
        EXPECT_EQ(std::string("* 2 EXISTS\r\n* ") + (i == 0 ? "2" : "0") +
                      " RECENT\r\nn OK NOOP completed\r\n",
                  six[i]->until("n"));

    // Held past the commands' wait: EXPUNGE refuses and CLOSE keeps the
    // deleted message, and both say so.
    addFlags(inbox_, 1, 0x04);
    ASSERT_TRUE(LockDir(inbox_.c_str(), 5000, &lock));
    six[0]->send("e EXPUNGE\r\n");
    six[1]->send("c CLOSE\r\n");
    EXPECT_EQ("e NO EXPUNGE mailbox in use\r\n", six[0]->until("e"));
    EXPECT_EQ("c OK [ALERT] CLOSEd INBOX, deleted messages kept: mailbox in use\r\n",
              six[1]->until("c"));
    UnlockDir(inbox_.c_str(), lock);
    EXPECT_EQ(2u, readIndex(inbox_).Count);
    EXPECT_FALSE(mvtest::readFile(inbox_ + "/B0000000001.MSG").empty());
    six[1]->send("n NOOP\r\n");
    EXPECT_EQ("n OK NOOP completed\r\n", six[1]->until("n"));
}

// A client's idea of the folder: names by sequence number ("" while the
// name of an announced message is not yet known).
using ClientView = std::vector<std::string>;

// Applies a response's EXISTS and EXPUNGE lines; "" or the fault.
std::string applyLines(ClientView& view, const std::string& response) {
    static const std::regex line("\\* ([0-9]+) (EXISTS|EXPUNGE)\r");
    for (size_t at = 0, end; (end = response.find('\n', at)) != std::string::npos; at = end + 1) {
        std::smatch m;
        std::string text = response.substr(at, end - at);
        if (!std::regex_match(text, m, line))
            continue;
        size_t n = std::stoul(m[1]);
        if (m[2] == "EXPUNGE") {
            if (n < 1 || n > view.size())
                return "EXPUNGE " + std::to_string(n) + " of " + std::to_string(view.size());
            view.erase(view.begin() + static_cast<long>(n - 1));
        } else {
            if (n < view.size())
                return "EXISTS shrank to " + std::to_string(n);
            view.resize(n);
        }
    }
    return "";
}

TEST_F(Folders, ModelCheckEveryViewFollowsTheIndexUnderRandomChanges) {
    startServer();
    constexpr int kSessions = 3;
    std::vector<std::unique_ptr<ImapLine>> clients;
    std::vector<ClientView> views(kSessions);
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(std::make_unique<ImapLine>(port_));
        ASSERT_EQ("", login(*clients.back()));
        clients.back()->send("s SELECT INBOX\r\n");
        ASSERT_EQ("", applyLines(views[static_cast<size_t>(i)], clients.back()->until("s")));
    }
    uint32_t validity = readIndex(inbox_).UidValidity;
    std::mt19937 random(37);
    std::vector<std::string> files;
    int made = 0;
    auto change = [&](int count) {
        for (int i = 0; i < count; ++i) {
            if (files.empty() || random() % 3 != 0) {
                char name[32];
                std::snprintf(name, sizeof name, "B%010d.MSG", ++made);
                mvtest::writeFile(inbox_ + "/new.tmp", "Subject: x\r\n\r\nx\r\n");
                ASSERT_EQ(0, rename((inbox_ + "/new.tmp").c_str(), (inbox_ + "/" + name).c_str()));
                files.push_back(name);
            } else {
                size_t k = random() % files.size();
                ASSERT_EQ(0, unlink((inbox_ + "/" + files[k]).c_str()));
                files.erase(files.begin() + static_cast<long>(k));
            }
        }
    };
    std::map<std::string, uint32_t> uidOf;
    std::set<uint32_t> gone;
    uint32_t highest = 0;
    auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    for (; rounds < 300 && std::chrono::steady_clock::now() - start < std::chrono::seconds(8);
         ++rounds) {
        // Changes while every session's NOOP is under way...
        for (auto& client : clients)
            client->send("n NOOP\r\n");
        std::thread writer([&] { change(1 + static_cast<int>(random() % 4)); });
        for (size_t i = 0; i < clients.size(); ++i)
            ASSERT_EQ("", applyLines(views[i], clients[i]->until("n"))) << rounds;
        writer.join();
        // ...then a quiet NOOP each, after which every view is the index.
        for (size_t i = 0; i < clients.size(); ++i) {
            clients[i]->send("q NOOP\r\n");
            std::string reply = clients[i]->until("q");
            ASSERT_EQ("", checkResponses(reply));
            ASSERT_EQ("", applyLines(views[i], reply)) << rounds;
        }
        Index index = readIndex(inbox_);
        ASSERT_EQ(validity, index.UidValidity);
        std::vector<std::string> sorted = files;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted, index.Names) << rounds;
        std::set<uint32_t> now(index.Uids.begin(), index.Uids.end());
        for (size_t n = 0; n < index.Count; ++n) {
            ASSERT_TRUE(n == 0 || index.Uids[n - 1] < index.Uids[n]);
            ASSERT_EQ(0u, gone.count(index.Uids[n])) << "UID reused";
            auto known = uidOf.emplace(index.Names[n], index.Uids[n]);
            ASSERT_EQ(known.first->second, index.Uids[n]) << index.Names[n];
            if (known.second) {
                ASSERT_GT(index.Uids[n], highest);
                highest = index.Uids[n];
            }
        }
        for (auto& [name, uid] : uidOf)
            if (now.count(uid) == 0)
                gone.insert(uid);
        for (ClientView& view : views) {
            ASSERT_EQ(index.Count, view.size()) << rounds;
            for (size_t n = 0; n < view.size(); ++n) {
                if (view[n].empty())
                    view[n] = index.Names[n];
                ASSERT_EQ(index.Names[n], view[n]) << rounds << " at " << n + 1;
            }
        }
    }
    EXPECT_GT(rounds, 3);

    // kill -9 amid changes and rescans: the restarted server keeps the
    // UIDVALIDITY and has one entry per file.
    for (auto& client : clients)
        client->send("n NOOP\r\n");
    change(5);
    killServer();
    clients.clear();
    startServer();
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    client.send("s SELECT INBOX\r\n");
    std::string selected = client.until("s");
    EXPECT_NE(std::string::npos, selected.find("* " + std::to_string(files.size()) + " EXISTS\r\n"))
        << selected;
    Index index = readIndex(inbox_);
    EXPECT_EQ(validity, index.UidValidity);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, index.Names);
}

// A client's flags by sequence number ("?" while a message's are unknown),
// each response applied in order: EXISTS, EXPUNGE and FETCH's FLAGS.
// \Recent is left out (it is each session's own).
struct FlagsModel {
    std::vector<std::string> Flags;

    static std::string normal(const std::string& list) {
        std::vector<std::string> words;
        std::istringstream in(list);
        for (std::string word; in >> word;)
            if (word != "\\Recent")
                words.push_back(word);
        std::sort(words.begin(), words.end());
        std::string out;
        for (const std::string& word : words)
            out += (out.empty() ? "" : " ") + word;
        return out;
    }
    // "" or the fault.
    std::string apply(const std::string& response) {
        static const std::regex count("\\* ([0-9]+) (EXISTS|EXPUNGE)\r");
        static const std::regex fetch("\\* ([0-9]+) FETCH \\(.*FLAGS \\(([^)]*)\\).*\r");
        for (size_t at = 0, end; (end = response.find('\n', at)) != std::string::npos;
             at = end + 1) {
            std::smatch m;
            std::string text = response.substr(at, end - at);
            if (std::regex_match(text, m, count)) {
                size_t n = std::stoul(m[1]);
                if (m[2] == "EXISTS") {
                    if (n < Flags.size())
                        return "EXISTS shrank to " + m[1].str();
                    Flags.resize(n, "?");
                } else {
                    if (n < 1 || n > Flags.size())
                        return "EXPUNGE " + m[1].str() + " of " + std::to_string(Flags.size());
                    Flags.erase(Flags.begin() + static_cast<long>(n - 1));
                }
            } else if (std::regex_match(text, m, fetch)) {
                size_t n = std::stoul(m[1]);
                if (n < 1 || n > Flags.size())
                    return "FETCH " + m[1].str() + " of " + std::to_string(Flags.size());
                Flags[n - 1] = normal(m[2]);
            }
        }
        return "";
    }
};

// APPEND through a synchronising literal; the tagged reply.
std::string appendMessage(ImapLine& client, const std::string& tag, const std::string& flags,
                          const std::string& text) {
    client.send(tag + " APPEND INBOX (" + flags + ") {" + std::to_string(text.size()) + "}\r\n");
    std::string go = client.line();
    if (go.rfind("+", 0) != 0)
        return go;
    client.send(text + "\r\n");
    return client.until(tag);
}

// The folder's flags now, as a session with no update pending reads them.
std::vector<std::string> currentFlags(ImapLine& client) {
    client.send("c1 NOOP\r\nc2 FETCH 1:* (FLAGS)\r\n");
    static const std::regex exists("\\* ([0-9]+) EXISTS");
    std::string noop = client.until("c1");
    FlagsModel now; // as many as NOOP's last EXISTS says, then FETCH's flags
    for (auto it = std::sregex_iterator(noop.begin(), noop.end(), exists);
         it != std::sregex_iterator(); ++it)
        now.Flags.assign(std::stoul((*it)[1]), "?");
    EXPECT_EQ("", now.apply(client.until("c2")));
    return now.Flags;
}

// An answer must never carry flags older than an update sent just before
// it: while another session's expunge waited, FETCH and SEARCH read the
// session's snapshot of the index, taken before the change, and the client
// kept the old flags for good. Each round: D adds a message and removes it
// before the reader hears of it, B changes message 1's flags, D removes the
// last message, which the reader knows; then the reader's command.
TEST_F(Folders, AnswersAreNeverOlderThanTheUpdatesBeforeThem) {
    for (int i = 1; i <= 4; ++i)
        seed(inbox_, "A000000000" + std::to_string(i) + ".MSG");
    startServer();
    ImapLine reader(port_), b(port_), d(port_);
    FlagsModel model;
    // The reader selects last: no \Recent of its own in the answers.
    for (ImapLine* client : {&d, &b, &reader}) {
        ASSERT_EQ("", login(*client));
        client->send("s SELECT INBOX\r\nf FETCH 1:* (FLAGS)\r\n");
        std::string selected = client->until("s");
        std::string flags = client->until("f");
        if (client == &reader) {
            ASSERT_EQ("", model.apply(selected));
            ASSERT_EQ("", model.apply(flags));
        }
    }
    struct Case {
        const char* Flag;
        const char* Command;
        const char* Answer; // a line the reply must hold
    } cases[] = {
        {"\\Flagged", "FETCH 1:* (FLAGS)", "* 1 FETCH (FLAGS (\\Flagged))\r\n* 2 FETCH"},
        {"\\Answered", "SEARCH ANSWERED", "* SEARCH 1\r\n"},
        {"$Label1", "FETCH 1 (FLAGS BODY[TEXT])",
         "* 1 FETCH (FLAGS (\\Answered \\Flagged \\Seen $Label1) BODY[TEXT]"},
    };
    int count = 4;
    for (const Case& c : cases) {
        EXPECT_NE(std::string::npos,
                  appendMessage(d, "a", "\\Deleted", "Subject: gone\r\n\r\nx\r\n").find("a OK"));
        d.send("e EXPUNGE\r\n");
        d.until("e");
        b.send(std::string("s STORE 1 +FLAGS (") + c.Flag + ")\r\n");
        b.until("s");
        d.send("s STORE " + std::to_string(count--) + " +FLAGS (\\Deleted)\r\ne EXPUNGE\r\n");
        d.until("s");
        d.until("e");
        reader.send(std::string("r ") + c.Command + "\r\n");
        std::string reply = reader.until("r");
        EXPECT_NE(std::string::npos, reply.find(c.Answer)) << reply;
        ASSERT_EQ("", model.apply(reply));
        reader.send("n NOOP\r\n");
        ASSERT_EQ("", model.apply(reader.until("n")));
        EXPECT_EQ(currentFlags(b), model.Flags) << reply;
    }
}

// The same under load, checked round by round: one session fetches every
// message's flags while another, in one burst, adds and removes an untold
// message, changes known ones' flags and expunges a known one; then the
// reader fetches again and NOOPs. Applying every response in order, it must
// hold the folder's flags at each round's end.
TEST_F(Folders, FetchUnderStoresAndExpungesLeavesTheClientWithTheCurrentFlags) {
    constexpr int kMessages = 300; // FETCH 1:* (FLAGS) takes more than one turn
    for (int i = 1; i <= kMessages; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "A%010d.MSG", i);
        seed(inbox_, name);
    }
    startServer();
    ImapLine reader(port_), writer(port_);
    ASSERT_EQ("", login(reader));
    ASSERT_EQ("", login(writer));
    FlagsModel model;
    reader.send("s SELECT INBOX\r\nf FETCH 1:* (FLAGS)\r\n");
    ASSERT_EQ("", model.apply(reader.until("s")));
    ASSERT_EQ("", model.apply(reader.until("f")));
    writer.send("s SELECT INBOX\r\n");
    writer.until("s");

    std::mt19937 random(110);
    const char* flags[] = {"\\Seen", "\\Flagged", "\\Answered", "$Label1"};
    int count = kMessages;
    auto burst = [&] {
        std::string text = "Subject: x\r\n\r\nx\r\n";
        writer.send("a APPEND INBOX (\\Deleted) {" + std::to_string(text.size()) + "}\r\n");
        std::string reply = writer.line();
        std::string lines = text + "\r\ne EXPUNGE\r\n";
        for (int i = 0; i < 4; ++i)
            lines += "s" + std::to_string(i) + " STORE " + std::to_string(1 + random() % count) +
                     (random() % 3 != 0 ? " +" : " -") + "FLAGS (" + flags[random() % 4] + ")\r\n";
        lines += "d STORE " + std::to_string(1 + random() % count--) +
                 " +FLAGS.SILENT (\\Deleted)\r\nx EXPUNGE\r\n";
        writer.send(lines);
        for (const char* tag : {"a", "e", "s0", "s1", "s2", "s3", "d", "x"})
            reply += writer.until(tag);
        return reply;
    };
    auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    for (; rounds < 30 && std::chrono::steady_clock::now() - start < std::chrono::seconds(6);
         ++rounds) {
        reader.send("f FETCH 1:* (FLAGS)\r\n");
        std::string changes;
        std::thread writing([&] { changes = burst(); });
        std::string during = reader.until("f");
        writing.join();
        ASSERT_EQ(std::string::npos, changes.find(" NO ")) << changes;
        ASSERT_EQ(std::string::npos, changes.find(" BAD ")) << changes;
        reader.send("g FETCH 1:* (FLAGS)\r\nn NOOP\r\n");
        std::string after = reader.until("g");
        std::string noop = reader.until("n");
        ASSERT_EQ("", model.apply(during + after + noop)) << rounds;
        std::vector<std::string> now = currentFlags(writer);
        ASSERT_EQ(now.size(), model.Flags.size()) << rounds;
        for (size_t n = 0; n < now.size(); ++n)
            ASSERT_EQ(now[n], model.Flags[n]) << "message " << n + 1 << " round " << rounds;
    }
    EXPECT_GT(rounds, 3);
}

} // namespace

namespace {

// The server's peak resident memory in KiB.
long peakRssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Sends "t STATUS {n+}" and n bytes; answers the first line the server wrote.
std::string sendNonSynchronising(ImapLine& client, size_t count) {
    std::thread sender([&] {
        std::string chunk(1 << 20, 'm');
        if (!client.send("t STATUS {" + std::to_string(count) + "+}\r\n"))
            return;
        for (size_t sent = 0; sent < count; sent += chunk.size())
            if (!client.send(chunk.substr(0, std::min(chunk.size(), count - sent))))
                return;
    });
    std::string reply = client.line();
    shutdown(client.fd(), SHUT_RDWR); // the sender stops at once
    sender.join();
    return reply;
}

// A line announcing a literal that its request will never read, a "+" for
// it, then count bytes and the line's end: the lines the server wrote, up
// to the reply to the NOOP after it.
std::string sendUnreadLiteral(ImapLine& client, const std::string& line, size_t count) {
    std::string out;
    client.send(line + " {" + std::to_string(count) + "}\r\n");
    out += client.line();
    std::string chunk(1 << 20, 'u');
    for (size_t sent = 0; sent < count; sent += chunk.size())
        if (!client.send(chunk.substr(0, std::min(chunk.size(), count - sent))))
            return out + "(send failed)";
    client.send("\r\nz NOOP\r\n");
    return out + client.until("z");
}

} // namespace

TEST_F(Folders, OversizedArgumentsAndOpenListsAreRefusedAndMemoryStaysBounded) {
    startServer();
    // Idle, as after eight sessions at once (their first use of the workers).
    {
        std::vector<std::thread> plain;
        for (int i = 0; i < 8; ++i)
            plain.emplace_back([&] {
                ImapLine client(port_, 60);
                if (login(client).empty())
                    client.command("z NOOP");
            });
        for (std::thread& t : plain)
            t.join();
    }
    long before = peakRssKb(pid_);
    ASSERT_GT(before, 0);
    {
        ImapLine client(port_);
        ASSERT_EQ("", login(client));
        struct Case {
            const char* Name;
            std::string Send;
            std::string Expected;
        } cases[] = {
            {"unknown command", "a FOO\r\n",
             "a BAD command \"FOO\" unrecognized or not valid in the current state\r\n"},
            {"open list", "a STATUS INBOX (MESSAGES\r\n",
             "a BAD missing closing bracket for STATUS\r\n"},
            {"bare CR", "a STATUS INBOX\r(MESSAGES)\r\n", "a BAD bare CR in command line\r\n"},
            {"1 MiB name", "a STATUS {1048576}\r\n", "a BAD literal too large\r\n"},
            {"60 MB name", "a STATUS {60000000}\r\n", "a BAD literal too large\r\n"},
            {"60 MB name after a literal", "a STATUS {5}\r\n", "+ okey go ahead\r\n"},
        };
        for (const Case& c : cases) {
            client.send(c.Send);
            EXPECT_EQ(c.Expected, client.line()) << c.Name;
        }
        client.send("INBOX {60000000}\r\n");
        EXPECT_EQ("a BAD literal too large\r\n", client.line());
        // The long name is echoed as a short prefix.
        client.send("a STATUS " + std::string(60000, 'n') + " (MESSAGES)\r\n");
        EXPECT_EQ("a NO STATUS cannot access mailbox " + std::string(foldergate::kShownLimit, 'n') +
                      "...\r\n",
                  client.line());
        EXPECT_EQ("z OK NOOP completed\r\n", client.command("z NOOP"));
    }
    // Non-synchronising: "* BYE" and the connection ends; the server stays.
    for (size_t count : {size_t{1} << 20, size_t{60000000}}) {
        ImapLine client(port_, 60);
        ASSERT_EQ("", login(client));
        EXPECT_EQ("* BYE literal too large\r\n", sendNonSynchronising(client, count)) << count;
    }
    // Eight at once, 60 MB each: non-synchronising, and announced for APPEND
    // by a request that will not read it (a bad tag, a line ending IDLE),
    // which gets its "+" and is dropped as it arrives.
    std::vector<std::thread> eight;
    std::vector<std::string> replies(8);
    for (int i = 0; i < 8; ++i)
        eight.emplace_back([&, i] {
            ImapLine client(port_, 60);
            if (!login(client).empty())
                return;
            if (i % 4 == 0) {
                replies[i] = sendNonSynchronising(client, 60000000);
            } else if (i % 4 == 1) {
                replies[i] = sendUnreadLiteral(client, "a* APPEND INBOX", 60000000);
            } else {
                replies[i] = client.command("i IDLE");
                replies[i] += sendUnreadLiteral(client, "x APPEND INBOX", 60000000);
            }
        });
    for (std::thread& t : eight)
        t.join();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(i % 4 == 0   ? "* BYE literal too large\r\n"
                  : i % 4 == 1 ? "+ okey go ahead\r\n* BAD Invalid tag\r\nz OK NOOP completed\r\n"
                               : "+ idling\r\n+ okey go ahead\r\ni OK IDLE terminated\r\n"
                                 "x BAD expected DONE, command not run\r\nz OK NOOP completed\r\n",
                  replies[i])
            << i;
    ImapLine after(port_);
    ASSERT_EQ("", login(after));
    EXPECT_EQ("z OK NOOP completed\r\n", after.command("z NOOP"));
    // Nothing of 480 MB held, nor one 60 MB literal: the growth is the
    // sessions' own (more of it on a loaded machine, where more of the
    // dropped bytes are in flight at once).
    EXPECT_LT(peakRssKb(pid_) - before, 32 * 1024);
    for (const std::string& name : fgtest::namesIn(inbox_))
        EXPECT_TRUE(name.find(".MSG") == std::string::npos &&
                    name.find(".TMP") == std::string::npos)
            << name << ": nothing appended";
}
