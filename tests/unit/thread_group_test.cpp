// Thread groups through their interface alone, as every transport must
// behave: delivery and its order, group ends, dead and stuck members (made by
// RawGroupMember at the transport's level), losses and their report,
// re-entrant callbacks and bounded handler queues.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/common/setting_value.h"
#include "host/common/thread_group_core.h"
#include "platform/log.h"
#include "host/thread_group.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fresh_process.h"
#include "tests/fakes/group_inbox.h"
#include "tests/fakes/group_limits.h"
#include "tests/fakes/raw_group_member.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::GroupInbox;
using linkmond_test::GroupMessage;
using linkmond_test::RawGroupMember;

class ThreadGroupTest : public ::testing::Test {
protected:
    linkmond_test::IsolatedDirs dirs_;
};

TEST_F(ThreadGroupTest, EveryMemberReceivesEveryMessageInPostingOrder) {
    GroupInbox a("orders");
    GroupInbox b("orders");
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("orders"), 1);
    ASSERT_NE(snap.IsThreadGroupAlive(), 0);

    std::vector<GroupMessage> expected;
    for (std::uint32_t i = 0; i < 100; ++i) {
        // Full 32-bit ranges on both parameters, negative second one.
        const GroupMessage m{0xB0000 + i, 0xFFFFFF00u + i, -static_cast<std::int32_t>(i) - 1000};
        expected.push_back(m);
        ASSERT_EQ(snap.PostGroupMessage(m.message, m.wParam, m.lParam), 2) << i;
        // Keep well under one connection's buffer, so that nothing may be lost.
        if (i % 20 == 19) a.waitFor(i + 1), b.waitFor(i + 1);
    }
    EXPECT_EQ(a.waitFor(100), expected);
    EXPECT_EQ(b.waitFor(100), expected);
}

TEST_F(ThreadGroupTest, NoGroupMeansMinusOneAndNothingAttached) {
    chThreadGroupSnap snap;
    EXPECT_EQ(snap.IsThreadGroupAlive(), 0);
    EXPECT_EQ(snap.PostGroupMessage(1, 0, 0), -1);
    EXPECT_EQ(snap.OpenThreadGroup("nobodyHere"), 0);
    EXPECT_EQ(snap.IsThreadGroupAlive(), 0);
    EXPECT_EQ(snap.PostGroupMessage(1, 0, 0), -1);
}

TEST_F(ThreadGroupTest, GroupEndsWithLastMemberAndItsSuccessorIsReachedAfterReopen) {
    chThreadGroupSnap snap;
    auto first = std::make_unique<GroupInbox>("phoenix");
    ASSERT_EQ(snap.OpenThreadGroup("phoenix"), 1);
    ASSERT_EQ(snap.PostGroupMessage(1, 0, 0), 1);
    EXPECT_EQ(first->waitFor(1).size(), 1u);

    first.reset();  // the last member leaves: the group ends
    EXPECT_EQ(snap.IsThreadGroupAlive(), 0);
    EXPECT_EQ(snap.PostGroupMessage(2, 0, 0), -1);

    GroupInbox second("phoenix");
    EXPECT_EQ(snap.IsThreadGroupAlive(), 0) << "a new group of the same name is not the old one";
    ASSERT_EQ(snap.OpenThreadGroup("phoenix"), 1);
    EXPECT_EQ(snap.PostGroupMessage(3, 4, 5), 1);
    EXPECT_EQ(second.waitFor(1), (std::vector<GroupMessage>{{3, 4, 5}}));
}

TEST_F(ThreadGroupTest, MembersJoiningLaterAreReachedByTheNextPost) {
    GroupInbox early("growing");
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("growing"), 1);
    EXPECT_EQ(snap.PostGroupMessage(1, 0, 0), 1);
    GroupInbox late("growing");
    EXPECT_EQ(snap.PostGroupMessage(2, 0, 0), 2);
    ASSERT_EQ(late.waitFor(1).size(), 1u);
    late.leave();
    EXPECT_EQ(snap.PostGroupMessage(3, 0, 0), 1);
    EXPECT_EQ(late.received(), (std::vector<GroupMessage>{{2, 0, 0}}));
    EXPECT_EQ(early.waitFor(3).size(), 3u);
}

TEST_F(ThreadGroupTest, DeadMemberIsRemovedWithoutCostingTheOthers) {
    GroupInbox live("mortal");
    RawGroupMember dead("mortal");
    ASSERT_TRUE(dead.ok());
    dead.die();
    const auto before = platform::threadGroupCounters();

    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("mortal"), 1);
    EXPECT_EQ(snap.PostGroupMessage(7, 0, 0), 1);
    EXPECT_FALSE(dead.entryExists());
    EXPECT_EQ(platform::threadGroupCounters().removedDead, before.removedDead + 1);
    EXPECT_EQ(live.waitFor(1), (std::vector<GroupMessage>{{7, 0, 0}}));
    EXPECT_NE(snap.IsThreadGroupAlive(), 0);
}

TEST_F(ThreadGroupTest, MemberThatDiesAfterBeingReachedIsRemovedByTheNextPost) {
    RawGroupMember member("brief");
    ASSERT_TRUE(member.ok());
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("brief"), 1);
    EXPECT_EQ(snap.PostGroupMessage(1, 0, 0),
              1);  // queued on its backlog connection
    member.die();
    // Its only member is gone: the post reaches nobody and the group ends.
    EXPECT_EQ(snap.PostGroupMessage(2, 0, 0), 0);
    EXPECT_EQ(snap.IsThreadGroupAlive(), 0);
}

// Posts that overfill a stuck member's queue: on Linux these tests keep a
// poster to its socket buffer (shortMemberQueues), while a Windows member's
// ring holds 16,384.
#if defined(_WIN32)
constexpr std::uint32_t kOverfill = 20000;
#else
constexpr std::uint32_t kOverfill = 3000;
#endif

TEST_F(ThreadGroupTest, FullQueueLosesOnlyThatMembersMessages) {
    const auto shortQueues = linkmond_test::shortMemberQueues();
    GroupInbox live("crowded");
    RawGroupMember stuck("crowded");  // accepts nothing, reads nothing
    ASSERT_TRUE(stuck.ok());
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("crowded"), 1);
    std::mutex logMutex;
    std::vector<std::string> lossLines;  // guarded by logMutex
    auto previousObserver = platform::setLogObserver([&](int level, std::string_view module, std::string_view text) {
        if (level == 3 && module == "ThreadGroup" && text.find("\"crowded\"") != std::string_view::npos) {
            std::lock_guard<std::mutex> lock(logMutex);
            lossLines.emplace_back(text);
        }
    });
    const auto before = platform::threadGroupCounters();

    constexpr std::uint32_t kPosts = kOverfill;
    int fewest = 2;
    for (std::uint32_t i = 0; i < kPosts; ++i) {
        fewest = std::min(fewest, snap.PostGroupMessage(i, i, 0));
        ASSERT_EQ(live.waitFor(i + 1).size(), i + 1) << "the live member lost message " << i;
    }
    EXPECT_EQ(fewest, 1) << "the stuck member's queue never filled";
    const auto after = platform::threadGroupCounters();
    EXPECT_GT(after.lostFullQueue, before.lostFullQueue);
    EXPECT_LT(after.lostFullQueue - before.lostFullQueue, kPosts);
    // Counted against the stuck member alone, for the metrics.
    std::vector<platform::MemberLoss> crowded;
    for (const platform::MemberLoss& l : platform::memberLosses()) {
        if (l.group == "crowded") crowded.push_back(l);
    }
    ASSERT_EQ(crowded.size(), 1u);
    EXPECT_EQ(crowded[0].lost, after.lostFullQueue - before.lostFullQueue);
    EXPECT_NE(crowded[0].member, "other");
    platform::setLogObserver(std::move(previousObserver));
    // Logged, but not once per lost message.
    std::lock_guard<std::mutex> lock(logMutex);
    EXPECT_GE(lossLines.size(), 1u);
    EXPECT_LT(lossLines.size(), after.lostFullQueue - before.lostFullQueue);
}

// Order is kept per posting snapshot: a thread's messages through one
// snapshot arrive in the order it posted them.
TEST_F(ThreadGroupTest, ConcurrentPostersKeepTheirOwnOrderAndLoseNothingUncounted) {
    GroupInbox inbox("busy");
    chThreadGroupSnap shared;
    ASSERT_EQ(shared.OpenThreadGroup("busy"), 1);
    const auto before = platform::threadGroupCounters();
    constexpr int kThreads = 4;
    constexpr int kEach = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            chThreadGroupSnap own;
            for (int i = 0; i < kEach; ++i) {
                // Half through a snapshot shared by all threads, half through
                // one of the thread's own; both re-test aliveness as posters do.
                chThreadGroupSnap& snap = (i % 2 == 0) ? shared : own;
                if (snap.IsThreadGroupAlive() == 0) snap.OpenThreadGroup("busy");
                snap.PostGroupMessage(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i), i % 2);
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::uint64_t lost = platform::threadGroupCounters().lostFullQueue - before.lostFullQueue;
    const auto got = inbox.waitFor(kThreads * kEach - lost);
    EXPECT_EQ(got.size() + lost, static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> last(kThreads * 2, -1);  // per thread and snapshot
    for (const auto& m : got) {
        ASSERT_LT(m.message, static_cast<std::uint32_t>(kThreads));
        const std::size_t key = m.message * 2 + static_cast<std::size_t>(m.lParam);
        EXPECT_GT(static_cast<int>(m.wParam), last[key]) << "thread " << m.message << " out of order";
        last[key] = static_cast<int>(m.wParam);
    }
}

// A callback that leaves or re-joins its own membership and then goes on
// using its captures: they must still be there.
TEST_F(ThreadGroupTest, ACallbackThatLeavesOrRejoinsKeepsItsCaptures) {
    for (const bool rejoin : {false, true}) {
        SCOPED_TRACE(rejoin ? "rejoin" : "leave");
        chThreadGroupMember self;
        std::promise<long> sum;
        const std::vector<long> captured(64, 3);
        ASSERT_TRUE(self.JoinThreadGroup("selfish", [&self, &sum, &rejoin, captured](const msgObject&) {
            if (rejoin) {
                self.JoinThreadGroup("selfish", [](const msgObject&) {});
            } else {
                self.LeaveThreadGroup();
            }
            sum.set_value(std::accumulate(captured.begin(), captured.end(), 0L));
        }));
        chThreadGroupSnap snap;
        ASSERT_EQ(snap.OpenThreadGroup("selfish"), 1);
        ASSERT_EQ(snap.PostGroupMessage(1, 0, 0), 1);
        auto result = sum.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(result.get(), 64 * 3);
        EXPECT_EQ(self.IsJoined(), rejoin);
    }
}

// Runs work on another thread; a deadlock (work not done in time) ends the
// whole test program with a failure, as nothing could unwind it.
void withinSecondsOrDie(const char* what, const std::function<void()>& work) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %s\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    done.get();
}

// A callback that waits for another thread, which meanwhile joins, leaves
// and asks about memberships: nothing of the group code may be locked while
// the callback runs.
TEST_F(ThreadGroupTest, ACallbackMayWaitForAThreadThatUsesGroups) {
    chThread worker("group-worker");
    ASSERT_TRUE(worker.start());
    GroupInbox bystander("bystanders");
    GroupInbox joiner;
    std::promise<bool> answers;
    chThreadGroupMember waiting;
    ASSERT_TRUE(waiting.JoinThreadGroup("waiters", [&](const msgObject&) {
        bool ok = false;
        worker.snap().invoke([&] {
            ok = bystander.member().IsJoined() && bystander.member().GroupName() == "bystanders";
            ok = joiner.join("latecomers") && ok;
            bystander.leave();
            ok = ok && !bystander.member().IsJoined();
        });
        answers.set_value(ok);
    }));
    withinSecondsOrDie("a callback waits for a thread that uses groups", [&] {
        chThreadGroupSnap snap;
        ASSERT_EQ(snap.OpenThreadGroup("waiters"), 1);
        ASSERT_EQ(snap.PostGroupMessage(1, 0, 0), 1);
        auto ok = answers.get_future();
        ok.wait();
        EXPECT_TRUE(ok.get());
    });
    EXPECT_TRUE(joiner.member().IsJoined());
    waiting.LeaveThreadGroup();
    worker.stop();
    worker.join();
}

// Leaving on another thread than the receiver's waits for the callback that
// runs: after it returns the callback's captures may be destroyed.
TEST_F(ThreadGroupTest, LeavingWaitsForARunningDelivery) {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;   // guarded by m
    bool release = false;  // guarded by m
    std::atomic<bool> finished{false};
    chThreadGroupMember member;
    ASSERT_TRUE(member.JoinThreadGroup("patient", [&](const msgObject&) {
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
    }));
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("patient"), 1);
    ASSERT_EQ(snap.PostGroupMessage(1, 0, 0), 1);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
        release = true;
        cv.notify_all();
    }
    member.LeaveThreadGroup();
    EXPECT_TRUE(finished.load());
}

TEST(LossReport, ReportsEveryLossOnceAndAtMostOneLinePerInterval) {
    using platform::group_core::LossReport;
    using std::chrono::seconds;
    using D = LossReport::Duration;
    LossReport r;
    const D t0 = seconds(100);
    EXPECT_FALSE(r.pending());
    EXPECT_EQ(r.due(t0), 0u) << "nothing lost, nothing to say";
    EXPECT_EQ(r.lost(t0), 1u) << "the first loss is reported at once";
    std::uint64_t reported = 1;
    for (int i = 0; i < 99'721; ++i) reported += r.lost(t0 + seconds(2));
    EXPECT_EQ(reported, 1u) << "one line per interval";
    EXPECT_TRUE(r.pending());
    EXPECT_EQ(r.due(t0 + seconds(9)), 0u);
    EXPECT_EQ(r.due(t0 + seconds(10)), 99'721u) << "the tail, at the first event after the interval";
    EXPECT_FALSE(r.pending());
    EXPECT_EQ(r.due(t0 + seconds(30)), 0u);
    EXPECT_EQ(r.lost(t0 + seconds(12), 5), 0u) << "within the interval of the last line";
    EXPECT_EQ(r.flush(), 5u);
    EXPECT_EQ(r.flush(), 0u);
}

// A flood of losses that ends: the lines, together, account for every lost
// message, also when no loss follows the flood.
TEST_F(ThreadGroupTest, LossLinesAccountForEveryLostMessage) {
    const auto shortQueues = linkmond_test::shortMemberQueues();
    linkmond_test::ScopedFakeClock clock;
    auto live = std::make_unique<GroupInbox>("flooded");
    auto stuck = std::make_unique<RawGroupMember>("flooded");
    ASSERT_TRUE(stuck->ok());
    std::mutex logMutex;
    std::uint64_t reported = 0;  // guarded by logMutex
    auto previousObserver = platform::setLogObserver([&](int level, std::string_view module, std::string_view text) {
        unsigned long long n = 0;
        if (level == 3 && module == "ThreadGroup" && text.find("\"flooded\"") != std::string_view::npos &&
            std::sscanf(std::string(text.substr(text.find(';') + 1)).c_str(), " %llu", &n) == 1) {
            std::lock_guard<std::mutex> lock(logMutex);
            reported += n;
        }
    });
    const auto before = platform::threadGroupCounters();
    {
        chThreadGroupSnap snap;
        ASSERT_EQ(snap.OpenThreadGroup("flooded"), 1);
        for (std::uint32_t i = 0; i < kOverfill; ++i) {
            snap.PostGroupMessage(i, 0, 0);
            if (i % 100 == 99) live->waitFor(i + 1);
        }
        ASSERT_GT(platform::threadGroupCounters().lostFullQueue, before.lostFullQueue);
        // The stuck member goes; the next post after the interval loses nothing.
        stuck.reset();
        clock->advance(std::chrono::milliseconds(11000));
        EXPECT_EQ(snap.PostGroupMessage(1, 0, 0), 1);
        const std::uint64_t lost = platform::threadGroupCounters().lostFullQueue - before.lostFullQueue;
        std::lock_guard<std::mutex> lock(logMutex);
        EXPECT_EQ(reported, lost);
    }
    platform::setLogObserver(std::move(previousObserver));
}

// A handler whose thread is busy gets at most kHandlerQueueLimit messages
// queued; the rest are dropped and counted instead of piling up.
TEST_F(ThreadGroupTest, AHandlerMembersQueueIsBounded) {
    class Counter : public chMessageHandler {
    public:
        int onThreadMessage(msgObject&) override {
            ++got;
            return 0;
        }
        std::atomic<std::size_t> got{0};
    };
    chThread worker("slow-host");
    ASSERT_TRUE(worker.start());
    Counter counter;
    ASSERT_TRUE(counter.bindToThread(worker.snap()));
    chThreadGroupMember member;
    ASSERT_TRUE(member.JoinThreadGroup("slowpoke", &counter));

    std::promise<void> unblock;
    std::shared_future<void> unblocked = unblock.get_future().share();
    ASSERT_TRUE(worker.snap().post([unblocked] { unblocked.wait(); }));  // the host is busy

    const auto before = platform::threadGroupCounters();
    constexpr std::size_t kPosts = chThreadGroupMember::kHandlerQueueLimit + 2048;
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("slowpoke"), 1);
    for (std::size_t i = 0; i < kPosts; ++i) {
        snap.PostGroupMessage(static_cast<std::uint32_t>(i), 0, 0);
        // Let the receiver keep up, so that the transport loses nothing.
        while (platform::threadGroupCounters().delivered - before.delivered + 64 < i) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    // Everything posted has been through the receiver.
    for (int i = 0; i < 2000; ++i) {
        const auto now = platform::threadGroupCounters();
        if (now.delivered - before.delivered + now.lostFullQueue - before.lostFullQueue >= kPosts) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    unblock.set_value();
    worker.snap().invoke([] {});  // every queued call has run
    const auto after = platform::threadGroupCounters();
    const std::size_t handed = after.delivered - before.delivered;
    EXPECT_LE(counter.got.load(), chThreadGroupMember::kHandlerQueueLimit);
    EXPECT_GT(counter.got.load(), 0u);
    EXPECT_EQ(counter.got.load() + (after.droppedHandlerQueue - before.droppedHandlerQueue), handed);

    // Once it has caught up, there is room again.
    const std::size_t had = counter.got.load();
    ASSERT_EQ(snap.PostGroupMessage(7, 0, 0), 1);
    for (int i = 0; i < 4000 && counter.got.load() == had; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(counter.got.load(), had + 1);
    member.LeaveThreadGroup();
    counter.detachFromHost();
    worker.stop();
    worker.join();
}

// Opening a snapshot that is already attached to the live group keeps its
// connections, so messages still queued on them are not overtaken.
TEST_F(ThreadGroupTest, ReopeningAnAttachedSnapshotKeepsPostingOrder) {
    // A member of another group holds the receiver thread while we post.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    chThreadGroupMember holder;
    ASSERT_TRUE(holder.JoinThreadGroup("holder", [&](const msgObject&) {
        holding.set_value();
        released.wait();
    }));
    GroupInbox inbox("ordered");
    chThreadGroupSnap hold;
    ASSERT_EQ(hold.OpenThreadGroup("holder"), 1);
    ASSERT_EQ(hold.PostGroupMessage(1, 0, 0), 1);
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    const auto before = platform::threadGroupCounters();
    chThreadGroupSnap snap;
    constexpr std::uint32_t kPosts = 120;  // within one connection's buffer
    for (std::uint32_t i = 0; i < kPosts; ++i) {
        if (i % 60 == 0) {
            ASSERT_EQ(snap.OpenThreadGroup("ordered"), 1);
        }
        ASSERT_EQ(snap.PostGroupMessage(i, 0, 0), 1);
    }
    release.set_value();
    const auto got = inbox.waitFor(kPosts);
    ASSERT_EQ(platform::threadGroupCounters().lostFullQueue, before.lostFullQueue);
    ASSERT_EQ(got.size(), kPosts);
    for (std::uint32_t i = 0; i < kPosts; ++i) ASSERT_EQ(got[i].message, i) << "overtaken at " << i;
    holder.LeaveThreadGroup();
}

TEST_F(ThreadGroupTest, MembersMayJoinAndLeaveFromInsideADelivery) {
    chThreadGroupMember self;
    GroupInbox other;
    std::atomic<int> calls{0};
    std::promise<void> firstDone;
    ASSERT_TRUE(self.JoinThreadGroup("reentrant", [&](const msgObject&) {
        if (calls.fetch_add(1) == 0) {
            other.join("reentrant");
            self.LeaveThreadGroup();
            firstDone.set_value();
        }
    }));
    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("reentrant"), 1);
    ASSERT_EQ(snap.PostGroupMessage(1, 0, 0), 1);
    // Once the first delivery has run, 'other' is the only member.
    ASSERT_EQ(firstDone.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(other.member().IsJoined());
    EXPECT_FALSE(self.IsJoined());
    EXPECT_EQ(snap.PostGroupMessage(2, 0, 0), 1);
    EXPECT_EQ(other.waitFor(1), (std::vector<GroupMessage>{{2, 0, 0}}));
    EXPECT_EQ(calls.load(), 1);
}

// A member that is a message handler gets each message as a queued call of
// onThreadMessage on its host thread, in order; once it has left (or is
// detached) nothing more reaches it.
TEST_F(ThreadGroupTest, HandlerMembersReceiveOnTheirHostThread) {
    class Recorder : public chMessageHandler {
    public:
        int onThreadMessage(msgObject& msg) override {
            std::lock_guard<std::mutex> lock(mu);
            got.push_back({msg.message, msg.wParam, msg.lParam});
            onHost.push_back(hostThread().isCurrent());
            cv.notify_all();
            return 0;
        }
        std::mutex mu;
        std::condition_variable cv;
        std::vector<GroupMessage> got;  // guarded by mu
        std::vector<bool> onHost;       // guarded by mu
    };
    chThread worker("group-host");
    ASSERT_TRUE(worker.start());
    Recorder recorder;
    ASSERT_TRUE(recorder.bindToThread(worker.snap()));
    chThreadGroupMember member;
    std::string error;
    ASSERT_TRUE(member.JoinThreadGroup("hosted", &recorder, &error)) << error;

    chThreadGroupSnap snap;
    ASSERT_EQ(snap.OpenThreadGroup("hosted"), 1);
    for (std::uint32_t i = 0; i < 5; ++i) ASSERT_EQ(snap.PostGroupMessage(0xB0001 + i, i, -1), 1);
    {
        std::unique_lock<std::mutex> lock(recorder.mu);
        recorder.cv.wait_for(lock, std::chrono::seconds(10), [&] { return recorder.got.size() >= 5; });
        ASSERT_EQ(recorder.got.size(), 5u);
        for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(recorder.got[i], (GroupMessage{0xB0001 + i, i, -1}));
        EXPECT_EQ(recorder.onHost, std::vector<bool>(5, true));
    }
    member.LeaveThreadGroup();
    EXPECT_EQ(snap.IsThreadGroupAlive(), 0) << "the group ended with its member";
    recorder.detachFromHost();
    worker.stop();
    worker.join();
}

TEST_F(ThreadGroupTest, GroupNamesAreValidated) {
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"networkGroup", true},
        {"time.Group-2_x", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {"a/b", false},
        {"../escape", false},
        {"sp ace", false},
        {std::string("nul\0x", 5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\"");
        EXPECT_EQ(platform::isValidThreadGroupName(c.name), c.valid);
        chThreadGroupMember m;
        std::string error;
        EXPECT_EQ(m.JoinThreadGroup(
                      c.name, [](const msgObject&) {}, &error),
                  c.valid)
            << error;
        if (!c.valid) {
            EXPECT_NE(error.find("invalid group name"), std::string::npos);
        }
        chThreadGroupSnap snap;
        EXPECT_EQ(snap.OpenThreadGroup(c.name), c.valid ? 1 : 0);
    }
}

// Each limit comes from its own setting, read at the first use of a group in
// the process: a setting that landed in another limit's place would bound the
// wrong thing.
TEST(ThreadGroupLimitSettings, EachLimitIsReadFromItsOwnVariable) {
    LINKMOND_NEEDS_FRESH_PROCESS();
    using Limits = platform::ThreadGroupLimits;
    struct Case {
        const char* variable;
        std::size_t value;
        std::size_t Limits::*limit;
    };
    const Case cases[] = {
        {"LINKMOND_MAX_CONNECTIONS", 501, &Limits::maxConnections},
        {"LINKMOND_MAX_CONNECTIONS_PER_USER", 502, &Limits::maxConnectionsPerUser},
        {"LINKMOND_MAX_GROUP_MEMBERS", 503, &Limits::maxGroupMembers},
        {"LINKMOND_MAX_MEMBERS_PER_USER", 504, &Limits::maxMembersPerUser},
        {"LINKMOND_MEMBER_QUEUE", 505, &Limits::memberQueue},
        {"LINKMOND_RESERVED_FDS", 506, &Limits::reservedDescriptors},
    };
    std::vector<std::unique_ptr<linkmond_test::ScopedEnv>> settings;
    for (const Case& c : cases)
        settings.push_back(std::make_unique<linkmond_test::ScopedEnv>(c.variable, std::to_string(c.value).c_str()));
    const Limits limits = platform::threadGroupLimits();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        EXPECT_EQ(limits.*c.limit, c.value);
    }
}

}  // namespace

namespace {

// The limits' settings, read alike by the runtime and the client library:
// only a plain positive number counts; anything else keeps the default (a
// sign or a space once let "-5" through as a count near 2^64).
TEST(GroupLimitSetting, OnlyAPositiveWholeNumberIsACount) {
    const struct {
        const char* text;
        bool counts;
        std::size_t value;
    } cases[] = {
        {"5", true, 5},    {"512", true, 512}, {"0", false, 0},    {"-5", false, 0},
        {" -5", false, 0}, {" 5", false, 0},   {"+5", false, 0},   {"5x", false, 0},
        {"5 ", false, 0},  {"", false, 0},     {"0x10", false, 0}, {"18446744073709551616", false, 0},
    };
    for (const auto& c : cases) {
        std::size_t n = 7;
        EXPECT_EQ(platform::positiveCount(c.text, &n), c.counts) << "\"" << c.text << "\"";
        EXPECT_EQ(n, c.counts ? c.value : 7u) << "\"" << c.text << "\": left alone when it does not count";
    }
}

}  // namespace
