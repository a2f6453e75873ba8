/*
 * mvgui.h - what every dialog of the suite builds on (Qt 6 Widgets): the
 * application object made on first use, the modal run over the caller's
 * window, message boxes by the Win32 MB_ style bits, the class library's
 * validation of number fields, the check list, the wait cursor, the beep,
 * edit filters and the dialog frame with its named standard buttons.
 *
 * Names the tests find: every control carries its resource number as its
 * objectName ("1263"); OK, Cancel, Apply and Help are "1", "2", "12321" and
 * "57670"; a message box's buttons carry the number its answer has ("1" OK,
 * "2" Cancel, "6" Yes, "7" No).
 *
 * Who includes it: the dialog libraries and the plug-ins' companion ui
 * modules, never a service. Threads: the one that made the application
 * (Qt's rule). The test hooks (message-box answerer, beep count) are for
 * tests only and are process-wide.
 */
#ifndef MERVANE_PLATFORM_GUI_MVGUI_H
#define MERVANE_PLATFORM_GUI_MVGUI_H

#include <functional>
#include <string>

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QString>

#include "platform/win32.h"

class QBoxLayout;

namespace mvgui {

// Message box styles (button bits & 0xF, icon bits & 0xF0) and answers.
inline constexpr unsigned kMbOk = 0x0, kMbOkCancel = 0x1, kMbYesNoCancel = 0x3, kMbYesNo = 0x4;
inline constexpr unsigned kMbIconHand = 0x10, kMbIconQuestion = 0x20, kMbIconExclamation = 0x30,
                          kMbIconAsterisk = 0x40;
inline constexpr int kIdOk = 1, kIdCancel = 2, kIdYes = 6, kIdNo = 7;

// The class library's validation texts.
QString integerRangeText(qlonglong low,
                         qlonglong high); // "Please enter an integer between %1 and %2."
inline const char* const kPositiveIntegerText = "Please enter a positive integer.";
inline const char* const kIntegerText = "Please enter an integer.";

// The process's application: a QApplication made on first use when the
// process has none (offscreen when no display is set and the platform is not
// chosen); an existing one is used as it is. LC_TIME is taken from the
// user's locale the first time.
void ensureApplication();

// The caller's window of an export (HWND is the caller's QWidget*; NULL for none).
inline QWidget* windowOf(HWND window) {
    return static_cast<QWidget*>(window);
}

// A modal run: the dialog's result (1 OK, 2 Cancel or what done() was given).
int runModal(QDialog& dialog);

// A message box with the MB_ style's buttons and icon, owned by owner (or
// the active window); answers kIdOk, kIdCancel, kIdYes or kIdNo. Text keeps
// its "\n" line breaks.
int messageBox(QWidget* owner, const QString& text, const QString& caption, unsigned style);
// The suite's error box over owner, OK only: prefix, then the code and the
// platform's sentence for it (error_layout.h).
void systemErrorBox(QWidget* owner, const std::string& prefix, DWORD code);
// Tests: every box is answered by the hook (its text, caption and style)
// instead of being shown, while one is set; an empty function removes it.
using MessageBoxHook =
    std::function<int(const QString& text, const QString& caption, unsigned style)>;
void setMessageBoxHook(MessageBoxHook hook);
// The caption of the suite's own boxes.
inline const char* const kApplicationTitle = "Mervane";

// The beep of a refused character; tests read how many there were.
void beep();
int beepCount();

// The wait cursor while it lives.
class WaitCursor {
  public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// An edit filter: finder answers the index of the first offending character
// of a text, or -1. Each offending character goes with one beep, the caret
// staying where the user typed.
using BadCharFinder = std::function<int(const std::string& text)>;
void attachFilter(QLineEdit* edit, BadCharFinder finder);

// The class library's exchange of an unsigned number field: the text read as
// a decimal number from low to high; otherwise the range text (or the
// positive-integer text for no number) is shown, the field gets the focus
// with its text selected, and false is answered.
bool readUnsignedField(QLineEdit* edit, unsigned low, unsigned high, unsigned* value);

// A check list (sorted, one check mark per item) named by its number.
QListWidget* makeCheckList(QWidget* parent, const char* id);

// A control of the dialog by its number, or null.
template <typename T> T* control(QWidget* dialog, const char* id) {
    return dialog->findChild<T*>(QString::fromLatin1(id));
}

// The frame every dialog is: a QDialog named after its class, with the
// standard buttons named by number, F1 and "&Help" calling the help handler
// with the dialog's topic, and OK asking onOk() first.
class Dialog : public QDialog {
  public:
    // The suite's help, set by the library that opens help pages; kept on
    // the application object, so every module's dialogs share it.
    using HelpHandler = std::function<void(QWidget* window, DWORD topic)>;
    static void setHelpHandler(HelpHandler handler);
    // Whether the application has one (false without an application).
    static bool hasHelpHandler();

    Dialog(QWidget* parent, const char* className, const QString& caption, DWORD helpTopic);

    enum Button { Ok = 1, Cancel = 2, Help = 4, Close = 8, Apply = 16 };
    // Adds the buttons (a "&Close" button is number 2) at the bottom of layout;
    // Apply starts disabled and calls onApply().
    void addButtons(QBoxLayout* layout, int buttons, const QString& okText = "OK",
                    const QString& cancelText = "Cancel");
    QPushButton* button(const char* id) { return control<QPushButton>(this, id); }
    DWORD helpTopic() const { return helpTopic_; }
    // A sheet's topic follows the page in front.
    void setHelpTopic(DWORD topic) { helpTopic_ = topic; }
    void showHelp();

  protected:
    // OK pressed: answer false to keep the dialog open (after telling why).
    virtual bool onOk() { return true; }
    // Apply pressed: answer false when it failed (the button then stays enabled).
    virtual bool onApply() { return true; }
    void accept() override;
    // Cancel, Escape and the window's close answer 2, as IDCANCEL.
    void reject() override { done(2); }
    void keyPressEvent(QKeyEvent* event) override;

  private:
    DWORD helpTopic_;
};

// A labelled widget named by number; the label's mnemonic points at it. A
// button is at least as wide as its text with the style's margin each side.
QLineEdit* makeEdit(QWidget* parent, const char* id);
QCheckBox* makeCheck(QWidget* parent, const char* id, const QString& text);
QPushButton* makeButton(QWidget* parent, const char* id, const QString& text);

} // namespace mvgui

#endif
