// The daemons these tests start are checked for the service's own messages
// and record fields; the field keeper beside the service would add its own.
// It is off unless a test turns it on, in ctest and in a whole-suite run.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class KeeperOff final : public ::testing::Environment {
public:
    void SetUp() override { setenv("LINKMOND_KEEPER", "0", 1); }
};

[[maybe_unused]] ::testing::Environment* const kKeeperOff = ::testing::AddGlobalTestEnvironment(new KeeperOff);

}  // namespace
