// The database log (205, 206), file log (204) and log destinations (137) dialogs.
#include "admin/helmpanes/log_dialogs.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QVBoxLayout>

#include "admin/helmpanes/reminder_dialog.h"
#include "postkit_log.h"
#include "platform/gui/field_width.h"

namespace helmpanes {

namespace {

// Asked by CFileLogConfigDialog::onOk for a size from 1 to 999.
const char* const kMaxSizeLogText =
    "Setting a low \"Maximum size for log files\" can occur in having a VERY large number of log "
    "files created. It is recommended to have this value set at least at 1000 Kb.\n\nDo you "
    "really want to keep this value?";
// Asked by CLogFlagsDialog when a file log box of its second or third row is checked.
const char* const kDataMsgText =
    "Enabling the \"received message data\" or \"transmitted message data\" will cause the "
    "complete content of messages to be logged to the operation log file. This can have a very "
    "severe impact on the performance of your Mervane server. This should only be used for "
    "debugging purposes. If what you want to do is keep a copy of all incoming mail for "
    "archiving or reviewing purposes, use the \"archive directory\" agent.\n \nAre you sure?";

// With a buddy, the letter after "&" in the text becomes a shortcut that moves the focus to that
// field. An id is given only to labels that must be found by object name.
QLabel* label(QWidget* parent, const QString& text, QWidget* buddy, const char* id = nullptr) {
    auto* l = new QLabel(text, parent);
    if (id != nullptr)
        l->setObjectName(id);
    if (buddy != nullptr)
        l->setBuddy(buddy);
    return l;
}

} // namespace

// ---- Database log (205) ---------------------------------------------------------

CDbLogConfigDialog::CDbLogConfigDialog(QWidget* parent, ServerHandle* server)
    : Dialog(parent, "CDbLogConfigDialog", "Database log configuration on %1", 2048),
      server_(server) {
    config_.Load(server_);
    auto* layout = new QVBoxLayout(this);
    enabled_ = mvgui::makeCheck(this, "1289", "&Enable database logging");
    layout->addWidget(enabled_);
    auto* grid = new QGridLayout;
    name_ = mvgui::makeEdit(this, "1000");
    user_ = mvgui::makeEdit(this, "1018");
    password_ = mvgui::makeEdit(this, "1019");
    loginTimeout_ = mvgui::makeEdit(this, "1002");
    queryTimeout_ = mvgui::makeEdit(this, "1003");
    template_ = new QPlainTextEdit(this);
    template_->setObjectName("1290");
    int row = 0;
    // The first pair is spelled out to give the list its element type; the other braces convert to
    // it. The five fields take grid rows 0 to 4, which leaves row at 5 for the SQL statement
    // below.
    for (auto [text, field] : {std::pair{"Data &source name:", name_},
                               {"&User id:", user_},
                               {"&Password:", password_},
                               {"&Login timeout (secs):", loginTimeout_},
                               {"&Query timeout (secs):", queryTimeout_}}) {
        grid->addWidget(label(this, text, field), row, 0);
        grid->addWidget(field, row++, 1);
    }
    grid->addWidget(label(this, "SQL &statement:", template_), row, 0);
    grid->addWidget(template_, row++, 1);
    layout->addLayout(grid);
    QPushButton* advanced = mvgui::makeButton(this, "1294", "&Advanced...");
    layout->addWidget(advanced);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server_);

    enabled_->setChecked(config_.Enabled != 0);
    name_->setText(QString::fromStdString(config_.DataSourceName));
    user_->setText(QString::fromStdString(config_.DataSourceUser));
    // The secret field is told only whether a password is stored, never the password itself. What
    // the user did with it is asked in onOk.
    secret_ = std::make_unique<SecretField>(password_, !config_.Password.empty());
    loginTimeout_->setText(QString::number(config_.LoginTimeout));
    queryTimeout_->setText(QString::number(config_.QueryTimeout));
    template_->setPlainText(QString::fromStdString(config_.SqlTemplate));
    // This must follow the creation of all the widgets, since the rule reaches only children that
    // exist. It is called directly because setChecked above does not emit clicked, the signal
    // connected next.
    applyEnableRule();
    connect(enabled_, &QCheckBox::clicked, this, [this] { applyEnableRule(); });
    connect(advanced, &QPushButton::clicked, this, [this] {
        // The second dialog edits config_ in place when it is accepted. The lengths reach the
        // server only through this dialog's own OK, so cancelling here drops them.
        CDbLogAdvancedDialog dialog(this, &config_);
        mvgui::runModal(dialog);
    });
}

CDbLogConfigDialog::~CDbLogConfigDialog() {
    // The destructor's body runs before Qt deletes the child widgets, so the password field still
    // exists when the secret is cleared.
    secret_->clear();
}

void CDbLogConfigDialog::applyEnableRule() {
    const bool on = enabled_->isChecked();
    for (QWidget* child : findChildren<QWidget*>()) {
        // findChildren also returns widgets nested inside others, such as the inner parts of the
        // text editor. Those are skipped because they follow their parent's state. Labels are
        // direct children, so they are greyed along with their fields.
        if (child == enabled_ || child->parent() != this)
            continue;
        const QString id = child->objectName();
        // Children with these three ids keep their state whatever the check box says.
        if (id == "1" || id == "2" || id == "57670")
            continue;
        child->setEnabled(on);
    }
}

bool CDbLogConfigDialog::onOk() {
    unsigned login = 0, query = 0;
    // Both timeouts are read before anything else, with 0 and 32767 as bounds. If the first is
    // refused the second is not read, and nothing has been saved.
    if (!mvgui::readUnsignedField(loginTimeout_, 0, 32767, &login) ||
        !mvgui::readUnsignedField(queryTimeout_, 0, 32767, &query))
        return false;
    CDbLogConfig edited;
    edited.Enabled = enabled_->isChecked() ? 1 : 0;
    edited.DataSourceName = name_->text().toStdString();
    edited.DataSourceUser = user_->text().toStdString();
    // Keep carries over the password loaded at the start, as the field does not hold it. Delete
    // assigns nothing, so the password stays as a new CDbLogConfig has it.
    switch (secret_->edit()) {
    case SecretEdit::Keep:
        edited.Password = config_.Password;
        break;
    case SecretEdit::Delete:
        break;
    case SecretEdit::Replace:
        edited.Password = secret_->typed();
        break;
    }
    edited.SqlTemplate = template_->toPlainText().toStdString();
    edited.LoginTimeout = login;
    edited.QueryTimeout = query;
    // The lengths have no field in this dialog, yet they belong to the record being saved. They
    // come from config_, which holds either the loaded values or those accepted in the advanced
    // dialog.
    edited.ServiceNameLength = config_.ServiceNameLength;
    for (int i = 0; i < 8; ++i)
        edited.ParameterLengths[i] = config_.ParameterLengths[i];
    // The stored settings are read again because the error destinations are not edited here.
    // Taking them from config_ would undo a change made elsewhere while the dialog was open. The
    // comparison below uses this fresh copy too, and when nothing differs no save is made.
    CDbLogConfig stored;
    stored.Load(server_);
    edited.ErrorDestinations = stored.ErrorDestinations;
    if (edited.IsDifferent(stored)) {
        mvgui::WaitCursor wait;
        if (!edited.Save(server_)) {
            ReportFailure(GetLastError(), "Error saving database log configuration");
            return false;
        }
    }
    return true;
}

// ---- Database log field lengths (206) --------------------------------------------

CDbLogAdvancedDialog::CDbLogAdvancedDialog(QWidget* parent, CDbLogConfig* config)
    : Dialog(parent, "CDbLogAdvancedDialog", "Advanced database log configuration", 2049),
      config_(config) {
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    fields_[0] = mvgui::makeEdit(this, "1295");
    grid->addWidget(label(this, "Service name field length:", fields_[0]), 0, 0);
    grid->addWidget(fields_[0], 0, 1);
    grid->addWidget(new QLabel("Field lengths for parameters 1 through 8:", this), 1, 0, 1, 2);
    for (int i = 0; i < 8; ++i) {
        // The ids run from 1296 for the first parameter to 1303 for the eighth. Slot 0 of fields_
        // is the service name, so parameter i is in slot i + 1; its grid row is 2 + i, below the
        // caption in row 1.
        const std::string id = std::to_string(1296 + i);
        fields_[i + 1] = mvgui::makeEdit(this, id.c_str());
        grid->addWidget(label(this, QString::number(i + 1), fields_[i + 1]), 2 + i, 0);
        grid->addWidget(fields_[i + 1], 2 + i, 1);
    }
    layout->addLayout(grid);
    addButtons(layout, Ok | Cancel | Help);
    fields_[0]->setText(QString::number(config_->ServiceNameLength));
    for (int i = 0; i < 8; ++i)
        fields_[i + 1]->setText(QString::number(config_->ParameterLengths[i]));
}

bool CDbLogAdvancedDialog::onOk() {
    unsigned values[9] = {};
    // All nine values are read before one is stored, so a refused field leaves the caller's record
    // untouched. The service name length may be 1 to 16, the others 1 to 256: with 300 in the
    // fourth parameter, the three before it are not stored either.
    for (int i = 0; i < 9; ++i)
        if (!mvgui::readUnsignedField(fields_[i], 1, i == 0 ? 16 : 256, &values[i]))
            return false;
    // This changes only the record of the dialog that opened this one; saving is left to that
    // dialog's onOk.
    config_->ServiceNameLength = values[0];
    for (int i = 0; i < 8; ++i)
        config_->ParameterLengths[i] = values[i + 1];
    return true;
}

// ---- File log (204) --------------------------------------------------------------

CFileLogConfigDialog::CFileLogConfigDialog(QWidget* parent, ServerHandle* server)
    : Dialog(parent, "CFileLogConfigDialog", "File log configuration on %1", 2047), server_(server),
      loaded_(LoadFileLogSettings(server)) {
    mvgui::WaitCursor wait;
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    directory_ = mvgui::makeEdit(this, "1288");
    QPushButton* browse = mvgui::makeButton(this, "1018", "Browse...");
    QLabel* directoryLabel = label(this, "&Log file directory:", directory_, "1029");
    grid->addWidget(directoryLabel, 0, 0);
    grid->addWidget(directory_, 0, 1);
    grid->addWidget(browse, 0, 2);
    const char* ids[4] = {"1285", "1286", "1287", "1289"};
    const char* texts[4] = {
        "&Server log file:", "&Operation log file:", "&Error log file:", "Ex&piry log file:"};
    // The ids, texts and values are parallel: server, operation, error, expiry. onOk reads
    // lifetimes_ by the same positions, so a change of order must be made in both places.
    const DWORD values[4] = {loaded_.serverLifetime, loaded_.operationLifetime,
                             loaded_.errorLifetime, loaded_.expiryLifetime};
    // "none" in a lifetime keeps the files for ever: the group says so.
    auto* lifetimes = new QGroupBox("Log file lifetimes in days (none: kept for ever)", this);
    auto* lifetimeGrid = new QGridLayout(lifetimes);
    for (int i = 0; i < 4; ++i) {
        lifetimes_[i] = mvgui::makeEdit(lifetimes, ids[i]);
        // A lifetime of 0 is shown as "none", while 30 is shown as "30". The maximum size below is
        // shown the same way.
        lifetimes_[i]->setText(
            QString::fromStdString(values[i] == 0 ? "none" : std::to_string(values[i])));
        lifetimeGrid->addWidget(label(lifetimes, texts[i], lifetimes_[i]), i, 0);
        lifetimeGrid->addWidget(lifetimes_[i], i, 1);
    }
    grid->addWidget(lifetimes, 1, 0, 1, 3);
    maxSize_ = mvgui::makeEdit(this, "1291");
    maxSize_->setText(
        QString::fromStdString(loaded_.maxSize == 0 ? "none" : std::to_string(loaded_.maxSize)));
    grid->addWidget(label(this, "&Maximum size for log files (Kb):", maxSize_), 2, 0);
    grid->addWidget(maxSize_, 2, 1);
    grid->addWidget(new QLabel("(none: no limit)", this), 2, 2);
    layout->addLayout(grid);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server_);
    directory_->setText(QString::fromStdString(loaded_.directory));
    mvgui::fitField(directory_, 40, 64);
    // Without a working browser the button is hidden, and the directory can still be typed.
    browse->setVisible(browser_.Init(this, server_));
    // The label is captured as a pointer, which holds because it is a child of the same dialog as
    // the button. Its "&" is removed for the browser, giving "Log file directory:". The field
    // changes only when Browse answers true.
    connect(browse, &QPushButton::clicked, this, [this, directoryLabel] {
        std::string path = directory_->text().toStdString();
        if (browser_.Browse(directoryLabel->text().remove('&').toStdString(), &path))
            directory_->setText(QString::fromStdString(path));
    });
}

bool CFileLogConfigDialog::onOk() {
    // The trimmed text is put back into the field, so " 500 " is read as "500" and the user sees
    // what was read.
    auto read = [](QLineEdit* field) {
        field->setText(field->text().trimmed());
        return ReadLogNumberField(field->text().toStdString());
    };
    FileLogSettings edited;
    edited.maxSize = read(maxSize_);
    // The range is tested first, so the question appears only for small limits: 999 asks, while
    // 1000 and 0 (no limit) do not. An answer of 2 returns to the size field with nothing saved.
    if (edited.maxSize >= 1 && edited.maxSize <= 999 &&
        CReminderDialog(this, kMaxSizeLogText, "MaxSizeLogReminder", "WARNING", 49).Run() == 2) {
        maxSize_->setFocus();
        return false;
    }
    edited.directory = directory_->text().toStdString();
    if (!IsAcceptableLogDirectory(edited.directory)) {
        mvgui::messageBox(this, "The log file directory must be a full path, starting with \"/\".",
                          mvgui::kApplicationTitle, mvgui::kMbOk | mvgui::kMbIconExclamation);
        directory_->setFocus();
        // The text is selected so that typing replaces the refused path.
        directory_->selectAll();
        return false;
    }
    edited.serverLifetime = read(lifetimes_[0]);
    edited.operationLifetime = read(lifetimes_[1]);
    edited.errorLifetime = read(lifetimes_[2]);
    edited.expiryLifetime = read(lifetimes_[3]);
    mvgui::WaitCursor wait;
    // Both the settings loaded when the dialog opened and the edited ones are handed over. Every
    // check above comes first, so a refused field never leads to a partial save.
    if (!SaveFileLogSettings(server_, loaded_, edited)) {
        ReportFailure(GetLastError(), "Error saving file log configuration");
        return false;
    }
    return true;
}

// ---- Log destinations (137) ------------------------------------------------------

namespace {

// The first row's ids stand apart from the other rows' in the last two columns. Rows 0 to 8 give
// 1272 to 1280 in column 0; column 1 has 1281, then 1299 to 1306; column 2 has 1290, then 1307 to
// 1314.
std::string boxId(int row, int column) {
    switch (column) {
    case 0:
        return std::to_string(1272 + row);
    case 1:
        return std::to_string(row == 0 ? 1281 : 1298 + row);
    default:
        return std::to_string(row == 0 ? 1290 : 1306 + row);
    }
}

std::string labelId(int row) {
    // Row 0 gives 1282 and rows 1 to 8 give 1315 to 1322, which continues after the last box id.
    return std::to_string(row == 0 ? 1282 : 1314 + row);
}

// The LogDestination bit of each column: system log, database, file.
constexpr DWORD kColumnBits[3] = {LOG_DEST_EVENTLOG, LOG_DEST_DATABASE, LOG_DEST_FILE};

} // namespace

// Loading stored_ uses rows_, so rows_ must be declared before stored_ in the class: members are
// initialised in declaration order, not in the order of this list. Both share one index per event
// class. A null title captions the dialog "Logging" but is kept as an empty string.
CLogFlagsDialog::CLogFlagsDialog(QWidget* parent, ServerHandle* server, const char* title,
                                 const LogFlagsRow* rows)
    : Dialog(parent, "CLogFlagsDialog", title != nullptr ? title : "Logging", 2007),
      server_(server), title_(title != nullptr ? title : ""), rows_(UsedLogFlagsRows(rows)),
      stored_(LoadLogFlags(server, rows_)) {
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    const char* headings[3] = {"System Log", "Database Log", "File Log"};
    QLabel* heading[3];
    for (int c = 0; c < 3; ++c) {
        const std::string id = std::to_string(1000 + c);
        heading[c] = label(this, headings[c], nullptr, id.c_str());
        grid->addWidget(heading[c], 0, c);
    }
    bool columnShown[3] = {};
    // Nine rows of widgets are made whatever the caller passed, and those without an entry are
    // hidden. rows_ must not hold more than nine entries, because onOk uses its size to index the
    // boxes.
    for (int r = 0; r < 9; ++r) {
        const bool present = r < static_cast<int>(rows_.size());
        const std::string lid = labelId(r);
        QLabel* rowLabel = label(this, QString("Event class %1").arg(r + 1), nullptr, lid.c_str());
        for (int c = 0; c < 3; ++c) {
            const std::string id = boxId(r, c);
            boxes_[r][c] = mvgui::makeCheck(this, id.c_str(), QString());
            grid->addWidget(boxes_[r][c], r + 1, c);
            // Testing present first keeps rows_ from being read past its end. The result is kept
            // in a variable because isVisible stays false until the dialog itself is shown.
            const bool shown = present && (rows_[r].AllowedColumns & kColumnBits[c]) != 0;
            // The check mark follows the stored bit even when the box is hidden, and onOk reads
            // hidden boxes too. A row stored with system log and file but allowing only file
            // therefore keeps its system log bit.
            boxes_[r][c]->setChecked(present && (stored_[r] & kColumnBits[c]) != 0);
            boxes_[r][c]->setVisible(shown);
            columnShown[c] = columnShown[c] || shown;
        }
        grid->addWidget(rowLabel, r + 1, 3);
        // A row without a label of its own keeps the default text, "Event class 1" for the first.
        if (present && rows_[r].Label != nullptr)
            rowLabel->setText(rows_[r].Label);
        rowLabel->setVisible(present);
    }
    for (int c = 0; c < 3; ++c)
        heading[c]->setVisible(columnShown[c]);
    layout->addLayout(grid);
    addButtons(layout, Ok | Cancel | Help);
    // Message data in the operation log: asked when one of its boxes becomes checked.
    for (int r : {1, 2})
        connect(boxes_[r][2], &QCheckBox::clicked, this, [this, r](bool checked) {
            // The title must match exactly, so other flag dialogs never ask. Unchecking the box
            // from code does not emit clicked, so the question is not repeated, and boxes checked
            // while the dialog is built do not ask either.
            if (checked && title_ == "Operation Log Flags" &&
                CReminderDialog(this, kDataMsgText, "DataMsgReminder", "WARNING", 49).Run() == 2)
                boxes_[r][2]->setChecked(false);
        });
}

bool CLogFlagsDialog::onOk() {
    std::vector<DWORD> values;
    for (size_t r = 0; r < rows_.size(); ++r) {
        DWORD value = 0;
        // The boxes are turned back into bits: system log and file checked give LOG_DEST_EVENTLOG
        // | LOG_DEST_FILE.
        for (int c = 0; c < 3; ++c)
            if (boxes_[r][c]->isChecked())
                value |= kColumnBits[c];
        // A row with no box checked still adds its 0, so that values keeps the same positions as
        // rows_ and stored_.
        values.push_back(value);
    }
    mvgui::WaitCursor wait;
    if (!SaveLogFlags(server_, rows_, stored_, values)) {
        ReportFailure(GetLastError(), "Error saving logging flags");
        return false;
    }
    return true;
}

} // namespace helmpanes
