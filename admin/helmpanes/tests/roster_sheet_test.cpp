// The mail-list sheet on the offscreen platform over a private root with text-file lists.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableView>

#include <gtest/gtest.h>

#include "admin/helmpanes/members_page.h"
#include "admin/helmpanes/roster_sheet.h"
#include "basekit.h"
#include "helmpanes.h"
#include "platform/fd_io.h"
#include "platform/gui/tests/dialog_driver.h"
#include "testkit/rosterhub_fixture.h"

namespace {

// Runs the real dialog on the list "team". Each test passes a function that works the widgets by
// object name while the sheet is open; afterwards it checks the sheet's result (1 after button
// "1", 2 after button "2"), the registry and the members file. Edits must reach the last two only
// through button "1".
class RosterSheetTest : public RosterhubTest {
  protected:
    // The "ui" module supplies the plug-in's own page in the sheet; a fixture further down leaves
    // it out to test that case.
    Plugins plugins() const override { return {{"Rosterplug2", ""}, {"Rosterplug2ui", ""}}; }
    void SetUp() override {
        // Qt chooses its platform when the application object is created, so this comes before the
        // rest of the setup.
        helmtest::useOffscreen();
        RosterhubTest::SetUp();
        createList("team");
        const std::string dir = spool() + "/lists/team-request";
        ASSERT_TRUE(MvMakeDirs(dir.c_str(), 0755));
        membersFile_ = dir + "/team.txt";
        // One member with a name and one without, so that a rewrite of the file shows both line
        // forms.
        mvtest::writeFile(membersFile_, "bob@main.test (Bob)\r\ncarl@main.test\r\n");
        // Reports go back to the sender: no reminder about a missing address.
        mvtest::setDword(listKey("team"), "BounceAction", 1);
    }
    // Through the export, or with hooks through the sheet's own run.
    int edit(const std::function<void(QDialog*)>& drive, helmpanes::RosterHooks hooks = {}) {
        // EditRoster has no parameter for hooks, so setting either one switches to RunRosterSheet.
        const bool hooked = hooks.writer || hooks.ownerCheck;
        return helmtest::runDriven(
            [&] {
                return hooked ? helmpanes::RunRosterSheet(nullptr, server_, nullptr, "team", hooks)
                              : EditRoster(nullptr, server_, nullptr, "team");
            },
            drive);
    }
    // Finds the page by name, since the set of tabs depends on the list and the registry format.
    // The switch itself may be refused, so a caller that cares must check the current index.
    static void show(QDialog* sheet, const char* page) {
        auto* tabs = sheet->findChild<QTabWidget*>("tabs");
        QWidget* widget = sheet->findChild<QWidget*>(page);
        ASSERT_NE(widget, nullptr) << page;
        tabs->setCurrentIndex(tabs->indexOf(widget));
    }
    static void type(QDialog* sheet, const char* id, const QString& text) {
        auto* field = sheet->findChild<QLineEdit*>(id);
        ASSERT_NE(field, nullptr) << id;
        field->selectAll();
        // Real key events replace the selected text. Unlike setText they respect a read-only field
        // and emit textEdited, so the sheet sees what a user's typing would cause.
        QTest::keyClicks(field, text);
    }
    std::string stored(const char* name) { return mvtest::readString(listKey("team"), name); }
    DWORD storedNumber(const char* name) { return mvtest::readDword(listKey("team"), name); }
    std::string membersFile_;
};

TEST_F(RosterSheetTest, OkStoresPropertiesAndMembers) {
    std::string count;
    const int result = edit([&](QDialog* sheet) {
        EXPECT_EQ(sheet->windowTitle(), "Text file mail list team@main.test");
        type(sheet, "1011", "mod@main.test");
        type(sheet, "1208", "5000");
        show(sheet, "CRosterMembersPage");
        // Taken before Ann is added and carl removed, so it must show the two members from the
        // file.
        count = sheet->findChild<QLabel*>("1146")->text().toStdString();
        type(sheet, "1002", "Ann <ann@example.test>");
        helmtest::click(sheet, "1003");
        auto* view = sheet->findChild<QTableView*>("1005");
        // Ann was appended as row 2, so carl is still row 1.
        view->selectRow(1); // carl
        helmtest::click(sheet, "3");
        helmtest::click(sheet, "1");
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(count, "Current membership: 2");
    std::string out;
    // Queried by a separate program, which shows that the value has left this process and can be
    // read by others.
    ASSERT_EQ(
        mvtest::runProgram(
            {mvtest::binDir() + "/mvreg", "query", "HKLM\\" + listKey("team"), "Moderator"}, &out),
        0);
    EXPECT_NE(out.find("mod@main.test"), std::string::npos) << out;
    EXPECT_EQ(storedNumber("MaxMessageSize"), 5000u);
    // Bob's line is unchanged, carl's is gone and Ann follows at the end with her name in
    // parentheses.
    EXPECT_EQ(mvtest::readFile(membersFile_), "bob@main.test (Bob)\r\nann@example.test (Ann)\r\n");
}

// A list as the list tool makes it has no BounceAction: its reports go to
// the domain's postmaster, which the sheet shows without asking about it;
// choosing that state anew still asks.
TEST_F(RosterSheetTest, ANewListChangesPagesWithoutAReminder) {
    // Unlike "team", this list gets no BounceAction, so the sheet opens in its default state.
    createList("fresh");
    int reminders = 0;
    // The driver captures this by reference; changing it later changes the button pressed for the
    // second sheet.
    const char* answer = "1";
    // One driver for both sheets: a driver waits until a reminder comes, so
    // one set for the first sheet (which must not ask) would answer the second.
    helmtest::driveNext("CReminderDialog", [&](QDialog* reminder) {
        ++reminders;
        helmtest::click(reminder, answer);
    });
    helmtest::BoxRecorder boxes;
    const int result = helmtest::runDriven(
        [&] { return EditRoster(nullptr, server_, nullptr, "fresh"); },
        [&](QDialog* sheet) {
            EXPECT_TRUE(sheet->findChild<QRadioButton*>("1008")->isChecked());
            EXPECT_TRUE(sheet->findChild<QRadioButton*>("1034")->isChecked()) << "Members";
            EXPECT_EQ(sheet->findChild<QLineEdit*>("1009")->placeholderText(), "Postmaster");
            auto* tabs = sheet->findChild<QTabWidget*>("tabs");
            // Tab 0 is already current, so the walk starts at 1. A reminder could hold the sheet
            // on its page, which is why the index is checked after each switch.
            for (int i = 1; i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                EXPECT_EQ(tabs->currentIndex(), i);
            }
            tabs->setCurrentIndex(0);
            // Going to 1007 and back to 1008 ends in the state the list began with, so OK must not
            // ask either.
            helmtest::click(sheet, "1007");
            helmtest::click(sheet, "1008");
            type(sheet, "1011", "mod@main.test"); // a change: OK writes it
            helmtest::click(sheet, "1");
        });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{});
    EXPECT_EQ(reminders, 0) << "the list's own state is not questioned";
    EXPECT_EQ(mvtest::readString(listKey("fresh"), "Moderator"), "mod@main.test");
    // Starts as true so that only readDword can turn it false.
    bool found = true;
    mvtest::readDword(listKey("fresh"), "BounceAction", &found);
    EXPECT_FALSE(found) << "an unchanged default is not written";

    // Return to sender, then Send to without an address: that is asked about.
    mvtest::setDword(listKey("fresh"), "BounceAction", 1);
    answer = "2";
    helmtest::runDriven([&] { return EditRoster(nullptr, server_, nullptr, "fresh"); },
                        [&](QDialog* sheet) {
                            helmtest::click(sheet, "1008");
                            show(sheet, "CRosterMessagesPage");
                            // Leaving the page raises the reminder. Button "2" declines it, so the
                            // switch is undone and tab 0 stays current.
                            EXPECT_EQ(sheet->findChild<QTabWidget*>("tabs")->currentIndex(), 0);
                            helmtest::click(sheet, "2");
                        });
    // Exactly one: closing the sheet with "2" does not ask again.
    EXPECT_EQ(reminders, 1);
}

// Leaves an edit on each page it visits, because pages keep changes in different places: list
// properties, the member list and the plug-in's own key.
TEST_F(RosterSheetTest, CancelAfterEveryPageChangesNothing) {
    const std::string before = mvtest::readFile(membersFile_);
    helmtest::BoxRecorder boxes;
    const int result = edit([&](QDialog* sheet) {
        type(sheet, "1011", "mod@main.test");
        show(sheet, "CRosterMessagesPage");
        QTest::keyClicks(sheet->findChild<QPlainTextEdit*>("1224"), "Welcome!");
        show(sheet, "CRosterSecurityPage");
        // The help topic belongs to the current page: 2024 here, 2220 once the plug-in's page is
        // shown.
        EXPECT_EQ(static_cast<mvgui::Dialog*>(sheet)->helpTopic(), 2024u);
        type(sheet, "1231", "spam@x.test");
        show(sheet, "CRosterMembersPage");
        type(sheet, "1002", "ann@example.test");
        helmtest::click(sheet, "1003");
        show(sheet, "CRosterScriptPage");
        QTest::keyClicks(sheet->findChild<QPlainTextEdit*>("1226"), "x");
        show(sheet, "CRosterConfigPage");
        EXPECT_EQ(static_cast<mvgui::Dialog*>(sheet)->helpTopic(), 2220u);
        type(sheet, "1000", "other.txt");
        EXPECT_TRUE(sheet->findChild<QWidget*>("12321")->isEnabled());
        helmtest::click(sheet, "2");
    });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{});
    // One property from each page that writes to the list's own key; the plug-in's file name and
    // the members file are checked separately below.
    for (const char* name :
         {"Moderator", "WelcomeMessageDirectives", "IgnoreMessagesFrom", "HeaderScript"})
        EXPECT_EQ(stored(name), "") << name;
    EXPECT_EQ(mvtest::readString(listKey("team") + "\\Members", "File"), "");
    // The address added on the members page was only pending, so the file must match its earlier
    // content byte for byte.
    EXPECT_EQ(mvtest::readFile(membersFile_), before);
}

TEST_F(RosterSheetTest, SizeOverTheLimitIsRefused) {
    helmtest::BoxRecorder boxes;
    const int result = edit([&](QDialog* sheet) {
        type(sheet, "1011", "mod@main.test");
        type(sheet, "1208", "100000001");
        helmtest::click(sheet, "1");
        // A refused OK leaves the sheet open, so the test has to close it with "2", which also
        // explains the result below.
        EXPECT_TRUE(sheet->isVisible());
        helmtest::click(sheet, "2");
    });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"Maximum message size is invalid."});
    // The moderator was valid by itself, but validation comes before writing, so one bad field
    // keeps the others from being stored.
    EXPECT_EQ(stored("Moderator"), "");
}

TEST_F(RosterSheetTest, AWriteFailingMidOkChangesNoProperty) {
    helmpanes::RosterHooks hooks;
    hooks.writer = [](MailingListHandle* list, DWORD type, const char* name, const void* data,
                      DWORD size) -> BOOL {
        // Fails this property alone and passes the rest to the real setter. The last error is set
        // by hand because a replaced call sets none.
        if (std::strcmp(name, "Disable") == 0)
            return (SetLastError(ERROR_WRITE_FAULT), FALSE);
        return SetMailingListProperty(list, type, name, data, size);
    };
    helmtest::BoxRecorder boxes;
    const int result = edit(
        [&](QDialog* sheet) {
            type(sheet, "1011", "mod@main.test");
            type(sheet, "1208", "5000");
            helmtest::click(sheet, "1222");
            // An edit on a second page shows that the undo covers the whole sheet and not just the
            // page with the failing property.
            show(sheet, "CRosterSecurityPage");
            type(sheet, "1232", "spam@x.test");
            helmtest::click(sheet, "1");
            EXPECT_TRUE(sheet->isVisible()) << "the edits stay for another try";
            EXPECT_EQ(sheet->findChild<QLineEdit*>("1011")->text(), "mod@main.test");
            helmtest::click(sheet, "2");
        },
        hooks);
    EXPECT_EQ(result, 2);
    ASSERT_EQ(boxes.texts.size(), 1u);
    // rfind from position 0 succeeds only at the start, which makes this a prefix test. The text
    // after the line break is not compared.
    EXPECT_EQ(boxes.texts[0].rfind("Cannot set mail list property Disable\n", 0), 0u)
        << boxes.texts[0];
    EXPECT_EQ(stored("Moderator"), "");
    EXPECT_EQ(storedNumber("MaxMessageSize"), 0u);
    EXPECT_EQ(stored("IgnoreCommandsFrom"), "");
}

TEST_F(RosterSheetTest, CommandsAreReadOnlyWithoutTheOwnersRights) {
    const int result = edit(
        [&](QDialog* sheet) {
            auto* command = sheet->findChild<QLineEdit*>("1206");
            EXPECT_TRUE(command->isReadOnly());
            EXPECT_TRUE(sheet->findChild<QLineEdit*>("1207")->isReadOnly());
            // Qt's read-only flag stops typing but not setText, so this gets past the widget. The
            // save itself has to leave the command out.
            command->setText("/bin/sh -c evil"); // even when set behind the user's back
            type(sheet, "1011", "mod@main.test");
            show(sheet, "CRosterMessagesPage");
            EXPECT_FALSE(sheet->findChild<QWidget*>("1225")->isEnabled());
            show(sheet, "CRosterScriptPage");
            auto* script = sheet->findChild<QPlainTextEdit*>("1226");
            EXPECT_TRUE(script->isReadOnly());
            // setPlainText also ignores the read-only flag, so the script gets the same test as
            // the command.
            script->setPlainText("evil");
            helmtest::click(sheet, "1");
        },
        {nullptr, [](ServerHandle*) { return false; }});
    // Withheld commands are not an error: OK closes the sheet and the moderator is stored.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(stored("Moderator"), "mod@main.test");
    EXPECT_EQ(stored("CommandLine"), "");
    EXPECT_EQ(stored("HeaderScript"), "");
}

TEST_F(RosterSheetTest, OwnerWritesCommandsAndTheScript) {
    const int result = edit(
        [&](QDialog* sheet) {
            type(sheet, "1206", "/usr/local/bin/agent");
            show(sheet, "CRosterScriptPage");
            QTest::keyClicks(sheet->findChild<QPlainTextEdit*>("1226"), "a");
            // Return starts a new line, which Qt's plain text gives as "\n"; the stored script
            // must hold "\r\n", as the last check shows.
            QTest::keyClick(sheet->findChild<QPlainTextEdit*>("1226"), Qt::Key_Return);
            QTest::keyClicks(sheet->findChild<QPlainTextEdit*>("1226"), "b");
            helmtest::click(sheet, "1");
        },
        {nullptr, [](ServerHandle*) { return true; }});
    EXPECT_EQ(result, 1);
    EXPECT_EQ(stored("CommandLine"), "/usr/local/bin/agent");
    EXPECT_EQ(stored("HeaderScript"), "a\r\nb");
}

TEST_F(RosterSheetTest, PluginPageStoresTheFileName) {
    const int result = edit([&](QDialog* sheet) {
        show(sheet, "CRosterConfigPage");
        auto* file = sheet->findChild<QLineEdit*>("1000");
        ASSERT_NE(file, nullptr);
        // The key holds no File value at this point, so the name shown is a default, the list's
        // name plus ".txt".
        EXPECT_EQ(file->text(), "team.txt");
        EXPECT_FALSE(sheet->findChild<QWidget*>("12321")->isEnabled());
        // The blanks around the name are typed on purpose: only "people.txt" may be stored.
        type(sheet, "1000", "  people.txt ");
        EXPECT_TRUE(sheet->findChild<QWidget*>("12321")->isEnabled());
        helmtest::click(sheet, "1");
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(mvtest::readString(listKey("team") + "\\Members", "File"), "people.txt");
}

TEST_F(RosterSheetTest, PluginPageWithoutItsObjectShowsWhyAndSavesNothing) {
    HKEY list = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, listKey("team").c_str(), 0, KEY_ALL_ACCESS, &list),
              ERROR_SUCCESS);
    // Removes the key behind the plug-in's page before the sheet opens, while the list's own
    // properties stay in place.
    ASSERT_EQ(RegDeleteTree(list, "Members"), ERROR_SUCCESS);
    RegCloseKey(list);
    helmtest::BoxRecorder boxes;
    const int result = edit([&](QDialog* sheet) {
        show(sheet, "CRosterConfigPage");
        // The explanation takes the place of the page's field, so there is nothing to edit and
        // nothing to save.
        EXPECT_NE(sheet->findChild<QLabel*>("CannotLoad"), nullptr);
        EXPECT_EQ(sheet->findChild<QLineEdit*>("1000"), nullptr);
        helmtest::click(sheet, "1");
    });
    EXPECT_EQ(result, 1);
    // OK succeeds for the rest of the sheet but must not bring the deleted key back.
    EXPECT_FALSE(mvtest::keyExists(listKey("team") + "\\Members"));
}

TEST_F(RosterSheetTest, FormatVersionOneHasTheGeneralAndMembersPagesOnly) {
    // Set before the sheet opens, because the pages and visible controls are settled by the time
    // the driver runs.
    mvtest::setDword(mvtest::productKey(), "RegistryFormatVersion", 1);
    const int result = edit([&](QDialog* sheet) {
        auto* tabs = sheet->findChild<QTabWidget*>("tabs");
        EXPECT_EQ(tabs->count(), 2);
        EXPECT_EQ(tabs->widget(0)->objectName(), "CRosterGeneralPage");
        EXPECT_EQ(tabs->widget(tabs->count() - 1)->objectName(), "CRosterMembersPage");
        auto* domain = sheet->findChild<QComboBox*>("1142");
        // The domain can be edited here in this format, and the text typed below must end up in
        // the Domain property.
        EXPECT_TRUE(domain->isVisible());
        // The agents, the size, Force and the version-3 controls.
        for (const char* id :
             {"1206", "1207", "1208", "1219", "1220", "1251", "1030", "1248", "1249", "1222"})
            EXPECT_FALSE(sheet->findChild<QWidget*>(id)->isVisible()) << id;
        domain->lineEdit()->selectAll();
        QTest::keyClicks(domain->lineEdit(), "other.test");
        helmtest::click(sheet, "1");
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(stored("Domain"), "other.test");
}

TEST_F(RosterSheetTest, MembersAndDigestersNeedTheDigestList) {
    auto enabled = [](QDialog* sheet, const char* id) {
        return sheet->findChild<QWidget*>(id)->isEnabled();
    };
    edit([&](QDialog* sheet) {
        // The choice depends on a list whose name is this one's plus "-digest"; it is looked up
        // again each time a sheet opens.
        EXPECT_FALSE(enabled(sheet, "1257")) << "no team-digest yet";
        helmtest::click(sheet, "2");
    });
    createList("team-digest");
    // Keeps the digest list's own sheet, opened further down, free of the reminder about a missing
    // address.
    mvtest::setDword(listKey("team-digest"), "BounceAction", 1);
    const int result = edit([&](QDialog* sheet) {
        EXPECT_TRUE(enabled(sheet, "1257"));
        helmtest::click(sheet, "1257");
        helmtest::click(sheet, "1");
    });
    EXPECT_EQ(result, 1);
    // Stored as 4 although it is the third radio; the model's encoding test pins the same pair.
    EXPECT_EQ(storedNumber("WhoCanSend"), 4u);
    // The digest list itself: who posts is not its choice, nor Force or Content.
    helmtest::runDriven([&] { return EditRoster(nullptr, server_, nullptr, "team-digest"); },
                        [&](QDialog* sheet) {
                            for (const char* id : {"1033", "1034", "1257", "1035", "1251", "1030"})
                                EXPECT_FALSE(enabled(sheet, id)) << id;
                            // The page is looked up on the digest list's sheet, where the digest
                            // settings belong.
                            EXPECT_NE(sheet->findChild<QWidget*>("CRosterDigestPage"), nullptr);
                            helmtest::click(sheet, "2");
                        });
}

TEST_F(RosterSheetTest, BigListCountsEveryMemberAndImportsInOnePass) {
    std::string text;
    for (int i = 0; i < 10000; ++i)
        text += "m" + std::to_string(i) + "@main.test\r\n";
    mvtest::writeFile(membersFile_, text);
    const std::string import = root_->path() + "/import.txt";
    // Three addresses under a comment line, but m5 is already a member, so only two are new. The
    // lines end in "\n" alone, unlike the members file.
    mvtest::writeFile(import, "# new\nnew1@main.test\nnew2@main.test\nm5@main.test\n");
    const std::string exported = root_->path() + "/export.txt";
    std::string count;
    const int result = edit([&](QDialog* sheet) {
        show(sheet, "CRosterMembersPage");
        count = sheet->findChild<QLabel*>("1146")->text().toStdString();
        auto* page = sheet->findChild<helmpanes::CRosterMembersPage*>("CRosterMembersPage");
        // Called on the page directly, so no file dialog has to be driven.
        page->importFile(import);
        // 10000 members plus the two new ones; the repeated m5 adds no row.
        EXPECT_EQ(sheet->findChild<QTableView*>("1005")->model()->rowCount(), 10002);
        // Exported before OK, so the file must include the imports that are still pending. Passing
        // false leaves the names out.
        page->exportFile(exported, false);
        helmtest::click(sheet, "1");
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(count, "Current membership: 10000");
    const std::string out = mvtest::readFile(exported);
    // Two lines of 14 characters each, line ends included, make 28: the export keeps the list's
    // order.
    EXPECT_EQ(out.substr(0, 28), "m0@main.test\r\nm1@main.test\r\n");
    // Two lines of 16 characters make 32, so the imported addresses come last and in the order of
    // the import file.
    EXPECT_EQ(out.substr(out.size() - 32), "new1@main.test\r\nnew2@main.test\r\n");
    EXPECT_NE(mvtest::readFile(membersFile_).find("new2@main.test\r\n"), std::string::npos);
}

// The text-file plug-in without its page module beside it.
class PageModuleMissingTest : public RosterSheetTest {
  protected:
    // The list still works without the page module; only the plug-in's own page cannot be built.
    Plugins plugins() const override { return {{"Rosterplug2", ""}}; }
};

TEST_F(PageModuleMissingTest, PageSaysSoAndNothingIsSaved) {
    helmtest::BoxRecorder boxes;
    QString text;
    const int result = edit([&](QDialog* sheet) {
        show(sheet, "CRosterConfigPage");
        // Without the label the text stays empty, and the checks after the sheet closes report it.
        if (auto* message = sheet->findChild<QLabel*>("PageMissing")) {
            // The message may appear some time after the switch to the tab, so the test waits up
            // to five seconds.
            EXPECT_TRUE(QTest::qWaitFor([message] { return message->isVisible(); }, 5000));
            text = message->text();
        }
        EXPECT_EQ(sheet->findChild<QLineEdit*>("1000"), nullptr);
        helmtest::click(sheet, "1");
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{});
    EXPECT_TRUE(text.contains("page module")) << text.toStdString();
    // The message has to name the folder, so that an administrator knows where the module is
    // expected.
    EXPECT_TRUE(text.contains(QString::fromStdString(folder_->path()))) << text.toStdString();
    EXPECT_EQ(mvtest::readString(listKey("team") + "\\Members", "File"), "");
}

} // namespace

namespace {

// The other plug-ins' pages, each through its companion module.
class PluginPagesTest : public RosterhubTest {
  protected:
    // Each Rosterplug entry is paired with its "ui" module, which brings the page these tests
    // edit.
    Plugins plugins() const override {
        return {{"Rosterplug1", ""},
                {"Rosterplug1ui", ""},
                {"Rosterplug4", ""},
                {"Rosterplug4ui", ""},
                {"Cofferplug0", ""}};
    }
    void SetUp() override {
        helmtest::useOffscreen();
        RosterhubTest::SetUp();
    }
    // Group lists live under "LGroups".
    int edit(const char* list, const char* parent, const std::function<void(QDialog*)>& drive) {
        // Stored before the sheet opens; otherwise the reminder about a missing address could get
        // in the way of the driver.
        mvtest::setDword(listKey(list, "", parent), "BounceAction", 1);
        return helmtest::runDriven([&] { return EditRoster(nullptr, server_, nullptr, list); },
                                   [&](QDialog* sheet) {
                                       auto* tabs = sheet->findChild<QTabWidget*>("tabs");
                                       // The plug-in's page is made current before the test's own
                                       // steps run, so they can use its widgets at once.
                                       tabs->setCurrentWidget(
                                           sheet->findChild<QWidget*>("CRosterConfigPage"));
                                       drive(sheet);
                                   });
    }
};

TEST_F(PluginPagesTest, MaskPageStoresMasksAndPrivileges) {
    createList("admins", 4);
    helmtest::BoxRecorder boxes;
    const int result = edit("admins", "Lists", [](QDialog* sheet) {
        auto* mailboxes = sheet->findChild<QLineEdit*>("1003");
        ASSERT_NE(mailboxes, nullptr);
        EXPECT_EQ(mailboxes->text(), "*");
        // The new mask, with its comma and exclamation mark, must be stored exactly as entered.
        mailboxes->setText("a*,!ab");
        helmtest::click(sheet, "1006"); // no privilege: off
        EXPECT_TRUE(sheet->findChild<QWidget*>("12321")->isEnabled());
        helmtest::click(sheet, "1");
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{});
    EXPECT_EQ(mvtest::readString(listKey("admins") + "\\Members", "MailboxMask"), "a*,!ab");
    // 6 is binary 110, so after the click on 1006 the lowest bit is clear and the next two are
    // set.
    EXPECT_EQ(mvtest::readDword(listKey("admins") + "\\Members", "PrivilegeMask"), 6u);
}

TEST_F(PluginPagesTest, GroupPageStoresTheChosenGroup) {
    createList("staff", 1);
    helmtest::BoxRecorder boxes;
    // Stays empty on a machine that offers no group, and the final check then expects no stored
    // value.
    std::string chosen;
    const int result = edit("staff", "LGroups", [&](QDialog* sheet) {
        auto* groups = sheet->findChild<QComboBox*>("1000");
        EXPECT_NE(groups, nullptr);
        // The control may be enabled or checked, but not both at once.
        EXPECT_FALSE(sheet->findChild<QWidget*>("1003")->isEnabled() &&
                     sheet->findChild<QRadioButton*>("1003")->isChecked());
        // The machine's groups in range, when it has any: the last one is chosen.
        if (groups != nullptr && groups->count() > 0) {
            // The groups come from the machine, so the test cannot name one in advance; it takes
            // the last and remembers its text while the sheet still exists. If that happens to be
            // "staff", the list's own name, nothing is stored for it.
            groups->setCurrentIndex(groups->count() - 1);
            chosen = groups->currentText().toStdString();
        }
        helmtest::click(sheet, "1");
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{});
    // Nothing chosen keeps the group (the list's own name).
    EXPECT_EQ(mvtest::readString(listKey("staff", "", "LGroups") + "\\Members", "Group"),
              chosen.empty() || chosen == "staff" ? "" : chosen);
}

} // namespace
