// How many 4 KB messages per second CreateNewMailMessage puts into one spool folder.
//
// Each message is a message file and a recipient file, both flushed to disk,
// plus one durable counter write in the hive: the file system under TMPDIR
// decides most of the cost.
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/registry.h"
#include "platform/root.h"
#include "postkit_spool.h"

namespace {

class BenchRoot {
  public:
    BenchRoot() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mervane-bench-XXXXXX";
        path_ = mkdtemp(pattern.data()) ? pattern : "";
        MvSetRoot(path_.c_str());
        spool_ = path_ + "/SPOOL";
        mkdir(spool_.c_str(), 0700);
        std::string line = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
        while (body_.size() + line.size() <= 4096)
            body_ += line;
        body_.resize(4096 - 5);
        body_ += "\r\n.\r\n";
    }
    ~BenchRoot() {
        MvRegCloseHives();
        nftw(
            path_.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    const std::string& spool() const { return spool_; }
    const std::string& body() const { return body_; }

  private:
    std::string path_;
    std::string spool_;
    std::string body_;
};

BenchRoot& root() {
    static BenchRoot r;
    return r;
}

void BM_CreateNewMailMessage(benchmark::State& state) {
    BenchRoot& r = root();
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
BENCHMARK(BM_CreateNewMailMessage)->Threads(1)->Threads(4)->UseRealTime();

void BM_CreateUniqueMsgId(benchmark::State& state) {
    root();
    for (auto _ : state) {
        char id[UNIQUE_MSG_ID_SIZE];
        if (!CreateUniqueMsgId(id, sizeof id, 10000)) {
            state.SkipWithError("CreateUniqueMsgId failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateUniqueMsgId)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
