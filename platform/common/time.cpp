// chTime: calendar arithmetic on the proleptic Gregorian calendar in UTC, and
// the seam in front of the machine's clock.
#include <cstdio>
#include <mutex>

#include "platform/base.h"
#include "platform/common/os_clock.h"

namespace {

constexpr std::int64_t kUsPerMs = 1000;
constexpr std::int64_t kUsPerSecond = 1000 * kUsPerMs;
constexpr std::int64_t kUsPerDay = 86400 * kUsPerSecond;

// Integer division truncates towards zero, which would put times just before 1970 on the wrong
// day: -1 microsecond must fall on day -1, not day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// For a positive b the result lies from 0 to b - 1, also when a is negative.
std::int64_t floorMod(std::int64_t a, std::int64_t b) noexcept { return a - floorDiv(a, b) * b; }

// Days since 1970-01-01 of a civil date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year.
    y -= m <= 2;
    const std::int64_t era = floorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: for
    // April, 155 / 5 = 31.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to
    // 1970-01-01.
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t year;
    int month;
    int day;
};

// The inverse of daysFromCivil, with the same March-based years and 400-year eras.
Civil civilFromDays(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // The corrections take out leap days so that the last day of a leap year does not spill into
    // the next: for doe 1460, (1460 - 1) / 365 = 3, and doy is then 365.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

bool isLeap(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be from 1 to 12, since it indexes the table.
int daysInMonth(int y, int m) noexcept {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads exactly n decimal digits.
bool digits(const std::string& s, std::size_t pos, int n, int* out) noexcept {
    // The length is checked before any read, and *out is written only when all n characters are
    // digits, so signs and spaces are refused.
    if (pos + static_cast<std::size_t>(n) > s.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
        char c = s[pos + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

std::mutex g_clockMutex;
platform::ClockSetter& clockSetter() {
    static platform::ClockSetter setter = platform::osSetSystemClock;  // guarded by g_clockMutex
    return setter;
}

}  // namespace

chTime::chTime(int year, int month, int day, int hour, int minute, int second, int millisecond) noexcept {
    // Widening before multiplying avoids int overflow. Nothing is range-checked, so 25 hours
    // simply runs into the next day.
    const std::int64_t timeOfDay = (static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minute) * 60 +
                                    static_cast<std::int64_t>(second)) *
                                       kUsPerSecond +
                                   static_cast<std::int64_t>(millisecond) * kUsPerMs;
    // An all-zero date makes the value a bare time of day, counted from zero; without this case,
    // month 0 and day 0 would carry back into an earlier year.
    if (year == 0 && month == 0 && day == 0) {
        us_ = timeOfDay;
        return;
    }
    // Months and days outside their range carry over, as with timegm.
    const std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
    // Month 14 of 2023 has m0 = 13 and becomes February 2024; month 0 becomes December of the year
    // before.
    const std::int64_t y = static_cast<std::int64_t>(year) + floorDiv(m0, 12);
    const std::int64_t m = floorMod(m0, 12) + 1;
    const std::int64_t days = daysFromCivil(y, m, 1) + static_cast<std::int64_t>(day) - 1;
    us_ = days * kUsPerDay + timeOfDay;
}

std::int64_t chTime::seconds() const noexcept { return floorDiv(us_, kUsPerSecond); }

int chTime::year() const noexcept { return static_cast<int>(civilFromDays(floorDiv(us_, kUsPerDay)).year); }
int chTime::month() const noexcept { return civilFromDays(floorDiv(us_, kUsPerDay)).month; }
int chTime::day() const noexcept { return civilFromDays(floorDiv(us_, kUsPerDay)).day; }
// The floored remainder keeps the clock fields non-negative before 1970: -1 microsecond reads as
// hour 23 of 1969-12-31.
int chTime::hour() const noexcept { return static_cast<int>(floorMod(us_, kUsPerDay) / (3600 * kUsPerSecond)); }
int chTime::minute() const noexcept {
    return static_cast<int>(floorMod(us_, 3600 * kUsPerSecond) / (60 * kUsPerSecond));
}
int chTime::second() const noexcept { return static_cast<int>(floorMod(us_, 60 * kUsPerSecond) / kUsPerSecond); }
int chTime::millisecond() const noexcept { return static_cast<int>(floorMod(us_, kUsPerSecond) / kUsPerMs); }

// Microseconds below a whole millisecond are dropped, so parsing the text back may give a slightly
// earlier time.
std::string chTime::toString() const {
    const Civil c = civilFromDays(floorDiv(us_, kUsPerDay));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d.%03d", static_cast<long long>(c.year), c.month,
                  c.day, hour(), minute(), second(), millisecond());
    return buf;
}

bool chTime::parse(const std::string& text, chTime* out) {
    int y, mo, d, h, mi, s, ms = 0;
    // 19 characters is the form without a fraction, 23 the one with ".mmm". This check also keeps
    // the fixed positions read below inside the string.
    if (!(text.size() == 19 || text.size() == 23)) return false;
    if (!digits(text, 0, 4, &y) || text[4] != '-' || !digits(text, 5, 2, &mo) || text[7] != '-' ||
        !digits(text, 8, 2, &d) || (text[10] != ' ' && text[10] != 'T') || !digits(text, 11, 2, &h) ||
        text[13] != ':' || !digits(text, 14, 2, &mi) || text[16] != ':' || !digits(text, 17, 2, &s))
        return false;
    if (text.size() == 23 && (text[19] != '.' || !digits(text, 20, 3, &ms))) return false;
    // The month is tested before daysInMonth uses it as an index. Second 60 is refused, so a leap
    // second does not parse.
    if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || s > 59) return false;
    // A null out only validates the text; on failure *out is left untouched.
    if (out) *out = chTime(y, mo, d, h, mi, s, ms);
    return true;
}

bool chTime::setSystemTime(const chTime& t) {
    platform::ClockSetter setter;
    {
        std::lock_guard<std::mutex> lock(g_clockMutex);
        // The setter is copied so that it runs without the lock, and may itself call
        // setClockSetter.
        setter = clockSetter();
    }
    // With an empty setter installed, setting the clock reports failure.
    return setter ? setter(t) : false;
}

namespace platform {
ClockSetter setClockSetter(ClockSetter setter) {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    // The moved-from setter is replaced under the same lock, so no other thread sees it in
    // between; the caller can reinstall the returned one later.
    ClockSetter previous = std::move(clockSetter());
    clockSetter() = std::move(setter);
    return previous;
}
}  // namespace platform
