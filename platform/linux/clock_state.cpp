// The clock's state on Linux: adjtimex for synchronisation, the C library's
// zone rules (tm_gmtoff) for the offset.
#include <sys/timex.h>

#include <ctime>
#include <mutex>

#include "platform/common/os_clock.h"

namespace platform {

ClockSync osClockSync() {
    timex tx{};  // modes 0: only reads, no privilege needed
    if (adjtimex(&tx) < 0) return ClockSync::Unknown;
    return clockSyncFromMaxError(tx.maxerror);
}

std::int32_t zoneOffsetAt(std::int64_t utcSeconds) {
    // The C library orders tzset against itself with a lock that the thread
    // sanitizer cannot see; ours makes the order visible.
    static std::mutex zoneMutex;
    std::lock_guard<std::mutex> lock(zoneMutex);
    // The C library reads /etc/localtime again only when asked to; without
    // this a replaced file would go unseen for the life of the process.
    // (tm_gmtoff, never the global `timezone`, which ignores daylight time.)
    tzset();
    const time_t t = static_cast<time_t>(utcSeconds);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) return 0;
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

}  // namespace platform
