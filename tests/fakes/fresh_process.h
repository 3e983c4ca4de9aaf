// Cases that need a process in which no other case ran before them: the
// record is mapped once per process and never remapped, and several refusals
// are logged once per process, so a case that forks children to open "their
// own" record gets the parent's instead once an earlier case mapped one.
#pragma once

namespace linkmond_test {

// False when this process has run no case before the current one: go on.
// Otherwise runs the current case alone in a new process of this executable,
// records a failure here when it failed there, and returns true: the caller
// returns at once. Its output goes to this process's output.
bool ranInFreshProcess();

}  // namespace linkmond_test

// First statement of a case that needs a fresh process.
#define LINKMOND_NEEDS_FRESH_PROCESS()               \
    do {                                             \
        if (::linkmond_test::ranInFreshProcess()) return; \
    } while (0)
