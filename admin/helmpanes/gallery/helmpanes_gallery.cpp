// helmpanes_gallery: renders every dialog to a PNG so a person can look at them.
//
// Usage: helmpanes_gallery FOLDER. Runs on the root of MERVANE_ROOT (seeding a
// bare server there when the root holds none) on Qt's offscreen platform
// unless a platform is chosen; writes <dialog class>.png per dialog, the
// stores' dialogs too (and those they open) when their ui modules are in the
// plug-in folder, and the mail-list sheet when a membership plug-in is. Each dialog is opened
// through its export or entry (a nested one by its opener's buttons; the mask-list and
// routes-for dialogs directly, over sample contents), pictured once idle and cancelled, so
// nothing is stored. Exit 0 when every picture was written, 1 otherwise, 2 on bad
// usage.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QDialog>
#include <QPixmap>
#include <QTimer>

#include "admin/helmpanes/mask_list.h"
#include "admin/helmpanes/model/security.h"
#include "admin/helmpanes/route_editor.h"
#include "admin/helmpanes/web_permissions.h"
#include "admin/helmpanes/gallery/nested_store_dialogs.h"
#include "helmpanes.h"
#include "mailbox_plugin.h"
#include "helmhub.h"
#include "mervane.h"
#include "platform/gui/mvgui.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "realmhub.h"
#include "rosterhub.h"
#include "program_help.h"

namespace {

// A bare installed server: the product key, the delivery agent's key and a default domain.
bool seedRoot() {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, MV_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                       &key, nullptr) != ERROR_SUCCESS)
        return false;
    DWORD version = 3;
    RegSetValueEx(key, "RegistryFormatVersion", 0, REG_DWORD,
                  reinterpret_cast<const BYTE*>(&version), sizeof version);
    const char domain[] = "gallery.test";
    RegSetValueEx(key, "DefaultDomainName", 0, REG_SZ, reinterpret_cast<const BYTE*>(domain),
                  sizeof domain);
    RegCloseKey(key);
    for (const char* service : {"Outbearer", "Intakegate", "Fetchgate"}) {
        std::string path = std::string(MV_SERVICES_KEY) + "\\" + service + "\\Parameters";
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, nullptr) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
    }
    return true;
}

// Runs show, which opens a modal dialog, and writes that dialog (and any
// dialog it opens at once) to <class>.png before cancelling it; the names
// written are added to written.
void renderModal(const QString& folder, const std::function<void()>& show,
                 std::vector<std::string>& written) {
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible())
            return;
        poll.stop();
        QTimer::singleShot(0, dialog, [&, dialog] {
            QPixmap picture = dialog->grab();
            QString file = folder + "/" + dialog->objectName() + ".png";
            if (!picture.isNull() && picture.save(file, "PNG"))
                written.push_back(dialog->objectName().toStdString());
            dialog->reject();
        });
    });
    poll.start();
    show();
}

// The number of the first loaded membership plug-in that makes lists; 0 for none.
DWORD listPlugin(ServerHandle* server) {
    MembershipPluginEnumeration* plugins = StartMembershipPluginEnumeration(server);
    if (plugins == nullptr)
        return 0;
    DWORD number = 0;
    MembershipPluginInfo info{};
    info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
    while (number == 0 && FindNextMembershipPlugin(plugins, &info))
        if (info.CanCreate != 0)
            number = info.PluginNumber;
    CloseMembershipPluginEnumeration(plugins);
    return number;
}

void* storeModule(const char* plugin) {
    std::string path = std::string(MvGetPluginDir()) + "/" + plugin + ".so";
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(mvhelp::kText, stdout);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: helmpanes_gallery FOLDER\n");
        return 2;
    }
    mvgui::ensureApplication();
    QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "helmpanes_gallery: cannot make %s\n", argv[1]);
        return 1;
    }
    ServerHandle* server = OpenMailServer(nullptr);
    if (server == nullptr && seedRoot())
        server = OpenMailServer(nullptr);
    if (server == nullptr) {
        std::fprintf(stderr, "helmpanes_gallery: cannot open the server (error %u)\n",
                     static_cast<unsigned>(GetLastError()));
        return 1;
    }
    std::vector<std::string> written;
    std::vector<std::string> wanted = {"CServiceControlDialog", "CServicePortDialog"};
    renderModal(
        folder, [&] { ServiceControlDialog(nullptr, server, "Intakegate", "SMTP receiver"); },
        written);
    renderModal(
        folder, [&] { EditService(nullptr, server, "Intakegate"); }, written);
    // The server settings dialogs, the table editors and the security sheet.
    const struct {
        const char* dialog;
        int (*show)(HWND, ServerHandle*);
    } settings[] = {{"CAliasesDialog", EditAliases}, {"CRoutesDialog", EditRoutes},
                    {"CAgentsDialog", EditAgents},   {"CDirectoriesDialog", EditDirectories},
                    {"CMiscDialog", EditMisc},       {"CQuotasDialog", EditQuotas},
                    {"CExpiryDialog", EditExpiry},   {"CSecuritySheet", EditSecurity}};
    for (const auto& dialog : settings) {
        wanted.push_back(dialog.dialog);
        renderModal(
            folder, [&] { dialog.show(nullptr, server); }, written);
    }
    // Their sub-dialogs over sample contents: the relay-from mask list of the
    // security sheet and the routes of one mask of the routing editor. Both
    // edit only what they are handed, and are cancelled.
    wanted.insert(wanted.end(), {"CMaskListDialog", "CRoutesForDialog"});
    std::string masks = "127.0.0.*,192.168.1.*,*.example.test";
    const helmpanes::ProtocolListRow& relayFrom = helmpanes::kProtocolListRows[2];
    renderModal(
        folder,
        [&] {
            helmpanes::RunMaskListDialog(nullptr, server, &masks, relayFrom.title,
                                         relayFrom.helpTopic, relayFrom.unfiltered);
        },
        written);
    ManualRoute routes[2] = {};
    ManualRouteMask mask{};
    std::snprintf(mask.Domain, sizeof mask.Domain, "*.example.test");
    std::snprintf(routes[0].Route, sizeof routes[0].Route, "relay1.example.test");
    std::snprintf(routes[1].Route, sizeof routes[1].Route, "relay2.example.test");
    routes[1].Port = 587;
    routes[1].PreferenceLevel = 10;
    routes[0].Next = &routes[1];
    mask.Routes = &routes[0];
    renderModal(
        folder,
        [&] {
            helmpanes::CRoutesForDialog dialog(nullptr, &mask);
            mvgui::runModal(dialog);
        },
        written);
    // The default domain's sheet, the access keys, the quick-mailbox prompt
    // and one permission dialog.
    wanted.insert(wanted.end(), {"CDomainSheet", "CServerAccessKeysDialog", "CQuickMailboxDialog",
                                 "CAllowedMailboxPropertiesDialog"});
    renderModal(
        folder, [&] { EditDomain(nullptr, server, nullptr); }, written);
    renderModal(
        folder, [&] { EditAccessKeys(nullptr, server); }, written);
    char mailbox[65] = {};
    renderModal(
        folder, [&] { MailboxFastAccess(nullptr, server, "gallery.test", mailbox); }, written);
    renderModal(
        folder,
        [&] {
            helmpanes::EditWebPermissions(nullptr, server, nullptr,
                                          helmpanes::WebPermissionSet::MailboxProperties, true);
        },
        written);
    // The log and schedule dialogs.
    const LogFlagsRow logRows[] = {{"ServerStartStop", "Start and stop", 7},
                                   {"ServerRetryAll", "Retry requests", 7},
                                   {nullptr, nullptr, 0}};
    const std::function<void()> logAndSchedule[] = {
        [&] { EditDbLogConfig(nullptr, server); },
        [&] { EditFileLogConfig(nullptr, server); },
        [&] { EditLogFlags(nullptr, server, "Server Log Flags", logRows); },
        [&] { EditElapsedTimeSchedule(nullptr, server); },
        [&] { ScheduleManagementDialog(nullptr, server); },
        [&] { EditDialupSchedule(nullptr, server); },
    };
    for (const std::function<void()>& show : logAndSchedule)
        renderModal(folder, show, written);
    wanted.insert(wanted.end(), {"CDbLogConfigDialog", "CFileLogConfigDialog", "CLogFlagsDialog",
                                 "CElapsedTimeScheduleDialog", "CScheduleManagementDialog",
                                 "CDialupScheduleDialog"});
    // The mail-list sheet, over a list made in the default domain when a
    // membership plug-in that makes lists is installed.
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    if (InitMailingListManager(&block)) {
        CreateDomain(server, "gallery.test"); // a seeded root names it only
        DWORD plugin = listPlugin(server);
        if (plugin == 0) {
            std::fprintf(stderr, "helmpanes_gallery: no membership plug-in makes lists\n");
        } else {
            wanted.push_back("CRosterSheet");
            if (CreateMailingList(server, "gallery", plugin, nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS)
                renderModal(
                    folder, [&] { EditRoster(nullptr, server, nullptr, "gallery"); }, written);
            else
                std::fprintf(stderr, "helmpanes_gallery: cannot make a mail list (error %u)\n",
                             static_cast<unsigned>(GetLastError()));
        }
        TermMailingListManager();
    } else {
        std::fprintf(stderr, "helmpanes_gallery: no membership plug-in is installed\n");
    }
    // The stores' dialogs, through their own entries, when their ui modules are installed.
    struct Store {
        const char* plugin;
        const char* dialog;
    } const stores[] = {{"Cofferplug1", "CNtMailboxConfigDlg"},
                        {"Cofferplug2", "CDatabasePluginDlg"},
                        {"Cofferplug3", "CRadiusConfigDlg"}};
    for (const Store& store : stores) {
        void* module = storeModule(store.plugin);
        auto entry = module != nullptr ? reinterpret_cast<PluginEditMailboxPluginConfigFn>(
                                             dlsym(module, "PluginEditMailboxPluginConfig"))
                                       : nullptr;
        if (entry == nullptr) {
            std::fprintf(stderr, "helmpanes_gallery: %s is not installed\n", store.plugin);
            continue;
        }
        wanted.push_back(store.dialog);
        renderModal(
            folder, [&] { entry(nullptr, server, ""); }, written);
    }
    // The dialogs the stores open from these (the account store's 158 among them).
    RenderNestedStoreDialogs(folder, server, wanted, written);
    int failures = 0;
    for (const std::string& name : wanted)
        if (std::find(written.begin(), written.end(), name) == written.end()) {
            std::fprintf(stderr, "helmpanes_gallery: no picture of %s\n", name.c_str());
            ++failures;
        }
    CloseMailServer(server);
    return failures == 0 ? 0 : 1;
}
