// A service's counts in memory, copied word by word into its shared counter block.
#include "services/framework/counter_block.h"

#include "services/framework/perf_counters.h"
#include "services/framework/service_config.h"

// Each change is made first in the counts held in memory, then the touched words are copied from
// there into the mapped block, so the block only mirrors them. This copy takes no lock itself: its
// callers already hold the one that guards both the counts and the view pointer, and taking it
// again would deadlock.
void CounterBlock::publish(size_t offset, size_t count) {
    if (view_ == nullptr)
        return;
    char* base = static_cast<char*>(view_);
    for (size_t i = 0; i < count; ++i)
        __atomic_store_n(reinterpret_cast<uint32_t*>(base + offset) + i,
                         values_.Words[offset / 4 + i], __ATOMIC_RELAXED);
}

void CounterBlock::Open(ServerHandle* server, const char* name, uint32_t headerWord) {
    std::lock_guard guard(lock_);
    values_ = {};
    values_.Words[0] = headerWord;
    mapping_ = nullptr;
    view_ = CreateSharedArea(&mapping_, name);
    if (view_ == nullptr) {
        LogApiError(server, "CreateSharedArea", GetLastError());
        return;
    }
    // Counts a crashed run left in the block are not this run's.
    publish(0, bytes_ / 4);
}

void CounterBlock::Close() {
    std::lock_guard guard(lock_);
    if (view_ != nullptr)
        ReleaseSharedArea(&mapping_, &view_);
    view_ = nullptr;
}

void CounterBlock::Add(size_t offset, int64_t delta) {
    std::lock_guard guard(lock_);
    uint32_t& word = values_.Words[offset / 4];
    int64_t value = static_cast<int64_t>(word) + delta;
    // The signed 64-bit sum lets a fall below zero show: 3 with delta -5 gives -2, stored as 0.
    // The cast keeps the low 32 bits, so 4294967295 plus 1 becomes 0.
    word = value < 0 ? 0 : static_cast<uint32_t>(value);
    publish(offset, 1);
}

void CounterBlock::AddWide(size_t offset, uint64_t delta) {
    std::lock_guard guard(lock_);
    uint64_t value = values_.Wide(offset) + delta;
    values_.Words[offset / 4] = static_cast<uint32_t>(value);
    values_.Words[offset / 4 + 1] = static_cast<uint32_t>(value >> 32);
    // Offset 8 takes the single store; offset 12 is written as words 3 and 4.
    if (view_ != nullptr && offset % 8 == 0)
        __atomic_store_n(reinterpret_cast<uint64_t*>(static_cast<char*>(view_) + offset), value,
                         __ATOMIC_RELAXED);
    else
        publish(offset, 2);
}

CounterBlock::Values CounterBlock::Snapshot() const {
    std::lock_guard guard(lock_);
    return values_;
}
