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
#include "admin/helmpanes/model/security.h"
#include "cofferhub.h"
#include "admin/helmpanes/schedule_dialogs.h"
#include "helmpanes.h"
#include "mervane.h"
#include "mailbox_plugin.h"
#include "realmhub.h"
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

// A table of count aliases, stored as the alias tool stores one.
bool seedAliases(ServerHandle* server, int count) {
    AliasMappingNode* first = nullptr;
    AliasMappingNode** tail = &first;
    for (int i = 0; i < count; ++i) {
        auto* node = static_cast<AliasMappingNode*>(GlobalAlloc(GPTR, sizeof(AliasMappingNode)));
        std::snprintf(node->Alias, sizeof node->Alias, "alias%05d@bench.test", i);
        std::snprintf(node->MappedTo, sizeof node->MappedTo, "user%05d@bench.test", i);
        *tail = node;
        tail = &node->Next;
    }
    BOOL saved = SaveAliasMapping(server, first);
    FreeAliasMapping(first);
    return saved != FALSE;
}

bool seedDomains(ServerHandle* server, int count) {
    for (int i = 0; i < count; ++i)
        if (!CreateDomain(server, ("d" + std::to_string(i) + ".bench.test").c_str()))
            return false;
    return true;
}

} // namespace

int main() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    mvgui::ensureApplication();
    mvtest::TempRoot root;
    mvtest::PluginFolder plugins({"Cofferplug2", "Cofferplug2ui", "Cofferplug3", "Cofferplug3ui",
                                  "Cofferplug1", "Cofferplug1ui", "Cofferplug0", "Rosterplug2",
                                  "Rosterplug2ui"});
    mvtest::seedServer(
        {"Outbearer\\Parameters", "Intakegate\\Parameters", "Fetchgate\\Parameters"});
    ServerHandle* server = OpenMailServer(nullptr);
    if (server == nullptr) {
        std::fprintf(stderr, "helmpanes_bench: cannot open the server (%u)\n",
                     static_cast<unsigned>(GetLastError()));
        return 1;
    }
    // A full retry schedule, and a peers folder of 1,000 entries with a dial command found.
    std::string schedule;
    for (int step = 1; step <= 254; ++step)
        schedule += std::to_string(step) + (step % 50 == 0 ? ":T" : ":F") + (step < 254 ? "," : "");
    mvtest::setString(mvtest::productKey(), "RetrySchedule", schedule);
    mvtest::setString(std::string(MV_SERVICES_KEY) + "\\Outbearer\\Parameters", "DialupDialCommand",
                      "/bin/true %e");
    const std::string peers = mvtest::makeTempDir();
    for (int entry = 0; entry < 1000; ++entry)
        mvtest::writeFile(peers + "/provider" + std::to_string(entry), "noauth\n");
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
        {"EditElapsedTimeSchedule 129", [&] { EditElapsedTimeSchedule(nullptr, server); }, {}},
        {"EditDialupSchedule (191)",
         [&] {
             helmpanes::CDialupScheduleDialog dialog(nullptr, server, peers);
             mvgui::runModal(dialog);
         },
         {}},
    };
    // The domain and mailbox sheets on a domain of 10 and one of 10,000
    // mailboxes: opening must not grow with the domain.
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    if (!InitMailboxManager(&block)) {
        std::fprintf(stderr, "helmpanes_bench: no mailbox manager (%u)\n",
                     static_cast<unsigned>(GetLastError()));
        return 1;
    }
    struct Sized {
        const char* domain;
        int mailboxes;
    } const sized[] = {{"small.test", 10}, {"large.test", 10000}};
    for (const Sized& domain : sized) {
        if (!CreateDomain(server, domain.domain)) {
            std::fprintf(stderr, "helmpanes_bench: cannot make %s\n", domain.domain);
            return 1;
        }
        for (int i = 0; i < domain.mailboxes; ++i)
            if (!CreateMailbox(server, ("user" + std::to_string(i)).c_str(), 0, domain.domain)) {
                std::fprintf(stderr, "helmpanes_bench: cannot make mailbox %d (%u)\n", i,
                             static_cast<unsigned>(GetLastError()));
                return 1;
            }
    }
    const size_t sheets = cases.size();
    cases.push_back({"EditDomain (10)", [&] { EditDomain(nullptr, server, "small.test"); }, {}});
    cases.push_back(
        {"EditDomain (10,000)", [&] { EditDomain(nullptr, server, "large.test"); }, {}});
    cases.push_back(
        {"EditMailbox (10)", [&] { EditMailbox(nullptr, server, "small.test", "user5"); }, {}});
    cases.push_back({"EditMailbox (10,000)",
                     [&] { EditMailbox(nullptr, server, "large.test", "user5000"); },
                     {}});
    for (const char* plugin : {"Cofferplug1", "Cofferplug2", "Cofferplug3"}) {
        PluginEditMailboxPluginConfigFn entry = storeEntry(plugins.path(), plugin);
        if (entry == nullptr) {
            std::fprintf(stderr, "helmpanes_bench: %s has no dialog entry\n", plugin);
            return 1;
        }
        cases.push_back({plugin, [entry, server] { entry(nullptr, server, ""); }, {}});
    }
    if (!seedAliases(server, 10000) || !seedDomains(server, 1000)) {
        std::fprintf(stderr, "helmpanes_bench: cannot seed the tables (%u)\n",
                     static_cast<unsigned>(GetLastError()));
        return 1;
    }
    cases.push_back({"EditAliases (10,000)", [&] { EditAliases(nullptr, server); }, {}});
    cases.push_back({"EditSecurity", [&] { EditSecurity(nullptr, server); }, {}});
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
    std::vector<double> resets, rosterSmall, rosterBig, rosterImport;
    for (int round = 0; round < kRounds; ++round) {
        for (Case& c : cases)
            c.times.push_back(timeToIdle(c.show));
        // The Web Management page's Reset over 1,000 domains, without its reminder.
        Clock::time_point start = Clock::now();
        bool reset = helmpanes::ResetDomainsToServerDefault(server);
        resets.push_back(
            reset ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1);
        rosterSmall.push_back(timeToMembers(roster("small")));
        rosterBig.push_back(timeToMembers(roster("big")));
        rosterImport.push_back(
            timeToMembers(roster("empty"), [&](helmpanes::CRosterMembersPage* page) {
                page->importFile(importFile);
            }));
    }
    bool over = false;
    std::printf("%-28s %10s %10s\n", "dialog", "median ms", "budget ms");
    for (Case& c : cases) {
        std::sort(c.times.begin(), c.times.end());
        double median = c.times[kRounds / 2];
        over = over || median < 0 || median > kBudgetMs;
        std::printf("%-28s %10.1f %10.0f\n", c.name, median, kBudgetMs);
    }
    std::sort(resets.begin(), resets.end());
    const double resetBudgetMs = 1000.0, reset = resets[kRounds / 2];
    over = over || reset < 0 || reset > resetBudgetMs;
    std::printf("%-28s %10.1f %10.0f\n", "Reset (1,000 domains)", reset, resetBudgetMs);
    // A big domain may take at most 1.5 times a small one's time (10 ms of
    // slack for the timer on a loaded machine).
    for (size_t small = sheets; small < sheets + 4; small += 2) {
        double little = cases[small].times[kRounds / 2], big = cases[small + 1].times[kRounds / 2];
        double ratio = little > 0 ? big / little : 0;
        bool grows = ratio > 1.5 && big - little > 10.0;
        over = over || grows;
        std::printf("%-28s %10.2fx %s\n", cases[small + 1].name, ratio,
                    grows ? "over 1.5x" : "within 1.5x");
    }
    auto report = [&](const char* name, std::vector<double>& times, double budget) {
        std::sort(times.begin(), times.end());
        const double value = times[times.size() / 2];
        over = over || value < 0 || value > budget;
        std::printf("%-28s %10.1f %10.0f\n", name, value, budget);
        return value;
    };
    const double smallMs = report("EditRoster members, 10", rosterSmall, kBudgetMs);
    const double bigMs = report("EditRoster members, 10000", rosterBig, kBudgetMs);
    report("Import of 10000 lines", rosterImport, 1000.0);
    // Ten thousand members may cost at most half again what ten do (with a
    // floor of a few milliseconds against timer noise on tiny numbers).
    const bool ratioOver = bigMs > std::max(1.5 * smallMs, smallMs + 5.0);
    std::printf("%-28s %10.2fx %s\n", "members 10000 / 10", bigMs / std::max(smallMs, 1.0),
                ratioOver ? "over 1.5x" : "within 1.5x");
    over = over || ratioOver;
    CloseMailServer(server);
    TermMailingListManager();
    TermMailboxManager();
    mvtest::removeTree(peers);
    return over ? 1 : 0;
}
