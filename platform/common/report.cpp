#include "platform/report.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace platform {

namespace {
// Trivially destructible: threads may report while the process exits.
std::atomic<ReportSink> g_sink{nullptr};
}  // namespace

ReportSink setReportSink(ReportSink sink) noexcept { return g_sink.exchange(sink, std::memory_order_acq_rel); }

void report(int level, const char* component, const char* format, ...) noexcept {
    const ReportSink sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    // Most reports fit here, so that one made when memory ran out still goes.
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        sink(level, component, small);
        return;
    }
    std::vector<char> big;
    try {
        if (n >= 0) big.resize(static_cast<std::size_t>(n) + 1);
    } catch (...) {
        big.clear();  // out of memory: the report goes cut short
    }
    if (!big.empty()) std::vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    sink(level, component, big.empty() ? small : big.data());
}

}  // namespace platform
