// mvgui on the offscreen platform: boxes by style, filters, number fields and the frame.
#include "platform/gui/mvgui.h"

#include <cstdlib>

#include <QBoxLayout>
#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

// Drives widgets with inserted text and simulated keys and clicks, then checks what they show,
// count or answer. The fixture selects the offscreen platform before asking for the application,
// since Qt reads that variable when the application object is made. It clears the message box hook
// after each test, because a hook may capture locals of the test body by reference.
class Gui : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        mvgui::ensureApplication();
    }
    void TearDown() override { mvgui::setMessageBoxHook({}); }
};

TEST_F(Gui, FilterRemovesEachOffendingCharacterWithABeep) {
    QLineEdit edit;
    // The filter answers the index of the first character to refuse, or -1 to accept: "jo<e>"
    // gives 2, the remaining "joe>" gives 3, and "joe" gives -1, hence two beeps.
    mvgui::attachFilter(&edit, [](const std::string& text) {
        size_t at = text.find_first_of("<> ");
        return at == std::string::npos ? -1 : static_cast<int>(at);
    });
    int before = mvgui::beepCount();
    edit.insert("jo<e>");
    EXPECT_EQ(edit.text(), "joe");
    EXPECT_EQ(mvgui::beepCount() - before, 2);
    QTest::keyClicks(&edit, " y");
    EXPECT_EQ(edit.text(), "joey");
    EXPECT_EQ(mvgui::beepCount() - before, 3);
}

TEST_F(Gui, UnsignedFieldRefusesWithTheClassLibraryTexts) {
    std::vector<std::string> boxes;
    mvgui::setMessageBoxHook([&](const QString& text, const QString&, unsigned style) {
        boxes.push_back(text.toStdString());
        EXPECT_EQ(style, mvgui::kMbOk | mvgui::kMbIconExclamation);
        return mvgui::kIdOk;
    });
    QLineEdit edit;
    unsigned value = 7;
    struct Case {
        const char* text;
        bool ok;
        unsigned value;
    } cases[] = {{"65535", true, 65535},
                 {" 0 ", true, 0},
                 {"65536", false, 0},
                 {"x1", false, 0},
                 {"", false, 0}};
    for (const Case& c : cases) {
        edit.setText(c.text);
        EXPECT_EQ(mvgui::readUnsignedField(&edit, 0, 65535, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    // Only refused rows add a box, in row order: 65536 is a number out of range and gets the range
    // text, while "x1" and the empty text get the other.
    EXPECT_EQ(boxes, (std::vector<std::string>{"Please enter an integer between 0 and 65535.",
                                               "Please enter a positive integer.",
                                               "Please enter a positive integer."}));
}

TEST_F(Gui, FrameNamesItsButtonsAndCancelAnswersTwo) {
    struct Probe : mvgui::Dialog {
        Probe() : Dialog(nullptr, "CProbeDialog", "Probe on %1", 2010) {
            auto* layout = new QVBoxLayout(this);
            addButtons(layout, Ok | Cancel | Apply | Help);
        }
        bool refuse = true;
        // The exchange hands back the old flag, so the first OK answers false and the second true.
        bool onOk() override { return !std::exchange(refuse, false); }
    } probe;
    EXPECT_EQ(probe.objectName(), "CProbeDialog");
    for (const char* id : {"1", "2", "12321", "57670"})
        EXPECT_NE(probe.button(id), nullptr) << id;
    std::vector<DWORD> topics;
    mvgui::Dialog::setHelpHandler([&](QWidget*, DWORD topic) { topics.push_back(topic); });
    probe.show();
    QTest::keyClick(&probe, Qt::Key_F1);
    QTest::mouseClick(probe.button("57670"), Qt::LeftButton);
    // One topic comes from F1 and one from the Help button, both carrying the 2010 given to the
    // constructor.
    EXPECT_EQ(topics, (std::vector<DWORD>{2010, 2010}));
    QTest::mouseClick(probe.button("1"), Qt::LeftButton);
    EXPECT_TRUE(probe.isVisible()) << "onOk kept it open";
    QTest::mouseClick(probe.button("1"), Qt::LeftButton);
    EXPECT_EQ(probe.result(), 1);
    probe.show();
    QTest::mouseClick(probe.button("2"), Qt::LeftButton);
    EXPECT_EQ(probe.result(), 2);
    // The handler is set through the class and refers to the local topics, so it must go before
    // this test returns.
    mvgui::Dialog::setHelpHandler({});
}

} // namespace
