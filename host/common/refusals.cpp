#include "host/common/refusals.h"

#include <mutex>

#include "platform/log.h"
#include "host/runtime.h"
#include "platform/strings.h"

namespace {
// Never destroyed: any thread may report while the process exits.
std::mutex& lastRefusalMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::string& lastRefusal() {
    static auto* text = new std::string;
    return *text;
}
}  // namespace

namespace platform {

void refusals::keep(std::atomic<bool>* logged, const std::string& text) {
    try {
        std::lock_guard<std::mutex> lock(lastRefusalMutex());
        lastRefusal() = text;
    } catch (...) {
        // Out of memory: only the tools' own wording loses the reason.
    }
    if (!logged->exchange(true)) SpdLog_ModuleTrace(4, "NamedObject", "%s", chEscapeText(text).c_str());
}

void refusals::note(const std::string& text) {
    std::atomic<bool> logged{true};
    keep(&logged, text);
}

std::string lastRuntimeRefusal() {
    std::lock_guard<std::mutex> lock(lastRefusalMutex());
    return lastRefusal();
}

}  // namespace platform
