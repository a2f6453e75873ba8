// Type-stable slots: blocks emptied go back to the system, a late look at a
// released slot stays harmless, and a new burst packs into the first blocks.
#include "services/framework/stable_pool.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

TEST(StablePool, EmptiedBlocksGoBackAndReleasedSlotsStayReadable) {
    StablePool pool(1000);
    std::vector<unsigned char*> slots;
    for (int i = 0; i < 1000; ++i) {
        auto* slot = static_cast<unsigned char*>(pool.allocate());
        ASSERT_NE(slot, nullptr);
        std::memset(slot, 0xAB, 1000);
        slots.push_back(slot);
    }
    EXPECT_GE(pool.residentBlocks(), 1000u * 1000 / StablePool::kBlockBytes);
    for (unsigned char* slot : slots)
        pool.release(slot);
    // A few empty blocks stay for the next records; the rest read as zeros.
    EXPECT_LE(pool.residentBlocks(), 2u);
    for (unsigned char* slot : {slots.front(), slots[500], slots.back()})
        EXPECT_TRUE(slot[0] == 0 || slot[0] == 0xAB);
    EXPECT_EQ(slots.back()[999], 0);

    // Refilled from the lowest block, whatever order the slots came back in.
    auto* again = static_cast<unsigned char*>(pool.allocate());
    ASSERT_NE(again, nullptr);
    EXPECT_GE(again, slots.front());
    EXPECT_LT(again, slots.front() + StablePool::kBlockBytes);
    pool.release(again);
    pool.release(nullptr);
}
