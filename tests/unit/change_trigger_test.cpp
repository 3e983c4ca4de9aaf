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

constexpr auto kGuard = 10s;  // real time; only reached when the trigger hangs

// A trigger on a fake clock that records the clock's time at every fire.
class Trigger : public ::testing::Test {
protected:
    linkmond_test::ScopedFakeClock clock;
    std::mutex m;
    std::vector<Duration> fires;  // guarded by m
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

TEST_F(Trigger, TheFirstChangeFiresAtOnceAndTheRestOfItsBurstOnceAfterTheQuietWindow) {
    const service::TriggerTiming timing;
    change();
    EXPECT_THAT(fired(), ::testing::ElementsAre(Duration(0))) << "an isolated change is acted on at once";
    for (int i = 0; i < 4; ++i) {
        advance(timing.quiet / 2);
        change();
    }
    const Duration lastChange = 4 * (timing.quiet / 2);
    advance(timing.quiet - 1ns);
    EXPECT_EQ(fired().size(), 1u) << "one nanosecond before the window closes";
    advance(1ns);
    EXPECT_THAT(fired(), ::testing::ElementsAre(Duration(0), lastChange + timing.quiet))
        << "the rest of the burst is one cycle, without waiting for the gap";
    advance(10s);
    EXPECT_EQ(fired().size(), 2u);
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
    // In steps, so that the fire after the last change shows its due time.
    for (int i = 0; i < 200; ++i) advance(1ms);
    advance(1s);
    const std::vector<Duration> f = fired();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.front(), Duration(0)) << "the first change of the storm is acted on at once";
    for (std::size_t i = 1; i < f.size(); ++i) {
        EXPECT_GE(f[i] - f[i - 1], timing.minGap) << "cycles " << i - 1 << " and " << i;
    }
    // One a gap, and the first at once.
    EXPECT_LE(f.size(), static_cast<std::size_t>(kChanges * 1ms / timing.minGap) + 2);
    EXPECT_GE(f.size(), static_cast<std::size_t>(kChanges * 1ms / timing.minGap) - 1) << "the storm does not starve";
    EXPECT_GT(f.back(), lastChange) << "the last change has a cycle after it";
    EXPECT_LE(f.back() - lastChange, timing.minGap);
}

TEST_F(Trigger, AfterTheFollowUpOfACycleFiredAtOnceChangesWaitForTheGap) {
    const service::TriggerTiming timing;
    change();
    advance(timing.quiet);
    change();
    advance(timing.quiet);
    ASSERT_THAT(fired(), ::testing::ElementsAre(Duration(0), 2 * timing.quiet));
    change();
    advance(timing.minGap - 1ns);
    EXPECT_EQ(fired().size(), 2u) << "within the gap after the follow-up";
    advance(1ns);
    EXPECT_THAT(fired(), ::testing::ElementsAre(Duration(0), 2 * timing.quiet, 2 * timing.quiet + timing.minGap));
    advance(timing.minGap);
    change();
    EXPECT_EQ(fired().size(), 4u) << "a quiet gap later, a change is acted on at once again";
}

// Lost notifications and a wake from suspend mean we cannot know what changed:
// look at once, also right after a cycle and in the middle of a burst.
TEST_F(Trigger, LostAndResumedFireAtOnce) {
    for (ChangeEvent event : {ChangeEvent::Lost, ChangeEvent::Resumed}) {
        change();  // at once: the trigger was quiet
        change();  // pending, in the burst
        const std::size_t before = fired().size();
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
