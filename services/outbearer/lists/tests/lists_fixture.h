// lists_fixture.h - the agent's fixture with mailing lists on Rosterplug2:
// lists and their settings, held messages and a submission helper (tests only).
#ifndef MERVANE_OUTBEARER_LISTS_TESTS_FIXTURE_H
#define MERVANE_OUTBEARER_LISTS_TESTS_FIXTURE_H

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "basekit.h"
#include "services/outbearer/lists/lists.h"
#include "services/outbearer/tests/outbearer_fixture.h"

namespace listtest {

// Gives each test an opened server and the helpers to build lists, hold messages and submit them.
// Settings and members go through withList, which opens a list, runs a callback on the handle and
// closes it again. An ASSERT_ that fails in a helper returns from that helper alone, so the test
// body goes on unless it checks for the failure.
class ListsTest : public obtest::OutbearerTest {
  protected:
    void SetUp() override {
        OutbearerTest::SetUp();
        openServer();
    }
    void TearDown() override {
        // The guard matters: kill with -1 would signal every process the user may signal, and with
        // 0 the test's own process group. waitpid reaps the child, so it is gone before the base
        // fixture is torn down.
        if (receiver_ > 0) {
            kill(receiver_, SIGKILL);
            waitpid(receiver_, nullptr, 0);
            receiver_ = -1;
        }
        OutbearerTest::TearDown();
    }

    // Intakegate on a loopback port, its output in the root's
    // "intakegate.out"; killed at the test's end.
    void spawnReceiver(int port) {
        std::string program = mvtest::binDir() + "/Intakegate";
        std::string out, err;
        ASSERT_EQ(0, mvtest::runProgram({program, "-install", "-silent"}, &out, &err)) << err;
        mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\Intakegate\\Parameters", "PortNo",
                         static_cast<DWORD>(port));
        std::string log = root_->path() + "/intakegate.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in the order added: stdout is opened on the log first, then stderr
        // becomes a copy of it. O_APPEND keeps what an earlier start in the same root wrote.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        char* argv[] = {program.data(), nullptr};
        // Returns once the child is started, not once it listens, so a test has to wait for the
        // port itself.
        ASSERT_EQ(0, posix_spawn(&receiver_, program.c_str(), &actions, nullptr, argv, environ));
        posix_spawn_file_actions_destroy(&actions);
    }
    pid_t receiver_ = -1;

    std::string lists() const { return spool() + "/lists"; }
    // Writes a file, making its folders first.
    static void put(const std::string& path, const std::string& text) {
        // The folder is what stands before the last slash, "a/b" for "a/b/c.MSF", so path must
        // contain one.
        CreateDirectoryPath(path.substr(0, path.rfind('/')).c_str());
        mvtest::writeFile(path, text);
    }

    void createList(const char* name, const char* domain = nullptr) {
        ASSERT_TRUE(CreateMailingList(Server, name, 2, domain)) << name << ": " << GetLastError();
    }
    void createDomain(const char* name) {
        ASSERT_TRUE(CreateDomain(Server, name)) << GetLastError();
    }
    // The handle is valid only while f runs. A failed ASSERT_ inside f leaves just the callback,
    // so the list is still closed.
    template <typename F> void withList(const char* name, F f, const char* domain = nullptr) {
        MailingListHandle* list = OpenMailingList(Server, name, domain);
        ASSERT_NE(nullptr, list) << name << ": " << GetLastError();
        f(list);
        ASSERT_TRUE(CloseMailingList(list)) << GetLastError();
    }
    void setDword(const char* list, const char* name, DWORD value) {
        withList(list, [&](MailingListHandle* l) {
            ASSERT_TRUE(SetMailingListProperty(l, REG_DWORD, name, &value, sizeof value));
        });
    }
    void setString(const char* list, const char* name, const std::string& value) {
        withList(list, [&](MailingListHandle* l) {
            ASSERT_TRUE(SetMailingListProperty(l, REG_SZ, name, value.c_str(),
                                               static_cast<DWORD>(value.size() + 1)));
        });
    }
    // Stops at the first member refused; those added before it stay.
    void addMembers(const char* list, const std::vector<std::string>& members) {
        withList(list, [&](MailingListHandle* l) {
            for (const std::string& m : members)
                ASSERT_TRUE(AddMailingListMember(l, m.c_str())) << m << ": " << GetLastError();
        });
    }
    // Gives the members in enumeration order. An enumeration that cannot start also yields an
    // empty vector, so an empty result alone does not prove an empty list.
    std::vector<std::string> membersOf(const char* list) {
        std::vector<std::string> out;
        withList(list, [&](MailingListHandle* l) {
            if (!StartMailingListMemberEnumeration(l))
                return;
            char buffer[600];
            for (;;) {
                // Set anew for each member, because the call gets a pointer to it and may change
                // it.
                DWORD length = sizeof buffer;
                if (!FindNextMailingListMember(l, buffer, &length))
                    break;
                out.emplace_back(buffer);
            }
            CloseMailingListMemberEnumeration(l);
        });
        return out;
    }

    // A held message and its queued record with one recipient.
    struct Submission {
        outbearer::QueuedMessage Message;
        outbearer::QueuedRecipient Recipient;
    };
    // Call this before submit with the same id, which is how the queued record names its message.
    void hold(const std::string& id, const std::string& text) {
        mvtest::writeFile(holding() + "/" + id + ".MSG", text);
    }
    // extra must be whole header lines, each with its CRLF, and body must end in CRLF so that the
    // closing dot stands on a line of its own.
    static std::string message(const std::string& from, const std::string& extra = "",
                               const std::string& body = "Hello.\r\n") {
        return "From: " + from + "\r\n" + extra + "Subject: test\r\n\r\n" + body + ".\r\n";
    }
    // SubmitToList for local@domain of a message held under id.
    Submission submit(const std::string& id, const char* local, const char* returnPath,
                      const char* domain = kDomain) {
        Submission s;
        s.Message.Server = Server;
        std::strcpy(s.Message.Message.MessageId, id.c_str());
        std::strcpy(s.Message.Message.ReturnPath, returnPath);
        std::string address = std::string(local) + "@" + domain;
        std::strcpy(s.Recipient.Recipient.Recipient, address.c_str());
        // The outcome is left in the recipient's State, Status and Text, which statusOf turns into
        // text.
        outbearer::SubmitToList(&s.Message, &s.Recipient, local, domain);
        return s;
    }
    // Formats as "State Class.Subject.Detail Text": state 2 with status 5.1.1 and text "x" gives
    // "2 5.1.1 x". With no text the blank at the end stays, so an expected string needs it too.
    static std::string statusOf(const Submission& s) {
        const DeliveryStatus& d = s.Recipient.Status;
        return std::to_string(s.Recipient.State) + " " + std::to_string(d.Class) + "." +
               std::to_string(d.Subject) + "." + std::to_string(d.Detail) + " " + s.Recipient.Text;
    }
};

} // namespace listtest

#endif
