/*
 * Wraps fork and pipe for tests: a Child runs its body and leaves through _exit while the parent
 * reaps it, and a Pipe carries eight-byte values or serves as a start signal by its end of file.
 */
#include "tests/fakes/child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace linkmond_test {

Child::Child(const std::function<void()>& body) {
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        body();
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the parent, hence
        // the explicit flush before it.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int Child::wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // Marks the child as reaped, so that kill() and the destructor leave a possibly reused pid
    // alone.
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void Child::kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

Pipe::Pipe() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
}

Pipe::~Pipe() {
    closeRead();
    closeWrite();
}

void Pipe::send(std::uint64_t value) {
    if (write(fds_[1], &value, sizeof value) != static_cast<ssize_t>(sizeof value)) std::perror("Pipe::send");
}

bool Pipe::receive(std::uint64_t* value, int timeoutMs) {
    pollfd p{fds_[0], POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    return read(fds_[0], value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
}

void Pipe::closeWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
}

void Pipe::closeRead() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
}

void Pipe::waitForClose() {
    // This process's own write end counts as a writer and would keep the read below from ending.
    closeWrite();
    char c;
    while (read(fds_[0], &c, 1) > 0) {}
}

}  // namespace linkmond_test
