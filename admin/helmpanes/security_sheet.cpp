// The security property sheet: Protocol and Web Management pages.
#include "admin/helmpanes/security_sheet.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QVBoxLayout>

#include "admin/helmpanes/mask_list.h"
#include "admin/helmpanes/model/field_text.h"
#include "admin/helmpanes/reminder_dialog.h"
#include "admin/helmpanes/shared_routines.h"
#include "admin/helmpanes/web_permissions.h"

namespace helmpanes {

namespace {

// Shows a server's mail security settings on two tabs that save in different ways. The Protocol
// page copies the stored values into widgets and working lists, and apply() gathers them into one
// edit for its settings object to check and write. The Web Management buttons act at once, outside
// the sheet's OK, Apply and Cancel. OK and Apply both run the Protocol page first and stop if it
// refuses. Edits on that page call back to the sheet, which enables its Apply button.
const char* const kLookupQuestion =
    "You have requested that mail be rejected if the SMTP host does not match a domain name "
    "mask.\nFor this to work, you have to check the \"Look up SMTP hosts\" checkbox.\nContinue "
    "anyway?";

const char* const kResetReminder =
    "Pressing the \"Reset\" button will enable the \"Use server default\" option under the Web "
    "Management section for ALL your domains.\n Are you sure you want to continue with this "
    "operation?";

// The boxes' captions, in the order of ProtocolFlag.
const char* const kFlagTexts[kProtocolFlags] = {
    "&Look up SMTP hosts in the DNS",     "Accept &unknown hosts",
    "&Authenticated hosts may relay",     "Reject hosts listed by an RBL ser&ver",
    "&Disable relay for non-local users", "Check the &return path's domain",
    "E&nable SMTP Authentication",        "Answer &VRFY",
};

// Zero appears as "none", the same word the click handlers write when a box is cleared, so loaded
// and newly cleared limits look alike; 50 appears as "50".
QString numberText(DWORD value) {
    return value == 0 ? QString("none") : QString::number(value);
}

} // namespace

CSecuritySmtpPage::CSecuritySmtpPage(CSecuritySheet* sheet, ServerHandle* server)
    : QWidget(nullptr), sheet_(sheet), server_(server), settings_(server) {
    setObjectName("CSecuritySmtpPage");
    // The lists are copied because the mask dialogs change them in place; the stored ones must
    // stay as they are until apply().
    const ProtocolValues& stored = settings_.stored();
    for (int i = 0; i < kProtocolLists; ++i)
        lists_[i] = stored.lists[i];
    auto* layout = new QVBoxLayout(this);
    auto* boxes = new QGridLayout;
    // The captions, the control rows, the stored flags and the boxes share one index, so a new
    // flag needs the same position in each. Two boxes go on a row: index 5 lands in row 2, column
    // 1.
    for (int i = 0; i < kProtocolFlags; ++i) {
        flags_[i] = mvgui::makeCheck(this, kProtocolFlagRows[i].control, kFlagTexts[i]);
        flags_[i]->setChecked(stored.flags[i]);
        boxes->addWidget(flags_[i], i / 2, i % 2);
    }
    layout->addLayout(boxes);
    auto* rblRow = new QHBoxLayout;
    rblLabel_ = new QLabel("RBL &server:", this);
    rblLabel_->setObjectName("1338");
    rbl_ = mvgui::makeEdit(this, "1339");
    rblLabel_->setBuddy(rbl_);
    rbl_->setText(QString::fromStdString(stored.rblDomain));
    rblRow->addWidget(rblLabel_);
    rblRow->addWidget(rbl_, 1);
    layout->addLayout(rblRow);

    auto* limits = new QGridLayout;
    const struct {
        const char* box;
        const char* text;
    } limitBoxes[3] = {{"1031", "Maximum &recipients per message:"},
                       {"1032", "Slow down after this many &valid recipients:"},
                       {"1036", "Slow down after this many &invalid recipients:"}};
    // Box i governs number i, so the first three numbers must stay in the order of limitBoxes:
    // recipients, valid, invalid. The delay has no box of its own and is made separately below.
    for (int i = 0; i < 3; ++i) {
        limits_[i] = mvgui::makeCheck(this, limitBoxes[i].box, limitBoxes[i].text);
        numbers_[i] = mvgui::makeEdit(this, kProtocolNumberRows[i].field);
        limits->addWidget(limits_[i], i, 0);
        limits->addWidget(numbers_[i], i, 1);
    }
    numbers_[kDelay] = mvgui::makeEdit(this, kProtocolNumberRows[kDelay].field);
    auto* delayLabel = new QLabel("Slow&down delay (seconds):", this);
    delayLabel->setBuddy(numbers_[kDelay]);
    limits->addWidget(delayLabel, 3, 0);
    limits->addWidget(numbers_[kDelay], 3, 1);
    layout->addLayout(limits);
    for (int i = 0; i < kProtocolNumbers; ++i)
        numbers_[i]->setText(numberText(stored.numbers[i]));
    // No on/off state is kept for the limits; a box is ticked when its stored number is not zero.
    limits_[0]->setChecked(stored.numbers[kMaxSmtpRecipients] != 0);
    limits_[1]->setChecked(stored.numbers[kSlowdownValid] != 0);
    limits_[2]->setChecked(stored.numbers[kSlowdownInvalid] != 0);

    auto* reject = new QGroupBox("Reject incoming mail", this);
    auto* rejectRow = new QHBoxLayout(reject);
    // The ids of these four buttons have to match the list table's, since the loop at the end
    // finds the buttons by them and connects to the result directly.
    rejectRow->addWidget(mvgui::makeButton(reject, "1012", "&from hosts names..."));
    rejectRow->addWidget(mvgui::makeButton(reject, "1019", "from &IP Addresses..."));
    auto* relay = new QGroupBox("Accept mail relay", this);
    auto* relayRow = new QHBoxLayout(relay);
    relayRow->addWidget(mvgui::makeButton(relay, "1013", "f&rom hosts names..."));
    relayRow->addWidget(mvgui::makeButton(relay, "1014", "to dom&ains names..."));
    layout->addWidget(reject);
    layout->addWidget(relay);

    // Run while initialising_ is still set, so the handlers settle what is enabled without
    // clearing a loaded number or taking the focus. With valid 0 and invalid 20 stored, the first
    // field is disabled and the shared delay keeps its number.
    maximumClicked();
    slowdownClicked(1);
    slowdownClicked(2);
    if (settings_.formatVersion() < 3) {
        flag(kAcceptUnknownSmtpHosts)->hide();
        flag(kRblEnabled)->hide();
        flag(kNoThirdParyRelay)->hide();
        findChild<QPushButton*>("1019")->hide();
        // The maximum-recipients field stays visible: its box's range check reads it.
    }
    flag(kAcceptUnknownSmtpHosts)->setEnabled(stored.flags[kLookupIncomingCalls]);
    flag(kAuthIpOpenForRelay)->setEnabled(stored.flags[kSmtpAuthEnabled]);
    rblLabel_->setEnabled(stored.flags[kRblEnabled]);
    rbl_->setEnabled(stored.flags[kRblEnabled]);
    // From here on, ticking a limit's box empties its field for typing.
    initialising_ = false;

    connect(flag(kLookupIncomingCalls), &QCheckBox::clicked, this, [this] { lookupClicked(); });
    connect(flag(kRblEnabled), &QCheckBox::clicked, this, [this](bool on) {
        rblLabel_->setEnabled(on);
        rbl_->setEnabled(on);
    });
    // The relay option depends on authentication, so turning that off also clears it; otherwise
    // apply() would still pass on a tick in a disabled box.
    connect(flag(kSmtpAuthEnabled), &QCheckBox::clicked, this, [this](bool on) {
        flag(kAuthIpOpenForRelay)->setEnabled(on);
        if (!on)
            flag(kAuthIpOpenForRelay)->setChecked(false);
    });
    // A second connection for the boxes that already have a handler. Qt calls them in the order
    // they were connected, so the dependent boxes are settled before the sheet is told.
    for (QCheckBox* box : flags_)
        connect(box, &QCheckBox::clicked, this, [this] { changed(); });
    connect(limits_[0], &QCheckBox::clicked, this, [this] {
        maximumClicked();
        changed();
    });
    for (int box : {1, 2})
        connect(limits_[box], &QCheckBox::clicked, this, [this, box] {
            slowdownClicked(box);
            changed();
        });
    // Text set by the code does not raise textEdited, which is why the limit boxes report their
    // change themselves.
    for (QLineEdit* field : numbers_)
        connect(field, &QLineEdit::textEdited, this, [this] { changed(); });
    connect(rbl_, &QLineEdit::textEdited, this, [this] { changed(); });
    for (int i = 0; i < kProtocolLists; ++i)
        connect(findChild<QPushButton*>(kProtocolListRows[i].button), &QPushButton::clicked, this,
                [this, i] { editList(i); });
}

void CSecuritySmtpPage::changed() {
    sheet_->pageChanged();
}

void CSecuritySmtpPage::lookupClicked() {
    // In these older formats the dependent box is hidden, so there is nothing to adjust.
    if (settings_.formatVersion() <= 2)
        return;
    const bool on = flag(kLookupIncomingCalls)->isChecked();
    flag(kAcceptUnknownSmtpHosts)->setEnabled(on);
    // Unknown hosts can be told apart only when hosts are looked up, so the tick goes when the
    // lookup does.
    if (!on)
        flag(kAcceptUnknownSmtpHosts)->setChecked(false);
}

void CSecuritySmtpPage::maximumClicked() {
    QLineEdit* field = numbers_[kMaxSmtpRecipients];
    // Ticking the box empties the field, because "none" is no number to start from. During
    // construction the stored number is kept instead.
    const bool on = limits_[0]->isChecked();
    field->setEnabled(on);
    if (!on) {
        field->setText("none");
    } else if (!initialising_) {
        field->clear();
        field->setFocus();
    }
}

// box 1: after valid recipients (1032), 2: after invalid ones (1036).
void CSecuritySmtpPage::slowdownClicked(int box) {
    QLineEdit* field = numbers_[box == 1 ? kSlowdownValid : kSlowdownInvalid];
    // Both slowdown limits share this one delay, so each click has to look at the other box as
    // well.
    QLineEdit* delay = numbers_[kDelay];
    const bool on = limits_[box]->isChecked();
    const bool other = limits_[box == 1 ? 2 : 1]->isChecked();
    field->setEnabled(on);
    if (!on) {
        field->setText("none");
        // The delay is switched off once neither limit uses it. If the other is still on, control
        // falls through and the delay stays enabled with its number.
        if (!other) {
            delay->setEnabled(false);
            delay->setText("none");
            return;
        }
    } else if (!initialising_) {
        field->clear();
        field->setFocus();
    }
    delay->setEnabled(true);
    // Cleared only when this click turns on the first of the two limits. With one limit on and a
    // delay of 5, ticking the other keeps the 5.
    if (on && !other && !initialising_)
        delay->clear();
}

// The dialog edits the page's own copy through the pointer, and the result is saved with the rest
// of the page in apply().
void CSecuritySmtpPage::editList(int list) {
    const ProtocolListRow& row = kProtocolListRows[list];
    RunMaskListDialog(this, server_, &lists_[list], row.title, row.helpTopic, row.unfiltered);
}

bool CSecuritySmtpPage::apply() {
    ProtocolEdit edit;
    for (int i = 0; i < kProtocolFlags; ++i)
        edit.flags[i] = flags_[i]->isChecked();
    // The trimmed text goes back into the field, so the user sees exactly what is judged. The
    // return value is not used here: settings_.apply() gets the texts and decides whether they are
    // acceptable.
    for (int i = 0; i < kProtocolNumbers; ++i) {
        std::string trimmed;
        ReadSecurityNumber(numbers_[i]->text().toStdString(), &trimmed);
        numbers_[i]->setText(QString::fromStdString(trimmed));
        edit.numberTexts[i] = trimmed;
    }
    for (int i = 0; i < 3; ++i)
        edit.numberChecked[i] = limits_[i]->isChecked();
    for (int i = 0; i < kProtocolLists; ++i)
        edit.lists[i] = lists_[i];
    edit.rblDomain = rbl_->text().toStdString();
    // Asked before anything is written, so declining leaves the stored settings alone and the
    // sheet open.
    if (settings_.needsLookupQuestion(edit) &&
        mvgui::messageBox(this, kLookupQuestion, mvgui::kApplicationTitle,
                          mvgui::kMbOkCancel | mvgui::kMbIconQuestion) != mvgui::kIdOk)
        return false;
    Refusal why;
    switch (settings_.apply(edit, &why)) {
    // Having nothing to write counts as success, so OK can still close the sheet.
    case SaveResult::Unchanged:
    case SaveResult::Saved:
        return true;
    case SaveResult::Refused:
        mvgui::messageBox(this, QString::fromStdString(why.text), mvgui::kApplicationTitle,
                          mvgui::kMbOk | mvgui::kMbIconExclamation);
        // The refusal names a control by its id. If that is a line edit on this page, it is
        // emptied and focused for a new entry; otherwise the message stands alone.
        if (auto* field = findChild<QLineEdit*>(QString::number(why.control))) {
            field->clear();
            field->setFocus();
        }
        return false;
    case SaveResult::Failed:
        ReportFailure(GetLastError(), "Error saving the security settings");
        return false;
    }
    return false;
}

CSecurityDomainPage::CSecurityDomainPage(CSecuritySheet* sheet, ServerHandle* server)
    : QWidget(nullptr), sheet_(sheet), server_(server) {
    setObjectName("CSecurityDomainPage");
    auto* layout = new QVBoxLayout(this);
    // Each button edits one set of the server's defaults; its OK writes at once.
    const struct {
        const char* group;
        const char* label;
        const char* id;
        const char* text;
        WebPermissionSet set;
    } buttons[] = {
        {"Creation", "Allowed mailbox types:", "1365", "&Edit...", WebPermissionSet::MailboxTypes},
        {"Creation", "Allowed mail list types:", "1370", "E&dit...", WebPermissionSet::ListTypes},
        {"Modification", "Allowed domain properties:", "1367", "Ed&it...",
         WebPermissionSet::DomainProperties},
        {"Modification", "Allowed mailbox properties:", "1369", "Edi&t...",
         WebPermissionSet::MailboxProperties},
        {"Operation", "Allowed domain operations:", "1366", "Edit...",
         WebPermissionSet::DomainOperations},
    };
    QGroupBox* group = nullptr;
    QGridLayout* grid = nullptr;
    for (const auto& b : buttons) {
        // A new box starts when the title differs from the previous row's, so rows of one group
        // must be adjacent in the table. The five rows here make three boxes.
        if (group == nullptr || group->title() != b.group) {
            group = new QGroupBox(b.group, this);
            grid = new QGridLayout(group);
            layout->addWidget(group);
        }
        // An empty grid already counts one row, so a group's first entry goes into row 1 and its
        // second into row 2.
        int row = grid->rowCount();
        grid->addWidget(new QLabel(b.label, group), row, 0);
        QPushButton* edit = mvgui::makeButton(group, b.id, b.text);
        grid->addWidget(edit, row, 1);
        // Copied for the lambda, because the table is local and is gone by the time a button is
        // clicked.
        const WebPermissionSet set = b.set;
        connect(edit, &QPushButton::clicked, this,
                [this, set] { EditWebPermissions(this, server_, nullptr, set, false); });
    }
    auto* resetRow = new QHBoxLayout;
    resetRow->addWidget(new QLabel("Reset all domains to the server default", this), 1);
    QPushButton* reset = mvgui::makeButton(this, "1368", "&Reset");
    resetRow->addWidget(reset);
    layout->addLayout(resetRow);
    layout->addStretch(1);
    connect(reset, &QPushButton::clicked, this, [this] { this->reset(); });
}

void CSecurityDomainPage::reset() {
    CReminderDialog reminder(this, kResetReminder, "ResetSecurityAllDomain", "WARNING",
                             mvgui::kMbOkCancel | mvgui::kMbIconExclamation);
    // A result of 2 means the user backed out, and no domain is touched.
    if (reminder.Run() == 2)
        return;
    // The inner block ends the wait cursor before a failure message can appear.
    bool done;
    {
        mvgui::WaitCursor wait;
        done = ResetDomainsToServerDefault(server_);
    }
    if (!done) {
        ReportFailure(GetLastError(), "Error resetting the domains to the server default");
        return;
    }
    // The reset has already been written, and the button stays off while this sheet is open.
    findChild<QPushButton*>("1368")->setEnabled(false);
}

CSecuritySheet::CSecuritySheet(QWidget* parent, ServerHandle* server)
    : Dialog(parent, "CSecuritySheet", "Security on %1", 2006) {
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    // The pages are built before addButtons creates Apply, so their constructors must not call
    // pageChanged(). They start without a parent, and addTab gives them to the tab widget.
    protocol_ = new CSecuritySmtpPage(this, server);
    web_ = new CSecurityDomainPage(this, server);
    tabs_->addTab(protocol_, "Protocol");
    tabs_->addTab(web_, "Web Management");
    layout->addWidget(tabs_, 1);
    // Help opens the topic of the page in front.
    connect(tabs_, &QTabWidget::currentChanged, this,
            [this] { setHelpTopic(tabs_->currentWidget() == web_ ? 2015 : 2006); });
    addButtons(layout, Ok | Cancel | Apply | Help);
    SetCaptionMachineName(this, server);
}

void CSecuritySheet::pageChanged() {
    button("12321")->setEnabled(true);
}

bool CSecuritySheet::applyPages() {
    // If the Protocol page fails, its tab comes to the front so that the field it focused can be
    // seen, and the other page is not applied.
    if (!protocol_->apply()) {
        tabs_->setCurrentWidget(protocol_);
        return false;
    }
    return web_->apply();
}

bool CSecuritySheet::onOk() {
    return applyPages();
}

bool CSecuritySheet::onApply() {
    if (!applyPages())
        return false;
    // What Apply wrote stays written: Cancel becomes Close.
    button("2")->setText("Close");
    // Nothing is pending after a successful apply; the next edit reported through pageChanged()
    // enables the button again.
    button("12321")->setEnabled(false);
    return true;
}

} // namespace helmpanes
