// The logging library. One call, one line: time, level name, module, text.
//
// Levels use spdlog's numbering: 0 trace, 1 debug, 2 info, 3 warning,
// 4 error, 5 critical, 6 off. Lines go to stderr, or to the file named by
// the log file's variable (platform/settings.h); the threshold comes from
// SPDLOG_LEVEL (default info).
// Logging never throws: a line that cannot be made is lost.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__MINGW32__)
// The mingw build formats with mingw's C99 printf (__USE_MINGW_ANSI_STDIO),
// not the system C library's: checked as GNU formats.
#define LINKMOND_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define LINKMOND_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define LINKMOND_PRINTF(f, a)
#endif

void SpdLog_ModuleTrace(int level, const char* module, const char* format, ...) LINKMOND_PRINTF(3, 4);

namespace platform {
// Reads the log file's variable and SPDLOG_LEVEL again (read at the first
// line otherwise), e.g. after a program has put its options into them, and
// opens the log file afresh. A log file that was renamed or removed (rotated)
// is also opened afresh by its name at the first line after a second.
void reloadLogSettings();

// Fields the system journal stores with each line this thread logs while the
// object lives (e.g. the adapter's name, MESSAGE_ID); stderr and a log file
// do not show them. Names are upper-case letters, digits and '_'.
class LogFields {
public:
    using Field = std::pair<std::string, std::string>;
    explicit LogFields(std::vector<Field> fields);
    ~LogFields();
    LogFields(const LogFields&) = delete;
    LogFields& operator=(const LogFields&) = delete;

    // The innermost fields of this thread; empty when none.
    static const std::vector<Field>& current();

private:
    std::vector<Field> fields_;
    const LogFields* outer_;
};

// Sees every line, whatever the threshold, after formatting, on the thread
// that logged it (called under a lock: it must not log). For tests; returns
// the previous observer.
using LogObserver = std::function<void(int level, std::string_view module, std::string_view text)>;
LogObserver setLogObserver(LogObserver observer);
}  // namespace platform
