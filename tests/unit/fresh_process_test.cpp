// The fresh-process helper reports a pass only for a case that ran there and
// passed: a child that ran nothing (a filter that matched no case, a case
// that skipped) must not look like a green case.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/fakes/fresh_process.h"

namespace {

constexpr const char* kMode = "LINKMOND_FRESH_TEST_MODE";

// The children inherit this process's environment.
void setMode(const char* mode) {
#if defined(_WIN32)
    _putenv_s(kMode, mode);
#else
    setenv(kMode, mode, 1);
#endif
}

TEST(FreshProcessHelper, OnlyACaseThatRanAndPassedThereIsAPass) {
    if (linkmond_test::inFreshProcess()) {
        // The child: do what the parent asked for.
        const char* mode = std::getenv(kMode);
        const std::string m = mode != nullptr ? mode : "";
        if (m == "skip") GTEST_SKIP() << "skipping on purpose";
        if (m == "fail") ADD_FAILURE() << "failing on purpose";
        return;
    }
    setMode("pass");
    linkmond_test::runCaseInFreshProcess("FreshProcessHelper.OnlyACaseThatRanAndPassedThereIsAPass");
    setMode("skip");
    EXPECT_NONFATAL_FAILURE(
        linkmond_test::runCaseInFreshProcess("FreshProcessHelper.OnlyACaseThatRanAndPassedThereIsAPass"),
        "ran no case");
    setMode("fail");
    EXPECT_NONFATAL_FAILURE(
        linkmond_test::runCaseInFreshProcess("FreshProcessHelper.OnlyACaseThatRanAndPassedThereIsAPass"),
        "failed in a process of its own");
    EXPECT_NONFATAL_FAILURE(linkmond_test::runCaseInFreshProcess("NoSuchSuite.NoSuchCase"), "ran no case");
    setMode("");
}

}  // namespace
