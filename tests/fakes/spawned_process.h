// A spawned program with its stdin and stdout on pipes, for tests that need a
// second process (group members, tools). The destructor kills and reaps it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace linkmond_test {

class SpawnedProcess {
public:
    // argv[0] is the program's path. The child inherits the environment.
    explicit SpawnedProcess(const std::vector<std::string>& argv);
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // One line of its stdout without the newline; false on end of output or
    // when nothing complete arrived within timeoutMs.
    bool readLine(std::string* line, int timeoutMs = 10000);
    void writeStdin(const std::string& text);
    void closeStdin();
    // On Windows only an ending signal is possible: SIGKILL and SIGTERM end
    // the process at once (TerminateProcess); others are ignored.
    void signal(int sig);
    // Waits for it to end: its exit code, or 128 + signal.
    int wait();
    // The same, or -1 when it is still running after timeoutMs (the
    // destructor then kills it).
    int waitFor(int timeoutMs);

private:
    pid_t pid_ = -1;
#if defined(_WIN32)
    void* process_ = nullptr;  // HANDLE of the process
    void* in_ = nullptr;       // HANDLE: its stdin
    void* out_ = nullptr;      // HANDLE: its stdout
#else
    int in_ = -1;   // its stdin
    int out_ = -1;  // its stdout
#endif
    std::string buffered_;
    bool reaped_ = false;
    int status_ = -1;
};

// The path of a program built next to the tests (tests/helpers/*.cpp),
// whatever the current directory (on Windows <name>.exe beside the tests).
std::string helperPath(const std::string& name);

}  // namespace linkmond_test
