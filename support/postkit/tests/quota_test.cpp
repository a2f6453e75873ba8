// Quota functions: the fit rule, counter updates, evaluation and notices, and cross-process use.
#include "support/postkit/tests/quota_fixture.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

#include "basekit.h"
#include "mailshelf.h"
#include "platform/root.h"
#include "postkit_spool.h"
#include "testkit/child_process.h"
#include "testkit/other_user.h"
#include "testkit/small_disk.h"

namespace {

constexpr uint64_t kDay = 86400;
constexpr uint64_t kT0 = 1'800'000'000; // a fixed "now" for evaluations

// A helper process (postkit_quota_peer); stdout on a pipe.
class QuotaPeer : public mvtest::ChildProcess {
  public:
    explicit QuotaPeer(const std::vector<std::string>& args)
        : ChildProcess(mvtest::helperCommand("postkit_quota_peer", args)) {}
};

TEST_F(QuotaTest, FitRuleFollowsLimitAndSlack) {
    struct Case {
        DWORD Limit;
        DWORD DomainLimit;
        DWORD Used;
        DWORD Bytes;
        BOOL Fits;
    } cases[] = {
        {100, 0, 98, 6 * 1024, TRUE},                   // 104 is within 100 + 5
        {100, 0, 98, 9 * 1024, FALSE},                  // 107 is not
        {100, 0, 100, 5 * 1024, TRUE},                  // at the limit, one more may pass it by 5
        {100, 0, 101, 1, FALSE},                        // over the limit: nothing fits
        {0, 0, 5000, 10 << 20, TRUE},                   // 0: no limit
        {0xFFFFFFFF, 0xFFFFFFFF, 5000, 10 << 20, TRUE}, // -1 and a -1 default: no limit
        {0xFFFFFFFF, 0, 5000, 10 << 20, TRUE},          // -1 and no default: no limit
        {0xFFFFFFFF, 50, 49, 7 * 1024, FALSE},          // the domain default applies
    };
    for (const Case& c : cases) {
        setDomainDefault("QuotaDefaultLimit", c.DomainLimit);
        setMailbox("QuotaLimit", c.Limit);
        setMailbox("QuotaMsgSize", c.Used);
        EXPECT_EQ(c.Fits, QtaCheck(server_, "", "alice", c.Bytes))
            << c.Limit << "/" << c.DomainLimit << " " << c.Used << " " << c.Bytes;
    }
    // A mailbox that cannot be opened does not hold mail up.
    EXPECT_TRUE(QtaCheck(server_, "", "nobody", 1 << 30));
}

// A delivery whose count could not be written (the runtime file read-only)
// fails and is made good from the folder at the mailbox's next use.
TEST_F(QuotaTest, ACountThatCouldNotBeWrittenIsMadeGoodFromTheFolder) {
    const std::string inbox = mailboxDir() + "/INBOX";
    ASSERT_TRUE(MvMakeDirs(inbox.c_str(), 0700));
    auto deliver = [&](const char* id) {
        mvtest::writeFile(inbox + "/" + id + ".MSG", std::string(1500, 'm'));
    };
    DWORD accepted = 0;
    ASSERT_TRUE(QtaIncrement(server_, "", "alice", 1500, 1, &accepted, nullptr));
    deliver("B0000000001");
    ASSERT_EQ(mailbox("QuotaNoMsgs"), 1u);
    const std::string file = root_->path() + "/registry/machine-runtime.db";
    auto immutable = [&](bool on) { return mvtest::setImmutable(file, on); };
    MvRegCloseHives();
    ASSERT_TRUE(immutable(true));
    deliver("B0000000002");
    EXPECT_FALSE(QtaIncrement(server_, "", "alice", 1500, 1, &accepted, nullptr));
    ASSERT_TRUE(immutable(false));
    ASSERT_TRUE(QtaIncrement(server_, "", "alice", 1500, 1, &accepted, nullptr));
    deliver("B0000000003"); // counted, then stored
    EXPECT_EQ(mailbox("QuotaNoMsgs"), 3u) << "counted from the folder";
    EXPECT_EQ(mailbox("QuotaMsgSize"), 6u); // 2 KB for each message found, and 2 KB
}

// Counts that disagree with the mailbox's folder: the runtime file lost
// (deleted, or damaged and set aside) under a running process or while the
// suite was stopped, put back from an older copy (found by this process or
// another), or the folder put back older than its counts. The mailbox is
// counted from its folder, never from 0 or from the copy; a change a writer
// made before it charges it is counted once.
TEST_F(QuotaTest, CountsThatDisagreeWithTheFolderAreCountedFromIt) {
    const std::string inbox = mailboxDir() + "/INBOX";
    ASSERT_TRUE(MvMakeDirs(inbox.c_str(), 0700));
    const std::string file = root_->path() + "/registry/machine-runtime.db";
    setMailbox("QuotaLimit", 20);
    // A message as a receiver stores it (its name a fresh id): charged
    // first, then put.
    auto deliver = [&](DWORD kb) {
        char id[UNIQUE_MSG_ID_SIZE];
        ASSERT_TRUE(CreateUniqueMsgId(id, sizeof id, 10000)) << GetLastError();
        DWORD accepted = 1; // delivered whatever the limit
        ASSERT_TRUE(QtaIncrement(server_, "", "alice", kb * 1024, 1, &accepted, nullptr));
        mvtest::writeFile(inbox + "/" + id + ".MSG", std::string(kb * 1024, 'm'));
    };
    auto putBack = [&](const std::string& suffix, const std::string& text) {
        int fd = open((file + suffix).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); // as cp does
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    };
    enum class Fault {
        LostRunning,
        Garbage,
        LostStopped,
        OlderCopy,
        OlderCopyElsewhere,
        OlderFolder
    };
    struct Case {
        const char* what;
        Fault fault;
    } cases[] = {
        {"deleted under this process", Fault::LostRunning},
        {"garbage under this process", Fault::Garbage},
        {"deleted while stopped", Fault::LostStopped},
        {"an older copy put back while stopped", Fault::OlderCopy},
        {"an older copy found by another process", Fault::OlderCopyElsewhere},
        {"the folder put back older", Fault::OlderFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MvRegCloseHives();
        std::string copy = mvtest::readFile(file), copyLog;
        if (access((file + "-wal").c_str(), F_OK) == 0)
            copyLog = mvtest::readFile(file + "-wal");
        // 30 KB stored and counted: over the limit.
        for (int i = 0; i < 3; ++i)
            deliver(10);
        ASSERT_FALSE(QtaCheck(server_, "", "alice", 1024));
        switch (c.fault) {
        case Fault::LostRunning:
            ASSERT_EQ(unlink(file.c_str()), 0);
            break;
        case Fault::Garbage:
            mvtest::replaceWithGarbage(file);
            break;
        case Fault::LostStopped:
            MvRegCloseHives();
            for (const char* suffix : {"", "-wal", "-shm"})
                unlink((file + suffix).c_str());
            break;
        case Fault::OlderCopy:
        case Fault::OlderCopyElsewhere:
            if (c.fault == Fault::OlderCopyElsewhere) {
                // The ids used reach the marks others read (at most a second late).
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                char id[UNIQUE_MSG_ID_SIZE];
                ASSERT_TRUE(CreateUniqueMsgId(id, sizeof id, 10000)) << GetLastError();
            }
            MvRegCloseHives();
            putBack("", copy);
            putBack("-wal", copyLog);
            unlink((file + "-shm").c_str());
            if (c.fault == Fault::OlderCopyElsewhere) {
                QuotaPeer peer({"id"}); // the next message's id: the counter finds the copy
                ASSERT_EQ(0, peer.wait());
            } else {
                char id[UNIQUE_MSG_ID_SIZE];
                ASSERT_TRUE(CreateUniqueMsgId(id, sizeof id, 10000)) << GetLastError();
            }
            break;
        case Fault::OlderFolder: {
            std::vector<std::string> names = filesIn(inbox, ".MSG");
            ASSERT_EQ(names.size(), 3u);
            unlink(names[0].c_str());
            unlink(names[1].c_str());
            break;
        }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // past the file's look-up
        if (c.fault == Fault::OlderFolder) {
            // Refused on the counts, it fits the folder: counted once, and stored.
            EXPECT_TRUE(QtaCheck(server_, "", "alice", 1024));
            EXPECT_EQ(mailbox("QuotaMsgSize"), 10u);
            DWORD accepted = 0;
            ASSERT_TRUE(QtaIncrement(server_, "", "alice", 1024, 1, &accepted, nullptr));
            EXPECT_EQ(accepted, 1u);
            EXPECT_EQ(mailbox("QuotaMsgSize"), 11u);
        } else {
            EXPECT_FALSE(QtaCheck(server_, "", "alice", 1024)) << "counted from 0 or the copy";
            // A message put, then charged (a local delivery pass, an IMAP
            // APPEND's queued charge): once.
            mvtest::writeFile(inbox + "/B9999999999.MSG", std::string(2048, 'm'));
            ASSERT_TRUE(QtaUpdate(server_, "", "alice", 2048, 1)) << GetLastError();
            EXPECT_EQ(mailbox("QuotaMsgSize"), 32u);
            EXPECT_EQ(mailbox("QuotaNoMsgs"), 4u);
            DWORD accepted = 0;
            ASSERT_TRUE(QtaIncrement(server_, "", "alice", 1024, 1, &accepted, nullptr))
                << GetLastError();
            EXPECT_EQ(accepted, 0u);
        }
        // Clear the inbox for the next case.
        for (const std::string& name : filesIn(inbox, ".MSG"))
            unlink(name.c_str());
        setMailbox("QuotaMsgSize", 0);
        setMailbox("QuotaNoMsgs", 0);
        setMailbox("QuotaTotSize", 0);
    }
}

// A mailbox made while the runtime file was in use has had nothing counted:
// what its writers put and then charge, or remove and then give back, is
// counted once, never again from the folder.
TEST_F(QuotaTest, ANewMailboxsChargesAreCountedOnce) {
    setMailbox("QuotaLimit", 100); // the runtime file is in use from here
    ASSERT_TRUE(CreateMailbox(server_, "bob", 0, nullptr)) << GetLastError();
    const std::string inbox = mailboxDir("bob") + "/INBOX";
    ASSERT_TRUE(MvMakeDirs(inbox.c_str(), 0700));
    const std::string message = inbox + "/B0000000007.MSG";
    mvtest::writeFile(message, std::string(3 * 1024, 'm'));
    ASSERT_TRUE(QtaUpdate(server_, "", "bob", 3 * 1024, 1)) << GetLastError();
    EXPECT_EQ(mailbox("QuotaMsgSize", "bob"), 3u);
    EXPECT_EQ(mailbox("QuotaNoMsgs", "bob"), 1u);
    ASSERT_EQ(unlink(message.c_str()), 0);
    ASSERT_TRUE(QtaUpdate(server_, "", "bob", -3 * 1024, -1)) << GetLastError();
    EXPECT_EQ(mailbox("QuotaMsgSize", "bob"), 0u);
    EXPECT_EQ(mailbox("QuotaNoMsgs", "bob"), 0u);
}

TEST_F(QuotaTest, UpdateRoundsInMagnitudeAndStopsAtZero) {
    struct Case {
        DWORD Used;
        LONG Bytes;
        LONG Messages;
        DWORD UsedAfter;
        DWORD MessagesAfter;
    } cases[] = {
        {20, -5000, -1, 15, 9},
        {20, -1, 0, 19, 10},
        {12, -20 * 1024, -11, 0, 0},
        {0, 1, 1, 1, 11},
        {0xFFFFFFF0u, 1 << 30, 0, 0xFFFFFFFFu, 10},
    };
    for (const Case& c : cases) {
        setMailbox("QuotaMsgSize", c.Used);
        setMailbox("QuotaTotSize", c.Used);
        setMailbox("QuotaNoMsgs", 10);
        ASSERT_TRUE(QtaUpdate(server_, "", "alice", c.Bytes, c.Messages)) << GetLastError();
        LONG warning, limit;
        DWORD used, messages, total;
        ASSERT_TRUE(QtaGetQuotas(server_, "", "alice", &warning, &limit, &used, &messages, &total));
        EXPECT_EQ(c.UsedAfter, used) << c.Used << " " << c.Bytes;
        EXPECT_EQ(c.UsedAfter, total);
        EXPECT_EQ(c.MessagesAfter, messages);
    }
    EXPECT_TRUE(QtaUpdate(server_, "", "nobody", 0, 0)); // nothing to do: not even opened
    EXPECT_FALSE(QtaUpdate(server_, "", "nobody", 1, 0));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

TEST_F(QuotaTest, IncrementAccountsWhatFitsOrIsForced) {
    setMailbox("QuotaLimit", 100);
    setMailbox("QuotaMsgSize", 98);
    DWORD accepted = 0;
    ASSERT_TRUE(QtaIncrement(server_, "", "alice", 9 * 1024, 1, &accepted, nullptr));
    EXPECT_EQ(0u, accepted);
    EXPECT_EQ(98u, mailbox("QuotaMsgSize"));
    ASSERT_TRUE(QtaIncrement(server_, "", "alice", 6 * 1024, 1, &accepted, nullptr));
    EXPECT_EQ(1u, accepted);
    EXPECT_EQ(104u, mailbox("QuotaMsgSize"));
    EXPECT_EQ(1u, mailbox("QuotaNoMsgs"));
    // Far over the limit, a forced delivery is still counted.
    setMailbox("QuotaMsgSize", 5000);
    accepted = 1;
    ASSERT_TRUE(QtaIncrement(server_, "", "alice", 2048, 1, &accepted, nullptr));
    EXPECT_EQ(1u, accepted);
    EXPECT_EQ(5002u, mailbox("QuotaMsgSize"));
    EXPECT_EQ(2u, mailbox("QuotaNoMsgs"));

    // A mailbox that cannot be opened: the error is kept and logged.
    LogRecord* record = XLogOpenRecord(server_, "Test");
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(QtaIncrement(server_, "", "nobody", 1, 1, &accepted, record));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    XLogCloseRecord(record);
}

TEST_F(QuotaTest, LevelsReadStoredAndEffective) {
    setDomainDefault("QuotaDefaultLimit", 300);
    setDomainDefault("QuotaDefaultTrigger", 200);
    LONG warning = 0, limit = 0;
    ASSERT_TRUE(QtaGetStoredQuotas(server_, "", "alice", &warning, &limit));
    EXPECT_EQ(-1, warning);
    EXPECT_EQ(-1, limit);
    DWORD used, messages, total;
    ASSERT_TRUE(QtaGetQuotas(server_, "", "alice", &warning, &limit, &used, &messages, &total));
    EXPECT_EQ(200, warning);
    EXPECT_EQ(300, limit);
    ASSERT_TRUE(QtaSetQuotas(server_, "", "alice", 50, 100));
    ASSERT_TRUE(QtaGetQuotas(server_, "", "alice", &warning, &limit, &used, &messages, &total));
    EXPECT_EQ(50, warning);
    EXPECT_EQ(100, limit);
    ASSERT_TRUE(QtaSetQuotas(server_, "", "alice", -1, -1));
    ASSERT_TRUE(QtaGetQuotas(server_, "", "alice", &warning, &limit, &used, &messages, &total));
    EXPECT_EQ(300, limit);

    setMailbox("Privilege", 1);
    DWORD privilege = 9;
    ASSERT_TRUE(QtaIsUserPrivileged(server_, "", "alice", &privilege));
    EXPECT_EQ(0u, privilege);
    setMailbox("Privilege", 2);
    ASSERT_TRUE(QtaIsUserPrivileged(server_, "", "alice", &privilege));
    EXPECT_EQ(2u, privilege);
    EXPECT_FALSE(QtaGetStoredQuotas(server_, "", "nobody", &warning, &limit));
    EXPECT_EQ(0, limit);
}

class QuotaNoticeTest : public QuotaTest {
  protected:
    void SetUp() override {
        QuotaTest::SetUp();
        setServer("QuotasEnabled", 1);
        setMailbox("QuotaLimit", 100);
        setMailbox("QuotaTrigger", 50);
        postkit::quota::setClockForTests(kT0);
    }
    std::vector<std::string> notices() const { return filesIn(mailboxDir() + "/INBOX", ".MSG"); }
    void increment(DWORD kb) {
        DWORD accepted = 1;
        ASSERT_TRUE(QtaIncrement(server_, "", "alice", kb * 1024, 1, &accepted, nullptr))
            << GetLastError();
    }
};

TEST_F(QuotaNoticeTest, WarningRepeatsOnlyAfterTheGap) {
    setMailbox("QuotaMsgSize", 49);
    increment(2); // 51: above the warning level
    auto first = notices();
    ASSERT_EQ(1u, first.size());
    std::string parsed = parsedByPython(first[0]);
    EXPECT_EQ(0u, parsed.find("Warning: Approaching message quota limit|alice@main.test|"
                              "postmaster@main.test|*****Warning*****"))
        << parsed;
    EXPECT_NE(parsed.find("total of 1 messages"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("occupying 51 Kbytes."), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("quota limit is 100 Kbytes."), std::string::npos) << parsed;
    EXPECT_EQ(kT0, mailbox("QuotaTriggerTime"));
    // The notice itself is counted: 51 + its size, 2 messages (one the notice).
    EXPECT_GT(mailbox("QuotaMsgSize"), 51u);
    EXPECT_EQ(2u, mailbox("QuotaNoMsgs"));

    postkit::quota::setClockForTests(kT0 + kDay / 2);
    increment(1); // still above, within a day: nothing new
    EXPECT_EQ(1u, notices().size());
    postkit::quota::setClockForTests(kT0 + 2 * kDay);
    increment(1);
    EXPECT_EQ(2u, notices().size());
}

TEST_F(QuotaNoticeTest, LeavingTheLimitSendsTheBelowLimitNotice) {
    setMailbox("QuotaMsgSize", 99);
    increment(3); // 102: over the limit
    ASSERT_EQ(1u, notices().size());
    EXPECT_EQ(0u,
              parsedByPython(notices()[0]).find("Warning: Message quota limit has been exceeded"));
    EXPECT_EQ(kT0, mailbox("QuotaLimitTime"));
    std::string before = notices()[0];
    ASSERT_TRUE(QtaUpdate(server_, "", "alice", -40 * 1024, -1)); // between the levels
    auto all = notices();
    ASSERT_EQ(2u, all.size());
    std::string second = all[0] == before ? all[1] : all[0];
    std::string parsed = parsedByPython(second);
    EXPECT_EQ(0u, parsed.find("Warning: Message quota limit is no longer exceeded|"));
    EXPECT_NE(parsed.find("significantly exceeded will be rejected."), std::string::npos);
    EXPECT_EQ(0u, mailbox("QuotaLimitTime"));
}

TEST_F(QuotaNoticeTest, DisabledNoticesStillMoveTimesAndCounters) {
    setServer("QuotasEnabled", 0);
    setMailbox("QuotaMsgSize", 49);
    increment(2);
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(51u, mailbox("QuotaMsgSize"));
    EXPECT_EQ(kT0, mailbox("QuotaTriggerTime"));
}

TEST_F(QuotaNoticeTest, TemplatesAreFormattedSafelyAndEnded) {
    struct Case {
        const char* Template;
        const char* Body; // as python reads it
    } cases[] = {
        {"Used %2!d! of %3!d! [%4] [%1!s!]\r\n.\r\n", "Used 51 of 100 [] [2]\n.\n"},
        {"No end line %1\n.starts with a dot", "No end line 2\n..starts with a dot\n.\n"},
        {"%99 %1!x!", " 2\n.\n"},
    };
    int round = 0;
    for (const Case& c : cases) {
        setServerText("QuotaWarningMsgTemplate", c.Template);
        setServerText("QuotaWarningMsgSubject", "Custom");
        setMailbox("QuotaMsgSize", 49);
        setMailbox("QuotaNoMsgs", 1);
        setMailbox("QuotaTriggerTime", 0);
        setMailbox("QuotaLimitTime", 0);
        postkit::quota::setClockForTests(kT0 + (++round) * 10 * kDay);
        for (const std::string& old : notices())
            unlink(old.c_str());
        increment(2);
        auto files = notices();
        ASSERT_EQ(1u, files.size()) << c.Template;
        std::string raw = mvtest::readFile(files[0]);
        EXPECT_EQ(raw.size() - 5, raw.rfind("\r\n.\r\n")) << c.Template; // ends with its end line
        EXPECT_EQ(std::string("Custom|alice@main.test|postmaster@main.test|") + c.Body,
                  parsedByPython(files[0]));
    }
}

TEST_F(QuotaNoticeTest, PostmasterCopyWithoutScannerGoesToIncoming) {
    setServer("QuotaCopyPostmaster", 1);
    setMailbox("QuotaMsgSize", 49);
    increment(2);
    std::string incoming = root_->path() + "/SPOOL/incoming";
    auto messages = filesIn(incoming, ".MSG");
    auto recipients = filesIn(incoming, ".RCP");
    ASSERT_EQ(1u, messages.size());
    ASSERT_EQ(1u, recipients.size());
    std::string parsed = parsedByPython(messages[0]);
    EXPECT_EQ(0u, parsed.find("Quota: above warning level (alice@main.test)|postmaster@main.test|"
                              "postmaster@main.test|Warning: Approaching message quota limit\n"
                              "alice@main.test\n\n*****Warning*****"))
        << parsed;
    std::string rcp = mvtest::readFile(recipients[0]);
    EXPECT_NE(rcp.find("postmaster@main.test"), std::string::npos) << rcp;
}

// Whether a descriptor of this process holds the folder (at most 10 s).
bool heldOpen(const std::string& folder) {
    for (int round = 0; round < 500; ++round) {
        for (int fd = 0; fd < 1024; ++fd) {
            char target[MAILSHELF_PATH_SIZE];
            ssize_t n =
                readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
            if (n > 0 && folder == std::string(target, static_cast<size_t>(n)))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A mailbox whose folder its user owns (an operating-system account's home).
// He swaps his INBOX for a link to another mailbox's: before the notice, or
// once the notice holds the folder and waits for its lock. The notice goes
// into the folder it opened or nowhere, never into the other mailbox.
TEST_F(QuotaNoticeTest, ASwappedInboxIsNeverFollowed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(CreateMailbox(server_, "bob", 0, ""));
    const std::string home = mailboxDir();
    const std::string bobInbox = mailboxDir("bob") + "/INBOX";
    ASSERT_TRUE(mvtest::giveFolderToOtherUser(home));
    ASSERT_TRUE(MvMakeDirs(bobInbox.c_str(), 0700));
    struct Case {
        const char* When;
        bool Held;   // else before the notice
        size_t Kept; // notices in his own folder
    } cases[] = {{"before the notice", false, 0}, {"while the notice waits for the lock", true, 1}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.When);
        const std::string inbox = home + "/INBOX";
        unlink(inbox.c_str());
        mvtest::removeTree(home + "/INBOX.mine");
        ASSERT_TRUE(MvMakeDirs(inbox.c_str(), 0700));
        setMailbox("QuotaMsgSize", 49);
        setMailbox("QuotaNoMsgs", 1);
        setMailbox("QuotaTriggerTime", 0);
        postkit::quota::setClockForTests(kT0 + (++round) * 10 * kDay);
        if (!c.Held) {
            ASSERT_TRUE(mvtest::swapForLink(home, "INBOX", bobInbox));
            increment(2);
        } else {
            std::promise<void> locked, release;
            std::thread locker([&] {
                HANDLE lock = nullptr;
                bool ok = LockDir(inbox.c_str(), 10000, &lock) != FALSE;
                locked.set_value();
                release.get_future().wait();
                if (ok)
                    UnlockDir(inbox.c_str(), lock);
            });
            locked.get_future().wait();
            std::thread notice([&] { increment(2); });
            EXPECT_TRUE(heldOpen(inbox));
            EXPECT_TRUE(mvtest::swapForLink(home, "INBOX", bobInbox));
            release.set_value();
            notice.join();
            locker.join();
        }
        EXPECT_EQ(std::vector<std::string>{}, filesIn(bobInbox, ".MSG"))
            << "a notice went into the other mailbox";
        EXPECT_EQ(c.Kept, filesIn(home + "/INBOX.mine", ".MSG").size());
        EXPECT_EQ(2 + c.Kept, mailbox("QuotaNoMsgs")); // the message and a notice written
    }
}

// Deliveries to a mailbox near its limit from several processes at once,
// each charged before its message is put, while refusals count the folder
// again (as the receiver's check at RCPT does, and the deliveries' own
// refusals): no count takes back a charge in flight, so the folder takes no
// more than the fit rule lets it (the limit, and 5 KB past it for the last).
TEST_F(QuotaTest, ConcurrentDeliveriesNearTheLimitStayWithinIt) {
    const std::string inbox = mailboxDir() + "/INBOX";
    ASSERT_TRUE(MvMakeDirs(inbox.c_str(), 0700));
    setMailbox("QuotaLimit", 200);
    std::atomic<bool> done{false};
    std::thread refusals([&] {
        while (!done)
            QtaCountBeforeRefusal(server_, "", "alice");
    });
    std::vector<std::unique_ptr<QuotaPeer>> peers;
    for (int i = 0; i < 10; ++i)
        peers.push_back(std::make_unique<QuotaPeer>(
            std::vector<std::string>{"deliver", "alice", inbox, "20", "3000"}));
    for (auto& peer : peers)
        EXPECT_EQ(0, peer->wait());
    done = true;
    refusals.join();
    const size_t kept = filesIn(inbox, ".MSG").size();
    EXPECT_LE(kept * 3, 205u) << "past the limit";
    EXPECT_GE(kept * 3, 198u) << "refused below the limit";
    // Nothing in flight is left: a count from the folder agrees.
    EXPECT_EQ(mailbox("QuotaMsgSize"), kept * 3);
    EXPECT_EQ(mailbox("QuotaNoMsgs"), kept);
}

// A charge in flight whose process is killed: counted with the folder while
// the process lives, then for nothing unless its message was put, so a dead
// process's charge never refuses mail, and a message it put stays counted.
TEST_F(QuotaTest, AKilledChargersChargeCountsOnlyIfItsMessageWasPut) {
    const std::string inbox = mailboxDir() + "/INBOX";
    ASSERT_TRUE(MvMakeDirs(inbox.c_str(), 0700));
    setMailbox("QuotaLimit", 10);
    for (bool put : {false, true}) {
        SCOPED_TRACE(put ? "put before the kill" : "killed before the put");
        QuotaPeer charger({"charge", "alice", "8000"});
        ASSERT_EQ("charged", charger.readLine());
        EXPECT_TRUE(QtaCountBeforeRefusal(server_, "", "alice"));
        EXPECT_EQ(mailbox("QuotaMsgSize"), 8u) << "the charge in flight taken back";
        EXPECT_FALSE(QtaCheck(server_, "", "alice", 8000));
        if (put)
            mvtest::writeFile(inbox + "/B0000000001.MSG", std::string(8000, 'm'));
        charger.kill9();
        EXPECT_EQ(QtaCheck(server_, "", "alice", 8000), put ? FALSE : TRUE);
        EXPECT_EQ(mailbox("QuotaMsgSize"), put ? 8u : 0u);
        unlink((inbox + "/B0000000001.MSG").c_str());
        setMailbox("QuotaMsgSize", 0);
        setMailbox("QuotaNoMsgs", 0);
    }
}

// Counts from the folder round each message as its charge and its removal
// do: removals after a count leave it where the folder is.
TEST_F(QuotaTest, RemovalsAfterACountFromTheFolderLeaveItAtTheFolder) {
    const std::string inbox = mailboxDir() + "/INBOX";
    ASSERT_TRUE(MvMakeDirs(inbox.c_str(), 0700));
    for (int i = 0; i < 40; ++i)
        mvtest::writeFile(inbox + "/B" + std::to_string(1000000000 + i) + ".MSG",
                          std::string(500, 'm'));
    setMailbox("QuotaLimit", 30);
    setMailbox("QuotaMsgSize", 100); // disagrees with the folder: counted from it
    ASSERT_TRUE(QtaCountBeforeRefusal(server_, "", "alice"));
    EXPECT_EQ(mailbox("QuotaMsgSize"), 40u);
    EXPECT_EQ(mailbox("QuotaNoMsgs"), 40u);
    std::vector<std::string> names = filesIn(inbox, ".MSG");
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(unlink(names[i].c_str()), 0);
        ASSERT_TRUE(QtaUpdate(server_, "", "alice", -500, -1));
    }
    EXPECT_EQ(mailbox("QuotaMsgSize"), 10u);
    EXPECT_EQ(mailbox("QuotaNoMsgs"), 10u);
    EXPECT_EQ(mailbox("QuotaTotSize"), 10u);
}

// Messages being removed are held in flight until given back: a count of the
// folder between the removal and the give-back does not take them off twice.
TEST_F(QuotaTest, ACountBetweenARemovalAndItsGiveBackTakesItOffOnce) {
    const std::string inbox = mailboxDir() + "/INBOX";
    ASSERT_TRUE(MvMakeDirs(inbox.c_str(), 0700));
    for (int i = 0; i < 4; ++i)
        mvtest::writeFile(inbox + "/B" + std::to_string(1000000000 + i) + ".MSG",
                          std::string(2048, 'm'));
    setMailbox("QuotaLimit", 6);
    setMailbox("QuotaMsgSize", 8);
    setMailbox("QuotaNoMsgs", 4);
    QtaInFlight* removing = QtaRemovalInFlight(server_, "", "alice", 2 * 2048, 2);
    ASSERT_NE(removing, nullptr);
    std::vector<std::string> names = filesIn(inbox, ".MSG");
    unlink(names[0].c_str());
    unlink(names[1].c_str());
    setMailbox("QuotaMsgSize", 9); // differs from the count refused on: counted again
    EXPECT_TRUE(QtaCountBeforeRefusal(server_, "", "alice"));
    EXPECT_EQ(mailbox("QuotaMsgSize"), 8u);
    ASSERT_TRUE(QtaUpdate(server_, "", "alice", -2 * 2048, -2));
    QtaSettle(removing);
    EXPECT_EQ(mailbox("QuotaMsgSize"), 4u);
    EXPECT_EQ(mailbox("QuotaNoMsgs"), 2u);
}

// A refusal reads the counts and changes nothing that needs a commit or a
// sync unless it counted from the folder: a sender flooding a full mailbox
// costs the disk nothing.
TEST_F(QuotaTest, ARefusalWritesNothingUnlessItCounted) {
    const std::string inbox = mailboxDir() + "/INBOX";
    ASSERT_TRUE(MvMakeDirs(inbox.c_str(), 0700));
    for (int i = 0; i < 6; ++i)
        mvtest::writeFile(inbox + "/B" + std::to_string(1000000000 + i) + ".MSG",
                          std::string(2048, 'm'));
    setMailbox("QuotaLimit", 10);
    setMailbox("QuotaMsgSize", 14);
    EXPECT_FALSE(QtaCheck(server_, "", "alice", 1024)); // counted once, and stored
    EXPECT_EQ(mailbox("QuotaMsgSize"), 12u);
    auto token = [] {
        MvRegChangeToken t{};
        EXPECT_EQ(ERROR_SUCCESS, MvRegQueryChangeToken(HKEY_LOCAL_MACHINE, &t));
        return t;
    };
    const MvRegChangeToken before = token();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(QtaCheck(server_, "", "alice", 1024));
        EXPECT_FALSE(QtaCountBeforeRefusal(server_, "", "alice"));
        DWORD accepted = 0;
        ASSERT_TRUE(QtaIncrement(server_, "", "alice", 1024, 1, &accepted, nullptr));
        EXPECT_EQ(accepted, 0u);
    }
    const MvRegChangeToken after = token();
    EXPECT_TRUE(MvRegSameChangeToken(&before, &after)) << "a refusal wrote";
    // The folder changed: the next refusal counts it and stores the count.
    unlink(filesIn(inbox, ".MSG")[0].c_str());
    EXPECT_FALSE(QtaCheck(server_, "", "alice", 8 * 1024));
    EXPECT_EQ(mailbox("QuotaMsgSize"), 10u);
}

TEST_F(QuotaTest, ProcessesShareTheCountersExactly) {
    std::vector<std::unique_ptr<QuotaPeer>> peers;
    for (int i = 0; i < 8; ++i)
        peers.push_back(
            std::make_unique<QuotaPeer>(std::vector<std::string>{"increment", "alice", "50"}));
    for (auto& peer : peers)
        EXPECT_EQ(0, peer->wait());
    EXPECT_EQ(400u, mailbox("QuotaMsgSize"));
    EXPECT_EQ(400u, mailbox("QuotaNoMsgs"));
}

TEST_F(QuotaTest, ALevelSetWhileAnUpdateWaitsIsKept) {
    // The update reads the levels before the mutex, then waits for it; what
    // it writes back must leave a level changed meanwhile alone.
    QuotaPeer holder({"hold"});
    ASSERT_EQ("held", holder.readLine());
    std::thread update([this] { EXPECT_TRUE(QtaUpdate(server_, "", "alice", 2048, 2)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    setMailbox("QuotaLimit", 77);
    holder.kill9();
    update.join();
    EXPECT_EQ(77u, mailbox("QuotaLimit"));
    EXPECT_EQ(2u, mailbox("QuotaNoMsgs"));
    EXPECT_EQ(2u, mailbox("QuotaMsgSize"));
}

TEST_F(QuotaTest, AKilledHolderDoesNotBlockTheNextCaller) {
    QuotaPeer holder({"hold"});
    ASSERT_EQ("held", holder.readLine());
    holder.kill9();
    DWORD accepted = 0;
    ASSERT_TRUE(QtaIncrement(server_, "", "alice", 1024, 1, &accepted, nullptr));
    EXPECT_EQ(1u, mailbox("QuotaNoMsgs"));
}

} // namespace
