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

// Runs the built executables from this directory as child processes through runCommand and judges
// them by exit status and captured output alone. Usage errors are rows of a table whose first
// output line must match in full, while the version test matches the whole output against a
// pattern and the log file test looks for one sentence in it. The tests that could leave files
// behind create an IsolatedDirs first and check afterwards that nothing appeared on disk.
const std::string kTools = LINKMOND_TOOLS_DIR;

// Each element of args becomes one argument, so "" reaches the tool as a real, empty argument. The
// text in says begins with its own punctuation because some errors name the subcommand before the
// colon: " watch: ..." as against ": ...".
struct UsageCase {
    const char* tool;
    std::vector<std::string> args;
    const char* says;  // the first line of the output, after the tool's name
};

TEST(CommandLine, EveryUsageErrorExitsTwoAndSaysWhatIsWrong) {
    IsolatedDirs dirs;
    // Built after dirs because one row passes the isolated runtime directory, to show that an
    // option with its value before the command does not hide the unknown command.
    const UsageCase cases[] = {
        {"linkmondctl", {}, ": no command given; the commands are status, watch, time, post, adapters and metrics"},
        {"linkmondctl",
         {"stauts"},
         ": unknown command \"stauts\"; the commands are status, watch, time, post, adapters and metrics"},
        {"linkmondctl",
         {"--runtime-dir", dirs.runtimeDir(), "frobnicate"},
         ": unknown command \"frobnicate\"; the commands are status, watch, time, post, adapters and metrics"},
        {"linkmondctl", {"-x"}, ": unknown option \"-x\""},
        {"linkmondctl", {"--runtime-dir"}, ": --runtime-dir needs a value"},
        {"linkmondctl", {"status", "--bogus"}, ": unknown option \"--bogus\""},
        {"linkmondctl", {"status", "--bogus=1"}, ": unknown option \"--bogus\""},
        {"linkmondctl", {"status", "extra"}, ": unexpected argument \"extra\""},
        {"linkmondctl", {"status", "a", "b"}, ": unexpected arguments \"a\" \"b\""},
        {"linkmondctl", {"status", "--json=ugly"}, ": --json: takes no value or \"pretty\", not \"ugly\""},
        {"linkmondctl", {"adapters", "--json=yes"}, ": --json: takes no value or \"pretty\", not \"yes\""},
        {"linkmondctl", {"metrics", "x"}, ": unexpected argument \"x\""},
        {"linkmondctl",
         {"watch", "--count", "abc"},
         " watch: --count takes a whole number of messages (0 for no limit), not \"abc\""},
        {"linkmondctl",
         {"watch", "--count", "-1"},
         " watch: --count takes a whole number of messages (0 for no limit), not \"-1\""},
        {"linkmondctl",
         {"watch", "--count", "2.5"},
         " watch: --count takes a whole number of messages (0 for no limit), not \"2.5\""},
        {"linkmondctl", {"watch", "--count"}, ": --count needs a value"},
        {"linkmondctl", {"post"}, ": missing group"},
        {"linkmondctl", {"post", "networkGroup"}, ": missing number"},
        {"linkmondctl", {"post", "networkGroup", "1", "2", "3", "4"}, ": too many values for parameters (at most two)"},
        {"linkmondctl", {"post", "networkGroup", "12x"}, " post: message number \"12x\" is not a number"},
        {"linkmondctl", {"time", "set"}, ": missing time"},
        {"linkmondctl",
         {"time", "set", "yesterday"},
         " time set: \"yesterday\" is not a time; use \"YYYY-MM-DD HH:MM:SS[.mmm]\" (local time)"},
        {"linkmond", {"--bogus"}, ": unknown option \"--bogus\""},
        {"linkmond", {"extra"}, ": unexpected argument \"extra\""},
        {"linkmond", {"--library"}, ": --library needs a value"},
        // An empty directory would quietly mean the default one.
        {"linkmond", {"--runtime-dir", ""}, ": --runtime-dir: an empty path names no directory"},
        {"linkmond", {"--no-keeper", "--keeper-only"}, ": --no-keeper and --keeper-only exclude each other"},
        {"linkmondctl", {"--runtime-dir", "", "status"}, ": --runtime-dir: an empty path names no directory"},
        {"linkmond-keeper", {"--bogus"}, ": unknown option \"--bogus\""},
        {"linkmond-keeper", {"extra"}, ": unexpected argument \"extra\""},
        {"linkmond-keeper", {"--runtime-dir", ""}, ": --runtime-dir: an empty path names no directory"},
    };
    for (const UsageCase& c : cases) {
        // The row {"status", "a", "b"} becomes four elements: the tool's path, then the three
        // arguments.
        std::vector<std::string> argv{kTools + "/" + c.tool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the printed
        // argv tells which row it was.
        EXPECT_EQ(runCommand(argv, &out), 2) << ::testing::PrintToString(argv) << "\n" << out;
        // Only the first line is compared, so further lines may follow it freely. Without a
        // newline, find gives npos and substr takes the whole output, so a silent tool fails here
        // too.
        EXPECT_EQ(out.substr(0, out.find('\n')), std::string(c.tool) + c.says) << ::testing::PrintToString(argv);
    }
    // One check after the loop covers every row, including those that fail only after a valid
    // --runtime-dir.
    EXPECT_FALSE(std::filesystem::exists(dirs.runtimeDir())) << "a usage error made the runtime directory";
}

TEST(CommandLine, EveryToolAnswersVersion) {
    for (const char* tool : {"linkmond", "linkmond-keeper", "linkmondctl"}) {
        for (const char* flag : {"--version", "-V"}) {
            std::string out;
            EXPECT_EQ(runCommand({kTools + "/" + tool, flag}, &out), 0) << tool << " " << flag;
            // MatchesRegex must match the entire output: "linkmond 1.2.3\n" passes, but two
            // numbers, an extra line or a missing final newline fails.
            EXPECT_THAT(out, ::testing::MatchesRegex(std::string(tool) + " [0-9]+\\.[0-9]+\\.[0-9]+\n")) << out;
        }
    }
}

TEST(CommandLine, LogFileInAFolderThatDoesNotExistIsAnError) {
    IsolatedDirs dirs;
    const std::string folder = dirs.configDir() + "/no-such-folder";
    // Set before the run, since the tool takes the log path from its environment and not from an
    // argument.
    linkmond_test::ScopedEnv logFile("LINKMOND_LOG_FILE", (folder + "/linkmond.log").c_str());
    std::string out;
    // The arguments are valid here, so the status is 1 and not the 2 of a usage error.
    EXPECT_EQ(
        runCommand({kTools + "/linkmond", "--runtime-dir", dirs.runtimeDir(), "--config-dir", dirs.configDir()}, &out),
        1)
        << out;
    EXPECT_THAT(out,
                HasSubstr("linkmond: log file " + folder + "/linkmond.log: the folder " + folder + " does not exist"));
    // Refusing must not create the missing folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
