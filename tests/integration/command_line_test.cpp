// Both tools as a person meets them on the command line: every usage error
// exits 2 with the mistake in words, --version answers, and a process that
// cannot use its log file says so instead of making folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fakes/netns.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::IsolatedDirs;
using linkmond_test::runCommand;
using ::testing::HasSubstr;

const std::string kTools = LINKMOND_TOOLS_DIR;

struct UsageCase {
    const char* tool;
    std::vector<std::string> args;
    const char* says;  // in the output
};

TEST(CommandLine, EveryUsageErrorExitsTwoAndSaysWhatIsWrong) {
    IsolatedDirs dirs;
    const UsageCase cases[] = {
        {"linkmondctl", {}, "no command given; the commands are status, watch, time, post, adapters and metrics"},
        {"linkmondctl", {"stauts"}, "unknown command \"stauts\"; the commands are"},
        {"linkmondctl", {"--runtime-dir", dirs.runtimeDir(), "frobnicate"}, "unknown command \"frobnicate\""},
        {"linkmondctl", {"status", "--bogus"}, "--bogus"},
        {"linkmondctl", {"status", "extra"}, "extra"},
        {"linkmondctl", {"watch", "--count", "abc"}, "--count takes a whole number of messages (0 for no limit), not \"abc\""},
        {"linkmondctl", {"watch", "--count", "-1"}, "not \"-1\""},
        {"linkmondctl", {"watch", "--count", "2.5"}, "not \"2.5\""},
        {"linkmondctl", {"watch", "--count"}, "--count"},
        {"linkmondctl", {"post"}, "group is required"},
        {"linkmondctl", {"post", "networkGroup", "12x"}, "is not a number"},
        {"linkmondctl", {"time", "set"}, "time is required"},
        {"linkmondctl", {"time", "set", "yesterday"}, "is not a time"},
        {"linkmond", {"--bogus"}, "--bogus"},
        {"linkmond", {"extra"}, "extra"},
        {"linkmond", {"--library"}, "--library"},
        // An empty directory would quietly mean the default one.
        {"linkmond", {"--runtime-dir", ""}, "--runtime-dir: an empty path names no directory"},
        {"linkmondctl", {"--runtime-dir", "", "status"}, "--runtime-dir: an empty path names no directory"},
    };
    for (const UsageCase& c : cases) {
        std::vector<std::string> argv{kTools + "/" + c.tool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(runCommand(argv, &out), 2) << ::testing::PrintToString(argv) << "\n" << out;
        EXPECT_THAT(out, HasSubstr(c.says)) << ::testing::PrintToString(argv);
        EXPECT_THAT(out, ::testing::StartsWith(std::string(c.tool))) << out;
    }
    EXPECT_FALSE(std::filesystem::exists(dirs.runtimeDir())) << "a usage error made the runtime directory";
}

TEST(CommandLine, BothToolsAnswerVersion) {
    for (const char* tool : {"linkmond", "linkmondctl"}) {
        std::string out;
        EXPECT_EQ(runCommand({kTools + "/" + tool, "--version"}, &out), 0) << tool;
        EXPECT_THAT(out, ::testing::MatchesRegex(std::string(tool) + " [0-9]+\\.[0-9]+\\.[0-9]+\n")) << out;
    }
}

TEST(CommandLine, LogFileInAFolderThatDoesNotExistIsAnError) {
    IsolatedDirs dirs;
    const std::string folder = dirs.configDir() + "/no-such-folder";
    linkmond_test::ScopedEnv logFile("LINKMOND_LOG_FILE", (folder + "/linkmond.log").c_str());
    std::string out;
    EXPECT_EQ(runCommand({kTools + "/linkmond", "--runtime-dir", dirs.runtimeDir(), "--config-dir", dirs.configDir()},
                         &out),
              1)
        << out;
    EXPECT_THAT(out, HasSubstr("linkmond: log file " + folder + "/linkmond.log: the folder " + folder +
                               " does not exist"));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
