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

// Drives the first visible modal dialog other than outer, once it is up.
// The poll is owned by the caller's scope, so the dialog is driven from
// inside the call that shows it.
class ModalPoll {
  public:
    ModalPoll(QWidget* outer, std::function<void(QDialog*)> drive) {
        poll_.setInterval(5);
        QObject::connect(&poll_, &QTimer::timeout, [this, outer, drive = std::move(drive)] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || dialog == outer || !dialog->isVisible())
                return;
            poll_.stop();
            drive(dialog);
        });
        poll_.start();
    }

  private:
    QTimer poll_;
};

// Runs show (which runs a modal dialog and answers its result); drive gets
// the dialog once it is up. A dialog still open when drive returns is left
// to drive's last click.
inline int runDriven(const std::function<int()>& show, const std::function<void(QDialog*)>& drive) {
    ModalPoll poll(nullptr, drive);
    return show();
}

// Runs open (a click that opens a modal dialog over outer) and drives the
// new dialog once it is up.
inline void driveOver(QWidget* outer, const std::function<void()>& open,
                      const std::function<void(QDialog*)>& drive) {
    ModalPoll poll(outer, drive);
    open();
}

// Acts on the next modal dialog of that class once it is up, after the
// caller returns (a dialog opened from inside another's click).
inline void driveNext(const char* className, std::function<void(QDialog*)> drive) {
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [poll, className, drive = std::move(drive)] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible() || dialog->objectName() != className)
            return;
        poll->stop();
        poll->deleteLater();
        drive(dialog);
    });
    poll->start();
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
