// Change events: the OS tells us that links, IPv4 addresses or the resolver
// configuration changed, and a trigger turns those events into monitoring
// cycles, coalesced so that a burst costs one cycle and a storm a bounded
// number.
//
// The pieces:
//  - ChangeSource: the OS's notifications (rtnetlink and inotify on Linux,
//    the IP Helper change callbacks on Windows). It calls its sink from a
//    thread of its own.
//  - ChangeTrigger: OS-neutral. Decides when the events it was given make a
//    cycle due and calls its fire function from its own thread. It measures
//    time on a platform::MonotonicClock, so tests drive it on a fake clock.
//  - ResumeDetector: OS-neutral. Tells a wake from suspend from readings of
//    "time including suspend minus time without it".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace platform {

enum class ChangeEvent {
    Changed,   // something we read may have changed: coalesce
    Lost,      // notifications were dropped (the OS queue overflowed): look now
    Resumed,   // the machine woke from suspend: look now
};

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
                           std::shared_ptr<MonotonicClock> clock = monotonicClock());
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
    std::shared_ptr<Impl> impl_;   // shared with the clock's waker, which may outlive us briefly
    std::thread thread_;
};

// Feed it the difference "time including suspend minus time without it"
// (CLOCK_BOOTTIME minus CLOCK_MONOTONIC on Linux) now and then: that
// difference only grows while the machine sleeps, so a growth of more than
// the threshold since the last reading means the machine was asleep in
// between.
class ResumeDetector {
public:
    static constexpr std::chrono::nanoseconds kThreshold = std::chrono::milliseconds(500);
    // True when the reading shows a suspend since the previous one. The first
    // reading only sets the base.
    bool observe(std::chrono::nanoseconds sleptSoFar);

private:
    bool have_ = false;
    std::chrono::nanoseconds last_{};
};

class ChangeSource {
public:
    using Sink = std::function<void(ChangeEvent)>;
    // How a source that keeps trying tells of its notifications failing
    // (working false: at every failed attempt, with the reason in plain words
    // the first time and empty for the retries that fail too) and coming back
    // (working true). Called from the source's thread, or from start.
    using Report = std::function<void(bool working, const std::string& what)>;
    virtual ~ChangeSource() = default;
    // Before start: where failures and recoveries go (none by default).
    void setReport(Report report) { report_ = std::move(report); }
    // Starts delivering events to sink, from a thread of the source's own,
    // until the source is destroyed (the destructor waits for a sink call in
    // progress). False, with the reason in *why, when the OS's notifications
    // cannot be had at all; the source then delivers nothing. A source whose
    // notifications fail later (or at once, where it can try again) tells
    // its Report and tries again by itself.
    virtual bool start(Sink sink, std::string* why) = 0;

protected:
    Report report_;
};

// The operating system's change notifications.
std::unique_ptr<ChangeSource> makeOsChangeSource();

// What the service uses to make its source; the OS's by default. Tests
// install a fake. Returns the factory installed before (null: the OS's).
using ChangeSourceFactory = std::function<std::unique_ptr<ChangeSource>()>;
ChangeSourceFactory setChangeSourceFactory(ChangeSourceFactory factory);
std::unique_ptr<ChangeSource> makeChangeSource();

// False when LINKMOND_CHANGE_EVENTS is "0": cycles then run on the timer only.
// Read afresh at each call.
bool changeEventsEnabled();

}  // namespace platform
