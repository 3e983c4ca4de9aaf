/*
 * Writes system.ini files into a configuration directory set up for each test and checks what
 * chRegSection reads back for LastLocalIp. A table runs one parameterised case per file content:
 * the row goes to disk, a reader is built on it, and the result is compared with the answer for
 * the platform the test was built on. The other cases cover what contents alone cannot show: a
 * missing file or directory, a change between two reads, names that point elsewhere, and a
 * directory in the file's place.
 */
#include <cctype>
#include <gtest/gtest.h>

#include <string>

#include "platform/config.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::IsolatedDirs;

// One table for both readers. Where the Windows profile reader differs from
// the Linux reader (see platform/win32/config.cpp), onWindows gives its
// answer.
struct IniCase {
    // Also the source of the generated test name, so two rows must still differ once their
    // punctuation has become underscores.
    const char* what;
    // A std::string because one row has a NUL byte inside, where a C string would end.
    std::string content;
    const char* expected;
    const char* onWindows = nullptr;  // null: the same as expected

    const char* expectedHere() const {
#if defined(_WIN32)
        if (onWindows != nullptr) return onWindows;
#endif
        return expected;
    }
};

class IniCases : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniCases, LastLocalIpReadsAsDocumented) {
    IsolatedDirs dirs;
    dirs.writeConfig("system.ini", GetParam().content);
    chRegSection reg("system.ini", "DMConnectInfo");
    EXPECT_EQ(reg.GetTextValue("LastLocalIp", "DEFAULT"), GetParam().expectedHere()) << GetParam().what;
}

// Must live as long as the cases: one row keeps a bare pointer to these characters as its Windows
// answer.
const std::string kLong(5000, 'x');

// 110000 copies of the ten-byte padding line make 1,100,000 bytes, just over the 1,048,576 of a
// mebibyte.
std::string repeated(const std::string& line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += line;
    return out;
}

// In the malformed-line row the key stands before the bad line and still gives DEFAULT outside
// Windows: there one bad line costs the whole file.
INSTANTIATE_TEST_SUITE_P(
    Config, IniCases,
    ::testing::Values(
        IniCase{"plain", "[DMConnectInfo]\nLastLocalIp=192.168.1.10\n", "192.168.1.10"},
        IniCase{"CRLF line ends", "[DMConnectInfo]\r\nLastLocalIp=10.0.0.2\r\n", "10.0.0.2"},
        IniCase{"no final newline", "[DMConnectInfo]\nLastLocalIp=10.0.0.3", "10.0.0.3"},
        IniCase{"spaces around", "[DMConnectInfo]\n  LastLocalIp =  10.0.0.4  \n", "10.0.0.4"},
        IniCase{"names ignore case", "[dmconnectinfo]\nlastlocalip=10.0.0.5\n", "10.0.0.5"},
        IniCase{"first duplicate wins", "[DMConnectInfo]\nLastLocalIp=10.0.0.6\nLastLocalIp=10.0.0.7\n", "10.0.0.6"},
        IniCase{"inline comment", "[DMConnectInfo]\nLastLocalIp=10.0.0.8 ; old\n", "10.0.0.8", "10.0.0.8 ; old"},
        IniCase{"quoted value", "[DMConnectInfo]\nLastLocalIp=\"10.0.0.10\"\n", "\"10.0.0.10\"", "10.0.0.10"},
        IniCase{"byte order mark", "\xEF\xBB\xBF[DMConnectInfo]\nLastLocalIp=10.0.0.9\n", "10.0.0.9"},
        IniCase{"empty value is a value", "[DMConnectInfo]\nLastLocalIp=\n", ""},
        IniCase{"other sections ignored", "[Other]\nLastLocalIp=1.1.1.1\n[DMConnectInfo]\nLastLocalIp=10.0.1.1\n",
                "10.0.1.1"},
        IniCase{"missing section", "[Other]\nLastLocalIp=1.1.1.1\n", "DEFAULT"},
        IniCase{"missing key", "[DMConnectInfo]\nSomethingElse=1\n", "DEFAULT"}, IniCase{"empty file", "", "DEFAULT"},
        IniCase{"malformed line", "[DMConnectInfo]\nLastLocalIp=10.0.0.1\nthis is not ini\n", "DEFAULT", "10.0.0.1"},
        IniCase{"unclosed section", "[DMConnectInfo\nLastLocalIp=10.0.0.1\n", "DEFAULT"},
        IniCase{"overlong line", "[DMConnectInfo]\nLastLocalIp=10.0.0.1\nX=" + kLong + "\n", "DEFAULT", "10.0.0.1"},
        IniCase{"overlong value is never cut", "[DMConnectInfo]\nLastLocalIp=" + kLong + "\n", "DEFAULT",
                kLong.c_str()},
        IniCase{"file over a mebibyte", "[DMConnectInfo]\nLastLocalIp=10.0.0.1\n" + repeated("; padding\n", 110000),
                "DEFAULT", "10.0.0.1"},
        // The profile reader ends the line's value at the NUL.
        IniCase{"NUL byte", std::string("[DMConnectInfo]\nLastLocalIp=10.0.0.1\0junk\n", 40), "DEFAULT", "10.0.0.1"},
        IniCase{"stray high bytes in a value", "[DMConnectInfo]\nLastLocalIp=\xFF\xFE\x80\n", "\xFF\xFE\x80"}),
    [](const ::testing::TestParamInfo<IniCase>& p) {
        std::string n;
        // isalnum is undefined for negative values, hence the cast; gtest takes only letters,
        // digits and underscores in a name.
        for (char c : std::string(p.param.what)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

TEST(Config, MissingFileOrDirectoryGivesDefault) {
    IsolatedDirs dirs;
    EXPECT_EQ(chRegSection("system.ini", "DMConnectInfo").GetTextValue("LastLocalIp", "d"), "d");
    linkmond_test::ScopedEnv gone("LINKMOND_CONFIG_DIR", "/nonexistent/linkmond-config");
    EXPECT_EQ(chRegSection("system.ini", "DMConnectInfo").GetTextValue("LastLocalIp", "d"), "d");
}

TEST(Config, ReadsAfreshAtEveryCall) {
    IsolatedDirs dirs;
    // Built before the file exists and kept for both reads, so neither answer can come from the
    // constructor.
    chRegSection reg("system.ini", "DMConnectInfo");
    dirs.writeConfig("system.ini", "[DMConnectInfo]\nLastLocalIp=10.1.1.1\n");
    EXPECT_EQ(reg.GetTextValue("LastLocalIp", ""), "10.1.1.1");
    dirs.writeConfig("system.ini", "[DMConnectInfo]\nLastLocalIp=10.2.2.2\n");
    EXPECT_EQ(reg.GetTextValue("LastLocalIp", ""), "10.2.2.2");
}

TEST(Config, FileNamesCannotLeaveTheConfigurationDirectory) {
    IsolatedDirs dirs;
    linkmond_test::TempDir outside;
    outside.write("system.ini", "[DMConnectInfo]\nLastLocalIp=6.6.6.6\n");
    dirs.writeConfig("system.ini", "[DMConnectInfo]\nLastLocalIp=10.0.0.1\n");
    EXPECT_EQ(chRegSection(outside.path() + "/system.ini", "DMConnectInfo").GetTextValue("LastLocalIp", "d"), "d");
    EXPECT_EQ(chRegSection("../etc/system.ini", "DMConnectInfo").GetTextValue("LastLocalIp", "d"), "d");
}

TEST(Config, DirectoryInPlaceOfFileGivesDefault) {
    IsolatedDirs dirs;
    // The slash makes system.ini a directory. Linux lets a directory be opened for reading and
    // fails only at the read, so a successful open proves nothing.
    dirs.writeConfig("system.ini/inner", "x");
    EXPECT_EQ(chRegSection("system.ini", "DMConnectInfo").GetTextValue("LastLocalIp", "d"), "d");
}

}  // namespace
