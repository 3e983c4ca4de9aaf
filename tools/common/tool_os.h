// The little the tools need from the OS beyond the module's platform layer:
// setting an environment variable for the library and for child processes,
// and waiting for the user's request to stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tools {

// Outside text for the screen or a log line, escaped as chEscapeText does;
// on Windows a backslash is the paths' separator and stays one, so that
// C:\ProgramData\linkmond reads as Windows writes it.
std::string screenText(const std::string& text);

// Sets name to value in this process's environment (inherited by children).
void setEnvironment(const char* name, const std::string& value);

// Why this process cannot reach the thread groups of the runtime directory
// when the cause is permission ("permission denied: you are not in group
// linkmond"); "" otherwise (no groups yet, or nothing in the way).
std::string groupsPermissionProblem();

// The system's index of the interface that carries the IPv4 address
// (network byte order); 0 when none does, for 0.0.0.0, or where the system
// cannot tell (Windows, for now).
unsigned interfaceIndexOfAddress(std::uint32_t address);

// Raises the soft limit of open descriptors to the hard one, so that the
// limits of the group transport, not the system's default of 1,024, decide
// what peers may hold. Where there is no such limit, nothing happens. The
// limit in force afterwards (0 where there is none).
unsigned long raiseDescriptorLimit();

// The request to stop a program that runs until interrupted: SIGINT, SIGTERM
// or SIGHUP on Linux; Ctrl-C, Ctrl-Break, closing the console, logging off or
// shutting down on Windows.
class StopRequest {
public:
    // Construct before any other thread exists: on Linux it blocks the stop
    // signals, which every later thread inherits, so that only wait() sees
    // them.
    StopRequest();
    // On Windows, a console close waits for this destructor: the program's
    // clean-up before it gets to return is what the system then waits for.
    ~StopRequest();
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

    // Blocks until a stop is requested or cancel() is called. Returns what
    // asked for the stop ("signal 15", "console close", "cancelled").
    std::string wait();
    // The same for a daemon: SIGHUP (Linux) is no stop but a request to
    // reload, and runs onHangUp on the waiting thread before waiting on.
    std::string wait(const std::function<void()>& onHangUp);
    // Makes wait() return; callable from any thread, before or during wait.
    void cancel();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tools
