// Type-stable slots in blocks that go back to the system once empty.
#include "stable_pool.h"

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define STABLE_POOL_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define STABLE_POOL_LSAN 1
#endif
#endif
#ifdef STABLE_POOL_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Address space is reserved a region at a time; only touched pages cost memory.
constexpr size_t kRegionBytes = size_t{64} << 20;
constexpr size_t kBlocksPerRegion = kRegionBytes / StablePool::kBlockBytes;
// Empty blocks kept in memory for the next records, so a steady trickle of
// connections does not map and unmap a block each time.
constexpr size_t kKeptEmpty = 2;

size_t slotSize(size_t size) {
    constexpr size_t align = alignof(std::max_align_t);
    return (size == 0 ? align : size + align - 1) / align * align;
}

} // namespace

StablePool::StablePool(size_t size)
    : size_(slotSize(size)), perBlock_(kBlockBytes / slotSize(size)) {}

bool StablePool::addRegion() {
    void* region = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED)
        return false;
    try {
        regions_.push_back(static_cast<char*>(region));
    } catch (...) {
        munmap(region, kRegionBytes);
        return false;
    }
#ifdef STABLE_POOL_LSAN
    // What the records point to is reachable through them.
    __lsan_register_root_region(region, kRegionBytes);
#endif
    return true;
}

StablePool::Block* StablePool::blockOf(const void* slot, size_t* number) {
    auto* at = static_cast<const char*>(slot);
    for (size_t r = 0; r < regions_.size(); ++r) {
        if (at < regions_[r] || at >= regions_[r] + kRegionBytes)
            continue;
        size_t block = r * kBlocksPerRegion + static_cast<size_t>(at - regions_[r]) / kBlockBytes;
        if (block >= blocks_.size())
            return nullptr;
        *number = block;
        return &blocks_[block];
    }
    return nullptr;
}

void* StablePool::allocate() {
    std::lock_guard<std::mutex> guard(lock_);
    try {
        if (open_.empty()) {
            size_t number = blocks_.size();
            if (number / kBlocksPerRegion >= regions_.size() && !addRegion())
                return nullptr;
            Block block;
            block.base =
                regions_[number / kBlocksPerRegion] + (number % kBlocksPerRegion) * kBlockBytes;
            // Handed out lowest first: the free list is a stack.
            block.free.reserve(perBlock_);
            for (size_t s = perBlock_; s > 0; --s)
                block.free.push_back(static_cast<uint16_t>(s - 1));
            blocks_.push_back(std::move(block));
            open_.insert(number);
        }
    } catch (...) {
        return nullptr;
    }
    auto first = open_.begin();
    Block& block = blocks_[*first];
    if (block.used == 0 && block.resident)
        --emptyResident_;
    block.resident = true;
    uint16_t slot = block.free.back();
    block.free.pop_back();
    if (++block.used == perBlock_)
        open_.erase(first);
    return block.base + slot * size_;
}

void StablePool::release(void* slot) {
    if (slot == nullptr)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    size_t number = 0;
    Block* block = blockOf(slot, &number);
    if (block == nullptr)
        return;
    // The free list has room for every slot: reserved when the block was made.
    block->free.push_back(
        static_cast<uint16_t>(static_cast<size_t>(static_cast<char*>(slot) - block->base) / size_));
    if (block->used-- == perBlock_) {
        try {
            open_.insert(number);
        } catch (...) {
            // Out of memory: the block's free slots wait unused; nothing is lost.
        }
    }
    if (block->used != 0)
        return;
    if (emptyResident_ < kKeptEmpty) {
        ++emptyResident_;
        return;
    }
    // The pages read as zeros from now on, and cost nothing until written.
    madvise(block->base, kBlockBytes, MADV_DONTNEED);
    block->resident = false;
}

size_t StablePool::residentBlocks() const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t count = 0;
    for (const Block& block : blocks_)
        count += block.resident ? 1 : 0;
    return count;
}
