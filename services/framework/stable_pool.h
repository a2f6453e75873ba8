/*
 * stable_pool.h - memory for records of one size that a late reader may still
 * look at after they were freed: a completion or a lock-free lookup that raced
 * the free. A slot given back here is never other memory: a late read finds
 * the record's last state, zeros, or a later record of the same kind, never
 * memory handed to anything else or unmapped. Blocks whose slots are all free
 * go back to the system (their pages then read as zeros), so the records of
 * a flood of connections do not stay resident once it has ended.
 *
 * Who includes it: the framework's server (connection records) and its
 * completion ports (socket handles).
 *
 * Slots are handed out from the lowest block that has a free one, so the
 * records of a burst pack into few blocks and a block empties as soon as its
 * own records are gone. A few empty blocks stay resident for the next
 * connections.
 *
 * Threads: every call may be made from any thread (one lock per pool).
 */
#ifndef MERVANE_FRAMEWORK_STABLE_POOL_H
#define MERVANE_FRAMEWORK_STABLE_POOL_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

class StablePool {
  public:
    explicit StablePool(size_t size);
    StablePool(const StablePool&) = delete;
    StablePool& operator=(const StablePool&) = delete;

    /* A slot of `size` bytes aligned for any record, its content unspecified
     * (the last record's, or zeros); NULL when out of memory. */
    void* allocate();
    /* Gives a slot back; NULL is ignored. */
    void release(void* slot);
    /* Blocks whose pages are in memory (for tests). */
    size_t residentBlocks() const;

    static constexpr size_t kBlockBytes = 64 * 1024;

  private:
    struct Block {
        char* base = nullptr;
        uint32_t used = 0;
        bool resident = false;
        std::vector<uint16_t> free; // slot numbers
    };
    bool addRegion();
    Block* blockOf(const void* slot, size_t* number);

    const size_t size_;
    const size_t perBlock_;
    mutable std::mutex lock_;
    std::vector<char*> regions_;
    std::vector<Block> blocks_;
    std::set<size_t> open_; // blocks with a free slot, by number
    size_t emptyResident_ = 0;
};

#endif
