// Freed heap back to the system: mapped large blocks, trims after session ends.
#include "services/framework/heap_return.h"

#include <atomic>
#include <malloc.h>
#include <time.h>

namespace heapreturn {

namespace {

// Free bytes in the arenas worth a trim's pass over the heap; with no
// session left, any megabyte is.
constexpr size_t kTrimFreeBytes = size_t{16} << 20;
constexpr size_t kTrimFreeBytesIdle = size_t{1} << 20;
constexpr int64_t kLookIntervalNs = 1000000000;

std::atomic<int64_t> g_lastLook{0};

int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

void KeepLargeBlocksMapped() {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlock));
}

void ReturnFreedHeap(bool last) {
    int64_t now = nowNs();
    int64_t before = g_lastLook.load(std::memory_order_relaxed);
    // The last session's end always looks: nothing may follow to do it later.
    if (!last && now - before < kLookIntervalNs)
        return;
    if (!g_lastLook.compare_exchange_strong(before, now, std::memory_order_relaxed) && !last)
        return;
    struct mallinfo2 info = mallinfo2();
    if (info.fordblks >= (last ? kTrimFreeBytesIdle : kTrimFreeBytes))
        malloc_trim(0);
}

} // namespace heapreturn
