// Task identifiers across threads and processes. The registry belongs to the
// runtime directory a process first used, so every body runs in a child of
// its own with the test's own directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/base.h"
#include "tests/fakes/child_process.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::Child;
using linkmond_test::Pipe;
using linkmond_test::runInChild;

class TaskId : public ::testing::Test {
protected:
    linkmond_test::IsolatedDirs dirs;
};

std::uint32_t idOfEndedThread() {
    std::uint32_t id = 0;
    std::thread([&] { id = etlGetCurrentTaskId(); }).join();
    return id;
}

TEST_F(TaskId, ValidExactlyWhileTheThreadLives) {
    ASSERT_EQ(runInChild([] {
                  const std::uint32_t mine = etlGetCurrentTaskId();
                  ASSERT_NE(mine, 0u);
                  EXPECT_EQ(etlGetCurrentTaskId(), mine);
                  EXPECT_NE(etlIsValidTaskID(mine), 0);
                  EXPECT_EQ(etlIsValidTaskID(0), 0);
                  EXPECT_EQ(etlIsValidTaskID(mine ^ 0x10000u), 0);  // same slot, other generation
                  EXPECT_EQ(etlIsValidTaskID(0xFFFFFFFFu), 0);

                  // Several live threads: distinct identifiers, all valid.
                  std::vector<std::uint32_t> ids(8);
                  Pipe registered, release;
                  std::vector<std::thread> threads;
                  for (auto& id : ids)
                      threads.emplace_back([&id, &registered, &release] {
                          id = etlGetCurrentTaskId();
                          registered.send(1);
                          std::uint64_t v;
                          release.receive(&v);
                      });
                  for (std::size_t i = 0; i < ids.size(); ++i) {
                      std::uint64_t v;
                      ASSERT_TRUE(registered.receive(&v));
                  }
                  std::set<std::uint32_t> distinct(ids.begin(), ids.end());
                  distinct.insert(mine);
                  EXPECT_EQ(distinct.size(), ids.size() + 1);
                  for (auto id : ids) EXPECT_NE(etlIsValidTaskID(id), 0);
                  for (std::size_t i = 0; i < ids.size(); ++i) release.send(1);
                  for (auto& t : threads) t.join();
                  for (auto id : ids) EXPECT_EQ(etlIsValidTaskID(id), 0);

                  // Many short-lived threads: none of their identifiers survives.
                  std::vector<std::uint32_t> ended;
                  for (int i = 0; i < 200; ++i) ended.push_back(idOfEndedThread());
                  for (auto id : ended) {
                      ASSERT_NE(id, 0u);
                      EXPECT_EQ(etlIsValidTaskID(id), 0);
                  }
                  EXPECT_NE(etlIsValidTaskID(mine), 0);
              }),
              0);
}

// Another process sees a task as valid while it lives, and not after its
// thread ended or its process was killed.
TEST_F(TaskId, ValidAcrossProcesses) {
    Pipe ids, hold;
    Child owner([&] {
        hold.closeWrite();
        ids.send(etlGetCurrentTaskId());
        ids.send(idOfEndedThread());
        std::uint64_t v;
        hold.receive(&v, 60000);  // until killed
    });
    hold.closeRead();
    std::uint64_t live = 0, ended = 0;
    ASSERT_TRUE(ids.receive(&live));
    ASSERT_TRUE(ids.receive(&ended));
    EXPECT_EQ(runInChild([&] {
                  EXPECT_NE(etlIsValidTaskID(static_cast<std::uint32_t>(live)), 0);
                  EXPECT_EQ(etlIsValidTaskID(static_cast<std::uint32_t>(ended)), 0);
                  EXPECT_NE(etlGetCurrentTaskId(), live);
              }),
              0);
    owner.kill(SIGKILL);
    EXPECT_EQ(owner.wait(), 128 + SIGKILL);
    EXPECT_EQ(runInChild([&] {
                  EXPECT_EQ(etlIsValidTaskID(static_cast<std::uint32_t>(live)), 0);
                  // Its slot is reusable: new tasks still get valid identifiers.
                  EXPECT_NE(etlIsValidTaskID(etlGetCurrentTaskId()), 0);
              }),
              0);
}

// A forked child gets its own identifier, and sharing the parent's open
// files must not keep the parent's ended tasks alive.
TEST_F(TaskId, ForkedChildrenDoNotInheritTasks) {
    ASSERT_EQ(runInChild([] {
                  const std::uint32_t parentMain = etlGetCurrentTaskId();
                  Pipe threadId, threadEnd, childDone;
                  std::thread worker([&] {
                      threadId.send(etlGetCurrentTaskId());
                      std::uint64_t v;
                      threadEnd.receive(&v);
                  });
                  std::uint64_t workerId = 0;
                  ASSERT_TRUE(threadId.receive(&workerId));

                  Pipe go;
                  Child child([&] {
                      EXPECT_NE(etlGetCurrentTaskId(), parentMain);
                      EXPECT_NE(etlIsValidTaskID(parentMain), 0);
                      EXPECT_NE(etlIsValidTaskID(static_cast<std::uint32_t>(workerId)), 0);
                      childDone.send(1);
                      std::uint64_t v;
                      ASSERT_TRUE(go.receive(&v));
                      // The worker ended in the parent while we still live.
                      EXPECT_EQ(etlIsValidTaskID(static_cast<std::uint32_t>(workerId)), 0);
                      EXPECT_NE(etlIsValidTaskID(parentMain), 0);
                  });
                  std::uint64_t v;
                  ASSERT_TRUE(childDone.receive(&v));
                  threadEnd.send(1);
                  worker.join();
                  go.send(1);
                  EXPECT_EQ(child.wait(), 0);
                  EXPECT_NE(etlIsValidTaskID(parentMain), 0);
              }),
              0);
}

}  // namespace
