/*
 * Checks chTime as a signed count of microseconds from 1970 that can also be built from and read
 * as calendar fields, durations and text. Random instants are compared with the system's own
 * calendar and sent back through the constructor and the parser, while fixed tables cover carries,
 * leap days and malformed text. The last two tests concern the clock: one brackets a reading
 * between two others, the other swaps the installed setter for a recorder and puts the previous
 * one back.
 */
#if defined(_WIN32)
#include <windows.h>
#endif
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "platform/base.h"

namespace {

// The 64-bit type widens the products below: 28800 * kSecond is 28800000000, too large for 32
// bits.
constexpr std::int64_t kSecond = 1000000;

// With year, month and day all zero the constructor yields a plain duration. The other fields are
// summed with their signs, so 1 s and -500 ms make 500000 microseconds.
TEST(Time, SevenIntDurations) {
    struct Case {
        int h, m, s, ms;
        std::int64_t us;
    } cases[] = {
        {0, 0, 28800, 0, 28800 * kSecond},
        {0, 0, -3600, 0, -3600 * kSecond},
        {0, 0, 2147483647, 0, 2147483647LL * kSecond},  // no int overflow
        {0, 0, -2147483647 - 1, 0, (-2147483647LL - 1) * kSecond},
        {1, 30, 0, 0, 5400 * kSecond},
        {0, 0, 0, 1500, 1500000},
        {0, 0, 1, -500, 500000},
        {-1, 0, 0, 0, -3600 * kSecond},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chTime(0, 0, 0, c.h, c.m, c.s, c.ms).microseconds(), c.us) << c.h << ':' << c.m << ':' << c.s;
    }
}

TEST(Time, ShiftingByDurations) {
    chTime t = chTime::fromMicroseconds(1700000000 * kSecond);
    chTime eight(0, 0, 0, 0, 0, 28800, 0);
    EXPECT_EQ((t + eight).seconds(), 1700028800);
    EXPECT_EQ((t - eight).seconds(), 1699971200);
    EXPECT_EQ(t + eight - eight, t);
    EXPECT_EQ((t + chTime(0, 0, 0, 0, 0, -28800, 0)), t - eight);
    EXPECT_EQ(chTime::fromMicroseconds(-1).seconds(), -1);  // floor, not truncation
}

// The system's own calendar for a count of seconds since 1970: gmtime_r,
// or on Windows FileTimeToSystemTime (its C library's gmtime stops at 1970).
bool systemCalendar(std::int64_t secs, tm* parts) {
#if defined(_WIN32)
    // FILETIME counts 100 ns ticks from 1601, which lies 11644473600 s before 1970. An earlier
    // second would be negative and wrap in the unsigned type, so callers must not go below that.
    const auto ticks = static_cast<std::uint64_t>((secs + 11644473600LL) * 10000000LL);
    FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&ft, &st)) return false;
    // Converted to the conventions of tm, years from 1900 and months from 0, so that the caller
    // can treat both platforms alike. The weekday and day of the year are not filled in here.
    parts->tm_year = st.wYear - 1900;
    parts->tm_mon = st.wMonth - 1;
    parts->tm_mday = st.wDay;
    parts->tm_hour = st.wHour;
    parts->tm_min = st.wMinute;
    parts->tm_sec = st.wSecond;
    return true;
#else
    const time_t tt = static_cast<time_t>(secs);
    return gmtime_r(&tt, parts) != nullptr;
#endif
}

TEST(Time, CalendarFieldsMatchTheCLibrary) {
    // A fixed seed gives the same instants on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    // The largest possible draw is second 253355526399, short of the year 10000, so the year
    // always fits the four digits of the text form.
    for (int i = 0; i < 3000; ++i) {
        // 1601 .. 9999, negative values included.
        const std::int64_t secs = static_cast<std::int64_t>(rng() % 265000000000ULL) - 11644473600LL;
        const int ms = static_cast<int>(rng() % 1000);
        // The milliseconds count forward even before 1970: second -1 with 250 ms is -750000
        // microseconds and must read as 23:59:59.250.
        const chTime t = chTime::fromMicroseconds(secs * kSecond + ms * 1000);
        tm parts{};
        ASSERT_TRUE(systemCalendar(secs, &parts)) << secs;
        ASSERT_EQ(t.year(), parts.tm_year + 1900) << secs;
        ASSERT_EQ(t.month(), parts.tm_mon + 1) << secs;
        ASSERT_EQ(t.day(), parts.tm_mday) << secs;
        ASSERT_EQ(t.hour(), parts.tm_hour) << secs;
        ASSERT_EQ(t.minute(), parts.tm_min) << secs;
        ASSERT_EQ(t.second(), parts.tm_sec) << secs;
        ASSERT_EQ(t.millisecond(), ms) << secs;
        // Exact equality can be asked of both round trips because t holds whole milliseconds, the
        // finest unit that the fields and the text carry.
        ASSERT_EQ(chTime(t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second(), t.millisecond()), t);
        chTime back;
        ASSERT_TRUE(chTime::parse(t.toString(), &back)) << t.toString();
        ASSERT_EQ(back, t);
    }
}

// The constructor carries out-of-range fields into their neighbours: day 0 of March 2023 is 28
// February, and hour 24 is midnight of the next day. The parser, tested below, rejects such
// values.
TEST(Time, CalendarEdges) {
    struct Case {
        int y, mo, d, h, mi, s, ms;
        const char* text;
    } cases[] = {
        {1970, 1, 1, 0, 0, 0, 0, "1970-01-01 00:00:00.000"},
        {1969, 12, 31, 23, 59, 59, 999, "1969-12-31 23:59:59.999"},
        {2000, 2, 29, 12, 0, 0, 0, "2000-02-29 12:00:00.000"},
        {2024, 2, 29, 0, 0, 0, 0, "2024-02-29 00:00:00.000"},
        {2038, 1, 19, 3, 14, 8, 0, "2038-01-19 03:14:08.000"},
        {2023, 13, 1, 0, 0, 0, 0, "2024-01-01 00:00:00.000"},  // carries like timegm
        {2023, 3, 0, 0, 0, 0, 0, "2023-02-28 00:00:00.000"},
        {2023, 1, 1, 24, 0, 0, 0, "2023-01-02 00:00:00.000"},
        {9999, 12, 31, 23, 59, 59, 999, "9999-12-31 23:59:59.999"},
    };
    for (const auto& c : cases) {
        chTime t(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
        EXPECT_EQ(t.toString(), c.text);
    }
    EXPECT_EQ(chTime(1970, 1, 2, 0, 0, 0, 0).seconds(), 86400);
}

TEST(Time, ParseRejectsMalformedAndImpossibleDates) {
    // A recognisable value, so that a rejected text that still wrote to its output would be
    // noticed.
    chTime out = chTime::fromMicroseconds(42);
    const char* bad[] = {
        "",
        "2023-01-01",
        "2023-01-01 00:00",
        "2023-1-01 00:00:00",
        "2023-01-01 00:00:00.0",
        "2023-01-01 00:00:00.00",
        "2023-01-01 00:00:00.0000",
        "2023-01-01X00:00:00",
        "2023/01/01 00:00:00",
        "2023-00-01 00:00:00",
        "2023-13-01 00:00:00",
        "2023-02-29 00:00:00",
        "1900-02-29 00:00:00",
        "2023-04-31 00:00:00",
        "2023-01-00 00:00:00",
        "2023-01-01 24:00:00",
        "2023-01-01 00:60:00",
        "2023-01-01 00:00:60",
        "2023-01-01 00:00:00 ",
        "+023-01-01 00:00:00",
        "2023-01-01 00:00:0a",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(chTime::parse(text, &out)) << text;
        EXPECT_EQ(out.microseconds(), 42) << text;
    }
    // Either T or a space may separate date and time, and the fraction may be absent, but if
    // present it needs exactly three digits.
    ASSERT_TRUE(chTime::parse("2024-02-29T23:59:59", &out));
    EXPECT_EQ(out.toString(), "2024-02-29 23:59:59.000");
    ASSERT_TRUE(chTime::parse("2024-02-29 23:59:59.250", &out));
    EXPECT_EQ(out.millisecond(), 250);
}

TEST(Time, SystemTimeFollowsTheWallClock) {
    // Not std::time: the C library may serve it from the coarse clock, which
    // can still show the previous second when the precise clock has moved on.
    auto wallSeconds = [] {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    const std::int64_t before = wallSeconds();
    const std::int64_t now = chTime::getSystemTime().seconds();
    const std::int64_t after = wallSeconds();
    // Both bounds are inclusive, since the three readings usually fall within the same second.
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(Time, SetSystemTimeGoesThroughTheInstalledSetter) {
    std::vector<chTime> seen;
    auto previous = platform::setClockSetter([&](const chTime& t) {
        seen.push_back(t);
        // Evaluated after the push, so the first call is accepted and the second refused.
        return seen.size() == 1;
    });
    const chTime target(2030, 6, 1, 12, 0, 0, 0);
    EXPECT_TRUE(chTime::setSystemTime(target));
    EXPECT_FALSE(chTime::setSystemTime(target + chTime(0, 0, 0, 0, 0, 1, 0)));
    platform::setClockSetter(nullptr);
    EXPECT_FALSE(chTime::setSystemTime(target));  // no setter: fails, touches nothing
    // Put back before the fatal assertion below, which could leave the test early. The recorder
    // refers to the local vector and must not outlive it.
    platform::setClockSetter(std::move(previous));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], target);
    EXPECT_EQ(seen[1].seconds(), target.seconds() + 1);
}

}  // namespace
