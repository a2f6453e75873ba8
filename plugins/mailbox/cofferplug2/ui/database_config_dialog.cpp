// Cofferplug2ui: the database store's configuration dialog (129), loaded by
// the store only when the dialog is asked for, so services never load Qt.
#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include <sodium.h>

#include "admin/helmpanes/secret_field.h"
#include "platform/boundary.h"
#include "platform/gui/error_layout.h"
#include "platform/gui/mvgui.h"
#include "plugins/mailbox/cofferplug2/config_edit.h"

namespace {

using cofferplug2::ConfigEdit;
using cofferplug2::ConfigFields;
using cofferplug2::PasswordEdit;

// Shows and stores the database plug-in's settings in Qt dialogs, reached through the two C entry
// points at the end. One loads the common settings and runs the main dialog, which can open a
// further dialog for the Generic or Emerald schema; the other lists database accounts and hands
// back those chosen. The dialogs do no storing of their own: they copy widgets into field
// structures and pass these to the caller's ConfigEdit, which must outlive them. The schema
// dialogs save at their own OK, so cancelling the main dialog afterwards does not undo them.
QString timeoutText(int value) {
    return value == -1 ? QString() : QString::number(static_cast<unsigned>(value));
}

// The counterpart of timeoutText(): a blank field stands for -1, and -1 is shown as a blank field.
// "30" gives 30, and "0" stays 0, which is different from leaving the field empty.
int timeoutValue(const QString& text) {
    return text.trimmed().isEmpty() ? -1 : text.trimmed().toInt();
}

// Shared by the two schema dialogs. The ConfigEdit that failed is asked to describe the error, so
// the box can say more than the code alone.
void showSaveError(QWidget* owner, ConfigEdit& edit, DWORD error) {
    mvgui::messageBox(owner,
                      QString::fromStdString(mvgui::errorBoxText(
                          "Could not save plugin configuration\n", error, edit.describe(error))),
                      mvgui::kApplicationTitle, mvgui::kMbOk);
}

// Dialog 130: the Generic schema, stored at OK.
class CGenericSchemaDlg : public mvgui::Dialog {
  public:
    CGenericSchemaDlg(QWidget* parent, ConfigEdit& edit, const cofferplug2::GenericFields& fields)
        : Dialog(parent, "CGenericSchemaDlg", "Generic database configuration", 2322), edit_(edit) {
        auto* layout = new QVBoxLayout(this);
        auto* grid = new QGridLayout;
        // Both arrays follow the order of fields.texts, and onOk() reads the edits back by the
        // same index. The ids are object names and do not run in sequence: the WHERE clause is
        // last in the array but has "1011". A change of order has to be made in all these places.
        static const char* const kIds[6] = {"1010", "1012", "1013", "1014", "1015", "1011"};
        static const char* const kLabels[6] = {
            "&Table name:", "&Mailbox:", "&Full name:", "&Password:", "&Domain:", "&WHERE clause:"};
        for (int i = 0; i < 6; ++i) {
            edits_[i] = mvgui::makeEdit(this, kIds[i]);
            edits_[i]->setText(QString::fromStdString(fields.texts[i]));
            auto* label = new QLabel(kLabels[i], this);
            // The buddy lets the letter after & in the label move the focus to this edit.
            label->setBuddy(edits_[i]);
            grid->addWidget(label, i, 0);
            grid->addWidget(edits_[i], i, 1);
        }
        layout->addLayout(grid);
        caseInsensitive_ = mvgui::makeCheck(this, "1024", "F&orce Case-Insensitive Search");
        caseInsensitive_->setChecked(fields.caseInsensitiveSearch);
        layout->addWidget(caseInsensitive_);
        addButtons(layout, Ok | Cancel | Help);
    }
    bool changed() const { return changed_; }

  protected:
    // Collects the widgets into a new structure and saves it as a whole. The texts are passed on
    // as typed, blanks included. A failed save is shown and answered with false, so OK is not
    // reported as done.
    bool onOk() override {
        cofferplug2::GenericFields fields;
        for (int i = 0; i < 6; ++i)
            fields.texts[i] = edits_[i]->text().toStdString();
        fields.caseInsensitiveSearch = caseInsensitive_->isChecked();
        DWORD error = 0;
        if (!edit_.saveGeneric(fields, &changed_, &error)) {
            showSaveError(this, edit_, error);
            return false;
        }
        return true;
    }

  private:
    ConfigEdit& edit_;
    QLineEdit* edits_[6];
    QCheckBox* caseInsensitive_;
    bool changed_ = false;
};

// Dialog 132: the Emerald schema's ESID, stored at OK.
class CEmeraldSchemaDlg : public mvgui::Dialog {
  public:
    CEmeraldSchemaDlg(QWidget* parent, ConfigEdit& edit, const cofferplug2::EmeraldFields& fields)
        : Dialog(parent, "CEmeraldSchemaDlg", "Emerald database configuration", 2323), edit_(edit) {
        auto* layout = new QVBoxLayout(this);
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel("ESID:", this));
        esid_ = mvgui::makeEdit(this, "1019");
        // Limits typing to digits but also accepts an empty field and numbers of any length;
        // presence and range are checked when OK is pressed.
        esid_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), esid_));
        esid_->setText(QString::number(fields.esid));
        row->addWidget(esid_);
        layout->addLayout(row);
        nullEsid_ = mvgui::makeCheck(this, "1020", "Use null ESID");
        nullEsid_->setChecked(fields.nullEsid);
        // Set by hand because the signal connected below, clicked, comes from the user's clicks
        // and not from setChecked().
        esid_->setEnabled(!fields.nullEsid);
        layout->addWidget(nullEsid_);
        addButtons(layout, Ok | Cancel | Help);
        connect(nullEsid_, &QCheckBox::clicked, this, [this](bool on) { esid_->setEnabled(!on); });
    }

  protected:
    // Reads both widgets whatever the box says, so the number typed is handed on together with the
    // null flag.
    bool onOk() override {
        cofferplug2::EmeraldFields fields;
        fields.nullEsid = nullEsid_->isChecked();
        unsigned esid = 0;
        // A number is required even while the box is ticked, as the exchange always reads it.
        if (!mvgui::readUnsignedField(esid_, 0, 0xFFFFFFFFu, &esid))
            return false;
        fields.esid = esid;
        // Needed for the call only. A changed ESID does not enter the main dialog's result.
        bool changed = false;
        DWORD error = 0;
        if (!edit_.saveEmerald(fields, &changed, &error)) {
            showSaveError(this, edit_, error);
            return false;
        }
        return true;
    }

  private:
    ConfigEdit& edit_;
    QLineEdit* esid_;
    QCheckBox* nullEsid_;
};

// Dialog 131: database accounts to make mailboxes for.
class CCreateMailboxesDlg : public mvgui::Dialog {
  public:
    // The names are candidates already read from the database. The domain is kept for the later
    // question which of them have a mailbox.
    CCreateMailboxesDlg(QWidget* parent, ConfigEdit& edit, std::string domain,
                        std::vector<std::string> names)
        : Dialog(parent, "CCreateMailboxesDlg", "Create database mailboxes", 2321), edit_(edit),
          domain_(std::move(domain)) {
        auto* layout = new QVBoxLayout(this);
        list_ = new QListWidget(this);
        list_->setObjectName("1012");
        // The list orders the names itself, so the order in which they arrive does not matter.
        list_->setSortingEnabled(true);
        // Several accounts can be picked in one go, with Ctrl and Shift as usual.
        list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
        for (const std::string& name : names)
            list_->addItem(QString::fromStdString(name));
        layout->addWidget(list_, 1);
        hideExisting_ = mvgui::makeCheck(this, "1014", "&Don't show existing mailboxes");
        layout->addWidget(hideExisting_);
        addButtons(layout, Ok | Cancel | Help, "&Add");
        connect(hideExisting_, &QCheckBox::clicked, this, [this] { hideExisting(); });
    }
    // Filled at OK and read by the caller once the dialog has closed; after Cancel it stays empty.
    std::vector<std::string> chosen;

  protected:
    bool onOk() override {
        // Walks the rows instead of asking for the selection, so the names come out in the order
        // shown.
        for (int i = 0; i < list_->count(); ++i)
            if (list_->item(i)->isSelected())
                chosen.push_back(list_->item(i)->text().toStdString());
        return true;
    }

  private:
    // One look at the domain's mailboxes, not one open per name.
    void hideExisting() {
        mvgui::WaitCursor wait;
        std::vector<std::string> names;
        for (int i = 0; i < list_->count(); ++i)
            names.push_back(list_->item(i)->text().toStdString());
        // Works on the names now in the list and returns those to keep.
        std::vector<std::string> kept = edit_.withoutMailbox(domain_, names);
        // Emptying and refilling the list also drops any selection made so far.
        list_->clear();
        for (const std::string& name : kept)
            list_->addItem(QString::fromStdString(name));
        // The names taken out are not remembered, so unticking could not bring them back; the box
        // is switched off after its one use.
        hideExisting_->setEnabled(false);
    }

    ConfigEdit& edit_;
    std::string domain_;
    QListWidget* list_;
    QCheckBox* hideExisting_;
};

// The main dialog. The constructor fills the widgets from a copy of the loaded fields, onOk()
// turns them back into fields and saves, and configure() opens the dialog of the selected schema.
// The password is kept apart from the other fields: it goes through secret_, which is cleared
// whenever the dialog ends.
class CDatabasePluginDlg : public mvgui::Dialog {
  public:
    CDatabasePluginDlg(QWidget* parent, ConfigEdit& edit, const ConfigFields& fields)
        : Dialog(parent, "CDatabasePluginDlg", "Database Mailbox Plugin Configuration", 2320),
          edit_(edit), fields_(fields) {
        auto* layout = new QVBoxLayout(this);
        auto* columns = new QHBoxLayout;
        auto* left = new QGridLayout;
        // Puts a label and its field side by side in one grid row and ties the label's shortcut
        // letter to the field.
        auto row = [&](int at, const char* label, QWidget* field) {
            auto* text = new QLabel(label, this);
            text->setBuddy(field);
            left->addWidget(text, at, 0);
            left->addWidget(field, at, 1);
        };
        name_ = mvgui::makeEdit(this, "1000");
        user_ = mvgui::makeEdit(this, "1018");
        password_ = mvgui::makeEdit(this, "1019");
        loginTimeout_ = mvgui::makeEdit(this, "1002");
        queryTimeout_ = mvgui::makeEdit(this, "1003");
        for (QLineEdit* digits : {loginTimeout_, queryTimeout_})
            digits->setValidator(
                new QRegularExpressionValidator(QRegularExpression("[0-9]*"), digits));
        row(0, "Data source &name:", name_);
        row(1, "Data source &user id:", user_);
        row(2, "Data source &password:", password_);
        row(3, "Database &login timeout:", loginTimeout_);
        row(4, "Database query &timeout:", queryTimeout_);
        auto* types = new QGroupBox("Database type", this);
        auto* typeLayout = new QVBoxLayout(types);
        // The position in this table is the number stored as the database type: 0 Generic, 1
        // Emerald, 2 Rodopi, 3 Platypus, 4 EcoBuilder. New entries belong at the end, since moving
        // one would change the meaning of stored settings. The ids are object names and follow
        // another order.
        struct Type {
            const char* id;
            const char* text;
        } const kTypes[] = {{"1005", "&Generic Database"},
                            {"1008", "&Emerald Database"},
                            {"1011", "&Rodopi Billing Database"},
                            {"1010", "&Platypus Billing Database"},
                            {"1021", "Eco&Builder Database"}};
        for (int i = 0; i < 5; ++i) {
            auto* radio = new QRadioButton(kTypes[i].text, types);
            radio->setObjectName(kTypes[i].id);
            // The index becomes the button's id, which is what checkedId() and idClicked() report
            // later.
            group_.addButton(radio, i);
            typeLayout->addWidget(radio);
        }
        left->addWidget(types, 5, 0, 1, 2);
        auto* options = new QGroupBox("Database Options", this);
        auto* optionLayout = new QHBoxLayout(options);
        caseSensitive_ = mvgui::makeCheck(options, "1022", "&CASE sensitive password");
        configure_ = mvgui::makeButton(options, "1009", "&Configure...");
        optionLayout->addWidget(caseSensitive_);
        optionLayout->addWidget(configure_);
        left->addWidget(options, 6, 0, 1, 2);
        columns->addLayout(left, 1);
        auto* right = new QVBoxLayout;
        right->addWidget(new QLabel("Autocreate mailboxes for these domains:", this));
        domains_ = mvgui::makeCheckList(this, "1017");
        right->addWidget(domains_, 1);
        columns->addLayout(right);
        layout->addLayout(columns);
        addButtons(layout, Ok | Cancel | Help);

        name_->setText(QString::fromStdString(fields_.dataSourceName));
        user_->setText(QString::fromStdString(fields_.dataSourceUser));
        // Receives only the fact that a password is stored, not the password, so the field cannot
        // reveal it.
        secret_ = std::make_unique<helmpanes::SecretField>(password_, fields_.passwordStored,
                                                           helmpanes::SecretBlank::Deletes, 0);
        loginTimeout_->setText(timeoutText(fields_.loginTimeout));
        queryTimeout_->setText(timeoutText(fields_.queryTimeout));
        // A stored type outside 0 to 4 has no button. The pointer is then null and no type is
        // selected.
        if (QAbstractButton* type = group_.button(static_cast<int>(fields_.databaseType)))
            type->setChecked(true);
        caseSensitive_->setChecked(fields_.caseSensitivePass != 0);
        for (const auto& [label, on] : fields_.domains) {
            auto* item = new QListWidgetItem(QString::fromStdString(label), domains_);
            // Adds the flag to those the item already has, so the user can tick it.
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
        }
        // Only types 0 and 1 have a dialog of their own. The same test runs again at each click on
        // a type.
        configure_->setEnabled(fields_.databaseType <= 1);
        connect(configure_, &QPushButton::clicked, this, [this] { configure(); });
        connect(&group_, &QButtonGroup::idClicked, this,
                [this](int id) { configure_->setEnabled(id <= 1); });
    }

    // Covers ways of ending that do not pass through done().
    ~CDatabasePluginDlg() override { secret_->clear(); }

    // True only after a successful save that changed something.
    bool changed() const { return changed_; }

  protected:
    bool onOk() override {
        // Starts from the loaded fields, so anything without a widget here keeps its value.
        ConfigFields edited = fields_;
        // Blanks around the data source name are dropped, while the user id is taken exactly as
        // typed.
        edited.dataSourceName = name_->text().trimmed().toStdString();
        edited.dataSourceUser = user_->text().toStdString();
        edited.loginTimeout = timeoutValue(loginTimeout_->text());
        edited.queryTimeout = timeoutValue(queryTimeout_->text());
        // With no type selected checkedId() is -1, which becomes 0, the Generic type. A stored
        // type of 7 is therefore saved as 0 at the next OK.
        edited.databaseType = static_cast<DWORD>(std::max(0, group_.checkedId()));
        edited.caseSensitivePass = caseSensitive_->isChecked() ? 1 : 0;
        // Rebuilt from the list in its present order, with the unticked domains included.
        edited.domains.clear();
        for (int i = 0; i < domains_->count(); ++i)
            edited.domains.emplace_back(domains_->item(i)->text().toStdString(),
                                        domains_->item(i)->checkState() == Qt::Checked);
        // Tells save() what to do about the password, separately from the text typed, since an
        // empty text alone would not say whether to keep or delete it.
        PasswordEdit passwordEdit = secret_->editAs<PasswordEdit>();
        std::string typed = secret_->typed();
        bool changed = false;
        DWORD error = 0;
        bool saved = edit_.save(edited, passwordEdit, typed, &changed, &error);
        // Wipes this copy of the password before the result is looked at, so it is gone on both
        // paths and does not linger while an error box waits. Unlike a plain memset,
        // sodium_memzero is not optimised away.
        sodium_memzero(typed.data(), typed.size());
        if (!saved) {
            mvgui::systemErrorBox(this, "Could not save plugin configuration\n", error);
            return false;
        }
        // Reached only after a successful save, so a failed attempt leaves the earlier value
        // standing.
        changed_ = changed;
        secret_->clear();
        return true;
    }
    // Qt's accept() and reject() both end in done(), so Cancel clears the typed password as well
    // as OK.
    void done(int result) override {
        secret_->clear();
        Dialog::done(result);
    }

  private:
    // The schema of the type chosen now; its dialog stores at once.
    void configure() {
        DWORD error = 0;
        // Goes by the button selected now and not by fields_, so a type can be configured before
        // the main dialog has stored it.
        if (group_.checkedId() == 0) {
            cofferplug2::GenericFields fields;
            if (!edit_.loadGeneric(&fields, &error)) {
                mvgui::messageBox(this, "Could not load plugin configuration",
                                  mvgui::kApplicationTitle, mvgui::kMbOk);
                return;
            }
            CGenericSchemaDlg dialog(this, edit_, fields);
            mvgui::runModal(dialog);
        } else if (group_.checkedId() == 1) {
            cofferplug2::EmeraldFields fields;
            if (!edit_.loadEmerald(&fields, &error)) {
                mvgui::messageBox(this, "Could not load plugin configuration",
                                  mvgui::kApplicationTitle, mvgui::kMbOk);
                return;
            }
            CEmeraldSchemaDlg dialog(this, edit_, fields);
            // The result is not looked at, because the schema dialog has already saved its values
            // by itself.
            mvgui::runModal(dialog);
        }
    }

    // Belongs to the caller of the entry point and is shared with the schema dialogs.
    ConfigEdit& edit_;
    // Stays as it was loaded; onOk() edits a copy, so a failed save can be tried again from the
    // same base.
    ConfigFields fields_;
    QLineEdit *name_, *user_, *password_, *loginTimeout_, *queryTimeout_;
    QButtonGroup group_;
    QCheckBox* caseSensitive_;
    QPushButton* configure_;
    QListWidget* domains_;
    // Refers to the password_ widget. Members are destroyed before the base class deletes the
    // child widgets, so the edit still exists when this goes.
    std::unique_ptr<helmpanes::SecretField> secret_;
    bool changed_ = false;
};

} // namespace

// The store's entry for its dialog: 1 when a common setting changed, 2
// otherwise; -1 with the last error when the settings cannot be loaded.
extern "C" __attribute__((visibility("default"))) intptr_t
Cofferplug2uiEditConfig(HWND parent, ServerHandle*, const char*, ConfigEdit* edit) {
    return mv::guard<intptr_t>(-1, [&]() -> intptr_t {
        // Qt needs its application object before the first widget, and that includes the error
        // box.
        mvgui::ensureApplication();
        ConfigFields fields;
        DWORD error = 0;
        if (!edit->load(&fields, &error)) {
            mvgui::messageBox(mvgui::windowOf(parent), "Could not load plugin configuration",
                              mvgui::kApplicationTitle, mvgui::kMbOk);
            return 2;
        }
        CDatabasePluginDlg dialog(mvgui::windowOf(parent), *edit, fields);
        int result = mvgui::runModal(dialog);
        // An OK without any change counts the same as Cancel.
        return result == 1 && dialog.changed() ? 1 : 2;
    });
}

// Dialog 131: names gets the chosen accounts; FALSE with the last error when
// the candidates cannot be read (after the box that says why).
extern "C" __attribute__((visibility("default"))) BOOL
Cofferplug2uiSelectMailboxes(HWND parent, const char* domain, ConfigEdit* edit,
                             std::vector<std::string>* names) {
    return mv::guard<BOOL>(FALSE, [&]() -> BOOL {
        mvgui::ensureApplication();
        // Emptied first, so names left from an earlier call cannot be taken for chosen ones if
        // this one fails or is cancelled.
        names->clear();
        std::vector<std::string> candidates;
        DWORD error = 0;
        {
            // The block ends the wait cursor before the list dialog opens.
            mvgui::WaitCursor wait;
            if (!edit->candidates(domain, &candidates, &error)) {
                mvgui::messageBox(
                    mvgui::windowOf(parent),
                    QString::fromStdString(mvgui::errorBoxText(
                        "Could not load candidate mailbox names from the database.\nPlease examine "
                        "the error message below, and if necessary change the database mailbox "
                        "plugin configuration.\n",
                        error, edit->describe(error))),
                    mvgui::kApplicationTitle, mvgui::kMbOk);
                // Set after the box has closed, since showing it may itself change the last error.
                SetLastError(error);
                return FALSE;
            }
        }
        // The domain is copied into a std::string here, so it must not be null.
        CCreateMailboxesDlg dialog(mvgui::windowOf(parent), *edit, domain, std::move(candidates));
        if (mvgui::runModal(dialog) == 1)
            *names = dialog.chosen;
        // Cancel also answers TRUE, with names left empty; FALSE is kept for failures.
        return TRUE;
    });
}
