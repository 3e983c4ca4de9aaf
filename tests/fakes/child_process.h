// Forked child processes for tests that need a process of their own: a fresh
// shared-record pointer, their own once-per-process log lines, or a process
// that is killed half-way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace linkmond_test {

// Forks and runs body in the child. The child exits 0 when body returns
// without a gtest failure, 1 otherwise; failures print in the child's output.
class Child {
public:
    explicit Child(const std::function<void()>& body);
    ~Child();  // kills and reaps a child that is still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit code, or 128 + signal number when a signal ended the child.
    int wait();
    void kill(int signal);

private:
    pid_t pid_ = -1;
};

inline int runInChild(const std::function<void()>& body) { return Child(body).wait(); }

// A pipe for small values between parent and children.
class Pipe {
public:
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void send(std::uint64_t value);
    // False on end of file (every writer closed) or after timeoutMs.
    bool receive(std::uint64_t* value, int timeoutMs = 10000);
    void closeWrite();
    void closeRead();
    // Blocks until every writer has closed: a start line for many children.
    void waitForClose();

private:
    int fds_[2] = {-1, -1};
};

}  // namespace linkmond_test
