#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/change_events.h"
#include "service/change_trigger.h"
#include "tests/fakes/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using platform::ChangeEvent;
using service::ChangeTrigger;
using Duration = platform::MonotonicClock::Duration;

constexpr auto kGuard = 10s;   // real time; only reached when the trigger hangs

// A trigger on a fake clock that records the clock's time at every fire.
class Trigger : public ::testing::Test {
protected:
    linkmond_test::ScopedFakeClock clock;
    std::mutex m;
    std::vector<Duration> fires;   // guarded by m
    const Duration start = clock->now();
    ChangeTrigger trigger{[this] {
        std::lock_guard<std::mutex> lock(m);
        fires.push_back(clock->now() - start);
    }};

    // Moves the fake clock and waits until the trigger has acted on it.
    void advance(Duration by) {
        clock->advance(by);
        ASSERT_TRUE(trigger.waitIdle(kGuard));
    }
    void change() {
        trigger.notify(ChangeEvent::Changed);
        ASSERT_TRUE(trigger.waitIdle(kGuard));
    }
    std::vector<Duration> fired() {
        std::lock_guard<std::mutex> lock(m);
        return fires;
    }
};

TEST_F(Trigger, NothingFiresWithoutAnEvent) {
    advance(1h);
    EXPECT_TRUE(fired().empty());
}

TEST_F(Trigger, ABurstGivesOneCycleAfterTheQuietWindow) {
    const service::TriggerTiming timing;
    for (int i = 0; i < 5; ++i) {
        change();
        advance(timing.quiet / 2);
    }
    EXPECT_TRUE(fired().empty()) << "still inside the burst";
    advance(timing.quiet / 2 - 1ns);
    EXPECT_TRUE(fired().empty()) << "one nanosecond before the window closes";
    advance(1ns);
    EXPECT_THAT(fired(), ::testing::ElementsAre(5 * (timing.quiet / 2) + timing.quiet / 2));
    advance(10s);
    EXPECT_EQ(fired().size(), 1u) << "a burst is one cycle, not one per event";
}

// A change every millisecond for two seconds never leaves a quiet window.
TEST_F(Trigger, AStormIsBoundedAndItsLastChangeIsSeen) {
    const service::TriggerTiming timing;
    constexpr int kChanges = 2000;
    for (int i = 0; i < kChanges; ++i) {
        change();
        advance(1ms);
    }
    const Duration lastChange = Duration(kChanges - 1) * 1'000'000;
    advance(1s);
    const std::vector<Duration> f = fired();
    ASSERT_FALSE(f.empty());
    for (std::size_t i = 1; i < f.size(); ++i) {
        EXPECT_GE(f[i] - f[i - 1], timing.minGap) << "cycles " << i - 1 << " and " << i;
    }
    EXPECT_LE(f.size(), static_cast<std::size_t>(kChanges * 1ms / timing.minGap) + 1);
    EXPECT_GE(f.size(), static_cast<std::size_t>(kChanges * 1ms / timing.minGap) - 1) << "the storm does not starve";
    EXPECT_GT(f.back(), lastChange) << "the last change has a cycle after it";
    EXPECT_LE(f.back() - lastChange, timing.minGap);
}

TEST_F(Trigger, AChangeSoonAfterACycleWaitsForTheGapNotForTheNextTimerTick) {
    const service::TriggerTiming timing;
    change();
    advance(timing.quiet);
    ASSERT_EQ(fired().size(), 1u);
    change();
    advance(timing.minGap - 1ns);
    EXPECT_EQ(fired().size(), 1u);
    advance(1ns);
    EXPECT_THAT(fired(), ::testing::ElementsAre(timing.quiet, timing.quiet + timing.minGap));
}

// Lost notifications and a wake from suspend mean we cannot know what changed:
// look at once, also right after a cycle and in the middle of a burst.
TEST_F(Trigger, LostAndResumedFireAtOnce) {
    for (ChangeEvent event : {ChangeEvent::Lost, ChangeEvent::Resumed}) {
        const std::size_t before = fired().size();
        change();
        trigger.notify(event);
        ASSERT_TRUE(trigger.waitFired(before + 1, kGuard));
        ASSERT_TRUE(trigger.waitIdle(kGuard));
        EXPECT_EQ(fired().size(), before + 1) << "the pending change is covered by that cycle";
        advance(1s);
        EXPECT_EQ(fired().size(), before + 1);
    }
}

TEST(ResumeDetector, AGrowthOfTheSleptTimeIsAWake) {
    struct Case {
        const char* what;
        std::vector<std::chrono::nanoseconds> readings;
        std::vector<bool> expected;
    };
    const std::vector<Case> cases = {
        {"first reading only sets the base", {5s}, {false}},
        {"no sleep", {5s, 5s, 5s}, {false, false, false}},
        {"clock noise below the threshold", {5s, 5s + 499ms}, {false, false}},
        {"a suspend", {5s, 5s + 500ms, 5s + 500ms}, {false, true, false}},
        {"two suspends", {0s, 60s, 60s, 3600s}, {false, true, false, true}},
    };
    for (const Case& c : cases) {
        platform::ResumeDetector d;
        std::vector<bool> got;
        for (auto r : c.readings) got.push_back(d.observe(r));
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

}  // namespace
