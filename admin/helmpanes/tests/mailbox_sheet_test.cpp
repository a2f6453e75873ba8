// The mailbox property sheet and the quick-mailbox prompt on the offscreen
// platform, over a private root with the registry store.
#include <unistd.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>

#include <gtest/gtest.h>

#include "admin/helmpanes/model/reminder.h"
#include "cofferhub.h"
#include "helmpanes.h"
#include "mervane.h"
#include "platform/gui/tests/dialog_driver.h"
#include "testkit/testkit.h"

namespace {

// Plays a user at the mailbox property sheet and the quick-mailbox prompt, then checks what
// reached the registry. The fixture starts the mailbox manager, opens the seeded server and
// creates the mailbox "alice" with a known password. A test passes edit() a function that works
// the open dialog, and gets back the number the sheet answers with: 1 after OK, 2 after Cancel.
// Afterwards stored() and passwordIs() open the mailbox anew, so they see what was kept and not
// what the sheet holds.
const char* const kOldPassword = "old-secret-1";

// root_ is declared before plugins_, so it is built first and destroyed last. TearDown runs before
// either goes, while the registry root still stands.
class MailboxSheet : public ::testing::Test {
  protected:
    void SetUp() override {
        helmtest::useOffscreen();
        mvtest::seedServer();
        mvtest::setDword(mvtest::productKey(), "QuotasEnabled", 1);
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailboxManager(&block)) << GetLastError();
        // A failed ASSERT leaves SetUp at once. This flag and a non-null server_ record how far it
        // got, so that TearDown releases just that much.
        managerUp_ = true;
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
        ASSERT_TRUE(CreateMailbox(server_, "alice", 0, nullptr)) << GetLastError();
        MailboxHandle* mailbox = OpenMailbox(server_, "alice", nullptr);
        ASSERT_NE(mailbox, nullptr);
        // A known password lets a test tell a refused or cancelled change from a stored one.
        ASSERT_TRUE(SetMailboxPassword(mailbox, kOldPassword));
        CloseMailbox(mailbox);
    }
    void TearDown() override {
        // The server handle came from the running manager, so it is closed before the manager is
        // ended.
        if (server_ != nullptr)
            CloseMailServer(server_);
        if (managerUp_)
            TermMailboxManager();
    }
    // The drive functions finish by clicking button "1" or "2", and the result is that same
    // number. After a refused OK they still have to click "2" to close the sheet.
    int edit(const std::function<void(QDialog*)>& drive) {
        return helmtest::runDriven([&] { return EditMailbox(nullptr, server_, "", "alice"); },
                                   drive);
    }
    // Controls are found by object name, which is a number as text. findChild gives null when no
    // line edit has that name, and callers use the result unchecked, so the id has to match.
    static QLineEdit* line(QDialog* dialog, const char* id) {
        return dialog->findChild<QLineEdit*>(id);
    }
    // Selecting first makes the first key replace the old text instead of adding to it. Real key
    // events take the path a user's typing takes, which a plain setText would bypass.
    static void type(QDialog* dialog, const char* id, const char* text) {
        line(dialog, id)->selectAll();
        QTest::keyClicks(line(dialog, id), text);
    }
    // Pages count from 0: the tests use 1 for the auto-reply message and 2 for the access keys.
    static void showPage(QDialog* dialog, int index) {
        dialog->findChild<QTabWidget*>()->setCurrentIndex(index);
    }
    // Gives a property as text whatever its type. The buffer starts zeroed and one byte is held
    // back from the size, so the text stays terminated; the tests expect "" for a property that
    // was not set.
    std::string stored(const char* name) {
        MailboxHandle* mailbox = OpenMailbox(server_, "alice", nullptr);
        char text[256] = {};
        DWORD size = sizeof text - 1, type = 0;
        GetMailboxProperty(mailbox, name, text, &size, &type);
        CloseMailbox(mailbox);
        // A DWORD arrives as raw bytes in the buffer and is turned into decimal, so 0xFFFFFFFF
        // reads as "4294967295".
        return type == REG_DWORD ? std::to_string(*reinterpret_cast<DWORD*>(text)) : text;
    }
    bool passwordIs(const char* password) {
        MailboxHandle* mailbox = OpenMailbox(server_, "alice", nullptr);
        BOOL valid = ValidMailboxPassword(mailbox, password);
        CloseMailbox(mailbox);
        return valid != FALSE;
    }
    const std::string mailboxKey_ = mvtest::productKey("MailUsers\\alice");
    mvtest::TempRoot root_;
    mvtest::PluginFolder plugins_{{"Cofferplug0"}};
    bool managerUp_ = false;
    ServerHandle* server_ = nullptr;
};

TEST_F(MailboxSheet, OkStoresTypedValuesAndNeverShowsThePassword) {
    EXPECT_EQ(edit([&](QDialog* dialog) {
                  EXPECT_TRUE(dialog->windowTitle().endsWith(" alice@main.test"))
                      << dialog->windowTitle().toStdString();
                  // Empty although SetUp gave the mailbox a password: the sheet does not reveal
                  // that one exists.
                  EXPECT_TRUE(line(dialog, "1096")->text().isEmpty());
                  EXPECT_TRUE(line(dialog, "1125")->text().isEmpty());
                  EXPECT_EQ(line(dialog, "1096")->echoMode(), QLineEdit::Password);
                  type(dialog, "1095", "Alice Liddell");
                  // The blank is typed into both fields so that the confirmation matches; the
                  // check below shows it was dropped on storing.
                  type(dialog, "1096", " n3w-pass");
                  type(dialog, "1125", " n3w-pass");
                  auto* quota = dialog->findChild<QComboBox*>("1299");
                  quota->setCurrentIndex(quota->findText("default"));
                  helmtest::click(dialog, "1");
              }),
              1);
    EXPECT_EQ(stored("FullName"), "Alice Liddell");
    // Choosing "default" stores a DWORD with all bits set, not a missing value.
    EXPECT_EQ(stored("QuotaLimit"), std::to_string(0xFFFFFFFFu));
    EXPECT_TRUE(passwordIs("n3w-pass")) << "stored without its leading blank";
    EXPECT_FALSE(passwordIs(kOldPassword));

    // Reopened: the values as stored, the password edits empty again.
    EXPECT_EQ(edit([](QDialog* dialog) {
                  EXPECT_EQ(line(dialog, "1095")->text(), "Alice Liddell");
                  EXPECT_TRUE(line(dialog, "1096")->text().isEmpty());
                  EXPECT_EQ(dialog->findChild<QComboBox*>("1299")->currentText(), "default");
                  // Without an edit here, the unchanged name after Cancel would prove nothing.
                  type(dialog, "1095", "Changed");
                  helmtest::click(dialog, "2");
              }),
              2);
    EXPECT_EQ(stored("FullName"), "Alice Liddell") << "Cancel changes nothing";
}

TEST_F(MailboxSheet, ALongFullNameShowsItsStart) {
    const std::string name = "The Most Honourable Administrator of Everything on this Server";
    MailboxHandle* mailbox = OpenMailbox(server_, "alice", nullptr);
    // The size counts the terminating zero: 62 characters make 63 bytes.
    ASSERT_TRUE(SetMailboxProperty(mailbox, REG_SZ, "FullName", name.c_str(),
                                   static_cast<DWORD>(name.size() + 1)));
    CloseMailbox(mailbox);
    EXPECT_EQ(edit([](QDialog* dialog) {
                  QLineEdit* field = line(dialog, "1095");
                  // Makes sure the text really overflows the field. If it fitted, its start would
                  // show wherever the cursor stood.
                  EXPECT_GT(field->fontMetrics().horizontalAdvance(field->text()), field->width())
                      << "longer than its field";
                  // QLineEdit puts the cursor at the end when text is set and scrolls to it, so
                  // the sheet has to move it back to 0.
                  EXPECT_EQ(field->cursorPosition(), 0);
                  helmtest::click(dialog, "2");
              }),
              2);
}

TEST_F(MailboxSheet, RefusedPasswordsKeepTheSheetAndStoreNothing) {
    struct Case {
        const char* password;
        const char* confirmation;
        const char* box;
    } cases[] = {
        {"first", "second",
         "The new password was not correctly confirmed. Be sure that the confirmation password "
         "exactly matches the new password."},
        {nullptr, nullptr, "The password is too long"},
    };
    const std::string longPassword(65, 'p');
    // The second case is filled in here because its text is built at run time. longPassword has to
    // outlive the loop, as the table keeps bare pointers into it.
    cases[1].password = longPassword.c_str();
    cases[1].confirmation = longPassword.c_str();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        // A new recorder for each case, so that the count of one box below belongs to this case
        // alone.
        helmtest::BoxRecorder boxes;
        EXPECT_EQ(edit([&](QDialog* dialog) {
                      type(dialog, "1095", "Not Stored");
                      type(dialog, "1096", c.password);
                      type(dialog, "1125", c.confirmation);
                      helmtest::click(dialog, "1");
                      EXPECT_TRUE(dialog->isVisible());
                      // The focus goes back to the password, not to the confirmation, ready for
                      // typing both again.
                      EXPECT_EQ(dialog->focusWidget(), line(dialog, "1096"));
                      helmtest::click(dialog, "2");
                  }),
                  2);
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0], c.box);
        // The name was a valid edit, yet it is held back too: the password is checked before the
        // sheet writes anything that stays.
        EXPECT_EQ(stored("FullName"), "");
        EXPECT_TRUE(passwordIs(kOldPassword));
    }
}

TEST_F(MailboxSheet, AWriteFailingMidOkUndoesTheWholePress) {
    helmtest::BoxRecorder boxes;
    EXPECT_EQ(edit([&](QDialog* dialog) {
                  type(dialog, "1095", "Half Written");
                  type(dialog, "1096", "never-set");
                  type(dialog, "1125", "never-set");
                  showPage(dialog, 1);
                  // Gives the second page a change of its own, so that OK has something to write
                  // there.
                  dialog->findChild<QPlainTextEdit*>("1108")->setPlainText("Away");
                  // Another console removes the auto-reply key under the sheet:
                  // the General page's writes succeed, this page's fail.
                  HKEY mailbox = nullptr;
                  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, mailboxKey_.c_str(), 0, KEY_ALL_ACCESS,
                                         &mailbox),
                            ERROR_SUCCESS);
                  ASSERT_EQ(RegDeleteTree(mailbox, "AutoReply"), ERROR_SUCCESS);
                  RegCloseKey(mailbox);
                  helmtest::click(dialog, "1");
                  EXPECT_TRUE(dialog->isVisible());
                  EXPECT_EQ(line(dialog, "1095")->text(), "Half Written") << "edits kept";
                  helmtest::click(dialog, "2");
              }),
              2);
    ASSERT_EQ(boxes.texts.size(), 1u);
    // rfind with start 0 can match only at the beginning, so this is a "starts with" test. The
    // error text that follows is left open.
    EXPECT_EQ(boxes.texts[0].rfind("Cannot set mailbox Message property\nError: ", 0), 0u)
        << boxes.texts[0];
    // The mailbox opens again once its auto-reply key is back.
    mvtest::createKey(mailboxKey_ + "\\AutoReply");
    // The General page's write had gone through before the other page failed, so an empty name
    // shows that it was taken back.
    EXPECT_EQ(stored("FullName"), "");
    EXPECT_TRUE(passwordIs(kOldPassword)) << "the password waits for the hive writes";
}

// The string holds one character for each position: '1' shows as a ticked box, '0' as a clear one.
// The 'X' positions have to survive an OK unchanged, not turn into '0' because their boxes are
// clear.
TEST_F(MailboxSheet, AccessKeysWriteOnlyTheToggledPositions) {
    mvtest::setString(mailboxKey_, "MbxAccessKeys", "1X0XXXXX");
    mvtest::setDword(mailboxKey_, "UseDomainAccessKeys", 0);
    // A look at the page writes nothing.
    EXPECT_EQ(edit([](QDialog* dialog) {
                  showPage(dialog, 2);
                  helmtest::click(dialog, "1");
              }),
              1);
    EXPECT_EQ(mvtest::readString(mailboxKey_, "MbxAccessKeys"), "1X0XXXXX");
    EXPECT_EQ(edit([](QDialog* dialog) {
                  showPage(dialog, 2);
                  EXPECT_TRUE(dialog->findChild<QCheckBox*>("1341")->isChecked());
                  EXPECT_FALSE(dialog->findChild<QCheckBox*>("1351")->isChecked());
                  helmtest::click(dialog, "1341");
                  helmtest::click(dialog, "1");
              }),
              1);
    // Box "1341" stands for the first position, so one click turns just the leading '1' into '0'.
    EXPECT_EQ(mvtest::readString(mailboxKey_, "MbxAccessKeys"), "0X0XXXXX");

    // "Use Domain Default" empties the string, after the reminder's OK.
    helmtest::BoxRecorder boxes;
    // With the reminder marked as not to be shown, it answers OK by itself. Otherwise a second
    // dialog would open over the sheet, and the drive function does not handle one.
    ASSERT_TRUE(helmpanes::ReminderState("DefaultKeysReminder").rememberNotToShow());
    EXPECT_EQ(edit([](QDialog* dialog) {
                  showPage(dialog, 2);
                  helmtest::click(dialog, "1355");
                  EXPECT_FALSE(dialog->findChild<QCheckBox*>("1341")->isEnabled());
                  helmtest::click(dialog, "1");
              }),
              1);
    // Starts as true so that the check passes only if the read itself reports the value as
    // missing.
    bool found = true;
    mvtest::readString(mailboxKey_, "MbxAccessKeys", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(mvtest::readDword(mailboxKey_, "UseDomainAccessKeys"), 1u);
}

// Apply stores while the sheet stays open, after which "2" reads "Close". The answer is still 2,
// so a caller cannot take 2 to mean that nothing was changed.
TEST_F(MailboxSheet, ApplyPublishesAndCancelThenAnswersTwo) {
    EXPECT_EQ(edit([](QDialog* dialog) {
                  type(dialog, "1098", "bob@example.test");
                  EXPECT_TRUE(dialog->findChild<QPushButton*>("12321")->isEnabled());
                  helmtest::click(dialog, "12321");
                  EXPECT_EQ(dialog->findChild<QPushButton*>("2")->text(), "Close");
                  helmtest::click(dialog, "2");
              }),
              2);
    EXPECT_EQ(stored("ForwardTo"), "bob@example.test");
}

TEST_F(MailboxSheet, QuickMailboxPromptHandsBackAtMostSixtyFourCharacters) {
    // Room for 64 characters and the terminating zero. The fill leaves no zero in the buffer, so
    // the prompt has to write its own.
    char name[65];
    std::memset(name, 'z', sizeof name);
    EXPECT_EQ(helmtest::runDriven(
                  [&] { return MailboxFastAccess(nullptr, server_, "main.test", name); },
                  [](QDialog* dialog) {
                      EXPECT_TRUE(dialog->windowTitle().startsWith("Domain main.test on "));
                      // Of the 70 keys typed, the last 6 have to be lost.
                      QTest::keyClicks(dialog->findChild<QLineEdit*>("1357"), QString(70, 'm'));
                      helmtest::click(dialog, "1");
                  }),
              1);
    EXPECT_EQ(std::string(name), std::string(64, 'm'));
    EXPECT_EQ(
        helmtest::runDriven([&] { return MailboxFastAccess(nullptr, server_, "main.test", name); },
                            [](QDialog* dialog) {
                                QTest::keyClicks(dialog->findChild<QLineEdit*>("1357"), "alice");
                                helmtest::click(dialog, "2");
                            }),
        2);
    // Cancel empties the buffer: neither the typed "alice" nor the 64 characters from the first
    // run remain.
    EXPECT_EQ(std::string(name), "");
}

TEST_F(MailboxSheet, ANameThatNeedsQuotingIsQuotedInMessages) {
    helmtest::BoxRecorder boxes;
    // Called directly, without a drive function: the mailbox cannot be opened, so a message box
    // and the answer 2 are the whole outcome.
    EXPECT_EQ(EditMailbox(nullptr, server_, "", "no such"), 2);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0].rfind("Cannot open mailbox \"no such\"@main.test.\nError: ", 0), 0u)
        << boxes.texts[0];
}

TEST_F(MailboxSheet, AgentAndPrivilegeAreReadOnlyToAnyoneButTheOwner) {
    auto look = [&](bool owner) {
        EXPECT_EQ(edit([owner](QDialog* dialog) {
                      EXPECT_EQ(dialog->findChild<QComboBox*>("1247")->isEnabled(), owner);
                      EXPECT_EQ(line(dialog, "1248")->isReadOnly(), !owner);
                      helmtest::click(dialog, "2");
                  }),
                  2);
    };
    look(true);
    // The owner's half has already run at this point, so only the second look is skipped.
    if (geteuid() != 0)
        GTEST_SKIP() << "taking another user's identity needs root";
    // Another user's console: the root folder is not its own.
    struct OtherUser {
        // Only the effective user changes. The real one stays root, which is what lets the
        // destructor switch back.
        OtherUser() : taken(seteuid(65534) == 0) {}
        // Runs when the test body ends, even after a failed check, and so before TearDown and the
        // removal of the private root.
        ~OtherUser() {
            if (taken && seteuid(0) != 0)
                ADD_FAILURE() << "could not take root back";
        }
        bool taken;
    } other;
    // Without the switch, the look below would still run as the owner and fail for the wrong
    // reason.
    ASSERT_TRUE(other.taken);
    look(false);
}

} // namespace
