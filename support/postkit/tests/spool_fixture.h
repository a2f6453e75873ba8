// spool_fixture.h - a private root with a spool folder, the LastMsgId counter and helper processes.
#ifndef MERVANE_POSTKIT_SPOOL_FIXTURE_H
#define MERVANE_POSTKIT_SPOOL_FIXTURE_H

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "testkit/child_process.h"
#include "testkit/testkit.h"
#include "postkit_spool.h"

// Gives each test a fresh temporary root with an empty spool folder, and lets it seed and read the
// LastMsgId registry value and list the folder's files. SetUp fills root_ and spool_, which the
// other members and the tests then share; TearDown closes the registry hives before it destroys
// the root.
class SpoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        spool_ = root_->path() + "/SPOOL";
        ASSERT_EQ(mkdir(spool_.c_str(), 0700), 0);
    }
    void TearDown() override {
        MvRegCloseHives();
        root_.reset();
    }

    // LastMsgId, or -1 when missing.
    static long long lastMsgId() {
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, MV_PRODUCT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return -1;
        DWORD value = 0;
        DWORD size = sizeof value;
        // The type is not asked for, so a value of another type that fits in four bytes still
        // comes back as a number.
        LONG rc = RegQueryValueEx(key, "LastMsgId", nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        // Widening keeps the whole DWORD range apart from -1: 0xFFFFFFFF reads as 4294967295.
        return rc == ERROR_SUCCESS ? static_cast<long long>(value) : -1;
    }
    static void setLastMsgId(DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        // A failed ASSERT returns from this helper only; the calling test runs on.
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, MV_PRODUCT_KEY, 0, nullptr, 0,
                                                KEY_ALL_ACCESS, nullptr, &key, nullptr));
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueEx(key, "LastMsgId", 0, type, static_cast<const BYTE*>(data), size));
        RegCloseKey(key);
    }
    static void setLastMsgId(DWORD value) { setLastMsgId(REG_DWORD, &value, sizeof value); }

    // The names in the spool folder.
    std::set<std::string> spoolFiles() const {
        std::set<std::string> names;
        // A folder that cannot be opened gives an empty set, just like an empty one. Names
        // starting with a dot are skipped, which drops "." and "..".
        if (DIR* dir = opendir(spool_.c_str())) {
            while (dirent* e = readdir(dir))
                if (e->d_name[0] != '.')
                    names.insert(e->d_name);
            closedir(dir);
        }
        return names;
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::string spool_;
};

// A helper process (postkit_spool_peer) with its standard output on a pipe.
class Peer : public mvtest::ChildProcess {
  public:
    explicit Peer(const std::vector<std::string>& args)
        : ChildProcess(mvtest::helperCommand("postkit_spool_peer", args)) {}
};

// The recipient file's Message-ID and recipients, in file order.
inline std::vector<std::string> readRecipients(const std::string& path,
                                               std::string* messageId = nullptr) {
    std::vector<std::string> out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // EXPECT, because ASSERT needs a function returning void.
    EXPECT_GE(fd, 0) << path;
    MessageInfo message{};
    message.Size = MESSAGE_INFO_SIZE;
    // The message record comes first in the file, so it is read before any recipient.
    EXPECT_TRUE(RcpReadMessageInfo(fd, &message));
    if (messageId != nullptr)
        *messageId = message.MessageId;
    RcpFreeMessageInfo(&message);
    RecipientInfo rcpt{};
    rcpt.Size = RECIPIENT_INFO_SIZE;
    // The first failed read ends the loop, so a damaged record looks like the end of the file and
    // yields a shorter list.
    while (RcpReadRecipientInfo(fd, &rcpt)) {
        out.push_back(rcpt.Recipient);
        RcpFreeRecipientInfo(&rcpt);
    }
    close(fd);
    return out;
}

#endif
