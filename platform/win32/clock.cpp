// The system clock on Windows: FILETIME (100 ns since 1601) in microseconds
// since 1970.
#include <windows.h>

#include "platform/base.h"
#include "platform/common/os_clock.h"

namespace {
constexpr std::int64_t kEpochDifference100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
}

chTime chTime::getSystemTime() {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    const std::int64_t ticks =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
    return fromMicroseconds((ticks - kEpochDifference100ns) / 10);
}

namespace platform {
bool osSetSystemClock(const chTime& t) {
    const std::int64_t ticks = t.microseconds() * 10 + kEpochDifference100ns;
    if (ticks < 0) return false;  // before 1601: no FILETIME for it
    FILETIME ft{};
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    SYSTEMTIME st{};
    // Needs SE_SYSTEMTIME_NAME; without it SetSystemTime fails with error
    // 1314 and the clock stays as it was.
    return FileTimeToSystemTime(&ft, &st) && SetSystemTime(&st);
}
}  // namespace platform
