// Task identifiers across threads and processes. The registry belongs to the
// runtime directory a process first used, so every body runs in a child of
// its own with the test's own directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/base.h"
#include "host/linux/task_registry.h"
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

// --- Slots changing hands ----------------------------------------------------
namespace registry = platform::task_registry;

constexpr std::uint32_t slotOf(std::uint32_t id) { return id & 0xFFFFu; }

// The thread that registers on a slot whose task is ending, started from that
// task's last moment before it gives the slot up.
struct Successor {
    std::atomic<bool> armed{false};
    std::promise<void> registered;
    std::shared_future<void> hasRegistered = registered.get_future().share();
    std::uint32_t id = 0;  // written before registered is set
    Pipe release;
    std::thread thread;
};
Successor* g_successor = nullptr;

void startSuccessor(registry::Stage stage, std::uint32_t slot) {
    if (stage != registry::Stage::SlotReleasing || !g_successor->armed.exchange(false)) return;
    registry::setNextSlot(slot);
    g_successor->thread = std::thread([] {
        g_successor->id = etlGetCurrentTaskId();
        g_successor->registered.set_value();
        std::uint64_t v;
        g_successor->release.receive(&v, 60000);
    });
    // Long enough for the successor to register here when nothing keeps it
    // out; an implementation that does keep it out must not deadlock on it.
    g_successor->hasRegistered.wait_for(std::chrono::milliseconds(300));
}

// A thread of the same process that takes the slot of a task that is just
// ending must keep it: the ending task's release must not take the new task's
// lock with it, or the new task reads as dead and another process takes its
// slot.
TEST_F(TaskId, ASlotTakenWhileItsTaskEndsStaysWithTheNewTask) {
    Pipe ids, done;
    Child owner([&] {
        done.closeWrite();
        Successor successor;
        g_successor = &successor;
        std::uint32_t first = 0;
        registry::setHook(startSuccessor);
        std::thread([&] {
            first = etlGetCurrentTaskId();
            successor.armed = true;
        }).join();
        ASSERT_EQ(successor.hasRegistered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        registry::setHook(nullptr);
        EXPECT_NE(successor.id, 0u);
        EXPECT_EQ(slotOf(successor.id), slotOf(first)) << "the successor was to land on the ending task's slot";
        EXPECT_EQ(etlIsValidTaskID(first), 0);
        EXPECT_NE(etlIsValidTaskID(successor.id), 0);
        ids.send(successor.id);
        std::uint64_t v;
        done.receive(&v, 60000);
        successor.release.send(1);
        successor.thread.join();
    });
    done.closeRead();
    std::uint64_t live = 0;
    ASSERT_TRUE(ids.receive(&live));
    const auto id = static_cast<std::uint32_t>(live);
    EXPECT_EQ(runInChild([id] {
                  EXPECT_NE(etlIsValidTaskID(id), 0);
                  registry::setNextSlot(slotOf(id));
                  EXPECT_NE(slotOf(etlGetCurrentTaskId()), slotOf(id)) << "another process took a live task's slot";
              }),
              0);
    done.send(1);
    EXPECT_EQ(owner.wait(), 0);
}

void dieAtClaim(registry::Stage stage, std::uint32_t) {
    if (stage == registry::Stage::SlotClaimed) raise(SIGKILL);
}

// A process that dies half-way through taking a slot leaves it usable.
TEST_F(TaskId, AClaimerKilledBeforeLockingLosesNoSlot) {
    static constexpr std::uint32_t kSlot = 40000;
    EXPECT_EQ(runInChild([] {
                  registry::setNextSlot(kSlot);
                  registry::setHook(dieAtClaim);
                  etlGetCurrentTaskId();
              }),
              128 + SIGKILL);
    EXPECT_EQ(runInChild([] {
                  registry::setNextSlot(kSlot);
                  const std::uint32_t id = etlGetCurrentTaskId();
                  EXPECT_EQ(slotOf(id), kSlot);
                  EXPECT_NE(etlIsValidTaskID(id), 0);
              }),
              0);
}

// Threads of several processes register and end on the same few slots: every
// task is valid for its whole life, and no slot has two live tasks at once.
TEST_F(TaskId, RegisterAndEndRacesKeepEveryLiveTaskItsOwnSlot) {
    constexpr int kProcesses = 4;
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    constexpr std::size_t kTableBytes = 4u * 65536u;
    // Who holds each slot, as the tasks themselves say: shared by the children.
    void* map = mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* owners = static_cast<std::atomic<std::uint32_t>*>(map);

    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < kProcesses; ++p)
        children.push_back(std::make_unique<Child>([owners] {
            std::atomic<int> lost{0}, shared{0};
            std::vector<std::thread> churners;
            for (int t = 0; t < kThreads; ++t)
                churners.emplace_back([&] {
                    for (int r = 0; r < kRounds; ++r)
                        std::thread([&] {
                            registry::setNextSlot(0);
                            const std::uint32_t id = etlGetCurrentTaskId();
                            std::uint32_t none = 0;
                            if (!owners[slotOf(id)].compare_exchange_strong(none, id)) ++shared;
                            for (int i = 0; i < 50; ++i) std::this_thread::yield();
                            if (etlIsValidTaskID(id) == 0) ++lost;
                            std::uint32_t mine = id;
                            owners[slotOf(id)].compare_exchange_strong(mine, 0);
                        }).join();
                });
            for (auto& c : churners) c.join();
            EXPECT_EQ(lost.load(), 0) << "live tasks read as dead";
            EXPECT_EQ(shared.load(), 0) << "a slot had two live tasks";
        }));
    for (auto& c : children) EXPECT_EQ(c->wait(), 0);
    munmap(map, kTableBytes);
}

}  // namespace
