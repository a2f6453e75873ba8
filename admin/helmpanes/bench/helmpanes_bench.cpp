// helmpanes_bench: how long each dialog takes from its export's call until
// it is shown and idle, on the offscreen platform over a seeded private root.
// Five rounds, the dialogs alternating within each; the median of each is
// printed against the 300 ms budget (exit 1 when one is over it).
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
#include <QTimer>

#include "admin/helmpanes/schedule_dialogs.h"
#include "helmpanes.h"
#include "mervane.h"
#include "mailbox_plugin.h"
#include "platform/gui/mvgui.h"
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
                                  "Cofferplug1", "Cofferplug1ui"});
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
    for (const char* plugin : {"Cofferplug1", "Cofferplug2", "Cofferplug3"}) {
        PluginEditMailboxPluginConfigFn entry = storeEntry(plugins.path(), plugin);
        if (entry == nullptr) {
            std::fprintf(stderr, "helmpanes_bench: %s has no dialog entry\n", plugin);
            return 1;
        }
        cases.push_back({plugin, [entry, server] { entry(nullptr, server, ""); }, {}});
    }
    for (int round = 0; round < kRounds; ++round)
        for (Case& c : cases)
            c.times.push_back(timeToIdle(c.show));
    bool over = false;
    std::printf("%-28s %10s %10s\n", "dialog", "median ms", "budget ms");
    for (Case& c : cases) {
        std::sort(c.times.begin(), c.times.end());
        double median = c.times[kRounds / 2];
        over = over || median < 0 || median > kBudgetMs;
        std::printf("%-28s %10.1f %10.0f\n", c.name, median, kBudgetMs);
    }
    CloseMailServer(server);
    mvtest::removeTree(peers);
    return over ? 1 : 0;
}
