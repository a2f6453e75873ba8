/*
 * counter_block.h - the one mechanism behind every service's counter block:
 * the counts kept in memory with the block's own layout, each change copied
 * under one lock into the shared block (perf_counters.h) at its offset.
 *
 * Who uses it: the counter routines of Intakegate and Outbearer and the
 * session counters of the mail-reading services. Each keeps one CounterBlock
 * with static storage, its layout (the byte size and the offset of each
 * count) and its names and help texts; this file knows nothing of either.
 *
 * Layout: 32-bit little-endian words; word 0 is the service's header word.
 * A 64-bit count at an 8-aligned offset is written in one store, so a reader
 * never sees two halves of different values; at any other offset it is
 * written as two words, low first, and a reader may see them torn.
 *
 * Lifetime: Open zeroes the counts, maps the block and writes the whole
 * layout into it; Close unmaps it. Without a block (never opened, closed, or
 * creation failed) the counts go on in memory and Snapshot still reads them.
 * Threads: every call may be made from any thread.
 */
#ifndef MERVANE_FRAMEWORK_COUNTER_BLOCK_H
#define MERVANE_FRAMEWORK_COUNTER_BLOCK_H

#include "helmhub.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

class CounterBlock {
  public:
    static constexpr size_t kMaxBytes = 64;

    /* The counts as one consistent copy of the layout. */
    struct Values {
        uint32_t Words[kMaxBytes / 4];
        uint32_t Word(size_t offset) const { return Words[offset / 4]; }
        uint64_t Wide(size_t offset) const {
            return Words[offset / 4] | static_cast<uint64_t>(Words[offset / 4 + 1]) << 32;
        }
    };

    /* layoutBytes: the bytes of the block this service owns, header included
     * (a multiple of 4, at most kMaxBytes). */
    explicit constexpr CounterBlock(size_t layoutBytes) : bytes_(layoutBytes) {}
    CounterBlock(const CounterBlock&) = delete;
    CounterBlock& operator=(const CounterBlock&) = delete;

    /* A block that cannot be created is logged with
     * LogApiError("CreateSharedArea") and the counting stays in memory. */
    void Open(ServerHandle* server, const char* name, uint32_t headerWord);
    void Close();

    /* Adds delta to the 32-bit count at offset; a fall below zero stops at
     * zero, a rise past the top wraps. */
    void Add(size_t offset, int64_t delta);
    /* Adds to the 64-bit count at offset (and offset + 4). */
    void AddWide(size_t offset, uint64_t delta);
    Values Snapshot() const;

  private:
    void publish(size_t offset, size_t count); // words [offset, offset + count * 4)

    const size_t bytes_;
    mutable std::mutex lock_;
    Values values_{};
    HANDLE mapping_ = nullptr; // no mapping yet: CreateSharedArea creates one
    void* view_ = nullptr;
};

#endif
