// Hosts often end without stopping the service or leaving their groups. The
// library's threads then run on while exit handlers run, and whatever they
// use must still be there: a process that ends so must end cleanly, also
// under the sanitizers (whose reports make the helper's status non-zero).
#include <gtest/gtest.h>

#include "tests/fakes/spawned_process.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::helperPath;
using linkmond_test::SpawnedProcess;

class ProcessExit : public ::testing::TestWithParam<const char*> {
protected:
    linkmond_test::IsolatedDirs dirs;
    linkmond_test::ScopedEnv quiet{"SPDLOG_LEVEL", "off"};
};

// Each run ends in the middle of the library's work; a fault there shows in
// most runs, a few runs make it certain.
TEST_P(ProcessExit, EndsCleanlyWhileLibraryThreadsWork) {
    constexpr int kRuns = 8;
    for (int run = 0; run < kRuns; ++run) {
        SpawnedProcess helper({helperPath("exit_helper"), GetParam()});
        ASSERT_TRUE(helper.started());
        // -1: it hung in exit.
        ASSERT_EQ(helper.waitFor(60'000), 0) << GetParam() << ", run " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(Lifetime, ProcessExit,
                         ::testing::Values("service",      // returns from main, service running
                                           "deliveries"),  // exit() while the group receiver delivers
                         [](const auto& param) { return std::string(param.param); });

}  // namespace
