/*
 * Checks the text helpers by comparing their results with expected strings: UTF-16 to UTF-8
 * conversion, six-byte hex text, printf-style formatting and escaping of outside text. The
 * conversion rows form a parameterized suite, so each is reported as a test of its own, while the
 * other tests loop over local tables or assert directly. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "platform/strings.h"

namespace {

struct Utf16Case {
    // Serves as the failure message and, with punctuation replaced, as the test's name suffix, so
    // it must stay unique after that replacement.
    const char* what;
    std::u16string in;
    std::string out;
};

class Utf16Cases : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16Cases, ConvertsToValidUtf8) {
    const auto& c = GetParam();
    EXPECT_EQ(chUtf16ToUtf8(c.in.data(), c.in.size()), c.out) << c.what;
}

// An unpaired surrogate becomes U+FFFD (EF BF BD) and conversion goes on with the next unit. For
// D83D D83D DE00 the first high is replaced, and the second still pairs with the low to give F0 9F
// 98 80. Literals such as "\xBD" "b" are split because a hex escape would otherwise take in the b.
INSTANTIATE_TEST_SUITE_P(
    Strings, Utf16Cases,
    ::testing::Values(
        Utf16Case{"ascii", u"eth0", "eth0"}, Utf16Case{"empty", u"", ""},
        Utf16Case{"two-byte", u"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9"},
        Utf16Case{"three-byte", u"\u20ac", "\xE2\x82\xAC"}, Utf16Case{"edge of BMP", u"\uFFFF", "\xEF\xBF\xBF"},
        Utf16Case{"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        Utf16Case{"highest code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        Utf16Case{"lone high at end", std::u16string{u'a', char16_t(0xD83D)}, "a\xEF\xBF\xBD"},
        Utf16Case{"lone high then text", std::u16string{char16_t(0xD83D), u'b'},
                  "\xEF\xBF\xBD"
                  "b"},
        Utf16Case{"lone low", std::u16string{char16_t(0xDE00), u'c'},
                  "\xEF\xBF\xBD"
                  "c"},
        Utf16Case{"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        Utf16Case{"two highs then low", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
                  "\xEF\xBF\xBD\xF0\x9F\x98\x80"}),
    [](const ::testing::TestParamInfo<Utf16Case>& p) {
        // GoogleTest accepts only letters, digits and underscores here, so "two-byte" becomes
        // "two_byte".
        std::string n;
        for (char c : std::string(p.param.what)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

TEST(Strings, ZeroTerminatedFormStopsAtTheTerminator) {
    // The X after the inner zero would show up in the result if reading ran past the terminator.
    const char16_t text[] = {u'L', u'A', u'N', 0, u'X', 0};
    EXPECT_EQ(chUtf16ToUtf8(text), "LAN");
    EXPECT_EQ(chUtf16ToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

TEST(Strings, MacTextIsWhatTheFormatMakes) {
    // The last row mixes leading zeros with bytes above 0x7F: 0x0a must give "0A", and 0x80 must
    // not be sign-extended.
    const unsigned char cases[][6] = {
        {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e},
        {0, 0, 0, 0, 0, 0},
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe},
        {0x0a, 0xa0, 0x09, 0x90, 0x7f, 0x80},
    };
    for (const auto& b : cases) {
        EXPECT_EQ(chHexMac6(b), chFormatString("%02X%02X%02X%02X%02X%02X", unsigned{b[0]}, unsigned{b[1]},
                                               unsigned{b[2]}, unsigned{b[3]}, unsigned{b[4]}, unsigned{b[5]}));
    }
}

TEST(Strings, FormatStringHandlesShortAndLongResults) {
    EXPECT_EQ(chFormatString("%02X%02X", 0x0a, 0xff), "0AFF");
    // The result is 5002 characters long, so a truncated one fails the comparison.
    std::string longArg(5000, 'z');
    EXPECT_EQ(chFormatString("<%s>", longArg.c_str()), "<" + longArg + ">");
}

// Outside text in a log line or on a terminal: nothing in it may end the
// line or reach the terminal as a control, and readable text stays as it is.
TEST(Strings, EscapeTextKeepsOutsideTextOnItsLineAndOffTheTerminal) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Malformed UTF-8 is escaped byte by byte in lowercase hex. The NUL row passes its length, 4,
    // since the string would otherwise end at "a".
    const Case cases[] = {
        {"plain name", "eth0 LAN-1_a.b", "eth0 LAN-1_a.b"},
        {"empty", "", ""},
        {"a forged second line", "lan\n2026-01-01 00:00:00.000 [error] [linkmond] forged",
         "lan\\n2026-01-01 00:00:00.000 [error] [linkmond] forged"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"terminal escape (CSI, OSC)", "\x1b[31mred\x1b]0;title\x07", "\\x1b[31mred\\x1b]0;title\\x07"},
        {"NUL inside and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"backslash, so an escape cannot be faked", "C:\\x1b", "C:\\\\x1b"},
        {"valid UTF-8 of every length", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"C1 control CSI as UTF-8",
         "a\xC2\x9B"
         "31m",
         "a\\xc2\\x9b31m"},
        {"first printable after C1", "\xC2\xA0", "\xC2\xA0"},
        {"raw 8-bit CSI",
         "a\x9b"
         "31m",
         "a\\x9b31m"},
        {"truncated sequence at the end", "ab\xE2\x82", "ab\\xe2\\x82"},
        {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"overlong three bytes", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
        {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(chEscapeText(c.in), c.out) << c.what;
}

}  // namespace
