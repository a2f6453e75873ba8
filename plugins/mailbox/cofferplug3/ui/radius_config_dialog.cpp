// Cofferplug3ui: the RADIUS store's configuration dialogs (129, 130, 131),
// loaded by the store only when the dialog is asked for.
#include <array>
#include <memory>

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <sodium.h>

#include "admin/helmpanes/secret_field.h"
#include "platform/boundary.h"
#include "platform/gui/field_width.h"
#include "platform/gui/mvgui.h"
#include "plugins/mailbox/cofferplug3/config_edit.h"

namespace {

using cofferplug3::RadiusConfigEdit;
using cofferplug3::RadiusFields;
using cofferplug3::SecretEdit;

// The validator lets through digits or nothing at all, without a limit on the value; the ranges
// are enforced by readUnsignedField in onOk. The edit owns its validator.
QLineEdit* numberEdit(QWidget* parent, const char* id) {
    QLineEdit* edit = mvgui::makeEdit(parent, id);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
    return edit;
}

// Dialog 130: which messages Radwarden logs.
class CRadiusLogLevelsDlg : public mvgui::Dialog {
  public:
    // Shows a level mask as boxes. "Debug Messages" stands for two bits, 12 being 8 and 4, and is
    // ticked if either is set.
    CRadiusLogLevelsDlg(QWidget* parent, DWORD levels)
        : Dialog(parent, "CRadiusLogLevelsDlg", "Qor/RADIUS Radwarden.LOG Configuration", 3001) {
        auto* layout = new QVBoxLayout(this);
        all_ = mvgui::makeCheck(this, "1022", "Log All Messages");
        critical_ = mvgui::makeCheck(this, "1017", "Critical Errors");
        general_ = mvgui::makeCheck(this, "1018", "General Messages");
        debug_ = mvgui::makeCheck(this, "1019", "Debug Messages");
        warning_ = mvgui::makeCheck(this, "1020", "Warning Messages");
        memory_ = mvgui::makeCheck(this, "1021", "Memory Messages");
        for (QCheckBox* box : {all_, critical_, general_, debug_, warning_, memory_})
            layout->addWidget(box);
        addButtons(layout, Ok | Cancel | Help);
        // Only exactly 63 counts as everything. A mask of 127 has all six low bits too, but it
        // ticks the five boxes one by one and leaves "Log All Messages" off, so the extra bit
        // survives OK.
        const bool everything = levels == 63;
        all_->setChecked(everything);
        critical_->setChecked(everything || (levels & 1));
        debug_->setChecked(everything || (levels & 12));
        general_->setChecked(everything || (levels & 2));
        memory_->setChecked(everything || (levels & 16));
        warning_->setChecked(everything || (levels & 32));
        followAll();
        // clicked comes from the user and not from setChecked, so filling the boxes above does not
        // run this. Switching "Log All Messages" off clears the other five as well as enabling
        // them.
        connect(all_, &QCheckBox::clicked, this, [this](bool on) {
            for (QCheckBox* box : others())
                box->setChecked(on);
            followAll();
        });
    }
    // The levels after OK: everything is exactly 63; else the boxes' bits
    // with every other bit kept.
    DWORD levels(DWORD before) const {
        if (all_->isChecked())
            return 63;
        // Clears the six bits the boxes stand for and keeps the rest. With 65 before (64 and 1)
        // and only "General Messages" ticked, this leaves 64 and the result is 66.
        DWORD levels = before & ~DWORD{63};
        levels |= critical_->isChecked() ? 1 : 0;
        levels |= general_->isChecked() ? 2 : 0;
        levels |= debug_->isChecked() ? 12 : 0;
        levels |= memory_->isChecked() ? 16 : 0;
        levels |= warning_->isChecked() ? 32 : 0;
        return levels;
    }

  private:
    std::array<QCheckBox*, 5> others() const {
        return {critical_, general_, debug_, warning_, memory_};
    }
    // While "Log All Messages" is on, the single boxes cannot contradict it: they stay visible but
    // cannot be changed.
    void followAll() {
        for (QCheckBox* box : others())
            box->setEnabled(!all_->isChecked());
    }
    QCheckBox *all_, *critical_, *general_, *debug_, *warning_, *memory_;
};

// Dialog 131: the Worldgroup host and key names.
class CWorldgroupConfigDlg : public mvgui::Dialog {
  public:
    // values, the field table and edits_ share one order, and take() writes back by the same
    // index. Moving a row in the table alone would swap settings without an error.
    CWorldgroupConfigDlg(QWidget* parent, const std::string (&values)[8])
        : Dialog(parent, "CWorldgroupConfigDlg", "Worldgroup Mode Configuration", 3002) {
        auto* layout = new QGridLayout;
        // A maxLength of 0 means that no limit is set on the edit.
        struct Field {
            const char* id;
            const char* label;
            int maxLength;
        } const kFields[8] = {
            {"1027", "WG's real address for users that want their mail on WG", 0},
            {"1028", "use Mervane", 16},
            {"1029", "Mail Copied to WG", 16},
            {"1033", "access POP3", 16},
            {"1030", "access IMAP4 Server", 16},
            {"1031", "Mervane DENY Key", 16},
            {"1032", "Reject All Mail Key", 0},
            {"1034", "Delete Mailbox Key", 16},
        };
        for (int i = 0; i < 8; ++i) {
            edits_[i] = mvgui::makeEdit(this, kFields[i].id);
            if (kFields[i].maxLength > 0)
                edits_[i]->setMaxLength(kFields[i].maxLength);
            edits_[i]->setText(QString::fromStdString(values[i]));
            layout->addWidget(new QLabel(kFields[i].label, this), i, 0);
            layout->addWidget(edits_[i], i, 1);
        }
        auto* outer = new QVBoxLayout(this);
        outer->addLayout(layout);
        addButtons(outer, Ok | Cancel | Help, "&OK", "&Cancel");
    }
    // Called after OK only, so Cancel leaves the caller's values as they were.
    void take(std::string (&values)[8]) const {
        for (int i = 0; i < 8; ++i)
            values[i] = edits_[i]->text().toStdString();
    }

  private:
    QLineEdit* edits_[8];
};

// Dialog 129: the server, the mode and the domains that auto-create.
class CRadiusConfigDlg : public mvgui::Dialog {
  public:
    // Works on its own copy of the fields, while edit is held by reference and must outlive the
    // dialog. The two smaller dialogs change this copy, and nothing is stored until onOk saves it.
    CRadiusConfigDlg(QWidget* parent, RadiusConfigEdit& edit, const RadiusFields& fields)
        : Dialog(parent, "CRadiusConfigDlg", "Qor/RADIUS Configuration", 3000), edit_(edit),
          fields_(fields) {
        auto* layout = new QVBoxLayout(this);
        auto* columns = new QHBoxLayout;
        auto* left = new QVBoxLayout;
        auto* server = new QGroupBox("Authentication Server Configuration", this);
        auto* grid = new QGridLayout(server);
        host_ = mvgui::makeEdit(server, "1002");
        port_ = numberEdit(server, "1003");
        secret_ = mvgui::makeEdit(server, "1004");
        wait_ = numberEdit(server, "1005");
        cache_ = numberEdit(server, "1034");
        grid->addWidget(new QLabel("Hostname (or IP)", server), 0, 0);
        grid->addWidget(host_, 0, 1);
        grid->addWidget(new QLabel("Port", server), 1, 0);
        grid->addWidget(port_, 1, 1);
        grid->addWidget(new QLabel("Shared Secret", server), 2, 0);
        grid->addWidget(secret_, 2, 1);
        grid->addWidget(new QLabel("TimeOut", server), 3, 0);
        grid->addWidget(wait_, 3, 1);
        grid->addWidget(new QLabel("(Milliseconds)", server), 3, 2);
        grid->addWidget(new QLabel("Cache Lifetime", server), 4, 0);
        grid->addWidget(cache_, 4, 1);
        grid->addWidget(new QLabel("(Minutes)", server), 4, 2);
        left->addWidget(server);
        QPushButton* logLevels = mvgui::makeButton(this, "1016", "Set Log Levels");
        left->addWidget(logLevels);
        auto* modes = new QGroupBox("Operating Mode", this);
        auto* modeLayout = new QVBoxLayout(modes);
        const char* const kModes[3][2] = {
            {"1011", "Standard RADIUS Mode"}, {"1012", "Qor Mode"}, {"1013", "Worldgroup Mode"}};
        for (int i = 0; i < 3; ++i) {
            auto* radio = new QRadioButton(kModes[i][1], modes);
            radio->setObjectName(kModes[i][0]);
            // The button's id is its index in the table and the value of fields_.mode, so the
            // order of the three modes is fixed.
            mode_.addButton(radio, i);
            modeLayout->addWidget(radio);
        }
        configure_ = mvgui::makeButton(modes, "1025", "Configure");
        modeLayout->addWidget(configure_);
        left->addWidget(modes);
        columns->addLayout(left, 1);
        auto* right = new QVBoxLayout;
        right->addWidget(new QLabel("Authenticate for the following Domains:", this));
        domains_ = mvgui::makeCheckList(this, "1001");
        right->addWidget(domains_, 1);
        columns->addLayout(right);
        layout->addLayout(columns);
        addButtons(layout, Ok | Cancel | Help, "&OK", "&Cancel");

        host_->setText(QString::fromStdString(fields_.serverHost));
        port_->setText(QString::number(fields_.serverPort));
        // The field learns whether a secret is stored, not what it is. It wraps the edit, so the
        // edit has to be made first.
        secretField_ = std::make_unique<helmpanes::SecretField>(
            secret_, fields_.secretStored, helmpanes::SecretBlank::Deletes, 16);
        wait_->setText(QString::number(fields_.wait));
        cache_->setText(QString::number(fields_.cacheLifetime));
        // Wide enough for a host name, a port, a 16-character secret and
        // the largest numbers the fields take.
        mvgui::fitField(host_, 28, 48);
        mvgui::fitField(port_, 6);
        mvgui::fitField(secret_, 17);
        mvgui::fitField(wait_, 10);
        mvgui::fitField(cache_, 10);
        // A mode outside 0 to 2 has no button, and none is then selected.
        if (QAbstractButton* mode = mode_.button(fields_.mode))
            mode->setChecked(true);
        // Set by hand for the first display, because idClicked reports later clicks by the user
        // but not the setChecked above.
        configure_->setEnabled(fields_.mode == 2);
        connect(&mode_, &QButtonGroup::idClicked, this,
                [this](int id) { configure_->setEnabled(id == 2); });
        for (const auto& [label, on] : fields_.domains) {
            auto* item = new QListWidgetItem(QString::fromStdString(label), domains_);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
        }
        connect(logLevels, &QPushButton::clicked, this, [this] {
            // The new mask goes into fields_ and is passed on when the dialog is opened again, but
            // Cancel in the main dialog still discards it.
            CRadiusLogLevelsDlg levels(this, fields_.logLevels);
            if (mvgui::runModal(levels) == 1)
                fields_.logLevels = levels.levels(fields_.logLevels);
        });
        connect(configure_, &QPushButton::clicked, this, [this] {
            if (mode_.checkedId() != 2)
                return;
            CWorldgroupConfigDlg worldgroup(this, fields_.worldgroup);
            if (mvgui::runModal(worldgroup) == 1)
                worldgroup.take(fields_.worldgroup);
        });
    }
    ~CRadiusConfigDlg() override { secretField_->clear(); }

  protected:
    bool onOk() override {
        // Edits a copy, so a number out of range or a failed save leaves fields_ as it was for the
        // next try.
        RadiusFields edited = fields_;
        unsigned number = 0;
        if (!mvgui::readUnsignedField(port_, 0, 65535, &number))
            return false;
        edited.serverPort = number;
        if (!mvgui::readUnsignedField(wait_, 0, 32000, &number))
            return false;
        edited.wait = number;
        if (!mvgui::readUnsignedField(cache_, 0, 10000, &number))
            return false;
        edited.cacheLifetime = number;
        edited.serverHost = host_->text().toStdString();
        // checkedId is -1 when no mode is selected, which is saved as 0, standard mode.
        edited.mode = std::max(0, mode_.checkedId());
        // Rebuilt from the list in its row order, with unticked domains included, so that save
        // also learns which domains were switched off.
        edited.domains.clear();
        for (int i = 0; i < domains_->count(); ++i)
            edited.domains.emplace_back(domains_->item(i)->text().toStdString(),
                                        domains_->item(i)->checkState() == Qt::Checked);
        // The intended change and the typed text are passed separately, as the text alone does not
        // say whether a stored secret is to be kept.
        SecretEdit secretEdit = secretField_->editAs<SecretEdit>();
        std::string typed = secretField_->typed();
        DWORD error = 0;
        bool saved = edit_.save(edited, secretEdit, typed, &error);
        // Wiped before the result is looked at, so the clear text is gone on failure as well as on
        // success.
        sodium_memzero(typed.data(), typed.size());
        if (!saved) {
            mvgui::systemErrorBox(this, "Could not save plugin configuration\n", error);
            return false;
        }
        secretField_->clear();
        return true;
    }
    // Runs when the dialog closes by whatever result, so Cancel clears the secret field too. The
    // destructor covers a dialog that ends without passing through here.
    void done(int result) override {
        secretField_->clear();
        Dialog::done(result);
    }

  private:
    // Must outlive the dialog; the entry below guarantees it by running the dialog modally.
    RadiusConfigEdit& edit_;
    RadiusFields fields_;
    QLineEdit *host_, *port_, *secret_, *wait_, *cache_;
    QButtonGroup mode_;
    QPushButton* configure_;
    QListWidget* domains_;
    std::unique_ptr<helmpanes::SecretField> secretField_;
};

} // namespace

// The store's entry for its dialog: its result (1 OK, 2 Cancel); -1 with the
// last error when the module cannot run it.
extern "C" __attribute__((visibility("default"))) intptr_t
Cofferplug3uiEditConfig(HWND parent, ServerHandle*, const char*, RadiusConfigEdit* edit) {
    return mv::guard<intptr_t>(-1, [&]() -> intptr_t {
        // Qt needs its application object before any widget, including the error box for a failed
        // load.
        mvgui::ensureApplication();
        RadiusFields fields;
        DWORD error = 0;
        if (!edit->load(&fields, &error)) {
            mvgui::systemErrorBox(mvgui::windowOf(parent), "Could not load plugin configuration\n",
                                  error);
            // The error has been shown already, so this is reported as Cancel. -1 would tell the
            // store that the module could not run the dialog.
            return 2;
        }
        CRadiusConfigDlg dialog(mvgui::windowOf(parent), *edit, fields);
        return mvgui::runModal(dialog);
    });
}
