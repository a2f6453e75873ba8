// helmpanes_bench: how long each dialog takes from its export's call until
// it is shown and idle, on the offscreen platform over a seeded private root.
// Five rounds, the dialogs alternating within each; the median of each is
// printed against the 300 ms budget (exit 1 when one is over it). The
// mail-list sheet is timed until its members page shows its first rows, for
// a list of 10 and one of 10,000 members (the big one within 1.5 times the
// small one too), and an import of 10,000 lines into an empty list against 1 s.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QTabWidget>
#include <QTimer>

#include "admin/helmpanes/members_page.h"
#include "helmpanes.h"
#include "mailbox_plugin.h"
#include "platform/gui/mvgui.h"
#include "platform/root.h"
#include "rosterhub.h"
#include "testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBudgetMs = 300.0;
constexpr int kRounds = 5;

// Calls show and answers the milliseconds until its dialog was up with no
// event left to handle; the dialog is then cancelled.
double timeToIdle(const std::function<void()>& show) {
    Clock::time_point start = Clock::now();
    double elapsed = -1;
    QTimer poll;
    poll.setInterval(0);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible())
            return;
        poll.stop();
        // A zero timer runs once the queue holds nothing else: the dialog is idle.
        QTimer::singleShot(0, dialog, [&, dialog] {
            elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            dialog->reject();
        });
    });
    poll.start();
    show();
    return elapsed;
}

// Shows the sheet's members page once the sheet is up; then act (may be
// empty) and the time until idle again.
double timeToMembers(const std::function<void()>& show,
                     const std::function<void(helmpanes::CRosterMembersPage*)>& act = {}) {
    Clock::time_point start = Clock::now();
    double elapsed = -1;
    QTimer poll;
    poll.setInterval(0);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible())
            return;
        poll.stop();
        auto* tabs = dialog->findChild<QTabWidget*>("tabs");
        auto* page = dialog->findChild<helmpanes::CRosterMembersPage*>("CRosterMembersPage");
        if (act)
            start = Clock::now();
        tabs->setCurrentWidget(page);
        if (act)
            act(page);
        QTimer::singleShot(0, dialog, [&, dialog] {
            elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            dialog->reject();
        });
    });
    poll.start();
    show();
    return elapsed;
}

// A text-file list of count members.
bool makeList(ServerHandle* server, const std::string& root, const char* name, int count) {
    if (!CreateMailingList(server, name, 2, nullptr))
        return false;
    // Reports back to the sender: leaving the general page asks nothing.
    MailingListHandle* list = OpenMailingList(server, name, nullptr);
    const DWORD toSender = 1;
    const bool set = list != nullptr && SetMailingListProperty(list, REG_DWORD, "BounceAction",
                                                               &toSender, sizeof toSender);
    if (list != nullptr)
        CloseMailingList(list);
    if (!set)
        return false;
    const std::string dir = root + "/SPOOL/lists/" + name + "-request";
    if (!MvMakeDirs(dir.c_str(), 0755))
        return false;
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "member" + std::to_string(i) + "@main.test (Member " + std::to_string(i) + ")\r\n";
    mvtest::writeFile(dir + "/" + name + ".txt", text);
    return true;
}

PluginEditMailboxPluginConfigFn storeEntry(const std::string& folder, const char* plugin) {
    void* module = dlopen((folder + "/" + plugin + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    return module != nullptr ? reinterpret_cast<PluginEditMailboxPluginConfigFn>(
                                   dlsym(module, "PluginEditMailboxPluginConfig"))
                             : nullptr;
}

} // namespace

int main() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    mvgui::ensureApplication();
    mvtest::TempRoot root;
    mvtest::PluginFolder plugins({"Cofferplug2", "Cofferplug2ui", "Cofferplug3", "Cofferplug3ui",
                                  "Cofferplug1", "Cofferplug1ui", "Rosterplug2", "Rosterplug2ui"});
    mvtest::seedServer(
        {"Outbearer\\Parameters", "Intakegate\\Parameters", "Fetchgate\\Parameters"});
    ServerHandle* server = OpenMailServer(nullptr);
    if (server == nullptr) {
        std::fprintf(stderr, "helmpanes_bench: cannot open the server (%u)\n",
                     static_cast<unsigned>(GetLastError()));
        return 1;
    }
    struct Case {
        const char* name;
        std::function<void()> show;
        std::vector<double> times;
    };
    std::vector<Case> cases = {
        {"EditService (142)", [&] { EditService(nullptr, server, "Intakegate"); }, {}},
        {"ServiceControlDialog (135)",
         [&] { ServiceControlDialog(nullptr, server, "Fetchgate", "POP3"); },
         {}},
    };
    for (const char* plugin : {"Cofferplug1", "Cofferplug2", "Cofferplug3"}) {
        PluginEditMailboxPluginConfigFn entry = storeEntry(plugins.path(), plugin);
        if (entry == nullptr) {
            std::fprintf(stderr, "helmpanes_bench: %s has no dialog entry\n", plugin);
            return 1;
        }
        cases.push_back({plugin, [entry, server] { entry(nullptr, server, ""); }, {}});
    }
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    if (!InitMailingListManager(&block) || !makeList(server, root.path(), "small", 10) ||
        !makeList(server, root.path(), "big", 10000) ||
        !makeList(server, root.path(), "empty", 0)) {
        std::fprintf(stderr, "helmpanes_bench: cannot make the lists (%u)\n",
                     static_cast<unsigned>(GetLastError()));
        return 1;
    }
    std::string lines;
    for (int i = 0; i < 10000; ++i)
        lines +=
            "Imported " + std::to_string(i) + " <imported" + std::to_string(i) + "@main.test>\n";
    const std::string importFile = root.path() + "/import.txt";
    mvtest::writeFile(importFile, lines);
    auto roster = [server](const char* name) {
        return [server, name] { EditRoster(nullptr, server, nullptr, name); };
    };
    std::vector<double> small, big, import;
    for (int round = 0; round < kRounds; ++round) {
        for (Case& c : cases)
            c.times.push_back(timeToIdle(c.show));
        small.push_back(timeToMembers(roster("small")));
        big.push_back(timeToMembers(roster("big")));
        import.push_back(timeToMembers(roster("empty"), [&](helmpanes::CRosterMembersPage* page) {
            page->importFile(importFile);
    }));
}
bool over = false;
auto median = [](std::vector<double>& times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
};
auto report = [&](const char* name, std::vector<double>& times, double budget) {
    const double value = median(times);
    over = over || value < 0 || value > budget;
    std::printf("%-28s %10.1f %10.0f\n", name, value, budget);
    return value;
};
std::printf("%-28s %10s %10s\n", "dialog", "median ms", "budget ms");
for (Case& c : cases)
    report(c.name, c.times, kBudgetMs);
const double smallMs = report("EditRoster members, 10", small, kBudgetMs);
const double bigMs = report("EditRoster members, 10000", big, kBudgetMs);
report("Import of 10000 lines", import, 1000.0);
// Ten thousand members may cost at most half again what ten do (with a
// floor of a few milliseconds against timer noise on tiny numbers).
const double ratio = bigMs / std::max(smallMs, 1.0);
const bool ratioOver = bigMs > std::max(1.5 * smallMs, smallMs + 5.0);
std::printf("%-28s %10.2f %10.2f\n", "members 10000 / 10 (ratio)", ratio, 1.5);
over = over || ratioOver;
CloseMailServer(server);
TermMailingListManager();
return over ? 1 : 0;
}
