/*
 * console_fixture.h - the console started in this process on the offscreen
 * platform over a private root, with helpers to find, expand and edit tree
 * nodes (the console's widget tests and benchmark).
 */
#ifndef MERVANE_ADMIN_HELMDESK_TESTS_CONSOLE_FIXTURE_H
#define MERVANE_ADMIN_HELMDESK_TESTS_CONSOLE_FIXTURE_H

#include <memory>
#include <string>

#include <QLineEdit>
#include <QTreeWidget>
#include <QtTest/QTest>

#include "admin/helmdesk/helmdesk_app.h"
#include "admin/helmdesk/helmdesk_view.h"
#include "admin/helmdesk/main_frame.h"
#include "admin/helmdesk/tree_items.h"
#include "platform/gui/tests/dialog_driver.h"

namespace helmdesktest {

// The console's application, started and stopped as the program does.
class Console {
  public:
    bool start() {
        helmtest::useOffscreen();
        app_ = std::make_unique<CHelmdeskApp>();
        if (!app_->InitInstance())
            return false;
        frame()->ShowAsPlaced();
        return true;
    }
    // Closes the window as the user does, then exits.
    void quit() {
        if (app_ == nullptr)
            return;
        if (frame() != nullptr)
            frame()->close();
        app_->ExitInstance();
        app_.reset();
    }
    ~Console() { quit(); }

    CMainFrame* frame() const { return app_->mainFrame(); }
    CHelmdeskView* view() const { return frame()->view(); }

    static QTreeWidgetItem* child(QTreeWidgetItem* parent, const QString& text) {
        for (int i = 0; parent != nullptr && i < parent->childCount(); ++i)
            if (parent->child(i)->text(0) == text)
                return parent->child(i);
        return nullptr;
    }
    QTreeWidgetItem* server(int index = 0) const { return view()->topLevelItem(index); }
    // Expands as a click on the button does; answers whether it stayed open.
    bool expand(QTreeWidgetItem* item) const {
        view()->expandItem(item);
        return item->isExpanded();
    }
    void select(QTreeWidgetItem* item) const { view()->setCurrentItem(item); }
    // Types text into the open label editor and ends the edit with key.
    void typeLabel(const QString& text, Qt::Key key = Qt::Key_Return) const {
        QLineEdit* editor = nullptr;
        for (QLineEdit* line : view()->findChildren<QLineEdit*>())
            if (line->isVisible())
                editor = line;
        if (editor == nullptr)
            return;
        editor->selectAll();
        QTest::keyClicks(editor, text);
        QTest::keyClick(editor, key);
        // The delegate ends the edit through a queued call.
        for (int i = 0; i < 200 && view()->IsEditingLabel(); ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Lets the window lay itself out (the tool bar shows and hides its
    // buttons on its next layout).
    void settle() const {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    bool editing() const { return view()->IsEditingLabel(); }

  private:
    std::unique_ptr<CHelmdeskApp> app_;
};

} // namespace helmdesktest

#endif
