// Change events: the OS tells us that links, IPv4 addresses or the resolver
// configuration changed (service/change_trigger.h turns them into monitoring
// cycles).
//
// The pieces:
//  - ChangeSource: the OS's notifications (rtnetlink and inotify on Linux,
//    the IP Helper change callbacks on Windows). It calls its sink from a
//    thread of its own.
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
    Changed,  // something we read may have changed: coalesce
    Lost,     // notifications were dropped (the OS queue overflowed): look now
    Resumed,  // the machine woke from suspend: look now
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

// What a source counts of its own work: notifications that changed nothing
// a scan reads, full dumps to recover a kept adapter table, and checks that
// found the kept table wrong.
enum class SourceCount { EventIgnored, TableReload, TableCheckDifference };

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
    // Before start: where the source's counts go (nowhere by default). Called
    // from the source's thread.
    using Count = std::function<void(SourceCount what, std::uint64_t times)>;
    void setCount(Count count) { count_ = std::move(count); }
    // Starts delivering events to sink, from a thread of the source's own,
    // until the source is destroyed (the destructor waits for a sink call in
    // progress). False, with the reason in *why, when the OS's notifications
    // cannot be had at all; the source then delivers nothing. A source whose
    // notifications fail later (or at once, where it can try again) tells
    // its Report and tries again by itself.
    virtual bool start(Sink sink, std::string* why) = 0;

protected:
    void count(SourceCount what, std::uint64_t times = 1) const {
        if (count_) count_(what, times);
    }
    Report report_;

private:
    Count count_;
};

// The operating system's change notifications.
std::unique_ptr<ChangeSource> makeOsChangeSource();

// What the service uses to make its source; the OS's by default. Tests
// install a fake. Returns the factory installed before (null: the OS's).
using ChangeSourceFactory = std::function<std::unique_ptr<ChangeSource>()>;
ChangeSourceFactory setChangeSourceFactory(ChangeSourceFactory factory);
std::unique_ptr<ChangeSource> makeChangeSource();

}  // namespace platform
