// The server settings dialogs: agents, directories, miscellaneous, quotas, expiry.
#include "admin/helmpanes/server_dialogs.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "admin/helmpanes/model/field_text.h"

namespace helmpanes {

namespace {

// Each dialog here builds a settings object in its constructor, fills its widgets from it, and on
// OK hands what the widgets hold back to that object's save. The SaveResult then goes to
// SettingsDialog::finish, which turns it into an ending or into a message with the dialog kept
// open. The text of most fields is passed on as typed, so refusing a value is left to save, which
// names the offending field by number. That number must match the id the field was made with,
// because finish finds the field by it.
QLineEdit* labelled(QWidget* dialog, QGridLayout* grid, int row, const char* id,
                    const QString& text, QLabel** label = nullptr) {
    auto* caption = new QLabel(text, dialog);
    QLineEdit* edit = mvgui::makeEdit(dialog, id);
    // The "&" letter in a caption moves the focus to the edit only through this buddy link.
    caption->setBuddy(edit);
    grid->addWidget(caption, row, 0);
    grid->addWidget(edit, row, 1);
    // Asked for only by callers that later hide, disable or quote the caption.
    if (label != nullptr)
        *label = caption;
    return edit;
}

// The pattern also matches empty text and sets no upper bound, so "" and "99999999999" can both be
// typed and reach save. It filters typing only; setText bypasses it. The edit is the validator's
// parent and deletes it.
void digitsOnly(QLineEdit* edit) {
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
}

} // namespace

// The result is meant to be returned straight from onOk. True leaves the normal ending to the base
// class. False means either that done(2) has already ended the dialog or that it stays open.
bool SettingsDialog::finish(SaveResult result, const Refusal& why, const char* failure) {
    switch (result) {
    case SaveResult::Unchanged:
        done(2);
        return false;
    case SaveResult::Saved:
        return true;
    case SaveResult::Refused:
        mvgui::messageBox(this, QString::fromStdString(why.text), mvgui::kApplicationTitle,
                          mvgui::kMbOk | mvgui::kMbIconExclamation);
        // The refused control's number is looked up as an object name: 1044 becomes "1044", the
        // incoming mail agent's edit. A number that matches no edit leaves just the message.
        if (auto* field = findChild<QLineEdit*>(QString::number(why.control))) {
            field->setFocus();
            field->selectAll();
        }
        return false;
    case SaveResult::Failed:
        // The error code is the thread's last one, so nothing that could overwrite it may run
        // between a failed save and this call.
        ReportFailure(GetLastError(), failure);
        return false;
    }
    return false;
}

CAgentsDialog::CAgentsDialog(QWidget* parent, ServerHandle* server)
    : SettingsDialog(parent, "CAgentsDialog", "Agents on %1", 2056), settings_(server) {
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    command_ = labelled(this, grid, 0, "1044", "&Incoming mail agent:");
    archive_ = labelled(this, grid, 1, "1046", "&Archive directory:");
    command_->setMinimumWidth(320);
    layout->addLayout(grid);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server);
    command_->setText(QString::fromStdString(settings_.command()));
    archive_->setText(QString::fromStdString(settings_.archive()));
    // It runs for every incoming message with the installation's rights.
    command_->setReadOnly(!settings_.mayEditCommand());
}

// Both texts go to save even when the command field is read-only; it then holds what the
// constructor loaded.
bool CAgentsDialog::onOk() {
    Refusal why;
    SaveResult result =
        settings_.save(command_->text().toStdString(), archive_->text().toStdString(), &why);
    return finish(result, why, "Error saving the agents");
}

CDirectoriesDialog::CDirectoriesDialog(QWidget* parent, ServerHandle* server)
    : SettingsDialog(parent, "CDirectoriesDialog", "Mail directory locations on %1", 2005),
      settings_(server) {
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    QLabel* spoolLabel = nullptr;
    QLabel* inboxLabel = nullptr;
    spool_ = labelled(this, grid, 0, "1018", "Mail &spool directory:", &spoolLabel);
    inbox_ = labelled(this, grid, 1, "1017", "Mailbox directory &template:", &inboxLabel);
    spool_->setMinimumWidth(320);
    QPushButton* browseSpool = mvgui::makeButton(this, "1025", "Browse...");
    QPushButton* browseInbox = mvgui::makeButton(this, "1024", "Browse...");
    grid->addWidget(browseSpool, 0, 2);
    grid->addWidget(browseInbox, 1, 2);
    layout->addLayout(grid);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server);
    spool_->setText(QString::fromStdString(settings_.spool()));
    inbox_->setText(QString::fromStdString(settings_.inbox()));
    // The template row is hidden, not left out, so inbox_ exists in both cases and onOk can read
    // it without a test.
    for (QWidget* w : std::initializer_list<QWidget*>{inboxLabel, inbox_, browseInbox})
        w->setVisible(settings_.hasInbox());
    const bool browse = browser_.Init(this, server);
    browseSpool->setVisible(browse);
    // This runs after the loop above and sets the same button again, so hasInbox must be tested
    // here too. With browse alone the button would reappear beside a hidden field.
    browseInbox->setVisible(browse && settings_.hasInbox());
    // The field's text goes in as the starting path and is replaced only when Browse returns true.
    // The caption serves as the prompt without its shortcut mark: "Mail &spool directory:" becomes
    // "Mail spool directory:".
    auto browseInto = [this](QLineEdit* field, QLabel* label) {
        std::string path = field->text().toStdString();
        if (browser_.Browse(label->text().remove('&').toStdString(), &path))
            field->setText(QString::fromStdString(path));
    };
    // browseInto is captured by copy because it is a local of the constructor, which has returned
    // by the time a button is clicked.
    connect(browseSpool, &QPushButton::clicked, this,
            [this, browseInto, spoolLabel] { browseInto(spool_, spoolLabel); });
    connect(browseInbox, &QPushButton::clicked, this,
            [this, browseInto, inboxLabel] { browseInto(inbox_, inboxLabel); });
}

bool CDirectoriesDialog::onOk() {
    Refusal why;
    SaveResult result =
        settings_.save(spool_->text().toStdString(), inbox_->text().toStdString(), &why);
    return finish(result, why, "Error saving the mail directories");
}

CMiscDialog::CMiscDialog(QWidget* parent, ServerHandle* server)
    : SettingsDialog(parent, "CMiscDialog", "Miscellaneous configuration on %1", 2011),
      settings_(server) {
    auto* layout = new QVBoxLayout(this);
    const MiscValues& loaded = settings_.loaded();
    // The order of this table is fixed: onOk reads the boxes back by index, 0 to 3, so a row moved
    // here must be moved there as well.
    const struct {
        const char* id;
        const char* text;
        bool value;
    } flags[4] = {
        {"1165", "Insert &Status header in POP3 mail", loaded.pop3AddStatus},
        {"1009", "&Remove mailbox directory on delete", loaded.removeMbxDir},
        {"1011", "Au&tomatically delete \"not-found\" mailboxes", loaded.autoDelMailboxes},
        {"1010", "&Authenticated ETRN", loaded.noUnauthenticatedEtrn}};
    for (int i = 0; i < 4; ++i) {
        flags_[i] = mvgui::makeCheck(this, flags[i].id, flags[i].text);
        flags_[i]->setChecked(flags[i].value);
        layout->addWidget(flags_[i]);
    }
    auto* grid = new QGridLayout;
    size_ = labelled(this, grid, 0, "1007", "&Maximum message size (bytes):");
    digitsOnly(size_);
    size_->setText(QString::number(loaded.maxMessageSize));
    layout->addLayout(grid);
    const char* ids[3] = {"1054", "1055", "1056"};
    const char* texts[3] = {"&None", "\"&User Name\" <user@domain>", "user@&domain (User Name)"};
    // What the receiver does to the address headers of mail straight from clients.
    auto* rewrite =
        new QGroupBox("Rewrite From, Reply-to, To and Cc of mail from clients as", this);
    auto* rewriteLayout = new QVBoxLayout(rewrite);
    for (int i = 0; i < 3; ++i) {
        rewrite_[i] = new QRadioButton(texts[i], rewrite);
        rewrite_[i]->setObjectName(ids[i]);
        // The button's index is the stored mode, so mode 1 checks the second button. A stored mode
        // above 2 checks none of them.
        rewrite_[i]->setChecked(static_cast<DWORD>(i) == loaded.addressRewriteMode);
        rewriteLayout->addWidget(rewrite_[i]);
    }
    layout->addWidget(rewrite);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server);
}

bool CMiscDialog::onOk() {
    MiscValues values;
    values.pop3AddStatus = flags_[0]->isChecked();
    values.removeMbxDir = flags_[1]->isChecked();
    values.autoDelMailboxes = flags_[2]->isChecked();
    values.noUnauthenticatedEtrn = flags_[3]->isChecked();
    // Starting from the loaded mode keeps a value that no button stands for. If 7 was loaded and
    // no button is chosen, 7 goes back to save; a checked button overrides it.
    values.addressRewriteMode = settings_.loaded().addressRewriteMode;
    for (int i = 0; i < 3; ++i)
        if (rewrite_[i]->isChecked())
            values.addressRewriteMode = static_cast<DWORD>(i);
    Refusal why;
    // finish takes why by reference, and save has run before finish starts, so the refusal it
    // filled in is the one reported.
    return finish(settings_.save(values, size_->text().toStdString(), &why), why,
                  "Error saving the settings");
}

CQuotasDialog::CQuotasDialog(QWidget* parent, ServerHandle* server)
    : SettingsDialog(parent, "CQuotasDialog", "Quotas on %1", 2013), settings_(server) {
    auto* layout = new QVBoxLayout(this);
    enabled_ = mvgui::makeCheck(this, "1308", "&Enable quota support");
    copy_ = mvgui::makeCheck(this, "1305", "&Copy quota warnings to postmaster");
    layout->addWidget(enabled_);
    layout->addWidget(copy_);
    auto* grid = new QGridLayout;
    gap_ = labelled(this, grid, 0, "1307", "&Interval between quota warnings (days):", &gapLabel_);
    digitsOnly(gap_);
    layout->addLayout(grid);
    // The totals are read once, while the dialog is built, and do not follow later changes.
    auto* totals = new QLabel(QString::fromStdString(settings_.siteTotals()), this);
    totals->setObjectName("1301");
    layout->addWidget(totals);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server);
    enabled_->setChecked(settings_.loaded().enabled);
    copy_->setChecked(settings_.loaded().copyPostmaster);
    gap_->setText(QString::number(settings_.loaded().warningGap));
    // clicked fires for the user's action and not for setChecked, so the first state has to be set
    // by the direct call below, after the box has its loaded value.
    connect(enabled_, &QCheckBox::clicked, this, [this] { enableFields(); });
    enableFields();
}

// Disabling affects editing only. onOk still reads the interval and the copy box while quotas are
// off, so their values are kept and checked.
void CQuotasDialog::enableFields() {
    const bool on = enabled_->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{gap_, gapLabel_, copy_})
        w->setEnabled(on);
}

bool CQuotasDialog::onOk() {
    QuotaValues values;
    values.enabled = enabled_->isChecked();
    values.copyPostmaster = copy_->isChecked();
    Refusal why;
    // The interval is passed as text, apart from the other values, so that save can refuse it. A
    // disabled field cannot take the focus, which is why it is enabled before finish tries to
    // select it.
    SaveResult result = settings_.save(values, gap_->text().toStdString(), &why);
    // A refused interval is corrected even while quotas are off.
    if (result == SaveResult::Refused)
        gap_->setEnabled(true);
    return finish(result, why, "Error saving the quota settings");
}

CExpiryDialog::CExpiryDialog(QWidget* parent, ServerHandle* server)
    : SettingsDialog(parent, "CExpiryDialog", "Expiry on %1", 2014), settings_(server) {
    auto* layout = new QVBoxLayout(this);
    enabled_ = mvgui::makeCheck(this, "1330", "&Enable expiry support");
    layout->addWidget(enabled_);
    auto* grid = new QGridLayout;
    // Index 0 is the message lifetime and index 1 the mailbox lifetime, in labels_ and lives_
    // alike; onOk relies on the same order.
    lives_[0] = labelled(this, grid, 0, "1309", "Default me&ssages lifetime (days):", &labels_[0]);
    lives_[1] = labelled(this, grid, 1, "1310", "Default &mailboxes lifetime (days):", &labels_[1]);
    layout->addLayout(grid);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server);
    enabled_->setChecked(settings_.loaded().enabled);
    lives_[0]->setText(
        QString::fromStdString(NumberFieldText(settings_.loaded().messageLife, false)));
    lives_[1]->setText(
        QString::fromStdString(NumberFieldText(settings_.loaded().mailboxLife, false)));
    connect(enabled_, &QCheckBox::clicked, this, [this] { enableFields(); });
    enableFields();
}

void CExpiryDialog::enableFields() {
    const bool on = enabled_->isChecked();
    for (int i = 0; i < 2; ++i) {
        labels_[i]->setEnabled(on);
        lives_[i]->setEnabled(on);
    }
}

// Unlike the other dialogs, this one ends with 1 for unchanged values too, so Unchanged is caught
// before finish could end it with 2.
bool CExpiryDialog::onOk() {
    ExpiryValues values;
    values.enabled = enabled_->isChecked();
    // The pointers follow the order of lives_, letting one loop fill both members of the struct.
    DWORD* lives[2] = {&values.messageLife, &values.mailboxLife};
    for (int i = 0; i < 2; ++i) {
        std::string trimmed;
        *lives[i] = ReadLifetime(lives_[i]->text().toStdString(), &trimmed);
        // The text as ReadLifetime trimmed it goes back into the field, so a dialog kept open by a
        // failed write shows that form.
        lives_[i]->setText(QString::fromStdString(trimmed));
    }
    // This save takes no Refusal, so why stays as constructed and is here only because finish
    // requires one.
    Refusal why;
    SaveResult result = settings_.save(values);
    // The dialog ends with 1 whenever it stored what it was given.
    if (result == SaveResult::Unchanged)
        return true;
    return finish(result, why, "Error saving the expiry settings");
}

} // namespace helmpanes
