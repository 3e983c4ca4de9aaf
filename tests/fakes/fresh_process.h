// Cases that need a process in which no other case ran before them: the
// record is mapped once per process and never remapped, and several refusals
// are logged once per process, so a case that forks children to open "their
// own" record gets the parent's instead once an earlier case mapped one.
#pragma once

#include <string>

namespace linkmond_test {

// False when this process has run no case before the current one: go on.
// Otherwise runs the current case alone in a new process of this executable,
// records a failure here when it failed there, and returns true: the caller
// returns at once. Its output is repeated in this process's output.
bool ranInFreshProcess();

// Runs the cases that filter (a --gtest_filter) names in a new process of
// this executable and records a failure here unless exactly one case ran
// there, to its end, and passed: a filter that matched nothing or a case that
// skipped there is a failure, not a pass.
void runCaseInFreshProcess(const std::string& filter);

// True in a process that runCaseInFreshProcess started.
bool inFreshProcess();

// The OS side: starts this executable with the filter, with the environment
// variable kFreshResultVariable set to resultFile and its output (both
// streams) going to outputFile, and waits for it. Its exit status, or -1 with
// *why when it could not be run.
inline constexpr const char* kFreshResultVariable = "LINKMOND_FRESH_RESULT";
int runSelfWithFilter(const std::string& filter, const std::string& resultFile, const std::string& outputFile,
                      std::string* why);

}  // namespace linkmond_test

// First statement of a case that needs a fresh process.
#define LINKMOND_NEEDS_FRESH_PROCESS()                    \
    do {                                                  \
        if (::linkmond_test::ranInFreshProcess()) return; \
    } while (0)
