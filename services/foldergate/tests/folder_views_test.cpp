// In process: several views of one folder, the updates between them and their flag lists.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "services/foldergate/selected_folder.h"

namespace {

using namespace foldergate;

class Views : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        dir_ = root_->path() + "/INBOX";
        ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
        for (const char* name : {"B0000000001.MSG", "B0000000002.MSG", "B0000000003.MSG"})
            seed(name);
        dirFd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DWORD error = 0;
        folder_ = AcquireFolderIndex(dirFd_, dir_, true, &error, nullptr);
        ASSERT_NE(nullptr, folder_) << error;
    }
    void TearDown() override {
        for (auto& view : views_) {
            {
                std::lock_guard<std::mutex> guard(UpdatesLock);
                auto& list = folder_->Views;
                list.erase(std::remove(list.begin(), list.end(), view.get()), list.end());
            }
            delete view->Session;
        }
        views_.clear();
        ReleaseFolderIndex(folder_);
        close(dirFd_);
        root_.reset();
    }
    void seed(const std::string& name) {
        mvtest::writeFile(dir_ + "/" + name, "Subject: x\r\n\r\nx\r\n");
    }
    // A session that selected the folder read-write: scanned, told, listed.
    FolderView* select() {
        auto view = std::make_unique<FolderView>();
        view->Session = new ImapSession;
        view->Session->View = view.get();
        view->Folder = folder_;
        view->Name.LockPath = dir_;
        ScanMode mode;
        mode.ClaimRecent = true;
        DWORD error = 0;
        EXPECT_EQ(DirStep::Done, ScanFolder(folder_, dir_, view.get(), mode, &error));
        view->Told = IndexMessageCount(folder_);
        {
            std::lock_guard<std::mutex> guard(UpdatesLock);
            folder_->Views.push_back(view.get());
        }
        views_.push_back(std::move(view));
        return views_.back().get();
    }
    // What a delivery writes for a view.
    std::string deliver(FolderView* view, bool expungeAllowed) {
        ClearResponse(view->Session->Response);
        DeliverPendingUpdates(view->Session, expungeAllowed);
        return view->Session->Response.Text;
    }
    // A NOOP's rescan by a view.
    std::string rescan(FolderView* view) {
        ClearResponse(view->Session->Response);
        DWORD error = 0;
        EXPECT_EQ(DirStep::Done, ReportExistsRecent(view->Session, &error));
        return view->Session->Response.Text;
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::string dir_;
    int dirFd_ = -1;
    OpenFolder* folder_ = nullptr;
    std::vector<std::unique_ptr<FolderView>> views_;
};

TEST_F(Views, FlagChangesReachTheOthersWithTheirOwnRecentAndKeywords) {
    FolderView* a = select();
    FolderView* b = select();
    std::strcpy(folder_->Keywords, "$Forwarded");
    std::strcpy(folder_->Keywords + kKeywordSlotSize, "two words");
    FolderIndexEntry* third = EntryBySequence(IndexHeader(folder_), 3);
    third->Flags |= kFlagSeen | kFlagAnswered;
    third->Keywords[0] = 0x03;
    QueueFlagsUpdate(folder_, b, third->Uid);
    QueueFlagsUpdate(folder_, b, third->Uid); // coalesces
    QueueFlagsUpdate(folder_, a, third->Uid);
    EXPECT_EQ(1u, a->Pending.size());
    // a claimed the three as recent; b saw none of them as new.
    // A name that is no atom cannot stand in a flag list: it is left out.
    EXPECT_EQ("* 3 FETCH (FLAGS (\\Answered \\Seen \\Recent $Forwarded))\r\n", deliver(a, true));
    EXPECT_EQ("* 3 FETCH (FLAGS (\\Answered \\Seen $Forwarded))\r\n", deliver(b, true));
    EXPECT_EQ("", deliver(b, true));
}

TEST_F(Views, ExpungesWaitOnASnapshotWhileNumbersMustHold) {
    FolderView* a = select();
    FolderView* b = select();
    ASSERT_EQ(0, unlink((dir_ + "/B0000000002.MSG").c_str()));
    EXPECT_EQ("* 2 EXPUNGE\r\n* 2 EXISTS\r\n* 2 RECENT\r\n", rescan(a));
    FolderIndexEntry* last = EntryBySequence(IndexHeader(folder_), 2);
    last->Flags |= kFlagFlagged;
    QueueFlagsUpdate(folder_, a, last->Uid);
    // A FETCH keeps b's numbering: the snapshot still holds the message.
    EXPECT_EQ("", deliver(b, false));
    EXPECT_EQ(3, CurrentHeader(b)->MessageCount);
    EXPECT_EQ(3, b->Told);
    // The next command may see it: the flag update follows the new numbers.
    EXPECT_EQ("* 2 EXPUNGE\r\n* 2 FETCH (FLAGS (\\Flagged))\r\n", deliver(b, true));
    EXPECT_EQ(IndexHeader(folder_), CurrentHeader(b));
    EXPECT_EQ(2, b->Told);
}

TEST_F(Views, QueuesStayWithinTheFolderAndRecentGoesToTheFirstScanner) {
    FolderView* a = select();
    FolderView* b = select();
    FolderView* c = select();
    for (int i = 4; i <= 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "B%010d.MSG", i);
        seed(name);
        rescan(a);
    }
    // Thirty-seven additions: one EXISTS each for the others, coalesced.
    ASSERT_EQ(1u, b->Pending.size());
    EXPECT_EQ("* 40 EXISTS\r\n* 0 RECENT\r\n", deliver(b, true));
    EXPECT_EQ("* 40 EXISTS\r\n* 0 RECENT\r\n* 40 EXISTS\r\n* 0 RECENT\r\n", rescan(c));
    EXPECT_EQ(40, RecentCount(a));
    for (int32_t n = 1; n <= 40; ++n)
        EXPECT_EQ(0, EntryBySequence(IndexHeader(folder_), n)->Flags & kFlagRecent);
}

// An idle session's queue under messages coming and going: the removal of
// one it was never told of cancels against the EXISTS that announced it,
// later EXPUNGE numbers follow, and what it is finally told matches the index.
TEST_F(Views, UntoldRemovalsCancelAgainstTheirExistsAndNumbersHold) {
    FolderView* a = select();
    FolderView* b = select();
    auto name = [](int i) {
        char text[32];
        std::snprintf(text, sizeof text, "B%010d.MSG", i);
        return std::string(text);
    };
    // Added and removed again, a hundred times over: nothing for b to learn.
    for (int i = 0; i < 100; ++i) {
        seed(name(100 + i));
        rescan(a);
        ASSERT_EQ(0, unlink((dir_ + "/" + name(100 + i)).c_str()));
        rescan(a);
        ASSERT_LE(b->Pending.size(), 1u);
    }
    EXPECT_EQ("", deliver(b, true));
    EXPECT_EQ(3, b->Told);

    // b knows 1..3. Two arrive (4, 5), a known one goes (2), then one of the
    // new ones (now 4): b learns one removal and one arrival, in its numbers.
    seed(name(4));
    seed(name(5));
    rescan(a);
    ASSERT_EQ(0, unlink((dir_ + "/B0000000002.MSG").c_str()));
    rescan(a);
    FolderIndexEntry* fifth = EntryBySequence(IndexHeader(folder_), 4);
    fifth->Flags |= kFlagSeen;
    QueueFlagsUpdate(folder_, a, fifth->Uid);
    ASSERT_EQ(0, unlink((dir_ + "/" + name(4)).c_str()));
    rescan(a);
    ASSERT_EQ(3u, b->Pending.size());
    // A FETCH keeps b's numbering, so its snapshot must lose the untold one too.
    EXPECT_EQ("* 4 EXISTS\r\n* 0 RECENT\r\n", deliver(b, false));
    EXPECT_EQ("* 2 EXPUNGE\r\n* 3 FETCH (FLAGS (\\Seen))\r\n", deliver(b, true));
    EXPECT_EQ(3, b->Told);
    EXPECT_EQ(IndexMessageCount(folder_), b->Told);
    EXPECT_EQ(name(5), EntryBySequence(IndexHeader(folder_), 3)->FileName);
}

} // namespace
