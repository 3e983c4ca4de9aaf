/*
 * Runs a helper program as a child process and hands its standard output to the test line by line.
 * The constructor starts the child with a pipe as its output and a reader thread that moves what
 * arrives into the shared Output; readLine takes lines from there and sleeps on the condition
 * variable until more text or the end comes. The other methods act on the process handle, which
 * stays open until the destructor.
 */
#include "tests/fakes/win32/helper_process.h"

#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace linkmond_test {

struct HelperProcess::Output {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;     // guarded by mutex
    bool closed = false;  // guarded by mutex
    std::thread reader;
};

namespace {
std::string besideThisProgram(const std::string& file) {
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A path that does not fit returns MAX_PATH; it is then treated as empty and the bare file
    // name results. Otherwise "C:\t\all.exe" and "h.exe" give "C:\t\h.exe".
    std::string path(buffer, n < MAX_PATH ? n : 0);
    const std::size_t slash = path.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + file;
}

// The tests pass no argument with a quote or a trailing backslash.
std::string quoted(const std::string& arg) { return "\"" + arg + "\""; }
}  // namespace

HelperProcess::HelperProcess(const std::string& name, const std::vector<std::string>& args)
    : output_(std::make_shared<Output>()) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    // Both ends were created inheritable; the child needs just the write end.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    const std::string program = besideThisProgram(name + ".exe");
    std::string commandLine = quoted(program);
    for (const auto& a : args) commandLine += " " + quoted(a);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    const BOOL ok =
        CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(writeEnd);  // the child's copy is the only writer now
    if (!ok) {
        CloseHandle(readEnd);
        throw std::runtime_error("cannot start " + program);
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;

    // The thread holds its own reference to Output and owns readEnd from here on, so it touches
    // nothing through this.
    output_->reader = std::thread([out = output_, readEnd] {
        char buf[512];
        DWORD n = 0;
        // ReadFile fails once every write handle is closed, usually when the child ends.
        while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) {
            std::lock_guard<std::mutex> lock(out->mutex);
            out->text.append(buf, n);
            out->changed.notify_all();
        }
        CloseHandle(readEnd);
        std::lock_guard<std::mutex> lock(out->mutex);
        out->closed = true;
        out->changed.notify_all();
    });
}

HelperProcess::~HelperProcess() {
    // The child must be gone before the join: the reader returns only when the pipe's write end
    // closes.
    if (wait(0) == -1) kill();
    if (output_->reader.joinable()) output_->reader.join();
    CloseHandle(process_);
}

std::string HelperProcess::readLine(int timeoutMs) {
    std::unique_lock<std::mutex> lock(output_->mutex);
    // One deadline for the whole call, so chunks without a line end do not extend the timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Buffered lines are looked for before closed, so output of a child that has ended can
        // still be read. With "a\r\nb\n" the first call returns "a" and leaves "b\n". An empty
        // line also returns "", just as a timeout does.
        const std::size_t end = output_->text.find('\n');
        if (end != std::string::npos) {
            std::string line = output_->text.substr(0, end);
            output_->text.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (output_->closed) return "";
        if (output_->changed.wait_until(lock, deadline) == std::cv_status::timeout) return "";
    }
}

long HelperProcess::wait(int timeoutMs) {
    if (WaitForSingleObject(process_, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
}

void HelperProcess::kill() {
    TerminateProcess(process_, 9);
    // TerminateProcess only starts the ending; waiting makes sure the process is gone on return.
    WaitForSingleObject(process_, INFINITE);
}

namespace {

// SuspendThread or ResumeThread on every thread of the process.
void eachThread(DWORD pid, DWORD (*change)(HANDLE)) {
    // A thread snapshot covers the whole system whatever process id is given, hence the owner
    // check in the loop.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID != pid) continue;
        // A thread may have ended since the snapshot; it then cannot be opened and is skipped.
        if (HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, te.th32ThreadID)) {
            change(t);
            CloseHandle(t);
        }
    }
    CloseHandle(snap);
}

}  // namespace

// Windows counts suspensions per thread, so each suspend needs its own resume before the child
// runs again.
void HelperProcess::suspend() {
    eachThread(GetProcessId(process_), [](HANDLE t) { return SuspendThread(t); });
}

void HelperProcess::resume() {
    eachThread(GetProcessId(process_), [](HANDLE t) { return ResumeThread(t); });
}

}  // namespace linkmond_test
