// The clock's state on Windows: no synchronisation state is kept by the
// system itself (only the time service's status, which we do not read), and
// the zone offset comes from the time-zone API.
#include <windows.h>

#include "platform/common/os_clock.h"

namespace platform {

ClockSync osClockSync() { return ClockSync::Unknown; }

std::int32_t zoneOffsetAt(std::int64_t utcSeconds) {
    constexpr std::int64_t kEpochDifference100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
    const std::int64_t ticks = utcSeconds * 10'000'000 + kEpochDifference100ns;
    if (ticks < 0) return 0;
    FILETIME ft{};
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
    FILETIME localFt{};
    if (!SystemTimeToFileTime(&local, &localFt)) return 0;
    const std::int64_t localTicks =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(localFt.dwHighDateTime) << 32 | localFt.dwLowDateTime);
    return static_cast<std::int32_t>((localTicks - ticks) / 10'000'000);
}

}  // namespace platform
