#include "tests/fakes/fresh_process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

extern char** environ;

namespace linkmond_test {
namespace {

// Counts the cases started in this process. Registered before main runs, so
// it sees every case; gtest owns it once appended.
class StartCounter : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { ++started; }
    int started = 0;
};

StartCounter* counter() {
    static StartCounter* c = [] {
        auto* made = new StartCounter;
        ::testing::UnitTest::GetInstance()->listeners().Append(made);
        return made;
    }();
    return c;
}

// Appended at load time: a counter appended from the first case that asks
// would not have seen the cases before it.
[[maybe_unused]] const StartCounter* const kRegistered = counter();

std::string selfPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

bool ranInFreshProcess() {
    if (counter()->started <= 1) return false;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = selfPath();
    if (info == nullptr || self.empty()) {
        ADD_FAILURE() << "cannot start a fresh process for this case";
        return true;
    }
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    // Brief: only a failure of the case shows, with its messages.
    char brief[] = "--gtest_brief=1";
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), brief, nullptr};
    std::fflush(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
        ADD_FAILURE() << "cannot start " << self;
        return true;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) break;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the case failed in a process of its own (its output is above)";
    return true;
}

}  // namespace linkmond_test
