// The gallery's pictures of the stores' nested dialogs: each reached the way
// a person reaches it, from the store's first dialog.
#include "admin/helmpanes/gallery/nested_store_dialogs.h"

#include <dlfcn.h>

#include <functional>
#include <set>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QPixmap>
#include <QTimer>

#include "mailbox_plugin.h"
#include "platform/root.h"
#include "plugins/mailbox/cofferplug2/config_edit.h"

namespace {

void* storeModule(const char* module) {
    std::string path = std::string(MvGetPluginDir()) + "/" + module + ".so";
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void press(QDialog* dialog, const char* id) {
    if (auto* button = dialog->findChild<QAbstractButton*>(id))
        button->click();
}

// Runs show, which opens a dialog; open(first) then opens a dialog from it
// (or ends it for the next one). Every dialog seen is pictured once to
// <class>.png and cancelled.
void renderFrom(const QString& folder, const std::function<void()>& show,
                const std::function<void(QDialog*)>& open, std::vector<std::string>& written) {
    QTimer poll;
    poll.setInterval(5);
    std::set<QString> seen;
    bool scheduled = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (scheduled || dialog == nullptr || !dialog->isVisible())
            return;
        scheduled = true;
        QTimer::singleShot(0, dialog, [&, dialog] {
            scheduled = false;
            bool first = seen.empty();
            if (seen.insert(dialog->objectName()).second) {
                QPixmap picture = dialog->grab();
                QString file = folder + "/" + dialog->objectName() + ".png";
                if (!picture.isNull() && picture.save(file, "PNG"))
                    written.push_back(dialog->objectName().toStdString());
                if (first)
                    open(dialog); // returns once what it opened is pictured and cancelled
            }
            if (dialog->isVisible())
                dialog->reject();
        });
    });
    poll.start();
    show();
}

// A database editor for dialog 131 with a few sample accounts, so it is
// pictured without a database; nothing is ever stored through it.
class SampleAccounts : public cofferplug2::ConfigEdit {
  public:
    bool load(cofferplug2::ConfigFields*, DWORD* error) override { return refuse(error); }
    bool save(const cofferplug2::ConfigFields&, cofferplug2::PasswordEdit, const std::string&,
              bool*, DWORD* error) override {
        return refuse(error);
    }
    bool loadGeneric(cofferplug2::GenericFields*, DWORD* error) override { return refuse(error); }
    bool saveGeneric(const cofferplug2::GenericFields&, bool*, DWORD* error) override {
        return refuse(error);
    }
    bool loadEmerald(cofferplug2::EmeraldFields*, DWORD* error) override { return refuse(error); }
    bool saveEmerald(const cofferplug2::EmeraldFields&, bool*, DWORD* error) override {
        return refuse(error);
    }
    bool candidates(const std::string&, std::vector<std::string>* names, DWORD*) override {
        *names = {"alice", "bob", "carol", "dave", "erin"};
        return true;
    }
    std::vector<std::string> withoutMailbox(const std::string&,
                                            const std::vector<std::string>& names) override {
        return names;
    }
    std::string describe(DWORD) override { return {}; }

  private:
    static bool refuse(DWORD* error) {
        *error = ERROR_NOT_SUPPORTED;
        return false;
    }
};

} // namespace

void RenderNestedStoreDialogs(const QString& folder, ServerHandle* server,
                              std::vector<std::string>& wanted, std::vector<std::string>& written) {
    // Opened from the configuration dialog by its buttons: {store, class, buttons}.
    struct Nested {
        const char* plugin;
        const char* dialog;
        std::vector<const char*> buttons;
    } const nested[] = {{"Cofferplug2", "CGenericSchemaDlg", {"1005", "1009"}},
                        {"Cofferplug2", "CEmeraldSchemaDlg", {"1008", "1009"}},
                        {"Cofferplug3", "CRadiusLogLevelsDlg", {"1016"}},
                        {"Cofferplug3", "CWorldgroupConfigDlg", {"1013", "1025"}}};
    for (const Nested& n : nested) {
        void* module = storeModule(n.plugin);
        auto entry = module != nullptr ? reinterpret_cast<PluginEditMailboxPluginConfigFn>(
                                             dlsym(module, "PluginEditMailboxPluginConfig"))
                                       : nullptr;
        if (entry == nullptr)
            continue;
        wanted.push_back(n.dialog);
        renderFrom(
            folder, [&] { entry(nullptr, server, ""); },
            [&](QDialog* first) {
                for (const char* id : n.buttons)
                    press(first, id);
            },
            written);
    }

    // Dialog 131 over sample accounts, through the database store's ui module.
    if (void* ui = storeModule("Cofferplug2ui")) {
        using Select =
            BOOL (*)(HWND, const char*, cofferplug2::ConfigEdit*, std::vector<std::string>*);
        if (auto select = reinterpret_cast<Select>(dlsym(ui, "Cofferplug2uiSelectMailboxes"))) {
            wanted.push_back("CCreateMailboxesDlg");
            SampleAccounts sample;
            std::vector<std::string> chosen;
            renderFrom(
                folder, [&] { select(nullptr, "", &sample, &chosen); }, [](QDialog*) {}, written);
        }
    }

    // Dialog 160 follows dialog 158's "Add NT Group ..."; both need the
    // machine's accounts and groups, so neither is required.
    if (void* accounts = storeModule("Cofferplug1")) {
        auto open = reinterpret_cast<PluginOpenMailboxCreationContextFn>(
            dlsym(accounts, "PluginOpenMailboxCreationContext"));
        auto close = reinterpret_cast<PluginCloseMailboxCreationContextFn>(
            dlsym(accounts, "PluginCloseMailboxCreationContext"));
        if (open != nullptr && close != nullptr)
            renderFrom(
                folder,
                [&] {
                    if (MailboxCreationContext* context = open(nullptr, server, ""))
                        close(context);
                },
                [](QDialog* users) { press(users, "3"); }, written);
    }
}
