// chInAddr: our own text parser and formatter, so that both platforms accept
// and print exactly the same forms.
#include <array>
#include <cstring>

#include "platform/base.h"

namespace {

constexpr in_addr noIPv4Address() noexcept {
    in_addr a{};
    a.s_addr = 0xFFFFFFFFu;  // 255.255.255.255 in any byte order
    return a;
}
// toInAddr and toIn6Addr return references to these two constants, so they need static storage.
const in_addr kNoIPv4 = noIPv4Address();
const in6_addr kNoIPv6{};

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for anything but a hex digit, so the parser uses it both as a test and as a
// conversion.
int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict dotted decimal: exactly four parts, each 0..255 in decimal, no sign,
// no leading zero (so "010" cannot be read as octal by someone else), nothing
// before or after.
bool parseIPv4(const char* p, const char* end, std::uint8_t out[4]) noexcept {
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (p == end || *p != '.') return false;
            ++p;
        }
        if (p == end || !isDigit(*p)) return false;
        const char* start = p;
        unsigned value = 0;
        while (p != end && isDigit(*p)) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++p;
            // Stopping at the fourth digit also keeps value far from overflow, however long the
            // digit run is.
            if (p - start > 3) return false;
        }
        if (value > 255) return false;
        // A lone "0" passes; "00" and "01" do not.
        if (*start == '0' && p - start > 1) return false;
        // Parts are stored as they are read, so after a failure out may be partly written and must
        // not be used.
        out[part] = static_cast<std::uint8_t>(value);
    }
    return p == end;
}

// IPv6 text of RFC 4291 section 2.2: up to eight groups of 1..4 hex digits,
// at most one "::", optionally ending in a dotted-decimal IPv4 address that
// fills the last 32 bits. No zone index, no brackets, no prefix length.
bool parseIPv6(const char* p, const char* end, std::uint8_t out[16]) noexcept {
    // Work happens in this zeroed copy; out is written only once the whole text has been accepted.
    std::array<std::uint8_t, 16> bytes{};
    int filled = 0;  // bytes written so far
    int gapAt = -1;  // byte position of "::", if any

    if (p == end) return false;
    // A leading colon is valid only as part of "::". Alone, that is the all-zero address.
    if (*p == ':') {
        if (end - p < 2 || p[1] != ':') return false;
        gapAt = 0;
        p += 2;
        if (p == end) {
            std::memcpy(out, bytes.data(), 16);
            return true;
        }
    }
    while (p != end) {
        if (filled >= 16) return false;
        // Does a dotted IPv4 tail start here? It must be the last item.
        const char* q = p;
        while (q != end && hexValue(*q) >= 0) ++q;
        if (q != end && *q == '.') {
            // The tail needs four bytes, so at most 12 may be taken already.
            if (filled > 12) return false;
            // Parsing restarts at p, because the digits scanned as hex are the first decimal part.
            // Passing end makes any text after the tail an error.
            if (!parseIPv4(p, end, bytes.data() + filled)) return false;
            filled += 4;
            p = end;
            break;
        }
        int digits = static_cast<int>(q - p);
        // Zero digits means an unexpected character here, such as the third colon of "1:::2" or a
        // "%".
        if (digits < 1 || digits > 4) return false;
        unsigned group = 0;
        for (; p != q; ++p) group = group * 16 + static_cast<unsigned>(hexValue(*p));
        bytes[static_cast<std::size_t>(filled++)] = static_cast<std::uint8_t>(group >> 8);
        bytes[static_cast<std::size_t>(filled++)] = static_cast<std::uint8_t>(group & 0xFF);
        if (p == end) break;
        if (*p != ':') return false;
        ++p;
        if (p != end && *p == ':') {
            if (gapAt >= 0) return false;
            gapAt = filled;
            ++p;
        } else if (p == end) {
            return false;  // trailing single ':'
        }
    }
    if (gapAt < 0) {
        if (filled != 16) return false;
    } else {
        // "::" stands for at least one group of zeros.
        if (filled > 14) return false;
        // The groups after the gap move to the end, then the hole is cleared. For "1:2::3", filled
        // is 6 and gapAt 4: two bytes move to 14 and 10 zeros follow from byte 4. The ranges can
        // overlap, hence memmove, and clearing first would destroy the tail.
        int tail = filled - gapAt;
        std::memmove(bytes.data() + 16 - tail, bytes.data() + gapAt, static_cast<std::size_t>(tail));
        std::memset(bytes.data() + gapAt, 0, static_cast<std::size_t>(16 - tail - gapAt));
    }
    std::memcpy(out, bytes.data(), 16);
    return true;
}

std::string formatIPv4(const std::uint8_t b[4]) {
    std::string s;
    s.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i) s += '.';
        s += std::to_string(b[i]);
    }
    return s;
}

bool isIPv4Mapped(const std::uint8_t b[16]) noexcept {
    static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(b, prefix, 12) == 0;
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) as "::", and IPv4-mapped
// addresses in mixed notation.
std::string formatIPv6(const std::uint8_t b[16]) {
    static const char hex[] = "0123456789abcdef";
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
    const bool mapped = isIPv4Mapped(b);
    // The last two groups of a mapped address are printed in dotted form, so they take no part in
    // the search for zeros.
    const int count = mapped ? 6 : 8;

    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < count;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < count && groups[j] == 0) ++j;
        // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
        // 2001:db8::1:0:0:1.
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    if (bestLen < 2) bestStart = -1;

    std::string s;
    s.reserve(45);
    for (int i = 0; i < count; ++i) {
        if (i == bestStart) {
            s += "::";
            // The loop's own increment steps over the last group of the run.
            i += bestLen - 1;
            continue;
        }
        // No separator at the start or straight after "::", which already ends in a colon.
        if (!s.empty() && s.back() != ':') s += ':';
        unsigned g = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned nibble = (g >> shift) & 0xF;
            // Leading zero nibbles are skipped, but the last one is always printed: 0x00a0 gives
            // "a0" and 0 gives "0".
            if (nibble || started || shift == 0) {
                s += hex[nibble];
                started = true;
            }
        }
    }
    if (mapped) {
        if (s.back() != ':') s += ':';
        s += formatIPv4(b + 12);
    }
    return s;
}

bool isValidLocalIPv4(const std::uint8_t b[4]) noexcept {
    const std::uint32_t v = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
                            static_cast<std::uint32_t>(b[2]) << 8 | b[3];
    if (v == 0) return false;                      // unspecified
    if (b[0] == 127) return false;                 // loopback 127/8
    if ((b[0] & 0xF0) == 0xE0) return false;       // multicast 224/4
    if (v == 0xFFFFFFFFu) return false;            // limited broadcast
    if (b[0] == 169 && b[1] == 254) return false;  // link-local 169.254/16
    return true;
}

}  // namespace

chInAddr::chInAddr() noexcept : family_(Family::None), v4_(kNoIPv4), v6_() {}

chInAddr::chInAddr(const in_addr& a) noexcept : family_(Family::V4), v4_(a), v6_() {}

chInAddr::chInAddr(const in6_addr& a) noexcept : family_(Family::V6), v4_(kNoIPv4), v6_(a) {}

// Text that does not parse leaves the object empty; isEmpty() is the way to notice, as the result
// of fromString is dropped.
chInAddr::chInAddr(const std::string& text) : chInAddr() { fromString(text); }

chInAddr& chInAddr::operator=(const in_addr& a) noexcept {
    family_ = Family::V4;
    v4_ = a;
    v6_ = in6_addr{};
    return *this;
}

// Only the member that belongs to the family is compared. An IPv4 address and its mapped IPv6 form
// are therefore unequal.
bool chInAddr::operator==(const chInAddr& other) const noexcept {
    if (family_ != other.family_) return false;
    switch (family_) {
    case Family::None: return true;
    case Family::V4: return v4_.s_addr == other.v4_.s_addr;
    case Family::V6: return std::memcmp(&v6_, &other.v6_, sizeof v6_) == 0;
    }
    return false;
}

bool chInAddr::isIPv4() const noexcept { return family_ == Family::V4; }
bool chInAddr::isIPv6() const noexcept { return family_ == Family::V6; }
bool chInAddr::isEmpty() const noexcept { return family_ == Family::None; }

const in_addr& chInAddr::toInAddr() const noexcept { return family_ == Family::V4 ? v4_ : kNoIPv4; }

const in6_addr& chInAddr::toIn6Addr() const noexcept { return family_ == Family::V6 ? v6_ : kNoIPv6; }

std::string chInAddr::toString() const {
    switch (family_) {
    case Family::None: return {};
    case Family::V4: return formatIPv4(reinterpret_cast<const std::uint8_t*>(&v4_));
    case Family::V6: return formatIPv6(reinterpret_cast<const std::uint8_t*>(&v6_));
    }
    return {};
}

// No text fits both parsers: without a colon the IPv6 one cannot fill 16 bytes. On failure the
// previous address is discarded, not kept.
bool chInAddr::fromString(const std::string& text) {
    const char* p = text.data();
    const char* end = p + text.size();
    std::uint8_t b4[4];
    if (parseIPv4(p, end, b4)) {
        in_addr a;
        std::memcpy(&a, b4, 4);
        *this = a;
        return true;
    }
    std::uint8_t b16[16];
    if (parseIPv6(p, end, b16)) {
        in6_addr a;
        std::memcpy(&a, b16, 16);
        *this = chInAddr(a);
        return true;
    }
    *this = chInAddr();
    return false;
}

bool chInAddr::isValidLocalAddr() const noexcept {
    if (family_ == Family::V4) return isValidLocalIPv4(reinterpret_cast<const std::uint8_t*>(&v4_));
    if (family_ != Family::V6) return false;
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v6_);
    if (isIPv4Mapped(b)) return isValidLocalIPv4(b + 12);
    static const std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kNoIPv6.s6_addr, 16) == 0) return false;  // unspecified
    if (std::memcmp(b, loopback, 16) == 0) return false;         // loopback
    if (b[0] == 0xFF) return false;                              // multicast ff00::/8
    // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;     // link-local fe80::/10
    return true;
}
