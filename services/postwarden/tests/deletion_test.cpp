// A mailbox deleted and made again under its name, by each way an
// administrator has: the new mailbox starts empty, keeps its mail through the
// drain of the old one's folder, and the old account's sessions end.
#include <ctime>
#include <functional>
#include <thread>

#include "basekit.h"
#include "postwarden_fixture.h"

namespace {

using pwtest::PostwardenTest;

bool starts(const std::string& text, const std::string& head) {
    return text.rfind(head, 0) == 0;
}

void reportNothing(const char*, DWORD) {}

class Deletion : public PostwardenTest {
  protected:
    std::string inbox(const char* name) {
        return mvtest::mailboxDirectory(server_, name) + "/INBOX";
    }
    // What the delivery agent leaves in an INBOX.
    void deliver(const std::string& inbox, const std::string& id, const std::string& text) {
        ASSERT_TRUE(MvMakeDirs(inbox.c_str(), 0700));
        mvtest::writeFile(inbox + "/" + id + ".MSG",
                          "Subject: " + text + "\r\n\r\n" + text + "\r\n");
    }
    // An administrator's command over the management protocol; its reply line.
    std::string administer(const std::string& command) {
        mvtest::LineClient client(port_);
        client.line();
        client.send("LOGIN admin \"admin pw\"\r\n");
        EXPECT_TRUE(starts(client.line(), "210 Ok"));
        client.send(command + "\r\n");
        return client.line();
    }
    std::string tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{mvtest::binDir() + "/mailbox"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out, err;
        int status = mvtest::runProgram(argv, &out, &err);
        return std::to_string(status) + " " + out + err;
    }
};

TEST_F(Deletion, AMailboxMadeAgainKeepsOnlyItsOwnMailThroughTheDrain) {
    startServer();
    struct Way {
        const char* label;
        std::function<void()> remove;
        std::function<void()> make;
    } ways[] = {
        {"mailbox tool",
         [this] {
             EXPECT_TRUE(starts(tool({"-delete", "dr1"}), "0 "));
         },
         [this] {
             EXPECT_TRUE(starts(tool({"-create", "dr1", "0"}), "0 "));
         }},
        {"management server",
         [this] { EXPECT_TRUE(starts(administer("DELETE_MAILBOX dr1"), "2")); },
         [this] { EXPECT_TRUE(starts(administer("CREATE_MAILBOX dr1 0"), "220 Ok")); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.label);
        createLogin("dr1", "old pw", 0);
        const std::string folder = inbox("dr1");
        for (const char* id : {"B0000000001", "B0000000002", "B0000000003"})
            deliver(folder, id, "old");
        way.remove();
        way.make();
        EXPECT_NE(0, access((folder + "/B0000000001.MSG").c_str(), F_OK)); // nothing inherited
        deliver(folder, "B0000000009", "new");
        ASSERT_TRUE(MbxDirDeletionCheck(server_, reportNothing));
        EXPECT_EQ(0, access((folder + "/B0000000009.MSG").c_str(), F_OK));
        EXPECT_NE(0, access((folder + "/B0000000001.MSG").c_str(), F_OK));
        ASSERT_TRUE(DestroyMailbox(server_, "dr1", nullptr, TRUE, DeletionReasonUtility));
        ASSERT_TRUE(MbxDirDeletionCheck(server_, reportNothing));
    }
}

// A session of the deleted account ends at its next command, even when the
// mailbox made again has the same password: it is another mailbox.
TEST_F(Deletion, TheOldAccountsSessionEndsAtItsNextCommand) {
    createLogin("os1", "same pw", 1);
    startServer();
    mvtest::LineClient client(port_);
    client.line();
    client.send("LOGIN os1 \"same pw\"\r\n");
    ASSERT_TRUE(starts(client.line(), "210 Ok"));
    client.send("CHECK_PRIVILEGE\r\n");
    ASSERT_TRUE(starts(client.line(), "220 Ok"));

    ASSERT_TRUE(DestroyMailbox(server_, "os1", nullptr, TRUE, DeletionReasonUtility));
    // A creation date of its own (they count in seconds).
    for (time_t was = time(nullptr); time(nullptr) == was;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    createLogin("os1", "same pw", 1);
    client.send("CHECK_PRIVILEGE\r\n");
    EXPECT_EQ(client.line(), "513 \"Session ended: the account changed\"\r\n");
    EXPECT_EQ(client.line(), "");
    EXPECT_TRUE(client.closedByPeer());
}

} // namespace
