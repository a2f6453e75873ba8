/*
 * dialog_driver.h - drives a modal dialog from inside its own run (tests
 * only; the dialog libraries' and ui modules' tests share it): the call that shows it runs, and
 * once the dialog is the active modal window the drive function acts on it with QTest. Message
 * boxes are answered by a hook that records their texts.
 */
#ifndef MERVANE_PLATFORM_GUI_TESTS_DIALOG_DRIVER_H
#define MERVANE_PLATFORM_GUI_TESTS_DIALOG_DRIVER_H

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QRadioButton>
#include <QDialog>
#include <QTimer>
#include <QtTest/QTest>

#include "platform/gui/mvgui.h"

namespace helmtest {

// The offscreen platform, set before the application is made.
inline void useOffscreen() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    mvgui::ensureApplication();
}

// Every box shown while it lives, answered with answer.
class BoxRecorder {
  public:
    explicit BoxRecorder(int answer = mvgui::kIdOk) {
        mvgui::setMessageBoxHook([this, answer](const QString& text, const QString&, unsigned) {
            texts.push_back(text.toStdString());
            return answer;
        });
    }
    ~BoxRecorder() { mvgui::setMessageBoxHook({}); }
    std::vector<std::string> texts;
};

// Runs show (which runs a modal dialog and answers its result); drive gets
// the dialog once it is up. A dialog still open when drive returns is left
// to drive's last click.
inline int runDriven(const std::function<int()>& show, const std::function<void(QDialog*)>& drive) {
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible())
            return;
        poll.stop();
        drive(dialog);
    });
    poll.start();
    return show();
}

// A click on a control: a check box or radio button on its indicator (its
// middle may lie beyond its text in a stretched layout), a button in its middle.
inline void click(QWidget* dialog, const char* id) {
    QWidget* control = dialog->findChild<QWidget*>(id);
    ASSERT_NE(control, nullptr) << id;
    if (qobject_cast<QCheckBox*>(control) != nullptr ||
        qobject_cast<QRadioButton*>(control) != nullptr)
        QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(6, control->height() / 2));
    else
        QTest::mouseClick(control, Qt::LeftButton);
}

} // namespace helmtest

#endif
