// The domain property sheet: General, Synonyms, AccessKeys and Security pages.
#include "admin/helmpanes/domain_sheet.h"

#include <ctime>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include "admin/helmpanes/access_keys.h"
#include "admin/helmpanes/model/failure_text.h"
#include "admin/helmpanes/model/field_text.h"
#include "admin/helmpanes/shared_routines.h"
#include "admin/helmpanes/web_permissions.h"
#include "cofferhub.h"
#include "platform/gui/field_width.h"

namespace helmpanes {

namespace {

// Builds and runs the property sheet for one domain, whose pages all work on the single record the
// sheet holds. DoModal opens that record, reads the server's switches and adds the pages, and only
// then runs the sheet, because the pages' load methods read both. A page keeps copies of the
// stored values beside its controls; collect compares the two and queues a write for each
// difference, and the write's landed callback brings the copy up to date. Two things bypass that
// queue: synonyms are created and destroyed at once, and the web permission dialogs do their own
// writing.
const char* const kNoAddress = "<none>";

// Zero counts as no time at all, so it gives "unknown" and not a date in 1970. The same word
// covers a time that cannot be converted and a text that does not fit the buffer, since strftime
// answers 0 then.
std::string localTime(DWORD seconds) {
    if (seconds == 0)
        return "unknown";
    time_t when = static_cast<time_t>(seconds);
    struct tm local {};
    char text[128] = {};
    if (localtime_r(&when, &local) == nullptr ||
        std::strftime(text, sizeof text, "%c", &local) == 0)
        return "unknown";
    return text;
}

// A write of one domain value, with the box text that tells its failure.
Press::Write domainWrite(CDomainSheet* sheet, const char* name, DWORD value, std::string failure,
                         std::function<void()> landed) {
    // The sheet is asked for its record when the write runs, not when it is queued. The name is
    // captured as a bare pointer, so it must outlive the write; callers pass literals or entries
    // of static tables.
    return {[sheet, name, value] { return sheet->record().writeDword(name, value); },
            std::move(failure), std::move(landed)};
}
// The text is held by value in the closure, so later typing in the field cannot change a write
// already queued.
Press::Write domainWrite(CDomainSheet* sheet, const char* name, std::string text,
                         std::string failure, std::function<void()> landed) {
    return {[sheet, name, text] { return sheet->record().writeString(name, text); },
            std::move(failure), std::move(landed)};
}
std::string cannotSet(const char* name) {
    return std::string("Cannot set domain property ") + name;
}

// The domain's general settings: root directory, address, failure reports and six numbers driven
// by the kNumbers table. Which rows are shown or enabled depends on the server's format version
// and switches, and is settled in load.
class GeneralPage : public RecordPage {
  public:
    // Only builds the controls; they stay without values until load. The row counter moves on at
    // the last cell of each grid row.
    explicit GeneralPage(CDomainSheet* sheet)
        : RecordPage(sheet, "CDomainGeneralPage", 2043), sheet_(sheet) {
        auto* grid = new QGridLayout(this);
        int row = 0;
        rootLabel_ = new QLabel("Mailbox &root directory:", this);
        root_ = mvgui::makeEdit(this, "1057");
        FilterFileNameEdit(root_);
        rootLabel_->setBuddy(root_);
        browse_ = mvgui::makeButton(this, "1018", "&Browse...");
        grid->addWidget(rootLabel_, row, 0);
        grid->addWidget(root_, row, 1);
        grid->addWidget(browse_, row++, 2);
        ipLabel_ = new QLabel("IP &Address:", this);
        ip_ = new QComboBox(this);
        ip_->setObjectName("1160");
        ipLabel_->setBuddy(ip_);
        grid->addWidget(ipLabel_, row, 0);
        grid->addWidget(ip_, row++, 1);
        failures_ = mvgui::makeCheck(this, "1254",
                                     "&Copy local failure reports for this domain to postmaster ");
        grid->addWidget(failures_, row++, 0, 1, 3);
        // Index i means the same number in kNumbers, labels_, edits_ and copies_; the rest of the
        // page relies on that.
        for (size_t i = 0; i < kNumbers.size(); ++i) {
            // Some texts start with a blank, which would set them apart from the labels above.
            labels_[i] = new QLabel(QString(kNumbers[i].label).trimmed(), this);
            edits_[i] = mvgui::makeEdit(this, kNumbers[i].id);
            labels_[i]->setBuddy(edits_[i]);
            grid->addWidget(labels_[i], row, 0);
            grid->addWidget(edits_[i], row++, 1);
        }
        size_ = new QLabel(this);
        size_->setObjectName("1301");
        grid->addWidget(size_, row++, 0, 1, 3);
    }

    // Queues only what differs from the copies. A copy moves in the landed callback and not here,
    // so a value whose write has not landed still counts as changed at the next collect. The
    // callbacks capture the page, which must therefore outlive the press.
    void collect(Press& press) override {
        // When load has hidden the root directory, its text is neither trimmed nor compared, so
        // nothing is written for it.
        if (showRoot_) {
            const std::string root = root_->text().trimmed().toStdString();
            // The trimmed text goes back into the field, so the user sees exactly what is compared
            // and written: " /mail " becomes "/mail".
            root_->setText(QString::fromStdString(root));
            if (root != rootCopy_)
                press.add(domainWrite(sheet_, "MailInBoxDir", root,
                                      "Cannot set the mailbox root directory",
                                      [this, root] { rootCopy_ = root; }));
        }
        // Both sides are reduced to 0 or 1, here and in load. A stored 5 is copied as 1, so a box
        // left ticked does not cause a write.
        const DWORD failures = failures_->isChecked() ? 1 : 0;
        if (failures != failuresCopy_)
            press.add(domainWrite(sheet_, "LocalFailuresToPostmaster", failures,
                                  cannotSet("LocalFailuresToPostmaster"),
                                  [this, failures] { failuresCopy_ = failures; }));
        // The default record has no address of its own: load leaves the list empty and disabled
        // for it. For other domains comparing positions is enough, since load fills the list
        // before taking ipIndex_.
        if (!sheet_->record().isDefault() && ip_->currentIndex() != ipIndex_) {
            const int index = ip_->currentIndex();
            const std::string address =
                ip_->currentText() == kNoAddress ? std::string() : ip_->currentText().toStdString();
            press.add(domainWrite(sheet_, "IpAddress", address, cannotSet("IpAddress"),
                                  [this, index] { ipIndex_ = index; }));
        }
        // Hidden and disabled fields pass through here too. They still hold the text that load
        // gave them, so they are queued only if that text parses to another number than the copy.
        for (size_t i = 0; i < kNumbers.size(); ++i) {
            std::string clean;
            const DWORD value =
                ParseNumberField(edits_[i]->text().toStdString(), kNumbers[i].allowDefault, &clean);
            // The cleaned text replaces what was typed even when the number turns out unchanged.
            edits_[i]->setText(QString::fromStdString(clean));
            if (value == copies_[i])
                continue;
            // The callback captures i and value by value, because the loop has moved on by the
            // time a later callback runs.
            press.add(
                domainWrite(sheet_, kNumbers[i].name, value, kNumbers[i].failure, [this, i, value] {
                    copies_[i] = value;
                    // Once written, the number is shown in the same form that load gives it.
                    edits_[i]->setText(
                        QString::fromStdString(NumberFieldText(value, kNumbers[i].allowDefault)));
                }));
        }
    }

  protected:
    // Takes the copies first, then fills the controls from them, and connects the change signals
    // last. It makes connections, so a second call on the same page would double them.
    bool load() override {
        DomainRecord& record = sheet_->record();
        const ServerSwitches& switches = sheet_->switches();
        rootCopy_ = record.readString("MailInBoxDir");
        failuresCopy_ = record.readDword("LocalFailuresToPostmaster") != 0 ? 1 : 0;
        for (size_t i = 0; i < kNumbers.size(); ++i)
            copies_[i] = record.readDword(kNumbers[i].name);
        failures_->setChecked(failuresCopy_ != 0);

        // Kept in a member because collect needs the same answer later.
        showRoot_ = switches.formatVersion >= 3;
        rootLabel_->setVisible(showRoot_);
        root_->setVisible(showRoot_);
        root_->setText(QString::fromStdString(rootCopy_));
        mvgui::fitField(root_, 40, 64);
        // Init is not called when the root directory is hidden; when it is called and answers
        // false, the button stays hidden while the field can still be typed in.
        browse_->setVisible(showRoot_ && browser_.Init(this, record.server()));
        connect(browse_, &QPushButton::clicked, this, [this] {
            std::string path = root_->text().toStdString();
            if (browser_.Browse(rootLabel_->text().toStdString(), &path))
                root_->setText(QString::fromStdString(path));
        });

        if (record.isDefault()) {
            ip_->setEnabled(false);
            ipLabel_->setEnabled(false);
        } else {
            // The domain's current address is added to the free ones, so that the present choice
            // can be shown and kept.
            const std::string current = record.readString("IpAddress");
            QStringList addresses;
            for (const std::string& address : FreeIpAddresses(record.server()))
                addresses << QString::fromStdString(address);
            if (!current.empty())
                addresses << QString::fromStdString(current);
            addresses.sort();
            ip_->addItems(addresses);
            ip_->addItem(kNoAddress);
            ipIndex_ = current.empty()
                           ? ip_->count() - 1
                           : static_cast<int>(addresses.indexOf(QString::fromStdString(current)));
            ip_->setCurrentIndex(ipIndex_);
        }

        const bool showQuotas = switches.formatVersion >= 3;
        for (size_t i = 0; i < kNumbers.size(); ++i) {
            edits_[i]->setText(
                QString::fromStdString(NumberFieldText(copies_[i], kNumbers[i].allowDefault)));
            bool shown = true, enabled = true;
            // The groups go by position in kNumbers: 0 and 1 are the quota fields, hidden on older
            // formats and disabled while quotas are off; 2 and 3 are the lifetimes, disabled while
            // expiry is off; 4 and 5 are always shown and enabled.
            if (i < 2) {
                shown = showQuotas;
                enabled = switches.quotasEnabled;
            } else if (i < 4) {
                enabled = switches.expiryEnabled;
            }
            edits_[i]->setVisible(shown);
            labels_[i]->setVisible(shown);
            edits_[i]->setEnabled(enabled);
            labels_[i]->setEnabled(enabled);
        }
        size_->setVisible(showQuotas);
        if (showQuotas) {
            // One count for the whole domain: no mailbox is opened for it.
            const LONG count = CountMailboxesInDomain(record.server(), record.name().c_str());
            // A negative count is shown as 0 mailboxes. The sizes and the time come from values
            // stored in the record, while the mailbox count is taken now.
            size_->setText(
                QString("%1Kb (%2 messages) in %3 mailboxes\r\n(as at %4).")
                    .arg(record.readDword("QuotaMsgSize"))
                    .arg(record.readDword("QuotaNoMsgs"))
                    .arg(count < 0 ? 0 : static_cast<unsigned>(count))
                    .arg(QString::fromStdString(localTime(record.readDword("QuotaLastChecked")))));
        }

        // Connected only after the controls are filled: currentIndexChanged also fires when code
        // sets the index, and would otherwise mark a freshly loaded page as modified.
        auto modified = [this] { setModified(); };
        connect(root_, &QLineEdit::textEdited, this, modified);
        for (QLineEdit* edit : edits_)
            connect(edit, &QLineEdit::textEdited, this, modified);
        connect(failures_, &QCheckBox::clicked, this, modified);
        connect(ip_, &QComboBox::currentIndexChanged, this, modified);
        return true;
    }

  private:
    // One numeric field: the control's id, its caption, the domain value it edits, and the text
    // for a failed write. allowDefault goes to both the parser and the formatter, so the two must
    // keep agreeing on it.
    struct Number {
        const char* id;
        const char* label;
        const char* name;
        bool allowDefault;
        const char* failure;
    };
    // The order matters, as load picks the quota and expiry fields by index. Another entry also
    // needs the arrays of six below to grow, and belongs after the first four unless load's limits
    // are changed with it.
    static constexpr std::array<Number, 6> kNumbers = {{
        {"1304", "Default mailbox &quota limit (Kb):", "QuotaDefaultLimit", false,
         "Cannot set quota limit"},
        {"1305", "Default mailbox &warning level (Kb):", "QuotaDefaultTrigger", false,
         "Cannot set quota warning level"},
        {"1306", " Default mailbox &message lifetime (days):", "DomainDefaultMsgLife", true,
         "Cannot set mailbox message expiry."},
        {"1308", " Default mailbox &lifetime (days):", "DomainDefaultMbxLife", true,
         "Cannot set mailbox expiry."},
        {"1311", " Maximum number of ma&ilboxes:", "MaxNbMailboxes", false,
         "Cannot set maximum mailboxes limit."},
        {"1313", " Maximum number of mail li&sts:", "MaxNbRosters", false,
         "Cannot set maximum mail lists limit."},
    }};

    CDomainSheet* sheet_;
    FolderBrowser browser_;
    bool showRoot_ = false;
    QLabel *rootLabel_, *ipLabel_, *size_;
    QLineEdit* root_;
    QPushButton* browse_;
    QComboBox* ip_;
    QCheckBox* failures_;
    std::array<QLabel*, 6> labels_{};
    std::array<QLineEdit*, 6> edits_{};
    // From here on are the values last read or written, which collect compares with the controls.
    std::string rootCopy_;
    DWORD failuresCopy_ = 0;
    // -1 is also the current index of an empty combo box, the state the default record leaves it
    // in.
    int ipIndex_ = -1;
    std::array<DWORD, 6> copies_{};
};

// Lists the domain's synonyms and changes them directly through the record's handle. It has
// nothing to collect, and it never marks itself modified; after a change that worked it calls the
// sheet's cancelToClose instead.
class SynonymsPage : public RecordPage {
  public:
    explicit SynonymsPage(CDomainSheet* sheet)
        : RecordPage(sheet, "CDomainSynonymsPage", 2055), sheet_(sheet) {
        auto* grid = new QGridLayout(this);
        edit_ = mvgui::makeEdit(this, "1042");
        add_ = mvgui::makeButton(this, "1041", "Add >>>");
        list_ = new QListWidget(this);
        list_->setObjectName("1040");
        list_->setSortingEnabled(true);
        list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
        delete_ = mvgui::makeButton(this, "1043", "Delete");
        // Each field under its caption, at the top of the page; the list
        // takes the height the page has.
        auto* newLabel = new QLabel("&New synonym:", this);
        newLabel->setBuddy(edit_);
        auto* listLabel = new QLabel("&Synonyms of this domain:", this);
        listLabel->setBuddy(list_);
        grid->addWidget(newLabel, 0, 0);
        grid->addWidget(listLabel, 0, 2);
        grid->addWidget(edit_, 1, 0, Qt::AlignTop);
        grid->addWidget(add_, 1, 1, Qt::AlignTop);
        grid->addWidget(list_, 1, 2, 2, 1);
        grid->addWidget(delete_, 2, 1, Qt::AlignTop);
        // All spare height goes to row 2, which keeps the captions, the field and both buttons at
        // the top while the list, spanning rows 1 and 2, grows.
        grid->setRowStretch(2, 1);
        FilterDomainMaskEdit(edit_);
        // textChanged also fires when code clears the field, so Add is disabled again after a
        // successful add.
        connect(edit_, &QLineEdit::textChanged, this, [this] { updateButtons(); });
        connect(list_, &QListWidget::itemSelectionChanged, this, [this] { updateButtons(); });
        connect(add_, &QPushButton::clicked, this, &SynonymsPage::addClicked);
        connect(delete_, &QPushButton::clicked, this, &SynonymsPage::deleteClicked);
    }
    // Synonyms are made and removed at once: nothing waits for OK.
    void collect(Press&) override {}

  protected:
    bool load() override { return true; }
    // Reads the synonyms from the server on every call, clearing the list first so that repeated
    // calls do not double the rows. A failure is reported and answered with false, with the list
    // left empty.
    bool reactivate() override {
        mvgui::WaitCursor wait;
        list_->clear();
        std::vector<std::string> synonyms;
        if (!ListSynonyms(sheet_->record().server(), sheet_->record().name(), &synonyms)) {
            ReportFailure1(GetLastError(), "Cannot list synonyms for domain %1.",
                           sheet_->record().name());
            return false;
        }
        for (const std::string& synonym : synonyms)
            list_->addItem(QString::fromStdString(synonym));
        updateButtons();
        return true;
    }

  private:
    // Add looks at the untrimmed text, so blanks alone enable it; addClicked deals with that case.
    void updateButtons() {
        add_->setEnabled(!edit_->text().isEmpty());
        delete_->setEnabled(!list_->selectedItems().isEmpty());
    }

    void warn(const QString& text) {
        mvgui::messageBox(this, text, mvgui::kApplicationTitle,
                          mvgui::kMbOk | mvgui::kMbIconExclamation);
    }

    // Checks the new name against the whole server, creates the synonym and only then adds its
    // row, so the list never shows one that was not made. After a refusal or failure the text
    // stays in the field for correction.
    void addClicked() {
        const std::string text = edit_->text().trimmed().toStdString();
        // Nothing but blanks: the field is emptied without a message.
        if (text.empty()) {
            edit_->clear();
            return updateButtons();
        }
        const QString quoted = QString::fromStdString(text);
        std::string target;
        // For the first two refusals target names the domain that already has the synonym or a
        // mask covering it, which may be another domain than this one.
        switch (CheckNewSynonym(sheet_->record().server(), text, &target)) {
        case SynonymRefusal::AlreadySynonym:
            warn(QString("\"%1\" already exists as a synonym for \"%2\".")
                     .arg(quoted, QString::fromStdString(target)));
            return updateButtons();
        case SynonymRefusal::InMask:
            warn(QString("\"%1\"is already included in a synonym mask for domain  \"%2\".")
                     .arg(quoted, QString::fromStdString(target)));
            return updateButtons();
        case SynonymRefusal::DomainExists:
            warn(QString("Domain \"%1\" already exists.").arg(quoted));
            return updateButtons();
        case SynonymRefusal::None:
            break;
        }
        if (!CreateDomainSynonym(sheet_->record().handle(), text.c_str())) {
            warn(QString("Cannot create synonym \"%1\" for domain \"%2\".")
                     .arg(quoted, QString::fromStdString(sheet_->record().name())));
            return updateButtons();
        }
        // Constructing the item with the list as parent inserts it, and the list's sorting decides
        // the row.
        auto* item = new QListWidgetItem(quoted, list_);
        // NoUpdate makes the new row current without selecting it, so Delete does not become
        // enabled for it and an existing selection stays as it was.
        list_->setCurrentItem(item, QItemSelectionModel::NoUpdate);
        edit_->clear();
        // The synonym exists by now, whichever button closes the sheet.
        sheet_->cancelToClose();
        updateButtons();
    }

    // Each pass either deletes an item or deselects it, so the selection shrinks every time and
    // the loop ends even when every deletion fails.
    void deleteClicked() {
        // The first selected each time; one that cannot go is deselected.
        while (!list_->selectedItems().isEmpty()) {
            QListWidgetItem* item = list_->selectedItems().front();
            // selectedItems need not come in row order, so the lowest row is searched for. With
            // rows 4, 1 and 2 selected, row 1 goes first, and any failure boxes appear in the
            // order of the list.
            for (QListWidgetItem* selected : list_->selectedItems())
                if (list_->row(selected) < list_->row(item))
                    item = selected;
            const std::string synonym = item->text().toStdString();
            if (DestroyDomainSynonym(sheet_->record().handle(), synonym.c_str())) {
                // Deleting the item also takes it out of the list and its selection.
                delete item;
                sheet_->cancelToClose();
            } else {
                ReportFailure1(GetLastError(), "Cannot delete synonym %1.", synonym);
                item->setSelected(false);
            }
        }
        updateButtons();
    }

    CDomainSheet* sheet_;
    QLineEdit* edit_;
    QPushButton *add_, *delete_;
    QListWidget* list_;
};

// The domain's default access keys, with a box that makes it use the server's instead. The key
// boxes can be changed only while that box is clear.
class AccessKeysPage : public RecordPage {
  public:
    explicit AccessKeysPage(CDomainSheet* sheet)
        : RecordPage(sheet, "CDomainAccessKeysPage", 2032), sheet_(sheet) {
        auto* layout = new QVBoxLayout(this);
        useServer_ = mvgui::makeCheck(this, "1354", "Use Ser&ver Default");
        layout->addWidget(useServer_);
        boxes_ = new AccessKeyBoxes(this, [this] { setModified(); });
        layout->addWidget(boxes_);
        layout->addStretch(1);
    }

    // Queues up to two separate writes, the flag and the key string, each with its own failure
    // text and its own update of what is remembered.
    void collect(Press& press) override {
        const DWORD flag = useServer_->isChecked() ? 1 : 0;
        if (flag != flagCopy_)
            press.add(domainWrite(sheet_, "UseSvrAccessKeys", flag, cannotSet("UseSvrAccessKeys"),
                                  [this, flag] { flagCopy_ = flag; }));
        const KeyStates states = boxes_->states();
        // Whether the keys need writing depends on the new flag, the stored flag and the boxes
        // together. No value means nothing to write, which differs from an empty string: that one
        // is written.
        const std::optional<std::string> written = keys_.toWrite(flag != 0, flagCopy_ != 0, states);
        if (!written)
            return;
        const std::string keys = *written;
        // The states are captured with the keys, so what is remembered after the write is what was
        // collected, not what the boxes show by then.
        press.add(domainWrite(sheet_, "DefDomainMbxAccessKeys", keys,
                              cannotSet("DefDomainMbxAccessKeys"),
                              [this, keys, states] { keys_.wrote(keys, states); }));
    }

  protected:
    bool load() override {
        DomainRecord& record = sheet_->record();
        flagCopy_ = record.readDword("UseSvrAccessKeys") != 0 ? 1 : 0;
        const std::string stored = record.readString("DefDomainMbxAccessKeys");
        // A server value that cannot be read is treated as empty.
        const std::string server =
            ReadServerString(record.server(), nullptr, "DefServerMbxAccessKeys", 9).value_or("");
        // A domain without keys of its own starts out showing the server's. The first argument
        // remains the stored text, even when empty, so the difference between having no keys and
        // having the same keys as the server is not lost.
        keys_ = AccessKeyEdit(stored, stored.empty() ? server : stored, server);
        useServer_->setChecked(flagCopy_ != 0);
        boxes_->showStates(keys_.shownStates());
        boxes_->setKeysEnabled(flagCopy_ == 0);
        // Applies on each click the rule that the line above applies at load: ticked means the
        // keys are disabled.
        connect(useServer_, &QCheckBox::clicked, this, [this](bool checked) {
            boxes_->setKeysEnabled(!checked);
            setModified();
        });
        return true;
    }

  private:
    CDomainSheet* sheet_;
    QCheckBox* useServer_;
    AccessKeyBoxes* boxes_;
    AccessKeyEdit keys_;
    DWORD flagCopy_ = 1;
};

// Three flags of the domain, and five buttons that open the web permission dialogs. Only the flags
// go through collect.
class SecurityPage : public RecordPage {
  public:
    explicit SecurityPage(CDomainSheet* sheet)
        : RecordPage(sheet, "CDomainSecurityPage", 2034), sheet_(sheet) {
        auto* grid = new QGridLayout(this);
        // The order of the boxes must match kNames, and the third one is addressed as boxes_[2]
        // throughout the page.
        boxes_[0] = mvgui::makeCheck(this, "1042", "R&eject all incoming mail");
        boxes_[1] = mvgui::makeCheck(this, "1043", "&Disable POP3 and IMAP4 access");
        boxes_[2] = mvgui::makeCheck(this, "1031", "&Use Server default");
        int row = 0;
        for (QCheckBox* box : boxes_)
            grid->addWidget(box, row++, 0, 1, 2);
        for (size_t i = 0; i < kButtons.size(); ++i) {
            grid->addWidget(new QLabel(kButtons[i].label, this), row, 0);
            buttons_[i] = mvgui::makeButton(this, kButtons[i].id, kButtons[i].edit);
            grid->addWidget(buttons_[i], row++, 1);
            const WebPermissionSet set = kButtons[i].set;
            // The state of the third box is read at the click, so a tick not yet saved already
            // decides how the dialog opens.
            connect(buttons_[i], &QPushButton::clicked, this, [this, set] {
                // The dialog writes what it changed when it closes with OK.
                EditWebPermissions(this, sheet_->record().server(), sheet_->record().handle(), set,
                                   boxes_[2]->isChecked());
            });
        }
    }

    void collect(Press& press) override {
        for (size_t i = 0; i < boxes_.size(); ++i) {
            const DWORD value = boxes_[i]->isChecked() ? 1 : 0;
            if (value == copies_[i])
                continue;
            press.add(domainWrite(sheet_, kNames[i], value, cannotSet(kNames[i]),
                                  [this, i, value] { copies_[i] = value; }));
        }
    }

  protected:
    // The copies are reduced to 0 or 1 like the boxes they are compared with.
    bool load() override {
        for (size_t i = 0; i < boxes_.size(); ++i) {
            copies_[i] = sheet_->record().readDword(kNames[i]) != 0 ? 1 : 0;
            boxes_[i]->setChecked(copies_[i] != 0);
            connect(boxes_[i], &QCheckBox::clicked, this, [this] {
                showMode();
                setModified();
            });
        }
        // Must come after the loop, because it reads the third box, which is set last.
        showMode();
        return true;
    }

  private:
    // While the server default is ticked the buttons offer to view, otherwise to edit. Both texts
    // come from kButtons, which gives most buttons an access key of their own.
    void showMode() {
        const bool view = boxes_[2]->isChecked();
        for (size_t i = 0; i < buttons_.size(); ++i)
            buttons_[i]->setText(view ? kButtons[i].view : kButtons[i].edit);
    }

    struct Button {
        const char* id;
        const char* label;
        const char* view;
        const char* edit;
        WebPermissionSet set;
    };
    static constexpr std::array<Button, 5> kButtons = {{
        {"1365", "Allowed mailbox types:", "&View...", "&Edit...", WebPermissionSet::MailboxTypes},
        {"1369", "Allowed mail list types:", "V&iew...", "E&dit...", WebPermissionSet::ListTypes},
        {"1367", "Allowed domain properties:", "Vi&ew...", "Ed&it...",
         WebPermissionSet::DomainProperties},
        {"1368", "Allowed mailbox properties:", "Vie&w...", "Edi&t...",
         WebPermissionSet::MailboxProperties},
        {"1366", "Allowed domain operations:", "View...", "Edit...",
         WebPermissionSet::DomainOperations},
    }};
    // Position i belongs to boxes_[i] and copies_[i]; a changed order would write one flag under
    // another's name.
    static constexpr std::array<const char*, 3> kNames = {"RejectAllIncomingMail", "NoClientAccess",
                                                          "UseSvrRemoteSecurity"};

    CDomainSheet* sheet_;
    std::array<QCheckBox*, 3> boxes_{};
    std::array<QPushButton*, 5> buttons_{};
    std::array<DWORD, 3> copies_{};
};

} // namespace

// The record is only constructed here; DoModal opens it, so that a failure can be reported and
// returned.
CDomainSheet::CDomainSheet(QWidget* parent, ServerHandle* server, const char* name)
    : RecordSheet(parent, "CDomainSheet", 2043), record_(server, name) {}

// Answers 2 without showing the sheet when the domain cannot be opened; otherwise the answer is
// that of run.
int CDomainSheet::DoModal() {
    if (!record_.open()) {
        ReportFailure1(GetLastError(), "Cannot open domain %1.", record_.name());
        return 2;
    }
    switches_ = ReadServerSwitches(record_.server());
    addPage(new GeneralPage(this), "General");
    // The same limit as the ">= 3" tests on the general page: at version 2 this page is left out,
    // from 3 on it is there.
    if (switches_.formatVersion > 2)
        addPage(new SynonymsPage(this), "Synonyms");
    addPage(new AccessKeysPage(this), "AccessKeys");
    addPage(new SecurityPage(this), "Security");
    // The second "%1" is appended after arg has run, so it survives for SetCaptionMachineName to
    // fill: "small.test" first gives "small.test on %1".
    setWindowTitle(QString("%1 on ").arg(QString::fromStdString(record_.name())) + "%1");
    SetCaptionMachineName(this, record_.server());
    return run();
}

// Reports a failure itself, so a caller that gets false need not show another box.
bool CDomainSheet::reopen() {
    if (record_.reopen())
        return true;
    ReportFailure1(GetLastError(), "Cannot open domain %1.", record_.name());
    return false;
}

} // namespace helmpanes
