/*
 * Runs another program on Windows, either as a followed child with pipes or in this program's
 * place on a shared console. Arguments are joined into one command line, and only the handles
 * meant for the child are made inheritable from the pipes. A ChildProcess keeps the process handle
 * open until it is destroyed, which lets its end and exit code be asked for repeatedly without any
 * record of having done so. In both forms the request to stop is the closing of the child's stdin;
 * runInstead does it from a console handler, through a global handle, while its own thread waits
 * for the child.
 */
#include <windows.h>

#include <thread>

#include "host/win32/win32_objects.h"
#include "tools/linkmond/child_process.h"

namespace {

// One argument as the C runtime of the child splits its command line again:
// quoted, with backslashes doubled before a quote.
std::string quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote. In C:\my dir the one before m stays
        // single; one backslash followed by a quote becomes 1 * 2 + 1 = 3 backslashes and the
        // quote, which the child reads back as the original two characters.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

std::string commandLine(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + quoted(a);
    return line;
}

std::string describe(DWORD code) { return "exit code " + std::to_string(code); }

// Our end of the stdin of the child that runs in the daemon's place.
HANDLE volatile g_insteadStdin = nullptr;

// The daemon's own console handler while that child runs: the request to
// stop goes on to the child by closing its stdin (a Ctrl-C of a console
// would reach it too, Wine's SIGINT reaches one process alone), and the
// daemon waits for it to end.
BOOL WINAPI forwardConsoleEvent(DWORD) {
    // The exchange hands the handle to one caller only. The handler runs on a thread of the
    // system's and runInstead calls this function too, so without it both could close the same
    // handle.
    if (HANDLE in = InterlockedExchangePointer(const_cast<HANDLE*>(&g_insteadStdin), nullptr); in != nullptr)
        CloseHandle(in);
    return TRUE;
}

// h, as a handle a child may inherit; null for none.
HANDLE inheritable(HANDLE h) {
    HANDLE out = nullptr;
    if (h != nullptr && h != INVALID_HANDLE_VALUE)
        DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, TRUE, DUPLICATE_SAME_ACCESS);
    return out;
}

}  // namespace

std::string programBesideThisOne(const std::string& name) {
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A result of MAX_PATH means the path was cut short, and 0 means failure; both leave path
    // empty, and the name is then returned without a folder.
    std::string path(buffer, n < MAX_PATH ? n : 0);
    const std::size_t slash = path.find_last_of("\\/");
    // The separator is kept: C:\tools\linkmond.exe and the name linkmond-keeper give
    // C:\tools\linkmond-keeper.exe.
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name + ".exe";
}

int runInstead(const std::string& program, const std::vector<std::string>& args, std::string* why) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr;
    HANDLE inWrite = nullptr;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) {
        *why = "cannot make a pipe: " + platform::win32::errorText(GetLastError());
        return 1;
    }
    // Both ends were created inheritable. If the child held a copy of the write end, its stdin
    // would not reach its end when this process closes its own.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    std::vector<std::string> all = args;
    // Makes the child end when its stdin closes, which is what forwardConsoleEvent relies on.
    all.push_back("--stdin-lifeline");
    std::string line = commandLine(all);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
    si.hStdError = inheritable(GetStdHandle(STD_ERROR_HANDLE));
    PROCESS_INFORMATION pi{};
    const bool started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                                        nullptr, nullptr, &si, &pi);
    // Read at once, because the CloseHandle calls below can change the last error.
    const DWORD error = GetLastError();
    // The child has its own copies; these were made for it alone.
    for (HANDLE h : {inRead, si.hStdOutput, si.hStdError})
        if (h != nullptr) CloseHandle(h);
    if (!started) {
        CloseHandle(inWrite);
        *why = "cannot run " + program + ": " + platform::win32::errorText(error);
        return 1;
    }
    // Set before the handler is registered, so that the first console event already finds a handle
    // to close.
    g_insteadStdin = inWrite;
    SetConsoleCtrlHandler(&forwardConsoleEvent, TRUE);
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    // The value returned if the exit code cannot be read.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    forwardConsoleEvent(0);  // our end of its stdin, if still open
    return static_cast<int>(code);
}

struct ChildProcess::Impl {
    HANDLE process = nullptr;
    DWORD pid = 0;
    HANDLE in = nullptr;   // the child's stdin, our end
    HANDLE out = nullptr;  // the child's stdout, our end
    std::string buffered;

    // Takes the handle by reference and nulls it, so that closing twice does nothing and the other
    // methods can test for null.
    static void closeHandle(HANDLE& h) {
        if (h != nullptr) CloseHandle(h);
        h = nullptr;
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                                  std::string* why) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr, err = nullptr;
    // Works at whatever point start() fails, since handles not made yet are still null and are
    // skipped.
    const auto closeAll = [&] {
        for (HANDLE h : {inRead, inWrite, outRead, outWrite, err})
            if (h != nullptr) CloseHandle(h);
    };
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0) || !CreatePipe(&outRead, &outWrite, &inherit, 0)) {
        *why = "cannot make a pipe: " + platform::win32::errorText(GetLastError());
        closeAll();
        return nullptr;
    }
    // Our ends stay ours.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    // The child's stderr is ours, as a handle it may inherit.
    const HANDLE ownErr = GetStdHandle(STD_ERROR_HANDLE);
    if (ownErr != nullptr && ownErr != INVALID_HANDLE_VALUE)
        DuplicateHandle(GetCurrentProcess(), ownErr, GetCurrentProcess(), &err, 0, TRUE, DUPLICATE_SAME_ACCESS);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::string line = commandLine(args);
    // A process group of its own: the console's Ctrl-C is the daemon's.
    if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr,
                        nullptr, &si, &pi)) {
        *why = "cannot run " + program + ": " + platform::win32::errorText(GetLastError());
        closeAll();
        return nullptr;
    }
    CloseHandle(pi.hThread);
    // The parent's copy of outWrite has to go: while it is open the pipe does not break when the
    // child ends, and readLine() would wait out its timeout instead of seeing the end.
    for (HANDLE h : {inRead, outWrite, err})
        if (h != nullptr) CloseHandle(h);
    auto impl = std::make_unique<Impl>();
    impl->process = pi.hProcess;
    impl->pid = pi.dwProcessId;
    impl->in = inWrite;
    impl->out = outRead;
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::~ChildProcess() {
    std::string how;
    // A timeout of 0 only asks whether the child has ended; one that still runs gets five seconds
    // before it is killed.
    if (!waitFor(std::chrono::milliseconds(0), &how)) end(std::chrono::seconds(5));
    Impl::closeHandle(impl_->in);
    Impl::closeHandle(impl_->out);
    Impl::closeHandle(impl_->process);
}

unsigned long ChildProcess::pid() const { return impl_->pid; }

bool ChildProcess::readLine(std::string* line, std::chrono::milliseconds timeout, bool* timedOut) {
    *timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (const std::size_t nl = impl_->buffered.find('\n'); nl != std::string::npos) {
            *line = impl_->buffered.substr(0, nl);
            // A child that writes in text mode ends its lines with "\r\n"; "started\r\n" comes
            // back as "started".
            if (!line->empty() && line->back() == '\r') line->pop_back();
            impl_->buffered.erase(0, nl + 1);
            return true;
        }
        if (impl_->out == nullptr) return false;
        // An anonymous pipe has no overlapped reads: looked at until it
        // holds something, breaks, or the time is up.
        DWORD available = 0;
        // Fails once the child's end is closed and the pipe is empty. That is the end of output,
        // so timedOut stays false.
        if (!PeekNamedPipe(impl_->out, nullptr, 0, nullptr, &available, nullptr)) {
            Impl::closeHandle(impl_->out);
            return false;
        }
        if (available == 0) {
            // The time counts only while the pipe is empty: data already there is read even with a
            // timeout of 0.
            if (std::chrono::steady_clock::now() >= deadline) {
                *timedOut = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        char buffer[256];
        DWORD n = 0;
        // Asks for no more than is known to be there, so the read does not block. With 300 bytes
        // waiting, it takes 256 now and the other 44 in a later round.
        if (!ReadFile(impl_->out, buffer, available < sizeof buffer ? available : sizeof buffer, &n, nullptr) ||
            n == 0) {
            Impl::closeHandle(impl_->out);
            return false;
        }
        impl_->buffered.append(buffer, n);
    }
}

bool ChildProcess::waitFor(std::chrono::milliseconds timeout, std::string* how) {
    // The process handle stays signalled after the end, so this can be called again and gives the
    // same answer.
    if (WaitForSingleObject(impl_->process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(impl_->process, &code);
    *how = describe(code);
    return true;
}

void ChildProcess::closeStdin() { Impl::closeHandle(impl_->in); }

// The 1 becomes the exit code of the process, so waitFor() would then say "exit code 1".
void ChildProcess::kill() { TerminateProcess(impl_->process, 1); }

std::string ChildProcess::end(std::chrono::milliseconds grace) {
    closeStdin();
    std::string how;
    if (waitFor(grace, &how)) return how;
    kill();
    // TerminateProcess only starts the ending; this waits until the process is really gone.
    WaitForSingleObject(impl_->process, INFINITE);
    // Says that the grace ran out, where the exit code 1 would look like an ordinary failure of
    // the child.
    return "killed";
}
