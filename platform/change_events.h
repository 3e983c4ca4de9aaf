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
    Changed,   // something we read may have changed: coalesce
    Lost,      // notifications were dropped (the OS queue overflowed): look now
    Resumed,   // the machine woke from suspend: look now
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
    virtual ~ChangeSource() = default;
    // Starts delivering events to sink, from a thread of the source's own,
    // until the source is destroyed (the destructor waits for a sink call in
    // progress). False, with the reason in *why, when the OS's notifications
    // cannot be had; the source then delivers nothing.
    virtual bool start(Sink sink, std::string* why) = 0;
};

// The operating system's change notifications.
std::unique_ptr<ChangeSource> makeOsChangeSource();

// What the service uses to make its source; the OS's by default. Tests
// install a fake. Returns the factory installed before (null: the OS's).
using ChangeSourceFactory = std::function<std::unique_ptr<ChangeSource>()>;
ChangeSourceFactory setChangeSourceFactory(ChangeSourceFactory factory);
std::unique_ptr<ChangeSource> makeChangeSource();

}  // namespace platform
