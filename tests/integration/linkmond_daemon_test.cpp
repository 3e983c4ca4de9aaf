// linkmond refuses what it cannot use, with one clear line and exit status 1,
// before it starts anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/fakes/netns.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::IsolatedDirs;
using linkmond_test::runCommand;

// Each row pairs a function that prepares the directories and returns linkmond's options with a
// text the refusal must contain. One parameterized test runs the program once per row, in
// directories of its own. The options are built while the test runs, because their paths come from
// those directories.
struct RefusalCase {
    // Becomes the suffix of the gtest name, so it must be unique in the table and hold no spaces
    // or dashes.
    const char* name;
    // Builds the arguments from the test's directories; may prepare them.
    std::function<std::vector<std::string>(const IsolatedDirs&)> args;
    const char* says;
    // Without this gtest would show a failing parameter as raw bytes.
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class LinkmondRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LinkmondRefuses, WithAMessageAndStatusOne) {
    IsolatedDirs dirs;
    std::vector<std::string> argv = {std::string(LINKMOND_TOOLS_DIR) + "/linkmond"};
    // The row's function runs here, before linkmond starts, so the files and modes it sets are
    // already in place.
    for (const std::string& a : GetParam().args(dirs)) argv.push_back(a);
    std::string output;
    EXPECT_EQ(runCommand(argv, &output), 1) << output;
    // Stricter than a substring: any output ahead of the refusal fails the case.
    EXPECT_THAT(output, ::testing::StartsWith("linkmond: "));
    EXPECT_THAT(output, ::testing::HasSubstr(GetParam().says));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkmondRefuses,
    ::testing::Values(
        RefusalCase{"MissingLibrary",
                    [](const IsolatedDirs& d) {
                        return std::vector<std::string>{"--library", d.configDir() + "/nothing.so", "--runtime-dir",
                                                        d.runtimeDir()};
                    },
                    "cannot load"},
        RefusalCase{"NotTheLibrary",
                    [](const IsolatedDirs& d) {
                        // A real shared library that loads, so the refusal has to come from the
                        // missing export and not from a failed load.
                        return std::vector<std::string>{"--library", "libm.so.6", "--runtime-dir", d.runtimeDir()};
                    },
                    "not a Linkmond library: it has no export startService"},
        RefusalCase{"ModuleOfAnotherInterface",
                    [](const IsolatedDirs& d) {
                        return std::vector<std::string>{"--library", LINKMOND_OTHER_INTERFACE_MODULE, "--runtime-dir",
                                                        d.runtimeDir()};
                    },
                    "a Linkmond library of another interface: it has no export startService of interface "
                    "LINKMOND_1"},
        RefusalCase{"RuntimeDirIsAFile",
                    [](const IsolatedDirs& d) {
                        const std::string file = d.writeConfig("not-a-dir", "");
                        return std::vector<std::string>{"--runtime-dir", file};
                    },
                    "runtime directory"},
        RefusalCase{"RuntimeDirWritableByOthers",
                    [](const IsolatedDirs& d) {
                        mkdir(d.runtimeDir().c_str(), 0700);
                        // mkdir's mode is cut by the umask: under 022, asking for 0775 would give
                        // 0755 and lose the group's write bit. chmod sets it exactly.
                        chmod(d.runtimeDir().c_str(), 0775);
                        return std::vector<std::string>{"--runtime-dir", d.runtimeDir()};
                    },
                    "runtime directory"},
        RefusalCase{"MissingConfigDir",
                    [](const IsolatedDirs& d) {
                        return std::vector<std::string>{"--runtime-dir", d.runtimeDir(), "--config-dir",
                                                        d.configDir() + "/absent"};
                    },
                    "configuration directory"}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
