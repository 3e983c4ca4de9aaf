#include <cctype>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/config.h"
#include "tests/fakes/fifo.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::IsolatedDirs;

struct IniCase {
    const char* what;
    std::string content;  // nullptr-like: see noFile
    const char* expected;
};

class IniCases : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniCases, LastLocalIpReadsAsDocumented) {
    IsolatedDirs dirs;
    dirs.writeConfig("system.ini", GetParam().content);
    chRegSection reg("system.ini", "DMConnectInfo");
    EXPECT_EQ(reg.GetTextValue("LastLocalIp", "DEFAULT"), GetParam().expected) << GetParam().what;
}

const std::string kLong(5000, 'x');

std::string repeated(const std::string& line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += line;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Config, IniCases,
    ::testing::Values(
        IniCase{"plain", "[DMConnectInfo]\nLastLocalIp=192.168.1.10\n", "192.168.1.10"},
        IniCase{"CRLF line ends", "[DMConnectInfo]\r\nLastLocalIp=10.0.0.2\r\n", "10.0.0.2"},
        IniCase{"no final newline", "[DMConnectInfo]\nLastLocalIp=10.0.0.3", "10.0.0.3"},
        IniCase{"spaces around", "[DMConnectInfo]\n  LastLocalIp =  10.0.0.4  \n", "10.0.0.4"},
        IniCase{"names ignore case", "[dmconnectinfo]\nlastlocalip=10.0.0.5\n", "10.0.0.5"},
        IniCase{"first duplicate wins", "[DMConnectInfo]\nLastLocalIp=10.0.0.6\nLastLocalIp=10.0.0.7\n", "10.0.0.6"},
        IniCase{"inline comment", "[DMConnectInfo]\nLastLocalIp=10.0.0.8 ; old\n", "10.0.0.8"},
        IniCase{"byte order mark", "\xEF\xBB\xBF[DMConnectInfo]\nLastLocalIp=10.0.0.9\n", "10.0.0.9"},
        IniCase{"empty value is a value", "[DMConnectInfo]\nLastLocalIp=\n", ""},
        IniCase{"other sections ignored", "[Other]\nLastLocalIp=1.1.1.1\n[DMConnectInfo]\nLastLocalIp=10.0.1.1\n",
                "10.0.1.1"},
        IniCase{"missing section", "[Other]\nLastLocalIp=1.1.1.1\n", "DEFAULT"},
        IniCase{"missing key", "[DMConnectInfo]\nSomethingElse=1\n", "DEFAULT"},
        IniCase{"empty file", "", "DEFAULT"},
        IniCase{"malformed line", "[DMConnectInfo]\nLastLocalIp=10.0.0.1\nthis is not ini\n", "DEFAULT"},
        IniCase{"unclosed section", "[DMConnectInfo\nLastLocalIp=10.0.0.1\n", "DEFAULT"},
        IniCase{"overlong line", "[DMConnectInfo]\nLastLocalIp=10.0.0.1\nX=" + kLong + "\n", "DEFAULT"},
        IniCase{"overlong value is never cut", "[DMConnectInfo]\nLastLocalIp=" + kLong + "\n", "DEFAULT"},
        IniCase{"file over a mebibyte", "[DMConnectInfo]\nLastLocalIp=10.0.0.1\n" + repeated("; padding\n", 110000),
                "DEFAULT"},
        IniCase{"NUL byte", std::string("[DMConnectInfo]\nLastLocalIp=10.0.0.1\0junk\n", 40), "DEFAULT"},
        IniCase{"stray high bytes in a value", "[DMConnectInfo]\nLastLocalIp=\xFF\xFE\x80\n", "\xFF\xFE\x80"}),
    [](const ::testing::TestParamInfo<IniCase>& p) {
        std::string n;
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
    dirs.writeConfig("system.ini/inner", "x");
    EXPECT_EQ(chRegSection("system.ini", "DMConnectInfo").GetTextValue("LastLocalIp", "d"), "d");
}

// A FIFO (or device) named system.ini must not stall the reader in its open:
// nobody may ever write to it.
TEST(Config, FifoInPlaceOfFileGivesDefaultWithoutWaiting) {
    IsolatedDirs dirs;
    mkdir(dirs.configDir().c_str(), 0700);
    linkmond_test::ScopedFifo fifo(dirs.configDir() + "/system.ini");
    ASSERT_TRUE(fifo.ok());
    auto value = std::async(std::launch::async, [] {
        return chRegSection("system.ini", "DMConnectInfo").GetTextValue("LastLocalIp", "d");
    });
    const bool done = value.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!done) fifo.releaseReaders();
    EXPECT_TRUE(done) << "the reader waits for a writer of the FIFO";
    EXPECT_EQ(value.get(), "d");
}

}  // namespace
