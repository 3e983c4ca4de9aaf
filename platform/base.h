// The base library: address and time values, the in-process lock, task
// identifiers and a few helpers. OS-neutral declarations only; the
// implementations live in platform/common and platform/<os>.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/inet.h"

// ---------------------------------------------------------------------------
// chInAddr: an IPv4 or IPv6 address, or no address at all. A plain value.
//
// Text forms: IPv4 as dotted decimal ("192.168.1.10"), IPv6 in the canonical
// text form of RFC 5952 (lower case, longest zero run as "::", IPv4-mapped
// addresses as "::ffff:192.0.2.1").
// Accepted texts: IPv4 strictly as four decimal parts 0..255 without leading
// zeros ("010" is refused rather than read as octal or decimal); IPv6 in any
// RFC 4291 form, hex in either case, with an optional dotted IPv4 tail; no
// zone index, brackets, prefix length or surrounding blanks.
// A text that is no address leaves the value holding no address.
// ---------------------------------------------------------------------------
class chInAddr {
public:
    chInAddr() noexcept;                  // no address
    chInAddr(const in_addr& a) noexcept;  // NOLINT: implicit by design
    explicit chInAddr(const in6_addr& a) noexcept;
    chInAddr(const std::string& text);  // NOLINT: parses IPv4 or IPv6
    chInAddr& operator=(const in_addr& a) noexcept;

    bool operator==(const chInAddr& other) const noexcept;
    bool operator!=(const chInAddr& other) const noexcept { return !(*this == other); }

    bool isIPv4() const noexcept;
    bool isIPv6() const noexcept;
    bool isEmpty() const noexcept;  // holds no address

    // The IPv4 address in network byte order. A value that holds no IPv4
    // address gives 255.255.255.255 (INADDR_NONE), so an unreadable text can
    // never match a published address, 0.0.0.0 included.
    const in_addr& toInAddr() const noexcept;
    // The IPv6 address; all zero for a value that holds no IPv6 address.
    const in6_addr& toIn6Addr() const noexcept;

    // "" for no address.
    std::string toString() const;
    // On success holds the parsed address and returns true; on failure holds
    // no address and returns false.
    bool fromString(const std::string& text);

    // An address this host can use as its own on a network: not unspecified
    // (0.0.0.0, ::), loopback (127/8, ::1), multicast (224/4, ff00::/8),
    // limited broadcast (255.255.255.255) or link-local (169.254/16,
    // fe80::/10). An IPv4-mapped IPv6 address is judged as its IPv4 address.
    // False for no address.
    bool isValidLocalAddr() const noexcept;

private:
    enum class Family : std::uint8_t { None, V4, V6 };
    Family family_;
    in_addr v4_;
    in6_addr v6_;
};

// ---------------------------------------------------------------------------
// chTime: a point in time or a duration, counted in microseconds. A point in
// time counts from 1970-01-01T00:00:00Z (the system clock's epoch).
// ---------------------------------------------------------------------------
class chTime {
public:
    chTime() noexcept : us_(0) {}
    // year, month (1-12), day (1-31), hour, minute, second, millisecond.
    // With year, month and day all 0 the value is a duration of
    // hour*3600 + minute*60 + second seconds plus the milliseconds; any field
    // may then be negative or exceed its calendar range (0,0,0,0,0,28800,0 is
    // eight hours). Otherwise it is that UTC calendar time on the proleptic
    // Gregorian calendar; fields outside their range carry over as with
    // timegm (month 13 is January of the next year, day 0 the last day of the
    // month before).
    chTime(int year, int month, int day, int hour, int minute, int second, int millisecond) noexcept;

    static chTime fromMicroseconds(std::int64_t us) noexcept {
        chTime t;
        t.us_ = us;
        return t;
    }
    std::int64_t microseconds() const noexcept { return us_; }
    std::int64_t seconds() const noexcept;  // rounded towards minus infinity

    chTime operator+(const chTime& d) const noexcept { return fromMicroseconds(us_ + d.us_); }
    chTime operator-(const chTime& d) const noexcept { return fromMicroseconds(us_ - d.us_); }
    bool operator==(const chTime& o) const noexcept { return us_ == o.us_; }
    auto operator<=>(const chTime& o) const noexcept { return us_ <=> o.us_; }

    // Calendar fields of a point in time (UTC of the value itself).
    int year() const noexcept;
    int month() const noexcept;
    int day() const noexcept;
    int hour() const noexcept;
    int minute() const noexcept;
    int second() const noexcept;
    int millisecond() const noexcept;
    // "YYYY-MM-DD HH:MM:SS.mmm" (UTC; the year is not limited to 4 digits).
    std::string toString() const;
    // Reads "YYYY-MM-DD HH:MM:SS[.mmm]" or "YYYY-MM-DDTHH:MM:SS[.mmm]";
    // false (and *out untouched) for anything else or an impossible date.
    static bool parse(const std::string& text, chTime* out);

    // The current system (wall-clock) time.
    static chTime getSystemTime();
    // Sets the system clock, in the time base of getSystemTime, through the
    // installed clock setter (see platform::setClockSetter).
    static bool setSystemTime(const chTime& t);

private:
    std::int64_t us_;
};

namespace platform {
// The seam in front of the machine's clock. The default setter sets the real
// system clock (it needs the privilege to do so); tests install their own so
// that no test ever changes the machine's clock. Returns the previous setter.
// With an empty setter installed, setSystemTime fails and changes nothing.
using ClockSetter = std::function<bool(const chTime&)>;
ClockSetter setClockSetter(ClockSetter setter);
}  // namespace platform

// ---------------------------------------------------------------------------
// chCriticalSection: a non-recursive lock within one process that knows its
// owner. A holder never calls Lock again (callers ask IsLockedByThisThread
// first).
// ---------------------------------------------------------------------------
class chCriticalSection {
public:
    chCriticalSection() = default;
    ~chCriticalSection() = default;
    chCriticalSection(const chCriticalSection&) = delete;
    chCriticalSection& operator=(const chCriticalSection&) = delete;

    int Lock();  // blocks until held; 1 on success
    void Unlock();
    int IsLockedByThisThread() const noexcept;

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};  // written only by the holder
};

// ---------------------------------------------------------------------------
// Task identifiers: a 32-bit name for a thread, valid in every process of the
// same user. An identifier is valid exactly while its thread lives; 0 is never
// valid. Identifiers are not kernel thread ids, so a reused kernel id never
// makes an ended task look alive. A thread keeps its identifier for life; a
// forked child's thread gets a new one. The registry behind them is the one
// of the runtime scope (host/runtime.h) of the process's first use; when
// it cannot be had,
// etlGetCurrentTaskId gives 0 (and the reason is reported once).
// ---------------------------------------------------------------------------
std::uint32_t etlGetCurrentTaskId();
int etlIsValidTaskID(std::uint32_t id);

// Called on a broken internal invariant. Reports it (level 5); then calls
// the installed abort handler (the default ends the process with std::abort).
void etlAbort();
namespace platform {
using AbortHandler = std::function<void()>;
AbortHandler setAbortHandler(AbortHandler handler);  // for tests
}  // namespace platform

// vsnprintf semantics: writes at most size bytes, NUL included; returns the
// length the full text would have, or a negative value on a format error.
int chVsprintf(char* buffer, int size, const char* format, std::va_list args);
