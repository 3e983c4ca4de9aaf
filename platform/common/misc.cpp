// etlAbort and chVsprintf.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/report.h"
#include "platform/base.h"

namespace {
std::mutex g_abortMutex;
// The function-local static is built on first use, so a handler can be installed even from another
// file's static initialiser.
platform::AbortHandler& abortHandler() {
    static platform::AbortHandler handler = [] { std::abort(); };  // guarded by g_abortMutex
    return handler;
}
}  // namespace

void etlAbort() {
    platform::report(5, "Platform", "etlAbort: a broken internal invariant ends the operation");
    platform::AbortHandler handler;
    {
        // The handler is copied under the lock and called after it is released; a handler that
        // calls setAbortHandler would otherwise block on a mutex this thread already holds.
        std::lock_guard<std::mutex> lock(g_abortMutex);
        handler = abortHandler();
    }
    if (handler)
        handler();
    else
        std::abort();
}

namespace platform {
AbortHandler setAbortHandler(AbortHandler handler) {
    std::lock_guard<std::mutex> lock(g_abortMutex);
    AbortHandler previous = std::move(abortHandler());
    abortHandler() = std::move(handler);
    return previous;
}
}  // namespace platform

int chVsprintf(char* buffer, int size, const char* format, std::va_list args) {
    // A negative size must not reach the cast below, where it would become a huge limit.
    if (buffer == nullptr || size <= 0) return std::vsnprintf(nullptr, 0, format, args);
    return std::vsnprintf(buffer, static_cast<std::size_t>(size), format, args);
}
