// How many 4 KB messages per second CreateNewMailMessage puts into one spool folder.
//
// Each message is a message file and a recipient file, both flushed to disk,
// plus one durable counter write in the hive: the file system under TMPDIR
// decides most of the cost.
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/registry.h"
#include "postkit_spool.h"
#include "testkit/testkit.h"

namespace {

class BenchRoot {
  public:
    BenchRoot() {
        spool_ = root_.path() + "/SPOOL";
        mkdir(spool_.c_str(), 0700);
        std::string line = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
        while (body_.size() + line.size() <= 4096)
            body_ += line;
        body_.resize(4096 - 5);
        body_ += "\r\n.\r\n";
    }
    ~BenchRoot() { MvRegCloseHives(); }
    const std::string& spool() const { return spool_; }
    const std::string& body() const { return body_; }

  private:
    mvtest::TempRoot root_;
    std::string spool_;
    std::string body_;
};

// One root per run, opened and closed outside the timed threads: closing the
// hives from a static at exit finds their connection gone.
std::optional<BenchRoot> g_root;
void openRoot(const benchmark::State&) {
    g_root.emplace();
}
void closeRoot(const benchmark::State&) {
    g_root.reset();
}

void BM_CreateNewMailMessage(benchmark::State& state) {
    BenchRoot& r = *g_root;
    for (auto _ : state) {
        NewMailMessageInfo info{};
        info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
        info.Flags = BodyTextStuffed | StuffedOutput;
        info.Directory = r.spool().c_str();
        info.To = "a@x.test, b@x.test";
        info.From = "postmaster@x.test";
        info.Subject = "Benchmark message";
        info.ReturnPath = "";
        info.BodyText = r.body().c_str();
        info.BodyFile = -1;
        if (!CreateNewMailMessage(&info)) {
            state.SkipWithError("CreateNewMailMessage failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateNewMailMessage)
    ->Setup(openRoot)
    ->Teardown(closeRoot)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

void BM_CreateUniqueMsgId(benchmark::State& state) {
    for (auto _ : state) {
        char id[UNIQUE_MSG_ID_SIZE];
        if (!CreateUniqueMsgId(id, sizeof id, 10000)) {
            state.SkipWithError("CreateUniqueMsgId failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateUniqueMsgId)
    ->Setup(openRoot)
    ->Teardown(closeRoot)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
