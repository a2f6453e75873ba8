// Cofferplug2ui: the database store's configuration dialog (129), loaded by
// the store only when the dialog is asked for, so services never load Qt.
#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <sodium.h>

#include "platform/boundary.h"
#include "platform/gui/error_layout.h"
#include "platform/gui/mvgui.h"
#include "plugins/mailbox/cofferplug2/config_edit.h"

namespace {

using cofferplug2::ConfigEdit;
using cofferplug2::ConfigFields;
using cofferplug2::PasswordEdit;

// What a stored password shows: a fixed mask, never its length.
const QString kStoredMask(8, QChar(0x2022));

QString timeoutText(int value) {
    return value == -1 ? QString() : QString::number(static_cast<unsigned>(value));
}

int timeoutValue(const QString& text) {
    return text.trimmed().isEmpty() ? -1 : text.trimmed().toInt();
}

class CDatabasePluginDlg : public mvgui::Dialog {
  public:
    CDatabasePluginDlg(QWidget* parent, ConfigEdit& edit, const ConfigFields& fields)
        : Dialog(parent, "CDatabasePluginDlg", "Database Mailbox Plugin Configuration", 2320),
          edit_(edit), fields_(fields) {
        auto* layout = new QVBoxLayout(this);
        auto* columns = new QHBoxLayout;
        auto* left = new QGridLayout;
        auto row = [&](int at, const char* label, QWidget* field) {
            auto* text = new QLabel(label, this);
            text->setBuddy(field);
            left->addWidget(text, at, 0);
            left->addWidget(field, at, 1);
        };
        name_ = mvgui::makeEdit(this, "1000");
        user_ = mvgui::makeEdit(this, "1018");
        password_ = mvgui::makeEdit(this, "1019");
        password_->setEchoMode(QLineEdit::Password);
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
        if (fields_.passwordStored)
            password_->setText(kStoredMask);
        connect(password_, &QLineEdit::textEdited, this, [this](const QString& text) {
            if (passwordTouched_)
                return;
            passwordTouched_ = true;
            // The mask is no part of what is typed.
            QString typed = text;
            typed.remove(QChar(0x2022));
            password_->setText(typed);
        });
        loginTimeout_->setText(timeoutText(fields_.loginTimeout));
        queryTimeout_->setText(timeoutText(fields_.queryTimeout));
        if (QAbstractButton* type = group_.button(static_cast<int>(fields_.databaseType)))
            type->setChecked(true);
        caseSensitive_->setChecked(fields_.caseSensitivePass != 0);
        for (const auto& [label, on] : fields_.domains) {
            auto* item = new QListWidgetItem(QString::fromStdString(label), domains_);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
        }
        configure_->setEnabled(fields_.databaseType <= 1);
        connect(&group_, &QButtonGroup::idClicked, this,
                [this](int id) { configure_->setEnabled(id <= 1); });
    }

    ~CDatabasePluginDlg() override { clearPassword(); }

    bool changed() const { return changed_; }

  protected:
    bool onOk() override {
        ConfigFields edited = fields_;
        edited.dataSourceName = name_->text().trimmed().toStdString();
        edited.dataSourceUser = user_->text().toStdString();
        edited.loginTimeout = timeoutValue(loginTimeout_->text());
        edited.queryTimeout = timeoutValue(queryTimeout_->text());
        edited.databaseType = static_cast<DWORD>(std::max(0, group_.checkedId()));
        edited.caseSensitivePass = caseSensitive_->isChecked() ? 1 : 0;
        edited.domains.clear();
        for (int i = 0; i < domains_->count(); ++i)
            edited.domains.emplace_back(domains_->item(i)->text().toStdString(),
                                        domains_->item(i)->checkState() == Qt::Checked);
        PasswordEdit passwordEdit = !passwordTouched_             ? PasswordEdit::Keep
                                    : password_->text().isEmpty() ? PasswordEdit::Delete
                                                                  : PasswordEdit::Replace;
        std::string typed =
            passwordEdit == PasswordEdit::Replace ? password_->text().toStdString() : "";
        bool changed = false;
        DWORD error = 0;
        bool saved = edit_.save(edited, passwordEdit, typed, &changed, &error);
        sodium_memzero(typed.data(), typed.size());
        if (!saved) {
            mvgui::messageBox(
                this,
                QString::fromStdString(mvgui::errorBoxText("Could not save plugin configuration\n",
                                                           error, mvgui::systemErrorText(error))),
                mvgui::kApplicationTitle, mvgui::kMbOk);
            return false;
        }
        changed_ = changed;
        clearPassword();
        return true;
    }
    void done(int result) override {
        clearPassword();
        Dialog::done(result);
    }

  private:
    void clearPassword() {
        password_->clear();
        password_->setText(QString());
    }

    ConfigEdit& edit_;
    ConfigFields fields_;
    QLineEdit *name_, *user_, *password_, *loginTimeout_, *queryTimeout_;
    QButtonGroup group_;
    QCheckBox* caseSensitive_;
    QPushButton* configure_;
    QListWidget* domains_;
    bool passwordTouched_ = false;
    bool changed_ = false;
};

} // namespace

// The store's entry for its dialog: 1 when a common setting changed, 2
// otherwise; -1 with the last error when the settings cannot be loaded.
extern "C" __attribute__((visibility("default"))) intptr_t
Cofferplug2uiEditConfig(HWND parent, ServerHandle*, const char*, ConfigEdit* edit) {
    return mv::guard<intptr_t>(-1, [&]() -> intptr_t {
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
        return result == 1 && dialog.changed() ? 1 : 2;
    });
}
