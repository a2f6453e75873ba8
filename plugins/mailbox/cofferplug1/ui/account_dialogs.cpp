// Cofferplug1ui: the account store's dialogs (101 configuration, 158 "Add System
// User", 160 "Add System Group"), loaded by the store only when one is asked for.
#include <QComboBox>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include "platform/boundary.h"
#include "platform/gui/mvgui.h"
#include "plugins/mailbox/cofferplug1/account_dialogs_model.h"

namespace {

using cofferplug1::AccountDialogsModel;
using cofferplug1::AutoCreateFields;
using cofferplug1::GroupEntry;

// Builds three modal dialogs over one AccountDialogsModel and gives the store two C entry points
// to run them. The configuration dialog loads a domain's settings into its controls, compares the
// controls with the loaded copy, and saves only when they differ. The two selection dialogs append
// names to a vector owned by the caller, and only when OK is pressed. Their special results, 3 and
// 1120, ask the entry point's loop to swap one dialog for the other. Each list item carries its
// image number, which later tells the item kinds apart.
const char* const kAllUsers = "<all users>";
// The image number is kept under its own role because an icon can't be turned back into it.
// fill(), take() and the group dialog read it to tell a local group, a domain group and the
// all-users entry apart.
constexpr int kImageRole = Qt::UserRole + 1;

// The pictures of the lists: a local account or group, a domain one, all users.
QIcon accountIcon(QWidget* widget, int image) {
    // Indexed directly by image, so the order here is fixed: 0 local, 1 domain, 2 all users. A new
    // kind needs an entry here and a look at every comparison with 2.
    static constexpr QStyle::StandardPixmap kPictures[] = {
        QStyle::SP_ComputerIcon, QStyle::SP_DriveNetIcon, QStyle::SP_DirHomeIcon};
    return widget->style()->standardIcon(kPictures[image]);
}

QListWidgetItem* addAccount(QListWidget* list, const std::string& name, int image) {
    // Passing the list to the constructor inserts the item and makes the list its owner, so nobody
    // deletes it by hand.
    auto* item = new QListWidgetItem(accountIcon(list, image), QString::fromStdString(name), list);
    item->setData(kImageRole, image);
    return item;
}

QListWidget* accountList(QWidget* parent, const char* id, bool several) {
    auto* list = new QListWidget(parent);
    list->setObjectName(id);
    // With sorting on, an item's row depends on its text and not on the order of the addAccount
    // calls. Find items by text or role, not by a remembered row.
    list->setSortingEnabled(true);
    list->setSelectionMode(several ? QAbstractItemView::ExtendedSelection
                                   : QAbstractItemView::SingleSelection);
    return list;
}

// Dialog 101: for each domain, whether mailboxes are made on demand and for which group.
class CNtMailboxConfigDlg : public mvgui::Dialog {
  public:
    CNtMailboxConfigDlg(QWidget* parent, AccountDialogsModel& model, std::string domain)
        : Dialog(parent, "CNtMailboxConfigDlg", "System account mailbox configuration", 2310),
          model_(model), domain_(std::move(domain)) {
        auto* layout = new QVBoxLayout(this);
        auto* label = new QLabel("&Domain:", this);
        label->setObjectName("1003");
        domains_ = new QComboBox(this);
        domains_->setObjectName("1006");
        label->setBuddy(domains_);
        layout->addWidget(label);
        layout->addWidget(domains_);
        enable_ = mvgui::makeCheck(this, "1000",
                                   "&Automatically create mailboxes for system accounts...");
        layout->addWidget(enable_);
        groupLabel_ = new QLabel("...who belong to this system &group:", this);
        groupLabel_->setObjectName("1002");
        layout->addWidget(groupLabel_);
        groups_ = accountList(this, "1005", false);
        groupLabel_->setBuddy(groups_);
        layout->addWidget(groups_, 1);
        addButtons(layout, Ok | Cancel | Help);

        std::vector<std::string> names = model_.domains();
        for (const std::string& name : names)
            domains_->addItem(QString::fromStdString(name));
        // Sorted before selectDomain(), which looks for the domain by row; sorting afterwards
        // could move the entries under the chosen index.
        domains_->model()->sort(0);
        selectDomain();
        {
            mvgui::WaitCursor wait;
            for (const GroupEntry& group : model_.groups())
                addAccount(groups_, group.name, group.image);
            // The all-users entry is the only one with image 2. A real group that happened to bear
            // the same text would still be told apart by its image.
            addAccount(groups_, kAllUsers, 2);
        }
        // clicked comes from the user's clicks and not from setChecked(), so fill() has to call
        // follow() itself.
        connect(enable_, &QCheckBox::clicked, this, [this](bool on) { follow(on); });
        // Connected only after the box is filled and the first domain chosen; otherwise building
        // the list would already run domainChanged() before any settings are loaded.
        connect(domains_, &QComboBox::currentIndexChanged, this, [this](int) { domainChanged(); });
    }

    // To be called once after construction and before the dialog runs. On failure the controls
    // stay unfilled and the caller must not show the dialog.
    bool load(DWORD* error) {
        if (!model_.load(domain_, &fields_, error))
            return false;
        fill();
        return true;
    }

  protected:
    bool onOk() override {
        // Only a change is saved: OK without one answers 2.
        if (!take()) {
            // done(2) ends the dialog with its own result, and the false return keeps the ordinary
            // OK ending, result 1, from following it.
            done(2);
            return false;
        }
        DWORD error = 0;
        if (!model_.save(domain_, fields_, &error)) {
            mvgui::systemErrorBox(this,
                                  "Error encountered when saving system account mailbox "
                                  "configuration to the Registry.",
                                  error);
            // The dialog stays open after a failed save, so the user can still see the settings or
            // cancel.
            return false;
        }
        return true;
    }

  private:
    void selectDomain() {
        // Signals are blocked because domainChanged() calls this to put the old domain back;
        // without the blocker that would start domainChanged() again and ask a second time.
        QSignalBlocker quiet(domains_);
        for (int i = 0; i < domains_->count(); ++i) {
            QString text = domains_->itemText(i);
            // An empty domain_ stands for the default domain, which the box shows in angle
            // brackets. So "" picks the first entry starting with '<', while "os.test" needs an
            // entry with exactly that text. Without a match the current entry stays.
            if (domain_.empty() ? text.startsWith('<') : text.toStdString() == domain_) {
                domains_->setCurrentIndex(i);
                return;
            }
        }
    }

    void fill() {
        enable_->setChecked(fields_.enableAutoCreate);
        // If the stored group is no longer in the list, nothing ends up selected; take() then
        // leaves the stored name and type as they are.
        groups_->clearSelection();
        QListWidgetItem* chosen = nullptr;
        for (int i = 0; i < groups_->count() && chosen == nullptr; ++i) {
            QListWidgetItem* item = groups_->item(i);
            int image = item->data(kImageRole).toInt();
            // An empty group name means all users, so it is looked up by image 2 and not by text.
            if (fields_.groupName.empty()) {
                if (image == 2)
                    chosen = item;
            } else if (image != 2 && item->text().toStdString() == fields_.groupName &&
                       static_cast<DWORD>(image != 0 ? 1 : 0) == fields_.groupType) {
                // Name and type must both match: "staff" stored with type 1 picks the "staff" item
                // with image 1, not a local one of the same name with image 0.
                chosen = item;
            }
        }
        if (chosen != nullptr) {
            chosen->setSelected(true);
            groups_->setCurrentItem(chosen);
            groups_->scrollToItem(chosen);
        }
        follow(fields_.enableAutoCreate);
    }

    void follow(bool on) {
        groups_->setEnabled(on);
        groupLabel_->setEnabled(on);
    }

    // The controls into the settings; whether anything changed.
    bool take() {
        // Fields are overwritten as they are compared, so a second call with untouched controls
        // returns false. A caller that may back out needs a copy of fields_ first.
        bool changed = false;
        if (enable_->isChecked() != fields_.enableAutoCreate) {
            fields_.enableAutoCreate = enable_->isChecked();
            changed = true;
        }
        QList<QListWidgetItem*> selected = groups_->selectedItems();
        if (!selected.isEmpty()) {
            int image = selected.front()->data(kImageRole).toInt();
            // The all-users entry is stored as an empty name, never as its display text; fill()
            // relies on the same rule.
            std::string name = image == 2 ? "" : selected.front()->text().toStdString();
            if (name != fields_.groupName) {
                fields_.groupName = name;
                changed = true;
            }
            DWORD type = image != 0 ? 1 : 0;
            // The type has no meaning without a group name, so it isn't compared then. Going from
            // "staff" with type 1 to all users changes the name to "" and leaves the type at 1.
            if (!name.empty() && type != fields_.groupType) {
                fields_.groupType = type;
                changed = true;
            }
        }
        return changed;
    }

    void domainChanged() {
        // take() writes into fields_, so the old values are kept here in case the user cancels.
        AutoCreateFields before = fields_;
        if (take()) {
            QString question = QString("Save the changes made to the settings of %1?")
                                   .arg(domain_.empty() ? QString("the default domain")
                                                        : QString::fromStdString(domain_));
            int answer = mvgui::messageBox(this, question, windowTitle(),
                                           mvgui::kMbYesNoCancel | mvgui::kMbIconQuestion);
            DWORD error = 0;
            if (answer == mvgui::kIdCancel) {
                // Back to the domain shown, its edits kept for OK.
                selectDomain();
                // With the old values back, the controls differ from fields_ again. The next
                // take(), from OK or another domain change, therefore still finds the edits;
                // without this line OK would see no change and answer 2.
                fields_ = before;
                return;
            }
            // domain_ still names the domain being left, so Yes saves the edits there. No falls
            // through, and the load below replaces fields_ with the new domain's settings.
            if (answer == mvgui::kIdYes && !model_.save(domain_, fields_, &error)) {
                mvgui::systemErrorBox(
                    this,
                    "Error encountered when saving system account mailbox configuration to the "
                    "Registry.",
                    error);
                done(2);
                return;
            }
        }
        QString text = domains_->currentText();
        if (text.isEmpty())
            return;
        // The reverse of the rule in selectDomain(): "<main.test>" becomes the empty name, any
        // other text is used as it stands.
        domain_ = text.startsWith('<') ? std::string() : text.toStdString();
        DWORD error = 0;
        if (!model_.load(domain_, &fields_, &error)) {
            mvgui::systemErrorBox(this,
                                  "Error encountered when loading system account mailbox "
                                  "configuration from the Registry.",
                                  error);
            done(2);
            return;
        }
        fill();
    }

    // Held by reference, so the model must outlive the dialog.
    AccountDialogsModel& model_;
    std::string domain_;
    // The settings as last loaded or taken over, which take() compares the controls against.
    AutoCreateFields fields_;
    QComboBox* domains_;
    QCheckBox* enable_;
    QLabel* groupLabel_;
    QListWidget* groups_;
};

// Dialog 158: the machine's accounts without a mailbox in the domain.
class CAddNtUserDlg : public mvgui::Dialog {
  public:
    CAddNtUserDlg(QWidget* parent, AccountDialogsModel& model, const std::string& domain,
                  std::vector<std::string>& names)
        : Dialog(parent, "CAddNtUserDlg", "Add System Accounts", 2311), names_(names) {
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel("Select system account(s).", this));
        list_ = accountList(this, "1143", true);
        layout->addWidget(list_, 1);
        auto* row = new QHBoxLayout;
        QPushButton* groups = mvgui::makeButton(this, "3", "Add System &Group...");
        row->addWidget(groups);
        layout->addLayout(row);
        addButtons(layout, Ok | Cancel | Help, "&Add", "&Cancel");
        // Result 3 adds nothing to the names; it only tells Cofferplug1uiSelectAccounts to go on
        // to the group dialog. A selection made here is dropped.
        connect(groups, &QPushButton::clicked, this, [this] { done(3); });
        mvgui::WaitCursor wait;
        // A machine in no domain is its own controller: its accounts are domain accounts.
        for (const std::string& name : model.accountsWithoutMailbox(domain))
            addAccount(list_, name, 1);
    }
    // The list is filled in the constructor, so this can be asked before the dialog is shown;
    // runUsers() does so.
    bool empty() const { return list_->count() == 0; }

  protected:
    bool onOk() override {
        mvgui::WaitCursor wait;
        // Walking the rows gives the names in list order, whatever order they were selected in.
        for (int i = 0; i < list_->count(); ++i) {
            if (!list_->item(i)->isSelected())
                continue;
            std::string name = list_->item(i)->text().trimmed().toStdString();
            if (!name.empty())
                names_.push_back(name);
        }
        return true;
    }

  private:
    // The caller's vector, appended to and not cleared here, so it must outlive the dialog.
    std::vector<std::string>& names_;
    QListWidget* list_;
};

// Dialog 160: a group whose members without a mailbox are taken.
class CAddNtGroupDlg : public mvgui::Dialog {
  public:
    CAddNtGroupDlg(QWidget* parent, AccountDialogsModel& model, const std::string& domain,
                   std::vector<std::string>& names)
        : Dialog(parent, "CAddNtGroupDlg", "Add System Group", 2312), model_(model),
          domain_(domain), names_(names) {
        auto* layout = new QVBoxLayout(this);
        auto* label = new QLabel("Select a group to add its members", this);
        label->setObjectName("1119");
        layout->addWidget(label);
        list_ = accountList(this, "1004", false);
        layout->addWidget(list_, 1);
        QPushButton* users = mvgui::makeButton(this, "1120", "Add individual &accounts...");
        layout->addWidget(users);
        addButtons(layout, Ok | Cancel | Help, "&Add", "&Cancel");
        // Result 1120 sends the loop in Cofferplug1uiSelectAccounts back to the single accounts,
        // with the chosen group ignored.
        connect(users, &QPushButton::clicked, this, [this] { done(1120); });
        mvgui::WaitCursor wait;
        for (const GroupEntry& group : model.groups())
            addAccount(list_, group.name, group.image);
    }
    bool empty() const { return list_->count() == 0; }

  protected:
    bool onOk() override {
        QList<QListWidgetItem*> selected = list_->selectedItems();
        if (!selected.isEmpty()) {
            mvgui::WaitCursor wait;
            // The entry is rebuilt from the item's text and image, the same two values
            // addAccount() stored, so the model can tell a local group from a domain one of the
            // same name.
            GroupEntry group{selected.front()->text().toStdString(),
                             selected.front()->data(kImageRole).toInt()};
            for (std::string& name : model_.membersWithoutMailbox(domain_, group))
                names_.push_back(std::move(name));
        }
        // OK without a selection also ends the dialog and adds nothing.
        return true;
    }

  private:
    AccountDialogsModel& model_;
    std::string domain_;
    std::vector<std::string>& names_;
    QListWidget* list_;
};

int runUsers(QWidget* parent, AccountDialogsModel& model, const std::string& domain,
             std::vector<std::string>& names) {
    CAddNtUserDlg dialog(parent, model, domain, names);
    // With nothing to pick, a message replaces the dialog. It belongs to parent because the dialog
    // itself is never shown, and the result 2 ends the selection loop, so the group dialog isn't
    // offered either.
    if (dialog.empty()) {
        mvgui::messageBox(parent, "All system accounts already have mailboxes",
                          mvgui::kApplicationTitle, mvgui::kMbOk);
        return 2;
    }
    return mvgui::runModal(dialog);
}

int runGroups(QWidget* parent, AccountDialogsModel& model, const std::string& domain,
              std::vector<std::string>& names) {
    CAddNtGroupDlg dialog(parent, model, domain, names);
    if (dialog.empty()) {
        mvgui::messageBox(parent, "No system groups found", mvgui::kApplicationTitle, mvgui::kMbOk);
        return 2;
    }
    // Gives back 1120 when the user wants the single accounts; any other result ends the
    // selection.
    return mvgui::runModal(dialog);
}

} // namespace

// Dialog 101: its result (1 a change was saved, 2 none); -1 with the last error.
extern "C" __attribute__((visibility("default"))) intptr_t
Cofferplug1uiEditConfig(HWND parent, const char* domain, AccountDialogsModel* model) {
    return mv::guard<intptr_t>(-1, [&]() -> intptr_t {
        mvgui::ensureApplication();
        // domain goes into a std::string and so must not be null; an empty string selects the
        // default domain.
        CNtMailboxConfigDlg dialog(mvgui::windowOf(parent), *model, domain);
        DWORD error = 0;
        if (!dialog.load(&error)) {
            mvgui::systemErrorBox(mvgui::windowOf(parent),
                                  "Error encountered when loading system account mailbox "
                                  "configuration from the Registry.",
                                  error);
            // The user has already seen the error, so the caller gets 2, the same answer as for no
            // change.
            return 2;
        }
        return mvgui::runModal(dialog);
    });
}

// The account selection: 158 and 160 in turn until one ends it; names gets
// what the dialog that ended it added.
extern "C" __attribute__((visibility("default"))) BOOL
Cofferplug1uiSelectAccounts(HWND parent, const char* domain, AccountDialogsModel* model,
                            std::vector<std::string>* names) {
    return mv::guard<BOOL>(FALSE, [&] {
        mvgui::ensureApplication();
        // Cleared at the start, so an empty vector on return means that nothing was added, as
        // after a cancel.
        names->clear();
        QWidget* owner = mvgui::windowOf(parent);
        for (;;) {
            // Only 3 leads on to the groups. Adding, cancelling and having no accounts left all
            // return TRUE, and the caller tells them apart by whether names is empty.
            if (runUsers(owner, *model, domain, *names) != 3)
                return TRUE;
            if (runGroups(owner, *model, domain, *names) != 1120)
                return TRUE;
        }
    });
}
