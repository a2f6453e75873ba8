// The service dialogs on the offscreen platform: the port dialog over a
// private root, the control dialog over a real Fetchgate.
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include "platform/gui/tests/dialog_driver.h"
#include "helmpanes.h"
#include "mervane.h"
#include "testkit/installed_service.h"
#include "testkit/testkit.h"

namespace {

const std::string kIntakegateParameters = std::string(MV_SERVICES_KEY) + "\\Intakegate\\Parameters";

// Every test opens the port dialog through the exported EditService on a fresh root, in which
// Intakegate has a key but no port yet. Control 1263 is the port field and 1061 the box for the
// default port.
class PortDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        helmtest::useOffscreen();
        mvtest::seedServer({"Outbearer\\Parameters", "Intakegate\\Parameters"});
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
    }
    void TearDown() override { CloseMailServer(server_); }
    // Answers 1 when a port was stored and 2 when nothing was, be it through Cancel or an OK
    // without a change.
    int editIntakegate(const std::function<void(QDialog*)>& drive) {
        return helmtest::runDriven([&] { return EditService(nullptr, server_, "Intakegate"); },
                                   drive);
    }
    static QLineEdit* field(QDialog* dialog) { return dialog->findChild<QLineEdit*>("1263"); }
    static void type(QDialog* dialog, const char* text) {
        field(dialog)->clear();
        QTest::keyClicks(field(dialog), text);
    }
    mvtest::TempRoot root_;
    ServerHandle* server_ = nullptr;
};

// Help and F1 of a dialog whose page is missing tell it in a box over the dialog.
TEST_F(PortDialog, AMissingHelpPageIsToldInABox) {
    helmtest::BoxRecorder boxes;
    editIntakegate([](QDialog* dialog) {
        // The cast is not checked at run time; it relies on the service dialogs being built on
        // mvgui::Dialog.
        static_cast<mvgui::Dialog*>(dialog)->setHelpTopic(9999); // a topic without a page
        helmtest::click(dialog, "57670");
        QTest::keyClick(dialog, Qt::Key_F1);
        helmtest::click(dialog, "2");
    });
    // The button and the F1 key each raise the box once, with the same text, so the message is
    // expected twice.
    const std::string missing =
        "File " + mvtest::buildDir() + "/share/mervane/help/9999.htm not found";
    EXPECT_EQ(boxes.texts, (std::vector<std::string>{missing, missing}));
}

TEST_F(PortDialog, DefaultPortShownThenTypedPortStored) {
    int result = editIntakegate([](QDialog* dialog) {
        EXPECT_EQ(field(dialog)->text(), "25");
        // No port is stored, so the default is shown with its box ticked and the field locked.
        EXPECT_FALSE(field(dialog)->isEnabled());
        EXPECT_TRUE(dialog->findChild<QCheckBox*>("1061")->isChecked());
        EXPECT_TRUE(dialog->windowTitle().startsWith("Intakegate service on "));
        // A "%1" left in the title would mean the server's name was not filled in.
        EXPECT_FALSE(dialog->windowTitle().contains("%1"));
        helmtest::click(dialog, "1061");
        EXPECT_TRUE(field(dialog)->isEnabled());
        type(dialog, "2525");
        helmtest::click(dialog, "1");
    });
    EXPECT_EQ(result, 1);
    std::string out;
    // The value is read by mvreg in a process of its own, so it must have reached the store and
    // not just the open handle.
    ASSERT_EQ(mvtest::runProgram({mvtest::binDir() + "/mvreg", "query",
                                  "HKLM\\" + kIntakegateParameters, "PortNo"},
                                 &out),
              0);
    EXPECT_NE(out.find("2525"), std::string::npos) << out;

    // Unchanged: OK answers 2 and writes nothing.
    EXPECT_EQ(editIntakegate([](QDialog* dialog) {
                  // The stored port now counts as the user's own: the default box is clear on
                  // opening and the field shows 2525.
                  EXPECT_EQ(field(dialog)->text(), "2525");
                  EXPECT_FALSE(dialog->findChild<QCheckBox*>("1061")->isChecked());
                  helmtest::click(dialog, "1");
              }),
              2);
}

TEST_F(PortDialog, PortOutOfRangeIsRefusedAndCancelStoresNothing) {
    helmtest::BoxRecorder boxes;
    int result = editIntakegate([&](QDialog* dialog) {
        helmtest::click(dialog, "1061");
        // 70000 lies above 65535, the highest port there is, so OK raises a box and leaves the
        // dialog open for another try.
        type(dialog, "70000");
        helmtest::click(dialog, "1");
        EXPECT_TRUE(dialog->isVisible()) << "a refused port keeps the dialog open";
        helmtest::click(dialog, "2");
    });
    EXPECT_EQ(result, 2);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "Please enter an integer between 0 and 65535.");
    // Starts as true, so the test fails unless the read reports that no port was stored.
    bool found = true;
    mvtest::readDword(kIntakegateParameters, "PortNo", &found);
    EXPECT_FALSE(found);
}

TEST_F(PortDialog, FailedWriteIsReportedAndTheDialogStays) {
    helmtest::BoxRecorder boxes;
    int result = editIntakegate([&](QDialog* dialog) {
        // Another connection takes the service's key away before OK.
        HKEY services = nullptr;
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, MV_SERVICES_KEY, 0, KEY_ALL_ACCESS, &services),
                  ERROR_SUCCESS);
        // Deleting the tree removes the Intakegate key together with its Parameters key, while the
        // dialog still holds the server handle. The later write then has nowhere to go.
        ASSERT_EQ(RegDeleteTree(services, "Intakegate"), ERROR_SUCCESS);
        RegCloseKey(services);
        helmtest::click(dialog, "1061");
        type(dialog, "2526");
        helmtest::click(dialog, "1");
        EXPECT_TRUE(dialog->isVisible());
        helmtest::click(dialog, "2");
    });
    EXPECT_EQ(result, 2);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(
        boxes.texts[0].rfind("Could not store the port of the Intakegate service\nError: ", 0), 0u)
        << boxes.texts[0];
}

// Uses an installed Fetchgate in place of a seeded key, because the control dialog has to start
// and stop a real process.
class ControlDialog : public mvtest::InstalledServiceTest {
  protected:
    ControlDialog() : InstalledServiceTest("Fetchgate", {"Cofferplug0"}, "main.test") {}
};

TEST_F(ControlDialog, StartsAndStopsARealService) {
    helmtest::useOffscreen();
    helmtest::BoxRecorder boxes;
    // Collects the status at three moments, so the whole course is compared in one go once the
    // dialog has closed.
    std::vector<std::string> seen;
    auto status = [](QDialog* dialog) {
        return dialog->findChild<QLabel*>("1200")->text().toStdString();
    };
    int result = helmtest::runDriven(
        [&] { return ServiceControlDialog(nullptr, server_, "Fetchgate", "Mervane POP3 server"); },
        [&](QDialog* dialog) {
            EXPECT_EQ(dialog->windowTitle(), "Mervane POP3 server");
            seen.push_back(status(dialog));
            EXPECT_TRUE(dialog->findChild<QWidget*>("1023")->isEnabled());
            EXPECT_FALSE(dialog->findChild<QWidget*>("1024")->isEnabled());
            helmtest::click(dialog, "1023");
            // The label is read as soon as the click returns, so the click must not come back
            // before the service has reached its new state. The two buttons swap at the same time:
            // a running service can only be stopped.
            seen.push_back(status(dialog));
            EXPECT_FALSE(dialog->findChild<QWidget*>("1023")->isEnabled());
            EXPECT_TRUE(dialog->findChild<QWidget*>("1024")->isEnabled());
            helmtest::click(dialog, "1024");
            seen.push_back(status(dialog));
            helmtest::click(dialog, "2");
        });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"stopped", "running", "stopped"}));
    // The streamed text is evaluated only if the check fails, and then the list has at least one
    // entry, so front() is valid.
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
}

} // namespace
