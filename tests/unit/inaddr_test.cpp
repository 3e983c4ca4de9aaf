/*
 * Checks chInAddr: reading addresses from text, printing them, comparing them and judging which
 * may serve as a local address. Hand-written tables fix the canonical spelling, the texts to
 * refuse and the ranges to reject. Two random cases take the C library's inet_pton and inet_ntop,
 * declared by the headers chosen here, as the reference for the same work. Their generators have
 * fixed seeds, so a failure comes back on the next run.
 */
#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "platform/base.h"

namespace {

// EXPECT and not ASSERT, since the function returns a value: a bad text records a failure and
// yields 0.0.0.0.
in_addr v4(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a;
}

in6_addr v6(const char* text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

TEST(InAddr, DefaultHoldsNothing) {
    chInAddr a;
    EXPECT_TRUE(a.isEmpty());
    EXPECT_FALSE(a.isIPv4());
    EXPECT_FALSE(a.isValidLocalAddr());
    EXPECT_EQ(a.toString(), "");
    EXPECT_EQ(a.toInAddr().s_addr, 0xFFFFFFFFu);
    EXPECT_EQ(a, chInAddr());
}

TEST(InAddr, IPv4KeepsNetworkByteOrder) {
    chInAddr a(std::string("192.168.1.10"));
    ASSERT_TRUE(a.isIPv4());
    // Reads the bytes as they lie in memory; a comparison with a number would depend on the host's
    // byte order.
    const auto* b = reinterpret_cast<const unsigned char*>(&a.toInAddr());
    EXPECT_EQ(b[0], 192);
    EXPECT_EQ(b[1], 168);
    EXPECT_EQ(b[2], 1);
    EXPECT_EQ(b[3], 10);
    EXPECT_EQ(chInAddr(v4("192.168.1.10")), a);
    chInAddr c;
    c = v4("10.0.0.1");
    EXPECT_EQ(c.toString(), "10.0.0.1");
    EXPECT_NE(c, a);
}

// Canonical forms come back unchanged; other spellings become canonical.
TEST(InAddr, TextRoundTrips) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"1.2.3.4", "1.2.3.4"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first of equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                  // one zero group stays
        {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},                      // longest run wins
        {"fe80::abcd:ef01", "fe80::abcd:ef01"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::ffff:c000:0201", "::ffff:192.0.2.1"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
    };
    for (const auto& c : cases) {
        chInAddr a;
        ASSERT_TRUE(a.fromString(c.in)) << c.in;
        EXPECT_EQ(a.toString(), c.out) << c.in;
        EXPECT_EQ(chInAddr(a.toString()), a) << c.in;
    }
}

TEST(InAddr, InvalidTextsHoldNoAddress) {
    // With eight groups written out, a "::" has nothing left to stand for and is refused at either
    // end. Leading zeros are refused in IPv4 numbers, though IPv6 groups may have them.
    const char* bad[] = {
        "",
        " 1.2.3.4",
        "1.2.3.4 ",
        "1.2.3",
        "1.2.3.4.5",
        "256.1.1.1",
        "1.2.3.-4",
        "01.2.3.4",
        "1.2.3.04",
        "1..2.3",
        "1.2.3.",
        "0x1.2.3.4",
        "1234.1.1.1",
        "a.b.c.d",
        "1.2.3.4/24",
        ":",
        ":::",
        "1:::2",
        "1::2::3",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8::",
        "::1:2:3:4:5:6:7:8",
        "12345::",
        "g::",
        "1:",
        ":1",
        "fe80::1%eth0",
        "[::1]",
        "::1.2.3",
        "1.2.3.4::",
        "::ffff:1.2.3.256",
    };
    for (const char* text : bad) {
        // Starts from a held address, so a refused text must also clear what was there.
        chInAddr a(std::string("10.0.0.1"));
        EXPECT_FALSE(a.fromString(text)) << '"' << text << '"';
        EXPECT_TRUE(a.isEmpty()) << text;
        EXPECT_EQ(a.toInAddr().s_addr, 0xFFFFFFFFu) << text;
        EXPECT_TRUE(chInAddr(std::string(text)).isEmpty()) << text;
    }
}

// Our parser and formatter against the C library's on many random addresses,
// including ones with zero runs.
TEST(InAddr, AgreesWithTheSystemOnRandomAddresses) {
    std::mt19937 rng(12345);
    for (int i = 0; i < 2000; ++i) {
        in6_addr a{};
        for (int g = 0; g < 8; ++g) {
            // About a third of the groups are 0, which makes runs for "::" common.
            unsigned v = rng() % 3 == 0 ? 0 : rng() & 0xFFFF;
            a.s6_addr[2 * g] = static_cast<unsigned char>(v >> 8);
            a.s6_addr[2 * g + 1] = static_cast<unsigned char>(v);
        }
        // Our text goes through the library's parser here, and the library's text through ours
        // below, so a mistake shared by our own parser and formatter still shows.
        const std::string text = chInAddr(a).toString();
        in6_addr back{};
        ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), &back), 1) << text;
        EXPECT_EQ(std::memcmp(&a, &back, 16), 0) << text;
        char sys[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &a, sys, sizeof sys);
        chInAddr parsed{std::string(sys)};
        EXPECT_EQ(parsed, chInAddr(a)) << sys;
        // glibc prints ::/96 addresses other than :: and ::1 in mixed notation;
        // everywhere else both must print the same text.
        bool compat = std::memcmp(a.s6_addr, in6_addr{}.s6_addr, 12) == 0;
        if (!compat) {
            EXPECT_EQ(text, sys);
        }
    }
}

TEST(InAddr, EqualityNeedsFamilyAndBytes) {
    EXPECT_EQ(chInAddr(std::string("::1")), chInAddr(v6("::1")));
    // The last four bytes agree, but one is an IPv6 address and the other IPv4.
    EXPECT_NE(chInAddr(std::string("::ffff:1.2.3.4")), chInAddr(std::string("1.2.3.4")));
    EXPECT_NE(chInAddr(std::string("0.0.0.0")), chInAddr());
    EXPECT_NE(chInAddr(std::string("::")), chInAddr());
    // Not the mapped form, whose last byte would be 4.
    EXPECT_EQ(chInAddr(std::string("1.2.3.4")).toIn6Addr().s6_addr[15], 0);
}

TEST(InAddr, ValidLocalAddress) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"192.168.1.10", true},
        {"10.0.0.1", true},
        {"1.1.1.1", true},
        {"100.64.0.1", true},
        {"169.253.255.255", true},
        {"169.255.0.1", true},
        {"223.255.255.255", true},
        {"0.0.0.0", false},
        {"127.0.0.1", false},
        {"127.255.255.254", false},
        {"224.0.0.1", false},
        {"239.255.255.255", false},
        {"255.255.255.255", false},
        {"169.254.0.1", false},
        {"169.254.255.255", false},
        {"2001:db8::1", true},
        {"fd00::1", true},
        {"fec0::1", true},
        {"::", false},
        {"::1", false},
        {"ff02::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"::ffff:10.0.0.1", true},
        {"::ffff:127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(chInAddr(std::string(c.text)).isValidLocalAddr(), c.valid) << c.text;
}

}  // namespace

namespace {

// Random texts over the characters addresses are made of: we accept exactly
// what the C library accepts, with the same bytes.
TEST(InAddr, ParserAgreesWithTheSystemOnRandomTexts) {
    // ':' and '.' stand three times each and so are drawn more often; g, x, '%', '/' and the space
    // occur in no accepted address. The - 1 below leaves out the closing NUL.
    static const char alphabet[] = "0123456789abcdefABCDEFgx:::...%/ ";
    std::mt19937 rng(99);
    int accepted = 0;
    // Each third text is replaced by four numbers from 0 to 299, of which 44 are over 255, so
    // about half of those texts are valid: (256/300)^4 is 0.53.
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        const int len = static_cast<int>(rng() % 20);
        for (int k = 0; k < len; ++k) text += alphabet[rng() % (sizeof alphabet - 1)];
        // Bias towards plausible shapes now and then.
        if (i % 3 == 0)
            text = std::to_string(rng() % 300) + "." + std::to_string(rng() % 300) + "." + std::to_string(rng() % 300) +
                   "." + std::to_string(rng() % 300);
        unsigned char sys4[4], sys6[16];
        const bool ok4 = inet_pton(AF_INET, text.c_str(), sys4) == 1;
        const bool ok6 = !ok4 && inet_pton(AF_INET6, text.c_str(), sys6) == 1;
        chInAddr a;
        const bool ours = a.fromString(text);
        ASSERT_EQ(ours, ok4 || ok6) << '"' << text << '"';
        if (ok4) {
            ASSERT_TRUE(a.isIPv4()) << text;
            ASSERT_EQ(std::memcmp(&a.toInAddr(), sys4, 4), 0) << text;
        }
        if (ok6) {
            ASSERT_TRUE(a.isIPv6()) << text;
            ASSERT_EQ(std::memcmp(&a.toIn6Addr(), sys6, 16), 0) << text;
        }
        accepted += ours;
    }
    EXPECT_GT(accepted, 1000);  // the generator does reach valid addresses
}

}  // namespace
