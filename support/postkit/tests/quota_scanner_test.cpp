// The quota and expiry scanner: one pass over a small tree, its pauses, and its stop.
#include "support/postkit/tests/quota_fixture.h"

#include "platform/root.h"
#include "testkit/other_user.h"

#include <chrono>
#include <ctime>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Runs QtaScanner on a second thread against a small tree, waits until the registry shows how far
// it has come, stops it and then checks files, counters and logs. A test prepares its tree and
// sets the first pause before start(), polls with waitFor(), and calls stop() before it reads
// result_. The scanner and the test share server_ and the registry, so the polling getters accept
// a value that is not there yet. Two plain tests beside these check the pause calculation and the
// date text without a scanner.
class QuotaScannerTest : public QuotaTest {
  protected:
    void TearDown() override {
        postkit::quota::setFirstPauseForTests(0);
        QuotaTest::TearDown();
    }

    // Runs the scanner on a thread until stopped.
    void start() {
        // A member and not a local, because the thread uses its c_str() after start() has
        // returned.
        incoming_ = root_->path() + "/SPOOL/incoming";
        scanner_ = std::thread([this] { result_ = QtaScanner(server_, incoming_.c_str()); });
    }
    // Stops it; how long QtaScanner took to return.
    // A stop ends the scanner at once: a ceiling for a loaded machine, far
    // below the pause it cuts short.
    static constexpr std::chrono::seconds kStopCeiling{60};
    Clock::duration stop() {
        auto begin = Clock::now();
        QtaScanTerminate();
        // The join comes before the second clock reading, so the time covers the scanner's whole
        // way out. It also makes result_ ready to read on this thread.
        scanner_.join();
        return Clock::now() - begin;
    }
    // Waits (at most 60 s) until the condition holds.
    template <class Condition> bool waitFor(Condition condition) {
        auto deadline = Clock::now() + std::chrono::seconds(60);
        // The condition is tried before the deadline, so one that already holds returns without a
        // sleep. It runs again each round and must be harmless to repeat.
        while (!condition()) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    DWORD serverValue(const char* name) {
        DWORD value = 0, size = sizeof value;
        // A failed read gives 0 and records no failure, since a test polls for values the scanner
        // has yet to write. A 0 therefore means either absent or stored as 0.
        return GetMailServerProperty(server_, nullptr, name, &value, &size, nullptr) ? value : 0;
    }
    DWORD domainValue(const char* name) {
        DomainHandle* handle = OpenDomain(server_, "");
        DWORD value = 0, size = sizeof value;
        if (handle != nullptr) {
            GetDomainProperty(handle, name, &value, &size, nullptr);
            CloseDomain(handle);
        }
        return value;
    }
    void setLogging(const char* name, DWORD value) {
        ASSERT_TRUE(SetMailServerLoggingProperty(server_, REG_DWORD, name, &value, sizeof value));
    }
    static void age(const std::string& path, const std::string& when) {
        // touch accepts relative dates such as "40 days ago", so the ages hold whenever the test
        // runs.
        ASSERT_EQ(0, mvtest::runProgram({"/usr/bin/touch", "-d", when, path})) << path;
    }
    static void file(const std::string& path, const std::string& text, const std::string& when) {
        // Written first and aged second, as writing sets the modification time to now.
        mvtest::writeFile(path, text);
        age(path, when);
    }
    static bool exists(const std::string& path) {
        struct stat st {};
        // lstat looks at the link itself, so a link counts as present whatever became of its
        // target.
        return lstat(path.c_str(), &st) == 0;
    }

    std::string incoming_;
    std::thread scanner_;
    // Starts at a value other than the expected 0, so a result that was never stored fails the
    // check.
    DWORD result_ = 99;
};

TEST(QuotaScannerPause, SpreadsAPassOverADay) {
    struct Case {
        // A day has 86400000 ms: 1000 mailboxes give 86400 each, and 144 give exactly the ceiling
        // of 600000. Ten would give 8640000 and are cut to the ceiling, 200000 would give 432 and
        // are raised to 1000, and 0 gives the ceiling with no division.
        uint64_t Mailboxes;
        DWORD Pause;
    } cases[] = {{0, 600000}, {10, 600000}, {144, 600000}, {1000, 86400}, {200000, 1000}};
    for (const Case& c : cases)
        EXPECT_EQ(c.Pause, postkit::quota::nextPause(c.Mailboxes)) << c.Mailboxes;
}

TEST_F(QuotaScannerTest, APassExpiresCountsAndCleansUp) {
    setServer("ExpiryEnabled", 1);
    // Messages of 40 days are past this life and one of 5 days is not. The domain defaults of
    // 0xFFFFFFFF below leave the server's 30 and 60 days in force.
    setServer("ExpiryMsgLife", 30);
    setServer("ExpiryMbxLife", 60);
    setDomainDefault("DomainDefaultMsgLife", 0xFFFFFFFF);
    setDomainDefault("DomainDefaultMbxLife", 0xFFFFFFFF);
    setLogging("ErrorLogLifeTime", 7);
    setLogging("ExpiryLogLifeTime", 7); // a second kind lists the folder again
    setLogging("ExpiryMailbox", LOG_DEST_FILE);
    setLogging("ExpiryMailboxSum", LOG_DEST_FILE);
    setLogging("MbxDel", LOG_DEST_FILE);

    // alice: old and young messages, a subfolder, links out of the mailbox.
    const std::string inbox = mailboxDir() + "/INBOX";
    const std::string outside = root_->path() + "/outside";
    ASSERT_TRUE(MvMakeDirs((inbox + "/Sent").c_str(), 0700));
    ASSERT_TRUE(MvMakeDirs(outside.c_str(), 0700));
    file(inbox + "/B0000000001.MSG", std::string(3000, 'a'), "40 days ago");
    file(inbox + "/B0000000001.stc", "cache", "40 days ago");
    file(inbox + "/B0000000002.MSG", std::string(1500, 'b'), "5 days ago");
    // The lower-case extension and the subfolder check that the pass matches any case and goes
    // below INBOX.
    file(inbox + "/Sent/B0000000003.msg", "sent", "40 days ago");
    file(inbox + "/Sent/B0000000003.stc", "cache", "40 days ago");
    file(outside + "/B0000000009.MSG", "not hers", "40 days ago");
    // One link to a folder and one to a file. The target is 40 days old, so a pass that followed
    // either would delete it or count it.
    ASSERT_EQ(0, symlink(outside.c_str(), (inbox + "/old").c_str()));
    ASSERT_EQ(0, symlink((outside + "/B0000000009.MSG").c_str(), (inbox + "/x.msg").c_str()));
    // bob: tagged for deletion; carol: never used since her creation 100 days ago.
    ASSERT_TRUE(CreateMailbox(server_, "bob", 0, ""));
    // bob was created just now, so only the tag can remove him, not his age.
    ASSERT_TRUE(SetOldMailboxStatus(server_, "", "bob", "Deleted", 1));
    ASSERT_TRUE(CreateMailbox(server_, "carol", 0, ""));
    setMailbox("MbxCreationDate", static_cast<DWORD>(time(nullptr) - 100 * 86400), "carol");
    // Daily logs: an old ERR file and its roll-over go; a young one, a future one,
    // another kind and a link stay.
    const std::string logs = root_->path() + "/LOGS";
    ASSERT_TRUE(MvMakeDirs(logs.c_str(), 0700));
    file(logs + "/ERR20000101.LOG", "old", "8 days ago");
    // Lower case and a "-1" suffix: a roll-over must be recognised as the same kind of log.
    file(logs + "/err20000101-1.log", "old roll-over", "8 days ago");
    file(logs + "/ERR20000102.LOG", "young", "6 days ago");
    file(logs + "/ERR20990101.LOG", "ahead", "next year");
    // No life is set for this kind, so it stays although it is as old as the ERR file that goes.
    file(logs + "/OPR20000101.LOG", "other kind", "8 days ago");
    file(logs + "/EXP20000101.LOG", "old expiry", "8 days ago");
    file(outside + "/target.LOG", "linked", "8 days ago");
    ASSERT_EQ(0, symlink((outside + "/target.LOG").c_str(), (logs + "/ERRlink.LOG").c_str()));

    postkit::quota::setFirstPauseForTests(1);
    start();
    // The test takes this value as the end of the pass. The file checks wait until stop() has
    // joined the thread, so nothing changes under them.
    ASSERT_TRUE(waitFor([&] { return serverValue("Updated") == 2; }));
    EXPECT_LT(stop(), kStopCeiling);
    EXPECT_EQ(0u, result_);

    EXPECT_FALSE(exists(inbox + "/B0000000001.MSG"));
    EXPECT_FALSE(exists(inbox + "/B0000000001.stc"));
    EXPECT_TRUE(exists(inbox + "/B0000000002.MSG"));
    EXPECT_FALSE(exists(inbox + "/Sent/B0000000003.msg"));
    EXPECT_FALSE(exists(inbox + "/Sent/B0000000003.stc"));
    EXPECT_TRUE(exists(inbox + "/old"));
    EXPECT_TRUE(exists(inbox + "/x.msg"));
    EXPECT_TRUE(exists(outside + "/B0000000009.MSG"));
    // True counts, with no NbInstances stored.
    EXPECT_EQ(1u, mailbox("QuotaNoMsgs"));
    // Only the 1500-byte message is left, and it rounds up to 2 KB.
    EXPECT_EQ(2u, mailbox("QuotaMsgSize"));
    EXPECT_EQ(1u, mailbox("QuotaScan"));
    MailboxHandle* gone = OpenMailbox(server_, "bob", "");
    EXPECT_EQ(nullptr, gone);
    gone = OpenMailbox(server_, "carol", "");
    EXPECT_EQ(nullptr, gone);
    // Totals of the domain and the site: alice alone.
    EXPECT_EQ(1u, domainValue("QuotaNoMsgs"));
    EXPECT_EQ(2u, domainValue("QuotaMsgSize"));
    EXPECT_EQ(1u, serverValue("QuotaSiteNoMsgs"));
    EXPECT_NE(0u, serverValue("QuotaSiteLastChecked"));

    EXPECT_FALSE(exists(logs + "/ERR20000101.LOG"));
    EXPECT_FALSE(exists(logs + "/err20000101-1.log"));
    EXPECT_TRUE(exists(logs + "/ERR20000102.LOG"));
    EXPECT_TRUE(exists(logs + "/ERR20990101.LOG"));
    EXPECT_TRUE(exists(logs + "/OPR20000101.LOG"));
    EXPECT_FALSE(exists(logs + "/EXP20000101.LOG"));
    EXPECT_TRUE(exists(logs + "/ERRlink.LOG"));
    EXPECT_TRUE(exists(outside + "/target.LOG"));

    // Read by prefix, so the test need not know the date in the new file's name.
    const std::string expiry = mvtest::readFilesStartingWith(logs, "EXP");
    EXPECT_NE(expiry.find("Expiry: Messages expired in Mailbox " + inbox + "/"), std::string::npos)
        << expiry;
    // The log totals 3000 + 4 bytes as 3Kb; rounding each message up, as the quota counters do,
    // would give 3 + 1 = 4.
    EXPECT_NE(expiry.find("Expiry: Deleted 2 messages (3Kb) in Mailbox " + mailboxDir() + "/"),
              std::string::npos)
        << expiry;
    EXPECT_NE(expiry.find("INBOX/Sent/B0000000003.msg      0Kb"), std::string::npos) << expiry;
    EXPECT_NE(expiry.find("(Tagged Deletion) Mailbox : " + mailboxDir("bob")), std::string::npos)
        << expiry;
    EXPECT_NE(expiry.find("MAILBOX DELETED (EXPIRY) Creation: ("), std::string::npos) << expiry;
    EXPECT_NE(expiry.find("Last access: (none)  Mailbox: " + mailboxDir("carol")),
              std::string::npos)
        << expiry;
}

// alice owns her folder and has swapped her INBOX for a link to bob's: the
// pass counts nothing of bob's as hers.
TEST_F(QuotaScannerTest, ASwappedInboxIsNeverCounted) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(CreateMailbox(server_, "bob", 0, ""));
    const std::string bobInbox = mailboxDir("bob") + "/INBOX";
    ASSERT_TRUE(MvMakeDirs(bobInbox.c_str(), 0700));
    mvtest::writeFile(bobInbox + "/B0000000001.MSG", std::string(3000, 'b'));
    ASSERT_TRUE(mvtest::giveFolderToOtherUser(mailboxDir()));
    ASSERT_TRUE(MvMakeDirs((mailboxDir() + "/INBOX").c_str(), 0700));
    ASSERT_TRUE(mvtest::swapForLink(mailboxDir(), "INBOX", bobInbox));
    // A false count planted beforehand: the 0 expected below then shows that the pass counted her
    // mailbox and did not merely leave it alone.
    setMailbox("QuotaNoMsgs", 7);

    postkit::quota::setFirstPauseForTests(1);
    start();
    ASSERT_TRUE(waitFor([&] { return serverValue("Updated") == 2; }));
    stop();
    EXPECT_EQ(0u, mailbox("QuotaNoMsgs"));
    EXPECT_EQ(0u, mailbox("QuotaMsgSize"));
    EXPECT_EQ(1u, mailbox("QuotaNoMsgs", "bob"));
    // Her 0 and bob's 1; following the link would count his message twice and give 2.
    EXPECT_EQ(1u, domainValue("QuotaNoMsgs"));
}

TEST_F(QuotaScannerTest, AStopInAPauseEndsAtOnceWithoutTotals) {
    // A second mailbox keeps the pass unfinished when the first pause begins.
    ASSERT_TRUE(CreateMailbox(server_, "bob", 0, ""));
    postkit::quota::setFirstPauseForTests(600000);
    start();
    // The first mailbox is scanned, then its pause begins.
    ASSERT_TRUE(
        waitFor([&] { return mailbox("QuotaScan", "bob") == 1 || mailbox("QuotaScan") == 1; }));
    // The pause is 600000 ms, ten minutes, so a scanner that slept it out would overrun the 60 s
    // ceiling.
    EXPECT_LT(stop(), kStopCeiling);
    EXPECT_EQ(0u, result_);
    // Still 0 because the pass was cut short, and totals are stored only for a whole one.
    EXPECT_EQ(0u, serverValue("Updated"));
    EXPECT_EQ(0u, serverValue("QuotaSiteLastChecked"));
    EXPECT_EQ(0u, domainValue("QuotaLastChecked"));
}

TEST(QuotaScannerText, DatesUseEnglishNamesInTwentyFourCharacters) {
    std::string text = postkit::quota::timeText(117000000); // 1973-09-16 in any zone
    EXPECT_EQ(24u, text.size()) << text;
    // The moment is 04:00 UTC on the 16th, and "Sep 1" matches a local date of the 15th or the
    // 16th.
    EXPECT_NE(text.find("Sep 1"), std::string::npos) << text;
    // The year fills offsets 20 to 23 and ends the text, so a trailing newline would fail here.
    EXPECT_EQ("1973", text.substr(20));
}

} // namespace
