/*
 * Runs small Service subclasses through setup, message delivery, timer ticks and cleanup, and
 * checks on which thread the callbacks ran and that nothing arrives once the service has ended.
 * ProbeService writes what happens to it into a Probe, which the tests declare first so that it
 * outlives the service. Messages go either through post(), which asks the handler for its thread
 * at every call, or through a chThreadSnap kept from before, which still names the old thread
 * after cleanup.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/service.h"
#include "tests/fakes/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using linkmond_test::ScopedFakeClock;

// Bounds the waits on futures: a hang then fails a check after 30 seconds instead of stopping the
// whole run.
constexpr auto kHangGuard = 30s;

// Counts every call the framework makes into the instance. The counters live
// outside the instance so that they can be read after it is gone.
struct Probe {
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> calls{0};
    std::atomic<int> ticks{0};
    std::atomic<int> afterStop{0};  // anything that arrived after onStop began
    std::atomic<bool> stopped{false};
    std::mutex m;
    std::thread::id startThread;  // guarded by m
    std::thread::id stopThread;   // guarded by m
};

class ProbeService : public Service {
public:
    explicit ProbeService(Probe& p, bool startResult = true) : p_(p), startResult_(startResult) {}
    // Ends the thread while the derived part is still whole. Left to the base destructor, it would
    // happen after timer_ and the onStop override are gone.
    ~ProbeService() override { cleanupService(); }

    bool onStart() override {
        {
            std::lock_guard<std::mutex> lock(p_.m);
            p_.startThread = std::this_thread::get_id();
        }
        // Cleared before the timer is armed: a Probe serves several setups, and a tick of the new
        // one must not count as late for the previous one.
        p_.stopped = false;
        ++p_.starts;
        if (armTimer) timer_.SetTimer(10, this, static_cast<chMessageProc>(&ProbeService::onTick));
        return startResult_;
    }
    void onStop() override {
        p_.stopped = true;
        {
            std::lock_guard<std::mutex> lock(p_.m);
            p_.stopThread = std::this_thread::get_id();
        }
        ++p_.stops;
    }
    int onThreadMessage(msgObject&) override {
        if (p_.stopped) ++p_.afterStop;
        ++p_.calls;
        return 1;
    }
    int onTick(msgObject&) {
        if (p_.stopped) ++p_.afterStop;
        ++p_.ticks;
        return 1;
    }

    bool armTimer = false;

private:
    Probe& p_;
    bool startResult_;
    chThreadTimer timer_;
};

// Gives 1 when the message was accepted and 0 when it was refused, as after a failed start.
int post(chMessageHandler* h) {
    return h->hostThread().MsgAsyncCall(h, &chMessageHandler::onThreadMessage, 0x8000, 0, 0, 0, nullptr, 0, nullptr);
}

TEST(ServiceFramework, SetupRunsOnStartOnTheServiceThreadAndWaitsWhenAsked) {
    Probe p;
    ProbeService svc(p);
    EXPECT_TRUE(svc.setupService("Probe", true));
    EXPECT_EQ(p.starts.load(), 1);  // waited for
    chThreadSnap host = svc.hostThread();
    EXPECT_EQ(host.name(), "Probe");
    EXPECT_EQ(svc.serviceName(), "Probe");
    std::thread::id hostId;
    ASSERT_TRUE(host.invoke([&] { hostId = std::this_thread::get_id(); }));
    {
        std::lock_guard<std::mutex> lock(p.m);
        EXPECT_EQ(p.startThread, hostId);
        EXPECT_NE(p.startThread, std::this_thread::get_id());
    }
    EXPECT_FALSE(svc.setupService("Probe", true)) << "already running";
    EXPECT_EQ(p.starts.load(), 1);

    // Cleanup may begin before this message is handled. The count of 1 after it shows that calls
    // queued ahead of the stop are still delivered.
    ASSERT_EQ(post(&svc), 1);
    svc.cleanupService();
    EXPECT_EQ(p.calls.load(), 1);
    EXPECT_EQ(p.stops.load(), 1);
    std::lock_guard<std::mutex> lock(p.m);
    EXPECT_EQ(p.stopThread, hostId);
}

TEST(ServiceFramework, SetupWithoutFlagReturnsBeforeOnStartRuns) {
    Probe p;
    std::promise<void> setupReturned;
    std::shared_future<void> returned = setupReturned.get_future().share();
    std::atomic<bool> onStartSawReturn{false};
    // Blocks onStart until the test has seen setupService return. Should setupService wait for
    // onStart after all, neither can go on, the wait times out and false is stored.
    struct Waiting : ProbeService {
        using ProbeService::ProbeService;
        std::shared_future<void> returned;
        std::atomic<bool>* saw = nullptr;
        bool onStart() override {
            *saw = returned.wait_for(kHangGuard) == std::future_status::ready;
            return ProbeService::onStart();
        }
    } svc(p);
    svc.returned = returned;
    svc.saw = &onStartSawReturn;
    EXPECT_TRUE(svc.setupService("Probe", false));
    setupReturned.set_value();
    svc.cleanupService();  // queued behind onStart, so onStart ran first
    EXPECT_TRUE(onStartSawReturn.load());
    EXPECT_EQ(p.starts.load(), 1);
    EXPECT_EQ(p.stops.load(), 1);
}

TEST(ServiceFramework, FailedStartEndsTheServiceWithoutOnStop) {
    Probe p;
    ProbeService svc(p, /*startResult=*/false);
    EXPECT_FALSE(svc.setupService("Probe", true));
    EXPECT_EQ(post(&svc), 0);
    svc.cleanupService();
    EXPECT_EQ(p.stops.load(), 0);
    EXPECT_EQ(p.calls.load(), 0);
}

TEST(ServiceFramework, CleanupIsHarmlessBeforeSetupAndTwice) {
    Probe p;
    ProbeService svc(p);
    svc.cleanupService();
    EXPECT_TRUE(svc.setupService("Probe", true));
    svc.cleanupService();
    svc.cleanupService();
    EXPECT_EQ(p.starts.load(), 1);
    EXPECT_EQ(p.stops.load(), 1);
}

// After cleanupService returns nothing reaches the instance, however hard
// another thread goes on posting and moving the clock; and the same instance
// can be set up again afterwards.
TEST(ServiceFramework, NothingReachesTheInstanceAfterCleanupUnderConcurrentPosting) {
    ScopedFakeClock clock;
    Probe p;
    ProbeService svc(p);
    svc.armTimer = true;
    for (int round = 0; round < 20; ++round) {
        // Even rounds wait for onStart and odd ones do not, so both ways of starting are raced.
        ASSERT_TRUE(svc.setupService("Probe", round % 2 == 0));
        std::atomic<bool> quit{false};
        std::atomic<int> postsAfterCleanup{0};
        std::atomic<bool> cleaned{false};
        chThreadSnap cached = svc.hostThread();
        std::thread poster([&] {
            while (!quit) {
                post(&svc);  // asks for the host afresh each time
                cached.MsgAsyncCall(&svc, &chMessageHandler::onThreadMessage, 1, 0, 0, 0, nullptr, 0, nullptr);
                clock->advance(10ms);
                // Goes on for 501 more passes once cleanup has returned, two posts and 10 ms of
                // clock in each, to give a late call ample chance to show.
                if (cleaned && ++postsAfterCleanup > 500) quit = true;
            }
        });
        while (p.calls.load() < (round + 1) * 20) std::this_thread::yield();
        svc.cleanupService();
        // Read while the poster is still running; the same totals are expected after its last
        // post. They add up over the rounds and are not reset.
        const int calls = p.calls.load();
        const int ticks = p.ticks.load();
        cleaned = true;
        poster.join();
        EXPECT_EQ(p.calls.load(), calls) << "round " << round;
        EXPECT_EQ(p.ticks.load(), ticks) << "round " << round;
        EXPECT_EQ(p.afterStop.load(), 0) << "round " << round;
        EXPECT_EQ(p.stops.load(), round + 1);
        EXPECT_FALSE(cached.isRunning());
    }
    // Without one tick the comparisons above would also hold for a timer that never fired.
    EXPECT_GT(p.ticks.load(), 0);
}

TEST(ServiceFramework, CleanupFromTheServiceThreadItself) {
    Probe p;
    ProbeService svc(p);
    ASSERT_TRUE(svc.setupService("Probe", true));
    chThreadSnap host = svc.hostThread();
    std::promise<void> done;
    // The cleanup runs on the thread it has to end, so it cannot wait for that thread to finish.
    // The promise shows that it returns.
    ASSERT_TRUE(host.post(&svc, [&] {
        svc.cleanupService();
        done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(p.stops.load(), 1);
    EXPECT_EQ(post(&svc), 0);
    EXPECT_EQ(host.MsgAsyncCall(&svc, &chMessageHandler::onThreadMessage, 1, 0, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(p.calls.load(), 0);
}

// A service destroyed while running, by a class that does not clean up in its
// own destructor and with no call of it in progress: the base still ends the
// thread, drops what was queued, and refuses posts from then on.
TEST(ServiceFramework, DestroyedWhileRunningWithoutCleanup) {
    std::atomic<int> calls{0};
    struct Bare : Service {
        std::atomic<int>* calls;
        int onThreadMessage(msgObject&) override { return ++*calls; }
    };
    auto svc = std::make_unique<Bare>();
    svc->calls = &calls;
    ASSERT_TRUE(svc->setupService("Bare", true));
    chThreadSnap host = svc->hostThread();
    // Holds the loop until the destructor stops it, so that calls pile up.
    ASSERT_TRUE(host.post([host] {
        while (host.isRunning()) std::this_thread::yield();
    }));
    chMessageHandler* raw = svc.get();
    std::atomic<int> queued{0};
    std::atomic<int> acceptedAfter{0};
    std::atomic<bool> destroyed{false};
    std::thread poster([&] {
        for (int after = 0; after < 1000;) {
            // Read before posting: a post counted as late must have begun after the destructor
            // finished. Read afterwards, the flag could blame a post accepted before that.
            const bool gone = destroyed.load();
            const int ok = host.MsgAsyncCall(raw, &chMessageHandler::onThreadMessage, 1, 0, 0, 0, nullptr, 0, nullptr);
            queued += ok;
            if (gone) {
                acceptedAfter += ok;
                ++after;
            }
        }
    });
    while (queued.load() < 100) std::this_thread::yield();
    // At least 100 calls are queued here and none has run, as the lambda above holds the loop.
    // calls staying at 0 shows that they are dropped, not handled by a dying object.
    svc.reset();
    destroyed = true;
    poster.join();
    EXPECT_EQ(acceptedAfter.load(), 0);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_FALSE(host.isRunning());
}

}  // namespace
