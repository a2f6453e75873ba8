// The time-of-day delivery schedule and dial-up dialog (191) and the schedule builder (192).
#include "admin/helmpanes/schedule_dialogs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProcess>
#include <QVBoxLayout>

#include "admin/helmpanes/model/owner.h"
#include "admin/helmpanes/shared_routines.h"
#include "platform/names.h"

namespace helmpanes {

namespace {

// Edits one server's delivery schedule and dial-up settings in a main dialog, with a small builder
// dialog for the list of times. The main dialog loads the settings once, keeps them unchanged as a
// baseline and collects edits in its widgets and two schedule strings. A builder changes one of
// those strings through a pointer, on its own OK. The main OK checks the numbers, then hands
// baseline and edit together to SaveDialupSettings. Dialling, hanging up and editing a peer file
// take effect at once, whatever button closes the dialog, and a timer keeps the status line
// current.
const char* const kNotSetUpText =
    "Dial-up (pppd) is not set up on this computer.\nDialup will not occur.";
const char* const kCannotOpenText = "Cannot open RAS phonebook";
const char* const kEditFailedText = "Error when opening RAS phonebook to edit \"%1\"";
const char* const kNoEntryText = "There is no entry \"%1\" in the RAS phonebook.\nDo you want to "
                                 "create a new phonebook entry?";

// The id becomes the object name by which applyEnableRules finds the label. A buddy makes the
// label's & mnemonic move the focus to that field.
QLabel* label(QWidget* parent, const char* id, const QString& text, QWidget* buddy = nullptr) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(id);
    if (buddy != nullptr)
        l->setBuddy(buddy);
    return l;
}

// A field's leading decimal number, as the class library's exchange reads it.
uint64_t leadingNumber(const QLineEdit* field) {
    // Text after the digits is ignored, so "15 min" gives 15, and a field without leading digits
    // gives 0. A negative entry is turned to 0 before the conversion, because strtoull accepts a
    // minus sign and wraps the result round to a huge number.
    const std::string text = field->text().trimmed().toStdString();
    if (text.empty() || text[0] == '-')
        return 0;
    // strtoull leaves errno alone when it succeeds, so an ERANGE left by an earlier call would
    // otherwise pass for an overflow here.
    errno = 0;
    unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
    // An overflowing number becomes the largest value, which onOk's range check then refuses.
    return errno == ERANGE ? UINT64_MAX : number;
}

} // namespace

// ---- The builder's time field ------------------------------------------------------

TimeSpinBox::TimeSpinBox(QWidget* parent) : QSpinBox(parent) {
    setObjectName("1194");
    lineEdit()->setObjectName("1193");
    // Just the inner editor is read-only, not the spin box, so typing is off while the arrows
    // still work.
    lineEdit()->setReadOnly(true);
    // The value is the clock time read as a decimal number: 14:30 is 1430. Not every number in the
    // range is a time (1275 is none), so plain arithmetic on the value is not enough.
    setRange(0, 2359);
    setSingleStep(5);
    // Wrapping keeps both arrows enabled at the ends of the range. Without it Qt would disable the
    // down arrow at 0 and stepBy would not be called.
    setWrapping(true);
    setAccelerated(true);
    setValue(0);
}

// Replaces the base class's plain addition, which would turn 1155 plus 5 into 1160. One click
// passes 5 or -5 to SpinStep, which works out the next time of day.
void TimeSpinBox::stepBy(int steps) {
    setValue(SpinStep(value(), steps * singleStep()));
}

// The builder's add() formats with the same function, so a time in the list reads exactly as it
// does in this field and can be found by its text.
QString TimeSpinBox::textFromValue(int value) const {
    return QString::fromStdString(TimeFieldText(value));
}

// Runs the text through the display format, so that value and shown text agree. Both conversions
// are decimal: "0830" gives 830, its leading zero not making it octal. Text that is no number
// counts as 0.
int TimeSpinBox::valueFromText(const QString& text) const {
    return std::atoi(TimeFieldText(text.toLong()).c_str());
}

// Asks for an integer and leaves the range aside. There is no intermediate state, so an empty text
// is invalid.
QValidator::State TimeSpinBox::validate(QString& text, int&) const {
    bool number = false;
    text.toInt(&number);
    return number ? QValidator::Acceptable : QValidator::Invalid;
}

// ---- Schedule builder (192) --------------------------------------------------------

CTimeScheduleDialog::CTimeScheduleDialog(QWidget* parent, const QString& title,
                                         std::string* schedule)
    : Dialog(parent, "CTimeScheduleDialog", title, 2040), schedule_(schedule) {
    auto* layout = new QVBoxLayout(this);
    auto* columns = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    time_ = new TimeSpinBox(this);
    left->addWidget(time_);
    QPushButton* add = mvgui::makeButton(this, "1195", "&Add >>>");
    QPushButton* remove = mvgui::makeButton(this, "1196", "&Remove");
    left->addWidget(add);
    left->addWidget(remove);
    left->addStretch();
    columns->addLayout(left);
    list_ = mvgui::makeCheckList(this, "1000");
    list_->setMinimumSize(150, 220);
    columns->addWidget(list_, 1);
    layout->addLayout(columns);
    addButtons(layout, Ok | Cancel | Help);
    // No row has been chosen yet; the currentRowChanged handler below enables the button once
    // there is one.
    remove->setEnabled(false);

    // The check mark carries the time's unconditional flag. From here on the list items hold the
    // edit, and the caller's string must stay alive until onOk writes to it.
    for (const ScheduleTime& time : ScheduleTimesFromText(*schedule_)) {
        auto* item = new QListWidgetItem(QString::fromStdString(time.text));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(time.unconditional ? Qt::Checked : Qt::Unchecked);
        list_->addItem(item);
    }
    connect(add, &QPushButton::clicked, this, [this] { this->add(); });
    connect(remove, &QPushButton::clicked, this, [this] { this->remove(); });
    connect(list_, &QListWidget::currentRowChanged, this,
            [this](int row) { button("1196")->setEnabled(row >= 0); });
}

void CTimeScheduleDialog::add() {
    const QString text = QString::fromStdString(TimeFieldText(time_->value()));
    // A time already in the list is selected instead of being added twice, and keeps its check
    // mark. A new time goes to the end, unchecked.
    QList<QListWidgetItem*> found = list_->findItems(text, Qt::MatchExactly);
    QListWidgetItem* item = found.isEmpty() ? nullptr : found.front();
    if (item == nullptr) {
        item = new QListWidgetItem(text);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        list_->addItem(item);
    }
    list_->setCurrentItem(item);
    // Selecting an item that is already current emits no currentRowChanged, so the button is set
    // directly as well.
    button("1196")->setEnabled(true);
}

void CTimeScheduleDialog::remove() {
    // takeItem gives up the list's ownership of the item, so it is deleted here. With no current
    // row the index is -1 and nothing is removed.
    int row = list_->currentRow();
    if (row >= 0)
        delete list_->takeItem(row);
    // The following row moves up into the freed index and becomes current. Of three rows, removing
    // row 1 selects the former row 2; removing row 2 leaves a count of 2, so the selection is
    // cleared.
    list_->setCurrentRow(row < list_->count() ? row : -1);
    button("1196")->setEnabled(list_->currentRow() >= 0);
}

// The one place that writes the caller's string, so Cancel leaves it as it was. The times are
// passed on in list order.
bool CTimeScheduleDialog::onOk() {
    std::vector<ScheduleTime> times;
    for (int row = 0; row < list_->count(); ++row)
        times.push_back({list_->item(row)->text().toStdString(),
                         list_->item(row)->checkState() == Qt::Checked});
    *schedule_ = ScheduleTextFromTimes(times);
    return true;
}

// ---- Time-of-day schedule and dial-up (191) ----------------------------------------

CDialupScheduleDialog::CDialupScheduleDialog(QWidget* parent, ServerHandle* server,
                                             std::string peersFolder)
    : Dialog(parent, "CDialupScheduleDialog", "Time-of-day Delivery Schedule on %1", 2001),
      server_(server), peersFolder_(std::move(peersFolder)) {
    mvgui::WaitCursor wait;
    auto* layout = new QVBoxLayout(this);

    auto* schedule = new QGroupBox("Delivery Schedule", this);
    schedule->setObjectName("1190");
    auto* scheduleGrid = new QGridLayout(schedule);
    QPushButton* weekday = mvgui::makeButton(this, "1185", "&Weekday schedule...");
    QPushButton* weekend = mvgui::makeButton(this, "1186", "Weeke&nd schedule...");
    retryLimit_ = mvgui::makeEdit(this, "1181");
    trigger_ = mvgui::makeCheck(this, "1188", "&Incoming delivery trigger command:");
    command_ = mvgui::makeEdit(this, "1178");
    // The two buttons side by side, each as wide as its text.
    auto* days = new QHBoxLayout;
    days->addWidget(weekday);
    days->addWidget(weekend);
    days->addStretch(1);
    scheduleGrid->addLayout(days, 0, 0, 1, 2);
    scheduleGrid->addWidget(label(this, "1179", "Delivery &retry limit:", retryLimit_), 1, 0);
    scheduleGrid->addWidget(retryLimit_, 1, 1);
    scheduleGrid->addWidget(trigger_, 2, 0, 1, 2);
    scheduleGrid->addWidget(command_, 3, 0, 1, 2);
    layout->addWidget(schedule);

    dialup_ = mvgui::makeCheck(this, "1166", "&Enable dialup");
    layout->addWidget(dialup_);
    auto* server191 = new QGroupBox("Dialup Server", this);
    server191->setObjectName("1202");
    auto* grid = new QGridLayout(server191);
    phonebook_ = new QComboBox(this);
    phonebook_->setObjectName("1172");
    phonebook_->setEditable(true);
    // Without this, pressing Enter in the box would add the typed text to the list, which is meant
    // to mirror the peers folder.
    phonebook_->setInsertPolicy(QComboBox::NoInsert);
    // Sized by a width of its own, not by measuring every peer's name.
    phonebook_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    phonebook_->setMinimumContentsLength(24);
    QPushButton* edit = mvgui::makeButton(this, "1192", "Edi&t");
    user_ = mvgui::makeEdit(this, "1170");
    password_ = mvgui::makeEdit(this, "1174");
    initialWait_ = mvgui::makeEdit(this, "1034");
    timeMin_ = mvgui::makeEdit(this, "1182");
    timeMax_ = mvgui::makeEdit(this, "1184");
    grid->addWidget(label(this, "1169", "Phone&book entry:", phonebook_), 0, 0);
    grid->addWidget(phonebook_, 0, 1);
    grid->addWidget(edit, 0, 2);
    grid->addWidget(label(this, "1171", "&User name:", user_), 1, 0);
    grid->addWidget(user_, 1, 1);
    grid->addWidget(label(this, "1173", "&Password:", password_), 2, 0);
    grid->addWidget(password_, 2, 1);
    grid->addWidget(label(this, "1191", "&After connecting, pause for:", initialWait_), 3, 0);
    grid->addWidget(initialWait_, 3, 1);
    grid->addWidget(label(this, "1193", "secs."), 3, 2);
    grid->addWidget(label(this, "1180", "Dialup connection &minimum duration:", timeMin_), 4, 0);
    grid->addWidget(timeMin_, 4, 1);
    grid->addWidget(label(this, "1187", "min."), 4, 2);
    grid->addWidget(label(this, "1183", "Dialup connection ma&ximum duration:", timeMax_), 5, 0);
    grid->addWidget(timeMax_, 5, 1);
    grid->addWidget(label(this, "1189", "min."), 5, 2);
    status_ = label(this, "1200", QString());
    grid->addWidget(status_, 6, 0, 1, 3);
    auto* actions = new QHBoxLayout;
    QPushButton* dial = mvgui::makeButton(this, "1197", "&Dial now!");
    QPushButton* hangUp = mvgui::makeButton(this, "1198", "&Hang up!");
    actions->addWidget(dial);
    actions->addWidget(hangUp);
    grid->addLayout(actions, 7, 0, 1, 3);
    layout->addWidget(server191);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server_);

    // loaded_ stays as read, since saving needs it beside the edit and the enable rules read its
    // format version. The builders work on the two copies.
    loaded_ = LoadDialupSettings(server_);
    weekday_ = loaded_.weekday;
    weekend_ = loaded_.weekend;
    available_ = IsDialupAvailable(server_, peersFolder_);
    if (available_)
        fillPhonebook();
    // Durations are stored in seconds but edited in minutes, so 90 seconds has no exact
    // whole-minute form. The edited flags therefore go along to the save, which can tell a typed
    // number from one merely shown.
    timeMin_->setText(QString::number(ShownMinutes(loaded_.timeMinSeconds)));
    timeMax_->setText(QString::number(ShownMinutes(loaded_.timeMaxSeconds)));
    initialWait_->setText(QString::number(loaded_.initialWait));
    retryLimit_->setText(QString::number(loaded_.retryLimit));
    phonebook_->setEditText(QString::fromStdString(loaded_.phonebookEntry));
    user_->setText(QString::fromStdString(loaded_.userName));
    // The object hooks itself to the field's textEdited signal, so it has to live as long as the
    // user can type there.
    secret_ = std::make_unique<SecretField>(password_, loaded_.passwordStored);
    command_->setText(QString::fromStdString(loaded_.triggerCommand));
    // The command runs as the delivery agent: only its owner may change it.
    command_->setReadOnly(!MayActAsInstallationOwner(server_));
    trigger_->setChecked(loaded_.triggerEnabled != 0);
    dialup_->setChecked(loaded_.dialupEnabled != 0);

    // textEdited fires for typing and not for setText, so filling the fields above leaves both
    // flags false.
    connect(timeMin_, &QLineEdit::textEdited, this, [this] { minEdited_ = true; });
    connect(timeMax_, &QLineEdit::textEdited, this, [this] { maxEdited_ = true; });
    connect(dialup_, &QCheckBox::clicked, this, &CDialupScheduleDialog::dialupClicked);
    connect(trigger_, &QCheckBox::clicked, this, [this] { applyEnableRules(); });
    connect(weekday, &QPushButton::clicked, this, [this] {
        CTimeScheduleDialog builder(this, "Weekday Delivery Schedule", &weekday_);
        mvgui::runModal(builder);
    });
    connect(weekend, &QPushButton::clicked, this, [this] {
        CTimeScheduleDialog builder(this, "Weekend Delivery Schedule", &weekend_);
        mvgui::runModal(builder);
    });
    connect(edit, &QPushButton::clicked, this, &CDialupScheduleDialog::editEntry);
    connect(dial, &QPushButton::clicked, this, [this] { act(DIALUP_ACTION_DIAL); });
    connect(hangUp, &QPushButton::clicked, this, [this] { act(DIALUP_ACTION_HANG_UP); });

    // The order matters: applyEnableRules sets the dial and hang-up buttons from the dial-up box
    // alone, then refreshStatus narrows them to what the current status permits.
    applyEnableRules();
    refreshStatus();
    statusTimer_.setInterval(5000);
    connect(&statusTimer_, &QTimer::timeout, this, &CDialupScheduleDialog::refreshStatus);
    statusTimer_.start();
    // Posted to the event loop so that the constructor can finish before the modal message opens.
    // The text speaks of this computer, so a remote server gets no warning.
    if (!available_ && IsLocalMachine(server_) && loaded_.dialupEnabled != 0)
        QTimer::singleShot(0, this, [this] { warnNotSetUp(); });
}

// The members go before the base class deletes the child widgets, so the password field still
// exists when it is wiped here.
CDialupScheduleDialog::~CDialupScheduleDialog() {
    statusTimer_.stop();
    secret_->clear();
}

void CDialupScheduleDialog::warnNotSetUp() {
    mvgui::messageBox(this, kNotSetUpText, mvgui::kApplicationTitle,
                      mvgui::kMbOk | mvgui::kMbIconExclamation);
}

void CDialupScheduleDialog::applyEnableRules() {
    const bool on = dialup_->isChecked();
    // Below format 3 the schedule depends on dial-up: with the box cleared, format 2 gives
    // scheduleOn false and format 3 gives true. The pause after connecting needs both dial-up and
    // format 3.
    const bool old = loaded_.formatVersion < 3;
    const bool scheduleOn = on || !old;
    // An id in these lists must be an object name given in the constructor, because the result of
    // findChild is used directly.
    for (const char* id : {"1190", "1185", "1186", "1179", "1181", "1188"})
        findChild<QWidget*>(id)->setEnabled(scheduleOn);
    command_->setEnabled(trigger_->isChecked() && scheduleOn);
    for (const char* id : {"1172", "1169", "1170", "1174", "1182", "1184", "1171", "1173", "1180",
                           "1183", "1187", "1189", "1200", "1197", "1198"})
        findChild<QWidget*>(id)->setEnabled(on);
    for (const char* id : {"1191", "1034"})
        findChild<QWidget*>(id)->setEnabled(on && !old);
    // Asked for as a QLabel because the builder's time editor has the same id, 1193.
    findChild<QLabel*>("1193")->setEnabled(on && !old);
    button("1192")->setEnabled(on && available_);
}

void CDialupScheduleDialog::fillPhonebook() {
    mvgui::WaitCursor wait;
    // Clearing and refilling the box changes its edit text, so what the user typed is saved first
    // and put back at the end.
    const QString text = phonebook_->currentText();
    phonebook_->clear();
    QStringList entries;
    for (const std::string& entry : ListPhonebookEntries(peersFolder_))
        entries << QString::fromStdString(entry);
    phonebook_->addItems(entries); // already sorted: one insertion pass
    phonebook_->setEditText(text);
}

// An entry is a peer file: it opens in the user's editor, made first when
// the user agrees. The editor runs without a shell, the file as its last word.
void CDialupScheduleDialog::editEntry() {
    const std::string name = phonebook_->currentText().trimmed().toStdString();
    if (name.empty()) {
        phonebook_->setFocus();
        return;
    }
    // The name is joined to the peers folder to form a path, so it must be a single path
    // component. The test comes before the lookup and before a file is written.
    if (!MvIsSafeComponent(name.c_str())) {
        ReportFailure1(ERROR_INVALID_PARAMETER, kEditFailedText, name);
        return;
    }
    switch (FindPeerEntry(peersFolder_, name)) {
    case PeerEntry::FolderUnreadable:
        mvgui::messageBox(this, kCannotOpenText, mvgui::kApplicationTitle, mvgui::kMbOk);
        return;
    case PeerEntry::Missing: {
        QString question =
            QString::fromLatin1(kNoEntryText).replace("%1", QString::fromStdString(name));
        if (mvgui::messageBox(this, question, mvgui::kApplicationTitle,
                              mvgui::kMbYesNo | mvgui::kMbIconQuestion) != mvgui::kIdYes)
            return;
        if (!WritePeerFile(peersFolder_, name, user_->text().trimmed().toStdString())) {
            ReportFailure1(GetLastError(), kEditFailedText, name);
            return;
        }
        // Lists the new entry, then goes on to open it just as for one that was already there.
        fillPhonebook();
        break;
    }
    case PeerEntry::Present:
        break;
    }
    std::vector<std::string> command = EditorCommand(std::getenv("VISUAL"), std::getenv("EDITOR"));
    if (command.empty()) {
        ReportFailure1(ERROR_INVALID_PARAMETER, kEditFailedText, name);
        return;
    }
    // The first word is the program and the rest are its own arguments: with the words "editor"
    // and "-w", the arguments become "-w" and the peer file's path.
    QStringList arguments;
    for (size_t i = 1; i < command.size(); ++i)
        arguments << QString::fromStdString(command[i]);
    arguments << QString::fromStdString(peersFolder_ + "/" + name);
    // The editor runs on its own and the dialog does not wait for it; a false result means it
    // could not be started.
    if (!QProcess::startDetached(QString::fromStdString(command[0]), arguments))
        ReportFailure1(ERROR_FILE_NOT_FOUND, kEditFailedText, name);
}

void CDialupScheduleDialog::refreshStatus() {
    // Passes the box as it stands on screen, not as saved, so the line and both buttons follow a
    // click before OK.
    DialupStatusView view = ReadDialupStatus(server_, dialup_->isChecked());
    status_->setText(QString::fromStdString(view.text));
    button("1197")->setEnabled(view.canDial);
    button("1198")->setEnabled(view.canHangUp);
}

void CDialupScheduleDialog::dialupClicked(bool checked) {
    if (checked && !available_ && IsLocalMachine(server_))
        warnNotSetUp();
    applyEnableRules();
    refreshStatus();
}

// This only places a request. The dialog is the timer's context object, so closing it within the
// second drops the refresh.
void CDialupScheduleDialog::act(DWORD action) {
    mvgui::WaitCursor wait;
    // The agent takes the request within its next turn; the status shows it a second later.
    if (DialupAction(server_, action))
        QTimer::singleShot(1000, this, [this] { refreshStatus(); });
}

bool CDialupScheduleDialog::onOk() {
    const uint64_t minimum = leadingNumber(timeMin_), maximum = leadingNumber(timeMax_);
    if (maximum < minimum) {
        mvgui::messageBox(this,
                          "Please ensure that the minimum dialup connection duration\nis less "
                          "than the maximum duration.",
                          mvgui::kApplicationTitle, mvgui::kMbOk | mvgui::kMbIconExclamation);
        timeMax_->setFocus();
        return false;
    }
    // The minimum is checked first and gets the focus when both are too large. Overflowed entries
    // were raised to the largest value and are caught here too.
    for (QLineEdit* field : {timeMin_, timeMax_})
        if (leadingNumber(field) > kMaxDurationMinutes) {
            mvgui::messageBox(this, mvgui::integerRangeText(0, kMaxDurationMinutes),
                              mvgui::kApplicationTitle, mvgui::kMbOk | mvgui::kMbIconExclamation);
            field->setFocus();
            field->selectAll();
            return false;
        }
    unsigned initialWait = 0, retryLimit = 0;
    if (!mvgui::readUnsignedField(initialWait_, 0, 0xFFFFFFFFu, &initialWait) ||
        !mvgui::readUnsignedField(retryLimit_, 0, 0xFFFFFFFFu, &retryLimit))
        return false;
    DialupEdit edit;
    edit.weekday = weekday_;
    edit.weekend = weekend_;
    edit.triggerCommand = command_->text().toStdString();
    edit.phonebookEntry = phonebook_->currentText().toStdString();
    edit.userName = user_->text().toStdString();
    // The decision and the text travel separately: an untouched field gives Keep and an empty
    // text, so the mask characters do not reach the save.
    edit.password = secret_->edit();
    edit.typedPassword = secret_->typed();
    edit.triggerEnabled = trigger_->isChecked() ? 1 : 0;
    edit.dialupEnabled = dialup_->isChecked() ? 1 : 0;
    edit.timeMinEdited = minEdited_;
    edit.timeMaxEdited = maxEdited_;
    edit.timeMinMinutes = minimum;
    edit.timeMaxMinutes = maximum;
    edit.initialWait = initialWait;
    edit.retryLimit = retryLimit;
    bool changed = false;
    bool saved;
    {
        mvgui::WaitCursor wait;
        saved = SaveDialupSettings(server_, loaded_, edit, &changed);
    }
    // Wipes the copy of the password before either result is handled, with a call the compiler may
    // not optimise away.
    explicit_bzero(edit.typedPassword.data(), edit.typedPassword.size());
    if (!saved) {
        ReportFailure(GetLastError(), "Error saving the time-of-day delivery schedule");
        return false;
    }
    if (!changed) {
        // Nothing was written, so the dialog closes with result 2. Returning false then keeps the
        // normal OK handling from following.
        done(2);
        return false;
    }
    return true;
}

} // namespace helmpanes
