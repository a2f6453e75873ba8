// The retry schedule dialogs on the offscreen platform over a private root.
#include <QLineEdit>
#include <QListWidget>

#include <gtest/gtest.h>

#include "admin/helmpanes/model/retry_schedule.h"
#include "helmpanes.h"
#include "platform/gui/tests/dialog_driver.h"
#include "testkit/testkit.h"

namespace {

// Drives the retry schedule editor and the schedule management dialog against a seeded server and
// compares the registry values before and after. The editor lists attempt times counted from the
// first attempt, while the stored text holds the gap between one attempt and the next, so the
// tests move between the two forms. As in the dialogs' answers, 1 means something was stored and 2
// that nothing was. type() clears a field before sending keys, and stored() reads the server's
// product key directly.
class RetryDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        helmtest::useOffscreen();
        mvtest::seedServer();
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
    }
    void TearDown() override { CloseMailServer(server_); }
    static QListWidget* list(QDialog* dialog) { return dialog->findChild<QListWidget*>("1000"); }
    static void type(QDialog* dialog, const char* id, const char* text) {
        auto* field = dialog->findChild<QLineEdit*>(id);
        field->clear();
        QTest::keyClicks(field, text);
    }
    std::string stored(const char* name, bool* found = nullptr) {
        return mvtest::readString(mvtest::productKey(), name, found);
    }
    mvtest::TempRoot root_;
    ServerHandle* server_ = nullptr;
};

TEST_F(RetryDialogs, StoredStepsShownAndAnAddedTimeStored) {
    // Two steps of 60 minutes each: attempts at 60 and 120 minutes, the second marked T, which the
    // list shows as a tick.
    mvtest::setString(mvtest::productKey(), "RetrySchedule", "60:F,60:T");
    // OK on an untouched list answers 2, the same as Cancel, so callers see 1 only for a real
    // change.
    EXPECT_EQ(helmtest::runDriven([&] { return EditElapsedTimeSchedule(nullptr, server_); },
                                  [](QDialog* dialog) { helmtest::click(dialog, "1"); }),
              2)
        << "unchanged: nothing written";
    // The counter covers the whole process, so only the difference is compared.
    const int beeps = mvgui::beepCount();
    int result = helmtest::runDriven(
        [&] { return EditElapsedTimeSchedule(nullptr, server_); },
        [&](QDialog* dialog) {
            QListWidget* items = list(dialog);
            // The initial attempt takes row 0 and is not part of the stored text, so two steps
            // make three rows.
            ASSERT_EQ(items->count(), 3);
            EXPECT_EQ(items->item(0)->text(), "<initial attempt>");
            EXPECT_EQ(items->item(1)->text(), "1 hour ");
            EXPECT_EQ(items->item(2)->text(), "2 hours ");
            EXPECT_EQ(items->item(2)->checkState(), Qt::Checked);
            // Nothing can be added while the time field is empty.
            EXPECT_FALSE(dialog->findChild<QWidget*>("1195")->isEnabled());
            type(dialog, "1001", "1h 2h");
            helmtest::click(dialog, "1195");
            EXPECT_EQ(mvgui::beepCount(), beeps + 1);
            // In "1h 2h" the second h, at index 4, repeats a unit already given. The selection
            // starts there to show the user what was refused.
            EXPECT_EQ(dialog->findChild<QLineEdit*>("1001")->selectionStart(), 4);
            type(dialog, "1001", "2 hours");
            helmtest::click(dialog, "1195");
            EXPECT_EQ(items->count(), 3) << "a time listed already is selected";
            EXPECT_EQ(items->currentRow(), 2);
            type(dialog, "1001", "1 day 2 hours");
            helmtest::click(dialog, "1195");
            ASSERT_EQ(items->count(), 4);
            // 1 day 2 hours is 1560 minutes. The attempt before it is at 120, so the step stored
            // below is 1560 - 120 = 1440.
            EXPECT_EQ(items->item(3)->text(), "1 day 2 hours ");
            helmtest::click(dialog, "1");
        });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(stored("RetrySchedule"), "60:F,60:T,1440:F");
}

TEST_F(RetryDialogs, DefaultScheduleStoredAndAnEmptyListDeletesTheValue) {
    EXPECT_EQ(helmtest::runDriven([&] { return EditElapsedTimeSchedule(nullptr, server_); },
                                  [](QDialog* dialog) {
                                      helmtest::click(dialog, "1049");
                                      // The 110 default steps and the row of the initial attempt.
                                      EXPECT_EQ(list(dialog)->count(), 111);
                                      helmtest::click(dialog, "1");
                                  }),
              1);
    EXPECT_EQ(stored("RetrySchedule"), helmpanes::BuildDefaultRetrySchedule());
    EXPECT_EQ(helmtest::runDriven([&] { return EditElapsedTimeSchedule(nullptr, server_); },
                                  [](QDialog* dialog) {
                                      QListWidget* items = list(dialog);
                                      // Row 0, the initial attempt, is left alone. Each deletion
                                      // moves the next step up to row 1, so the same row is chosen
                                      // until one row remains.
                                      while (items->count() > 1) {
                                          items->setCurrentRow(1);
                                          // Many mouse clicks would run QTest's
                                          // event clock past its int.
                                          dialog->findChild<QPushButton*>("1196")->click();
                                      }
                                      helmtest::click(dialog, "1");
                                  }),
              1);
    bool found = true;
    // An empty list removes the value rather than storing an empty text; the flag starts as true
    // so that the read has to clear it.
    stored("RetrySchedule", &found);
    EXPECT_FALSE(found);
}

TEST_F(RetryDialogs, ManagementStoresTheFilteredMasksAndSendsARetry) {
    int result =
        helmtest::runDriven([&] { return ScheduleManagementDialog(nullptr, server_); },
                            [&](QDialog* dialog) {
                                EXPECT_EQ(dialog->findChild<QLineEdit*>("1005")->text(), "*");
                                type(dialog, "1005", "example.test");
                                // Sends the retry request at once, without waiting for OK. The
                                // emptied field and the disabled button then keep the same request
                                // from being sent twice by accident.
                                helmtest::click(dialog, "1004");
                                EXPECT_EQ(dialog->findChild<QLineEdit*>("1005")->text(), "");
                                EXPECT_FALSE(dialog->findChild<QWidget*>("1004")->isEnabled());
                                type(dialog, "1003", "!*.local, *");
                                helmtest::click(dialog, "1");
                            });
    EXPECT_EQ(result, 1);
    // The blank after the comma is dropped on storing; the order of the masks stays.
    EXPECT_EQ(stored("NoDialupDomainMask"), "!*.local,*");
    bool found = false;
    mvtest::readValue(mvtest::productKey("Redrives"), "example.test", &found);
    EXPECT_TRUE(found) << "the request reached the agent's request store";
}

} // namespace
