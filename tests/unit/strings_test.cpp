#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "platform/strings.h"

namespace {

struct Utf16Case {
    const char* what;
    std::u16string in;
    std::string out;
};

class Utf16Cases : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16Cases, ConvertsToValidUtf8) {
    const auto& c = GetParam();
    EXPECT_EQ(chUtf16ToUtf8(c.in.data(), c.in.size()), c.out) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Strings, Utf16Cases,
    ::testing::Values(
        Utf16Case{"ascii", u"eth0", "eth0"},
        Utf16Case{"empty", u"", ""},
        Utf16Case{"two-byte", u"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9"},
        Utf16Case{"three-byte", u"\u20ac", "\xE2\x82\xAC"},
        Utf16Case{"edge of BMP", u"\uFFFF", "\xEF\xBF\xBF"},
        Utf16Case{"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        Utf16Case{"highest code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        Utf16Case{"lone high at end", std::u16string{u'a', char16_t(0xD83D)}, "a\xEF\xBF\xBD"},
        Utf16Case{"lone high then text", std::u16string{char16_t(0xD83D), u'b'}, "\xEF\xBF\xBD" "b"},
        Utf16Case{"lone low", std::u16string{char16_t(0xDE00), u'c'}, "\xEF\xBF\xBD" "c"},
        Utf16Case{"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        Utf16Case{"two highs then low", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
                  "\xEF\xBF\xBD\xF0\x9F\x98\x80"}),
    [](const ::testing::TestParamInfo<Utf16Case>& p) {
        std::string n;
        for (char c : std::string(p.param.what)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

TEST(Strings, ZeroTerminatedFormStopsAtTheTerminator) {
    const char16_t text[] = {u'L', u'A', u'N', 0, u'X', 0};
    EXPECT_EQ(chUtf16ToUtf8(text), "LAN");
    EXPECT_EQ(chUtf16ToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

TEST(Strings, FormatStringHandlesShortAndLongResults) {
    EXPECT_EQ(chFormatString("%02X%02X", 0x0a, 0xff), "0AFF");
    std::string longArg(5000, 'z');
    EXPECT_EQ(chFormatString("<%s>", longArg.c_str()), "<" + longArg + ">");
}

}  // namespace
