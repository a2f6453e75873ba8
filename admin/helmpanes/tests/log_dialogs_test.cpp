// The log dialogs on the offscreen platform over a private root: the
// database log's password never shown, the file log's reminder and
// directory, the destination rows, and an OK whose write fails.
#include <sqlite3.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include "helmpanes.h"
#include "platform/gui/tests/dialog_driver.h"
#include "postkit_log.h"
#include "support/sqljournal/db_log_config.h"
#include "testkit/testkit.h"

namespace {

// Works the log dialogs by key presses and clicks, then reads the store to see what an OK or a
// Cancel left there. Widgets are found by their numeric object names; button 1 is OK, button 2 is
// Cancel, and the Edit functions return the number of the one that closed the dialog. runDriven
// takes the call that opens a dialog and the steps to carry out in it. A dialog opened from within
// those steps needs its own steps given to driveNext before the click that brings it up. This
// helper replaces the text of one field.
void type(QDialog* dialog, const char* id, const char* text) {
    auto* field = dialog->findChild<QLineEdit*>(id);
    ASSERT_NE(field, nullptr) << id;
    // Emptied first, because keyClicks adds to what the field already holds.
    field->clear();
    QTest::keyClicks(field, text);
}

class LogDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        helmtest::useOffscreen();
        mvtest::seedServer();
        // root_ is built together with the fixture, before SetUp, so seeding and opening both
        // happen inside the temporary root.
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
    }
    void TearDown() override { CloseMailServer(server_); }
    // Reads from the Logging key. found tells a value that is absent from one that is stored,
    // which the returned string alone may not show.
    std::string logging(const char* name, bool* found = nullptr) {
        return mvtest::readValue(mvtest::productKey("Logging"), name, found);
    }
    // Makes every write of the value (upper-case name) fail, from a connection of its own.
    void refuseValue(const std::string& upperName) {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((root_.path() + "/registry/machine.db").c_str(), &db));
        // Waits up to five seconds for a lock held by another connection instead of failing at
        // once.
        sqlite3_busy_timeout(db, 5000);
        std::string sql;
        // A write may add the value or change an existing one, so both events get a trigger. The
        // event is part of the trigger's name, since two triggers cannot share one. The name is
        // compared exactly, hence the upper-case argument.
        for (const char* event : {"INSERT", "UPDATE"})
            sql += std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event +
                   " ON vals WHEN NEW.uname = '" + upperName +
                   "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
        // The triggers become part of the database's schema, so they outlive this connection and
        // act on writes made through others.
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
        sqlite3_close(db);
    }
    mvtest::TempRoot root_;
    ServerHandle* server_ = nullptr;
};

TEST_F(LogDialogs, DatabaseLogNeverShowsThePasswordAndKeepsIt) {
    CDbLogConfig seeded;
    seeded.Load(server_);
    seeded.Password = "hunter2-secret";
    ASSERT_TRUE(seeded.Save(server_));
    // The stored form, taken before the dialog opens. Finding the same string after the OK shows
    // that an untouched password field leaves the value as it was.
    const std::string sealed = logging("DbDataSourcePass");
    int result = helmtest::runDriven(
        [&] { return EditDbLogConfig(nullptr, server_); },
        [&](QDialog* dialog) {
            auto* password = dialog->findChild<QLineEdit*>("1019");
            EXPECT_FALSE(password->text().contains("hunter2"));
            EXPECT_EQ(password->echoMode(), QLineEdit::Password);
            EXPECT_FALSE(password->isEnabled()) << "logging off";
            // The default statement, as SQLite and PostgreSQL both run it.
            auto* statement = dialog->findChild<QPlainTextEdit*>("1290");
            ASSERT_NE(statement, nullptr);
            EXPECT_TRUE(statement->toPlainText().startsWith("INSERT INTO MailLog"));
            EXPECT_TRUE(statement->toPlainText().contains("VALUES (CURRENT_TIMESTAMP, %1,"));
            // Turns logging on. The second dialog below finds the password field enabled because
            // this OK stored that.
            helmtest::click(dialog, "1289");
            type(dialog, "1000", "NewSource");
            helmtest::click(dialog, "1");
        });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(mvtest::readString(mvtest::productKey("Logging"), "DbDataSourceName"), "NewSource");
    EXPECT_EQ(logging("DbDataSourcePass"), sealed);

    // Emptied, the password goes; unchecking the box disables the fields and stores 0.
    result = helmtest::runDriven([&] { return EditDbLogConfig(nullptr, server_); },
                                 [&](QDialog* dialog) {
                                     auto* password = dialog->findChild<QLineEdit*>("1019");
                                     EXPECT_TRUE(password->isEnabled());
                                     password->selectAll();
                                     // Deleted by key, as a user would do it. The first dialog
                                     // left the field alone and kept the password; this one edits
                                     // it.
                                     QTest::keyClick(password, Qt::Key_Delete);
                                     // Logging is off again by the time OK is clicked, and the
                                     // emptied password must be removed all the same.
                                     helmtest::click(dialog, "1289");
                                     EXPECT_FALSE(password->isEnabled());
                                     EXPECT_FALSE(dialog->findChild<QWidget*>("1294")->isEnabled());
                                     helmtest::click(dialog, "1");
                                 });
    EXPECT_EQ(result, 1);
    // Starts as true, so the check below passes only if the read itself reports the value as
    // absent.
    bool found = true;
    logging("DbDataSourcePass", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(mvtest::readDword(mvtest::productKey("Logging"), "DbEnabled"), 0u);
}

TEST_F(LogDialogs, AdvancedLengthsAreCheckedAndCancelStoresNothing) {
    helmtest::BoxRecorder boxes;
    int result =
        helmtest::runDriven([&] { return EditDbLogConfig(nullptr, server_); },
                            [&](QDialog* dialog) {
                                // Set up before the click on 1294, because the steps must be
                                // waiting when the advanced dialog appears.
                                helmtest::driveNext("CDbLogAdvancedDialog", [](QDialog* advanced) {
                                    EXPECT_EQ(advanced->findChild<QLineEdit*>("1295")->text(), "7");
                                    // One below the lowest length allowed. The refused OK leaves
                                    // the dialog open, so the same steps can go on.
                                    type(advanced, "1295", "0");
                                    helmtest::click(advanced, "1");
                                    EXPECT_TRUE(advanced->isVisible());
                                    // 16 is the upper limit and is accepted, which lets the next
                                    // OK reach the other field, where 257 is one too many.
                                    type(advanced, "1295", "16");
                                    type(advanced, "1303", "257");
                                    helmtest::click(advanced, "1");
                                    EXPECT_TRUE(advanced->isVisible());
                                    type(advanced, "1303", "256");
                                    helmtest::click(advanced, "1");
                                });
                                // Button 1294 is disabled while logging is off, so the box has to
                                // be checked before it can be clicked.
                                helmtest::click(dialog, "1289"); // logging on
                                helmtest::click(dialog, "1294");
                                // The advanced dialog ended with OK, but its lengths are not to be
                                // stored when the outer dialog is cancelled.
                                helmtest::click(dialog, "2");
                            });
    EXPECT_EQ(result, 2);
    // Comparing the whole list also proves that the accepted values 16 and 256 brought up no
    // further box.
    EXPECT_EQ(boxes.texts,
              (std::vector<std::string>{"Please enter an integer between 1 and 16.",
                                        "Please enter an integer between 1 and 256."}));
    bool found = true;
    logging("DbSvcNmLength", &found);
    EXPECT_FALSE(found);
    logging("DbParamLength7", &found);
    EXPECT_FALSE(found);
}

TEST_F(LogDialogs, FileLogAsksForASmallSizeAndStoresTheDirectoryExactly) {
    // The size is that of the literal with its terminating zero, 17 bytes for 16 characters.
    ASSERT_TRUE(SetMailServerProperty(server_, nullptr, REG_SZ, "MailLogDir", "/var/log/mervane",
                                      sizeof "/var/log/mervane"));
    helmtest::BoxRecorder boxes;
    int result = helmtest::runDriven(
        [&] { return EditFileLogConfig(nullptr, server_); },
        [&](QDialog* dialog) {
            // No size has been stored yet, and the field shows that as a word instead of 0.
            EXPECT_EQ(dialog->findChild<QLineEdit*>("1291")->text(), "none");
            type(dialog, "1291", "500");
            type(dialog, "1285", "-3");
            // Answers the reminder that a size of 500 brings up when OK is clicked. Cancel there
            // must lead back to the dialog, not close it.
            helmtest::driveNext("CReminderDialog",
                                [](QDialog* reminder) { helmtest::click(reminder, "2"); });
            helmtest::click(dialog, "1");
            EXPECT_TRUE(dialog->isVisible()) << "a cancelled reminder keeps the dialog";
            // 1000 is large enough to raise no reminder, so the next OK gets as far as the
            // directory.
            type(dialog, "1291", "1000");
            type(dialog, "1288", "logs");
            helmtest::click(dialog, "1");
            EXPECT_TRUE(dialog->isVisible()) << "a relative directory is refused";
            // Differs from the stored directory in one capital letter, so a comparison that
            // ignored case would wrongly keep the old text.
            type(dialog, "1288", "/var/log/Mervane");
            // The blanks round the number are dropped, and 7 is stored.
            type(dialog, "1286", " 7 ");
            helmtest::click(dialog, "1");
        });
    EXPECT_EQ(result, 1);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_NE(boxes.texts[0].find("full path"), std::string::npos) << boxes.texts[0];
    EXPECT_EQ(mvtest::readString(mvtest::productKey(), "MailLogDir"), "/var/log/Mervane");
    EXPECT_EQ(mvtest::readDword(mvtest::productKey("Logging"), "MaxSizeLog"), 1000u);
    EXPECT_EQ(mvtest::readDword(mvtest::productKey("Logging"), "OperationLogLifeTime"), 7u);
    bool found = true;
    logging("ServerLogLifeTime", &found); // -3 reads as 0, as stored
    EXPECT_FALSE(found);
}

TEST_F(LogDialogs, FlagRowsShowTheirColumnsAndKeepHiddenBits) {
    // 7 sets all three destination bits, while the rows below offer the file alone.
    mvtest::setDword(mvtest::productKey("Logging"), "ServerStartStop", 7);
    // A row holds the name of a stored value, a heading or null, and the destinations to offer.
    // The row with a null name ends the table.
    const LogFlagsRow rows[] = {{"ServerStartStop", "General", LOG_DEST_FILE},
                                {"ServerRetryAll", nullptr, LOG_DEST_FILE},
                                {"ServerChangeConfiguration", "Start", LOG_DEST_FILE},
                                {nullptr, nullptr, 0}};
    int result = helmtest::runDriven(
        [&] { return EditLogFlags(nullptr, server_, "Server Log Flags", rows); },
        [&](QDialog* dialog) {
            EXPECT_EQ(dialog->windowTitle(), "Server Log Flags");
            auto visible = [dialog](const char* id) {
                return dialog->findChild<QWidget*>(id)->isVisible();
            };
            EXPECT_TRUE(visible("1282"));
            EXPECT_EQ(dialog->findChild<QLabel*>("1282")->text(), "General");
            EXPECT_TRUE(visible("1316"));  // row 3's label
            EXPECT_FALSE(visible("1317")); // row 4 on: hidden
            EXPECT_FALSE(visible("1275"));
            EXPECT_FALSE(visible("1322"));
            EXPECT_FALSE(visible("1272")); // only the file column is shown
            EXPECT_FALSE(visible("1000"));
            EXPECT_FALSE(visible("1001"));
            EXPECT_TRUE(visible("1002"));
            // Takes the file bit, 1, out of 7. The two bits without a visible box must survive,
            // which leaves 6.
            helmtest::click(dialog, "1290"); // row 1's file box off
            // This value was not stored before, so checking the file box gives just 1.
            helmtest::click(dialog, "1308"); // row 3's file box on
            helmtest::click(dialog, "1");
        });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(mvtest::readDword(mvtest::productKey("Logging"), "ServerStartStop"), 6u);
    EXPECT_EQ(mvtest::readDword(mvtest::productKey("Logging"), "ServerChangeConfiguration"), 1u);
}

TEST_F(LogDialogs, MessageDataAsksOnlyInTheOperationTable) {
    // A mask of 7 offers all three destinations, so no column is hidden here.
    const LogFlagsRow rows[] = {{"OperationProtocol", nullptr, 7},
                                {"OperationReceivedData", nullptr, 7},
                                {"OperationTransmittedData", nullptr, 7},
                                {nullptr, nullptr, 0}};
    int reminders = 0;
    // Prepares the answer to one reminder and counts it when it appears. It has to be called
    // before the click that raises the reminder.
    auto answerCancel = [&reminders] {
        helmtest::driveNext("CReminderDialog", [&reminders](QDialog* reminder) {
            ++reminders;
            helmtest::click(reminder, "2");
        });
    };
    int result = helmtest::runDriven(
        [&] { return EditLogFlags(nullptr, server_, "Operation Log Flags", rows); },
        [&](QDialog* dialog) {
            answerCancel();
            helmtest::click(dialog, "1307");
            // Cancelling the reminder takes the check mark back, so the file bit is not stored at
            // the end.
            EXPECT_FALSE(dialog->findChild<QCheckBox*>("1307")->isChecked());
            helmtest::click(dialog, "1299"); // the database box asks nothing
            helmtest::click(dialog, "1");
        });
    EXPECT_EQ(result, 1);
    // One reminder for two clicks: the file box asked and the database box did not.
    EXPECT_EQ(reminders, 1);
    // The database bit alone, 4, since the file box was unchecked again by the cancelled reminder.
    EXPECT_EQ(mvtest::readDword(mvtest::productKey("Logging"), "OperationReceivedData"), 4u);
}

TEST_F(LogDialogs, AFailedWriteIsToldAndNothingOfTheOkStays) {
    // Refuses the second row's value, so that the first row's write has something to lose when the
    // OK fails.
    refuseValue("SERVERCHANGECONFIGURATION");
    const LogFlagsRow rows[] = {{"ServerStartStop", nullptr, 7},
                                {"ServerChangeConfiguration", nullptr, 7},
                                {nullptr, nullptr, 0}};
    helmtest::BoxRecorder boxes;
    int result = helmtest::runDriven([&] { return EditLogFlags(nullptr, server_, nullptr, rows); },
                                     [&](QDialog* dialog) {
                                         // With a null title the dialog falls back to its own
                                         // caption.
                                         EXPECT_EQ(dialog->windowTitle(), "Logging");
                                         // Both rows are changed. If the first were left alone,
                                         // its absence at the end would prove nothing.
                                         helmtest::click(dialog, "1290");
                                         helmtest::click(dialog, "1307");
                                         helmtest::click(dialog, "1");
                                         EXPECT_TRUE(dialog->isVisible());
                                         // The failed OK leaves the dialog open, so it takes a
                                         // Cancel to end it, and the result is 2.
                                         helmtest::click(dialog, "2");
                                     });
    EXPECT_EQ(result, 2);
    ASSERT_EQ(boxes.texts.size(), 1u);
    // rfind with position 0 tests for a prefix, which leaves the error number and its description
    // open.
    EXPECT_EQ(boxes.texts[0].rfind("Error saving logging flags\nError: ", 0), 0u) << boxes.texts[0];
    bool found = true;
    logging("ServerStartStop", &found);
    EXPECT_FALSE(found) << "the first row's write went back with the failed one";
}

} // namespace
