// The elapsed-time retry schedule (129) and delivery schedule management (130) dialogs.
#include "admin/helmpanes/retry_dialogs.h"

#include <strings.h>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "admin/helmpanes/shared_routines.h"

namespace helmpanes {

namespace {

// The list's item for an attempt; item 0 (the first attempt) has no usable box.
QListWidgetItem* attemptItem(uint64_t minutes, bool notice) {
    // The item keeps the minutes only as its text. itemMinutes() parses them back, so
    // FormatRetryInterval() and ParseRetryInterval() must agree on the format.
    auto* item = new QListWidgetItem(QString::fromStdString(FormatRetryInterval(minutes)));
    // Zero minutes marks the first attempt: without the selectable and checkable flags the user
    // can neither pick it for removal nor tick it.
    item->setFlags(minutes == 0
                       ? Qt::ItemIsEnabled
                       : Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(notice ? Qt::Checked : Qt::Unchecked);
    return item;
}

int64_t itemMinutes(const QListWidgetItem* item) {
    return ParseRetryInterval(item->text().toStdString()).minutes;
}

} // namespace

// ---- Elapsed-time schedule (129) ---------------------------------------------------

CElapsedTimeScheduleDialog::CElapsedTimeScheduleDialog(QWidget* parent, ServerHandle* server)
    : Dialog(parent, "CElapsedTimeScheduleDialog", "Elapsed Time Delivery Schedule on %1", 2008),
      server_(server) {
    auto* layout = new QVBoxLayout(this);
    auto* columns = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    entry_ = mvgui::makeEdit(this, "1001");
    auto* entryLabel = new QLabel("Retry &time after the first attempt:", this);
    entryLabel->setBuddy(entry_);
    left->addWidget(entryLabel);
    left->addWidget(entry_);
    QPushButton* addButton = mvgui::makeButton(this, "1195", "Add >>>");
    QPushButton* removeButton = mvgui::makeButton(this, "1196", "Remove");
    QPushButton* defaults = mvgui::makeButton(this, "1049", "Default schedule");
    left->addWidget(addButton);
    left->addWidget(removeButton);
    left->addWidget(defaults);
    left->addStretch();
    columns->addLayout(left);
    list_ = new QListWidget(this);
    list_->setObjectName("1000");
    list_->setMinimumSize(240, 250);
    // The boxes of the attempts say which ones send a delay notice.
    auto* right = new QVBoxLayout;
    auto* listLabel = new QLabel("&Retries (ticked: a delay notice is sent):", this);
    listLabel->setBuddy(list_);
    right->addWidget(listLabel);
    right->addWidget(list_, 1);
    columns->addLayout(right, 1);
    layout->addLayout(columns);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server_);

    loaded_ = LoadRetrySchedule(server_);
    fill(loaded_);
    // Both buttons start disabled because the entry is empty and no retry is selected; the two
    // connections below take over from here.
    addButton->setEnabled(false);
    removeButton->setEnabled(false);
    connect(entry_, &QLineEdit::textChanged, this,
            [addButton](const QString& text) { addButton->setEnabled(!text.isEmpty()); });
    // Row 0 is the first attempt, not a retry, so selecting it must not enable "Remove". With no
    // selection the row is -1, which disables the button too.
    connect(list_, &QListWidget::currentRowChanged, this,
            [removeButton](int row) { removeButton->setEnabled(row > 0); });
    connect(removeButton, &QPushButton::clicked, this, [this, removeButton] {
        // takeItem() gives up the list's ownership of the item, so it has to be deleted here.
        if (list_->currentRow() > 0)
            delete list_->takeItem(list_->currentRow());
        // Nothing stays selected, so a selection always enables "Remove" again.
        list_->setCurrentRow(-1);
        removeButton->setEnabled(false);
    });
    // Replaces only what the list shows. The server keeps its old schedule until onOk() saves, and
    // loaded_ stays as the text to compare with.
    connect(defaults, &QPushButton::clicked, this, [this] { fill(BuildDefaultRetrySchedule()); });
    connect(addButton, &QPushButton::clicked, this, [this] { add(); });
}

void CElapsedTimeScheduleDialog::fill(const std::string& text) {
    // Painting is held back while the rows are rebuilt, so the list is redrawn once and not row by
    // row.
    list_->setUpdatesEnabled(false);
    list_->clear();
    // The first attempt is not part of the schedule text. It is put back as row 0 each time, and
    // add() and onOk() rely on that by starting at row 1.
    list_->addItem(attemptItem(0, false));
    for (const RetryAttempt& attempt : RetryAttemptsFromText(text))
        list_->addItem(attemptItem(attempt.minutes, attempt.notice));
    list_->setUpdatesEnabled(true);
}

void CElapsedTimeScheduleDialog::add() {
    // The count includes row 0, so the limit of 255 rows allows 254 retries.
    if (list_->count() >= 255) {
        mvgui::messageBox(this, "The retry schedule is full.", mvgui::kApplicationTitle,
                          mvgui::kMbOk);
        return;
    }
    const std::string text = entry_->text().toStdString();
    RetryIntervalParse parsed = ParseRetryInterval(text);
    // Too large a number is tested first because it gets its own message with the permitted range;
    // other input errors only get a beep and a marked position.
    if (parsed.tooLarge) {
        mvgui::messageBox(this, mvgui::integerRangeText(1, kMaxRetryMinutes),
                          mvgui::kApplicationTitle, mvgui::kMbOk | mvgui::kMbIconExclamation);
        entry_->setFocus();
        return;
    }
    if (parsed.minutes < 0) {
        entry_->setFocus();
        // Selects the one character the parser stopped at. If the text ended too early, as with an
        // error at position 2 in a text of two characters, the length is 0 and only the caret
        // moves there.
        entry_->setSelection(parsed.errorPosition,
                             parsed.errorPosition < static_cast<int>(text.size()) ? 1 : 0);
        mvgui::beep();
        return;
    }
    // Keeps the retries in ascending order without duplicates. With 15 and 60 in rows 1 and 2,
    // entering 30 passes 15 and is inserted at row 2 before 60. Entering 60 stops at row 2 and
    // inserts nothing, and entering 90 leaves the loop with row equal to the count, so it is
    // appended.
    int row = 1;
    for (; row < list_->count(); ++row) {
        int64_t minutes = itemMinutes(list_->item(row));
        if (minutes == parsed.minutes)
            break;
        if (minutes > parsed.minutes) {
            list_->insertItem(row, attemptItem(static_cast<uint64_t>(parsed.minutes), false));
            break;
        }
    }
    if (row == list_->count())
        list_->addItem(attemptItem(static_cast<uint64_t>(parsed.minutes), false));
    // In all three cases row now points at the entered interval, whether new or already there, so
    // the user sees where it is.
    list_->setCurrentRow(row);
    // Clearing the entry also disables "Add", through its textChanged connection.
    entry_->clear();
    button("1196")->setEnabled(true);
}

bool CElapsedTimeScheduleDialog::onOk() {
    std::vector<RetryAttempt> attempts;
    // Starts after the first attempt, which is not stored; the tick of each retry becomes its
    // notice flag.
    for (int row = 1; row < list_->count(); ++row) {
        int64_t minutes = itemMinutes(list_->item(row));
        if (minutes > 0)
            attempts.push_back(
                {static_cast<uint64_t>(minutes), list_->item(row)->checkState() == Qt::Checked});
    }
    const std::string text = RetryTextFromAttempts(attempts);
    // Compares the text built from the list with the loaded one, ignoring case. When they match,
    // the dialog closes with Cancel's result 2 and nothing is written; returning false keeps the
    // normal OK handling out of it.
    if (strcasecmp(text.c_str(), loaded_.c_str()) == 0) {
        done(2);
        return false;
    }
    mvgui::WaitCursor wait;
    if (!SaveRetrySchedule(server_, text)) {
        // The dialog stays open after a failed save, so the edited schedule is not lost.
        ReportFailure(GetLastError(), "Error saving delivery retry schedule");
        return false;
    }
    return true;
}

// ---- Schedule management (130) -----------------------------------------------------

CScheduleManagementDialog::CScheduleManagementDialog(QWidget* parent, ServerHandle* server)
    : Dialog(parent, "CScheduleManagementDialog", "Delivery Schedule Management on %1", 2050),
      server_(server) {
    auto* layout = new QVBoxLayout(this);
    masks_ = mvgui::makeEdit(this, "1003");
    auto* masksLabel =
        new QLabel("Use the Elapsed Time schedule for the following list of domains:", this);
    masksLabel->setBuddy(masks_);
    layout->addWidget(masksLabel);
    layout->addWidget(masks_);
    retry_ = mvgui::makeEdit(this, "1005");
    auto* retryLabel =
        new QLabel("Enter a list of domains to which delivery should be reattempted:", this);
    retryLabel->setBuddy(retry_);
    layout->addWidget(retryLabel);
    layout->addWidget(retry_);
    QPushButton* now = mvgui::makeButton(this, "1004", "Reattempt delivery to these domains now!");
    layout->addWidget(now);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server_);

    retry_->setText("*");
    now->setEnabled(true);
    // Kept unchanged as the text onOk() compares the field with.
    loaded_ = LoadNoDialupDomainMask(server_);
    masks_->setText(QString::fromStdString(loaded_));
    FilterMaskListEdit(masks_, true);
    FilterMaskListEdit(retry_, false);
    connect(retry_, &QLineEdit::textChanged, this,
            [now](const QString& text) { now->setEnabled(!text.isEmpty()); });
    // The request goes to the server at once and does not depend on OK or Cancel. After a success
    // the field is emptied; after a failure the domains stay in it.
    connect(now, &QPushButton::clicked, this, [this, now] {
        const std::string domains = retry_->text().toStdString();
        if (!domains.empty()) {
            mvgui::WaitCursor wait;
            if (RequestRetry(server_, domains))
                retry_->clear();
            else
                ReportFailure(GetLastError(), "Error asking for a delivery reattempt");
        }
        // Disabled in either case, so the same request is not repeated by a second click. The next
        // change of the text enables it again.
        now->setEnabled(false);
    });
}

bool CScheduleManagementDialog::onOk() {
    std::string store;
    // MaskTextChanged() also fills store, and that text is what gets saved, not the raw contents
    // of the field. With no change the dialog closes with result 2 and the server is not called.
    if (!MaskTextChanged(masks_->text().toStdString(), loaded_, &store)) {
        done(2);
        return false;
    }
    mvgui::WaitCursor wait;
    if (!SaveNoDialupDomainMask(server_, store)) {
        ReportFailure(GetLastError(), "Error saving Elapsed Time Schedule domain list");
        return false;
    }
    return true;
}

} // namespace helmpanes
