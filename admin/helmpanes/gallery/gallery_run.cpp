// The gallery's walk: every dialog, every page, every dialog a button opens.
#include "admin/helmpanes/gallery/gallery_run.h"

#include <dlfcn.h>

#include <strings.h>

#include <cstdio>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTabWidget>
#include <QTimer>

#include "admin/helmpanes/gallery/nested_store_dialogs.h"
#include "admin/helmpanes/mask_list.h"
#include "admin/helmpanes/model/security.h"
#include "admin/helmpanes/route_editor.h"
#include "admin/helmpanes/web_permissions.h"
#include "cofferhub.h"
#include "helmpanes.h"
#include "mailbox_plugin.h"
#include "platform/gui/mvgui.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "realmhub.h"
#include "rosterhub.h"

namespace gallery {

namespace {

// The tab widget of the dialog's own pages (not one nested in a page).
QTabWidget* pagesOf(QDialog* dialog) {
    // findChildren goes through the whole tree, so it also returns tab widgets that sit inside a
    // page of another one. Those have to be passed over, or the walk would step through the wrong
    // set of pages.
    for (QTabWidget* tabs : dialog->findChildren<QTabWidget*>()) {
        QWidget* up = tabs->parentWidget();
        // The climb ends at the dialog, at the top of the tree or at an enclosing tab widget. Only
        // the first of these means that tabs belongs to the dialog itself.
        while (up != nullptr && up != dialog && qobject_cast<QTabWidget*>(up) == nullptr)
            up = up->parentWidget();
        if (up == dialog)
            return tabs;
    }
    return nullptr;
}

// Lets layouts, pages loaded on first show and timers of zero run.
void settle() {
    // Handling one event can post another, such as a layout request after a page fills itself, so
    // one pass may not be enough.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

QString pageName(QTabWidget* tabs, int index) {
    // A page without an object name gets its position counted from 1: the page at index 1 becomes
    // "2", and its picture "<class>-2".
    QString name = tabs->widget(index)->objectName();
    return name.isEmpty() ? QString::number(index + 1) : name;
}

} // namespace

// The outcome is held by reference and written to until the destructor ends, so it must outlive
// the renderer. The hook set here captures this, which is why the destructor takes it out again.
Renderer::Renderer(QString folder, Visitor visit, Outcome& outcome)
    : folder_(std::move(folder)), visit_(std::move(visit)), outcome_(outcome) {
    // Boxes are answered without being shown, with the answer that changes
    // nothing; each is a warning, since a person opening and leaving the
    // dialogs would have met it.
    mvgui::setMessageBoxHook([this](const QString& text, const QString&, unsigned style) {
        // The box itself is never shown, so the active modal widget is still the dialog that
        // raised it. Its name starts the warning, or "?" if no dialog is up.
        QWidget* active = QApplication::activeModalWidget();
        outcome_.warnings.push_back(
            (active != nullptr ? active->objectName().toStdString() : std::string("?")) + ": " +
            text.toStdString());
        // The low four bits of the style hold the button set; masking drops icon and
        // default-button flags, which would spoil the comparisons. The answer is No where there is
        // one, otherwise Cancel, and OK only for the remaining sets.
        const unsigned buttons = style & 0xF;
        return buttons == mvgui::kMbYesNo || buttons == mvgui::kMbYesNoCancel ? mvgui::kIdNo
               : buttons == mvgui::kMbOkCancel                                ? mvgui::kIdCancel
                                                                              : mvgui::kIdOk;
    });
}

// Drops the hook first, then settles what is missing. Names are compared exactly, so a wanted
// "CDomainSheet" is met by that picture and not by "CDomainSheet-2". One picture satisfies a name
// wanted several times, while an unmet name is listed once for each time it was wanted.
Renderer::~Renderer() {
    mvgui::setMessageBoxHook({});
    for (const std::string& name : wanted_) {
        bool found = false;
        for (const std::string& written : outcome_.written)
            found = found || written == name;
        if (!found)
            outcome_.missing.push_back(name);
    }
}

void Renderer::addOpeners(const QString& dialogClass, std::vector<const char*> clicks,
                          std::vector<std::string> wanted) {
    // A second call for the same class replaces its clicks, whereas the wanted names add up. Only
    // the pointers to the ids are kept, so the strings must live as long as the renderer, as
    // literals do.
    openers_[dialogClass] = std::move(clicks);
    wanted_.insert(wanted_.end(), wanted.begin(), wanted.end());
}

void Renderer::render(const std::function<void()>& show, const std::string& wanted,
                      const QString& tag) {
    // The name is put together the way handle does it for the outermost dialog: "CRosterSheet"
    // with the tag "digest" is wanted as "CRosterSheet.digest".
    if (!wanted.empty())
        wanted_.push_back(wanted + (tag.isEmpty() ? "" : "." + tag.toStdString()));
    tag_ = tag;
    // show does not return until its dialog is closed, so the timer has to run before the call. It
    // ticks inside the dialog's own event loop, where poll finds the dialog and has it handled and
    // cancelled. Being local, it stops when show returns.
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [this] { poll(); });
    timer.start();
    show();
}

// Runs on every tick and picks up whichever modal dialog is in front, including one opened by a
// click from handle. That is how nested dialogs get the same treatment without a render call of
// their own.
void Renderer::poll() {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible() || handling_.count(dialog) != 0)
        return;
    // Marked before the call is queued, so that the next ticks do not queue the same dialog again
    // while it is being worked on.
    handling_.insert(dialog);
    // handle runs from its own single shot and not inside the timer's slot. Qt does not fire a
    // timer again while its slot is still running, so a direct call would stop the polling and
    // leave dialogs opened by handle unanswered.
    QTimer::singleShot(0, dialog, [this, dialog] { handle(dialog); });
}

void Renderer::handle(QDialog* dialog) {
    const QString name = dialog->objectName();
    if (name == "CReminderDialog") {
        // A reminder nobody asked for: noted, and cancelled as a person
        // unsure of it would.
        QWidget* owner =
            dialog->parentWidget() != nullptr ? dialog->parentWidget()->window() : nullptr;
        outcome_.warnings.push_back(
            (owner != nullptr ? owner->objectName().toStdString() : std::string("?")) +
            ": reminder \"" + dialog->windowTitle().toStdString() + "\"");
        // Leaves before depth_ is touched and before any picture is taken, so a reminder shows up
        // only among the warnings.
        dialog->reject();
        handling_.erase(dialog);
        return;
    }
    QString base = name;
    // The tag marks only the dialog that render asked for. Dialogs opened by its buttons run at a
    // greater depth and keep their plain class name.
    if (depth_ == 0 && !tag_.isEmpty())
        base += "." + tag_;
    // Raised before the first settle, since events run from here on may open another dialog and
    // re-enter handle, which must then see itself as nested.
    ++depth_;
    settle();
    QTabWidget* tabs = pagesOf(dialog);
    if (tabs == nullptr) {
        picture(dialog, base);
    } else {
        // Visibility is tested again for each page because the events run by settle may have
        // closed the dialog.
        for (int i = 0; i < tabs->count() && dialog->isVisible(); ++i) {
            tabs->setCurrentIndex(i);
            settle();
            // Something that reacts to the switch can put another page back in front. Picturing it
            // anyway would file the wrong page under this one's name, so it becomes a warning.
            if (tabs->currentIndex() != i) {
                outcome_.warnings.push_back(base.toStdString() + ": page " +
                                            pageName(tabs, i).toStdString() + " cannot be shown");
                continue;
            }
            // The first page takes the bare name, which is the name that render and addOpeners
            // list as wanted.
            picture(dialog, i == 0 ? base : base + "-" + pageName(tabs, i));
        }
    }
    // Looked up by the class name and not by base, so a tagged dialog gets the same clicks as an
    // untagged one.
    auto clicks = openers_.find(name);
    if (clicks != openers_.end())
        for (const char* id : clicks->second) {
            // Ids are object names. One that is not found is skipped without a message; if it
            // should have opened a wanted dialog, that dialog ends up in missing. Clicking a
            // disabled button does nothing, so a click that enables another must come earlier in
            // the list.
            auto* button = dialog->findChild<QAbstractButton*>(QString::fromLatin1(id));
            if (button == nullptr || !dialog->isVisible())
                continue;
            // Brings the button's page to the front, so that a page loaded on first show is filled
            // before the click.
            if (tabs != nullptr)
                for (int i = 0; i < tabs->count(); ++i)
                    if (tabs->widget(i)->isAncestorOf(button))
                        tabs->setCurrentIndex(i);
            settle();
            button->click(); // returns once what it opened is pictured and cancelled
        }
    --depth_;
    // A click may already have closed the dialog. Otherwise rejecting it ends its modal loop,
    // which lets render, or the click that opened it, return.
    if (dialog->isVisible())
        dialog->reject();
    // A later dialog can be created at the same address. If the old pointer stayed in the set,
    // poll would pass the new dialog over and nothing would close it.
    handling_.erase(dialog);
}

void Renderer::picture(QDialog* dialog, const QString& name) {
    // Tries the plain name, then "-2", "-3" and so on until one is free. Only names written in
    // this outcome count as taken, so a file left in the folder by an earlier run is overwritten.
    QString unique = name;
    for (int n = 2;; ++n) {
        bool taken = false;
        for (const std::string& written : outcome_.written)
            taken = taken || written == unique.toStdString();
        if (!taken)
            break;
        unique = name + "-" + QString::number(n);
    }
    QPixmap shot = dialog->grab();
    // After a failed write the name is not recorded and the visitor is not called, so a wanted
    // picture is reported as missing.
    if (shot.isNull() || !shot.save(folder_ + "/" + unique + ".png", "PNG")) {
        std::fprintf(stderr, "helmpanes_gallery: cannot write %s.png\n",
                     unique.toLocal8Bit().constData());
        return;
    }
    outcome_.written.push_back(unique.toStdString());
    // The dialog is still open with this page in front, and the clicks have not been made yet.
    if (visit_)
        visit_(dialog, unique);
}

namespace {

// The numbers of the loaded membership plug-ins that make lists, in order.
std::vector<DWORD> listPlugins(ServerHandle* server) {
    std::vector<DWORD> numbers;
    MembershipPluginEnumeration* plugins = StartMembershipPluginEnumeration(server);
    if (plugins == nullptr)
        return numbers;
    MembershipPluginInfo info{};
    info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
    while (FindNextMembershipPlugin(plugins, &info))
        if (info.CanCreate != 0)
            numbers.push_back(info.PluginNumber);
    CloseMembershipPluginEnumeration(plugins);
    return numbers;
}

std::string defaultDomain(ServerHandle* server) {
    char name[257] = {};
    return GetDefaultDomainName(server, name, sizeof name) ? name : "";
}

// The first mailbox of the domain; "" for none.
std::string firstMailbox(ServerHandle* server, const std::string& domain) {
    MailboxEnumeration* all = StartMailboxEnumeration(server, domain.c_str());
    if (all == nullptr)
        return {};
    char name[257] = {};
    DWORD length = sizeof name;
    LONG plugin = 0;
    std::string found = FindNextMailbox(all, name, &length, &plugin) ? name : "";
    CloseMailboxEnumeration(all);
    return found;
}

// A list of the domain: the first that is (digest) or is not a digest list,
// of the plug-in given (any for -1); its name ("" for none) and plug-in.
std::pair<std::string, LONG> firstList(ServerHandle* server, const std::string& domain, bool digest,
                                       LONG wanted = -1) {
    MailingListEnumeration* all = StartMailingListEnumeration(server, domain.c_str());
    if (all == nullptr)
        return {};
    std::pair<std::string, LONG> found;
    char name[257] = {};
    DWORD length = sizeof name;
    LONG plugin = 0;
    while (found.first.empty() && FindNextMailingList(all, name, &length, &plugin)) {
        // The call leaves the length of the name in length, and the string is built from that
        // count.
        std::string list(name, length);
        // "-digest" has 7 characters, so a list must be longer than that to count.
        // "gallery-digest" has 14, and the comparison starts at offset 7. Case does not matter.
        const bool isDigest =
            list.size() > 7 && strcasecmp(list.c_str() + list.size() - 7, "-digest") == 0;
        if (isDigest == digest && (wanted < 0 || plugin == wanted))
            found = {list, plugin};
        // Restores the full buffer size that the last call replaced with a name's length;
        // otherwise the next call would be told of a much smaller buffer.
        length = sizeof name;
    }
    CloseMailingListEnumeration(all);
    return found;
}

// The gallery's own domain for the samples a root does not have, made on
// first need. The server's folders go back to their defaults below the root
// first, so what the samples make stays in the root the walk runs on.
class Samples {
  public:
    static constexpr const char* kDomain = kSampleDomain;
    bool ensure(ServerHandle* server) {
        // Only success is remembered, so a failed attempt is repeated at the next call. A domain
        // that already exists counts as success, which lets the walk run again on the same root.
        if (!made_) {
            for (const char* folder : {"MailInBoxDir", "MailSpoolDir"})
                SetMailServerProperty(server, nullptr, REG_SZ, folder, "", 1);
            made_ = CreateDomain(server, kDomain) || GetLastError() == ERROR_DOMAIN_EXISTS;
        }
        return made_;
    }

  private:
    bool made_ = false;
};

void* storeModule(const char* plugin) {
    std::string path = std::string(MvGetPluginDir()) + "/" + plugin + ".so";
    // Null when the module cannot be loaded. The handle is not closed, so functions taken from it
    // stay valid. RTLD_LOCAL keeps the modules' symbols apart, which matters because each store is
    // asked for an entry of the same name.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void serverDialogs(Renderer& r, ServerHandle* server) {
    // The lambdas here capture by reference, which works because render has run them to the end by
    // the time it returns.
    r.render([&] { ServiceControlDialog(nullptr, server, "Intakegate", "SMTP receiver"); },
             "CServiceControlDialog");
    r.render([&] { EditService(nullptr, server, "Intakegate"); }, "CServicePortDialog");
    const struct {
        const char* dialog;
        int (*show)(HWND, ServerHandle*);
    } settings[] = {{"CAliasesDialog", EditAliases}, {"CRoutesDialog", EditRoutes},
                    {"CAgentsDialog", EditAgents},   {"CDirectoriesDialog", EditDirectories},
                    {"CMiscDialog", EditMisc},       {"CQuotasDialog", EditQuotas},
                    {"CExpiryDialog", EditExpiry},   {"CSecuritySheet", EditSecurity}};
    for (const auto& dialog : settings)
        r.render([&] { dialog.show(nullptr, server); }, dialog.dialog);
    // The routes of one mask, over sample contents: the routing editor opens
    // it only for a mask it holds.
    ManualRoute routes[2] = {};
    // The mask points to the first route and that one to the second, whose zeroed Next ends the
    // chain. All of it lives on this stack frame and must outlast the dialog.
    ManualRouteMask mask{};
    std::snprintf(mask.Domain, sizeof mask.Domain, "*.example.test");
    std::snprintf(routes[0].Route, sizeof routes[0].Route, "relay1.example.test");
    std::snprintf(routes[1].Route, sizeof routes[1].Route, "relay2.example.test");
    routes[1].Port = 587;
    routes[1].PreferenceLevel = 10;
    routes[0].Next = &routes[1];
    mask.Routes = &routes[0];
    r.render(
        [&] {
            helmpanes::CRoutesForDialog dialog(nullptr, &mask);
            mvgui::runModal(dialog);
        },
        "CRoutesForDialog");
    r.render([&] { EditAccessKeys(nullptr, server); }, "CServerAccessKeysDialog");
    // The table is passed without a count; the row of nulls marks its end.
    const LogFlagsRow logRows[] = {{"ServerStartStop", "Start and stop", 7},
                                   {"ServerRetryAll", "Retry requests", 7},
                                   {nullptr, nullptr, 0}};
    r.render([&] { EditDbLogConfig(nullptr, server); }, "CDbLogConfigDialog");
    r.render([&] { EditFileLogConfig(nullptr, server); }, "CFileLogConfigDialog");
    r.render([&] { EditLogFlags(nullptr, server, "Server Log Flags", logRows); },
             "CLogFlagsDialog");
    r.render([&] { EditElapsedTimeSchedule(nullptr, server); }, "CElapsedTimeScheduleDialog");
    r.render([&] { ScheduleManagementDialog(nullptr, server); }, "CScheduleManagementDialog");
    r.render([&] { EditDialupSchedule(nullptr, server); }, "CDialupScheduleDialog");
}

void recordSheets(Renderer& r, ServerHandle* server, const SampleListHook& sampleList) {
    Samples samples;
    const std::string domain = defaultDomain(server);
    r.render([&] { EditDomain(nullptr, server, nullptr); }, "CDomainSheet");

    std::string mailboxDomain = domain, mailbox = firstMailbox(server, domain);
    // Three sources in turn: a mailbox of the default domain, one already in the sample domain,
    // perhaps from an earlier walk, and last a new one called "gallery". mailboxDomain changes
    // along with it so that the pair stays matched.
    if (mailbox.empty() && samples.ensure(server)) {
        mailboxDomain = Samples::kDomain;
        mailbox = firstMailbox(server, mailboxDomain);
        if (mailbox.empty() && CreateMailbox(server, "gallery", 0, Samples::kDomain))
            mailbox = "gallery";
    }
    if (mailbox.empty()) {
        std::fprintf(stderr, "helmpanes_gallery: no mailbox to show (error %u)\n",
                     static_cast<unsigned>(GetLastError()));
        // Nothing can be rendered, but the name is still wanted, so the gap shows in missing and
        // not just on stderr.
        r.want("CMailboxSheet");
    } else {
        r.render([&] { EditMailbox(nullptr, server, mailboxDomain.c_str(), mailbox.c_str()); },
                 "CMailboxSheet");
    }
    char quick[65] = {};
    r.render([&] { MailboxFastAccess(nullptr, server, mailboxDomain.c_str(), quick); },
             "CQuickMailboxDialog");

    // A plain list and a digest list (the sheet with every page), then a
    // list of each other plug-in that makes lists (its own page).
    const std::vector<DWORD> plugins = listPlugins(server);
    // Plug-in numbers of the lists shown so far; the last loop uses it to skip plug-ins that
    // already had their turn.
    std::set<LONG> shown;
    // Shows one roster sheet, for an existing list of the default domain if one fits, else for a
    // sample list. A plugin of -1 accepts any plug-in.
    auto show = [&](bool digest, LONG plugin, const std::string& sample, const QString& tag) {
        const std::string picture = "CRosterSheet" + (tag.isEmpty() ? "" : "." + tag.toStdString());
        auto [list, made] = firstList(server, domain, digest, plugin);
        std::string listDomain = domain;
        if (list.empty()) {
            // An empty result carries plug-in 0, which means nothing here, so the number is chosen
            // afresh: the one asked for, else the first that makes lists. With plug-ins 2 and 5
            // and -1 asked for, that is 2; with no plug-ins it stays -1 and the sheet is reported
            // missing.
            made = plugin >= 0 ? plugin : plugins.empty() ? -1 : static_cast<LONG>(plugins[0]);
            if (made < 0 || !samples.ensure(server)) {
                std::fprintf(stderr, "helmpanes_gallery: no membership plug-in makes lists\n");
                r.want(picture);
                return;
            }
            listDomain = Samples::kDomain;
            // A list left by an earlier walk is as good as a new one, so that error is let
            // through.
            if (!CreateMailingList(server, sample.c_str(), static_cast<DWORD>(made),
                                   Samples::kDomain) &&
                GetLastError() != ERROR_ALREADY_EXISTS) {
                std::fprintf(stderr, "helmpanes_gallery: cannot make a mail list (error %u)\n",
                             static_cast<unsigned>(GetLastError()));
                r.want(picture);
                return;
            }
            list = sample;
            if (sampleList)
                sampleList(list);
        }
        shown.insert(made);
        r.render([&] { EditRoster(nullptr, server, listDomain.c_str(), list.c_str()); },
                 "CRosterSheet", tag);
    };
    show(false, -1, "gallery", "");
    show(true, -1, "gallery-digest", "digest");
    // If the two lists above both came from plug-in 1 and plug-ins 1 and 3 make lists, only 3 is
    // left. Its sample would be "gallery3" and its picture "CRosterSheet.plugin3".
    for (DWORD plugin : plugins)
        if (shown.count(static_cast<LONG>(plugin)) == 0)
            show(false, static_cast<LONG>(plugin), "gallery" + std::to_string(plugin),
                 "plugin" + QString::number(plugin));
}

void storeDialogs(Renderer& r, ServerHandle* server) {
    // Must come before the dialogs are rendered, since handle looks the clicks up while a dialog
    // is open.
    AddStoreOpeners(r);
    const struct {
        const char* plugin;
        const char* dialog;
    } stores[] = {{"Cofferplug1", "CNtMailboxConfigDlg"},
                  {"Cofferplug2", "CDatabasePluginDlg"},
                  {"Cofferplug3", "CRadiusConfigDlg"}};
    for (const auto& store : stores) {
        void* module = storeModule(store.plugin);
        auto entry = module != nullptr ? reinterpret_cast<PluginEditMailboxPluginConfigFn>(
                                             dlsym(module, "PluginEditMailboxPluginConfig"))
                                       : nullptr;
        // A store without its module or entry is skipped before render is called, so its dialog is
        // never wanted and does not count as missing.
        if (entry == nullptr) {
            std::fprintf(stderr, "helmpanes_gallery: %s is not installed\n", store.plugin);
            continue;
        }
        r.render([&] { entry(nullptr, server, ""); }, store.dialog);
    }
    RenderStoreDialogs(r, server);
}

} // namespace

Outcome RenderAll(const QString& folder, ServerHandle* server, const Visitor& visit,
                  const SampleListHook& sampleList) {
    Outcome outcome;
    QDir().mkpath(folder);
    ManagerInitBlock domains{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    ManagerInitBlock mailboxes = domains, lists = domains;
    // Each result is kept so that only managers that started are ended below. A failure does not
    // stop the walk; dialogs that then fail to appear are listed as missing.
    const bool domainsUp = InitDomainManager(&domains) != 0;
    const bool mailboxesUp = InitMailboxManager(&mailboxes) != 0;
    const bool listsUp = InitMailingListManager(&lists) != 0;
    {
        // The block ends the renderer's life before the managers are shut down and before outcome
        // is returned. Its destructor fills in missing, so without the block the list could be
        // added too late.
        Renderer r(folder, visit, outcome);
        // What buttons open: the database log's advanced settings (once
        // logging is ticked), the
        // dial-up schedule's day schedules, the security sheet's mask lists
        // and permission sets, the domain's permission sets, the stores'
        // own dialogs (radios first where a button depends on them).
        r.addOpeners("CDbLogConfigDialog", {"1289", "1294"}, {"CDbLogAdvancedDialog"});
        r.addOpeners("CDialupScheduleDialog", {"1185", "1186"}, {"CTimeScheduleDialog"});
        r.addOpeners("CSecuritySheet",
                     {"1012", "1019", "1013", "1014", "1365", "1370", "1367", "1369", "1366"},
                     {"CMaskListDialog", "CAllowedPluginTypesDialog",
                      "CAllowedDomainPropertiesDialog", "CAllowedMailboxPropertiesDialog",
                      "CAllowedDomainOperationsDialog"});
        // No wanted names are given, so what these buttons open is pictured but not required. A
        // class already pictured from another sheet gets a numbered name here.
        r.addOpeners("CDomainSheet", {"1365", "1369", "1367", "1368", "1366"});
        serverDialogs(r, server);
        recordSheets(r, server, sampleList);
        storeDialogs(r, server);
    }
    // Ended in the reverse of the order in which they were started.
    if (listsUp)
        TermMailingListManager();
    if (mailboxesUp)
        TermMailboxManager();
    if (domainsUp)
        TermDomainManager();
    return outcome;
}

} // namespace gallery
