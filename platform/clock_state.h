// What the OS says about the wall clock beyond its value: whether it is kept
// synchronised, and the UTC offset of the local time zone.
//
// Both sit behind a seam: tests install their own probe so that no test
// depends on the machine's NTP state or time zone.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

enum class ClockSync {
    Synchronised,    // the kernel's estimate of its error is under 16 s
    Unsynchronised,  // it is not, or it was never set by a time source
    Unknown,         // the OS keeps no such state (Windows) or would not say
};

// The kernel's synchronisation state, through the installed probe.
ClockSync clockSync();
// The rule that reads the kernel's state (adjtimex with no modes, which
// needs no privilege): synchronised when the maximum error, in
// microseconds, is under 16 s; the STA_UNSYNC flag is not looked at, since
// a time daemon may set it only to keep the kernel off the hardware clock.
ClockSync clockSyncFromMaxError(long maxErrorMicroseconds);

using ClockSyncProbe = std::function<ClockSync()>;
// Installs a probe (null: the OS's again) and returns the previous one.
ClockSyncProbe setClockSyncProbe(ClockSyncProbe probe);

// The offset of local time from UTC, in seconds east of Greenwich, of the
// zone this process runs in, at the moment utcSeconds (seconds since the
// epoch), daylight saving time included. Reads the zone configuration afresh
// (on Linux a replaced /etc/localtime is seen; TZ, when set, wins).
std::int32_t zoneOffsetAt(std::int64_t utcSeconds);

// The first second in (fromUtc, toUtc] at which zoneOffsetAt differs from its
// value at fromUtc, or 0 when there is none. Found by bisection, assuming at
// most one change in the interval (true for intervals of days).
std::int64_t nextZoneChange(std::int64_t fromUtc, std::int64_t toUtc);

}  // namespace platform
