/*
 * Starts one helper process per allocation point and counts the runs in which an allocation
 * failed, stopping early at the first run that misbehaves.
 */
#include "tests/fakes/alloc_fault.h"

#include <gtest/gtest.h>

#include "tests/fakes/spawned_process.h"
#include "tests/fakes/test_env.h"

namespace linkmond_test {

long runAtEveryAllocationFailure(const std::string& mode) {
    long injected = 0;
    for (long n = 1; n <= 1000; ++n) {
        IsolatedDirs dirs;
        SpawnedProcess helper({helperPath("alloc_fault_helper"), mode, std::to_string(n)});
        EXPECT_TRUE(helper.started());
        if (!helper.started()) return injected;
        std::string line;
        const bool answered = helper.readLine(&line);
        EXPECT_TRUE(answered) << mode << ", failing from allocation " << n << ": no answer (it crashed or hung)";
        if (!answered) return injected;
        EXPECT_EQ(helper.wait(), 0) << line;
        EXPECT_EQ(line.rfind("ok ", 0), 0u) << mode << ", failing from allocation " << n << ": " << line;
        if (line.rfind("ok ", 0) != 0) return injected;
        // The number after "ok " is compared with n: "ok 7" in the run for n = 8 means that the
        // eighth allocation was not reached, so the result is 7.
        if (std::stol(line.substr(3)) < n) return injected;  // every point has failed once
        ++injected;
    }
    ADD_FAILURE() << mode << ": still allocating after 1000 points";
    return injected;
}

}  // namespace linkmond_test
