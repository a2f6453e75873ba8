// Dialogs 129 and 130 of the RADIUS store, through the plug-in's entry, on
// the offscreen platform: ranges, log levels, a secret never shown and kept
// sealed (here and on another machine) that still logs in.
#include <dlfcn.h>

#include <QListWidget>

#include <gtest/gtest.h>

#include "basekit.h"
#include "cofferhub.h"
#include "mailbox_plugin.h"
#include "platform/gui/tests/dialog_driver.h"
#include "platform/root.h"
#include "radius/radwarden/tests/radius_peers.h"
#include "testkit/mailbox_manager.h"
#include "testkit/private_sshd.h"
#include "testkit/testkit.h"

namespace {

const std::string kParameters = mvtest::productKey("QorParameters");

class RadiusConfigDialog : public ::testing::Test {
  protected:
    // A fatal assertion here makes gtest skip the test body but still run TearDown. The later
    // steps need the earlier ones: the server is seeded before it is opened, and the plug-in
    // folder exists before the module is loaded from it.
    void SetUp() override {
        helmtest::useOffscreen();
        mvtest::seedServer();
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
        folder_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug3", "Cofferplug3ui"});
        // RTLD_NOW resolves the module's symbols during the load, so a missing one fails at the
        // assertion below with a dlerror text, not midway through a dialog. RTLD_LOCAL keeps its
        // symbols out of the global lookup.
        plugin_ = dlopen((folder_->path() + "/Cofferplug3.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(plugin_, nullptr) << dlerror();
        entry_ = reinterpret_cast<PluginEditMailboxPluginConfigFn>(
            dlsym(plugin_, "PluginEditMailboxPluginConfig"));
        ASSERT_NE(entry_, nullptr);
    }
    void TearDown() override { CloseMailServer(server_); }
    // Runs the entry for the default domain (the empty name) and lets drive work the dialog. The
    // result is the entry's own return value: 1 after a click on button "1" (OK), 2 after button
    // "2" (Cancel), -1 for a null server.
    intptr_t edit(const std::function<void(QDialog*)>& drive) {
        return helmtest::runDriven([&] { return static_cast<int>(entry_(nullptr, server_, "")); },
                                   drive);
    }
    static QLineEdit* field(QDialog* dialog, const char* id) {
        return dialog->findChild<QLineEdit*>(id);
    }
    // The text arrives as single key events, as from a user, so it passes through the field's
    // input handling and is not set behind it.
    static void retype(QDialog* dialog, const char* id, const char* text) {
        field(dialog, id)->clear();
        QTest::keyClicks(field(dialog, id), text);
    }
    // Opens dialog 130 from 129 and lets drive set its boxes before OK.
    static void setLogLevels(QDialog* dialog, const std::function<void(QDialog*)>& drive) {
        // Queued before the click on 1016, because that click does not return while dialog 130
        // runs its own event loop; the timer fires inside that loop. drive is captured by value so
        // the queued call owns its copy.
        QTimer::singleShot(0, [drive] {
            auto* levels = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(levels, nullptr);
            ASSERT_EQ(levels->objectName(), "CRadiusLogLevelsDlg");
            drive(levels);
            // Closes dialog 130, which lets the click on 1016 return to the caller with dialog 129
            // still open.
            helmtest::click(levels, "1");
        });
        helmtest::click(dialog, "1016");
    }

    // Types a new secret into 1004 and presses OK.
    intptr_t typeSecret(ServerHandle* server, const char* secret) {
        // Takes the server as an argument, unlike edit, because one test types the secret through
        // a handle to another machine.
        return helmtest::runDriven([&] { return static_cast<int>(entry_(nullptr, server, "")); },
                                   [&](QDialog* dialog) {
                                       // The field opens filled with mask characters when a secret
                                       // is stored. Selecting everything and deleting it first
                                       // leaves only the typed characters to be saved.
                                       field(dialog, "1004")->setFocus();
                                       field(dialog, "1004")->selectAll();
                                       QTest::keyClick(field(dialog, "1004"), Qt::Key_Backspace);
                                       QTest::keyClicks(field(dialog, "1004"), secret);
                                       helmtest::click(dialog, "1");
                                   });
    }
    // The stored secret opened under this root's key; "<clear>" when the
    // stored text is no sealed form of this installation.
    static std::string openedSecret(const std::string& stored) {
        // The answer depends on the root in force at the time of the call: the same stored text
        // can open under one root and give "<clear>" under another.
        char clear[256] = "";
        return UnscramblePassword(stored.c_str(), clear, sizeof clear) ? clear : "<clear>";
    }

    // Declared first, so it is constructed before SetUp seeds the server and destroyed after
    // folder_.
    mvtest::TempRoot root_;
    ServerHandle* server_ = nullptr;
    std::unique_ptr<mvtest::PluginFolder> folder_;
    void* plugin_ = nullptr;
    PluginEditMailboxPluginConfigFn entry_ = nullptr;
};

TEST_F(RadiusConfigDialog, PortOutOfRangeRefusedAndSecretNeverShown) {
    mvtest::setString(kParameters, "QorSvrSecret", "radius-secret");
    mvtest::setString(kParameters, "QorSvrHost", "127.0.0.1");
    helmtest::BoxRecorder boxes;
    intptr_t result = edit([](QDialog* dialog) {
        EXPECT_EQ(dialog->objectName(), "CRadiusConfigDlg");
        QLineEdit* secret = field(dialog, "1004");
        EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
        // The mask is eight bullets although the secret "radius-secret" has 13 characters, so not
        // even its length shows.
        EXPECT_EQ(secret->text(), QString(8, QChar(0x2022)));
        EXPECT_EQ(field(dialog, "1002")->text(), "127.0.0.1");
        // 70000 is above the limit of 65535, so the first OK must raise one box and leave the
        // dialog open. The second OK, with 1812, must close it without another box, which is why
        // exactly one text is expected below.
        retype(dialog, "1003", "70000");
        helmtest::click(dialog, "1");
        EXPECT_TRUE(dialog->isVisible());
        retype(dialog, "1003", "1812");
        helmtest::click(dialog, "1");
    });
    EXPECT_EQ(result, 1);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "Please enter an integer between 0 and 65535.");
    EXPECT_EQ(mvtest::readDword(kParameters, "QorSvrPort"), 1812u);
    std::string stored = mvtest::readString(kParameters, "QorSvrSecret");
    EXPECT_EQ(stored.find("radius-secret"), std::string::npos);
    EXPECT_EQ(openedSecret(stored), "radius-secret")
        << "an untouched field keeps the secret, sealing what an older installation left in clear";
}

TEST_F(RadiusConfigDialog, ATypedSecretIsStoredSealed) {
    ASSERT_EQ(typeSecret(server_, "typed-secret-16c"), 1);
    std::string stored = mvtest::readString(kParameters, "QorSvrSecret");
    // Searching for the leading part of the secret also catches a clear text that was cut short.
    EXPECT_EQ(stored.find("typed-secret"), std::string::npos) << "no clear text in the hive";
    EXPECT_EQ(openedSecret(stored), "typed-secret-16c");
}

TEST_F(RadiusConfigDialog, AClearSecretSealedByAnOkStillLogsIn) {
    radtest::FreeRadius radius;
    mvtest::setString(kParameters, "QorSvrHost", "127.0.0.1");
    // The port comes from the running test server, so the dialog has to carry this value through
    // its OK unchanged for the login below to reach it.
    mvtest::setDword(kParameters, "QorSvrPort", static_cast<DWORD>(radius.authPort()));
    mvtest::setDword(kParameters, "QorSvrWait", 2000);
    // The same value that ticking the default domain in list 1001 stores.
    mvtest::setDword(kParameters, "QorAutoCreate", 1);
    // An older installation's clear secret; OK with the field untouched seals it.
    mvtest::setString(kParameters, "QorSvrSecret", radtest::kSecret);
    ASSERT_EQ(edit([](QDialog* dialog) { helmtest::click(dialog, "1"); }), 1);
    std::string stored = mvtest::readString(kParameters, "QorSvrSecret");
    EXPECT_EQ(stored.find(radtest::kSecret), std::string::npos) << "no clear text in the hive";
    EXPECT_EQ(openedSecret(stored), radtest::kSecret);
    // A login the RADIUS server accepts only under that secret makes the mailbox.
    mvtest::MailboxManager manager;
    // Opened after the dialog's OK, when the hive holds only the sealed form, so the login below
    // has to unseal it.
    ServerHandle* server = manager.open();
    ASSERT_NE(server, nullptr) << GetLastError();
    // No mailbox "bob" was made beforehand; opening it with the right password is what creates it.
    MailboxHandle* bob = CreateOpenMailboxPsw(server, "bob", "", nullptr, "hello");
    ASSERT_NE(bob, nullptr) << GetLastError();
    EXPECT_TRUE(ValidMailboxPassword(bob, "hello")) << GetLastError();
    // The refusal shows that the success above depends on the password and is not given to just
    // any text.
    EXPECT_FALSE(ValidMailboxPassword(bob, "wrong"));
    CloseMailbox(bob);
}

TEST_F(RadiusConfigDialog, ASecretSetOnAnotherMachineIsSealedThere) {
    std::string remote = mvtest::makeTempDir();
    // Runs body with the process's root switched to the remote directory, then switches back. The
    // hives are closed before each switch so that none opened under one root stays in use under
    // the other. The old root is copied first, since MvSetRoot replaces it. An ASSERT in here
    // leaves only this lambda, not the test.
    auto inRemoteRoot = [&](const std::function<void()>& body) {
        std::string here = MvGetRoot();
        MvRegCloseHives();
        ASSERT_TRUE(MvSetRoot(remote.c_str()));
        body();
        MvRegCloseHives();
        ASSERT_TRUE(MvSetRoot(here.c_str()));
    };
    inRemoteRoot([] { mvtest::seedServer({"Outbearer"}, "remote.test"); });
    {
        // The enclosing block limits sshd's life to the dialog session; it is destroyed before the
        // checks read the remote root directly.
        mvtest::PrivateSshd sshd(remote);
        if (!sshd.available())
            GTEST_SKIP() << "no sshd";
        ServerHandle* there = OpenMailServer("remote1");
        ASSERT_NE(there, nullptr) << GetLastError();
        // The process's own root is still the local one here, so only the handle directs the
        // secret to the remote machine.
        EXPECT_EQ(typeSecret(there, "far secret"), 1);
        CloseMailServer(there);
    }
    EXPECT_FALSE(mvtest::keyExists(kParameters)) << "nothing written here";
    std::string stored, opened;
    // The text is read and opened while the remote root is in force, and both results are kept so
    // they can be compared after the switch back.
    inRemoteRoot([&] {
        stored = mvtest::readString(kParameters, "QorSvrSecret");
        opened = openedSecret(stored);
    });
    EXPECT_EQ(stored.find("far secret"), std::string::npos);
    EXPECT_EQ(opened, "far secret") << "that machine's key opens it";
    EXPECT_EQ(openedSecret(stored), "<clear>") << "this machine's does not";
    mvtest::removeTree(remote);
}

TEST_F(RadiusConfigDialog, LogLevelsAllMessagesOrOnlyCritical) {
    struct Case {
        const char* what;
        const char* box; // the one box ticked in dialog 130
        DWORD stored;
    } cases[] = {{"all messages", "1022", 63}, {"only critical errors", "1017", 65}};
    for (const Case& c : cases) {
        // Both cases start from 65, so the first must really change the value to 63. The second
        // must arrive at 65 again after its boxes were cleared and 1017 ticked.
        mvtest::setDword(kParameters, "QorLogLevels", 65);
        intptr_t result = edit([&](QDialog* dialog) {
            setLogLevels(dialog, [&](QDialog* levels) {
                // Clearing all six boxes first makes the result depend on c.box alone and not on
                // what 65 had ticked. The box itself is then clicked as a user would.
                for (const char* id : {"1017", "1018", "1019", "1020", "1021", "1022"})
                    levels->findChild<QCheckBox*>(id)->setChecked(false);
                helmtest::click(levels, c.box);
            });
            helmtest::click(dialog, "1");
        });
        EXPECT_EQ(result, 1) << c.what;
        EXPECT_EQ(mvtest::readDword(kParameters, "QorLogLevels"), c.stored) << c.what;
    }
}

TEST_F(RadiusConfigDialog, DefaultDomainFlagAndCancelStoresNothing) {
    intptr_t result = edit([](QDialog* dialog) {
        auto* domains = dialog->findChild<QListWidget*>("1001");
        ASSERT_EQ(domains->count(), 1);
        EXPECT_EQ(domains->item(0)->text(), "<main.test>");
        domains->item(0)->setCheckState(Qt::Checked);
        helmtest::click(dialog, "2");
    });
    EXPECT_EQ(result, 2);
    // Starts as true so that the check below passes only if readDword itself reports the value
    // missing.
    bool found = true;
    mvtest::readDword(kParameters, "QorAutoCreate", &found);
    EXPECT_FALSE(found) << "Cancel writes nothing";
    // The same tick as before, now ended with OK, shows that the missing value above was due to
    // Cancel and not to a tick that has no effect.
    EXPECT_EQ(edit([](QDialog* dialog) {
                  dialog->findChild<QListWidget*>("1001")->item(0)->setCheckState(Qt::Checked);
                  helmtest::click(dialog, "1");
              }),
              1);
    EXPECT_EQ(mvtest::readDword(kParameters, "QorAutoCreate"), 1u);
}

// The module's Help goes through the handler its host set, though the
// module carries its own copy of the dialog frame.
TEST_F(RadiusConfigDialog, HelpOpensTheTopicThroughTheHostsHandler) {
    std::vector<DWORD> topics;
    // The handler refers to the local topics list, so it must be removed again before the test
    // returns; otherwise a later Help call would write to a destroyed vector.
    mvgui::Dialog::setHelpHandler([&topics](QWidget*, DWORD topic) { topics.push_back(topic); });
    edit([](QDialog* dialog) {
        helmtest::click(dialog, "57670");
        QTest::keyClick(dialog, Qt::Key_F1);
        helmtest::click(dialog, "2");
    });
    mvgui::Dialog::setHelpHandler({});
    // One entry comes from the Help button 57670 and one from F1; both lead to the same topic.
    EXPECT_EQ(topics, (std::vector<DWORD>{3000, 3000}));
}

} // namespace
