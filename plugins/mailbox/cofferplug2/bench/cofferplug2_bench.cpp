// Password checks per second through Cofferplug2 (open, ValidMailboxPassword, close of a Generic
// mailbox on a private PostgreSQL), beside a raw loop of the same prepared SELECT on one unixODBC
// connection in the same run; prints the ratio at the end.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "mailbox_plugin.h"
#include "plugins/mailbox/cofferplug2/bench/raw_select.h"
#include "plugins/mailbox/cofferplug2/tests/pg_fixture.h"

namespace {

// Times two loops over the same seeded accounts and compares their rates. A World, built on first
// use and then reused, holds the temporary server, the loaded plug-in and a fresh database; both
// loops take their accounts or DSN from it. Each loop leaves its rate in g_rates under a name and
// thread count, and main reads the pairs back once the runs are over. main also destroys the World
// explicitly.
constexpr int kMailboxes = 100;

struct World {
    std::unique_ptr<mvtest::TempRoot> root;
    std::unique_ptr<mvtest::PluginFolder> folder;
    std::string dsn;
    ServerHandle* server = nullptr;
    void* module = nullptr;
    PluginOpenMailboxFn open = nullptr;
    PluginValidMailboxPasswordFn valid = nullptr;
    PluginCloseMailboxFn close = nullptr;
    bool ok = false;

    // Runs after a half-finished constructor too, hence the null checks. The plug-in is unloaded
    // first, then the server closed, then the hives; root and folder are members, so they are
    // destroyed only after this body.
    ~World() {
        if (module != nullptr)
            dlclose(module);
        if (server != nullptr)
            CloseMailServer(server);
        MvRegCloseHives();
    }
    World() {
        auto& pg = c2test::PgAccounts::instance();
        if (!pg.available())
            return;
        // An early return above leaves ok false, which both loops test before they touch the
        // server or the DSN.
        root = std::make_unique<mvtest::TempRoot>();
        folder = std::make_unique<mvtest::PluginFolder>(std::vector<std::string>{"Cofferplug2"});
        mvtest::seedServer({"Outbearer"}, "main.test");
        dsn = pg.freshDatabase();
        // generate_series includes both ends, so 0 to 99 gives 100 rows, user0/pw0 to user99/pw99,
        // the same pairs the loops compute from n.
        pg.sql("INSERT INTO Mailboxes SELECT 'user' || i, 'User ' || i, 'pw' || i, 'example.org' "
               "FROM generate_series(0, " +
               std::to_string(kMailboxes - 1) + ") i");
        c2test::configure(dsn);
        server = OpenMailServer(nullptr);
        module = dlopen((folder->path() + "/Cofferplug2.so").c_str(), RTLD_NOW);
        if (server == nullptr || module == nullptr)
            return;
        open = reinterpret_cast<PluginOpenMailboxFn>(dlsym(module, "PluginOpenMailbox"));
        valid = reinterpret_cast<PluginValidMailboxPasswordFn>(
            dlsym(module, "PluginValidMailboxPassword"));
        close = reinterpret_cast<PluginCloseMailboxFn>(dlsym(module, "PluginCloseMailbox"));
        ok = open && valid && close;
    }
};

std::unique_ptr<World> g_world;

World& world() {
    if (!g_world)
        g_world = std::make_unique<World>();
    return *g_world;
}

std::mutex g_ratesLock;
std::map<std::string, double> g_rates;

// One thread reports for the whole run. A later run with the same name and thread count overwrites
// the entry, so the last one is what main prints.
void record(benchmark::State& state, const std::string& name, double seconds) {
    if (state.thread_index() != 0)
        return;
    std::lock_guard<std::mutex> guard(g_ratesLock);
    // Iterations are per thread, hence the product: 1000 iterations on 8 threads in 2 seconds give
    // 4000 per second.
    g_rates[name + "/" + std::to_string(state.threads())] =
        static_cast<double>(state.iterations()) * state.threads() / seconds;
}

void BM_Cofferplug2Check(benchmark::State& state) {
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("PostgreSQL or the plug-in is missing");
        return;
    }
    HKEY key = GetMainProductKey(w.server);
    // Threads start 7 accounts apart (thread 3 at user21), so they do not ask for the same row in
    // step.
    int i = static_cast<int>(state.thread_index()) * 7;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int n = i++ % kMailboxes;
        std::string name = "user" + std::to_string(n);
        std::string password = "pw" + std::to_string(n);
        PluginMailbox* mailbox = w.open(w.server, name.c_str(), key, "example.org");
        if (mailbox == nullptr || !w.valid(mailbox, password.c_str())) {
            state.SkipWithError("check failed");
            break;
        }
        w.close(mailbox);
    }
    record(state, "plugin",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.SetItemsProcessed(state.iterations());
}

// The same SELECT, prepared once on one connection per thread.
void BM_RawPreparedSelect(benchmark::State& state) {
    World& w = world();
    if (!w.ok) {
        state.SkipWithError("PostgreSQL is missing");
        return;
    }
    RawSelect raw;
    // In an ODBC connection string, braces let a value hold semicolons and equals signs, and a
    // doubled closing brace inside them stands for one.
    if (!raw.connect("DSN=" + w.dsn + ";UID=mail;PWD={m;p}}w=x}",
                     "SELECT FullName, Password FROM Mailboxes WHERE Mailbox=?")) {
        state.SkipWithError("connect failed");
        return;
    }
    // Starts at the same offsets as the plug-in loop, with connecting and preparing already done,
    // so neither is timed.
    int i = static_cast<int>(state.thread_index()) * 7;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!raw.run("user" + std::to_string(i++ % kMailboxes))) {
            state.SkipWithError("no row");
            break;
        }
    }
    record(state, "raw",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.SetItemsProcessed(state.iterations());
}

// Real time is used because a check mostly waits for the database, which CPU time would hardly
// show.
BENCHMARK(BM_Cofferplug2Check)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawPreparedSelect)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // These counts must match the Threads() calls above, since they form the keys.
    for (const char* threads : {"1", "8"}) {
        // A benchmark that was filtered out or skipped has no entry; operator[] then yields 0 and
        // the line is not printed.
        double plugin = g_rates["plugin/" + std::string(threads)];
        double raw = g_rates["raw/" + std::string(threads)];
        if (plugin > 0 && raw > 0)
            std::printf("%s thread(s): plugin %.0f checks/s, raw SELECT %.0f/s, ratio %.2f\n",
                        threads, plugin, raw, plugin / raw);
    }
    benchmark::Shutdown();
    g_world.reset(); // before the platform's own statics go
    return 0;
}
