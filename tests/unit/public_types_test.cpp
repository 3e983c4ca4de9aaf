// The header's twins of chInAddr, chTime and AdapterEntry must be the
// module's own classes byte for byte, and give the same text: a host and the
// library hand these values across the interface without a conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "api/linkmond.hpp"  // built as the library: ::chInAddr is the module's, linkmond::chInAddr the host's

namespace {

// Equal sizes are what lets the tests below copy one twin's bytes into the other. Size and
// alignment do not prove that the fields sit in the same order; reading copied bytes back through
// the accessors covers that for addresses and times.
static_assert(sizeof(::chInAddr) == sizeof(linkmond::chInAddr), "chInAddr layout");
static_assert(alignof(::chInAddr) == alignof(linkmond::chInAddr), "chInAddr alignment");
static_assert(sizeof(::chTime) == sizeof(linkmond::chTime), "chTime layout");
static_assert(alignof(::chTime) == alignof(linkmond::chTime), "chTime alignment");
static_assert(sizeof(::AdapterEntry) == sizeof(linkmond::AdapterEntry), "AdapterEntry layout");
// Values returned and passed by value the same way on both sides.
static_assert(std::is_trivially_copyable<::chInAddr>::value && std::is_trivially_copyable<linkmond::chInAddr>::value,
              "chInAddr is a plain value on both sides");
static_assert(std::is_trivially_copyable<::chTime>::value && std::is_trivially_copyable<linkmond::chTime>::value,
              "chTime is a plain value on both sides");

// Reinterprets a value as its twin by copying the bytes, which avoids the aliasing violation of a
// pointer cast. To must be default constructible, and its initial contents are fully overwritten.
template <typename To, typename From>
To across(const From& from) {
    static_assert(sizeof(To) == sizeof(From), "same size");
    To to;
    std::memcpy(static_cast<void*>(&to), static_cast<const void*>(&from), sizeof to);
    return to;
}

TEST(PublicTypes, AddressesCrossWithTheirTextAndFamily) {
    // Besides both families, the list aims at the zero-run rules of IPv6 text: two runs of equal
    // length (2001:db8::1:0:0:1), a single zero group (2001:db8:0:1:1:1:1:1) and a longer second
    // run (1:0:0:2:0:0:0:3). The ::ffff: entries and ::102:304 carry an IPv4-like tail.
    const char* const texts[] = {"192.168.1.10",
                                 "0.0.0.0",
                                 "255.255.255.255",
                                 "10.0.0.1",
                                 "::",
                                 "::1",
                                 "fe80::1",
                                 "2001:db8::1:0:0:1",
                                 "2001:db8:0:1:1:1:1:1",
                                 "::ffff:192.0.2.1",
                                 "::ffff:0.0.0.0",
                                 "1:0:0:2:0:0:0:3",
                                 "ff02::2",
                                 "::102:304",
                                 "abcd:ef01:2345:6789:abcd:ef01:2345:6789"};
    for (const char* text : texts) {
        const ::chInAddr module(text);
        ASSERT_FALSE(module.isEmpty()) << text;
        const linkmond::chInAddr host = across<linkmond::chInAddr>(module);
        EXPECT_EQ(host.toString(), module.toString()) << text;
        EXPECT_EQ(host.isIPv4(), module.isIPv4()) << text;
        EXPECT_EQ(host.isIPv6(), module.isIPv6()) << text;
        // Both conversions are compared whatever the family, so the twins must also agree on the
        // bytes they give for an address of the other kind. The host's result is stored first
        // because its address is needed.
        const in_addr hostV4 = host.toInAddr();
        EXPECT_EQ(std::memcmp(&hostV4, &module.toInAddr(), 4), 0) << text;
        const in6_addr hostV6 = host.toIn6Addr();
        EXPECT_EQ(std::memcmp(&hostV6, &module.toIn6Addr(), 16), 0) << text;

        // And back: what a host builds, the library reads.
        const linkmond::chInAddr built =
            module.isIPv4() ? linkmond::chInAddr(module.toInAddr()) : linkmond::chInAddr(module.toIn6Addr());
        // The built value went through the host's own constructor, chosen by family, so this
        // direction does not merely undo the earlier copy. The two checks use the equality
        // operator of each side in turn.
        const ::chInAddr back = across<::chInAddr>(built);
        EXPECT_TRUE(back == module) << text;
        EXPECT_TRUE(built == host) << text;
    }
    const linkmond::chInAddr none = across<linkmond::chInAddr>(::chInAddr());
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(none.toString(), "");
    EXPECT_EQ(none.toInAddr().s_addr, 0xFFFFFFFFu) << "no address matches no published one";
    const in6_addr noV6 = none.toIn6Addr();
    const unsigned char zeros[16] = {};
    EXPECT_EQ(std::memcmp(&noV6, zeros, 16), 0);
}

TEST(PublicTypes, TimesCrossWithTheirFieldsAndText) {
    // Besides ordinary dates there are a leap day, times before 1970, a negative year and fields
    // outside the calendar, such as month 13, day 0 or hour -1. No expected values are written
    // down: the module's class is the reference, and the twin must normalise odd input the same
    // way.
    const struct {
        int y, mo, d, h, mi, s, ms;
    } cases[] = {
        {1970, 1, 1, 0, 0, 0, 0},      {2026, 12, 24, 4, 21, 0, 640},   {2024, 2, 29, 23, 59, 59, 999},
        {1969, 12, 31, 23, 59, 59, 1}, {1900, 3, 1, 12, 0, 0, 0},       {2000, 13, 1, 0, 0, 0, 0},
        {2023, 3, 0, 0, 0, 0, 0},      {-5, 6, 15, 1, 2, 3, 4},         {0, 0, 0, 8, 0, 0, 0},
        {0, 0, 0, -1, 30, 0, 0},       {9999, 12, 31, 23, 59, 59, 999},
    };
    for (const auto& c : cases) {
        const ::chTime module(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
        const linkmond::chTime built(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
        const std::string label = module.toString();
        // Compares two separately constructed objects, so it tests the constructors' arithmetic.
        // The getters below read copied bytes instead, which tests the layout and the conversion
        // back to calendar fields.
        EXPECT_EQ(built.microseconds(), module.microseconds()) << label;
        const linkmond::chTime host = across<linkmond::chTime>(module);
        EXPECT_EQ(host.toString(), module.toString());
        EXPECT_EQ(host.year(), module.year()) << label;
        EXPECT_EQ(host.month(), module.month()) << label;
        EXPECT_EQ(host.day(), module.day()) << label;
        EXPECT_EQ(host.hour(), module.hour()) << label;
        EXPECT_EQ(host.minute(), module.minute()) << label;
        EXPECT_EQ(host.second(), module.second()) << label;
        EXPECT_EQ(host.millisecond(), module.millisecond()) << label;
        EXPECT_EQ(host.seconds(), module.seconds()) << label;
        // The reverse direction: the module's class reads a value that the host's constructor
        // made.
        EXPECT_EQ(across<::chTime>(built).microseconds(), module.microseconds()) << label;
    }
}

}  // namespace
