// Child processes and network namespaces for real-kernel tests. Nothing here
// goes through a shell: every command is an argument vector.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace linkmond_test {

// Runs the command to its end; returns its exit status (-1 when it could not
// be started or was killed by a signal). Standard output and error go to
// *output when given, else to /dev/null.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

// A process that runs until stop() or the end of the scope (then SIGKILL).
// Its standard output and error go to logPath.
class DaemonProcess {
public:
    DaemonProcess(const std::vector<std::string>& argv, const std::string& logPath);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    bool running();
    // Sends the signal and waits up to the bound: the exit status, or -1
    // when it did not end in time (it is then killed) or died by a signal.
    int stop(int signal, std::chrono::milliseconds bound = std::chrono::seconds(15));
    std::string log() const;

private:
    bool reap(bool wait);
    int pid_ = -1;
    int status_ = -1;
    bool exited_ = false;
    std::string logPath_;
};

// A network namespace of the test's own, deleted with everything in it (veth
// pairs included) at the end of the scope.
class NetNamespace {
public:
    // Null, with the reason in *why, when no namespace can be made here (not
    // root, no ip tool, no namespace support).
    static std::unique_ptr<NetNamespace> create(std::string* why);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return name_; }
    // The argument vector that runs argv inside the namespace.
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
    // Runs `ip <args...>` inside the namespace; true on exit status 0. On
    // failure *output (when given) holds what ip said.
    bool ip(const std::vector<std::string>& args, std::string* output = nullptr) const;

private:
    explicit NetNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

}  // namespace linkmond_test
