// A login's rights follow its account while the session lasts: a privilege
// taken away, the remote-administration key cleared or a new password end it
// at its next command, which does not run; a change to another account, or
// the session's own new password, does not.
#include <functional>

#include "postwarden_fixture.h"

namespace {

using pwtest::PostwardenTest;

bool starts(const std::string& text, const std::string& head) {
    return text.rfind(head, 0) == 0;
}

TEST_F(PostwardenTest, AnAccountChangeEndsItsSessionsAtTheirNextCommand) {
    createLogin("victim", "victim pw", 0);
    startServer();
    auto setPassword = [&](const char* name, const char* password) {
        MailboxHandle* m = OpenMailbox(server_, name, nullptr);
        ASSERT_NE(nullptr, m) << name;
        EXPECT_TRUE(SetMailboxPassword(m, password));
        CloseMailbox(m);
    };
    auto passwordIs = [&](const char* name, const char* password) {
        MailboxHandle* m = OpenMailbox(server_, name, nullptr);
        bool valid = m != nullptr && ValidMailboxPassword(m, password);
        if (m != nullptr)
            CloseMailbox(m);
        return valid;
    };
    struct Case {
        const char* label;
        const char* login;
        const char* password;
        DWORD privilege;
        std::function<void()> change;
    } cases[] = {
        {"domain administrator demoted", "dadmin", "dadmin pw", 1,
         [&] { mvtest::setDword(mvtest::productKey("MailUsers\\dadmin"), "Privilege", 0); }},
        {"remote-administration key cleared", "dadmin", "dadmin pw", 1,
         [&] { mvtest::setMailboxText("dadmin", "MbxAccessKeys", "11111011"); }},
        {"new password", "dadmin", "dadmin pw", 1, [&] { setPassword("dadmin", "other pw"); }},
        {"server administrator demoted", "admin", "admin pw", 2,
         [&] { mvtest::setDword(mvtest::productKey("MailUsers\\admin"), "Privilege", 0); }},
    };
    for (const Case& c : cases) {
        // The account as the fixture made it.
        mvtest::setDword(mvtest::productKey(std::string("MailUsers\\") + c.login), "Privilege",
                         c.privilege);
        mvtest::setMailboxText(c.login, "MbxAccessKeys", "11111111");
        setPassword(c.login, c.password);
        mvtest::LineClient client(port_);
        client.line();
        client.send(std::string("LOGIN ") + c.login + " \"" + c.password + "\"\r\n");
        ASSERT_TRUE(starts(client.line(), "210 Ok, 1 Privileged")) << c.label;
        // Another account changes: the session goes on.
        mvtest::setMailboxText("victim", "FullName", c.label);
        client.send("CHECK_PRIVILEGE\r\n");
        EXPECT_TRUE(starts(client.line(), "220 Ok, 1 Privileged")) << c.label;

        c.change();
        client.send("OPEN_MAILBOX victim\r\nNEW_PASSWORD \"taken\"\r\nCHECK_PRIVILEGE\r\n");
        EXPECT_EQ(client.line(), "513 \"Session ended: the account changed\"\r\n") << c.label;
        EXPECT_EQ(client.line(), "") << c.label;
        EXPECT_TRUE(client.closedByPeer()) << c.label;
        EXPECT_TRUE(passwordIs("victim", "victim pw")) << c.label;
    }

    // His own new password keeps his session and ends his other one.
    mvtest::setDword(mvtest::productKey("MailUsers\\admin"), "Privilege", 2);
    mvtest::LineClient own(port_), other(port_);
    for (mvtest::LineClient* c : {&own, &other}) {
        c->line();
        c->send("LOGIN admin \"admin pw\"\r\n");
        ASSERT_TRUE(starts(c->line(), "210 Ok"));
    }
    own.send("NEW_PASSWORD \"fresh pw\"\r\nCHECK_PRIVILEGE\r\n");
    EXPECT_EQ(own.line(), "230 Ok\r\n");
    EXPECT_TRUE(starts(own.line(), "220 Ok, 1 Privileged"));
    other.send("CHECK_PRIVILEGE\r\n");
    EXPECT_TRUE(starts(other.line(), "513 ")) << "the other session";
}

} // namespace
