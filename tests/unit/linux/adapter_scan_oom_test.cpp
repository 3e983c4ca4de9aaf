// The adapter scan when memory runs out, through the allocation-fault helper
// (a second process per allocation point).
#include <gtest/gtest.h>

#include "tests/fakes/alloc_fault.h"

// Memory running out anywhere in a scan: the scan fails like any other, the
// list stays as it was and its lock free, and the next scan sees the change.
TEST(AdapterScanOutOfMemory, LeavesTheListAsItWasAtEveryPoint) {
    EXPECT_GT(linkmond_test::runAtEveryAllocationFailure("scan"), 0);
}

// The machine's hardware address asked for while memory runs out: that call
// may answer zeros, but a later one finds the address.
TEST(SysMacOutOfMemory, TheMachinesAddressIsFoundOnceMemoryIsBack) {
    EXPECT_GT(linkmond_test::runAtEveryAllocationFailure("mac"), 0);
}
