// Other programs for real-kernel tests: commands run to their end, daemons
// that run until stopped, either of them inside a network namespace of the
// test's own. Nothing here goes through a shell: every command is an argument
// vector.
//
// The namespace itself is a PrivateNetns (tests/fakes/private_netns.h): held
// by a descriptor, never named on the host, gone with the test process. Use
// NetNamespace when other programs run inside and their output should explain
// a failure; use PrivateNetns with EnterNetns directly when this process's own
// calls must see the namespace, or where the test libraries are not linked
// (benchmarks).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/private_netns.h"

namespace linkmond_test {

// Runs the command to its end, inside the namespace when given; returns its
// exit status (-1 when it could not be started or was killed by a signal).
// Standard output and error go to *output when given, else to /dev/null.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               const PrivateNetns* inside = nullptr);

// A process that runs until stop() or the end of the scope (then SIGKILL),
// inside the namespace when given. Its standard output and error go to
// logPath.
class DaemonProcess {
public:
    DaemonProcess(const std::vector<std::string>& argv, const std::string& logPath,
                  const PrivateNetns* inside = nullptr);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    bool running();
    int pid() const { return pid_; }
    // Sends the signal and returns at once.
    void signal(int sig);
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

// A network namespace of the test's own with its loopback up, gone with
// everything in it (veth pairs included) at the end of the scope.
class NetNamespace {
public:
    // Null, with the reason in *why, when no namespace can be made here (not
    // root, no ip tool, no namespace support).
    static std::unique_ptr<NetNamespace> create(std::string* why);
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // For runCommand and DaemonProcess.
    const PrivateNetns& netns() const { return ns_; }
    // Runs `ip <args...>` inside the namespace; true on exit status 0. On
    // failure *output (when given) holds what ip said.
    bool ip(const std::vector<std::string>& args, std::string* output = nullptr) const;

private:
    NetNamespace() = default;
    PrivateNetns ns_;
};

}  // namespace linkmond_test
