// The time-of-day schedule and dial-up dialog on the offscreen platform over
// a private root and a private peers folder.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "admin/helmpanes/schedule_dialogs.h"
#include "basekit.h"
#include "helmpanes.h"
#include "platform/gui/tests/dialog_driver.h"
#include "testkit/testkit.h"

namespace {

// Each test starts from a fresh root, a peers folder holding two entries, dial-up switched on and
// an open server handle. The tests change stored values before they call run(), because the dialog
// is built inside it. Controls are found by object name, which is their number: "1" is OK and "2"
// is Cancel.
class DialupDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        helmtest::useOffscreen();
        mvtest::seedServer({"Outbearer\\Parameters"});
        peers_ = mvtest::makeTempDir();
        // The names are written out of alphabetical order, so the phonebook test can tell a sorted
        // list from one in order of creation.
        for (const char* name : {"provider", "backup"})
            mvtest::writeFile(peers_ + "/" + name, "noauth\n");
        // Dial-up on, with a dial command the dialog finds.
        setDialCommand("/bin/true %e");
        mvtest::setDword(mvtest::productKey(), "DialupEnabled", 1);
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
    }
    void TearDown() override {
        CloseMailServer(server_);
        mvtest::removeTree(peers_);
    }
    // The dialog lives inside the first lambda, so each call builds a new one from what is stored
    // at that moment and destroys it before returning. Only the result code and what the drive
    // lambda captured outlive the call. A result of 1 means something was stored; 2 means Cancel,
    // or an OK that found nothing to change.
    int run(const std::function<void(QDialog*)>& drive) {
        return helmtest::runDriven(
            [&] {
                helmpanes::CDialupScheduleDialog dialog(nullptr, server_, peers_);
                return mvgui::runModal(dialog);
            },
            drive);
    }
    void setDialCommand(const std::string& command) {
        mvtest::setString(std::string(MV_SERVICES_KEY) + "\\Outbearer\\Parameters",
                          "DialupDialCommand", command);
    }
    // The keys go through Qt's event path, so the field reports the text as edited by a user,
    // which setText() would not do.
    static void type(QDialog* dialog, const char* id, const char* text) {
        auto* field = dialog->findChild<QLineEdit*>(id);
        field->clear();
        QTest::keyClicks(field, text);
    }
    // Reads the stored value itself instead of asking the dialog or the server handle.
    DWORD server(const char* name) { return mvtest::readDword(mvtest::productKey(), name); }
    // Constructed before SetUp runs and destroyed after TearDown, so the private root is there for
    // the seeding and is still there when the server handle is closed.
    mvtest::TempRoot root_;
    std::string peers_;
    ServerHandle* server_ = nullptr;
};

TEST_F(DialupDialog, DurationsKeptUnlessEditedAndOrderChecked) {
    // 90 seconds is not a whole number of minutes. The field shows 90 / 60 = 1, and writing that
    // back would turn 90 into 60, so the dialog must leave an unedited duration alone.
    mvtest::setDword(mvtest::productKey(), "DialupTimeMin", 90);
    mvtest::setDword(mvtest::productKey(), "DialupTimeMax", 1800);
    // OK with nothing edited answers 2, just like Cancel.
    EXPECT_EQ(run([](QDialog* dialog) { helmtest::click(dialog, "1"); }), 2);
    helmtest::BoxRecorder boxes;
    int result = run([&](QDialog* dialog) {
        EXPECT_EQ(dialog->findChild<QLineEdit*>("1182")->text(), "1");
        // A minimum of 20 minutes against a maximum of 10 breaks the order, so this OK must end in
        // a box with the dialog still open.
        type(dialog, "1182", "20");
        type(dialog, "1184", "10");
        helmtest::click(dialog, "1");
        EXPECT_TRUE(dialog->isVisible());
        type(dialog, "1182", "1"); // the minutes it showed: no write
        // The minutes are stored as seconds in 32 bits. 71582788 * 60 = 4294967280 still fits
        // below 4294967295, and one minute more does not, which is where the limit in the message
        // comes from.
        type(dialog, "1184", "4294967295");
        helmtest::click(dialog, "1");
        EXPECT_TRUE(dialog->isVisible()) << "seconds past 32 bits are refused";
        type(dialog, "1184", "45");
        type(dialog, "1170", "dialer");
        helmtest::click(dialog, "1");
    });
    EXPECT_EQ(result, 1);
    // Two refusals, two boxes: the third OK goes through without a word.
    ASSERT_EQ(boxes.texts.size(), 2u);
    EXPECT_EQ(boxes.texts[0], "Please ensure that the minimum dialup connection duration\nis less "
                              "than the maximum duration.");
    EXPECT_EQ(boxes.texts[1], "Please enter an integer between 0 and 71582788.");
    // Still 90 and not 60, although "1" was typed into the field again. The maximum was really
    // changed, so it is stored as 45 * 60 = 2700.
    EXPECT_EQ(server("DialupTimeMin"), 90u);
    EXPECT_EQ(server("DialupTimeMax"), 2700u);
    EXPECT_EQ(mvtest::readString(mvtest::productKey(), "DialupUserName"), "dialer");
}

TEST_F(DialupDialog, ThePasswordIsNeverShownAndKeptUntilRetyped) {
    char sealed[200] = {};
    ASSERT_TRUE(ScramblePassword("dial-secret", sealed, sizeof sealed));
    // Stored in its sealed form, as the dialog expects to find it and as it is compared further
    // down.
    mvtest::setString(mvtest::productKey(), "DialupPassword", sealed);
    int result = run([](QDialog* dialog) {
        EXPECT_FALSE(dialog->findChild<QLineEdit*>("1174")->text().contains("dial-secret"));
        // Another field is changed so that OK has something to write. The password must come
        // through that write with its sealed text unchanged.
        type(dialog, "1170", "someone");
        helmtest::click(dialog, "1");
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(mvtest::readString(mvtest::productKey(), "DialupPassword"), sealed);
    result = run([](QDialog* dialog) {
        type(dialog, "1174", "new-secret");
        helmtest::click(dialog, "1");
    });
    EXPECT_EQ(result, 1);
    // The new password is stored sealed as well, so it has to be unscrambled before it can be
    // compared.
    std::string stored = mvtest::readString(mvtest::productKey(), "DialupPassword");
    char plain[100] = {};
    ASSERT_TRUE(UnscramblePassword(stored.c_str(), plain, sizeof plain));
    EXPECT_STREQ(plain, "new-secret");
}

TEST_F(DialupDialog, StatusFollowsTheAgentAndActionsNeedItRunning) {
    mvtest::setDword(mvtest::productKey(), "DialupStatus", 3); // as the agent writes it
    // Records any box the dialog raises, so the test can show at the end that there was none.
    helmtest::BoxRecorder boxes;
    int result = run([](QDialog* dialog) {
        EXPECT_EQ(dialog->findChild<QLabel*>("1200")->text(), "Dialup status: Connected");
        // The delivery agent is not running here.
        EXPECT_FALSE(dialog->findChild<QWidget*>("1197")->isEnabled());
        EXPECT_FALSE(dialog->findChild<QWidget*>("1198")->isEnabled());
        auto* phonebook = dialog->findChild<QComboBox*>("1172");
        ASSERT_EQ(phonebook->count(), 2);
        // "backup" comes first although SetUp wrote "provider" first: the entries are listed by
        // name.
        EXPECT_EQ(phonebook->itemText(0), "backup");
        EXPECT_TRUE(dialog->findChild<QWidget*>("1192")->isEnabled());
        helmtest::click(dialog, "2");
    });
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(DialupDialog, MissingDialCommandWarnsWhenDialupIsSwitchedOn) {
    // Nothing creates this file in the private root, so the dial command is sure not to be found.
    setDialCommand(root_.path() + "/missing-dialer %e");
    mvtest::setDword(mvtest::productKey(), "RegistryFormatVersion", 2);
    mvtest::setDword(mvtest::productKey(), "DialupEnabled", 0);
    helmtest::BoxRecorder boxes;
    int result = run([](QDialog* dialog) {
        // The peers folder still holds its two files, but without a working dial command the list
        // stays empty.
        EXPECT_EQ(dialog->findChild<QComboBox*>("1172")->count(), 0);
        EXPECT_FALSE(dialog->findChild<QWidget*>("1185")->isEnabled()) << "old server, dial-up off";
        EXPECT_FALSE(dialog->findChild<QWidget*>("1034")->isEnabled());
        // Switching dial-up on raises the warning but does not undo the click: 1185 becomes
        // usable, while 1192 and 1034 stay disabled.
        helmtest::click(dialog, "1166");
        EXPECT_FALSE(dialog->findChild<QWidget*>("1192")->isEnabled()) << "no dial-up here";
        EXPECT_TRUE(dialog->findChild<QWidget*>("1185")->isEnabled());
        EXPECT_FALSE(dialog->findChild<QWidget*>("1034")->isEnabled());
        helmtest::click(dialog, "2");
    });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"Dial-up (pppd) is not set up on this "
                                                    "computer.\nDialup will not occur."});
}

TEST_F(DialupDialog, BuilderStepsTheTimeAndStoresTheSortedList) {
    // Stored out of order, and with a "u" behind one time. The builder sorts the list and shows
    // the "u" as a ticked item, so 1200 is expected second and checked.
    mvtest::setString(mvtest::productKey(), "WeekdaySchedule", "1200u,0400");
    int result = run([](QDialog* dialog) {
        // Has to be set up before the click on 1185, because that click opens the builder modally
        // and returns only when the builder has closed.
        helmtest::driveNext("CTimeScheduleDialog", [](QDialog* builder) {
            auto* list = builder->findChild<QListWidget*>("1000");
            ASSERT_EQ(list->count(), 2);
            EXPECT_EQ(list->item(0)->text(), "0400");
            EXPECT_EQ(list->item(1)->checkState(), Qt::Checked);
            auto* time = builder->findChild<QSpinBox*>("1194");
            EXPECT_EQ(time->text(), "0000");
            // One step is five minutes and the day wraps round: 0000 goes back to 2355, and two
            // steps forward lead over 0000 to 0005.
            time->stepBy(-1);
            EXPECT_EQ(time->text(), "2355");
            time->stepBy(1);
            time->stepBy(1);
            EXPECT_EQ(time->text(), "0005");
            // The first click adds 0005 to the two stored times; the second finds it already
            // listed, so the count stays at 3.
            helmtest::click(builder, "1195");
            helmtest::click(builder, "1195");
            EXPECT_EQ(list->count(), 3) << "a listed time is selected, not added twice";
            helmtest::click(builder, "1");
        });
        helmtest::click(dialog, "1185");
        helmtest::click(dialog, "1");
    });
    EXPECT_EQ(result, 1);
    // The new time is sorted in at the front, and 1200 keeps its "u" on the way through the
    // builder.
    EXPECT_EQ(mvtest::readString(mvtest::productKey(), "WeekdaySchedule"), "0005,0400,1200u");
}

TEST_F(DialupDialog, AFailedWriteIsToldAndNothingOfTheOkStays) {
    // Every write of DialupRetryLimit fails, from a connection of the hive's own.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((root_.path() + "/registry/machine.db").c_str(), &db));
    // Waits up to five seconds for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    // A trigger is part of the database, so it also acts on the connections the dialog writes
    // through, even after this one is closed. RAISE(ABORT) takes back only the failing statement
    // and leaves earlier writes of the transaction in place, so the user name can vanish only if
    // the dialog rolls back.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "CREATE TRIGGER refuse BEFORE INSERT ON vals WHEN "
                                      "NEW.uname = 'DIALUPRETRYLIMIT' BEGIN SELECT "
                                      "RAISE(ABORT, 'refused'); END;",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(db);
    helmtest::BoxRecorder boxes;
    int result = run([](QDialog* dialog) {
        // The user name alone could be stored. The same OK also has to write DialupRetryLimit,
        // which the trigger refuses.
        type(dialog, "1170", "dialer");
        type(dialog, "1181", "3");
        helmtest::click(dialog, "1");
        EXPECT_TRUE(dialog->isVisible());
        helmtest::click(dialog, "2");
    });
    EXPECT_EQ(result, 2);
    ASSERT_EQ(boxes.texts.size(), 1u);
    // rfind with position 0 is a test for a prefix; the error text behind it is left open.
    EXPECT_EQ(boxes.texts[0].rfind("Error saving the time-of-day delivery schedule\nError: ", 0),
              0u)
        << boxes.texts[0];
    // Starts as true, so the check passes only if the read really reports the value as missing.
    bool found = true;
    mvtest::readValue(mvtest::productKey(), "DialupUserName", &found);
    EXPECT_FALSE(found) << "the user name went back with the failed write";
}

// A variable set for one test and put back as it was.
class ScopedEnv {
  public:
    // A null value unsets the variable for the test. The old text is copied before the change,
    // because the pointer from getenv may not survive a setenv, and had_ keeps a variable that was
    // empty apart from one that was not set.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; a string literal does.
    const char* name_;
    bool had_;
    std::string old_;
};

// Edit opens the entry's peer file in the user's editor, writing a new one
// first when the user agrees; the editor's words are split as a shell would
// and its file name never passes through one.
TEST_F(DialupDialog, EditOpensThePeerFileInTheUsersEditorAndMakesMissingOnes) {
    const std::string tools = mvtest::makeTempDir();
    // The blank in the name makes the quotes in VISUAL matter: without them the path would fall
    // into two words.
    const std::string editor = tools + "/my editor";
    const std::string record = tools + "/edited";
    mvtest::writeFile(editor, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n");
    ASSERT_EQ(chmod(editor.c_str(), 0755), 0);
    ScopedEnv visual("VISUAL", ("'" + editor + "' --wait").c_str());
    // The editor runs as a process of its own and may write after the dialog has closed, so the
    // record is polled up to 500 times with 10 ms between. If the lines never come, the text so
    // far is returned and the comparison shows it.
    auto edited = [&](size_t lines) {
        for (int i = 0; i < 500; ++i) {
            std::string text = mvtest::readFile(record);
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines)
                return text;
            QTest::qWait(10);
        }
        return mvtest::readFile(record);
    };
    // Each call opens a new dialog, presses Edit and then cancels, so the peer file cannot depend
    // on an OK. Every box gets the same answer, and their texts are returned.
    auto edit = [&](const char* entry, int answer) {
        helmtest::BoxRecorder boxes(answer);
        run([&](QDialog* dialog) {
            type(dialog, "1170", "dial \"er\"");
            dialog->findChild<QComboBox*>("1172")->setEditText(entry);
            helmtest::click(dialog, "1192");
            helmtest::click(dialog, "2");
        });
        return boxes.texts;
    };

    // A new entry: asked, written with the user line, then edited.
    EXPECT_EQ(edit(" newpeer ", mvgui::kIdYes),
              std::vector<std::string>{"There is no entry \"newpeer\" in the RAS phonebook.\nDo "
                                       "you want to create a new phonebook entry?"});
    std::string peer = mvtest::readFile(peers_ + "/newpeer");
    // The quotes typed in the user name are escaped with backslashes. The name was never stored,
    // so it must have come from the field as it stood.
    EXPECT_NE(peer.find("\nuser \"dial \\\"er\\\"\"\n"), std::string::npos) << peer;
    EXPECT_EQ(edited(2), "--wait\n" + peers_ + "/newpeer\n");

    // An existing entry opens at once; No to a missing one writes nothing.
    EXPECT_TRUE(edit("provider", mvgui::kIdYes).empty());
    // The second start adds two lines to the first two, and there was no question for an entry
    // that exists.
    EXPECT_EQ(edited(4), "--wait\n" + peers_ + "/newpeer\n--wait\n" + peers_ + "/provider\n");
    EXPECT_EQ(edit("other", mvgui::kIdNo).size(), 1u);
    EXPECT_NE(access((peers_ + "/other").c_str(), F_OK), 0);

    // A name that is not one file name is refused before any file is touched.
    for (const char* bad : {"../escape", "a/b", ".."}) {
        // Yes is the answer here too, so a name that was merely asked about would be created. The
        // one box must be the error instead.
        std::vector<std::string> texts = edit(bad, mvgui::kIdYes);
        ASSERT_EQ(texts.size(), 1u) << bad;
        EXPECT_EQ(texts[0].rfind("Error when opening RAS phonebook to edit", 0), 0u) << texts[0];
    }
    // "../escape" would land in the folder above the peers folder, so that is where to look for
    // it.
    const std::string above = peers_.substr(0, peers_.rfind('/'));
    EXPECT_NE(access((above + "/escape").c_str(), F_OK), 0);
    EXPECT_EQ(edited(4).size(), mvtest::readFile(record).size()) << "no editor for refused names";
    mvtest::removeTree(tools);
}

// The two schedule buttons are sized alike: each to its own text, neither
// stretched over the rest of its row.
TEST_F(DialupDialog, ScheduleButtonsAreEachAsWideAsTheirText) {
    run([](QDialog* dialog) {
        for (const char* id : {"1185", "1186"}) {
            auto* button = dialog->findChild<QPushButton*>(id);
            ASSERT_NE(button, nullptr) << id;
            // Its size: the style's hint, or more where its text needs more.
            EXPECT_EQ(button->width(), button->sizeHint().expandedTo(button->minimumSize()).width())
                << id;
        }
        helmtest::click(dialog, "2");
    });
}

TEST_F(DialupDialog, TheExportShowsTheDialog) {
    helmtest::BoxRecorder boxes; // this machine's peers folder may be missing
    EXPECT_EQ(helmtest::runDriven([&] { return EditDialupSchedule(nullptr, server_); },
                                  [](QDialog* dialog) {
                                      // The export takes no peers folder, so the object name is
                                      // what tells that the right dialog was opened.
                                      EXPECT_EQ(dialog->objectName(), "CDialupScheduleDialog");
                                      helmtest::click(dialog, "2");
                                  }),
              2);
}

} // namespace
