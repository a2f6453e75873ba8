// Freed heap back to the system after a round of routing or local delivery.
#include "services/outbearer/heap_return.h"

#include <cstddef>
#include <malloc.h>

namespace outbearer {

namespace {

// Below this, a trim's walk over the arenas is not worth it.
constexpr size_t kTrimFreeBytes = size_t{4} << 20;

} // namespace

void ReturnFreedHeap() {
    struct mallinfo2 info = mallinfo2();
    if (info.fordblks >= kTrimFreeBytes)
        malloc_trim(0);
}

} // namespace outbearer
