// The logging library. One call, one line: time, level name, module, text.
//
// Levels use spdlog's numbering: 0 trace, 1 debug, 2 info, 3 warning,
// 4 error, 5 critical, 6 off. Lines go to stderr, or to the file named by
// LINKMOND_LOG_FILE; the threshold comes from SPDLOG_LEVEL (default info).
// Logging never throws: a line that cannot be made is lost.
#pragma once

#include <functional>
#include <string_view>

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
// Reads LINKMOND_LOG_FILE and SPDLOG_LEVEL again (they are read at the first
// line otherwise), e.g. after a program has put its options into them.
void reloadLogSettings();

// Sees every line, whatever the threshold, after formatting, on the thread
// that logged it (called under a lock: it must not log). For tests; returns
// the previous observer.
using LogObserver = std::function<void(int level, std::string_view module, std::string_view text)>;
LogObserver setLogObserver(LogObserver observer);
}  // namespace platform
