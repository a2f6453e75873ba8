// foldergate_fixture.h - a private root with an installed Foldergate on a free
// loopback port, alice's INBOX on it, a raw IMAP4 client with its login and a
// small RFC 3501 response checker (tests only).
#ifndef MERVANE_FOLDERGATE_TESTS_FIXTURE_H
#define MERVANE_FOLDERGATE_TESTS_FIXTURE_H

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cofferhub.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/mailbox_manager.h"
#include "testkit/mailbox_service_kit.h"
#include "testkit/service_process.h"
#include "testkit/testkit.h"
#include "services/framework/perf_counters.h"

namespace fgtest {

inline std::string foldergateProgram() {
    return mvtest::binDir() + "/Foldergate";
}

// An RFC 3501 response checker for what the tests receive: every line is a
// continuation, an untagged or a tagged status/data response, a status
// response has text after its status and after a response code, and literal
// counts are followed by their bytes. Answers "" or the first fault; with
// partial, a stream cut short inside its last line or literal is no fault.
inline std::string checkResponses(const std::string& stream, bool partial = false) {
    size_t pos = 0;
    while (pos < stream.size()) {
        size_t eol = stream.find("\r\n", pos);
        if (eol == std::string::npos)
            return partial ? "" : "unterminated line at " + std::to_string(pos);
        std::string line = stream.substr(pos, eol - pos);
        pos = eol + 2;
        for (unsigned char c : line)
            if (c < 0x20 || c == 0x7F)
                return "control byte in: " + line;
        if (line.rfind("+ ", 0) == 0 || line == "+")
            continue;
        size_t blank = line.find(' ');
        if (blank == std::string::npos || blank == 0)
            return "no tag: " + line;
        std::string tag = line.substr(0, blank);
        std::string rest = line.substr(blank + 1);
        std::string word = rest.substr(0, rest.find(' '));
        bool status = word == "OK" || word == "NO" || word == "BAD" ||
                      (tag == "*" && (word == "BYE" || word == "PREAUTH"));
        if (tag != "*") {
            for (char c : tag)
                if (std::strchr("(){%*\"\\+", c) != nullptr)
                    return "bad tag: " + line;
            if (!status)
                return "tagged response without status: " + line;
        }
        if (status) {
            // resp-text: ["[" resp-text-code "]" SP] 1*TEXT-CHAR
            if (rest.size() < word.size() + 2 || rest[word.size()] != ' ')
                return "status without text: " + line;
            std::string text = rest.substr(word.size() + 1);
            if (text[0] == '[') {
                size_t close = text.find(']');
                if (close == std::string::npos)
                    return "unclosed response code: " + line;
                if (text.size() < close + 3 || text[close + 1] != ' ')
                    return "response code without text: " + line;
            }
        }
        // A literal announced at the line end: its bytes follow.
        if (!line.empty() && line.back() == '}') {
            size_t open = line.rfind('{');
            if (open != std::string::npos) {
                size_t count = std::stoul(line.substr(open + 1, line.size() - open - 2));
                if (pos + count > stream.size())
                    return partial ? "" : "short literal: " + line;
                pos += count;
                size_t next = stream.find("\r\n", pos);
                if (next == std::string::npos)
                    return partial ? "" : "literal without line end: " + line;
                pos = next + 2;
            }
        }
    }
    return "";
}

// A raw IMAP4 client: bytes out, lines (and literal bytes) in. Everything it
// receives passes checkResponses when it is destroyed.
class ImapLine : public mvtest::LineClient {
  public:
    explicit ImapLine(int port, int timeoutSeconds = 20)
        : LineClient(port, nullptr, timeoutSeconds) {}
    ~ImapLine() {
        std::string fault = checkResponses(received_, true);
        if (!fault.empty())
            ADD_FAILURE() << "response grammar: " << fault;
    }
    std::string line() { return keep(LineClient::line()); }
    std::string bytes(size_t count) { return keep(LineClient::bytes(count)); }
    std::string rest() { return keep(LineClient::rest()); }
    // One response line with its CR LF, the literals it announces ({n} at a
    // line end) carried in it; "" when the connection ended or timed out.
    std::string response() {
        std::string out;
        for (std::string part = line();; part = line()) {
            out += part;
            size_t count = literalCount(part);
            if (count == std::string::npos)
                return out;
            std::string literal = bytes(count);
            out += literal;
            if (literal.size() < count)
                return out;
        }
    }
    // Responses up to and with the tagged one.
    std::string until(const std::string& tag) {
        std::string out;
        for (;;) {
            std::string l = response();
            out += l;
            if (l.empty() || l.rfind(tag + " ", 0) == 0)
                return out;
        }
    }
    std::string command(const std::string& text) {
        send(text + "\r\n");
        return line();
    }

  private:
    std::string keep(std::string got) {
        if (received_.size() < (size_t{64} << 20))
            received_ += got;
        return got;
    }
    // The count of the literal a line announces at its end, or npos.
    static size_t literalCount(const std::string& line) {
        if (line.size() < 4 || line.compare(line.size() - 3, 3, "}\r\n") != 0)
            return std::string::npos;
        size_t open = line.rfind('{');
        if (open == std::string::npos)
            return std::string::npos;
        std::string digits = line.substr(open + 1, line.size() - open - 4);
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return std::string::npos;
        return std::stoul(digits);
    }
    std::string received_;
};

// Logs a raw client in; "" on success, else what went wrong.
inline std::string login(ImapLine& client, const char* user = "alice") {
    if (!client.ok())
        return "no connection";
    client.line();
    std::string reply = client.command(std::string("l LOGIN ") + user + " pw");
    return reply == "l OK LOGIN completed\r\n" ? "" : reply;
}

// The names in a directory, dot files left out, sorted.
inline std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.emplace_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The counter block's first seven words.
inline std::vector<uint32_t> counterBlock() {
    return mvtest::counterBlock("Foldergate");
}

// Waits (tries x 25 ms) until no connection is active.
inline bool activeDrains(int tries = 400) {
    for (int i = 0; i < tries; ++i) {
        if (counterBlock()[2] == 0)
            return true;
        usleep(25000);
    }
    return false;
}

class FoldergateTest : public ::testing::Test {
  protected:
    static constexpr const char* kDomain = "main.test";

    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        // The shared-folder sweeper rewrites summaries while tests look at
        // them: only the tests of the sweeper run it.
        setenv("MERVANE_FOLDERGATE_SWEEP", "off", 1);
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "cram", "Passwright"});
        mvtest::seedServer({"Outbearer\\Parameters"}, kDomain);
        ASSERT_EQ(0, mvtest::runProgramWithin({foldergateProgram(), "-install", "-silent"}, 60000));
        port_ = mvtest::freePort();
        setServiceDword("PortNo", static_cast<DWORD>(port_));
        setServiceDword("WorkerThreads", 4);
    }
    void TearDown() override {
        stopServer();
        mvtest::killProcessesOfRoot(root_->path());
        MvRegCloseHives();
        plugins_.reset();
        root_.reset();
    }

    void setServiceDword(const char* name, DWORD value) {
        mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\Foldergate\\Parameters", name, value);
    }
    void setLoggingDword(const char* name, DWORD value) {
        mvtest::setDword(mvtest::productKey("Logging"), name, value);
    }

    // Starts the service in the foreground and waits until it greets.
    void startServer() {
        ASSERT_TRUE(service_.start(foldergateProgram(), root_->path() + "/foldergate.out"));
        pid_ = service_.pid();
        for (int i = 0; i < 600; ++i) {
            ImapLine probe(port_);
            if (probe.ok() && probe.line().rfind("* OK", 0) == 0)
                return;
            usleep(50000);
        }
        FAIL() << "Foldergate did not answer: " << service_.output();
    }
    void stopServer() {
        service_.stop(20000);
        pid_ = -1;
    }
    // kill -9.
    void killServer() {
        service_.kill();
        pid_ = -1;
    }

    // Runs python3 with a script and arguments; answers its stdout.
    std::string python(const std::string& script, std::vector<std::string> args = {}) {
        return mvtest::runPython(root_->path(), script, std::move(args));
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    int port_ = 0;
    mvtest::ServiceProcess service_;
    pid_t pid_ = -1; // the running service's
};

// The fixture with the mailbox manager open on the root: tests that make
// mailboxes and read their folders.
class MailboxTest : public FoldergateTest {
  protected:
    void SetUp() override {
        FoldergateTest::SetUp();
        server_ = manager_.open();
        ASSERT_NE(nullptr, server_) << GetLastError();
    }
    void TearDown() override {
        stopServer();
        manager_.close();
        FoldergateTest::TearDown();
    }
    void createMailbox(const std::string& name, const std::string& password,
                       const char* domain = nullptr) {
        mvtest::createMailbox(server_, name, password, domain);
    }
    std::string inboxOf(const std::string& name) {
        return mvtest::mailboxDirectory(server_, name) + "/INBOX";
    }

    mvtest::MailboxManager manager_;
    ServerHandle* server_ = nullptr;
};

// alice's mailbox (password "pw") with her INBOX on disk; the service's
// output is checked clean at the end.
class InboxTest : public MailboxTest {
  protected:
    void SetUp() override {
        MailboxTest::SetUp();
        createMailbox("alice", "pw");
        inbox_ = inboxOf("alice");
        ASSERT_TRUE(MvMakeDirs(inbox_.c_str(), 0700));
    }
    void TearDown() override {
        stopServer();
        // The framework's connection records of clients still open at the stop go with the process.
        EXPECT_TRUE(mvtest::sanitizerClean(service_.output(), "newRecord")) << service_.output();
        MailboxTest::TearDown();
    }

    std::string inbox_;
};

} // namespace fgtest

#endif
