// The Reminder dialog (198): a message, OK and Cancel, and "Don't show again".
#include "admin/helmpanes/reminder_dialog.h"

#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include "admin/helmpanes/model/reminder.h"
#include "platform/gui/mvgui.h"

namespace helmpanes {

namespace {

// Shows a modal message the user can opt out of and reports which button closed it.
// CReminderDialog only keeps its arguments until Run(), which first asks ReminderState whether the
// message is still wanted. If it is, Run() builds a ReminderView on the stack, runs it and then
// reads its check box, so the view has to outlive the modal loop.
class ReminderView : public mvgui::Dialog {
  public:
    ReminderView(QWidget* parent, const std::string& text, const std::string& caption,
                 unsigned style)
        : Dialog(parent, "CReminderDialog", caption.empty() ? "Reminder" : caption.c_str(), 0) {
        auto* layout = new QVBoxLayout(this);
        auto* row = new QHBoxLayout;
        auto* icon = new QLabel(this);
        icon->setObjectName("1260");
        QStyle::StandardPixmap picture = QStyle::SP_MessageBoxInformation;
        // The second hex digit of style picks the icon and the lowest one the buttons. With the
        // MB_ values, OK/Cancel plus exclamation is 0x31: 0x30 gives the warning picture here, and
        // 1 keeps Cancel visible below. Any other icon bits leave the information picture.
        switch (style & 0xF0) {
        case mvgui::kMbIconHand:
            picture = QStyle::SP_MessageBoxCritical;
            break;
        case mvgui::kMbIconQuestion:
            picture = QStyle::SP_MessageBoxQuestion;
            break;
        case mvgui::kMbIconExclamation:
            picture = QStyle::SP_MessageBoxWarning;
            break;
        default:
            break;
        }
        // The constructor's style parameter hides QWidget::style(), hence the explicit this.
        icon->setPixmap(this->style()->standardIcon(picture).pixmap(32, 32));
        row->addWidget(icon);
        auto* message = new QLabel(QString::fromStdString(text), this);
        message->setObjectName("1236");
        message->setWordWrap(true);
        row->addWidget(message, 1);
        layout->addLayout(row);
        dontShow_ = mvgui::makeCheck(this, "1235", "&Don't show this dialog again");
        layout->addWidget(dontShow_);
        addButtons(layout, Ok | Cancel);
        if ((style & 0xF) == mvgui::kMbOk)
            button("2")->hide();
    }
    bool dontShowTicked() const { return dontShow_->isChecked(); }

  private:
    QCheckBox* dontShow_;
};

} // namespace

CReminderDialog::CReminderDialog(QWidget* parent, std::string text, std::string valueName,
                                 std::string caption, unsigned style)
    : parent_(parent), text_(std::move(text)), valueName_(std::move(valueName)),
      caption_(std::move(caption)), style_(style) {}

int CReminderDialog::Run() {
    ReminderState state(valueName_);
    // A reminder that was turned off answers 1, as if OK had been pressed, so the caller carries
    // on without asking.
    if (!state.wanted())
        return 1;
    ReminderView view(parent_, text_, caption_, style_);
    int result = mvgui::runModal(view);
    // Only OK reads the box: Cancel leaves the reminder as it was.
    if (result == 1 && view.dontShowTicked())
        state.rememberNotToShow();
    return result;
}

} // namespace helmpanes
