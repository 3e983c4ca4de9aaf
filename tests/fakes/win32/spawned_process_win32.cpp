// SpawnedProcess on Windows: CreateProcess with both pipes, exit codes from
// GetExitCodeProcess.
#include <windows.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "tests/fakes/spawned_process.h"

namespace linkmond_test {

namespace {
std::string besideThisProgram(const std::string& file) {
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // MAX_PATH as the result means the path was cut off; it is dropped and the bare file name is
    // returned.
    std::string path(buffer, n < MAX_PATH ? n : 0);
    const std::size_t slash = path.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + file;
}

// The tests pass no argument with a quote or a trailing backslash.
std::string quoted(const std::string& arg) { return "\"" + arg + "\""; }

// Killed by a signal on Linux gives 128 + the signal; TerminateProcess here
// uses the same numbers as exit codes, so wait() reads alike on both.
constexpr UINT kKilledExitCode = 128 + 9;
}  // namespace

std::string helperPath(const std::string& name) { return besideThisProgram(name + ".exe"); }

// A failed start does not throw: process_ and pid_ are assigned only after CreateProcess succeeds,
// and signal and waitFor check pid_ first.
SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) return;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) return;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
        CloseHandle(inRead);
        CloseHandle(inWrite);
        return;
    }
    // Our ends stay ours.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    // If the child inherited inWrite, it would hold its own input open and never see the end after
    // closeStdin.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    std::string commandLine;
    // {"a.exe", "x y"} becomes "a.exe" "x y", each in quotes, so an argument with a space stays
    // whole.
    for (const auto& a : argv) commandLine += (commandLine.empty() ? "" : " ") + quoted(a);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(argv[0].c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid_ = static_cast<pid_t>(pi.dwProcessId);
    }
    // The child has its own copies. Were outWrite kept open here, readLine would never find the
    // pipe closed.
    CloseHandle(inRead);
    CloseHandle(outWrite);
    in_ = inWrite;
    out_ = outRead;
}

SpawnedProcess::~SpawnedProcess() {
    // A child still running is killed and waited for before its handles are closed.
    if (pid_ > 0 && !reaped_) {
        TerminateProcess(process_, kKilledExitCode);
        wait();
    }
    if (in_ != nullptr) CloseHandle(in_);
    if (out_ != nullptr) CloseHandle(out_);
    if (process_ != nullptr) CloseHandle(process_);
}

// Returns true for an empty line too, so false means no complete line came: timeout, closed pipe
// or failed read. Text without a line end stays in buffered_ for the next call.
bool SpawnedProcess::readLine(std::string* line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            *line = buffered_.substr(0, nl);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            buffered_.erase(0, nl + 1);
            return true;
        }
        if (out_ == nullptr) return false;
        // Anonymous pipes have no timed read: look before reading.
        DWORD available = 0;
        if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) return false;  // closed
        if (available == 0) {
            // The deadline counts only while the pipe is empty, so a timeout of 0 still collects
            // what is already there.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        char buf[4096];
        DWORD n = 0;
        // Asks for no more than the peek saw, so the read does not block. Of 5000 bytes, 4096 come
        // now and the rest in the next round.
        if (!ReadFile(out_, buf, available < sizeof buf ? available : sizeof buf, &n, nullptr) || n == 0) return false;
        buffered_.append(buf, n);
    }
}

void SpawnedProcess::writeStdin(const std::string& text) {
    DWORD written = 0;
    if (in_ != nullptr) WriteFile(in_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void SpawnedProcess::closeStdin() {
    if (in_ != nullptr) CloseHandle(in_);
    // Null makes later writes do nothing and keeps the destructor from closing the handle twice.
    in_ = nullptr;
}

void SpawnedProcess::signal(int sig) {
    if (pid_ <= 0 || reaped_) return;
    // SIGTERM is 15, so the exit code becomes 143; 9 gives 137. Other signals are ignored. The
    // call does not wait; waitFor collects the code.
    if (sig == 9 || sig == SIGTERM) TerminateProcess(process_, static_cast<UINT>(128 + sig));
}

int SpawnedProcess::wait() { return waitFor(-1); }

// A negative timeout waits without limit. The first success stores the exit code, and later calls
// return it without waiting; after a timeout the call can be repeated.
int SpawnedProcess::waitFor(int timeoutMs) {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
        if (WaitForSingleObject(process_, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        reaped_ = true;
        status_ = static_cast<int>(code);
    }
    return status_;
}

}  // namespace linkmond_test
