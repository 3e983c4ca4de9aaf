#include "service/reports.h"

#include "platform/log.h"
#include "platform/report.h"

namespace service {

namespace {
void logReport(int level, const char* component, const char* text) {
    // The reporter escaped what came from outside; the text is logged as it is.
    SpdLog_ModuleTrace(level, component, "%s", text);
}
}  // namespace

void logReports() noexcept { platform::setReportSink(&logReport); }

}  // namespace service
