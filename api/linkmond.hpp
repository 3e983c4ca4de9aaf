/* Linkmond: the three exported functions that take and return C++ values.
 *
 * netGetAdapterList, timeGetLocalTime and timeSetLocalTime pass std::list,
 * std::string and the value classes below by value, so a host and the library
 * must agree on the C++ library's layout of them. This header refuses, with
 * #error, to compile in a host whose C++ library is not the one the library
 * was built with (libstdc++ with its C++11 string and list); a host that
 * needs only the 29 C functions includes linkmond.h instead, which has no
 * such condition. It includes linkmond.h and compiles as C++11 and later.
 */
#ifndef LINKMOND_HPP
#define LINKMOND_HPP

#if !defined(__cplusplus)
#error "linkmond.hpp is the C++ interface; C programs include linkmond.h"
#endif

#include "linkmond.h"

#include <list>
#include <string>

/* The C++ library ABI both sides must share, as a tag. The library's own
 * sources include this header too, so the #error below also stops a build
 * of the library with another one. */
#define LINKMOND_CXX_ABI "libstdc++/cxx11"
#if !defined(__GLIBCXX__) || !defined(_GLIBCXX_USE_CXX11_ABI) || _GLIBCXX_USE_CXX11_ABI != 1
#error \
    "linkmond.hpp: this host's C++ library is not the one liblinkmond was built with (libstdc++/cxx11): std::list and std::string would be laid out differently; build with libstdc++ and _GLIBCXX_USE_CXX11_ABI=1, or use only the C functions of linkmond.h"
#endif

/* The value types those functions take and return. Inside the library they
 * are the module's own classes; a host gets these header-only twins of the
 * same layout, so that nothing but the 32 functions is exported. */
namespace linkmond {

/* An IPv4 or IPv6 address, or no address at all. A plain value. */
class chInAddr {
public:
    chInAddr() : family_(0), v4_(), v6_() {}
    chInAddr(const in_addr& a) : family_(1), v4_(a), v6_() {}  // NOLINT: implicit like the module's
    explicit chInAddr(const in6_addr& a) : family_(2), v4_(), v6_(a) {}

    bool isIPv4() const { return family_ == 1; }
    bool isIPv6() const { return family_ == 2; }
    bool isEmpty() const { return family_ == 0; }
    // Network byte order; 255.255.255.255 for a value without an IPv4 address.
    in_addr toInAddr() const {
        if (isIPv4()) return v4_;
        in_addr none;
        const unsigned char all[4] = {255, 255, 255, 255};
        copyBytes(&none, all, 4);
        return none;
    }
    // All zero for a value without an IPv6 address.
    in6_addr toIn6Addr() const { return isIPv6() ? v6_ : in6_addr(); }

    // Dotted decimal for IPv4 ("192.168.1.10"); RFC 5952 for IPv6 (lower
    // case, the longest run of two or more zero groups as "::", IPv4-mapped
    // addresses as "::ffff:192.0.2.1"); "" for no address.
    std::string toString() const {
        if (isIPv4()) return ipv4Text(reinterpret_cast<const unsigned char*>(&v4_));
        if (isIPv6()) return ipv6Text(reinterpret_cast<const unsigned char*>(&v6_));
        return std::string();
    }

    bool operator==(const chInAddr& o) const {
        if (family_ != o.family_) return false;
        if (isIPv4()) return sameBytes(&v4_, &o.v4_, 4);
        if (isIPv6()) return sameBytes(&v6_, &o.v6_, 16);
        return true;
    }
    bool operator!=(const chInAddr& o) const { return !(*this == o); }

private:
    static void copyBytes(void* to, const void* from, int n) {
        for (int i = 0; i < n; ++i) static_cast<unsigned char*>(to)[i] = static_cast<const unsigned char*>(from)[i];
    }
    static bool sameBytes(const void* a, const void* b, int n) {
        for (int i = 0; i < n; ++i) {
            if (static_cast<const unsigned char*>(a)[i] != static_cast<const unsigned char*>(b)[i]) return false;
        }
        return true;
    }
    static std::string ipv4Text(const unsigned char* b) {
        std::string s;
        for (int i = 0; i < 4; ++i) {
            if (i != 0) s += '.';
            const unsigned v = b[i];
            if (v >= 100) s += static_cast<char>('0' + v / 100);
            if (v >= 10) s += static_cast<char>('0' + v / 10 % 10);
            s += static_cast<char>('0' + v % 10);
        }
        return s;
    }
    static std::string ipv6Text(const unsigned char* b) {
        static const char hex[] = "0123456789abcdef";
        bool mapped = true;
        for (int i = 0; i < 12; ++i) mapped = mapped && b[i] == (i < 10 ? 0 : 0xFF);
        const int count = mapped ? 6 : 8;
        unsigned groups[8];
        for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
        int bestStart = -1;
        int bestLen = 0;
        for (int i = 0; i < count;) {
            if (groups[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < count && groups[j] == 0) ++j;
            if (j - i > bestLen) {
                bestStart = i;
                bestLen = j - i;
            }
            i = j;
        }
        if (bestLen < 2) bestStart = -1;
        std::string s;
        for (int i = 0; i < count; ++i) {
            if (i == bestStart) {
                s += "::";
                i += bestLen - 1;
                continue;
            }
            if (!s.empty() && s[s.size() - 1] != ':') s += ':';
            bool started = false;
            for (int shift = 12; shift >= 0; shift -= 4) {
                const unsigned nibble = (groups[i] >> shift) & 0xF;
                if (nibble != 0 || started || shift == 0) {
                    s += hex[nibble];
                    started = true;
                }
            }
        }
        if (mapped) {
            if (!s.empty() && s[s.size() - 1] != ':') s += ':';
            s += ipv4Text(b + 12);
        }
        return s;
    }

    unsigned char family_;  // 0 none, 1 IPv4, 2 IPv6
    in_addr v4_;
    in6_addr v6_;
};

/* A point in time (microseconds since 1970-01-01T00:00:00Z) or a duration. */
class chTime {
public:
    chTime() : us_(0) {}
    // A calendar time, read as UTC on the proleptic Gregorian calendar
    // (fields outside their range carry over, as with timegm). With year,
    // month and day all 0: a duration of the other fields.
    chTime(int year, int month, int day, int hour, int minute, int second, int millisecond) : us_(0) {
        const int64_t timeOfDay =
            (static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second) * kUsPerSecond +
            static_cast<int64_t>(millisecond) * 1000;
        if (year == 0 && month == 0 && day == 0) {
            us_ = timeOfDay;
            return;
        }
        const int64_t m0 = static_cast<int64_t>(month) - 1;
        const int64_t y = year + floorDiv(m0, 12);
        const int64_t m = m0 - floorDiv(m0, 12) * 12 + 1;
        us_ = (daysFromCivil(y, m, 1) + day - 1) * kUsPerDay + timeOfDay;
    }
    static chTime fromMicroseconds(int64_t us) {
        chTime t;
        t.us_ = us;
        return t;
    }
    int64_t microseconds() const { return us_; }
    int64_t seconds() const { return floorDiv(us_, kUsPerSecond); }

    // Calendar fields of the value itself (UTC; for local time, the value
    // timeGetLocalTime returned already has the record's offsets added).
    int year() const { return static_cast<int>(civil().year); }
    int month() const { return civil().month; }
    int day() const { return civil().day; }
    int hour() const { return static_cast<int>(floorMod(us_, kUsPerDay) / (3600 * kUsPerSecond)); }
    int minute() const { return static_cast<int>(floorMod(us_, 3600 * kUsPerSecond) / (60 * kUsPerSecond)); }
    int second() const { return static_cast<int>(floorMod(us_, 60 * kUsPerSecond) / kUsPerSecond); }
    int millisecond() const { return static_cast<int>(floorMod(us_, kUsPerSecond) / 1000); }
    // "YYYY-MM-DD HH:MM:SS.mmm"
    std::string toString() const {
        const Civil c = civil();
        std::string s = number(c.year, 4) + '-' + number(c.month, 2) + '-' + number(c.day, 2) + ' ' +
                        number(hour(), 2) + ':' + number(minute(), 2) + ':' + number(second(), 2) + '.' +
                        number(millisecond(), 3);
        return s;
    }

    chTime operator+(const chTime& d) const { return fromMicroseconds(us_ + d.us_); }
    chTime operator-(const chTime& d) const { return fromMicroseconds(us_ - d.us_); }
    bool operator==(const chTime& o) const { return us_ == o.us_; }
    bool operator!=(const chTime& o) const { return us_ != o.us_; }
    bool operator<(const chTime& o) const { return us_ < o.us_; }
    bool operator<=(const chTime& o) const { return us_ <= o.us_; }
    bool operator>(const chTime& o) const { return us_ > o.us_; }
    bool operator>=(const chTime& o) const { return us_ >= o.us_; }

private:
    static const int64_t kUsPerSecond = 1000000;
    static const int64_t kUsPerDay = 86400 * kUsPerSecond;
    struct Civil {
        int64_t year;
        int month;
        int day;
    };
    static int64_t floorDiv(int64_t a, int64_t b) {
        int64_t q = a / b;
        if (a % b != 0 && ((a < 0) != (b < 0))) --q;
        return q;
    }
    static int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }
    static int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
        y -= m <= 2;
        const int64_t era = floorDiv(y, 400);
        const int64_t yoe = y - era * 400;
        const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    }
    Civil civil() const {
        const int64_t z = floorDiv(us_, kUsPerDay) + 719468;
        const int64_t era = floorDiv(z, 146097);
        const int64_t doe = z - era * 146097;
        const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const int64_t mp = (5 * doy + 2) / 153;
        Civil c;
        c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
        c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
        c.year = yoe + era * 400 + (c.month <= 2);
        return c;
    }
    // As printf's "%0<width>lld": zero-padded to width characters, the sign
    // included.
    static std::string number(int64_t v, int width) {
        const bool negative = v < 0;
        uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        std::string digits;
        do {
            digits.insert(digits.begin(), static_cast<char>('0' + u % 10));
            u /= 10;
        } while (u != 0);
        while (static_cast<int>(digits.size()) < width - (negative ? 1 : 0)) digits.insert(digits.begin(), '0');
        return negative ? '-' + digits : digits;
    }

    int64_t us_;
};

/* One adapter record of netGetAdapterList: its friendly name (UTF-8) and one
 * of its IPv4 addresses. */
struct AdapterEntry {
    std::string name;
    chInAddr ip;
};

}  // namespace linkmond

#if !defined(LINKMOND_BUILDING)
using linkmond::AdapterEntry;
using linkmond::chInAddr;
using linkmond::chTime;
#else
/* The library itself declares these with the module's own classes. */
#include "adapters/adapter_info.h"
#include "platform/base.h"
#endif

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
/* A copy of the adapter records, in scan order. Only in the process that
 * runs the service (an empty list elsewhere and before the first scan). */
extern "C" LINKMOND_API std::list<AdapterEntry> netGetAdapterList();
/* Local time: the system time plus the record's two offsets (zone and extra
 * seconds; eight hours on a new record). */
extern "C" LINKMOND_API chTime timeGetLocalTime();
/* Sets the system clock so that local time becomes localTime (this needs
 * the privilege to set the clock), then posts MSG_TIME_CHANGED and
 * MSG_STATUS_CHANGED to "timeGroup" whatever the setting did. Returns
 * whether the clock was set: false when the system refused (no privilege),
 * and then the clock is unchanged. */
extern "C" LINKMOND_API bool timeSetLocalTime(const chTime& localTime);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#endif /* LINKMOND_HPP */
