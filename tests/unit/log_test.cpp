#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.h"
#include "tests/fakes/test_env.h"

namespace {

struct Line {
    int level;
    std::string module;
    std::string text;
};

TEST(Log, OneObservedLinePerCallWithPrintfFormatting) {
    std::vector<Line> lines;
    auto previous = platform::setLogObserver(
        [&](int level, std::string_view module, std::string_view text) {
            lines.push_back({level, std::string(module), std::string(text)});
        });
    SpdLog_ModuleTrace(2, "NetworkAdapterList", "Scan network error %d", 111);
    SpdLog_ModuleTrace(4, "Mod", "%s-%c-%.2x", "a", 'b', 10);
    SpdLog_ModuleTrace(7, "Mod", "out of range level is dropped");
    platform::setLogObserver(std::move(previous));

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].module, "NetworkAdapterList");
    EXPECT_EQ(lines[0].text, "Scan network error 111");
    EXPECT_EQ(lines[1].text, "a-b-0a");
}

TEST(Log, FileSinkWritesTimeLevelModuleAndText) {
    // The settings are process-wide, so change them in a child only.
    linkmond_test::TempDir dir;
    std::string file = dir.path() + "/log.txt";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("LINKMOND_LOG_FILE", file.c_str(), 1);
        setenv("SPDLOG_LEVEL", "warning", 1);
        platform::reloadLogSettings();
        SpdLog_ModuleTrace(2, "Quiet", "below the threshold");
        SpdLog_ModuleTrace(3, "NetworkServer", "adapter %s", "eth0");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    FILE* f = fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    std::string content(buf, n);
    EXPECT_EQ(content.find("below the threshold"), std::string::npos);
    // "2026-12-23 05:40:00.123 [warning] [NetworkServer] adapter eth0\n"
    EXPECT_NE(content.find(" [warning] [NetworkServer] adapter eth0\n"), std::string::npos) << content;
    EXPECT_EQ(content[4], '-');
    EXPECT_EQ(content.find('\n'), content.size() - 1) << "exactly one line";
}

}  // namespace
