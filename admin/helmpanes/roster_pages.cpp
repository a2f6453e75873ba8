// The mail-list sheet's general, messages, security, digest and header script pages.
#include "admin/helmpanes/roster_pages.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "admin/helmpanes/reminder_dialog.h"
#include "admin/helmpanes/shared_routines.h"

namespace helmpanes {

// Moves a mail list's settings between the sheet's model and the controls of five property pages.
// A page's constructor only lays out its controls; load() reads the values from the model into
// loaded_, shows them and connects the change signals last, so that filling the controls does not
// mark the page as modified. writeProperties() collects the controls into a second set of values
// and passes it to write() together with loaded_. Only the general page here checks its input
// first, in validate(). The text helpers at the top convert line ends between the stored form and
// the editors.
QString ShownText(const std::string& stored) {
    QString text = QString::fromStdString(stored);
    text.replace("\r\n", "\n");
    return text;
}

// Goes through bare \n first so that an existing \r\n does not turn into \r\r\n. For example
// "a\r\nb\nc" becomes "a\nb\nc" and then "a\r\nb\r\nc".
std::string StoredText(const QString& shown) {
    QString text = shown;
    text.replace("\r\n", "\n");
    text.replace("\n", "\r\n");
    return text.toStdString();
}

namespace {

// A stored text as the field now shows it: kept as stored (line ends and
// all) while the field shows it unchanged.
void takeShown(std::string& stored, const QString& shown) {
    // The comparison is made in the shown form. A stored "a\nb" that was not edited is shown as
    // "a\nb", matches and stays as it is; converting it regardless would give "a\r\nb" and look
    // like a change made by the user.
    if (shown != ShownText(stored))
        stored = StoredText(shown);
}

} // namespace

namespace {

// The buddy makes the label's & shortcut move the focus to the field, so the field must exist
// before its label is made.
QLabel* labelFor(QWidget* parent, const QString& text, QWidget* buddy) {
    auto* label = new QLabel(text, parent);
    label->setBuddy(buddy);
    return label;
}

QRadioButton* makeRadio(QWidget* parent, const char* id, const QString& text) {
    auto* radio = new QRadioButton(text, parent);
    radio->setObjectName(id);
    // Four in a row: none may be squeezed below its text.
    radio->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    return radio;
}

// A field that decides what runs on the server: read-only unless the owner edits.
void guardPrivileged(QLineEdit* field, bool privileged) {
    field->setReadOnly(!privileged);
}

// The text of a multi-line field limited to a number of typed characters.
void limitTypedText(QPlainTextEdit* edit, int limit) {
    QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [edit, limit] {
        // The limit counts characters as the editor holds them, with a line end as one. A text of
        // 1024 characters with 10 line ends is therefore stored as 1034.
        const QString text = edit->toPlainText();
        if (text.size() <= limit)
            return;
        // setPlainText() moves the caret to the start, so its position is noted first and put back
        // afterwards.
        QTextCursor cursor = edit->textCursor();
        const int position = cursor.position();
        // Without the blocker, replacing the text would emit textChanged again and re-enter this
        // handler.
        const QSignalBlocker block(edit);
        // The cut is made at the end of the text, wherever the typing took place. Pasting 100
        // characters at the end of 1000 with a limit of 1024 keeps the first 1024, and the caret
        // goes from 1100 back to 1024.
        edit->setPlainText(text.left(limit));
        cursor = edit->textCursor();
        cursor.setPosition(std::min(position, limit));
        edit->setTextCursor(cursor);
        mvgui::beep();
    });
}

} // namespace

// ---- General --------------------------------------------------------------------

CRosterGeneralPage::CRosterGeneralPage(CRosterSheet* sheet)
    : RosterPage(sheet, "CRosterGeneralPage", 2020) {
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    moderators_ = mvgui::makeEdit(this, "1011");
    grid->addWidget(labelFor(this, "&Moderators:", moderators_), 0, 0);
    grid->addWidget(moderators_, 0, 1, 1, 2);
    // Radio buttons with the same parent exclude one another by default. The two groups on this
    // page separate the report choice from "Who can post", so that choosing in one does not clear
    // the other.
    auto* bounces = new QButtonGroup(this);
    returnToSender_ = makeRadio(this, "1007", "&Return to sender");
    sendTo_ = makeRadio(this, "1008", "&Send to:");
    bounces->addButton(returnToSender_);
    bounces->addButton(sendTo_);
    bouncesTo_ = mvgui::makeEdit(this, "1009");
    grid->addWidget(new QLabel("Non-delivery reports:", this), 1, 0);
    grid->addWidget(returnToSender_, 1, 1);
    grid->addWidget(sendTo_, 2, 1);
    grid->addWidget(bouncesTo_, 2, 2);
    layout->addLayout(grid);

    auto* who = new QHBoxLayout;
    whoLabel_ = new QLabel("Who can post:", this);
    who->addWidget(whoLabel_);
    auto* whoGroup = new QButtonGroup(this);
    // The index in whoCanSend_ is the one WhoCanSendIndex() and WhoCanSendValue() work with, and
    // validate() takes index 3 to be the moderators. Reordering the buttons means changing those
    // as well.
    whoCanSend_[0] = makeRadio(this, "1033", "&Anyone");
    whoCanSend_[1] = makeRadio(this, "1034", "Mem&bers");
    whoCanSend_[2] = makeRadio(this, "1257", "Members and d&igesters");
    whoCanSend_[3] = makeRadio(this, "1035", "M&oderators");
    for (QRadioButton* radio : whoCanSend_) {
        whoGroup->addButton(radio);
        who->addWidget(radio);
    }
    who->addStretch(1);
    layout->addLayout(who);

    auto* controls = new QHBoxLayout;
    controlsLabel_ = new QLabel("Moderator controls:", this);
    controls->addWidget(controlsLabel_);
    controlJoin_ = mvgui::makeCheck(this, "1245", "&Joining");
    controlLeave_ = mvgui::makeCheck(this, "1246", "&Leaving");
    controlContent_ = mvgui::makeCheck(this, "1030", "Con&tent");
    controls->addWidget(controlJoin_);
    controls->addWidget(controlLeave_);
    controls->addWidget(controlContent_);
    controls->addStretch(1);
    layout->addLayout(controls);
    auto* notify = new QHBoxLayout;
    notifyLabel_ = new QLabel("Notify moderator on:", this);
    notify->addWidget(notifyLabel_);
    notifyJoin_ = mvgui::makeCheck(this, "1248", "Joi&ning");
    notifyLeave_ = mvgui::makeCheck(this, "1249", "Lea&ving");
    notify->addWidget(notifyJoin_);
    notify->addWidget(notifyLeave_);
    notify->addStretch(1);
    layout->addLayout(notify);

    auto* replyRow = new QHBoxLayout;
    reply_ = mvgui::makeCheck(this, "1131", "Repl&y to list");
    force_ = mvgui::makeCheck(this, "1251", "&Force");
    replyRow->addWidget(reply_);
    replyRow->addWidget(force_);
    replyRow->addStretch(1);
    layout->addLayout(replyRow);

    // Label and field share a widget of their own so that load() can hide the row as a unit;
    // domainRow_ below works the same way.
    sizeRow_ = new QWidget(this);
    auto* size = new QHBoxLayout(sizeRow_);
    size->setContentsMargins(0, 0, 0, 0);
    maxSize_ = mvgui::makeEdit(sizeRow_, "1208");
    size->addWidget(labelFor(sizeRow_, "Ma&x message size (bytes):", maxSize_));
    size->addWidget(maxSize_);
    layout->addWidget(sizeRow_);

    agents_ = new QGroupBox("Agents", this);
    auto* agentGrid = new QGridLayout(agents_);
    commandLine_ = mvgui::makeEdit(agents_, "1206");
    requestCommandLine_ = mvgui::makeEdit(agents_, "1207");
    agentGrid->addWidget(labelFor(agents_, "Mail list ag&ent:", commandLine_), 0, 0);
    agentGrid->addWidget(commandLine_, 0, 1);
    agentGrid->addWidget(labelFor(agents_, "Mail list &processor agent:", requestCommandLine_), 1,
                         0);
    agentGrid->addWidget(requestCommandLine_, 1, 1);
    layout->addWidget(agents_);

    logCommands_ = mvgui::makeCheck(this, "1219", "Lo&g list processor commands");
    noMultiple_ = mvgui::makeCheck(this, "1220", "Disallow multiple &commands");
    localJournal_ = mvgui::makeCheck(this, "1221", "Journal in your local lang&uage");
    disable_ = mvgui::makeCheck(this, "1222", "Disable mail list");
    layout->addWidget(logCommands_);
    layout->addWidget(noMultiple_);
    layout->addWidget(localJournal_);
    layout->addWidget(disable_);

    domainRow_ = new QWidget(this);
    auto* domainLayout = new QHBoxLayout(domainRow_);
    domainLayout->setContentsMargins(0, 0, 0, 0);
    domain_ = new QComboBox(domainRow_);
    domain_->setObjectName("1142");
    // Editable, so the list's domain can be shown and kept even if it is not among the local
    // domain names.
    domain_->setEditable(true);
    domainLayout->addWidget(labelFor(domainRow_, "&Domain:", domain_));
    domainLayout->addWidget(domain_, 1);
    layout->addWidget(domainRow_);
    layout->addStretch(1);
}

void CRosterGeneralPage::load() {
    RosterSheetModel& model = sheet_->model();
    loaded_.load(model);
    pending_ = loaded_;
    const DWORD format = model.formatVersion();
    const bool digest = model.isDigest();
    // These two are fixed for the life of the page: the click handlers connected below capture
    // them by value to know whether a notify box may be enabled at all.
    const bool join = loaded_.userJoinAllowed != 0, leave = loaded_.userLeaveAllowed != 0;

    // Only 1 means return to sender; any other stored value shows as "Send to".
    returnToSender_->setChecked(loaded_.bounceAction == 1);
    sendTo_->setChecked(loaded_.bounceAction != 1);
    bouncesTo_->setText(QString::fromStdString(loaded_.bouncesTo));
    // Without an address the delivery agent sends the list's mail with an
    // empty return path, so reports go to the domain's postmaster.
    bouncesTo_->setPlaceholderText(kPostmasterBounces);
    moderators_->setText(QString::fromStdString(loaded_.moderator));
    // A stored value with no matching button gives a negative index and leaves all four unticked.
    // current() then finds none ticked and keeps the loaded value.
    const int who = WhoCanSendIndex(loaded_.whoCanSend);
    if (who >= 0)
        whoCanSend_[who]->setChecked(true);
    controlJoin_->setChecked(loaded_.moderatorControlJoin != 0);
    controlLeave_->setChecked(loaded_.moderatorControlLeave != 0);
    controlContent_->setChecked(loaded_.moderatorControlContent != 0);
    notifyJoin_->setChecked(loaded_.notifyOnNewMember != 0);
    notifyLeave_->setChecked(loaded_.notifyOnMemberLeave != 0);
    // replyToList holds both boxes: 0 is neither, 2 is reply with force, and any other value is
    // reply alone. EncodeReplyToList() does the reverse in current().
    reply_->setChecked(loaded_.replyToList != 0);
    force_->setChecked(loaded_.replyToList == 2);
    // The unsigned value is shown as a signed number, so 0xFFFFFFFF appears as -1 and not as
    // 4294967295.
    maxSize_->setText(QString::number(static_cast<int>(loaded_.maxMessageSize)));
    commandLine_->setText(QString::fromStdString(loaded_.commandLine));
    requestCommandLine_->setText(QString::fromStdString(loaded_.requestCommandLine));
    guardPrivileged(commandLine_, model.mayEditPrivileged());
    guardPrivileged(requestCommandLine_, model.mayEditPrivileged());
    logCommands_->setChecked(loaded_.logRequestCommands != 0);
    noMultiple_->setChecked(loaded_.noMultipleCommands != 0);
    disable_->setChecked(loaded_.disable != 0);
    localJournal_->setChecked(loaded_.localLanguageJournal != 0);
    for (const std::string& name : model.localDomainNames())
        domain_->addItem(QString::fromStdString(name));
    // The stored domain has to be set after filling and sorting, because adding the first item to
    // an empty combo box selects it and puts its name in the edit field.
    domain_->model()->sort(0);
    domain_->setEditText(QString::fromStdString(loaded_.domain));

    // The list's format version decides which controls appear. Format 1 shows the domain row;
    // format 2 shows the agents, size, log, multiple commands and force controls in its place;
    // format 3 adds content control, the notify boxes and the disable box.
    domainRow_->setVisible(format < 2);
    for (QWidget* control :
         {static_cast<QWidget*>(agents_), sizeRow_, static_cast<QWidget*>(logCommands_),
          static_cast<QWidget*>(noMultiple_), static_cast<QWidget*>(force_)})
        control->setVisible(format >= 2);
    // The same rule as in replyClicked(): force needs reply to be ticked and is not offered for a
    // digest. Change both together.
    force_->setEnabled(loaded_.replyToList != 0 && !digest);
    for (QWidget* control :
         {static_cast<QWidget*>(controlContent_), static_cast<QWidget*>(notifyJoin_),
          static_cast<QWidget*>(notifyLeave_), static_cast<QWidget*>(notifyLabel_),
          static_cast<QWidget*>(disable_)})
        control->setVisible(format >= 3);
    controlContent_->setEnabled(!digest);
    // A notify box is usable only if users may join (or leave) by themselves and the moderator
    // does not already control that step. moderatorControlClicked() keeps this up as the boxes are
    // clicked.
    notifyJoin_->setEnabled(join && loaded_.moderatorControlJoin == 0);
    notifyLeave_->setEnabled(leave && loaded_.moderatorControlLeave == 0);
    notifyLabel_->setEnabled(join || leave);
    // current() does not read this box, so the loaded journal setting passes through unchanged.
    localJournal_->hide();
    // A digest in format 2 or later does not let the user choose who can post. The third button is
    // left out of the loop because it has a condition of its own: the list must have a digest
    // list.
    const bool whoEnabled = !(digest && format >= 2);
    for (QWidget* control :
         {static_cast<QWidget*>(whoLabel_), static_cast<QWidget*>(whoCanSend_[0]),
          static_cast<QWidget*>(whoCanSend_[1]), static_cast<QWidget*>(whoCanSend_[3])})
        control->setEnabled(whoEnabled);
    whoCanSend_[2]->setEnabled(format >= 2 && model.hasDigestList());
    controlJoin_->setEnabled(join);
    controlLeave_->setEnabled(leave);
    // The caption stays enabled as long as at least one of the three moderator boxes can be used.
    controlsLabel_->setEnabled(join || leave || (format >= 3 && !digest));

    FilterAddressEdit(moderators_, true);
    FilterAddressEdit(bouncesTo_, false);
    if (domain_->lineEdit() != nullptr)
        FilterDomainMaskEdit(domain_->lineEdit());

    // clicked is emitted for the user's action but not for setChecked(), so the handlers can
    // change other boxes without setting off further handlers. The reply box and the two moderator
    // boxes are missing from the loop below because their handlers call setModified() themselves.
    connect(reply_, &QCheckBox::clicked, this, [this] { replyClicked(); });
    connect(controlJoin_, &QCheckBox::clicked, this,
            [this, join] { moderatorControlClicked(controlJoin_, notifyJoin_, join); });
    connect(controlLeave_, &QCheckBox::clicked, this,
            [this, leave] { moderatorControlClicked(controlLeave_, notifyLeave_, leave); });
    for (QCheckBox* box :
         {force_, controlContent_, notifyJoin_, notifyLeave_, logCommands_, noMultiple_, disable_})
        connect(box, &QCheckBox::clicked, this, &RosterPage::setModified);
    for (QRadioButton* radio :
         {returnToSender_, sendTo_, whoCanSend_[0], whoCanSend_[1], whoCanSend_[2], whoCanSend_[3]})
        connect(radio, &QRadioButton::clicked, this, &RosterPage::setModified);
    // textEdited reports typing only and ignores setText(), unlike textChanged.
    for (QLineEdit* edit : {bouncesTo_, moderators_, maxSize_, commandLine_, requestCommandLine_})
        connect(edit, &QLineEdit::textEdited, this, &RosterPage::setModified);
    // This signal also fires when code changes the text, so it must be connected after
    // setEditText() above, or merely opening the page would mark it as modified.
    connect(domain_, &QComboBox::editTextChanged, this, &RosterPage::setModified);
}

void CRosterGeneralPage::replyClicked() {
    if (reply_->isChecked() && !sheet_->model().isDigest()) {
        force_->setEnabled(true);
    } else {
        // Force is cleared as well as disabled, so a disabled box cannot still count as ticked
        // when current() reads it.
        force_->setChecked(false);
        force_->setEnabled(false);
    }
    setModified();
}

void CRosterGeneralPage::moderatorControlClicked(QCheckBox* control, QCheckBox* notify,
                                                 bool allowed) {
    if (control->isChecked()) {
        // Once the moderator controls joining or leaving, the matching notice is switched off.
        // Unticking the control makes the notify box available again but does not restore its
        // earlier tick.
        notify->setChecked(false);
        notify->setEnabled(false);
    } else {
        notify->setEnabled(allowed);
    }
    setModified();
}

bool CRosterGeneralPage::validate() {
    GeneralInput input;
    input.moderatorsOnly = whoCanSend_[3]->isChecked();
    input.anyModeratorControl =
        controlJoin_->isChecked() || controlLeave_->isChecked() || controlContent_->isChecked();
    input.moderators = moderators_->text().toStdString();
    input.maxSize = maxSize_->text().toStdString();
    input.sendTo = sendTo_->isChecked();
    input.bouncesTo = bouncesTo_->text().toStdString();
    // True when both the report choice and the address are as loaded, ignoring spaces around the
    // address. An address loaded as "a" and now reading "a " still counts as unchanged. This lets
    // CheckGeneral() tell an old setting from one just made.
    input.bouncesAsLoaded = input.sendTo == (loaded_.bounceAction != 1) &&
                            Trimmed(input.bouncesTo) == Trimmed(loaded_.bouncesTo);
    // Shows the reason, puts the focus on the field to correct and returns false, so a case can
    // return its result directly.
    auto refuse = [&](const char* text, QLineEdit* field) {
        mvgui::messageBox(this, text, mvgui::kApplicationTitle,
                          mvgui::kMbOk | mvgui::kMbIconExclamation);
        field->setFocus();
        return false;
    };
    switch (CheckGeneral(input)) {
    case GeneralCheck::ModeratorsMissing:
        return refuse(kModeratorsMissingText, moderators_);
    case GeneralCheck::ModeratorControlsMissing:
        return refuse(kModeratorControlsMissingText, moderators_);
    case GeneralCheck::SizeInvalid:
        return refuse(kSizeInvalidText, maxSize_);
    case GeneralCheck::Reminder:
        // Run() returns 1 without showing anything once the user has turned the reminder off, so
        // only an actual Cancel stops here and sends the user back to the address.
        if (CReminderDialog(this, kBounceReminderText, "NoRosterBouncesReminder",
                            kBounceReminderCaption, mvgui::kMbOkCancel | mvgui::kMbIconExclamation)
                .Run() == mvgui::kIdCancel) {
            bouncesTo_->setFocus();
            return false;
        }
        return true;
    case GeneralCheck::Ok:
        return true;
    }
    return true;
}

GeneralValues CRosterGeneralPage::current() const {
    // Starting from the loaded values carries over whatever the page has no control for or cannot
    // show.
    GeneralValues values = loaded_;
    values.replyToList = EncodeReplyToList(reply_->isChecked(), force_->isChecked());
    values.moderator = Trimmed(moderators_->text().toStdString());
    values.bouncesTo = Trimmed(bouncesTo_->text().toStdString());
    values.bounceAction = returnToSender_->isChecked() ? 1 : 0;
    // If no button is ticked the loop assigns nothing, which preserves a stored value that load()
    // could not match to a button.
    for (int i = 0; i < 4; ++i)
        if (whoCanSend_[i]->isChecked()) {
            values.whoCanSend = WhoCanSendValue(i);
            break;
        }
    values.maxMessageSize =
        static_cast<DWORD>(LeadingNumber(Trimmed(maxSize_->text().toStdString())));
    values.domain = Trimmed(domain_->currentText().toStdString());
    values.commandLine = Trimmed(commandLine_->text().toStdString());
    values.requestCommandLine = Trimmed(requestCommandLine_->text().toStdString());
    values.logRequestCommands = logCommands_->isChecked() ? 1 : 0;
    values.noMultipleCommands = noMultiple_->isChecked() ? 1 : 0;
    values.moderatorControlJoin = controlJoin_->isChecked() ? 1 : 0;
    values.moderatorControlLeave = controlLeave_->isChecked() ? 1 : 0;
    values.moderatorControlContent = controlContent_->isChecked() ? 1 : 0;
    values.notifyOnNewMember = notifyJoin_->isChecked() ? 1 : 0;
    values.notifyOnMemberLeave = notifyLeave_->isChecked() ? 1 : 0;
    values.disable = disable_->isChecked() ? 1 : 0;
    return values;
}

bool CRosterGeneralPage::writeProperties(WriteFailure* failure) {
    mvgui::WaitCursor wait;
    pending_ = current();
    // Without the right to edit them, the two command lines are taken from loaded_ and not from
    // the fields. Trimming in current() could otherwise make an untouched field differ from its
    // stored value.
    if (!sheet_->model().mayEditPrivileged()) {
        pending_.commandLine = loaded_.commandLine;
        pending_.requestCommandLine = loaded_.requestCommandLine;
    }
    return pending_.write(sheet_->model(), loaded_, failure);
}

// ---- Messages ---------------------------------------------------------------------

CRosterMessagesPage::CRosterMessagesPage(CRosterSheet* sheet)
    : RosterPage(sheet, "CRosterMessagesPage", 2021) {
    auto* layout = new QVBoxLayout(this);
    choices_ = new QComboBox(this);
    choices_->setObjectName("1223");
    // A row in the combo box is also the index into working_.texts, so the order of kLabels must
    // match the order of the texts.
    for (const char* label : MessageTexts::kLabels)
        choices_->addItem(label);
    layout->addWidget(choices_);
    text_ = new QPlainTextEdit(this);
    text_->setObjectName("1224");
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(text_, 1);
    trusted_ = mvgui::makeCheck(this, "1225", "&Trusted");
    layout->addWidget(trusted_);
}

void CRosterMessagesPage::load() {
    loaded_.load(sheet_->model());
    // working_ collects the edits to all the texts while the user switches between them; loaded_
    // stays as read, for write() to compare with.
    working_ = loaded_;
    choice_ = 0;
    choices_->setCurrentIndex(0);
    text_->setPlainText(ShownText(working_.texts[0]));
    // Connected after the first text is in place, so a stored text over 1024 characters is shown
    // whole and is cut only once the user edits it.
    limitTypedText(text_, 1024);
    trusted_->setChecked(loaded_.trusted != 0);
    trusted_->setEnabled(sheet_->model().mayEditPrivileged());
    connect(choices_, &QComboBox::currentIndexChanged, this, &CRosterMessagesPage::choiceChanged);
    connect(text_, &QPlainTextEdit::textChanged, this, &RosterPage::setModified);
    connect(trusted_, &QCheckBox::clicked, this, &RosterPage::setModified);
}

void CRosterMessagesPage::choiceChanged(int index) {
    // A combo box reports -1 when it has no current row; there is no text to switch to then.
    if (index < 0)
        return;
    // The editor still holds the text of the previous choice, so it must be saved under the old
    // choice_ before choice_ is changed. In the other order it would overwrite the text just
    // chosen.
    takeShown(working_.texts[static_cast<size_t>(choice_)], text_->toPlainText());
    choice_ = index;
    // Showing another text is not an edit: with signals blocked it neither marks the page as
    // modified nor gets cut to the typing limit.
    const QSignalBlocker block(text_);
    text_->setPlainText(ShownText(working_.texts[static_cast<size_t>(index)]));
}

bool CRosterMessagesPage::writeProperties(WriteFailure* failure) {
    mvgui::WaitCursor wait;
    // The text now on screen reaches working_ only when the choice changes, so it has to be
    // collected here before writing.
    takeShown(working_.texts[static_cast<size_t>(choice_)], text_->toPlainText());
    // The box is disabled for users without the right to edit it, and the loaded value is written
    // back unchanged for them.
    working_.trusted =
        sheet_->model().mayEditPrivileged() ? (trusted_->isChecked() ? 1 : 0) : loaded_.trusted;
    return working_.write(sheet_->model(), loaded_, failure);
}

// ---- Security -----------------------------------------------------------------------

CRosterSecurityPage::CRosterSecurityPage(CRosterSheet* sheet)
    : RosterPage(sheet, "CRosterSecurityPage", 2024) {
    auto* layout = new QVBoxLayout(this);
    review_ = mvgui::makeCheck(this, "1227", "Enable &REVIEW command by moderator");
    extended_ = mvgui::makeCheck(this, "1228", "Enable extended &JOIN and LEAVE commands");
    layout->addWidget(review_);
    layout->addWidget(extended_);
    auto* grid = new QGridLayout;
    ignoreMessages_ = mvgui::makeEdit(this, "1231");
    ignoreCommands_ = mvgui::makeEdit(this, "1232");
    ignoreMessagesLabel_ = labelFor(this, "Don't accept &messages from:", ignoreMessages_);
    grid->addWidget(ignoreMessagesLabel_, 0, 0);
    grid->addWidget(ignoreMessages_, 0, 1);
    grid->addWidget(labelFor(this, "Don't accept &commands from:", ignoreCommands_), 1, 0);
    grid->addWidget(ignoreCommands_, 1, 1);
    layout->addLayout(grid);
    layout->addStretch(1);
}

void CRosterSecurityPage::load() {
    loaded_.load(sheet_->model());
    pending_ = loaded_;
    ignoreMessages_->setText(QString::fromStdString(loaded_.ignoreMessagesFrom));
    ignoreCommands_->setText(QString::fromStdString(loaded_.ignoreCommandsFrom));
    review_->setChecked(loaded_.enableReview != 0);
    extended_->setChecked(loaded_.enableExtendedCommands != 0);
    // For a digest the message filter is shown but cannot be edited, so writeProperties() reads
    // back the text that load() put there.
    if (sheet_->model().isDigest()) {
        ignoreMessagesLabel_->setEnabled(false);
        ignoreMessages_->setEnabled(false);
    }
    for (QCheckBox* box : {review_, extended_})
        connect(box, &QCheckBox::clicked, this, &RosterPage::setModified);
    for (QLineEdit* edit : {ignoreMessages_, ignoreCommands_})
        connect(edit, &QLineEdit::textEdited, this, &RosterPage::setModified);
}

bool CRosterSecurityPage::writeProperties(WriteFailure* failure) {
    // Both address lists are taken as typed, without the trimming used on the general page.
    pending_.ignoreMessagesFrom = ignoreMessages_->text().toStdString();
    pending_.ignoreCommandsFrom = ignoreCommands_->text().toStdString();
    pending_.enableReview = review_->isChecked() ? 1 : 0;
    pending_.enableExtendedCommands = extended_->isChecked() ? 1 : 0;
    return pending_.write(sheet_->model(), loaded_, failure);
}

// ---- Digest ---------------------------------------------------------------------------

CRosterDigestPage::CRosterDigestPage(CRosterSheet* sheet)
    : RosterPage(sheet, "CRosterDigestPage", 2023) {
    auto* layout = new QGridLayout(this);
    frequency_ = new QComboBox(this);
    frequency_->setObjectName("1236");
    // Rows are added in the order of DigestFrequencies(), because writeProperties() uses the row
    // number as an index into that table.
    for (const DigestFrequency& row : DigestFrequencies())
        frequency_->addItem(row.label);
    subject_ = mvgui::makeEdit(this, "1237");
    contents_ = mvgui::makeCheck(this, "1238", "Include table of &contents in digest");
    layout->addWidget(labelFor(this, "Send digest message &every:", frequency_), 0, 0);
    layout->addWidget(frequency_, 0, 1);
    layout->addWidget(labelFor(this, "Digest message &subject template:", subject_), 1, 0);
    layout->addWidget(subject_, 1, 1);
    layout->addWidget(contents_, 2, 0, 1, 2);
    layout->setRowStretch(3, 1);
}

void CRosterDigestPage::load() {
    loaded_.load(sheet_->model());
    pending_ = loaded_;
    // The stored code is turned into a row here; writeProperties() goes the other way through the
    // row's code.
    frequency_->setCurrentIndex(DigestFrequencyRow(loaded_.frequency));
    subject_->setText(QString::fromStdString(loaded_.subject));
    contents_->setChecked(loaded_.contents != 0);
    // activated is emitted only when the user picks a row, not by setCurrentIndex().
    connect(frequency_, &QComboBox::activated, this, &RosterPage::setModified);
    connect(subject_, &QLineEdit::textEdited, this, &RosterPage::setModified);
    connect(contents_, &QCheckBox::clicked, this, &RosterPage::setModified);
}

bool CRosterDigestPage::writeProperties(WriteFailure* failure) {
    pending_.subject = Trimmed(subject_->text().toStdString());
    pending_.contents = contents_->isChecked() ? 1 : 0;
    const int row = frequency_->currentIndex();
    // With no row selected, pending_ keeps the frequency it already had, and the table is not read
    // at index -1.
    if (row >= 0)
        pending_.frequency = DigestFrequencies()[static_cast<size_t>(row)].code;
    return pending_.write(sheet_->model(), loaded_, row, failure);
}

void CRosterDigestPage::propertiesStored() {
    // After a successful store the written values become the new basis for comparison, so the next
    // write is measured against what the list now holds.
    loaded_ = pending_;
}

// ---- Header script ---------------------------------------------------------------------

CRosterScriptPage::CRosterScriptPage(CRosterSheet* sheet)
    : RosterPage(sheet, "CRosterScriptPage", 2044) {
    auto* layout = new QVBoxLayout(this);
    script_ = new QPlainTextEdit(this);
    script_->setObjectName("1226");
    script_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(script_);
}

void CRosterScriptPage::load() {
    loaded_.load(sheet_->model());
    pending_ = loaded_;
    script_->setPlainText(ShownText(loaded_.headerScript));
    // Read-only and not disabled, so a user without the right to change the script can still
    // scroll through it and copy from it.
    script_->setReadOnly(!sheet_->model().mayEditPrivileged());
    connect(script_, &QPlainTextEdit::textChanged, this, &RosterPage::setModified);
}

bool CRosterScriptPage::writeProperties(WriteFailure* failure) {
    // Nothing can have been edited in a read-only script, so this counts as success without
    // touching the model.
    if (!sheet_->model().mayEditPrivileged())
        return true;
    // Starts again from the loaded script on each attempt. If a write fails and the user then
    // undoes the edit, takeShown() finds the text equal to the loaded one and keeps its original
    // line ends; comparing with the failed attempt would not.
    pending_ = loaded_;
    takeShown(pending_.headerScript, script_->toPlainText());
    return pending_.write(sheet_->model(), loaded_, failure);
}

} // namespace helmpanes
