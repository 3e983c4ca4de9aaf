// The runtime scope on Windows.
//
// There is no runtime directory: the cross-process objects are kernel objects
// of the session namespace ("Local\"), and the scope is the prefix of their
// names (host/win32/win32_objects.h). Kernel objects end with their last
// handle, so a scope needs no making and leaves nothing behind.
#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "host/runtime.h"
#include "host/settings.h"
#include "host/win32/win32_objects.h"

namespace platform {

namespace {
// Kernel object names are limited to MAX_PATH characters; leave room for
// the longest object name the module uses after the prefix.
constexpr std::size_t kMaxPrefix = MAX_PATH - 64;
}  // namespace

// The prefix is fixed at the first use, like the directory on Linux: nothing
// that appears later changes it. The process itself setting the scope's
// variable (host/settings.h) to another value (a test) chooses anew.
std::string runtimeDirectory() {
    static auto* mu = new std::mutex;
    static auto* setting = new std::string;
    static auto* prefix = new std::string;
    const RuntimeSettings& settings = runtimeSettings();
    const char* v = std::getenv(settings.scopeVariable);
    const std::string now = v != nullptr ? v : "";
    std::lock_guard<std::mutex> lock(*mu);
    if (prefix->empty() || now != *setting) {
        *setting = now;
        *prefix =
            now.empty() ? std::string(settings.objectPrefix) : settings.objectPrefix + ("-" + win32::encodeScope(now));
    }
    return *prefix;
}

std::string runtimeObjectName(const std::string& name) { return runtimeDirectory() + "." + name; }

bool ensureRuntimeDirectory(std::string* errorText) {
    const std::string prefix = runtimeDirectory();
    if (prefix.size() <= kMaxPrefix) return true;
    if (errorText != nullptr)
        *errorText = "the runtime scope " + prefix + " is longer than the " + std::to_string(kMaxPrefix) +
                     " characters a kernel object name leaves for it (shorten " + runtimeSettings().scopeVariable + ")";
    return false;
}

// The scope is a prefix of object names: it exists as soon as it is valid.
bool checkRuntimeDirectory(std::string* errorText) { return ensureRuntimeDirectory(errorText); }

// Groups are never shared with a system group on Windows: no rule needs to
// know who runs.
bool runsAsAdministrator() { return false; }
bool systemGroupId(const char*, unsigned*) { return false; }

// Objects of the scope are created for their owner alone, so a scope this
// process can use is its own.
bool ownsRuntimeDirectory() { return ensureRuntimeDirectory(nullptr); }

}  // namespace platform
