// What every group transport shares: the process's counters and the
// rate-limited loss report. Internal to the platform layer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace platform::group_core {

struct Counters {
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> lostFullQueue{0};
    std::atomic<std::uint64_t> removedDead{0};
    std::atomic<std::uint64_t> droppedMalformed{0};
    std::atomic<std::uint64_t> droppedForeign{0};
    std::atomic<std::uint64_t> droppedHandlerQueue{0};
    std::atomic<std::uint64_t> snapshotsConstructed{0};
};

Counters& counters();

// The time loss reports are measured on: the framework's monotonic clock, so
// that tests can move it.
MonotonicClock::Duration reportNow();

// Losses come in floods (a stopped member, a slow reader), so they are
// logged at most once per interval, each line saying how many were lost since
// the previous one. A line is due at the first loss, then at the first event
// (a loss or any other post) once the interval has passed, so that the tail of
// a flood is reported too; flush() takes what is left when the source goes.
// Not thread-safe: the owner guards it.
class LossReport {
public:
    using Duration = MonotonicClock::Duration;
    static constexpr Duration kInterval = std::chrono::seconds(10);

    // Counts n losses; returns how many to report in a line now (0: none).
    std::uint64_t lost(Duration now, std::uint64_t n = 1) {
        unreported_ += n;
        return due(now);
    }
    // For events without loss: what is to be reported now, if anything.
    std::uint64_t due(Duration now) {
        if (unreported_ == 0) return 0;
        if (reported_ && now - lastLine_ < kInterval) return 0;
        reported_ = true;
        lastLine_ = now;
        return take();
    }
    std::uint64_t flush() { return take(); }
    bool pending() const { return unreported_ != 0; }

private:
    std::uint64_t take() {
        const std::uint64_t n = unreported_;
        unreported_ = 0;
        return n;
    }
    std::uint64_t unreported_ = 0;
    bool reported_ = false;
    Duration lastLine_{};
};

}  // namespace platform::group_core
