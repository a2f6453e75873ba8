// The everyday tools with -machine against another machine of 3,000
// mailboxes, 300 aliases and a list of every mailbox, over a link whose ssh
// start costs a round trip of 300 ms, each against the same command run
// there through that ssh: the two should be within a small factor. The far
// machine is a second root on this host behind a stand-in for ssh.
#include <cstdio>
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

constexpr int kMailboxes = 3000;
constexpr int kAliases = 300;

struct Far {
    std::string dir = mvtest::makeTempDir();
    mvtest::PluginFolder plugins{{"Cofferplug0", "Rosterplug4"}};
    mvtest::TempRoot root;

    Far() {
        mvtest::seedServer({"Outbearer\\Parameters"}, "example.test");
        std::string seed = "# mvreg export, format 1\n";
        for (int i = 0; i < kMailboxes; ++i) {
            std::string key = "key HKLM\\" MV_PRODUCT_KEY "\\MailUsers\\user" + std::to_string(i);
            seed += key + "\nvalue \"FullName\" sz \"User " + std::to_string(i) +
                    "\"\nvalue \"UserType\" dword 0\nvalue \"MbxCreationDate\" dword "
                    "1797484691\nvalue \"ConfigVersion\" dword 1\n" +
                    key + "\\AutoReply\n";
        }
        seed += "key HKLM\\" MV_PRODUCT_KEY "\\Aliases\n";
        for (int i = 1; i <= kAliases; ++i)
            seed += "key HKLM\\" MV_PRODUCT_KEY "\\Aliases\\" + std::to_string(i) +
                    "\nvalue \"Alias\" sz \"a" + std::to_string(i) +
                    "@example.test\"\nvalue \"MappedTo\" sz \"t@example.test\"\n";
        mvtest::writeFile(dir + "/seed", seed);
        run("mvreg", {"import", dir + "/seed"});
        run("Roster", {"-create", "everyone", "4"});
        MvRegCloseHives();
        mvtest::useFakeSsh(dir, root.path(), "sleep 0.3\nexec sh -c \"$1\"");
    }
    ~Far() { mvtest::removeTree(dir); }
    int run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), mvtest::binDir() + "/" + program);
        std::string out, err;
        int status = mvtest::runProgram(args, &out, &err);
        if (status != 0)
            std::fprintf(stderr, "%s%s", out.c_str(), err.c_str());
        return status;
    }
    // `ssh far 'exec <words>'`, as an administrator would run the tool there.
    int overSsh(const std::vector<std::string>& words) {
        std::string command = "exec";
        for (const std::string& w : words)
            command += " '" + w + "'";
        return mvtest::runProgram(
            {dir + "/ssh", "-o", "BatchMode=yes", "--", "far", command + " >/dev/null"});
    }
};

Far& far() {
    static Far instance;
    return instance;
}

// One command line: its tool first; a change is undone by `undo` each round.
struct Command {
    std::vector<std::string> words, undo;
};

const Command kCommands[] = {
    {{"alias", "-list"}, {}},
    {{"alias", "-create", "n@example.test", "t@example.test"},
     {"alias", "-delete", "n@example.test", "t@example.test"}},
    {{"mailbox", "-get", "user5", "FullName"}, {}},
    {{"mailbox", "-set", "user5", "FullName", "Five"}, {}},
    {{"Roster", "-members", "everyone"}, {}},
    {{"Realmtool", "-list"}, {}},
};

// Times run (one command's run), undoing its change out of the timing.
template <typename Run> void timeCommand(benchmark::State& state, const Command& c, Run run) {
    state.SetLabel(c.words[0] + " " + c.words[1]);
    for (auto _ : state) {
        if (run() != 0) {
            state.SkipWithError("failed");
            break;
        }
        state.PauseTiming();
        if (!c.undo.empty())
            far().overSsh(c.undo);
        state.ResumeTiming();
    }
}

void BM_Machine(benchmark::State& state) {
    const Command& c = kCommands[state.range(0)];
    std::vector<std::string> args = {"-machine", "far"};
    args.insert(args.end(), c.words.begin() + 1, c.words.end());
    timeCommand(state, c, [&] { return far().run(c.words[0], args); });
}

void BM_ThroughSsh(benchmark::State& state) {
    const Command& c = kCommands[state.range(0)];
    timeCommand(state, c, [&] { return far().overSsh(c.words); });
}

BENCHMARK(BM_Machine)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ThroughSsh)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
