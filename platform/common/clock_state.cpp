/*
 * Tells whether the system clock is synchronised, by an installed probe or else the OS, and finds
 * the moment a zone offset changes. The probe is shared under a mutex; the zone search keeps no
 * state.
 */
#include "platform/clock_state.h"

#include <mutex>

#include "platform/common/os_clock.h"

namespace platform {
namespace {

std::mutex g_probeMutex;
ClockSyncProbe& probeSlot() {
    static ClockSyncProbe probe;  // guarded by g_probeMutex; empty: the OS's
    return probe;
}

}  // namespace

// A negative error counts as unsynchronised, as does 16'000'000 itself.
ClockSync clockSyncFromMaxError(long maxErrorMicroseconds) {
    return maxErrorMicroseconds >= 0 && maxErrorMicroseconds < 16'000'000 ? ClockSync::Synchronised
                                                                          : ClockSync::Unsynchronised;
}

ClockSync clockSync() {
    ClockSyncProbe probe;
    {
        std::lock_guard<std::mutex> lock(g_probeMutex);
        // Copied out so that the probe runs without the lock and may itself call
        // setClockSyncProbe.
        probe = probeSlot();
    }
    return probe ? probe() : osClockSync();
}

ClockSyncProbe setClockSyncProbe(ClockSyncProbe probe) {
    std::lock_guard<std::mutex> lock(g_probeMutex);
    ClockSyncProbe previous = std::move(probeSlot());
    probeSlot() = std::move(probe);
    return previous;
}

// Bisects down to the first second with a new offset, or returns 0 if both ends agree. For a
// change at 103 within 100..108, the midpoints 104, 102 and 103 lead to 103.
std::int64_t nextZoneChange(std::int64_t fromUtc, std::int64_t toUtc) {
    const std::int32_t before = zoneOffsetAt(fromUtc);
    if (toUtc <= fromUtc || zoneOffsetAt(toUtc) == before) return 0;
    // Invariant: the offset at lo is the old one, at hi a new one.
    std::int64_t lo = fromUtc;
    std::int64_t hi = toUtc;
    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (zoneOffsetAt(mid) == before)
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

}  // namespace platform
