// `mvreg --serve` and the registry over ssh: hostile frames, another machine's hive through a
// private sshd, unreachable and lost machines.
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/registry_wire.h"
#include "platform/root.h"
#include "testkit/private_sshd.h"
#include "testkit/testkit.h"

extern char** environ;

namespace {

// An `mvreg --serve` child on a socket of ours, its answers on that socket
// or (answersOnPipe) on a pipe, as behind sshd.
class Server {
  public:
    explicit Server(const std::string& root, bool answersOnPipe = false) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        int answers[2] = {fds[0], fds[1]};
        if (answersOnPipe) {
            EXPECT_EQ(pipe2(answers, O_CLOEXEC), 0);
        }
        std::string program = mvtest::binDir() + "/mvreg";
        std::vector<std::string> args{program, "--root", root, "--serve"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
        posix_spawn_file_actions_adddup2(&actions, answers[1], 1);
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        fd_ = fds[0];
        in_ = fds[0];
        if (answersOnPipe) {
            close(answers[1]);
            in_ = answers[0];
        }
        std::string greeting;
        EXPECT_EQ(mvwire::readFrame(in_, &greeting, 64), 1);
        EXPECT_EQ(greeting, mvwire::kWireGreeting);
    }
    ~Server() {
        if (in_ != fd_)
            close(in_);
        if (fd_ >= 0)
            close(fd_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    void sendRaw(const std::string& bytes) {
        EXPECT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The answer's code, or -1 when the session ended.
    long ask(const mvwire::Writer& w) {
        if (!mvwire::writeFrame(fd_, w.body()))
            return -1;
        std::string answer;
        if (mvwire::readFrame(in_, &answer, mvwire::kMaxFrame) != 1)
            return -1;
        mvwire::Reader r(answer);
        return r.u32();
    }
    // Requests sent without reading their answers, as many as the socket
    // takes now.
    void sendUnread(const mvwire::Writer& w) {
        mvwire::Writer head;
        head.u32(static_cast<uint32_t>(w.body().size()));
        std::string frame = head.body() + w.body();
        for (int i = 0; i < 100000; ++i)
            if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                static_cast<ssize_t>(frame.size()))
                return;
    }
    // Whether the server ends by itself within ms, without our side doing
    // anything (its answers left unread).
    bool exitsWithin(int ms) {
        for (int waited = 0; waited < ms; waited += 50) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Closes our side after `bytes`, then the exit: the status, or 1000 + a signal.
    int finish() {
        shutdown(fd_, SHUT_WR);
        std::string rest;
        while (mvwire::readFrame(in_, &rest, mvwire::kMaxFrame) == 1) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1; // requests
    int in_ = -1; // answers
};

std::string frameHead(uint32_t length) {
    mvwire::Writer w;
    w.u32(length);
    return w.body();
}

TEST(MvregServe, HostileFramesEndTheSessionWithoutACrash) {
    mvtest::TempRoot root;
    mvwire::Writer badOp;
    badOp.u8(99).u32(0);
    mvwire::Writer shortOpen; // a path whose length runs past the frame
    shortOpen.u8(mvwire::kOpen).u32(0).u32(1000).raw("abc");
    mvwire::Writer longName; // a value name over the bound
    longName.u8(mvwire::kQuery).u32(0).text(std::string(MV_REG_MAX_VALUE_NAME + 1, 'n'));
    mvwire::Writer trailing; // fields left over
    trailing.u8(mvwire::kInfo).u32(0).u32(7);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"huge length", frameHead(0xFFFFFFFFu)},
        {"over the bound", frameHead(mvwire::kMaxFrame + 1)},
        {"bad op", frameHead(static_cast<uint32_t>(badOp.body().size())) + badOp.body()},
        {"truncated frame", frameHead(100) + "xyz"},
        {"truncated head", std::string("\x05\x00", 2)},
        {"empty frame", frameHead(0)},
        {"field past the end",
         frameHead(static_cast<uint32_t>(shortOpen.body().size())) + shortOpen.body()},
        {"long value name",
         frameHead(static_cast<uint32_t>(longName.body().size())) + longName.body()},
        {"trailing bytes",
         frameHead(static_cast<uint32_t>(trailing.body().size())) + trailing.body()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server server(root.path());
        server.sendRaw(c.bytes);
        EXPECT_EQ(server.finish(), 1);
    }
}

// A destroy from another machine names a mailbox, never a path: a name that
// is not one mailbox's, or a mailbox that is not there, moves nothing.
TEST(MvregServe, ADestroyRequestMovesNothingButANamedMailboxsFolder) {
    mvtest::TempRoot root;
    mvtest::seedServer({"Outbearer"}, "here.test");
    for (std::string folder : {"ghost", "other"}) {
        std::filesystem::create_directories(root.path() + "/MAILBOXES/" + folder + "/INBOX");
        mvtest::writeFile(root.path() + "/MAILBOXES/" + folder + "/INBOX/1.MSG", "mail");
    }
    Server server(root.path());
    struct Case {
        const char* domain;
        const char* name;
        long code;
    } cases[] = {
        {"", "..", ERROR_INVALID_PARAMETER},
        {"", "../other", ERROR_INVALID_PARAMETER},
        {"", "ghost/../other", ERROR_INVALID_PARAMETER},
        {"", "", ERROR_INVALID_PARAMETER},
        {"", "ghost", ERROR_FILE_NOT_FOUND},
        {"no.such", "ghost", ERROR_NO_SUCH_DOMAIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint8_t check : {1, 0}) {
            mvwire::Writer destroy;
            destroy.u8(mvwire::kDestroyMailboxAside)
                .u32(0)
                .u8(check)
                .text(c.domain)
                .text(c.name)
                .u32(0);
            EXPECT_EQ(server.ask(destroy), c.code);
        }
    }
    for (const char* folder : {"ghost", "other"})
        EXPECT_EQ(mvtest::readFile(root.path() + "/MAILBOXES/" + folder + "/INBOX/1.MSG"), "mail");
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/MAILBOXES/.deleted"));
    mvwire::Writer facts;
    facts.u8(mvwire::kMachineFacts).u32(0);
    EXPECT_EQ(server.ask(facts), ERROR_SUCCESS);
    EXPECT_EQ(server.finish(), 0);
}

TEST(MvregServe, AnUnknownHandleIsAnErrorAndTheSessionGoesOn) {
    mvtest::TempRoot root;
    Server server(root.path());
    mvwire::Writer query;
    query.u8(mvwire::kQuery).u32(12345).text("x");
    EXPECT_EQ(server.ask(query), ERROR_INVALID_HANDLE);
    mvwire::Writer close;
    close.u8(mvwire::kClose).u32(mvwire::kRootLocalMachine);
    EXPECT_EQ(server.ask(close), ERROR_INVALID_HANDLE);
    mvwire::Writer open;
    open.u8(mvwire::kOpen).u32(0).text("Software\\Missing").u8(0).u32(KEY_READ);
    EXPECT_EQ(server.ask(open), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(server.finish(), 0);
}

// A sender of an earlier version may keep a change group open across
// requests: the group ends at its bound in all, however the sender renews it
// or stops reading, and the hive's other writers go on meanwhile. A session
// with nothing to do ends too.
TEST(MvregServe, AGroupOpenAcrossRequestsEndsAtItsBound) {
    mvtest::TempRoot root;
    setenv("MERVANE_REMOTE_GROUP_SECONDS", "2", 1);
    setenv("MERVANE_REMOTE_IDLE_SECONDS", "2", 1);
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point t) {
        return std::chrono::duration<double>(Clock::now() - t).count();
    };
    // An answer of a few MiB fills a socket's or a pipe's buffer many times.
    struct Case {
        const char* how;
        bool renews;
        bool pipe;
        size_t value;
    } cases[] = {
        {"renews", true, false, 60000},
        {"stops reading", false, false, 60000},
        {"stops reading a large answer", false, false, 4u << 20},
        {"stops reading a large answer on a pipe", false, true, 4u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Server server(root.path(), c.pipe);
        mvwire::Writer open;
        open.u8(mvwire::kOpen).u32(0).text("Software\\G").u8(1).u32(KEY_ALL_ACCESS);
        ASSERT_EQ(server.ask(open), ERROR_SUCCESS);
        // The answer's value is there before the group, whose time is short.
        mvwire::Writer big;
        big.u8(mvwire::kSet).u32(2).text("Big").u32(REG_BINARY).text(std::string(c.value, 'b'));
        ASSERT_EQ(server.ask(big), ERROR_SUCCESS);
        mvwire::Writer begin;
        begin.u8(mvwire::kBegin).u32(2);
        ASSERT_EQ(server.ask(begin), ERROR_SUCCESS);
        mvwire::Writer set;
        set.u8(mvwire::kSet).u32(2).text("A").u32(REG_BINARY).text(std::string(60000, 'x'));
        ASSERT_EQ(server.ask(set), ERROR_SUCCESS);
        auto start = Clock::now();
        int writer = -1;
        double writerTook = 0;
        std::thread local([&] {
            writer = mvtest::runProgramWithin({mvtest::binDir() + "/mvreg", "--root", root.path(),
                                               "set", "HKLM\\Software\\Local", "V", "sz", "x"},
                                              60000);
            writerTook = since(start);
        });
        mvwire::Writer query;
        query.u8(mvwire::kQuery).u32(2).text("Big");
        if (c.renews) {
            long rc = 0;
            while (rc != -1 && since(start) < 30) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                rc = server.ask(query);
            }
            EXPECT_EQ(rc, -1); // the session ended
        } else {
            server.sendUnread(query);
            EXPECT_TRUE(server.exitsWithin(30000));
        }
        EXPECT_LT(since(start), 20.0);
        local.join();
        EXPECT_EQ(writer, 0);
        EXPECT_LT(writerTook, 20.0);
        DWORD size = 0;
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\G", 0, KEY_READ, &key),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegQueryValueEx(key, "A", nullptr, nullptr, nullptr, &size),
                  ERROR_FILE_NOT_FOUND);
        RegCloseKey(key);
    }
    Server idle(root.path());
    EXPECT_TRUE(idle.exitsWithin(30000));
    unsetenv("MERVANE_REMOTE_GROUP_SECONDS");
    unsetenv("MERVANE_REMOTE_IDLE_SECONDS");
}

// Two roots: this machine's and "remote1"'s, served through a private sshd.
class RemoteRegistry : public ::testing::Test {
  protected:
    void SetUp() override {
        remote_ = mvtest::makeTempDir();
        sshd_ = std::make_unique<mvtest::PrivateSshd>(remote_);
        if (!sshd_->available())
            GTEST_SKIP() << "no sshd";
    }
    void TearDown() override {
        sshd_.reset();
        MvRegCloseHives();
        mvtest::removeTree(remote_);
    }
    // A value of the remote root read by mvreg there.
    std::string remoteQuery(const std::string& key, const std::string& value) {
        std::string out;
        mvtest::runProgram({mvtest::binDir() + "/mvreg", "--root", remote_, "query", key, value},
                           &out);
        return out;
    }

    mvtest::TempRoot local_;
    std::string remote_;
    std::unique_ptr<mvtest::PrivateSshd> sshd_;
};

TEST_F(RemoteRegistry, KeysAndValuesLandOnTheOtherMachineOnly) {
    HKEY machine = nullptr;
    ASSERT_EQ(RegConnectRegistry("\\\\remote1", HKEY_LOCAL_MACHINE, &machine), ERROR_SUCCESS);
    EXPECT_TRUE(MvRegIsRemoteKey(machine));
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(machine, "Software\\Test\\Far", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    const char text[] = "over ssh";
    ASSERT_EQ(
        RegSetValueEx(key, "Greeting", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
        ERROR_SUCCESS);
    EXPECT_EQ(remoteQuery("HKLM\\Software\\Test\\Far", "greeting"), "over ssh\n");
    HKEY here = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Test", 0, KEY_READ, &here),
              ERROR_FILE_NOT_FOUND);

    // The buffer protocol as locally: too small a buffer, then the data.
    char small[4];
    DWORD size = sizeof small, type = 0;
    EXPECT_EQ(
        RegQueryValueEx(key, "GREETING", nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
        ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);
    char name[64];
    DWORD length = sizeof name;
    EXPECT_EQ(MvRegQueryKeyName(key, name, &length), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Far");
    EXPECT_EQ(RegQueryValueEx(key, "missing", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);

    // More subkeys than one batch holds, in the hive's order, then a write seen at once.
    ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
    for (int i = 0; i < 1200; ++i) {
        HKEY sub = nullptr;
        char subName[16];
        std::snprintf(subName, sizeof subName, "k%04d", i);
        ASSERT_EQ(
            RegCreateKeyEx(key, subName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_SUCCESS);
        RegCloseKey(sub);
    }
    ASSERT_EQ(RegCommitTransaction(key), ERROR_SUCCESS);
    DWORD count = 0;
    for (;; ++count) {
        length = sizeof name;
        LONG rc = RegEnumKeyEx(key, count, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
            break;
        }
        char want[16];
        std::snprintf(want, sizeof want, "k%04u", static_cast<unsigned>(count));
        ASSERT_STREQ(name, want);
    }
    EXPECT_EQ(count, 1200u);
    EXPECT_EQ(RegDeleteKey(key, "k0000"), ERROR_SUCCESS);
    length = sizeof name;
    ASSERT_EQ(RegEnumKeyEx(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "k0002");
    DWORD subKeys = 0, values = 0;
    EXPECT_EQ(RegQueryInfoKey(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                              nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 1199u);
    EXPECT_EQ(values, 1u);

    // A rolled-back group leaves nothing there.
    ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(key, "Greeting"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTree(key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegRollbackTransaction(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCommitTransaction(key), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(remoteQuery("HKLM\\Software\\Test\\Far", "greeting"), "over ssh\n");

    // Values enumerate with their data.
    length = sizeof name;
    char data[64];
    size = sizeof data;
    EXPECT_EQ(
        RegEnumValue(key, 0, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(data), &size),
        ERROR_SUCCESS);
    EXPECT_STREQ(name, "Greeting");
    EXPECT_STREQ(data, "over ssh");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(machine), ERROR_SUCCESS);
}

TEST_F(RemoteRegistry, UnreachableAndLostMachines) {
    // Names that are no host names never reach ssh.
    for (const char* name : {"-oProxyCommand=touch /tmp/x", "a b", "x;y", "host/other", "$(id)"}) {
        SCOPED_TRACE(name);
        HKEY key = reinterpret_cast<HKEY>(1);
        EXPECT_EQ(RegConnectRegistry(name, HKEY_LOCAL_MACHINE, &key), ERROR_BAD_NETPATH);
        EXPECT_EQ(key, nullptr);
    }
    HKEY unknown = nullptr;
    EXPECT_EQ(RegConnectRegistry("nosuchhost.invalid", HKEY_LOCAL_MACHINE, &unknown),
              ERROR_BAD_NETPATH);

    HKEY machine = nullptr;
    ASSERT_EQ(RegConnectRegistry("remote1", HKEY_LOCAL_MACHINE, &machine), ERROR_SUCCESS);
    HKEY again = nullptr; // the same connection serves a second handle
    ASSERT_EQ(RegConnectRegistry("REMOTE1", HKEY_LOCAL_MACHINE, &again), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(again), ERROR_SUCCESS);
    sshd_->stop();
    // The open connection goes on after the listener is gone.
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyEx(machine, "Software\\Still", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                             &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(RegCloseKey(machine), ERROR_SUCCESS);
    // With the last key closed the connection ended: a new one cannot be made.
    EXPECT_EQ(RegConnectRegistry("remote1", HKEY_LOCAL_MACHINE, &machine), ERROR_BAD_NETPATH);
}

TEST(RemoteRegistryLost, ALinkLostLaterAnswers59) {
    // A "machine" whose ssh is a serving mvreg that a test kills mid-session.
    mvtest::TempRoot root;
    std::string dir = mvtest::makeTempDir();
    std::string fake = dir + "/fake-ssh";
    mvtest::writeFile(fake, "#!/bin/sh\necho $$ > '" + dir + "/pid'\nexec '" + mvtest::binDir() +
                                "/mvreg' --serve\n");
    chmod(fake.c_str(), 0755);
    setenv("MERVANE_SSH", fake.c_str(), 1);
    HKEY machine = nullptr;
    ASSERT_EQ(RegConnectRegistry("lost1", HKEY_LOCAL_MACHINE, &machine), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(machine, "Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr),
              ERROR_SUCCESS);
    // Killed during a call (stopped, the call waits; killed, it fails).
    std::string pid = mvtest::readFile(dir + "/pid");
    kill(std::stoi(pid), SIGSTOP);
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(std::stoi(pid), SIGKILL);
    });
    DWORD size = 0;
    EXPECT_EQ(RegSetValueEx(key, "w", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&size), 4),
              ERROR_UNEXP_NET_ERR);
    killer.join();
    // The next call starts the link again and opens the key there anew.
    EXPECT_EQ(RegSetValueEx(key, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&size), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(machine), ERROR_SUCCESS);
    unsetenv("MERVANE_SSH");
    mvtest::removeTree(dir);
}

TEST(RemoteRegistryThreads, ThreadsShareOneLinkWithoutLosingACall) {
    // ssh stood in for by mvreg --serve itself: the link, not the transport, is tested.
    mvtest::TempRoot root;
    std::string dir = mvtest::makeTempDir();
    std::string fake = dir + "/fake-ssh";
    mvtest::writeFile(fake, "#!/bin/sh\necho x >> '" + dir + "/starts'\nexec '" + mvtest::binDir() +
                                "/mvreg' --serve\n");
    chmod(fake.c_str(), 0755);
    setenv("MERVANE_SSH", fake.c_str(), 1);
    HKEY machine = nullptr;
    ASSERT_EQ(RegConnectRegistry("threads1", HKEY_LOCAL_MACHINE, &machine), ERROR_SUCCESS);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            HKEY key = nullptr;
            std::string path = "Software\\T" + std::to_string(t);
            if (RegCreateKeyEx(machine, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                               nullptr) != ERROR_SUCCESS) {
                ++failures;
                return;
            }
            for (DWORD i = 0; i < 50; ++i) {
                std::string name = "v" + std::to_string(i);
                if (RegSetValueEx(key, name.c_str(), 0, REG_DWORD,
                                  reinterpret_cast<const BYTE*>(&i), sizeof i) != ERROR_SUCCESS)
                    ++failures;
            }
            DWORD values = 0;
            if (RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
                values != 50)
                ++failures;
            RegCloseKey(key);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    DWORD subKeys = 0;
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyEx(machine, "Software", 0, KEY_READ, &software), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryInfoKey(software, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 4u);
    RegCloseKey(software);
    RegCloseKey(machine);
    EXPECT_EQ(mvtest::readFile(dir + "/starts"), "x\n"); // one connection for them all
    unsetenv("MERVANE_SSH");
    mvtest::removeTree(dir);
}

} // namespace
