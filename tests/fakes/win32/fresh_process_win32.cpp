// ranInFreshProcess on Windows: the case runs again in a new process of this
// test program, started with CreateProcess.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/fakes/fresh_process.h"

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

}  // namespace

bool ranInFreshProcess() {
    if (counter()->started <= 1) return false;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    if (info == nullptr || n == 0 || n >= MAX_PATH) {
        ADD_FAILURE() << "cannot start a fresh process for this case";
        return true;
    }
    // Brief: only a failure of the case shows, with its messages.
    std::string commandLine = std::string("\"") + self + "\" --gtest_filter=" + info->test_suite_name() + "." +
                              info->name() + " --gtest_brief=1";
    std::fflush(nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "cannot start " << self;
        return true;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u) << "the case failed in a process of its own (its output is above)";
    return true;
}

}  // namespace linkmond_test
