// What one alias change costs against the size of the table: the whole-table
// way (load, edit, save everything back) beside the one-entry changes the
// alias tool makes (an entry added at the end and removed again; an entry
// from the middle removed, the later ones moving up, and added back).
//
// Every change is one hive transaction with one durable commit: the rows
// differ in the keys and values written inside it.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "helmhub.h"
#include "platform/registry.h"
#include "testkit/testkit.h"

namespace {

// A private root whose alias table holds `entries` entries.
class AliasRoot {
  public:
    explicit AliasRoot(int entries) {
        mvtest::seedServer({"Outbearer"}, "example.test");
        server_ = OpenMailServer(nullptr);
        std::vector<AliasMappingNode> nodes(static_cast<size_t>(entries));
        for (size_t i = 0; i < nodes.size(); ++i) {
            std::snprintf(nodes[i].Alias, sizeof nodes[i].Alias, "alias%zu@example.test", i);
            std::snprintf(nodes[i].MappedTo, sizeof nodes[i].MappedTo, "box%zu@example.test", i);
            nodes[i].Next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        }
        ok_ = server_ != nullptr && SaveAliasMapping(server_, nodes.data());
    }
    ~AliasRoot() {
        if (server_ != nullptr)
            CloseMailServer(server_);
        MvRegCloseHives();
    }
    bool ok() const { return ok_; }
    ServerHandle* server() const { return server_; }

  private:
    mvtest::TempRoot root_;
    ServerHandle* server_ = nullptr;
    bool ok_ = false;
};

// The whole-table change: load, append or unlink, save all of it back.
bool wholeTableChange(ServerHandle* server, bool add) {
    SetLastError(0);
    AliasMappingNode* table = LoadAliasMapping(server);
    if (table == nullptr)
        return false;
    AliasMappingNode** tail = &table;
    while ((*tail)->Next != nullptr)
        tail = &(*tail)->Next;
    AliasMappingNode added{};
    std::snprintf(added.Alias, sizeof added.Alias, "new@example.test");
    AliasMappingNode* last = *tail;
    if (add)
        last->Next = &added;
    else
        *tail = nullptr;
    bool saved = SaveAliasMapping(server, table) != FALSE;
    if (add)
        last->Next = nullptr;
    else
        FreeAliasMapping(last);
    FreeAliasMapping(table);
    return saved;
}

void BM_AliasChangeWholeTable(benchmark::State& state) {
    AliasRoot root(static_cast<int>(state.range(0)));
    if (!root.ok()) {
        state.SkipWithError("no table");
        return;
    }
    for (auto _ : state)
        if (!wholeTableChange(root.server(), true) || !wholeTableChange(root.server(), false)) {
            state.SkipWithError("change failed");
            break;
        }
    state.SetItemsProcessed(state.iterations() * 2);
}

void BM_AliasChangeOneEntryAtTheEnd(benchmark::State& state) {
    AliasRoot root(static_cast<int>(state.range(0)));
    if (!root.ok()) {
        state.SkipWithError("no table");
        return;
    }
    for (auto _ : state)
        if (!AddAliasMapping(root.server(), "new@example.test", "") ||
            !RemoveAliasMapping(root.server(), "new@example.test", "")) {
            state.SkipWithError("change failed");
            break;
        }
    state.SetItemsProcessed(state.iterations() * 2);
}

void BM_AliasChangeOneEntryInTheMiddle(benchmark::State& state) {
    AliasRoot root(static_cast<int>(state.range(0)));
    if (!root.ok()) {
        state.SkipWithError("no table");
        return;
    }
    // The entry half way down goes and comes back at the end: the next
    // round takes the one that moved into the middle.
    for (auto _ : state) {
        state.PauseTiming();
        SetLastError(0);
        AliasMappingNode* table = LoadAliasMapping(root.server());
        AliasMappingNode* middle = table;
        for (int64_t i = 0; middle != nullptr && i < state.range(0) / 2; ++i)
            middle = middle->Next;
        std::string alias = middle != nullptr ? middle->Alias : "";
        std::string mappedTo = middle != nullptr ? middle->MappedTo : "";
        FreeAliasMapping(table);
        state.ResumeTiming();
        if (!RemoveAliasMapping(root.server(), alias.c_str(), mappedTo.c_str()) ||
            !AddAliasMapping(root.server(), alias.c_str(), mappedTo.c_str())) {
            state.SkipWithError("change failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

BENCHMARK(BM_AliasChangeWholeTable)->Arg(1000)->Arg(11000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AliasChangeOneEntryAtTheEnd)->Arg(1000)->Arg(11000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AliasChangeOneEntryInTheMiddle)->Arg(1000)->Arg(11000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
