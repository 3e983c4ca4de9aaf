// What the OS seams and the runtime have to tell that no caller asked for: a
// message a full queue lost, a refused object, a receiver thread that stops,
// a callback that threw. Library code never logs; it reports here, and the
// process's deciding layer (the module, a tool) installs the sink that logs
// the reports or drops them. Without a sink a report is dropped.
//
// Levels use the logging library's numbering (3 warning, 4 error,
// 5 critical); the component names the part that reports ("ThreadGroup",
// "NamedObject"), and text that came from outside is escaped by the reporter.
#pragma once

#include "platform/log.h"  // LINKMOND_PRINTF

namespace platform {

using ReportSink = void (*)(int level, const char* component, const char* text);

// Installs sink for every thread of the process; returns the one before
// (null: none). Safe at any time, also while other threads report.
ReportSink setReportSink(ReportSink sink) noexcept;

// Formats and hands one report to the sink. Never throws; a report that
// cannot be formatted (out of memory) is lost.
void report(int level, const char* component, const char* format, ...) noexcept LINKMOND_PRINTF(3, 4);

}  // namespace platform
