// The system clock on Linux: CLOCK_REALTIME, in microseconds since the epoch.
#include <ctime>

#include "platform/base.h"
#include "platform/common/os_clock.h"

// Converts between a signed microsecond count and timespec's seconds plus nanoseconds; reading
// drops any fraction of a microsecond.
chTime chTime::getSystemTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return fromMicroseconds(static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
}

namespace platform {
bool osSetSystemClock(const chTime& t) {
    const std::int64_t us = t.microseconds();
    std::int64_t sec = us / 1000000;
    std::int64_t rem = us % 1000000;
    // Division truncates toward zero, but tv_nsec must not be negative: -1 us gives sec 0, rem -1,
    // which becomes sec -1, rem 999999.
    if (rem < 0) {
        rem += 1000000;
        --sec;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 1000);
    // False when the kernel refuses, as without CAP_SYS_TIME.
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
}
}  // namespace platform
