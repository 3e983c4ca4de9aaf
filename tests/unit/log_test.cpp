#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <gtest/gtest.h>

#include <filesystem>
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
    auto previous = platform::setLogObserver([&](int level, std::string_view module, std::string_view text) {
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

std::string readAll(const std::string& path) {
    std::string content;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
        fclose(f);
    }
    return content;
}

enum class Journal {
    Refusing,   // a journal socket nobody reads: journal-mode lines fall back to stderr
    Listening,  // a socket of the test's own takes the journal's datagrams
};

// Logs two lines in a child whose stderr is the file `path`. JOURNAL_STREAM
// is set to stderr's own device and inode plus `inodeDelta` (0: it names
// stderr), or left unset when `setStream` is false. TZ is eight hours east of
// UTC, so a line stamped in local time would show. The child has a /run of
// its own (a private mount namespace): the journal's socket there is the
// test's, never the machine's; what reaches it is written to
// `datagrams`, one datagram after another, each followed by "--\n". Returns
// false when the child needs a private /run and cannot have one (not root).
bool logToStderrFile(const std::string& path, bool setStream, long inodeDelta, Journal journal = Journal::Refusing,
                     const std::string& datagrams = "") {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Only a stream that is the journal's can reach a journal socket.
        if (setStream && inodeDelta == 0) {
            if (unshare(CLONE_NEWNS) != 0) _exit(77);
            if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(5);
            if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) _exit(6);
        }
        int sock = -1;
        if (setStream && inodeDelta == 0) {
            mkdir("/run/systemd", 0755);
            mkdir("/run/systemd/journal", 0755);
            sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/run/systemd/journal/socket");
            if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(7);
            if (journal == Journal::Refusing) {
                close(sock);
                sock = -1;
            }
        }
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(3);
        struct stat st {};
        if (fstat(STDERR_FILENO, &st) != 0) _exit(4);
        unsetenv("LINKMOND_LOG_FILE");
        unsetenv("JOURNAL_STREAM");
        if (setStream) {
            const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + inodeDelta);
            setenv("JOURNAL_STREAM", stream.c_str(), 1);
        }
        setenv("TZ", "XST-8", 1);
        tzset();
        setenv("SPDLOG_LEVEL", "info", 1);
        platform::reloadLogSettings();
        {
            const platform::LogFields fields({{"LINKMOND_ADAPTER", "eth0"}, {"MESSAGE_ID", "0123abcd"}});
            SpdLog_ModuleTrace(3, "NetworkServer", "adapter %s", "eth0");
        }
        SpdLog_ModuleTrace(2, "NetworkAdapterList", "scan");
        if (sock >= 0) {
            FILE* out = std::fopen(datagrams.c_str(), "w");
            if (out == nullptr) _exit(8);
            char buffer[4096];
            ssize_t n;
            while ((n = recv(sock, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                std::fwrite(buffer, 1, static_cast<std::size_t>(n), out);
                std::fputs("--\n", out);
            }
            std::fclose(out);
        }
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        ADD_FAILURE() << "the logging child did not exit";
        return true;
    }
    if (WEXITSTATUS(status) == 77) return false;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return true;
}

// When the journal refuses them, journal-mode lines go
// to the stream with the priority prefix, no time and the level only once.
TEST(Log, JournalStreamLinesCarryPriorityAndNoTime) {
    linkmond_test::TempDir dir;
    const std::string file = dir.path() + "/stderr.txt";
    if (!logToStderrFile(file, true, 0)) GTEST_SKIP() << "needs root for a private /run";
    EXPECT_EQ(readAll(file), "<4>[NetworkServer] adapter eth0\n<6>[NetworkAdapterList] scan\n");
}

// With the journal listening, each line is one datagram with its priority,
// module and the fields in force, and nothing reaches the stream.
TEST(Log, JournalLinesCarryTheirFields) {
    linkmond_test::TempDir dir;
    const std::string file = dir.path() + "/stderr.txt";
    const std::string datagrams = dir.path() + "/journal.txt";
    if (!logToStderrFile(file, true, 0, Journal::Listening, datagrams)) GTEST_SKIP() << "needs root for a private /run";
    EXPECT_EQ(readAll(file), "");
    const std::string identifier = program_invocation_short_name;
    EXPECT_EQ(readAll(datagrams),
              "MESSAGE=[NetworkServer] adapter eth0\nPRIORITY=4\nSYSLOG_IDENTIFIER=" + identifier +
                  "\nLINKMOND_MODULE=NetworkServer\nLINKMOND_ADAPTER=eth0\nMESSAGE_ID=0123abcd\n--\n"
                  "MESSAGE=[NetworkAdapterList] scan\nPRIORITY=6\nSYSLOG_IDENTIFIER=" +
                  identifier + "\nLINKMOND_MODULE=NetworkAdapterList\n--\n");
}

TEST(Log, OtherStderrLinesAreStampedInUtc) {
    linkmond_test::TempDir dir;
    const std::string file = dir.path() + "/stderr.txt";
    // No JOURNAL_STREAM, and one that names some other stream (inherited by
    // a child whose stderr was redirected).
    for (const auto& [setStream, delta] : {std::pair{false, 0L}, std::pair{true, 1L}}) {
        SCOPED_TRACE(setStream ? "JOURNAL_STREAM names another stream" : "no JOURNAL_STREAM");
        const std::time_t before = std::time(nullptr);
        ASSERT_TRUE(logToStderrFile(file, setStream, delta));
        const std::time_t after = std::time(nullptr);
        const std::string content = readAll(file);
        // "2026-12-23T05:40:00.123Z [warning] [NetworkServer] adapter eth0"
        ASSERT_GE(content.size(), 25u) << content;
        const std::string rest = "Z [warning] [NetworkServer] adapter eth0\n";
        EXPECT_EQ(content.substr(23, rest.size()), rest) << content;
        std::tm stamped{};
        ASSERT_NE(strptime(content.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &stamped), nullptr) << content;
        const std::time_t at = timegm(&stamped);
        EXPECT_GE(at, before - 1) << content;
        EXPECT_LE(at, after + 1) << content;
    }
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A misspelt level must not silence the log (spdlog reads an unknown name as
// "off"): it is ignored, with one warning however often the settings are read.
TEST(Log, LevelThatIsNoLevelWarnsOnceAndIsIgnored) {
    linkmond_test::TempDir dir;
    struct Case {
        const char* setting;
        const char* badEntry;
        bool debugShown;
    };
    const Case cases[] = {
        {"verbose", "verbose", false},
        {"linkmond=lots,debug", "linkmond=lots", true},
        {"debug,linkmond=nope", "linkmond=nope", true},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string file = dir.path() + "/log" + std::to_string(i++) + ".txt";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("LINKMOND_LOG_FILE", file.c_str(), 1);
            setenv("SPDLOG_LEVEL", c.setting, 1);
            platform::reloadLogSettings();
            platform::reloadLogSettings();
            SpdLog_ModuleTrace(1, "Mod", "a debug line");
            SpdLog_ModuleTrace(2, "Mod", "an info line");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string log = readAll(file);
        EXPECT_EQ(count(log, "SPDLOG_LEVEL: \"" + std::string(c.badEntry) + "\" is no level"), 1u) << c.setting << "\n"
                                                                                                   << log;
        EXPECT_EQ(count(log, "[Log]"), 1u) << c.setting << "\n" << log;
        EXPECT_EQ(count(log, "an info line"), 1u) << c.setting << "\n" << log;
        EXPECT_EQ(count(log, "a debug line"), c.debugShown ? 1u : 0u) << c.setting << "\n" << log;
    }
}

TEST(Log, FileInAFolderThatDoesNotExistMakesNoFolder) {
    linkmond_test::TempDir dir;
    const std::string folder = dir.path() + "/missing/deeper";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("LINKMOND_LOG_FILE", (folder + "/log.txt").c_str(), 1);
        unsetenv("SPDLOG_LEVEL");
        platform::reloadLogSettings();
        SpdLog_ModuleTrace(2, "Mod", "goes to stderr");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
}

}  // namespace
