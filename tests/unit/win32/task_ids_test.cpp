// Task identifiers on Windows: a thread id that the system hands out again
// never makes an ended task look alive, in this process or another.
#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "platform/base.h"
#include "tests/fakes/fresh_process.h"
#include "tests/fakes/test_env.h"
#include "tests/fakes/win32/helper_process.h"

namespace {

using linkmond_test::IsolatedDirs;

TEST(Win32TaskIds, ReusedThreadIdNeverRevivesAnEndedTask) {
    IsolatedDirs dirs;
    // Windows hands thread ids out again quickly (one pool for every
    // process, so another process may take a freed one first). Keep the
    // tasks of ended threads by thread id and, once a new thread gets one of
    // those ids, check the old identifier while that thread lives.
    std::map<DWORD, std::uint32_t> ended;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int attempt = 0; attempt < 5000 && std::chrono::steady_clock::now() < giveUp; ++attempt) {
        std::uint32_t old = 0;
        std::uint32_t mine = 0;
        int oldValid = -1;
        int mineValid = -1;
        DWORD threadId = 0;
        std::thread t([&] {
            threadId = GetCurrentThreadId();
            mine = etlGetCurrentTaskId();
            const auto it = ended.find(threadId);
            if (it == ended.end()) return;
            old = it->second;
            oldValid = etlIsValidTaskID(old);
            mineValid = etlIsValidTaskID(mine);
        });
        t.join();
        ASSERT_NE(mine, 0u);
        EXPECT_EQ(etlIsValidTaskID(mine), 0) << "an ended thread's task is still valid";
        if (old == 0) {
            ended[threadId] = mine;
            continue;
        }
        EXPECT_NE(mine, old);
        EXPECT_EQ(oldValid, 0) << "the ended task looks alive through its reused thread id";
        EXPECT_EQ(mineValid, 1);
        return;
    }
    GTEST_SKIP() << "no thread id was handed out twice to this process in " << ended.size() << " threads";
}

TEST(Win32TaskIds, LiveInAnotherProcessUntilItIsKilled) {
    // The record and the task registry are those of the process's first use.
    LINKMOND_NEEDS_FRESH_PROCESS();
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
