// Local delivery into mailboxes and its delivery reports, through real
// mailboxes, with reports read back by python's email package.
#include "services/outbearer/tests/outbearer_fixture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sched.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

#include "basekit.h"
#include "postkit_quota.h"
#include "services/outbearer/local/spare_files.h"
#include "testkit/spool_faults.h"

using namespace outbearer;
using obtest::exists;
using obtest::listDir;

namespace {

class Local : public obtest::OutbearerTest {
  protected:
    void SetUp() override {
        OutbearerTest::SetUp();
        openServer();
        for (const char* name : {"alice", "carol"})
            ASSERT_TRUE(CreateMailbox(Server, name, 0, nullptr)) << name;
    }
    std::string inbox(const std::string& mailbox, const std::string& domainDir = "") const {
        std::string base = root_->path() + "/MAILBOXES/";
        if (!domainDir.empty())
            base += "~" + domainDir + "/";
        return base + mailbox + "/INBOX";
    }
    // Two passes: the first delivers, the second delivers the reports it made.
    void passes(int count = 2) {
        for (int i = 0; i < count; ++i)
            RunPass(Server);
        WaitForMailboxAgents();
    }
    std::vector<std::string> messages(const std::string& dir) const {
        std::vector<std::string> out;
        for (const std::string& name : listDir(dir))
            out.push_back(mvtest::readFile(dir + "/" + name));
        return out;
    }
    // The report fields python's email package reads from a message file.
    std::string parseReport(const std::string& path) {
        std::string out, err;
        int status = mvtest::runProgramWithin({"/usr/bin/python3", "-c", R"(
import email, sys
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.compat32)
print('type', m.get_content_type())
print('subject', m['Subject'])
for part in m.walk():
    if part.get_content_type() == 'text/plain' and 'headline' not in globals():
        headline = part.get_payload(decode=True).decode().splitlines()[0]
        print('headline', headline)
        print('text', part.get_payload(decode=True).decode().replace('\r\n', '|'))
    if part.get_content_type() == 'message/delivery-status':
        for block in part.get_payload():
            for key in ('Action', 'Status', 'Final-Recipient', 'Diagnostic-Code'):
                if block[key]:
                    print(key, block[key])
    if part.get_content_type() in ('message/rfc822', 'message/rfc822-headers'):
        print('returned', part.get_content_type())
)",
                                               path},
                                              60000, &out, &err);
        EXPECT_EQ(0, status) << err;
        return out;
    }
    std::string onlyFile(const std::string& dir) {
        std::vector<std::string> names = listDir(dir);
        EXPECT_EQ(1u, names.size()) << dir << ::testing::PrintToString(names);
        return names.empty() ? "" : dir + "/" + names[0];
    }
    void setMailboxDword(const char* mailbox, const char* name, DWORD value) {
        MailboxHandle* handle = OpenMailbox(Server, mailbox, nullptr);
        ASSERT_NE(nullptr, handle);
        EXPECT_TRUE(SetMailboxProperty(handle, REG_DWORD, name, &value, sizeof value));
        CloseMailbox(handle);
    }
    void setMailboxText(const char* mailbox, const char* name, const std::string& value) {
        MailboxHandle* handle = OpenMailbox(Server, mailbox, nullptr);
        ASSERT_NE(nullptr, handle);
        EXPECT_TRUE(SetMailboxProperty(handle, REG_SZ, name, value.c_str(),
                                       static_cast<DWORD>(value.size() + 1)));
        CloseMailbox(handle);
    }
};

TEST_F(Local, DeliversWithReturnPathAndLeavesNothingQueued) {
    std::string body = "Subject: hi\r\n\r\nHello alice.\r\n";
    putMessage("B0000000001", "carol@d.test", {"alice@d.test", "ALICE"}, body);
    passes();
    EXPECT_EQ(std::vector<std::string>{"Return-path: <carol@d.test>\r\n" + body},
              messages(inbox("alice")));
    EXPECT_EQ(std::vector<std::string>{"B0000000001.MSG"}, listDir(inbox("alice")));
    EXPECT_EQ(std::vector<std::string>{}, heldMessages());
    EXPECT_EQ(std::vector<std::string>{}, listDir(domains()));
    EXPECT_EQ(std::vector<std::string>{}, listDir(inbox("carol"))); // no report asked for
    uint32_t sent, local, active;
    uint64_t bytes;
    CounterValues(&sent, &local, &bytes, &active);
    EXPECT_EQ(1u, local);
}

TEST_F(Local, DeliveredHeldFilesBecomeLaterCopies) {
    // A long message first: its held file, once delivered, is written over
    // by the next copy, which must keep nothing of it.
    putMessage("B0000000001", "carol@d.test", {"alice"},
               "Subject: long\r\n\r\n" + std::string(20000, 'x') + "\r\n");
    ASSERT_EQ(0, chmod((incoming() + "/B0000000001.MSG").c_str(), 0600)); // as the receiver's
    passes(1);
    std::vector<std::string> spares = listDir(holding());
    ASSERT_EQ(1u, spares.size());
    struct stat spare {};
    ASSERT_EQ(0, stat((holding() + "/" + spares[0]).c_str(), &spare));
    const std::string body = "Subject: short\r\n\r\nb\r\n";
    putMessage("B0000000002", "carol@d.test", {"alice"}, body);
    ASSERT_EQ(0, chmod((incoming() + "/B0000000002.MSG").c_str(), 0600));
    passes(1);
    std::string copy = inbox("alice") + "/B0000000002.MSG";
    EXPECT_EQ("Return-path: <carol@d.test>\r\n" + body, mvtest::readFile(copy));
    struct stat st {};
    ASSERT_EQ(0, stat(copy.c_str(), &st));
    EXPECT_EQ(spare.st_ino, st.st_ino);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // A copy keeps its spare's birth time, which IMAP dates messages by: a
    // spare born over a second ago is removed, not written over.
    spares = listDir(holding());
    ASSERT_EQ(1u, spares.size());
    ASSERT_EQ(0, stat((holding() + "/" + spares[0]).c_str(), &spare));
    usleep(1100000);
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    putMessage("B0000000003", "carol@d.test", {"alice"}, body);
    passes(1);
    struct statx born {};
    ASSERT_EQ(
        0, statx(AT_FDCWD, (inbox("alice") + "/B0000000003.MSG").c_str(), 0, STATX_BTIME, &born));
    if ((born.stx_mask & STATX_BTIME) != 0) {
        EXPECT_GE(born.stx_btime.tv_sec, before.tv_sec) << "written over the aged spare";
    }
    // Spares a run leaves are removed at the next start.
    EXPECT_EQ(1u, listDir(holding()).size());
    RecoverSpool(Server);
    EXPECT_EQ(std::vector<std::string>{}, listDir(holding()));
}

TEST_F(Local, APassOfManyMessagesDeliversAndCountsEachOnce) {
    // Enough messages for every delivery thread and for more than one
    // routing sweep and delivery batch, to two mailboxes at once.
    constexpr int kMessages = 300;
    for (int i = 0; i < kMessages; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "B%010d", i + 1);
        putMessage(id, "", {"alice@d.test", "carol@d.test"});
    }
    passes(1);
    for (const char* mailbox : {"alice", "carol"}) {
        EXPECT_EQ(static_cast<size_t>(kMessages), listDir(inbox(mailbox)).size()) << mailbox;
        LONG warning = 0, limit = 0;
        DWORD usedKb = 0, count = 0, totalKb = 0;
        ASSERT_TRUE(
            QtaGetQuotas(Server, nullptr, mailbox, &warning, &limit, &usedKb, &count, &totalKb));
        EXPECT_EQ(static_cast<DWORD>(kMessages), count) << mailbox; // no update lost
        // Each message under 1 KB counts as a whole KB, also when counted by batch.
        EXPECT_EQ(static_cast<DWORD>(kMessages), usedKb) << mailbox;
    }
    EXPECT_EQ(std::vector<std::string>{}, listDir(domains()));
    uint32_t sent, local, active;
    uint64_t bytes;
    CounterValues(&sent, &local, &bytes, &active);
    EXPECT_EQ(2u * kMessages, local);
}

TEST_F(Local, FailuresAreReportedToTheSender) {
    putMessage("B0000000001", "carol@d.test", {"nobody@d.test"});
    passes();
    std::string report = parseReport(onlyFile(inbox("carol")));
    EXPECT_NE(std::string::npos, report.find("type multipart/report")) << report;
    EXPECT_NE(std::string::npos, report.find("subject Delivery failure (nobody@d.test)")) << report;
    EXPECT_NE(std::string::npos,
              report.find("headline Your message has encountered delivery problems"))
        << report;
    EXPECT_NE(std::string::npos, report.find("Action failed")) << report;
    EXPECT_NE(std::string::npos, report.find("Status 5.1.1")) << report;
    EXPECT_NE(std::string::npos, report.find("Final-Recipient rfc822; nobody@d.test")) << report;
    EXPECT_EQ(std::string::npos, report.find("Diagnostic-Code")) << report;
    EXPECT_NE(std::string::npos, report.find("returned message/rfc822\n")) << report;
    EXPECT_EQ(std::vector<std::string>{}, heldMessages());
}

TEST_F(Local, BadNamesAndFoldersAreBounced) {
    // A local part that is no safe file name never becomes a path; a mailbox
    // folder that is a file is no mailbox folder.
    ASSERT_TRUE(CreateDirectoryPath((root_->path() + "/MAILBOXES").c_str()));
    mvtest::writeFile(root_->path() + "/MAILBOXES/alice", "not a folder");
    putMessage("B0000000001", "carol@d.test", {"\"../evil\""});
    putMessage("B0000000002", "carol@d.test", {"alice"});
    passes();
    EXPECT_FALSE(exists(root_->path() + "/evil"));
    std::vector<std::string> reports = listDir(inbox("carol"));
    ASSERT_EQ(2u, reports.size());
    std::string both = parseReport(inbox("carol") + "/" + reports[0]) +
                       parseReport(inbox("carol") + "/" + reports[1]);
    EXPECT_NE(std::string::npos, both.find("Status 5.1.1")) << both;
    EXPECT_NE(std::string::npos, both.find("Status 5.3.0")) << both;
    EXPECT_NE(std::string::npos, both.find("User does not have a mailbox directory")) << both;
    EXPECT_EQ(std::vector<std::string>{}, listDir(domains()));
}

TEST_F(Local, MixedOutcomesAndNotifyFlags) {
    // One delivered with SUCCESS asked, one failed: one report, mixed headline,
    // headers only never for a failure report of a small message.
    putMessage("B0000000001", "carol@d.test",
               {"Recipient: alice\r\nDsn-Notify: 6\r\n", "Recipient: ghost\r\nDsn-Notify: 6\r\n",
                "Recipient: ghost2\r\nDsn-Notify: 2\r\n"});
    passes();
    std::string report = parseReport(onlyFile(inbox("carol")));
    EXPECT_NE(std::string::npos, report.find("subject Delivery status\n")) << report;
    EXPECT_NE(std::string::npos, report.find("headline Delivery status report re your message"))
        << report;
    EXPECT_NE(std::string::npos, report.find("Action delivered")) << report;
    EXPECT_NE(std::string::npos, report.find("Status 2.1.5")) << report;
    EXPECT_NE(std::string::npos, report.find("Final-Recipient rfc822; ghost\n")) << report;
    // ghost2 asked only for success: its failure is not reported.
    EXPECT_EQ(std::string::npos, report.find("ghost2")) << report;
    EXPECT_EQ(1u, listDir(inbox("alice")).size());
}

TEST_F(Local, NullSenderRules) {
    // A delivered null-sender message gets no report; a failed one to the
    // default postmaster ends as a dead letter.
    ASSERT_TRUE(CreateMailbox(Server, "postmaster", 0, nullptr));
    mvtest::setDword(mvtest::productKey("MailUsers\\postmaster"), "DeliveryResult", 1);
    putMessage("B0000000001", "", {"Recipient: alice\r\nDsn-Notify: 2\r\n"});
    putMessage("B0000000002", "", {"postmaster"});
    passes();
    EXPECT_EQ(1u, listDir(inbox("alice")).size());
    EXPECT_EQ(std::vector<std::string>{}, listDir(inbox("carol")));
    EXPECT_TRUE(exists(dead() + "/B0000000002.MSG"));
    EXPECT_NE(std::string::npos,
              mvtest::readFile(dead() + "/B0000000002.TXT").find("Cannot deliver to postmaster"));
    EXPECT_EQ(std::vector<std::string>{}, listDir(domains()));
}

TEST_F(Local, FallBacks) {
    ASSERT_TRUE(CreateDomain(Server, "other.test"));
    ASSERT_TRUE(CreateMailbox(Server, "catchall", 0, "other.test"));
    ASSERT_TRUE(CreateMailbox(Server, "postmaster", 0, nullptr));
    ASSERT_TRUE(CreateMailbox(Server, "bob", 0, nullptr));
    ASSERT_TRUE(CreateMailbox(Server, "loop1", 0, nullptr));
    ASSERT_TRUE(CreateMailbox(Server, "loop2", 0, nullptr));
    mvtest::setString(mvtest::productKey("MailUsers\\bob"), "RealMailbox", "alice");
    mvtest::setString(mvtest::productKey("MailUsers\\loop1"), "RealMailbox", "loop2");
    mvtest::setString(mvtest::productKey("MailUsers\\loop2"), "RealMailbox", "loop1");
    putMessage("B0000000001", "carol@d.test", {"postmaster@other.test"});
    putMessage("B0000000002", "carol@d.test", {"stranger@other.test"});
    putMessage("B0000000003", "carol@d.test", {"bob"});
    putMessage("B0000000004", "carol@d.test", {"loop1"});
    passes();
    EXPECT_EQ(1u, listDir(inbox("postmaster")).size());
    EXPECT_EQ(1u, listDir(inbox("catchall", "other.test")).size());
    EXPECT_EQ(std::vector<std::string>{"B0000000003.MSG"}, listDir(inbox("alice")));
    EXPECT_FALSE(exists(inbox("bob") + "/B0000000003.MSG"));
    std::string report = parseReport(onlyFile(inbox("carol")));
    EXPECT_NE(std::string::npos, report.find("Final-Recipient rfc822; loop1")) << report;
    EXPECT_NE(std::string::npos, report.find("Status 5.1.1")) << report;
}

TEST_F(Local, Instances) {
    // 0 (also what a missing value reads) and 1 give one copy, 3 three
    // deliveries into the one folder: the copies already there are found.
    for (DWORD n : {0u, 1u, 3u}) {
        setMailboxDword("alice", "NbInstances", n);
        char id[16];
        snprintf(id, sizeof id, "B%010u", 10 + n);
        putMessage(id, "carol@d.test", {"alice"});
        passes();
        EXPECT_TRUE(exists(inbox("alice") + "/" + id + ".MSG")) << n;
        MailboxHandle* handle = OpenMailbox(Server, "alice", nullptr);
        DWORD current = 99, size = sizeof current;
        bool written = GetMailboxProperty(handle, "CurInstance", &current, &size, nullptr);
        CloseMailbox(handle);
        if (n == 3) {
            EXPECT_EQ(2u, current);
        } else if (n == 0) {
            EXPECT_TRUE(written && current == 0);
        }
    }
    EXPECT_EQ(3u, listDir(inbox("alice")).size());
}

TEST_F(Local, CurrentMessagePathNamesTheMessageEachMailboxGotLast) {
    // Two messages in one pass: alice gets both, carol the first only.
    putMessage("B0000000021", "bob@d.test", {"alice", "carol"});
    putMessage("B0000000022", "bob@d.test", {"alice"});
    passes(1);
    auto current = [&](const char* mailbox) {
        MailboxHandle* handle = OpenMailbox(Server, mailbox, nullptr);
        char path[MV_PATH_SIZE] = "";
        DWORD size = sizeof path;
        EXPECT_TRUE(GetMailboxProperty(handle, "CurrentMessagePath", path, &size, nullptr));
        CloseMailbox(handle);
        return std::string(path);
    };
    EXPECT_EQ(current("carol"), BuildMessagePath(SpoolPaths.Holding, "B0000000021", 0));
    std::string alice = current("alice");
    EXPECT_TRUE(alice == BuildMessagePath(SpoolPaths.Holding, "B0000000021", 0) ||
                alice == BuildMessagePath(SpoolPaths.Holding, "B0000000022", 0))
        << alice;
}

TEST_F(Local, OverQuotaIsRefusedAndReported) {
    mvtest::setDword(mvtest::productKey(), "QuotasEnabled", 1);
    ASSERT_TRUE(QtaSetQuotas(Server, nullptr, "alice", 0, 1));
    LONG warning, limit;
    DWORD usedBefore, count, total;
    ASSERT_TRUE(
        QtaGetQuotas(Server, nullptr, "alice", &warning, &limit, &usedBefore, &count, &total));
    putMessage("B0000000001", "carol@d.test", {"alice"},
               "Subject: big\r\n\r\n" + std::string(20000, 'x') + "\r\n");
    passes();
    EXPECT_EQ(std::vector<std::string>{}, listDir(inbox("alice")));
    DWORD usedAfter;
    ASSERT_TRUE(
        QtaGetQuotas(Server, nullptr, "alice", &warning, &limit, &usedAfter, &count, &total));
    EXPECT_EQ(usedBefore, usedAfter);
    std::string report = parseReport(onlyFile(inbox("carol")));
    EXPECT_NE(std::string::npos, report.find("Status 4.2.2")) << report;
    EXPECT_NE(std::string::npos, report.find("User's mailbox quota exceeded")) << report;
    // Over 4 KB: only the headers come back.
    EXPECT_NE(std::string::npos, report.find("returned message/rfc822-headers")) << report;
}

TEST_F(Local, DiskFullWaitsForSpacePastTheTryLimit) {
    // Tried by the pass's sweep, then again from the local queue.
    mvtest::FailSpoolCopies(ERROR_DISK_FULL, 2, "/INBOX/");
    putMessage("B0000000001", "carol@d.test", {"alice"});
    passes(1);
    std::string queued = domains() + "/$local$/B0000000001.RCP";
    ASSERT_TRUE(exists(queued));
    EXPECT_NE(std::string::npos, mvtest::readFile(queued).find("Try-number: 1"));
    // It waits for its step of the retry schedule, whatever arrives meanwhile.
    std::string waiting = mvtest::readFile(queued);
    DeliverLocalQueue(Server);
    EXPECT_EQ(waiting, mvtest::readFile(queued));
    EXPECT_EQ(std::vector<std::string>{}, listDir(inbox("alice")));
    // A Redrive retries it at once; a second try within the minute does not count.
    mvtest::FailSpoolCopies(ERROR_DISK_FULL, 1, "/INBOX/");
    RedriveLocalQueue();
    DeliverLocalQueue(Server);
    EXPECT_NE(std::string::npos, mvtest::readFile(queued).find("Try-number: 1"));
    // Past the 20 counted tries a full disk still only waits; once there is
    // room the message is delivered and its sender told nothing.
    std::string text = mvtest::readFile(queued);
    text.replace(text.find("Try-number: 1"), 13, "Try-number: 19");
    size_t at = text.find("Last-tried: ");
    text.replace(at, text.find("\r\n", at) - at, "Last-tried: 1000");
    mvtest::writeFile(queued, text);
    mvtest::FailSpoolCopies(ERROR_DISK_FULL, 1, "/INBOX/");
    RedriveLocalQueue();
    DeliverLocalQueue(Server);
    EXPECT_NE(std::string::npos, mvtest::readFile(queued).find("Try-number: 20"));
    text = mvtest::readFile(queued);
    at = text.find("Last-tried: ");
    text.replace(at, text.find("\r\n", at) - at, "Last-tried: 1000");
    mvtest::writeFile(queued, text);
    mvtest::FailSpoolCopies(ERROR_DISK_FULL, 1, "/INBOX/");
    RedriveLocalQueue();
    DeliverLocalQueue(Server);
    EXPECT_NE(std::string::npos, mvtest::readFile(queued).find("Try-number: 21"));
    RedriveLocalQueue();
    DeliverLocalQueue(Server);
    EXPECT_FALSE(exists(queued));
    passes();
    EXPECT_EQ(1u, listDir(inbox("alice")).size());
    EXPECT_EQ(std::vector<std::string>{}, listDir(inbox("carol")));
}

// What each want of room does to a queued message at a given try: a full
// disk waits past the try limit, a used-up quota counts its tries, a copy
// past the file system's size limit fails at once with a notice. A last try
// stored a year ahead (a wrong clock) is brought back to now: counting goes
// on instead of stopping for a year.
TEST_F(Local, EachWantOfRoomHasItsOutcome) {
    const DWORD year = 365u * 24 * 3600;
    const std::string ahead = std::to_string(static_cast<DWORD>(time(nullptr)) + year);
    struct Row {
        DWORD Error;
        const char* Tries;
        std::string LastTried;
        const char* TriesAfter; // nullptr: failed, its sender told
        const char* Status;
    } rows[] = {
        {ERROR_DISK_FULL, "20", "1000", "21", nullptr},
        {ERROR_DISK_QUOTA_EXCEEDED, "3", "1000", "4", nullptr},
        {ERROR_DISK_QUOTA_EXCEEDED, "20", "1000", nullptr, "Status 4.2.2"},
        {ERROR_FILE_TOO_LARGE, "1", "1000", nullptr, "Status 5.3.4"},
        {ERROR_DISK_QUOTA_EXCEEDED, "3", ahead, "3", nullptr},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(n);
        std::string id = "B000000010" + std::to_string(n++);
        mvtest::FailSpoolCopies(ERROR_DISK_FULL, 2, "/INBOX/");
        putMessage(id, "carol@d.test", {"alice"});
        passes(1);
        std::string queued = domains() + "/$local$/" + id + ".RCP";
        ASSERT_TRUE(exists(queued));
        std::string text = mvtest::readFile(queued);
        text.replace(text.find("Try-number: 1"), 13, std::string("Try-number: ") + row.Tries);
        size_t at = text.find("Last-tried: ");
        text.replace(at, text.find("\r\n", at) - at, "Last-tried: " + row.LastTried);
        mvtest::writeFile(queued, text);
        RemoveSpareFiles(); // an earlier row's: the copy is made, not written over one
        mvtest::FailSpoolCopies(row.Error, 1, "/INBOX/");
        RedriveLocalQueue();
        DeliverLocalQueue(Server);
        if (row.TriesAfter != nullptr) {
            ASSERT_TRUE(exists(queued));
            text = mvtest::readFile(queued);
            EXPECT_NE(std::string::npos, text.find(std::string("Try-number: ") + row.TriesAfter))
                << text;
            at = text.find("Last-tried: ") + 12;
            EXPECT_LE(std::stoul(text.substr(at, 12)), static_cast<unsigned long>(time(nullptr)));
            EXPECT_EQ(std::vector<std::string>{}, listDir(incoming()));
            ASSERT_EQ(0, unlink(queued.c_str()));
            continue;
        }
        EXPECT_FALSE(exists(queued));
        passes(1);
        std::string report = parseReport(onlyFile(inbox("carol")));
        EXPECT_NE(std::string::npos, report.find(row.Status)) << report;
        for (const std::string& name : listDir(inbox("carol")))
            unlink((inbox("carol") + "/" + name).c_str());
    }
    EXPECT_EQ(std::vector<std::string>{}, listDir(inbox("alice")));
}

TEST_F(Local, DuplicatesAreFoundAndStaleCopiesCleared) {
    // After a crash the copy may already be there (exact size) or half
    // written under its temporary name: one whole copy in the end.
    std::string body = "Subject: once\r\n\r\nbody\r\n";
    std::string copy = "Return-path: <carol@d.test>\r\n" + body;
    CreateDirectoryPath(inbox("alice").c_str());
    mvtest::writeFile(inbox("alice") + "/B0000000001.MSG", copy);
    mvtest::writeFile(inbox("alice") + "/B0000000002.TMP", "cut");
    mvtest::writeFile(inbox("alice") + "/B0000000003.MSG", "another message of that id");
    // A different message of the very same size under the id (an id handed
    // out again) is not the copy: the new one goes beside it.
    std::string other = copy;
    other.replace(other.find("once"), 4, "twice"), other.erase(other.find("body"), 1);
    ASSERT_EQ(copy.size(), other.size());
    mvtest::writeFile(inbox("alice") + "/B0000000004.MSG", other);
    for (const char* id : {"B0000000001", "B0000000002", "B0000000003", "B0000000004"})
        putMessage(id, "carol@d.test", {"alice"}, body);
    passes();
    EXPECT_EQ((std::vector<std::string>{"B0000000001.MSG", "B0000000002.MSG", "B0000000003-1.MSG",
                                        "B0000000003.MSG", "B0000000004-1.MSG", "B0000000004.MSG"}),
              listDir(inbox("alice")));
    for (const char* name : {"B0000000002.MSG", "B0000000003-1.MSG", "B0000000004-1.MSG"})
        EXPECT_EQ(copy, mvtest::readFile(inbox("alice") + "/" + name)) << name;
    EXPECT_EQ(other, mvtest::readFile(inbox("alice") + "/B0000000004.MSG"));
}

TEST_F(Local, CutDirectDeliveryEndsWithOneCopy) {
    // A pass delivers a message for local recipients only straight from
    // holding, its recipient file left in incoming until the copies are on
    // disk. Cut at each step (as a kill or a failed INBOX sync leaves it),
    // the next start or pass delivers it once more onto the copy it made.
    const std::string body = "Subject: cut\r\n\r\nbody\r\n";
    const std::string copy = "Return-path: <carol@d.test>\r\n" + body;
    const struct {
        const char* Step;
        bool Copied;     // the copy is in the INBOX
        bool QueueFile;  // the read-back ".RCO" outlived a machine crash
        bool FailedSync; // no restart: the INBOX sync failed in the pass
    } cases[] = {{"moved to holding", false, true, false},
                 {"copied", true, false, false},
                 {"copied, queue file back", true, true, false},
                 {"INBOX sync failed", false, false, true}};
    int n = 0;
    for (const auto& c : cases) {
        char id[16];
        std::snprintf(id, sizeof id, "B%010d", ++n);
        std::string name = std::string(id) + ".MSG";
        if (c.FailedSync) {
            putMessage(id, "carol@d.test", {"alice"}, body);
            size_t logged = errorLogs().size();
            mvtest::FailFolderSyncs(ERROR_DISK_FULL, 1, "/INBOX");
            passes(1);
            EXPECT_NE(std::string::npos, errorLogs().find("SpoolSyncDirectory(INBOX)", logged))
                << c.Step;
            EXPECT_EQ(std::vector<std::string>{std::string(id) + ".RCP"}, listDir(incoming()))
                << c.Step;
        } else {
            mvtest::writeFile(incoming() + "/" + id + ".RCP",
                              rcpText(id, "carol@d.test", {"alice"}));
            takeId(id);
            mvtest::writeFile(holding() + "/" + name, body);
            if (c.QueueFile) {
                CreateDirectoryPath((domains() + "/$local$").c_str());
                mvtest::writeFile(domains() + "/$local$/" + id + ".RCO",
                                  rcpText(id, "carol@d.test", {"alice"}));
            }
            if (c.Copied) {
                CreateDirectoryPath(inbox("alice").c_str());
                mvtest::writeFile(inbox("alice") + "/" + name, copy);
            }
            RecoverSpool(Server);
        }
        passes();
        EXPECT_EQ(std::vector<std::string>{}, listDir(incoming())) << c.Step;
        EXPECT_EQ(std::vector<std::string>{}, heldMessages()) << c.Step;
        EXPECT_EQ(std::vector<std::string>{}, listDir(domains())) << c.Step;
        EXPECT_EQ(copy, mvtest::readFile(inbox("alice") + "/" + name)) << c.Step;
        EXPECT_EQ(static_cast<size_t>(n), listDir(inbox("alice")).size()) << c.Step;
    }
}

TEST_F(Local, DirectDeliveryKeepsWhatAQueueFileHolds) {
    // A sweep delivers a message for local recipients only from memory; the
    // recipients it leaves for later must be queued with every field the
    // routed queue file of the same message holds (aliases, DSN data).
    AliasMappingNode node{};
    std::snprintf(node.Alias, sizeof node.Alias, "sales");
    std::snprintf(node.MappedTo, sizeof node.MappedTo, "alice@d.test");
    ASSERT_TRUE(SaveAliasMapping(Server, &node));
    LoadAliasMap(Server);
    const std::string extra = "Received-From-MTA: dns; mx.example\r\nArrival-Date: 1000\r\n"
                              "Body-8Bit: TRUE\r\nDsn-Return-Content: HDRS\r\n"
                              "Dsn-Envelope-ID: env+2Bid\r\n";
    const std::vector<std::string> to = {"Recipient: sales@d.test\r\nDsn-Notify: 6\r\n",
                                         "Recipient: alice\r\nOriginal-Address: Alice@D.test\r\n"
                                         "Dsn-Original-Recipient: rfc822;Alice@D.test\r\n"};
    // The message block, then the recipient blocks in any order (a rewrite
    // turns them round), without the try count and time a delivery adds.
    auto records = [](const std::string& path) {
        std::vector<std::string> blocks;
        std::string text = mvtest::readFile(path);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find("\r\n\r\n", at);
            std::string block = text.substr(at, end - at);
            for (const char* added : {"Last-tried: ", "Try-number: "}) {
                size_t line = block.find(added);
                if (line != std::string::npos)
                    block.erase(line, block.find("\r\n", line) + 2 - line);
            }
            blocks.push_back(block);
            at = end == std::string::npos ? text.size() : end + 4;
        }
        if (!blocks.empty())
            std::sort(blocks.begin() + 1, blocks.end());
        return blocks;
    };
    const std::string queued = domains() + "/$local$/B0000000001.RCP";
    putMessage("B0000000001", "carol@d.test", to, "", "", extra);
    RouteIncoming(Server);
    std::vector<std::string> routed = records(queued);
    ASSERT_EQ(3u, routed.size());
    ASSERT_EQ(0, ::unlink(queued.c_str()));
    ASSERT_EQ(0, ::unlink((holding() + "/B0000000001.MSG").c_str()));

    putMessage("B0000000001", "carol@d.test", to, "", "", extra);
    mvtest::FailSpoolCopies(ERROR_DISK_FULL, 2, "/INBOX/");
    RouteIncoming(Server, {}, true);
    EXPECT_EQ(std::vector<std::string>{}, listDir(incoming()));
    EXPECT_EQ(routed, records(queued));
}

TEST_F(Local, FailedInboxSyncKeepsTheQueueFile) {
    std::string queued = domains() + "/$local$/B0000000001.RCP";
    CreateDirectoryPath((domains() + "/$local$").c_str());
    mvtest::writeFile(queued, rcpText("B0000000001", "carol@d.test", {"alice"}));
    mvtest::writeFile(holding() + "/B0000000001.MSG", "Subject: s\r\n\r\nb\r\n");
    mvtest::FailFolderSyncs(ERROR_DISK_FULL, 1, "/INBOX");
    DeliverLocalQueue(Server);
    EXPECT_TRUE(exists(queued));
    EXPECT_NE(std::string::npos, errorLogs().find("SpoolSyncDirectory(INBOX)")) << errorLogs();
    DeliverLocalQueue(Server);
    EXPECT_FALSE(exists(queued));
    EXPECT_EQ(std::vector<std::string>{"B0000000001.MSG"}, listDir(inbox("alice")));
}

// The batch syncs the folder its copy went to, not whatever the path names
// by then: here the user swaps his folder during the copy, and the sync of
// the folder written fails, so the message stays queued.
TEST_F(Local, TheBatchSyncsTheFolderWrittenNotItsPath) {
    std::string queued = domains() + "/$local$/B0000000001.RCP";
    CreateDirectoryPath((domains() + "/$local$").c_str());
    mvtest::writeFile(queued, rcpText("B0000000001", "carol@d.test", {"alice"}));
    mvtest::writeFile(holding() + "/B0000000001.MSG", "Subject: s\r\n\r\nb\r\n");
    const std::string mailbox = root_->path() + "/MAILBOXES/alice";
    ASSERT_TRUE(CreateDirectoryPath((mailbox + "/INBOX").c_str()));
    mvtest::BeforeNextSpoolCopy([&] {
        ASSERT_EQ(0, rename(mailbox.c_str(), (mailbox + "-swapped").c_str()));
        ASSERT_TRUE(CreateDirectoryPath((mailbox + "/INBOX").c_str()));
    });
    mvtest::FailFolderSyncs(ERROR_DISK_FULL, 1, "alice-swapped/INBOX");
    DeliverLocalQueue(Server);
    EXPECT_TRUE(exists(queued));
    EXPECT_EQ(std::vector<std::string>{"B0000000001.MSG"}, listDir(mailbox + "-swapped/INBOX"));
}

// Without /proc (a chroot, a small container) the held INBOX is still
// reached: the message is delivered, nothing bounces. Run in a private mount
// namespace with an empty file system over /proc.
TEST_F(Local, DeliveryNeedsNoProc) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(0, mount("none", "/proc", "tmpfs", 0, "size=64k"));
    struct Restore {
        ~Restore() { umount("/proc"); }
    } restore;
    ASSERT_NE(0, access("/proc/self/fd", F_OK));
    setMailboxText("alice", "Message", "Away. %INCLUDE(NOTE.TXT)");
    setMailboxDword("alice", "EnableAutoReply", 1);
    ASSERT_TRUE(CreateDirectoryPath(inbox("alice").c_str()));
    mvtest::writeFile(inbox("alice") + "/NOTE.TXT", "back soon\n");
    std::string body = "Subject: hi\r\n\r\nHello alice.\r\n";
    putMessage("B0000000001", "carol@d.test", {"alice@d.test"}, body);
    passes();
    std::vector<std::string> got = listDir(inbox("alice"));
    EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "B0000000001.MSG"))
        << ::testing::PrintToString(got);
    std::vector<std::string> answers = messages(inbox("carol"));
    ASSERT_EQ(1u, answers.size()); // the auto-reply, no failure notice
    EXPECT_NE(std::string::npos, answers[0].find("Autoreply: hi")) << answers[0];
    EXPECT_NE(std::string::npos, answers[0].find("back soon")) << answers[0];
    EXPECT_EQ(std::vector<std::string>{}, listDir(domains()));
}

// A mailbox deleted while a blast of mail to it is delivered, then made
// again: whatever was delivered before the deletion went with the old
// folder, what came after it bounced, and the new mailbox starts empty.
TEST_F(Local, AMailboxDeletedDuringABlastLeavesNoMailAtItsName) {
    constexpr int kMessages = 100;
    const std::string folder = root_->path() + "/MAILBOXES/dana";
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(CreateMailbox(Server, "dana", 0, nullptr));
        for (int i = 0; i < kMessages; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "B%02d%08d", cycle, i);
            putMessage(id, "carol@d.test", {"dana"});
        }
        RouteIncoming(Server);
        std::atomic<bool> done{false};
        std::thread delivery([&] {
            DeliverLocalQueue(Server);
            done = true;
        });
        // Deleted once the first copies are in, while the rest arrive.
        for (int wait = 0; wait < 20000 && !done && listDir(folder + "/INBOX").empty(); ++wait)
            usleep(100);
        EXPECT_TRUE(DestroyMailbox(Server, "dana", nullptr, TRUE, DeletionReasonUtility))
            << GetLastError();
        delivery.join();
        MbxDirDeletionCheck(Server, nullptr);
        EXPECT_FALSE(exists(folder)) << ::testing::PrintToString(listDir(folder + "/INBOX"));
        ASSERT_TRUE(CreateMailbox(Server, "dana", 0, nullptr));
        EXPECT_EQ(std::vector<std::string>{}, listDir(folder + "/INBOX"));
        ASSERT_TRUE(DestroyMailbox(Server, "dana", nullptr, TRUE, DeletionReasonUtility));
        DeliverLocalQueue(Server);
        MbxDirDeletionCheck(Server, nullptr);
    }
}

TEST_F(Local, MailboxAgentGetsQuotedValues) {
    std::string folder = root_->path() + "/mail box's";
    mvtest::setString(mvtest::productKey(), "MailInBoxDir", folder);
    ASSERT_TRUE(CreateMailbox(Server, "dave", 0, nullptr));
    std::string seen = root_->path() + "/seen";
    setMailboxText("dave", "CommandLine",
                   "printf '%%s|%%s|%%s' %u %h %f > '" + seen + "'; $(echo)");
    putMessage("B0000000001", "carol@d.test", {"dave"});
    passes();
    std::string inboxDir = folder + "/dave/INBOX";
    EXPECT_EQ("dave|" + inboxDir + "|" + inboxDir + "/B0000000001.MSF", mvtest::readFile(seen));
    EXPECT_EQ(std::vector<std::string>{"B0000000001.MSG"}, listDir(inboxDir));
    EXPECT_EQ("'a'\\''b c'", ShellQuote("a'b c"));
}

// A mailbox agent whose template cannot be built runs nothing; the log
// names the setting, the value and why, and the copy is published as it is.
TEST_F(Local, ARefusedMailboxAgentIsLoggedWithItsReason) {
    std::string ran = root_->path() + "/ran";
    setMailboxText("alice", "CommandLine", "touch '" + ran + "' ${X:-%f}");
    putMessage("B0000000001", "carol@d.test", {"alice"});
    passes();
    EXPECT_EQ(std::vector<std::string>{"B0000000001.MSG"}, listDir(inbox("alice")));
    EXPECT_FALSE(exists(ran));
    std::string log = errorLogs();
    EXPECT_NE(std::string::npos, log.find("CommandLine refused, %f at character ")) << log;
    EXPECT_NE(std::string::npos, log.find("a value inside ${ } or $(( )); nothing was run")) << log;
}

TEST_F(Local, ListAddressesGoToTheListServer) {
    ASSERT_TRUE(CreateMailingList(Server, "news", 2, nullptr));
    MailingListHandle* list = OpenMailingList(Server, "news", nullptr);
    ASSERT_TRUE(AddMailingListMember(list, "carol@d.test"));
    ASSERT_TRUE(CloseMailingList(list));
    putMessage("B0000000001", "carol@d.test", {"news", "alice"},
               "From: carol@d.test\r\nSubject: s\r\n\r\nHello.\r\n");
    passes();
    EXPECT_EQ(1u, listDir(inbox("alice")).size());
    EXPECT_FALSE(exists(domains() + "/$local$/B0000000001.RCP"));
    // Copied into the list's directory, then distributed by a later pass.
    EXPECT_TRUE(listDir(spool() + "/lists/news").empty());
}

TEST_F(Local, ReportTextTable) {
    QueuedMessage message;
    auto* a = new QueuedRecipient;
    auto* b = new QueuedRecipient;
    snprintf(a->Recipient.Recipient, sizeof a->Recipient.Recipient, "a@x.test");
    snprintf(b->Recipient.Recipient, sizeof b->Recipient.Recipient, "b@x.test");
    snprintf(b->Recipient.OriginalAddress, sizeof b->Recipient.OriginalAddress, "old@x.test");
    a->Next = b;
    message.Recipients = a;
    ApplyDeliveryResult(a, UserNotKnown, 0);
    ApplyDeliveryResult(b, UserNotKnown, 0);
    EXPECT_EQ("Your message has encountered delivery problems\r\nto the following "
              "recipient(s):\r\n\r\na@x.test\r\nDelivery failed\r\nUser not known\r\n\r\n"
              "b@x.test\r\n(Was addressed to old@x.test)\r\nDelivery failed\r\nUser not "
              "known\r\n\r\n\r\nextra\r\n",
              BuildReportText(&message, "extra", nullptr));
    ApplyDeliveryResult(b, DeliveryOk, 0);
    EXPECT_EQ(0u, CommonRecipientState(a));
    ApplyDeliveryResult(a, 42, ERROR_ACCESS_DENIED);
    EXPECT_EQ("Could not deliver message - system error:\nAccess is denied.\r\n", a->Text);
    EXPECT_EQ(4u, a->Status.Class);
    message.Recipients = nullptr;
    delete a;
    delete b;
}

} // namespace
