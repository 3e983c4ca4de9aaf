// Task identifiers follow one rule on every OS (both registries use it):
// never 0, below 2^31, and a slot's next generation skips 0 when it wraps.
#include <gtest/gtest.h>

#include <cstdint>

#include "host/common/task_ids.h"

namespace {

namespace ids = platform::task_ids;

TEST(TaskIdRule, GenerationsWrapPastTheHighestToOneNeverZero) {
    struct Case {
        std::uint32_t word;  // the slot's word before (claim bit clear)
        std::uint32_t next;
    };
    const Case cases[] = {
        {0, 1},                        // a slot never used
        {ids::inUseWord(1), 2},        // in use, then taken again
        {ids::inUseWord(1) & ~1u, 2},  // freed
        {ids::inUseWord(0x7FFE), 0x7FFF},
        {ids::inUseWord(0x7FFF), 1},  // the highest wraps to 1, not 0
        {0x7FFF << 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(ids::nextGeneration(c.word), c.next);
    }
}

TEST(TaskIdRule, IdentifiersAreNeverZeroAndStayBelowTwoToTheThirtyFirst) {
    EXPECT_EQ(ids::makeId(0x7FFF, 0xFFFF), 0x7FFFFFFFu);
    EXPECT_FALSE(ids::wellFormed(0));
    EXPECT_FALSE(ids::wellFormed(0xFFFF));       // generation 0
    EXPECT_FALSE(ids::wellFormed(0x80000000u));  // beyond the highest generation
    EXPECT_TRUE(ids::wellFormed(ids::makeId(1, 0)));
    EXPECT_EQ(ids::slotOf(ids::makeId(5, 1234)), 1234u);
    EXPECT_EQ(ids::generationOf(ids::makeId(5, 1234)), 5u);
}

}  // namespace
