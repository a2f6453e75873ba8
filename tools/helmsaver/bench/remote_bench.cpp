// A save and a restore of another machine's 5,011 mailboxes over a link
// whose ssh start costs a round trip of 300 ms, against the same Helmsaver
// run there through that ssh: the two should be within a small factor.
// The far machine is a second root on this host behind a stand-in for ssh.
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "mervane.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/testkit.h"

namespace {

constexpr int kMailboxes = 5011;

struct Far {
    std::string dir = mvtest::makeTempDir();
    mvtest::TempRoot root;
    std::string backup = dir + "/backup.txt";

    Far() {
        mvtest::seedServer({"Outbearer\\Parameters", "Intakegate\\Parameters"}, "example.test");
        std::string seed;
        for (int i = 0; i < kMailboxes; ++i) {
            std::string key =
                "key HKLM\\" MV_PRODUCT_KEY "\\MailUsers\\user" + std::to_string(i) + "\n";
            seed += key + "value \"FullName\" sz \"User " + std::to_string(i) +
                    "\"\nvalue \"MaxMessageSize\" dword 0\nvalue \"MbxLastAccClient\" dword 7\n";
        }
        mvtest::writeFile(dir + "/seed", seed);
        run("mvreg", {"import", dir + "/seed"});
        MvRegCloseHives();
        // The link: a round trip before the far end starts, as ssh's own is.
        mvtest::useFakeSsh(dir, root.path(), "sleep 0.3\nexec sh -c \"$1\"");
        run("Helmsaver", {"-machine", "far", backup});
    }
    ~Far() { mvtest::removeTree(dir); }
    int run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), mvtest::binDir() + "/" + program);
        return mvtest::runProgram(args);
    }
    // `ssh far '<words>'`, as an administrator would run the tool there.
    int overSsh(const std::string& command) {
        return mvtest::runProgram({dir + "/ssh", "-o", "BatchMode=yes", "--", "far", command});
    }
};

Far& far() {
    static Far instance;
    return instance;
}

void BM_RemoteSave(benchmark::State& state) {
    const std::string file = far().dir + "/saved.txt";
    for (auto _ : state) {
        unlink(file.c_str());
        if (far().run("Helmsaver", {"-machine", "far", file}) != 0)
            state.SkipWithError("save failed");
    }
}

void BM_SaveThroughSsh(benchmark::State& state) {
    const std::string file = far().dir + "/there.txt";
    for (auto _ : state) {
        unlink(file.c_str());
        if (far().overSsh("Helmsaver '" + file + "' >/dev/null") != 0)
            state.SkipWithError("save failed");
    }
}

void BM_RemoteRestore(benchmark::State& state) {
    for (auto _ : state)
        if (far().run("Helmsaver", {"-machine", "far", "-restore", far().backup}) != 0)
            state.SkipWithError("restore failed");
}

void BM_RestoreThroughSsh(benchmark::State& state) {
    for (auto _ : state)
        if (far().overSsh("Helmsaver -restore '" + far().backup + "' >/dev/null") != 0)
            state.SkipWithError("restore failed");
}

BENCHMARK(BM_RemoteSave)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SaveThroughSsh)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RemoteRestore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RestoreThroughSsh)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
