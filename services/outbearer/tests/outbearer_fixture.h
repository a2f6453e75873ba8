// outbearer_fixture.h - a private root with the agent's managers open in
// this process, spool-file writers and readers, and a runner for the
// Outbearer program (tests only).
#ifndef MERVANE_OUTBEARER_TESTS_FIXTURE_H
#define MERVANE_OUTBEARER_TESTS_FIXTURE_H

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cofferhub.h"
#include "helmhub.h"
#include "mervane.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/testkit.h"
#include "postkit_log.h"
#include "postkit_smtp.h"
#include "postkit_spool.h"
#include "realmhub.h"
#include "rosterhub.h"
#include "services/framework/command_template.h"
#include "services/framework/service_config.h"
#include "platform/side_by_side.h"
#include "services/outbearer/crlf_writer.h"
#include "services/outbearer/local/autoreply.h"
#include "services/outbearer/local/directives.h"
#include "services/outbearer/local/local.h"
#include "services/outbearer/message_text.h"
#include "services/outbearer/queue/domain_queue.h"
#include "services/outbearer/queue/records.h"
#include "services/outbearer/queue/router.h"
#include "services/outbearer/remote/dialup.h"
#include "services/outbearer/remote/dns.h"
#include "services/outbearer/remote/remote.h"
#include "services/outbearer/service.h"
#include "services/outbearer/shell_command.h"
#include "services/outbearer/spool_files.h"
#include "services/outbearer/text_file.h"

// Gives each test a private root and drives the mail agent in two ways: linked into the test
// process through openServer, or as a separate program through startAgent. Both work on the same
// spool directories and settings under that root, which SetUp prepares before the test body. Tests
// drop message and recipient files into the incoming directory, wait with waitFor, then read the
// queue directories back. TearDown ends the child program first, checks its captured output,
// closes the in-process managers, and removes the root last.
extern char** environ;

namespace obtest {

// A directory that cannot be opened gives an empty list, the same as an empty one. Names starting
// with a dot are skipped, which covers "." and ".." as well as hidden files.
inline std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, so sorting lets tests compare the result with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

inline bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a dangling symbolic link still counts as existing; isDirectory
// uses stat and judges the link's target.
inline bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class OutbearerTest : public ::testing::Test {
  protected:
    static constexpr const char* kDomain = "d.test";
    // The server handle openServer opens, as the agent's start opens its own.
    ServerHandle* Server = nullptr;

    void SetUp() override {
        // The root has to come first, because spool() below reads its path.
        root_ = std::make_unique<mvtest::TempRoot>();
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Rosterplug2"});
        mvtest::seedServer({"Outbearer\\Parameters"}, kDomain);
        mvtest::setString(mvtest::productKey(), "MailSpoolDir", spool());
        // Remote delivery asks no name server outside this machine.
        mvtest::setString(mvtest::productKey(), "DomainNameServer", "127.0.0.1");
        for (const char* flag : {"ErrorGeneral", "ErrorFile", "ServerStartStop", "MbxDel"})
            mvtest::setDword(mvtest::productKey("Logging"), flag, 1);
    }
    void TearDown() override {
        // The agent must be gone before its log is read, since a sanitizer may report, for
        // example, leaks only at process exit.
        stopAgent();
        // The agent runs under the sanitizers: any report is a failure.
        if (!logPath_.empty()) {
            std::string output = mvtest::readFile(logPath_);
            EXPECT_EQ(std::string::npos, output.find("Sanitizer")) << output;
            EXPECT_EQ(std::string::npos, output.find("runtime error")) << output;
        }
        closeServer();
        mvtest::killProcessesOfRoot(root_->path());
        MvRegCloseHives();
        plugins_.reset();
        root_.reset();
    }

    // The managers and spool of this process, as the agent's start makes them.
    void openServer() {
        // Each manager gets a fresh block of its own, so nothing one initialiser may leave in its
        // block reaches the next. A failed assertion returns from this helper only; the calling
        // test goes on unless it checks for a fatal failure.
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitDomainManager(&block));
        ManagerInitBlock block2{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailboxManager(&block2));
        ManagerInitBlock block3{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailingListManager(&block3));
        Server = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, Server);
        LoadSpoolPaths(Server);
        LoadAliasMap(Server);
        ASSERT_TRUE(outbearer::CreateSpoolDirectories(Server));
        // Set only after every step has succeeded, because closeServer undoes the full sequence
        // when it sees this flag.
        open_ = true;
    }
    // Harmless when nothing is open, so a test may close early and TearDown can still call it.
    // Queue and alias data are released while the server handle is still open, and the managers
    // end in the reverse of their opening order.
    void closeServer() {
        if (!open_)
            return;
        outbearer::WaitForMailboxAgents();
        outbearer::ClearDomainQueue();
        FreeAliasMap();
        CloseMailServer(Server);
        Server = nullptr;
        TermMailingListManager();
        TermMailboxManager();
        TermDomainManager();
        open_ = false;
    }

    std::string spool() const { return root_->path() + "/SPOOL"; }
    std::string incoming() const { return spool() + "/incoming"; }
    std::string holding() const { return spool() + "/holding"; }
    // Holding's messages, without the spare files kept for mailbox copies.
    std::vector<std::string> heldMessages() const {
        std::vector<std::string> names = listDir(holding());
        // remove_if only moves the kept names to the front; erase then cuts off the leftovers. The
        // length test keeps compare from starting before the beginning of a short name.
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& n) {
                                       return n.size() > 4 &&
                                              n.compare(n.size() - 4, 4, ".SPR") == 0;
                                   }),
                    names.end());
        return names;
    }
    std::string domains() const { return spool() + "/domains"; }
    std::string dead() const { return spool() + "/dead"; }
    std::string errorLogs() const {
        return mvtest::readFilesStartingWith(root_->path() + "/LOGS", "ERR");
    }

    // A recipient file as the receiver writes it: message block, then one
    // block per recipient ("Recipient: x" lines, or whole blocks).
    static std::string rcpText(const std::string& id, const std::string& from,
                               const std::vector<std::string>& recipients,
                               const std::string& extra = "") {
        std::string text;
        if (!id.empty())
            text += "Message-ID: " + id + "\r\n";
        text += "Return-path: " + from + "\r\n" + extra + "\r\n";
        for (const std::string& r : recipients)
            text += r.find(':') != std::string::npos ? r + "\r\n" : "Recipient: " + r + "\r\n\r\n";
        return text;
    }
    void putMessage(const std::string& id, const std::string& from,
                    const std::vector<std::string>& recipients, const std::string& body = "",
                    const std::string& fileId = "", const std::string& extra = "") {
        std::string name = fileId.empty() ? id : fileId;
        mvtest::writeFile(incoming() + "/" + name + ".MSG",
                          body.empty() ? "Subject: test " + id + "\r\n\r\nHello.\r\n" : body);
        // The recipient file is written under .RCO and then renamed within the same directory, so
        // .RCP appears complete in one step, with its .MSG already in place.
        mvtest::writeFile(incoming() + "/" + name + ".RCO", rcpText(id, from, recipients, extra));
        ASSERT_EQ(0, rename((incoming() + "/" + name + ".RCO").c_str(),
                            (incoming() + "/" + name + ".RCP").c_str()));
        takeId(name);
    }
    // The receiver takes a message's id from the counter, so the agent's own
    // new messages (notices, bounces) never get it: a hand-made file's id is
    // taken the same way. Without that, a notice could take the name of a file
    // still being routed, and which one would depend on the routing threads.
    static void takeId(const std::string& name) {
        // Accepts only "B" followed by ten digits; other file names leave the counter alone.
        // "B0000000042" gives 42, and a stored LastMsgId of 40 is raised to 42, while one of 50
        // stays, because the counter must not move backwards.
        if (name.size() != 11 || name[0] != 'B' ||
            name.find_first_not_of("0123456789", 1) != std::string::npos)
            return;
        DWORD taken = static_cast<DWORD>(std::stoul(name.substr(1)));
        if (mvtest::readDword(mvtest::productKey(), "LastMsgId") < taken)
            mvtest::setDword(mvtest::productKey(), "LastMsgId", taken);
    }
    // The recipients of a queue file, in file order.
    static std::vector<std::string> recipientsOf(const std::string& path) {
        std::vector<std::string> out;
        std::string text = mvtest::readFile(path);
        for (size_t at = text.find("Recipient: "); at != std::string::npos;
             at = text.find("Recipient: ", at + 1)) {
            // Only a match at the start of a line counts, so "Original-Recipient: x" is passed
            // over.
            if (at > 0 && text[at - 1] != '\n')
                continue;
            size_t end = text.find("\r\n", at);
            // 11 is the length of "Recipient: ". If the last line has no CRLF, end is npos and
            // substr stops at the end of the text.
            out.push_back(text.substr(at + 11, end - at - 11));
        }
        return out;
    }

    std::string agentProgram() const { return mvtest::binDir() + "/Outbearer"; }
    void installAgent() {
        std::string out, err;
        ASSERT_EQ(0, mvtest::runProgram({agentProgram(), "-install", "-silent"}, &out, &err))
            << out << err;
    }
    // Returns once the process is created, without waiting for it to be ready, so tests should
    // poll for its effects. Only one child is tracked in pid_, so a running agent must be stopped
    // before another is started.
    void startAgent() {
        std::string program = agentProgram();
        char* argv[] = {program.data(), nullptr};
        logPath_ = root_->path() + "/outbearer.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Append mode keeps the output of earlier runs in the same test, so TearDown checks a
        // restarted agent's whole history.
        posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        // File actions run in the order added: stdout must already point at the log when stderr is
        // made a copy of it.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ASSERT_EQ(0, posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ));
        posix_spawn_file_actions_destroy(&actions);
    }
    void killAgent() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Reaps the child so no zombie remains and the process id is truly finished before
            // pid_ is cleared.
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // SIGTERM; answers the milliseconds until it was gone (-1: killed).
    int stopAgent() {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        // 400 rounds of 25 ms allow about ten seconds before SIGKILL. An agent found gone on the
        // third look (i = 2) answers 50.
        for (int i = 0; i < 400; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return i * 25;
            }
            usleep(25000);
        }
        killAgent();
        return -1;
    }
    // Polls cond every 20 ms for at most ms.
    template <typename Cond> static bool waitFor(Cond cond, int ms = 10000) {
        for (int i = 0; i < ms / 20; ++i) {
            if (cond())
                return true;
            usleep(20000);
        }
        // One last look after the final sleep catches a condition that became true during it. The
        // default 10000 ms makes 500 polls before this; a limit under 20 ms makes none, leaving
        // just this check. Time spent inside cond is not counted.
        return cond();
    }

    // Held by pointer so that TearDown, not member destruction, decides when the root and plugins
    // go.
    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    bool open_ = false;
    pid_t pid_ = -1;
    // Empty until startAgent runs, which tells TearDown there is no output to check.
    std::string logPath_;
};

} // namespace obtest

#endif
