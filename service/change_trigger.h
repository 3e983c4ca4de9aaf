// The change trigger: turns the OS's change events into monitoring cycles,
// coalesced so that a burst costs one cycle and a storm a bounded number.
// OS-neutral: it decides when the events it was given make a cycle due and
// calls its fire function from its own thread, measuring time on a
// platform::MonotonicClock, so tests drive it on a fake clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/change_events.h"
#include "platform/clock.h"

namespace service {

using platform::ChangeEvent;
using platform::MonotonicClock;

// The timing of a trigger.
//
// The first change of a quiet period (nothing pending, no cycle fired within
// `minGap`) fires at once: an isolated change is seen as soon as the kernel
// tells of it. Changes after that are coalesced: handled after `quiet`
// without a further change, so the rest of a burst (a link coming up brings
// its link and address messages within microseconds) gives one more cycle;
// but never later than `maxWait` after the first change of the burst, so a
// storm cannot postpone the cycle for ever. Apart from the one follow-up of a
// cycle fired at once, cycles caused by changes are at least `minGap` apart,
// which bounds a storm to about 1 s / minGap cycles a second. A change that
// arrives after the last cycle was fired always gets a cycle of its own, so
// the last change of a storm is always seen. Lost and Resumed fire at once:
// we cannot know what changed.
struct TriggerTiming {
    // Measured on a loaded 15-core machine: the three messages of `ip link
    // set up` on a link with two addresses arrive within 0.15 ms, the two of
    // an `ip -batch` address replacement within 0.05 ms; a cycle and its
    // message to another process take about 0.6 ms more. 2 ms joins a burst
    // with a wide margin and keeps the reaction near 3 ms.
    std::chrono::nanoseconds quiet = std::chrono::milliseconds(2);
    std::chrono::nanoseconds maxWait = std::chrono::milliseconds(100);
    std::chrono::nanoseconds minGap = std::chrono::milliseconds(100);
};

class ChangeTrigger {
public:
    using Fire = std::function<void()>;

    // fire runs on the trigger's own thread, never twice at once, and must
    // not destroy the trigger. The clock is taken once, at construction.
    explicit ChangeTrigger(Fire fire, TriggerTiming timing = {},
                           std::shared_ptr<MonotonicClock> clock = platform::monotonicClock());
    // Stops the thread; a fire in progress finishes first.
    ~ChangeTrigger();
    ChangeTrigger(const ChangeTrigger&) = delete;
    ChangeTrigger& operator=(const ChangeTrigger&) = delete;

    // Any thread; never waits for a fire.
    void notify(ChangeEvent event);

    // How many times fire has returned; for tests and benchmarks.
    std::uint64_t fired() const;
    // Blocks until fired() >= count or the real-time timeout passes; true when
    // reached. For tests, which advance a fake clock and then wait for the
    // trigger's thread to act on it.
    bool waitFired(std::uint64_t count, std::chrono::milliseconds timeout) const;
    // Blocks until the trigger's thread has looked at the clock and the
    // pending events since this call began and is waiting again (or the
    // timeout passes). Lets a test say "nothing fired" with confidence.
    bool waitIdle(std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;  // shared with the clock's waker, which may outlive us briefly
    std::thread thread_;
};

// False when LINKMOND_CHANGE_EVENTS is "0": cycles then run on the timer only.
// Read afresh at each call.
bool changeEventsEnabled();

}  // namespace service
