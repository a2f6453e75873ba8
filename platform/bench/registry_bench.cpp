// How fast the hive answers a setting read at the point of use, a durable value
// write, and a large subtree delete on a hive worn by many creations and deletions.
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <vector>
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

// A hive shaped like a busy server's after a day's work: 10 domains of 500
// mailboxes with a few values each, lists and aliases, a key holding a 1 MB
// string and a 64 KiB binary, and rounds of mailboxes made and deleted again,
// so that pages are half empty and the free list long.
void wearHive(HKEY product) {
    auto set = [](HKEY key, const char* name, DWORD type, const std::string& data) {
        RegSetValueEx(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size()));
    };
    auto make = [&](HKEY parent, const std::string& path) {
        HKEY key = nullptr;
        RegCreateKeyEx(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        return key;
    };
    auto mailbox = [&](HKEY box) {
        set(box, "Password", REG_SZ, std::string(60, 'p') + '\0');
        set(box, "QuotaMaxMsgs", REG_DWORD, std::string(4, '\1'));
        set(box, "QuotaNoMsgs", REG_DWORD, std::string(4, '\2'));
        set(box, "AutoReplyText", REG_SZ, std::string(400, 'r') + '\0');
        set(box, "Forward", REG_MULTI_SZ, std::string("a@b\0c@d\0\0", 9));
    };
    // One commit per mailbox, as the tools make them, so the hive's pages are
    // freed and reused over many transactions; synced once at the end.
    MvRegDeferSync();
    for (int round = 0; round < 3; ++round) {
        for (int d = 0; d < 10; ++d)
            for (int m = 0; m < 500; ++m) {
                std::string path =
                    "Domains\\d" + std::to_string(d) + ".example\\MailUsers\\u" + std::to_string(m);
                RegBeginTransaction(product);
                HKEY box = make(product, path);
                mailbox(box);
                RegCloseKey(box);
                RegCommitTransaction(product);
            }
        if (round < 2) // churn: most mailboxes go again, the rest stay
            for (int d = 0; d < 10; ++d)
                for (int m = 0; m < 500; ++m) {
                    if (m % 5 == 0)
                        continue;
                    std::string path = "Domains\\d" + std::to_string(d) + ".example\\MailUsers\\u" +
                                       std::to_string(m);
                    RegDeleteTree(product, path.c_str());
                }
    }
    for (int l = 0; l < 50; ++l) {
        HKEY list = make(product, "Lists\\list" + std::to_string(l));
        set(list, "Moderator", REG_SZ, std::string("mod@x") + '\0');
        RegCloseKey(list);
    }
    for (int a = 0; a < 100; ++a) {
        HKEY alias = make(product, "Aliases\\alias" + std::to_string(a));
        set(alias, "Target", REG_SZ, std::string("u1@d1.example") + '\0');
        RegCloseKey(alias);
    }
    HKEY every = make(product, "EveryType");
    set(every, "Big", REG_SZ, std::string(1 << 20, 's') + '\0');
    set(every, "Blob", REG_BINARY, std::string(64 << 10, '\x5a'));
    set(every, "Dword", REG_DWORD, std::string(4, '\0'));
    RegCloseKey(every);
    MvRegSyncDeferred();
}

std::vector<std::string> subKeyNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[MV_REG_MAX_KEY_NAME + 1];
        DWORD length = sizeof name;
        if (RegEnumKeyEx(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            return names;
        names.emplace_back(name, length);
    }
}

// Deletes a key's subtree a leaf at a time: the first subkey, again and again.
void deleteLeafByLeaf(HKEY parent, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(parent, name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    for (;;) {
        char sub[MV_REG_MAX_KEY_NAME + 1];
        DWORD length = sizeof sub;
        if (RegEnumKeyEx(key, 0, sub, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        deleteLeafByLeaf(key, sub);
    }
    RegCloseKey(key);
    RegDeleteKey(parent, name);
}

// Deletes every subkey of the worn product key, as a restore that replaces
// it does, inside one transaction that is then rolled back, so each round
// meets the same hive: whole subtrees (arg 0) or a leaf at a time (arg 1).
void BM_DeleteWornSubtrees(benchmark::State& state) {
    static bool worn = false;
    HKEY product = root().key();
    if (!worn) {
        wearHive(product);
        worn = true;
    }
    for (auto _ : state) {
        RegBeginTransaction(product);
        for (const std::string& name : subKeyNames(product)) {
            if (state.range(0) == 0)
                RegDeleteTree(product, name.c_str());
            else
                deleteLeafByLeaf(product, name.c_str());
        }
        RegRollbackTransaction(product);
    }
}
BENCHMARK(BM_DeleteWornSubtrees)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
