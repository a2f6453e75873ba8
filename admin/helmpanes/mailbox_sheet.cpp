// The mailbox property sheet and the quick-mailbox prompt (216).
#include "admin/helmpanes/mailbox_sheet.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "admin/helmpanes/access_keys.h"
#include "admin/helmpanes/model/field_text.h"
#include "admin/helmpanes/model/owner.h"
#include "admin/helmpanes/reminder_dialog.h"
#include "admin/helmpanes/secret_field.h"
#include "admin/helmpanes/shared_routines.h"

namespace helmpanes {

namespace {

// The limit counts UTF-8 bytes, not characters: 64 plain letters pass, but 33 two-byte letters
// make 66 bytes and are refused.
constexpr int kPasswordMax = 64;

// Strips white space at both ends only and gives UTF-8, the form in which texts are compared and
// written.
std::string trimmed(const QString& text) {
    return text.trimmed().toStdString();
}

// "%c" in local time, or the text for no time.
std::string timeText(DWORD seconds, const char* none) {
    // Zero stands for a time that was not recorded and would otherwise show as the start of 1970.
    if (seconds == 0)
        return none;
    time_t when = static_cast<time_t>(seconds);
    struct tm local {};
    char text[128] = {};
    // strftime returns 0 when the text does not fit, and the buffer then holds nothing usable, so
    // both failures end in the text for no time.
    if (localtime_r(&when, &local) == nullptr ||
        std::strftime(text, sizeof text, "%c", &local) == 0)
        return none;
    return text;
}

// The items are only suggestions: the box is editable, so the reader of its text must cope with
// anything typed. GeneralPage passes it through ParseNumberField.
QComboBox* numberCombo(QWidget* parent, const char* id, const QStringList& items) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(id);
    combo->setEditable(true);
    combo->addItems(items);
    return combo;
}

// Wipes a copy of a secret before its memory is given back.
void wipe(std::string& secret) {
    // The characters are overwritten first because clear() only sets the length to zero and leaves
    // them in the buffer.
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

// The page keeps a copy of each stored value next to its control. load() fills both, and collect()
// adds a step to the press for each control that differs from its copy. A step carries the write,
// the text for its failure and an update of the copy, so an unchanged field causes no write. The
// password has no copy and is set only when one was typed.
class GeneralPage : public RecordPage {
  public:
    // Only the controls are built here. The record is not open yet when the sheet makes its pages,
    // so reading it must wait for load().
    explicit GeneralPage(CMailboxSheet* sheet)
        : RecordPage(sheet, "CMailboxGeneralPage", 2030), sheet_(sheet) {
        auto* form = new QFormLayout(this);
        fullName_ = mvgui::makeEdit(this, "1095");
        form->addRow("Full &Name:", fullName_);
        passwordEdit_ = mvgui::makeEdit(this, "1096");
        confirmEdit_ = mvgui::makeEdit(this, "1125");
        // A blank password keeps the stored one: no empty password is set here.
        password_ = std::make_unique<SecretField>(passwordEdit_, true, SecretBlank::Keeps);
        confirm_ = std::make_unique<SecretField>(confirmEdit_, true, SecretBlank::Keeps);
        form->addRow("&Password:", passwordEdit_);
        form->addRow("&Confirm Password:", confirmEdit_);
        privilege_ = new QComboBox(this);
        privilege_->setObjectName("1247");
        // The index of an item is the number stored as Privilege: 0, 1 or 2. Reordering the items
        // would change the meaning of stored values.
        privilege_->addItems({"Not privileged", "Domain", "Server"});
        // This label is made by hand and kept, as are those of the agent and the combos, because
        // load() hides or disables it together with its field.
        privilegeLabel_ = new QLabel("P&rivilege level:", this);
        privilegeLabel_->setBuddy(privilege_);
        form->addRow(privilegeLabel_, privilege_);
        // The order of the four combos is fixed: quota limit, warning level, message lifetime,
        // mailbox lifetime. The name tables in load() and collect() use the same indexes, and
        // load() treats 0 and 1 as quotas and 2 and 3 as lifetimes.
        combos_[0] = numberCombo(
            this, "1299",
            {"default", "10", "20", "30", "50", "100", "200", "300", "500", "1000", "none"});
        combos_[1] = numberCombo(
            this, "1300",
            {"default", "9", "18", "27", "45", "90", "180", "270", "450", "900", "none"});
        combos_[2] = numberCombo(this, "1303",
                                 {"default", "1", "5", "10", "15", "20", "25", "30", "60", "none"});
        combos_[3] = numberCombo(
            this, "1304", {"default", "10", "15", "30", "45", "60", "90", "120", "150", "none"});
        const char* labels[] = {"Mailbox &quota (Kb):", "&Warning level (Kb):",
                                "&Message lifetime (days):", "Mailbox &lifetime (days):"};
        for (size_t i = 0; i < combos_.size(); ++i) {
            comboLabels_[i] = new QLabel(labels[i], this);
            comboLabels_[i]->setBuddy(combos_[i]);
            form->addRow(comboLabels_[i], combos_[i]);
        }
        forward_ = mvgui::makeEdit(this, "1098");
        FilterAddressEdit(forward_, true);
        form->addRow("&Forward mail to:", forward_);
        dontDeliver_ = mvgui::makeCheck(this, "1099", "&Don't deliver to this mailbox");
        form->addRow(dontDeliver_);
        agent_ = mvgui::makeEdit(this, "1248");
        agentLabel_ = new QLabel("Mailbox &agent:", this);
        agentLabel_->setBuddy(agent_);
        form->addRow(agentLabel_, agent_);
        size_ = new QLabel(this);
        size_->setObjectName("1301");
        created_ = new QLabel(this);
        created_->setObjectName("1336");
        accessed_ = new QLabel(this);
        accessed_->setObjectName("1337");
        form->addRow(size_);
        form->addRow(created_);
        form->addRow(accessed_);
    }

    // Both texts are checked as typed, before the trimming in collect(), so "abc" and "abc " do
    // not match. A mismatch is told before a password that is too long, and only one message
    // appears. Returning false puts the focus back on the password.
    bool validate() override {
        const QString password = passwordEdit_->text(), confirm = confirmEdit_->text();
        const char* refusal = nullptr;
        if (password != confirm)
            refusal = "The new password was not correctly confirmed. Be sure that the "
                      "confirmation password exactly matches the new password.";
        else if (password.toUtf8().size() > kPasswordMax)
            refusal = "The password is too long";
        if (refusal == nullptr)
            return true;
        mvgui::messageBox(this, refusal, mvgui::kApplicationTitle, mvgui::kMbOk);
        passwordEdit_->setFocus();
        return false;
    }

    // Writes nothing itself: it compares the controls with the copies and queues the differences.
    // The steps hold references to the record and to this page, so both must outlive the press.
    void collect(Press& press) override {
        MailboxRecord& record = sheet_->record();
        addText(press, "FullName", fullName_, fullNameCopy_, "Cannot set mailbox full name");
        addText(press, "ForwardTo", forward_, forwardCopy_,
                "Cannot set mailbox Forward To address");
        // These two values are gathered only with the installation's rights, the same condition
        // under which load() leaves their controls editable.
        if (mayRunAsOwner_) {
            addText(press, "CommandLine", agent_, agentCopy_,
                    "Cannot set mailbox CommandLine property");
            const int selected = privilege_->currentIndex();
            // The index is -1 when the stored level is not one of the three items. A stored 7, for
            // example, shows no selection and stays 7 until the user picks an item.
            if (selected >= 0 && static_cast<DWORD>(selected) != privilegeCopy_) {
                const DWORD value = static_cast<DWORD>(selected);
                press.add({[&record, value] { return record.writeDword("Privilege", value); },
                           "Cannot set mailbox Privilege property",
                           [this, value] { privilegeCopy_ = value; }});
            }
        }
        const DWORD dontDeliver = dontDeliver_->isChecked() ? 1 : 0;
        if (dontDeliver != dontDeliverCopy_)
            press.add(
                {[&record, dontDeliver] { return record.writeDword("DontDeliver", dontDeliver); },
                 "Cannot set mailbox Don't Deliver flag",
                 [this, dontDeliver] { dontDeliverCopy_ = dontDeliver; }});
        // Both tables follow the order of combos_; an entry moved in one of them would write a
        // number under another value's name.
        static const char* const names[] = {"QuotaLimit", "QuotaTrigger", "MessageLife",
                                            "MailboxLife"};
        static const char* const failures[] = {
            "Cannot set quota limit", "Cannot set quota warning level",
            "Cannot set mailbox message expiry.", "Cannot set mailbox expiry."};
        for (size_t i = 0; i < combos_.size(); ++i) {
            std::string clean;
            // Yields the number to store and a cleaned text. The text goes back into the field at
            // once, even if no write follows.
            const DWORD value =
                ParseNumberField(combos_[i]->currentText().toStdString(), true, &clean);
            combos_[i]->setEditText(QString::fromStdString(clean));
            // Numbers are compared, not texts, so another spelling of the stored number adds no
            // step.
            if (value == numberCopies_[i])
                continue;
            const char* name = names[i];
            press.add(
                {[&record, name, value] { return record.writeDword(name, value); }, failures[i],
                 [this, i, value] {
                     // The field is rewritten from the number as well, so it shows the same form
                     // that load() would give it.
                     numberCopies_[i] = value;
                     combos_[i]->setEditText(QString::fromStdString(NumberFieldText(value, true)));
                 }});
        }
        // Only a typed password is set, after the hive writes of this press.
        // The press's copy is wiped when the press goes, whatever happened.
        std::shared_ptr<std::string> typed(new std::string(trimmed(passwordEdit_->text())),
                                           [](std::string* secret) {
                                               // The write step shares this one string instead of
                                               // copying it, so there is a single buffer to wipe.
                                               // The deleter runs when the last holder goes, which
                                               // is the end of collect() if no step was added.
                                               wipe(*secret);
                                               delete secret;
                                           });
        // A password of spaces only is trimmed to nothing and therefore counts as none: no step is
        // added and the stored password stays.
        if (password_->edit() == SecretEdit::Replace && !typed->empty())
            press.addOutside({[&record, typed] { return record.setPassword(*typed); },
                              "Cannot set mailbox password",
                              [this] {
                                  // Both fields are emptied once the password is dealt with. A
                                  // blank field keeps the stored password, so a later press does
                                  // not set it again.
                                  password_->clear();
                                  confirm_->clear();
                              }});
    }

    // Typed passwords are dropped from both fields when the sheet closes, whether or not they were
    // applied.
    void closing() override {
        password_->clear();
        confirm_->clear();
    }

  protected:
    // The order matters: rights and values are read first, then the controls are filled, then
    // shown or enabled, and the signals are connected last.
    bool load() override {
        MailboxRecord& record = sheet_->record();
        const ServerSwitches& switches = sheet_->switches();
        // Kept in a member because collect() must decide by the same answer as the controls set up
        // below.
        mayRunAsOwner_ = MayActAsInstallationOwner(record.server());
        // A name that was never stored is normal and is not told; another error is. GetLastError()
        // has to be asked before a further call can change it.
        if (!record.readString("FullName", &fullNameCopy_) &&
            GetLastError() != ERROR_FILE_NOT_FOUND)
            ReportFailure1(GetLastError(), "Cannot get mailbox property %1", "FullName");
        record.readDword("DontDeliver", &dontDeliverCopy_);
        // collect() compares with exactly 0 or 1. A stored 5 left as it is would look like a
        // change at each press although the box was not touched.
        dontDeliverCopy_ = dontDeliverCopy_ != 0 ? 1 : 0;
        record.readString("ForwardTo", &forwardCopy_);
        record.readString("CommandLine", &agentCopy_);
        record.readDword("Privilege", &privilegeCopy_);
        static const char* const names[] = {"QuotaLimit", "QuotaTrigger", "MessageLife",
                                            "MailboxLife"};
        for (size_t i = 0; i < combos_.size(); ++i)
            record.readDword(names[i], &numberCopies_[i]);
        // These five values are for display only, so they have no copies and are never written
        // back.
        DWORD msgSize = 0, msgCount = 0, checked = 0, created = 0, accessed = 0;
        record.readDword("QuotaMsgSize", &msgSize);
        record.readDword("QuotaNoMsgs", &msgCount);
        record.readDword("QuotaLastChecked", &checked);
        record.readDword("MbxCreationDate", &created);
        record.readDword("MbxLastAccClient", &accessed);

        // A text longer than its field shows its start, as it is read.
        for (auto [edit, text] : {std::pair{fullName_, &fullNameCopy_},
                                  {forward_, &forwardCopy_},
                                  {agent_, &agentCopy_}}) {
            edit->setText(QString::fromStdString(*text));
            edit->setCursorPosition(0);
        }
        dontDeliver_->setChecked(dontDeliverCopy_ != 0);
        // A level above 2 has no item and is shown as no selection, which collect() then leaves
        // alone.
        privilege_->setCurrentIndex(privilegeCopy_ <= 2 ? static_cast<int>(privilegeCopy_) : -1);
        for (size_t i = 0; i < combos_.size(); ++i)
            combos_[i]->setEditText(
                QString::fromStdString(NumberFieldText(numberCopies_[i], true)));
        size_->setText(QString("Mailbox size: %1Kb (%2 messages)\r\n(Last verified: %3)")
                           .arg(msgSize)
                           .arg(msgCount)
                           .arg(QString::fromStdString(timeText(checked, "unknown"))));
        created_->setText(QString("Mailbox created: (%1)")
                              .arg(QString::fromStdString(timeText(created, "unknown"))));
        accessed_->setText(QString("Last accessed  : (%1)")
                               .arg(QString::fromStdString(timeText(accessed, "None"))));

        // The two lifetimes stay visible but cannot be edited while expiry is switched off for the
        // server.
        for (int i = 2; i < 4; ++i) {
            combos_[static_cast<size_t>(i)]->setEnabled(switches.expiryEnabled);
            comboLabels_[static_cast<size_t>(i)]->setEnabled(switches.expiryEnabled);
        }
        // The format version decides what is visible and the switches decide what can be edited.
        // Version 2, for example, shows privilege and agent but no quotas and no mailbox size;
        // version 3 shows them all.
        const bool showOwnerFields = switches.formatVersion >= 2;
        for (QWidget* widget :
             std::initializer_list<QWidget*>{privilege_, privilegeLabel_, agent_, agentLabel_})
            widget->setVisible(showOwnerFields);
        // Run with the installation's rights: read-only to anyone else.
        privilege_->setEnabled(mayRunAsOwner_);
        // Read-only is used here because the enabled state of the agent field belongs to
        // dontDeliverClicked(). Kept apart, neither rule undoes the other.
        agent_->setReadOnly(!mayRunAsOwner_);
        const bool showQuotas = switches.formatVersion >= 3;
        for (int i = 0; i < 2; ++i) {
            combos_[static_cast<size_t>(i)]->setVisible(showQuotas);
            comboLabels_[static_cast<size_t>(i)]->setVisible(showQuotas);
            combos_[static_cast<size_t>(i)]->setEnabled(switches.quotasEnabled);
            comboLabels_[static_cast<size_t>(i)]->setEnabled(switches.quotasEnabled);
        }
        size_->setVisible(showQuotas);
        // setChecked() does not emit clicked(), so the state that follows from the loaded flag has
        // to be set by hand.
        dontDeliverClicked();

        // The combo signals also fire when the program changes a text. Connected before the fields
        // were filled, they would mark an untouched page as modified.
        auto modified = [this] { setModified(); };
        for (QLineEdit* edit : {fullName_, passwordEdit_, confirmEdit_, agent_, forward_})
            connect(edit, &QLineEdit::textEdited, this, modified);
        connect(privilege_, &QComboBox::currentIndexChanged, this, modified);
        for (QComboBox* combo : combos_) {
            // Both signals are needed: one reports a picked item, the other typed text.
            connect(combo, &QComboBox::currentIndexChanged, this, modified);
            connect(combo, &QComboBox::editTextChanged, this, modified);
        }
        connect(dontDeliver_, &QCheckBox::clicked, this, [this] {
            dontDeliverClicked();
            setModified();
        });
        return true;
    }

  private:
    // An agent has no use when nothing is delivered, so its field and label are greyed. The text
    // stays and is still collected.
    void dontDeliverClicked() {
        const bool deliver = !dontDeliver_->isChecked();
        agent_->setEnabled(deliver);
        agentLabel_->setEnabled(deliver);
    }

    // The trimmed text is put back into the field even when nothing has changed. setText() does
    // not emit textEdited, so this does not mark the page as modified.
    void addText(Press& press, const char* name, QLineEdit* edit, std::string& copy,
                 const char* failure) {
        const std::string text = trimmed(edit->text());
        edit->setText(QString::fromStdString(text));
        if (text == copy)
            return;
        MailboxRecord& record = sheet_->record();
        // The step updates the copy through a reference to a member of this page, while the text
        // is held by value and no longer depends on the field.
        press.add({[&record, name, text] { return record.writeString(name, text); }, failure,
                   [&copy, text] { copy = text; }});
    }

    CMailboxSheet* sheet_;
    bool mayRunAsOwner_ = false;
    QLineEdit *fullName_, *passwordEdit_, *confirmEdit_, *forward_, *agent_;
    // These wrap two of the edits above. As members they are destroyed before the base class
    // deletes the child widgets, so they go before the edits they refer to.
    std::unique_ptr<SecretField> password_, confirm_;
    QComboBox* privilege_;
    QLabel *privilegeLabel_, *agentLabel_, *size_, *created_, *accessed_;
    QCheckBox* dontDeliver_;
    std::array<QComboBox*, 4> combos_{};
    std::array<QLabel*, 4> comboLabels_{};
    // The values as last read or written, in the form that collect() compares with.
    std::string fullNameCopy_, forwardCopy_, agentCopy_;
    DWORD dontDeliverCopy_ = 0, privilegeCopy_ = 0;
    std::array<DWORD, 4> numberCopies_{};
};

// Works by copies and steps like the general page. The first check box governs the rest of the
// page: while it is off, the other controls are disabled but keep their contents, and changes made
// before are still collected.
class AutoReplyPage : public RecordPage {
  public:
    explicit AutoReplyPage(CMailboxSheet* sheet)
        : RecordPage(sheet, "CMailboxAutoReplyPage", 2031), sheet_(sheet) {
        auto* form = new QFormLayout(this);
        // One row ties a box to the value it stores. The position counts: row 0 is the switch for
        // the whole page, and load() hides row 4 on older formats.
        struct Box {
            const char* id;
            const char* label;
            const char* name;
        } const boxes[kBoxes] = {{"1100", "Enable &auto reply", "EnableAutoReply"},
                                 {"1101", "&Reply just once", "ReplyOnce"},
                                 {"1105", "&Echo message", "EchoMessage"},
                                 {"1106", "Re&ply only if to me", "ReplyOnlyIfToMe"},
                                 {"1205", "&Trusted", "Trusted"}};
        for (int i = 0; i < kBoxes; ++i) {
            boxes_[static_cast<size_t>(i)] = mvgui::makeCheck(this, boxes[i].id, boxes[i].label);
            // The names are kept by box index so that load() and collect() cannot disagree. They
            // point to string literals and need no owner.
            names_[static_cast<size_t>(i)] = boxes[i].name;
            form->addRow(boxes_[static_cast<size_t>(i)]);
        }
        replyFrom_ = mvgui::makeEdit(this, "1102");
        FilterAddressEdit(replyFrom_, true);
        replyFromLabel_ = new QLabel("Reply &from:", this);
        replyFromLabel_->setBuddy(replyFrom_);
        form->addRow(replyFromLabel_, replyFrom_);
        noReplyTo_ = new QPlainTextEdit(this);
        noReplyTo_->setObjectName("1107");
        noReplyToLabel_ = new QLabel("&No reply to:", this);
        noReplyToLabel_->setBuddy(noReplyTo_);
        form->addRow(noReplyToLabel_, noReplyTo_);
        message_ = new QPlainTextEdit(this);
        message_->setObjectName("1108");
        message_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        messageLabel_ = new QLabel("&Message:", this);
        messageLabel_->setBuddy(message_);
        form->addRow(messageLabel_, message_);
    }

    void collect(Press& press) override {
        MailboxRecord& record = sheet_->record();
        addText(press, "ReplyFrom", replyFrom_->text(), replyFromCopy_);
        addText(press, "Message", message_->toPlainText(), messageCopy_);
        const std::string noReplyTo = trimmedLines(noReplyTo_->toPlainText());
        if (noReplyTo != noReplyToCopy_) {
            std::vector<std::string> items;
            // Each non-empty line becomes one item, and blank lines are dropped: "x", an empty
            // line and "y" give the two items x and y. An empty field gives an empty list, which
            // is written as such. Spaces inside the list are not trimmed line by line.
            for (const QString& line : QString::fromStdString(noReplyTo).split(
                     QRegularExpression("[\r\n]"), Qt::SkipEmptyParts))
                items.push_back(line.toStdString());
            press.add({[&record, items] { return record.writeMulti("NoReplyTo", items); },
                       "Cannot set mailbox NoReplyTo property",
                       [this, noReplyTo] { noReplyToCopy_ = noReplyTo; }});
        }
        for (size_t i = 0; i < boxes_.size(); ++i) {
            // Both sides are exactly 0 or 1, since load() reduces the stored value in the same
            // way.
            const DWORD value = boxes_[i]->isChecked() ? 1 : 0;
            if (value == copies_[i])
                continue;
            const char* name = names_[i];
            press.add({[&record, name, value] { return record.writeDword(name, value); },
                       std::string("Cannot set mailbox ") + name + " property",
                       [this, i, value] { copies_[i] = value; }});
        }
    }

  protected:
    bool load() override {
        MailboxRecord& record = sheet_->record();
        record.readString("ReplyFrom", &replyFromCopy_);
        record.readString("Message", &messageCopy_);
        std::vector<std::string> items;
        record.readMulti("NoReplyTo", &items);
        // The stored items are joined with one line each for the edit; collect() splits them again
        // at the line breaks.
        std::string shown;
        for (const std::string& item : items)
            shown += item + "\r\n";
        noReplyToCopy_ = trimmedLines(QString::fromStdString(shown));
        for (size_t i = 0; i < boxes_.size(); ++i) {
            record.readDword(names_[i], &copies_[i]);
            copies_[i] = copies_[i] != 0 ? 1 : 0;
            boxes_[i]->setChecked(copies_[i] != 0);
        }
        replyFrom_->setText(QString::fromStdString(replyFromCopy_));
        message_->setPlainText(QString::fromStdString(messageCopy_));
        noReplyTo_->setPlainText(QString::fromStdString(shown));
        // A hidden box keeps the state that was loaded, so it matches its copy in collect() and
        // its value is not written.
        boxes_[4]->setVisible(sheet_->switches().formatVersion >= 2);
        enableClicked();
        // The first box has its own handler because it also switches the other controls. The
        // connections follow the filling: setPlainText() emits textChanged and would mark the page
        // as modified.
        connect(boxes_[0], &QCheckBox::clicked, this, [this] {
            enableClicked();
            setModified();
        });
        for (size_t i = 1; i < boxes_.size(); ++i)
            connect(boxes_[i], &QCheckBox::clicked, this, [this] { setModified(); });
        connect(replyFrom_, &QLineEdit::textEdited, this, [this] { setModified(); });
        connect(noReplyTo_, &QPlainTextEdit::textChanged, this, [this] { setModified(); });
        connect(message_, &QPlainTextEdit::textChanged, this, [this] { setModified(); });
        return true;
    }

  private:
    static constexpr int kBoxes = 5;

    // Trims the text as a whole; line breaks and indents between the first and last visible
    // character stay.
    static std::string trimmedLines(const QString& text) { return text.trimmed().toStdString(); }

    // The loop starts at 1 because the first box must stay usable, or auto reply could not be
    // switched on again.
    void enableClicked() {
        const bool on = boxes_[0]->isChecked();
        for (size_t i = 1; i < boxes_.size(); ++i)
            boxes_[i]->setEnabled(on);
        for (QWidget* widget : std::initializer_list<QWidget*>{
                 replyFrom_, replyFromLabel_, noReplyTo_, noReplyToLabel_, message_, messageLabel_})
            widget->setEnabled(on);
    }

    // Takes the text instead of a control so that it serves both the line edit and the message
    // box. Unlike its namesake on the general page it leaves the shown text untrimmed.
    void addText(Press& press, const char* name, const QString& edit, std::string& copy) {
        const std::string text = trimmedLines(edit);
        if (text == copy)
            return;
        MailboxRecord& record = sheet_->record();
        press.add({[&record, name, text] { return record.writeString(name, text); },
                   std::string("Cannot set mailbox ") + name + " property",
                   [&copy, text] { copy = text; }});
    }

    CMailboxSheet* sheet_;
    std::array<QCheckBox*, kBoxes> boxes_{};
    std::array<const char*, kBoxes> names_{};
    std::array<DWORD, kBoxes> copies_{};
    QLineEdit* replyFrom_;
    QPlainTextEdit *noReplyTo_, *message_;
    QLabel *replyFromLabel_, *noReplyToLabel_, *messageLabel_;
    std::string replyFromCopy_, messageCopy_, noReplyToCopy_;
};

// Edits the mailbox's own access keys, or hands the choice to the domain through one flag. The
// boxes only show and report states; keys_ turns the stored text into states and decides whether a
// new text has to be written.
class AccessKeysPage : public RecordPage {
  public:
    explicit AccessKeysPage(CMailboxSheet* sheet)
        : RecordPage(sheet, "CMailboxAccessKeysPage", 2032), sheet_(sheet) {
        auto* layout = new QVBoxLayout(this);
        useDomain_ = mvgui::makeCheck(this, "1355", "Use &Domain Default");
        layout->addWidget(useDomain_);
        boxes_ = new AccessKeyBoxes(this, [this] { setModified(); });
        layout->addWidget(boxes_);
        layout->addStretch(1);
    }

    void collect(Press& press) override {
        MailboxRecord& record = sheet_->record();
        const DWORD flag = useDomain_->isChecked() ? 1 : 0;
        if (flag != flagCopy_)
            press.add({[&record, flag] { return record.writeDword("UseDomainAccessKeys", flag); },
                       "Cannot set mailbox UseDomainAccessKeys property",
                       [this, flag] { flagCopy_ = flag; }});
        const KeyStates states = boxes_->states();
        // The chosen flag and its copy both go in, since switching the domain default can matter
        // for the keys as well as the boxes. With no result there is no key step, but a step for
        // the flag may already be in the press.
        const std::optional<std::string> written = keys_.toWrite(flag != 0, flagCopy_ != 0, states);
        if (!written)
            return;
        const std::string keys = *written;
        // keys_ is told the text and the states that went with it, so that the next press compares
        // with them and not with what load() read.
        press.add({[&record, keys] { return record.writeString("MbxAccessKeys", keys); },
                   "Cannot set mailbox MbxAccessKeys property",
                   [this, keys, states] { keys_.wrote(keys, states); }});
    }

  protected:
    bool load() override {
        MailboxRecord& record = sheet_->record();
        // This comes first so that the reads below find the record as this call leaves it.
        SuspendTagsToAccessKeys(record.server(), record.name().c_str(), record.domain().c_str());
        record.readDword("UseDomainAccessKeys", &flagCopy_);
        flagCopy_ = flagCopy_ != 0 ? 1 : 0;
        std::string stored;
        record.readString("MbxAccessKeys", &stored);
        // One byte more than the size passed to the call, and zeroed, so the text is still
        // terminated if all MAILBOX_ACCESS_KEYS_SIZE bytes are filled.
        char effective[MAILBOX_ACCESS_KEYS_SIZE + 1] = {};
        // If the call fails, whatever it left in the buffer is discarded and the effective keys
        // count as empty.
        if (!GetMailboxAccessKeys2(record.server(), record.handle(), effective,
                                   MAILBOX_ACCESS_KEYS_SIZE))
            effective[0] = '\0';
        // Two texts go in: what the mailbox itself stores, and the keys the server reports for it.
        keys_ = AccessKeyEdit(stored, effective, "");
        useDomain_->setChecked(flagCopy_ != 0);
        boxes_->showStates(keys_.shownStates());
        // The mailbox's own keys can be edited only while the domain default is off.
        boxes_->setKeysEnabled(flagCopy_ == 0);
        // The question comes only when the option is switched on; switching it off takes effect at
        // once.
        connect(useDomain_, &QCheckBox::clicked, this, [this](bool checked) {
            if (checked &&
                CReminderDialog(this,
                                "Enabling the \"Use Domain Default\" option will cause the "
                                "\"non-supported plugin keys\" to be defaulted to the Domain "
                                "\"AccessKeys\" setup.",
                                "DefaultKeysReminder", "WARNING",
                                mvgui::kMbOkCancel | mvgui::kMbIconExclamation)
                        .Run() != mvgui::kIdOk) {
                // setChecked() emits no clicked(), so this handler is not entered again. Returning
                // here leaves the boxes enabled and the page unmodified, as before the click.
                useDomain_->setChecked(false);
                return;
            }
            boxes_->setKeysEnabled(!checked);
            setModified();
        });
        return true;
    }

  private:
    CMailboxSheet* sheet_;
    QCheckBox* useDomain_;
    AccessKeyBoxes* boxes_;
    AccessKeyEdit keys_;
    DWORD flagCopy_ = 1;
};

} // namespace

// The record is only named here; DoModal() opens it. record_ exists before the pages are made,
// while switches_ is filled later, so a page constructor may keep the sheet pointer but must not
// use either value yet.
CMailboxSheet::CMailboxSheet(QWidget* parent, ServerHandle* server, const char* domain,
                             const char* name)
    : RecordSheet(parent, "CMailboxSheet", 2030), record_(server, domain, name) {
    addPage(new GeneralPage(this), "General");
    addPage(new AutoReplyPage(this), "AutoReply");
    addPage(new AccessKeysPage(this), "AccessKeys");
}

// Nothing is shown unless the mailbox opens: a failure is told and 2 is returned. Otherwise the
// result is that of run().
int CMailboxSheet::DoModal() {
    bool pluginFailed = false;
    if (!record_.open(&pluginFailed)) {
        // pluginFailed selects the message, since opening can also fail on the plugin's
        // information and not on the mailbox itself.
        ReportFailure1(GetLastError(),
                       pluginFailed ? "Cannot get information about the plugin for %1."
                                    : "Cannot open mailbox %1.",
                       record_.address());
        return 2;
    }
    // Must precede run(), because the pages' load() decides from these switches what to show and
    // enable.
    switches_ = ReadServerSwitches(record_.server());
    setWindowTitle(QString::fromStdString(record_.pluginName() + " " + record_.address()));
    return run();
}

// Tells a failure itself with the text used for the first opening, so the caller only needs the
// result.
bool CMailboxSheet::reopen() {
    if (record_.reopen())
        return true;
    ReportFailure1(GetLastError(), "Cannot open mailbox %1.", record_.address());
    return false;
}

// The title is built in two parts so that a literal %1 remains for the machine name. In a single
// string with two %1, arg() would put the domain in both places.
CQuickMailboxDialog::CQuickMailboxDialog(QWidget* parent, ServerHandle* server,
                                         const std::string& domain)
    : Dialog(parent, "CQuickMailboxDialog",
             QString("Domain %1 on ").arg(QString::fromStdString(domain)) + "%1", 2033) {
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox("Open Mailbox", this);
    auto* form = new QFormLayout(group);
    edit_ = mvgui::makeEdit(this, "1357");
    edit_->setMaxLength(64);
    form->addRow("&Mailbox name :", edit_);
    layout->addWidget(group);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server);
}

// The name is kept as typed, without trimming, and an empty one is accepted too, so the caller has
// to check it.
bool CQuickMailboxDialog::onOk() {
    name_ = edit_->text().toStdString();
    return true;
}

// An empty name is how a cancelled prompt looks to the caller. Clearing it also keeps a name from
// an earlier OK from being returned if the dialog is shown again.
void CQuickMailboxDialog::reject() {
    name_.clear();
    Dialog::reject();
}

} // namespace helmpanes
