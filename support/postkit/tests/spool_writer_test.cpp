// The spool writer: a writer killed at each of its steps leaves no message or
// a whole one, never a published part of one, and the recovery cleans up; a
// batch commits with one folder sync, and so do callers of a group commit.
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <dlfcn.h>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "spool_fixture.h"
#include "spool_peer.h"
#include "support/postkit/spool_internal.h"
#include "testkit/testkit.h"

// Renames fail for want of room on the disk while set: the program's own
// renameat2, in front of the C library's.
static std::atomic<bool> g_noRoomToRename{false};

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to,
                         unsigned int flags) noexcept {
    using Rename = int (*)(int, const char*, int, const char*, unsigned int);
    static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat2"));
    if (g_noRoomToRename || real == nullptr) {
        errno = ENOSPC;
        return -1;
    }
    return real(fromFolder, from, toFolder, to, flags);
}

namespace {

std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(dir);
    }
    return names;
}

// Every file of the folder made a minute older, as if its writer had died
// long ago.
void ageFiles(const std::string& folder, const std::set<std::string>& names) {
    timeval old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    for (const std::string& name : names)
        ASSERT_EQ(0, utimes((folder + "/" + name).c_str(), old)) << name;
}

// True when names hold one message, "<id>.MSG" with "<id>.RCP", both whole.
::testing::AssertionResult wholeMessage(const std::string& folder,
                                        const std::set<std::string>& names) {
    if (names.size() != 2)
        return ::testing::AssertionFailure() << names.size() << " files";
    std::string id = names.begin()->substr(0, 11);
    if (names != std::set<std::string>{id + ".MSG", id + ".RCP"})
        return ::testing::AssertionFailure() << "not a message's pair of files";
    if (mvtest::readFile(folder + "/" + id + ".MSG") != SpoolPeerMessage())
        return ::testing::AssertionFailure() << id << ".MSG is not whole";
    std::string messageId;
    std::vector<std::string> recipients = readRecipients(folder + "/" + id + ".RCP", &messageId);
    if (messageId != id + "@peer.test" || recipients != std::vector<std::string>{"b@peer.test"})
        return ::testing::AssertionFailure() << id << ".RCP is not whole";
    return ::testing::AssertionSuccess();
}

TEST_F(SpoolTest, AWriterKilledAtAnyStepLeavesNoPublishedPartAndRecoveryCleansUp) {
    struct Case {
        SpoolPeerStep step;
        bool kept; // a whole message after the recovery
    } cases[] = {
        {kSpoolPeerBegun, false},
        {kSpoolPeerAppending, false},
        {kSpoolPeerAppended, false},
        {kSpoolPeerRecipientsBegun, false},
        {kSpoolPeerRecipientsPart, false},
        {kSpoolPeerRecipientsWritten, true}, // whole but unpublished: recovery publishes
        {kSpoolPeerHeld, true},
        {kSpoolPeerRenamed, true},
        {kSpoolPeerCommitted, true},
        {kSpoolPeerSyncingAlone, true}, // unanswered, whole: recovery publishes
    };
    static_assert(sizeof cases / sizeof cases[0] == kSpoolPeerSteps);
    for (const Case& c : cases) {
        SCOPED_TRACE("killed at step " + std::to_string(c.step));
        std::string folder = spool_ + "/" + std::to_string(c.step);
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        {
            Peer writer({"write", folder, std::to_string(c.step)});
            ASSERT_EQ(writer.readLine(), "at " + std::to_string(c.step));
            writer.kill9();
        }
        std::set<std::string> left = filesIn(folder);
        bool published = false;
        for (const std::string& name : left)
            published = published || name.find(".RCP") != std::string::npos;
        if (published) {
            EXPECT_TRUE(wholeMessage(folder, left)) << "published before the recovery";
        }

        ageFiles(folder, left);
        std::vector<std::string> notes;
        auto note = [](void* context, const char* path, DWORD) {
            static_cast<std::vector<std::string>*>(context)->push_back(path);
        };
        ASSERT_TRUE(SpoolRecoverFolder(folder.c_str(), 5000, note, &notes)) << GetLastError();
        std::set<std::string> after = filesIn(folder);
        if (c.kept) {
            EXPECT_TRUE(wholeMessage(folder, after));
        } else {
            EXPECT_TRUE(after.empty()) << *after.begin();
        }
        // Only a recipient file cut short is worth a note.
        EXPECT_EQ(notes.size(),
                  c.step == kSpoolPeerRecipientsBegun || c.step == kSpoolPeerRecipientsPart ? 1u
                                                                                            : 0u);
    }
}

std::atomic<int> syncRounds{0};
int countingSync(const char*, int fd) {
    ++syncRounds;
    return fsync(fd) == 0 ? 0 : errno;
}

// A whole message with its recipient file, not committed.
SpoolMessage* writeMessage(const std::string& folder, const char* text, DWORD flags = 0) {
    SpoolMessage* m = SpoolBeginMessage(folder.c_str(), nullptr, ".RCP", flags, 10000);
    EXPECT_NE(m, nullptr);
    EXPECT_TRUE(SpoolAppendMessage(m, text, std::strlen(text)));
    EXPECT_TRUE(SpoolBeginRecipients(m));
    MessageInfo info{};
    info.Size = MESSAGE_INFO_SIZE;
    std::snprintf(info.MessageId, sizeof info.MessageId, "%s", SpoolMessageId(m));
    RecipientInfo recipient{};
    recipient.Size = RECIPIENT_INFO_SIZE;
    std::snprintf(recipient.Recipient, sizeof recipient.Recipient, "b@x.test");
    EXPECT_TRUE(RcpWriteMessageInfo(SpoolRecipientFile(m), &info));
    EXPECT_TRUE(RcpWriteRecipientInfo(SpoolRecipientFile(m), &recipient));
    return m;
}

// The first round of a group's folder sync waits until every caller has
// come (bounded), so that the others gather behind it; failSyncs fails that
// many rounds from the second on.
constexpr int kGroupCallers = 16;
std::atomic<int> arrived{0};
std::atomic<int> failSyncs{0};
int gatheringSync(const char*, int fd) {
    if (syncRounds++ == 0)
        for (int i = 0; i < 5000 && arrived < kGroupCallers; ++i)
            usleep(1000);
    else if (failSyncs > 0 && failSyncs-- > 0)
        return EIO;
    return fsync(fd) == 0 ? 0 : errno;
}

// Two messages commit with one sync of their folder; a held one is published
// by a later commit, and ending it then keeps it; one not committed goes.
TEST_F(SpoolTest, ABatchCommitsWithOneFolderSync) {
    auto write = [&](const char* text) { return writeMessage(spool_, text); };
    syncRounds = 0;
    postkit::setFolderSyncHook(countingSync);
    SpoolMessage* batch[] = {write("one\r\n.\r\n"), write("two\r\n.\r\n")};
    SpoolCommitResult result{};
    EXPECT_TRUE(SpoolCommitMessages(batch, 2, 0, 5000, &result)) << GetLastError();
    EXPECT_EQ(syncRounds.load(), 1);
    EXPECT_EQ(result.Step, 0u);
    EXPECT_EQ(result.LockError, 0u);

    SpoolMessage* held = write("three\r\n.\r\n");
    SpoolMessage* dropped = write("four\r\n.\r\n");
    std::string heldId = SpoolMessageId(held);
    EXPECT_TRUE(SpoolCommitMessages(&held, 1, SPOOL_COMMIT_HOLD, 0, nullptr));
    EXPECT_EQ(0, access(SpoolMessagePath(held, SPOOL_PATH_HELD), F_OK));
    EXPECT_TRUE(SpoolCommitMessages(&held, 1, 0, 5000, nullptr));
    for (SpoolMessage* m : batch)
        SpoolEndMessage(m, TRUE);
    SpoolEndMessage(held, TRUE);
    SpoolEndMessage(dropped, TRUE);
    postkit::setFolderSyncHook(nullptr);

    std::set<std::string> names = spoolFiles();
    EXPECT_EQ(names.size(), 6u);
    EXPECT_EQ(names.count(heldId + ".RCP"), 1u);
    for (const std::string& name : names)
        EXPECT_EQ(name.find(".RCO"), std::string::npos) << name;
    // A commit of nothing is refused.
    EXPECT_FALSE(SpoolCommitMessages(nullptr, 0, 0, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A group syncs the folder for the names of the files its calls made before
// it renames them: the sync sees no published recipient file, and the call
// returns with it published. A held message's names are on disk since its
// hold, so publishing it in a group costs no sync.
std::atomic<int> publishedAtSync{0};
int orderSync(const char* path, int fd) {
    ++syncRounds;
    for (const std::string& name : filesIn(path))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".RCP") == 0)
            ++publishedAtSync;
    return fsync(fd) == 0 ? 0 : errno;
}

TEST_F(SpoolTest, AGroupSyncsTheNamesOfItsFilesBeforeItPublishes) {
    syncRounds = 0;
    publishedAtSync = 0;
    postkit::setFolderSyncHook(orderSync);
    SpoolMessage* m = writeMessage(spool_, "one\r\n.\r\n");
    EXPECT_TRUE(SpoolCommitMessages(&m, 1, SPOOL_COMMIT_GROUP, 5000, nullptr)) << GetLastError();
    EXPECT_EQ(syncRounds.load(), 1);
    EXPECT_EQ(publishedAtSync.load(), 0);
    EXPECT_EQ(0, access(SpoolMessagePath(m, SPOOL_PATH_RECIPIENTS), F_OK));

    SpoolMessage* held = writeMessage(spool_, "two\r\n.\r\n");
    EXPECT_TRUE(SpoolCommitMessages(&held, 1, SPOOL_COMMIT_HOLD | SPOOL_COMMIT_GROUP, 0, nullptr));
    EXPECT_EQ(syncRounds.load(), 2);
    EXPECT_TRUE(SpoolCommitMessages(&held, 1, SPOOL_COMMIT_GROUP, 5000, nullptr));
    EXPECT_EQ(syncRounds.load(), 2);
    EXPECT_EQ(0, access(SpoolMessagePath(held, SPOOL_PATH_RECIPIENTS), F_OK));
    postkit::setFolderSyncHook(nullptr);
    SpoolEndMessage(m, FALSE);
    SpoolEndMessage(held, FALSE);
    EXPECT_EQ(spoolFiles().size(), 4u);
}

// A message committing alone has its folder synced on another thread, beside
// its files: that sync's failure is still its answer, with the error and
// step of the folder, and nothing of it is published.
int failingSync(const char*, int) {
    ++syncRounds;
    return EIO;
}

TEST_F(SpoolTest, ALoneCommitAnswersItsFolderSyncFailure) {
    syncRounds = 0;
    postkit::setFolderSyncHook(failingSync);
    SpoolMessage* m = writeMessage(spool_, "one\r\n.\r\n");
    SpoolCommitResult result{};
    EXPECT_FALSE(SpoolCommitMessages(&m, 1, SPOOL_COMMIT_GROUP, 5000, &result));
    EXPECT_EQ(GetLastError(), Win32FromErrno(EIO));
    EXPECT_EQ(result.Step, SPOOL_STEP_FOLDER);
    EXPECT_EQ(syncRounds.load(), 1);
    EXPECT_NE(0, access(SpoolMessagePath(m, SPOOL_PATH_RECIPIENTS), F_OK));
    postkit::setFolderSyncHook(nullptr);
    SpoolEndMessage(m, FALSE);
    EXPECT_TRUE(spoolFiles().empty());
}

// Callers that commit into one folder while a commit of it runs are
// committed together: far fewer folder syncs than callers, each answered
// with its own outcome. A failed folder sync fails every caller of its
// round, whose messages stay unacknowledged (ending them removes them).
TEST_F(SpoolTest, AGroupCommitSharesOneSyncAndItsFailure) {
    for (int failing : {0, 1}) {
        syncRounds = 0;
        arrived = 0;
        failSyncs = failing;
        postkit::setFolderSyncHook(gatheringSync);
        std::vector<int> answers(kGroupCallers, -1);
        std::vector<DWORD> steps(kGroupCallers, 0);
        std::vector<std::thread> callers;
        for (int c = 0; c < kGroupCallers; ++c)
            callers.emplace_back([&, c] {
                SpoolMessage* m = writeMessage(spool_, "text\r\n.\r\n");
                SpoolCommitResult result{};
                ++arrived;
                answers[c] = SpoolCommitMessages(&m, 1, SPOOL_COMMIT_GROUP, 5000, &result);
                steps[c] = result.Step;
                SpoolEndMessage(m, FALSE);
            });
        for (std::thread& t : callers)
            t.join();
        postkit::setFolderSyncHook(nullptr);
        EXPECT_LT(syncRounds.load(), kGroupCallers / 2) << "callers were not grouped";
        int committed = 0;
        for (int c = 0; c < kGroupCallers; ++c) {
            committed += answers[c];
            EXPECT_EQ(steps[c], answers[c] ? 0u : SPOOL_STEP_FOLDER);
        }
        std::set<std::string> names = spoolFiles();
        // Two files for each message answered TRUE, none for the others.
        EXPECT_EQ(names.size(), static_cast<size_t>(2 * committed));
        if (failing)
            EXPECT_LT(committed, kGroupCallers - 1) << "the failed round took few callers";
        else
            EXPECT_EQ(committed, kGroupCallers);
        for (const std::string& name : names)
            ::unlink((spool_ + "/" + name).c_str());
    }
}

// A whole held message whose publication the disk has no room for stays,
// whole, for the next recovery, which publishes it.
TEST_F(SpoolTest, RecoveryKeepsAWholeMessageItHasNoRoomToPublish) {
    SpoolMessage* held = writeMessage(spool_, "held\r\n.\r\n");
    std::string id = SpoolMessageId(held);
    ASSERT_TRUE(SpoolCommitMessages(&held, 1, SPOOL_COMMIT_HOLD, 0, nullptr));
    SpoolEndMessage(held, FALSE);
    std::vector<DWORD> notes;
    auto note = [](void* context, const char*, DWORD error) {
        static_cast<std::vector<DWORD>*>(context)->push_back(error);
    };
    g_noRoomToRename = true;
    EXPECT_TRUE(SpoolRecoverFolder(spool_.c_str(), 5000, note, &notes));
    g_noRoomToRename = false;
    EXPECT_EQ(notes, std::vector<DWORD>{ERROR_DISK_FULL});
    EXPECT_EQ(spoolFiles(), (std::set<std::string>{id + ".MSG", id + ".RCO"}));
    EXPECT_TRUE(SpoolRecoverFolder(spool_.c_str(), 5000, note, &notes));
    EXPECT_EQ(spoolFiles(), (std::set<std::string>{id + ".MSG", id + ".RCP"}));
}

} // namespace

// Recipient files held under SPOOL_OWN_RECOVERY and SPOOL_OWN_NOTICE (what
// a kill before their publication leaves) are their writer's: another
// program's recovery publishes only the ".RCO" beside them and leaves the
// rest, a message file cut short included; the writer's own start publishes
// a whole notice and a recorded ".RCW", and removes the other ".RCW" and the
// cut notice with their message files.
TEST_F(SpoolTest, AWritersOwnHeldFileIsLeftToItsOwnRecovery) {
    SpoolMessage* own = writeMessage(spool_, "own\r\n.\r\n", SPOOL_OWN_RECOVERY);
    SpoolMessage* recorded = writeMessage(spool_, "recorded\r\n.\r\n", SPOOL_OWN_RECOVERY);
    SpoolMessage* notice = writeMessage(spool_, "notice\r\n.\r\n", SPOOL_OWN_NOTICE);
    SpoolMessage* other = writeMessage(spool_, "other\r\n.\r\n");
    ASSERT_TRUE(own != nullptr && recorded != nullptr && notice != nullptr && other != nullptr);
    std::string ownId = SpoolMessageId(own), otherId = SpoolMessageId(other);
    std::string recordedId = SpoolMessageId(recorded), noticeId = SpoolMessageId(notice);
    EXPECT_EQ(spool_ + "/" + ownId + ".RCW", SpoolMessagePath(own, SPOOL_PATH_HELD));
    EXPECT_EQ(spool_ + "/" + noticeId + ".RCN", SpoolMessagePath(notice, SPOOL_PATH_HELD));
    for (SpoolMessage* m : {own, recorded, notice, other}) {
        ASSERT_TRUE(SpoolCommitMessages(&m, 1, SPOOL_COMMIT_HOLD, 5000, nullptr));
        SpoolEndMessage(m, FALSE);
    }
    // A notice cut while its message file was written: both files named.
    SpoolMessage* cut = SpoolBeginMessage(spool_.c_str(), nullptr, ".RCP", SPOOL_OWN_NOTICE, 10000);
    ASSERT_NE(cut, nullptr);
    std::string cutId = SpoolMessageId(cut);
    ASSERT_TRUE(SpoolAppendMessage(cut, "cu", 2));
    std::set<std::string> left = filesIn(spool_);
    std::set<std::string> held = {ownId + ".MSG",      ownId + ".RCW",      recordedId + ".MSG",
                                  recordedId + ".RCW", noticeId + ".MSG",   noticeId + ".RCN",
                                  cutId + ".MSG",      cutId + ".RCN"};
    std::set<std::string> all = held;
    all.insert({otherId + ".MSG", otherId + ".RCO"});
    EXPECT_EQ(left, all);
    ageFiles(spool_, left);
    ASSERT_TRUE(SpoolRecoverFolder(spool_.c_str(), 5000, nullptr, nullptr));
    held.insert({otherId + ".MSG", otherId + ".RCP"});
    EXPECT_EQ(filesIn(spool_), held);
    auto isRecorded = [](void* context, const char* id) -> BOOL {
        return *static_cast<std::string*>(context) == id;
    };
    ASSERT_TRUE(SpoolRecoverOwnFiles(spool_.c_str(), 5000, isRecorded, nullptr, &recordedId));
    EXPECT_EQ(filesIn(spool_),
              (std::set<std::string>{otherId + ".MSG", otherId + ".RCP", recordedId + ".MSG",
                                     recordedId + ".RCP", noticeId + ".MSG", noticeId + ".RCP"}));
    SpoolEndMessage(cut, TRUE);
}
