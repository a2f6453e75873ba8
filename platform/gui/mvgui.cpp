// The application object, modal runs, message boxes, beeps and the dialog frame.
#include "platform/gui/mvgui.h"

#include <clocale>
#include <cstdlib>

#include <QApplication>
#include <QBoxLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVariant>

#include "platform/gui/error_layout.h"

namespace mvgui {

namespace {

// A function kept on the application object under a property name, so that
// every module that carries its own copy of this library (Helmpanes, a
// plug-in's ui module) sees the same one; a child of the application, it
// goes with it.
template <typename Function> class Held : public QObject {
  public:
    explicit Held(Function f) : QObject(qApp), function(std::move(f)) {}
    Function function;
};

template <typename Function> Function* held(const char* property) {
    if (QCoreApplication::instance() == nullptr)
        return nullptr;
    auto* slot = static_cast<Held<Function>*>(qApp->property(property).value<void*>());
    return slot != nullptr ? &slot->function : nullptr;
}

// Replaces the function kept under property (an empty one removes it); the
// application must exist.
template <typename Function> void hold(const char* property, Function f) {
    delete static_cast<Held<Function>*>(qApp->property(property).value<void*>());
    void* slot = f ? new Held<Function>(std::move(f)) : nullptr;
    qApp->setProperty(property, QVariant::fromValue(slot));
}

// The test hooks, and the help handler that a plug-in's ui module opens
// help through, set by the console or the dialog library.
constexpr const char* kHookProperty = "mvgui.messageBoxHook";
constexpr const char* kBeepProperty = "mvgui.beeps";
constexpr const char* kHelpProperty = "mvgui.helpHandler";

MessageBoxHook* boxHook() {
    return held<MessageBoxHook>(kHookProperty);
}

Dialog::HelpHandler* helpHandler() {
    return held<Dialog::HelpHandler>(kHelpProperty);
}

bool unset(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
}

} // namespace

QString integerRangeText(qlonglong low, qlonglong high) {
    return QStringLiteral("Please enter an integer between %1 and %2.").arg(low).arg(high);
}

void ensureApplication() {
    if (QCoreApplication::instance() != nullptr)
        return;
    // Dates and times follow the user's regional settings; nothing else does.
    std::setlocale(LC_TIME, "");
    // Without a display the dialogs still run (a gallery, a test): offscreen.
    if (unset("QT_QPA_PLATFORM") && unset("DISPLAY") && unset("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "mervane";
    static char* argv[] = {name, nullptr};
    // Lives for the process: a library may be asked for dialogs until it ends.
    new QApplication(argc, argv);
}

int runModal(QDialog& dialog) {
    return dialog.exec();
}

void setMessageBoxHook(MessageBoxHook hook) {
    ensureApplication();
    hold(kHookProperty, std::move(hook));
}

int messageBox(QWidget* owner, const QString& text, const QString& caption, unsigned style) {
    ensureApplication();
    if (MessageBoxHook* hook = boxHook())
        return (*hook)(text, caption, style);
    if (owner == nullptr)
        owner = QApplication::activeWindow();
    QMessageBox box(owner);
    box.setObjectName("MessageBox");
    box.setWindowTitle(caption);
    // Texts carry names from the hive and the network: never let Qt guess
    // they are markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    switch (style & 0xF0) {
    case kMbIconHand:
        box.setIcon(QMessageBox::Critical);
        break;
    case kMbIconQuestion:
        box.setIcon(QMessageBox::Question);
        break;
    case kMbIconExclamation:
        box.setIcon(QMessageBox::Warning);
        break;
    case kMbIconAsterisk:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    struct Choice {
        QMessageBox::StandardButton button;
        int answer;
    };
    std::vector<Choice> choices;
    switch (style & 0xF) {
    case kMbOkCancel:
        choices = {{QMessageBox::Ok, kIdOk}, {QMessageBox::Cancel, kIdCancel}};
        break;
    case kMbYesNoCancel:
        choices = {
            {QMessageBox::Yes, kIdYes}, {QMessageBox::No, kIdNo}, {QMessageBox::Cancel, kIdCancel}};
        break;
    case kMbYesNo:
        choices = {{QMessageBox::Yes, kIdYes}, {QMessageBox::No, kIdNo}};
        break;
    default:
        choices = {{QMessageBox::Ok, kIdOk}};
        break;
    }
    for (const Choice& choice : choices)
        box.addButton(choice.button)->setObjectName(QString::number(choice.answer));
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (clicked == nullptr)
        return (style & 0xF) == kMbOk ? kIdOk : kIdCancel;
    return clicked->objectName().toInt();
}

void systemErrorBox(QWidget* owner, const std::string& prefix, DWORD code) {
    messageBox(owner, QString::fromStdString(errorBoxText(prefix, code, systemErrorText(code))),
               kApplicationTitle, kMbOk);
}

void beep() {
    ensureApplication();
    qApp->setProperty(kBeepProperty, beepCount() + 1);
    QApplication::beep();
}

int beepCount() {
    return QCoreApplication::instance() != nullptr ? qApp->property(kBeepProperty).toInt() : 0;
}

WaitCursor::WaitCursor() {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

WaitCursor::~WaitCursor() {
    QGuiApplication::restoreOverrideCursor();
}

void attachFilter(QLineEdit* edit, BadCharFinder finder) {
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit, finder](const QString&) {
        // Each removal is a change of its own, as typing one character at a time would be.
        for (;;) {
            std::string text = edit->text().toStdString();
            int bad = finder(text);
            if (bad < 0 || bad >= static_cast<int>(text.size()))
                return;
            beep();
            int caret = edit->cursorPosition();
            QString kept = QString::fromStdString(text.erase(static_cast<size_t>(bad), 1));
            QSignalBlocker quiet(edit);
            edit->setText(kept);
            edit->setCursorPosition(caret > bad ? caret - 1 : caret);
        }
    });
}

bool readUnsignedField(QLineEdit* edit, unsigned low, unsigned high, unsigned* value) {
    QString text = edit->text().trimmed();
    bool ok = false;
    qulonglong number = text.toULongLong(&ok, 10);
    QString refusal;
    if (!ok)
        refusal = kPositiveIntegerText;
    else if (number < low || number > high)
        refusal = integerRangeText(low, high);
    if (!refusal.isEmpty()) {
        messageBox(edit->window(), refusal, kApplicationTitle, kMbOk | kMbIconExclamation);
        edit->setFocus();
        edit->selectAll();
        return false;
    }
    *value = static_cast<unsigned>(number);
    return true;
}

QListWidget* makeCheckList(QWidget* parent, const char* id) {
    auto* list = new QListWidget(parent);
    list->setObjectName(id);
    list->setSortingEnabled(true);
    return list;
}

QLineEdit* makeEdit(QWidget* parent, const char* id) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(id);
    return edit;
}

QCheckBox* makeCheck(QWidget* parent, const char* id, const QString& text) {
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(id);
    return box;
}

QPushButton* makeButton(QWidget* parent, const char* id, const QString& text) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(id);
    button->setAutoDefault(false);
    // The style's hint leaves a long text less than its margin each side;
    // the button grows so that the text never touches its frame.
    QString shown = text;
    shown.remove(QRegularExpression("&(?!&)"));
    QStyleOptionButton option;
    option.initFrom(button);
    const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, button);
    const int needed = button->fontMetrics().horizontalAdvance(shown) + 2 * margin;
    if (needed > button->sizeHint().width())
        button->setMinimumWidth(needed);
    return button;
}

void Dialog::setHelpHandler(HelpHandler handler) {
    ensureApplication();
    hold(kHelpProperty, std::move(handler));
}

bool Dialog::hasHelpHandler() {
    return helpHandler() != nullptr;
}

Dialog::Dialog(QWidget* parent, const char* className, const QString& caption, DWORD helpTopic)
    : QDialog(parent), helpTopic_(helpTopic) {
    setObjectName(className);
    setWindowTitle(caption);
    setModal(true);
}

void Dialog::addButtons(QBoxLayout* layout, int buttons, const QString& okText,
                        const QString& cancelText) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    if (buttons & Ok) {
        QPushButton* ok = makeButton(this, "1", okText);
        ok->setDefault(true);
        connect(ok, &QPushButton::clicked, this, &Dialog::accept);
        row->addWidget(ok);
    }
    if (buttons & (Cancel | Close)) {
        QPushButton* cancel =
            makeButton(this, "2", (buttons & Close) ? QString("&Close") : cancelText);
        connect(cancel, &QPushButton::clicked, this, &Dialog::reject);
        row->addWidget(cancel);
    }
    if (buttons & Apply) {
        QPushButton* apply = makeButton(this, "12321", "&Apply");
        apply->setEnabled(false);
        connect(apply, &QPushButton::clicked, this, [this, apply] {
            if (onApply())
                apply->setEnabled(false);
        });
        row->addWidget(apply);
    }
    if (buttons & Help) {
        QPushButton* help = makeButton(this, "57670", "&Help");
        connect(help, &QPushButton::clicked, this, &Dialog::showHelp);
        row->addWidget(help);
    }
    layout->addLayout(row);
}

void Dialog::showHelp() {
    if (HelpHandler* handler = helpHandler()) {
        QWidget* window = QApplication::activeWindow();
        (*handler)(window != nullptr ? window : this, helpTopic_);
    }
}

void Dialog::accept() {
    if (onOk())
        done(QDialog::Accepted);
}

void Dialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1) {
        showHelp();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace mvgui

#if defined(__SANITIZE_ADDRESS__)
// Under the leak checker: fontconfig keeps its configuration allocated until
// the process ends, by design, once Qt has looked up a font.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif
