// Runs a mode of tests/helpers/alloc_fault_helper once for every allocation
// point: the n-th and every later allocation of the work fails, for n = 1, 2,
// ... until a run no longer reaches the n-th allocation. Each run is a fresh
// process with runtime and configuration directories of its own. Every run
// must answer "ok"; a failure names the allocation that made it.
#pragma once

#include <string>

namespace linkmond_test {

// Returns how many runs had an allocation fail (at least one when the work
// allocates at all).
long runAtEveryAllocationFailure(const std::string& mode);

}  // namespace linkmond_test
