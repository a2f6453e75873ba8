// How fast the hive answers a setting read at the point of use, and a durable value write.
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/registry.h"
#include "platform/root.h"

namespace {

// A private root for the run (TMPDIR decides the file system, and so the cost of fsync).
class BenchRoot {
  public:
    BenchRoot() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mervane-bench-XXXXXX";
        path_ = mkdtemp(pattern.data()) ? pattern : "";
        MvSetRoot(path_.c_str());
        RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Tellane\\Mervane", 0, nullptr, 0,
                       KEY_ALL_ACCESS, nullptr, &key_, nullptr);
        for (int i = 0; i < 50; ++i) {
            DWORD v = static_cast<DWORD>(i);
            std::string name = "Setting" + std::to_string(i);
            RegSetValueEx(key_, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
        }
    }
    ~BenchRoot() {
        RegCloseKey(key_);
        MvRegCloseHives();
        nftw(
            path_.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    HKEY key() const { return key_; }

  private:
    std::string path_;
    HKEY key_ = nullptr;
};

BenchRoot& root() {
    static BenchRoot r;
    return r;
}

void BM_ReadDword(benchmark::State& state) {
    HKEY key = root().key();
    for (auto _ : state) {
        DWORD v = 0, size = sizeof v, type = 0;
        LONG rc =
            RegQueryValueEx(key, "setting25", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ReadDword)->Threads(1)->Threads(4);

// Open, read and close, as code that opens the key at each use does.
void BM_OpenReadClose(benchmark::State& state) {
    root();
    for (auto _ : state) {
        HKEY key = nullptr;
        DWORD v = 0, size = sizeof v;
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Tellane\\Mervane", 0, KEY_READ, &key);
        RegQueryValueEx(key, "Setting25", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(key);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_OpenReadClose);

void BM_WriteDword(benchmark::State& state) {
    HKEY key = root().key();
    DWORD v = 0;
    for (auto _ : state) {
        ++v;
        LONG rc = RegSetValueEx(key, "Counter", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
        benchmark::DoNotOptimize(rc);
    }
}
// With several writers the syncs overlap: each waits for its own, not for all before it.
BENCHMARK(BM_WriteDword)->UseRealTime()->Threads(1)->Threads(8);

// Many writes in one group: one commit (and one sync) for all of them.
void BM_WriteDwordGrouped100(benchmark::State& state) {
    HKEY key = root().key();
    DWORD v = 0;
    for (auto _ : state) {
        RegBeginTransaction(key);
        for (int i = 0; i < 100; ++i) {
            ++v;
            RegSetValueEx(key, "Counter", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
        }
        RegCommitTransaction(key);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_WriteDwordGrouped100)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
