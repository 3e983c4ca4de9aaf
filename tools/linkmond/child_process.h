// A program the daemon runs as a child of its own (the field keeper): its
// stdin and stdout are pipes to the daemon, its stderr is the daemon's, so
// that its log lines go wherever the daemon's go.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// The file of a program that is installed (and built) beside this one:
// name, with ".exe" on Windows, in this program's folder.
std::string programBesideThisOne(const std::string& name);

// Runs program with args in this process's place and returns its exit
// status: on Linux by exec (so it returns only when that fails: 1, with the
// reason in *why), on Windows as a child that shares the console.
int runInstead(const std::string& program, const std::vector<std::string>& args, std::string* why);

class ChildProcess {
public:
    // Starts program with args (argv[0] is program). Null with why when it
    // cannot be started. The child runs in a process group of its own, so
    // that a Ctrl-C meant for the daemon does not reach it: the daemon ends
    // it itself.
    static std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& args,
                                               std::string* why);
    // A child that still runs is ended as end() does.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    unsigned long pid() const;

    // One line of its stdout, without the line end, within timeout. False
    // at the end of its output (it closed it or ended) or when no whole line
    // came in time (*timedOut then says so).
    bool readLine(std::string* line, std::chrono::milliseconds timeout, bool* timedOut);

    // Whether it ended within timeout; *how then says how ("exit status 1",
    // "killed by signal 9").
    bool waitFor(std::chrono::milliseconds timeout, std::string* how);

    // Closes its stdin: the keeper's word to stop.
    void closeStdin();
    // Kills it at once (SIGKILL, TerminateProcess); waitFor then reaps it.
    void kill();

    // closeStdin, up to grace for it to end, else kill. How it ended.
    std::string end(std::chrono::milliseconds grace);

    struct Impl;

private:
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
