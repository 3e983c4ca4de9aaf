// A helper program of the tests (tests/helpers/win32/) run as a second
// process on Windows, its standard output read line by line.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace linkmond_test {

class HelperProcess {
public:
    // Starts <name>.exe beside the test program with these arguments; throws
    // when it cannot be started. The child inherits the environment.
    HelperProcess(const std::string& name, const std::vector<std::string>& args);
    // Ends the child if it still runs.
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // The next line the child wrote (without the line end); "" when none
    // came within timeoutMs or the child closed its output.
    std::string readLine(int timeoutMs = 10000);
    // The exit code once the child has ended; -1 when it still runs after
    // timeoutMs.
    long wait(int timeoutMs = 10000);
    // Ends the child at once, as a crash would (TerminateProcess), and waits
    // until it is gone.
    void kill();
    // Stops every thread of the child (a stopped process) or lets them go on.
    void suspend();
    void resume();

    struct Output;

private:
    HANDLE process_ = nullptr;
    std::shared_ptr<Output> output_;
};

}  // namespace linkmond_test
