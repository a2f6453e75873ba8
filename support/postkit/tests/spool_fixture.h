// spool_fixture.h - a private root with a spool folder, the LastMsgId counter and helper processes.
#ifndef MERVANE_POSTKIT_SPOOL_FIXTURE_H
#define MERVANE_POSTKIT_SPOOL_FIXTURE_H

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/testkit/testkit.h"
#include "postkit_spool.h"

extern char** environ;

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
        LONG rc = RegQueryValueEx(key, "LastMsgId", nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS ? static_cast<long long>(value) : -1;
    }
    static void setLastMsgId(DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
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
class Peer {
  public:
    explicit Peer(const std::vector<std::string>& args) {
        std::string program = mvtest::buildDir() + "/tests/postkit_spool_peer";
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The next line of output ("" at the end or after 20 s).
    std::string readLine() {
        std::string line;
        char c;
        while (true) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0 || read(out_, &c, 1) != 1 || c == '\n')
                return line;
            line += c;
        }
    }
    // Waits for the end; the exit status, or -1.
    int wait() {
        int status = 0;
        pid_t pid = pid_;
        pid_ = -1;
        if (waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill9() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// The recipient file's Message-ID and recipients, in file order.
inline std::vector<std::string> readRecipients(const std::string& path,
                                               std::string* messageId = nullptr) {
    std::vector<std::string> out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    MessageInfo message{};
    message.Size = MESSAGE_INFO_SIZE;
    EXPECT_TRUE(RcpReadMessageInfo(fd, &message));
    if (messageId != nullptr)
        *messageId = message.MessageId;
    RcpFreeMessageInfo(&message);
    RecipientInfo rcpt{};
    rcpt.Size = RECIPIENT_INFO_SIZE;
    while (RcpReadRecipientInfo(fd, &rcpt)) {
        out.push_back(rcpt.Recipient);
        RcpFreeRecipientInfo(&rcpt);
    }
    close(fd);
    return out;
}

#endif
