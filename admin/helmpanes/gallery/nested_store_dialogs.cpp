// The gallery's walk over the stores' nested dialogs: each reached the way
// a person reaches it, from the store's first dialog.
#include "admin/helmpanes/gallery/nested_store_dialogs.h"

#include <dlfcn.h>

#include "mailbox_plugin.h"
#include "platform/root.h"
#include "plugins/mailbox/cofferplug2/config_edit.h"

namespace gallery {

namespace {

void* storeModule(const char* module) {
    std::string path = std::string(MvGetPluginDir()) + "/" + module + ".so";
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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

void AddStoreOpeners(Renderer& r) {
    // The database store's schema dialogs follow their radios; the RADIUS
    // store's Worldgroup settings follow its mode.
    if (storeModule("Cofferplug2ui") != nullptr)
        r.addOpeners("CDatabasePluginDlg", {"1005", "1009", "1008", "1009"},
                     {"CGenericSchemaDlg", "CEmeraldSchemaDlg"});
    if (storeModule("Cofferplug3ui") != nullptr)
        r.addOpeners("CRadiusConfigDlg", {"1016", "1013", "1025"},
                     {"CRadiusLogLevelsDlg", "CWorldgroupConfigDlg"});
    // Dialog 160 follows dialog 158's group button.
    r.addOpeners("CAddNtUserDlg", {"3"});
}

void RenderStoreDialogs(Renderer& r, ServerHandle* server) {
    // Dialog 131 over sample accounts, through the database store's ui module.
    if (void* ui = storeModule("Cofferplug2ui")) {
        using Select =
            BOOL (*)(HWND, const char*, cofferplug2::ConfigEdit*, std::vector<std::string>*);
        if (auto select = reinterpret_cast<Select>(dlsym(ui, "Cofferplug2uiSelectMailboxes"))) {
            SampleAccounts sample;
            std::vector<std::string> chosen;
            r.render([&] { select(nullptr, "", &sample, &chosen); }, "CCreateMailboxesDlg");
        }
    }
    // Dialog 158 lists the machine's accounts without a mailbox; a machine
    // without any shows a message in its place, so neither it nor 160 is
    // required.
    if (void* accounts = storeModule("Cofferplug1")) {
        auto open = reinterpret_cast<PluginOpenMailboxCreationContextFn>(
            dlsym(accounts, "PluginOpenMailboxCreationContext"));
        auto close = reinterpret_cast<PluginCloseMailboxCreationContextFn>(
            dlsym(accounts, "PluginCloseMailboxCreationContext"));
        if (open != nullptr && close != nullptr)
            r.render([&] {
                if (MailboxCreationContext* context = open(nullptr, server, ""))
                    close(context);
            });
    }
}

} // namespace gallery
