// Task identifiers on Windows: a thread id that the system hands out again
// never makes an ended task look alive, in this process or another.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/base.h"
#include "tests/fakes/test_env.h"
#include "tests/fakes/win32/helper_process.h"

namespace {

using linkmond_test::IsolatedDirs;

struct Registered {
    std::uint32_t task = 0;
    DWORD threadId = 0;
};

Registered registerOnNewThread() {
    Registered r;
    std::thread t([&r] {
        r.task = etlGetCurrentTaskId();
        r.threadId = GetCurrentThreadId();
    });
    t.join();
    return r;
}

TEST(Win32TaskIds, ReusedThreadIdNeverRevivesAnEndedTask) {
    IsolatedDirs dirs;
    const Registered ended = registerOnNewThread();
    ASSERT_NE(ended.task, 0u);
    EXPECT_EQ(etlIsValidTaskID(ended.task), 0);

    // Windows hands thread ids out again quickly; find a thread that got
    // the ended one's id and check the old identifier while it lives.
    for (int attempt = 0; attempt < 5000; ++attempt) {
        bool reused = false;
        std::uint32_t mine = 0;
        int oldValid = -1;
        int mineValid = -1;
        std::thread t([&] {
            if (GetCurrentThreadId() != ended.threadId) return;
            reused = true;
            mine = etlGetCurrentTaskId();
            oldValid = etlIsValidTaskID(ended.task);
            mineValid = etlIsValidTaskID(mine);
        });
        t.join();
        if (!reused) continue;
        EXPECT_NE(mine, ended.task);
        EXPECT_EQ(oldValid, 0) << "the ended task looks alive through its reused thread id";
        EXPECT_EQ(mineValid, 1);
        return;
    }
    GTEST_SKIP() << "no thread id was handed out twice in 5000 threads";
}

TEST(Win32TaskIds, LiveInAnotherProcessUntilItIsKilled) {
    IsolatedDirs dirs;
    EXPECT_EQ(etlIsValidTaskID(0), 0);
    const std::uint32_t own = etlGetCurrentTaskId();
    ASSERT_NE(own, 0u);
    EXPECT_EQ(etlIsValidTaskID(own), 1);

    linkmond_test::HelperProcess child("object_helper", {"task"});
    const std::string line = child.readLine();
    ASSERT_EQ(line.rfind("task ", 0), 0u) << line;
    const auto theirs = static_cast<std::uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
    ASSERT_NE(theirs, 0u);
    EXPECT_NE(theirs, own);
    EXPECT_EQ(etlIsValidTaskID(theirs), 1);
    child.kill();
    EXPECT_EQ(etlIsValidTaskID(theirs), 0);
    EXPECT_EQ(etlIsValidTaskID(own), 1);
}

}  // namespace
