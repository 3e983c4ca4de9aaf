#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "platform/strings.h"
#include "tools/common/tool_os.h"

namespace tools {

unsigned long raiseDescriptorLimit() { return 0; }

void setEnvironment(const char* name, const std::string& value) {
    // _putenv_s updates the C library's copy (getenv) and the process
    // environment that children inherit.
    _putenv_s(name, value.c_str());
}

namespace {
// The console handler runs on a thread of the system's; it can only reach
// the one StopRequest through a global.
HANDLE g_stopEvent = nullptr;  // manual reset: set once a stop is asked for
HANDLE g_doneEvent = nullptr;  // set when the StopRequest goes
std::atomic<DWORD> g_reason{0xFFFFFFFF};

BOOL WINAPI onConsoleEvent(DWORD type) {
    DWORD none = 0xFFFFFFFF;
    g_reason.compare_exchange_strong(none, type);
    SetEvent(g_stopEvent);
    // After CTRL_CLOSE/LOGOFF/SHUTDOWN the system ends the process as soon
    // as this returns; give the program's clean-up the few seconds the system
    // allows for it.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(g_doneEvent, 4500);
    return TRUE;
}
}  // namespace

struct StopRequest::Impl {};

StopRequest::StopRequest() : impl_(std::make_unique<Impl>()) {
    g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_doneEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

StopRequest::~StopRequest() { SetEvent(g_doneEvent); }

std::string screenText(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('\\', start);
        out += chEscapeText(
            std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return out;
        out += '\\';
        start = slash + 1;
    }
}

// Every object of a scope is its owner's alone: another user's is refused
// with its own reason.
std::string groupsPermissionProblem() { return ""; }

unsigned interfaceIndexOfAddress(std::uint32_t) { return 0; }

// No hang-up to reload on: a closed console is a stop.
std::string StopRequest::wait(const std::function<void()>&) { return wait(); }

std::string StopRequest::wait() {
    WaitForSingleObject(g_stopEvent, INFINITE);
    switch (g_reason.load()) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "console close";
    case CTRL_LOGOFF_EVENT: return "log-off";
    case CTRL_SHUTDOWN_EVENT: return "shutdown";
    default: return "cancelled";
    }
}

void StopRequest::cancel() { SetEvent(g_stopEvent); }

}  // namespace tools
