// Network namespaces held by a descriptor, and the one way our tests start a
// child process (no shell: every command is an argument vector).
//
// A PrivateNetns is made by a short-lived thread that unshares its network
// namespace; the namespace is then held only by an open descriptor, so it and
// every link inside it vanish when the object is destroyed, or when the
// process dies, whatever the test did. Nothing is mounted or named on the
// host. Use it with EnterNetns when this process's own calls must see the
// namespace; tests/fakes/netns.h builds on it to run other programs inside
// (with their output captured) and long-running daemons. Header-only, so that
// benchmarks can use it without the test libraries.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace linkmond_test {

// Starts argv (looked up on PATH) with in, out and err as its standard input,
// output and error (-1: /dev/null), inside the network namespace held by nsFd
// unless that is -1. The child has a process group of its own, so that a test
// runner's Ctrl-C does not race an orderly stop, and no signal blocked. Its
// pid, or -1.
inline pid_t startProcess(const std::vector<std::string>& argv, int nsFd, int in, int out, int err) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid < 0 ? -1 : pid;
    // The child of a threaded process: system calls only until exec.
    if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devNull = open("/dev/null", O_RDWR);
    dup2(in >= 0 ? in : devNull, STDIN_FILENO);
    dup2(out >= 0 ? out : devNull, STDOUT_FILENO);
    dup2(err >= 0 ? err : devNull, STDERR_FILENO);
    execvp(args[0], args.data());
    _exit(127);
}

// Waits for the child to end: its exit status, or -1 when a signal ended it.
inline int waitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PrivateNetns {
public:
    // Whether this process may make namespaces and run "ip" in them; when
    // not, *why says so.
    static bool available(std::string* why) {
        if (geteuid() != 0) {
            if (why) *why = "needs root to create network namespaces";
            return false;
        }
        try {
            PrivateNetns probe;
            if (probe.ip("link show lo\n") != 0) {
                if (why) *why = "the ip command (iproute2) does not work here";
                return false;
            }
        } catch (const std::exception& e) {
            if (why) *why = e.what();
            return false;
        }
        return true;
    }

    PrivateNetns() {
        int fd = -1;
        int err = 0;
        std::thread maker([&] {
            if (unshare(CLONE_NEWNET) != 0) {
                err = errno;
                return;
            }
            fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            if (fd < 0) err = errno;
        });
        maker.join();
        if (fd < 0) throw std::runtime_error(std::string("cannot create a network namespace: ") + std::strerror(err));
        fd_ = fd;
    }
    ~PrivateNetns() { close(fd_); }
    PrivateNetns(const PrivateNetns&) = delete;
    PrivateNetns& operator=(const PrivateNetns&) = delete;

    int fd() const { return fd_; }

    // Runs argv inside the namespace with input on its standard input and
    // its standard output discarded; its exit status, or -1.
    int run(const std::vector<std::string>& argv, const std::string& input = {}) const {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return -1;
        // Errors stay visible; listings are not wanted.
        const pid_t pid = startProcess(argv, fd_, in[0], -1, STDERR_FILENO);
        close(in[0]);
        std::size_t done = 0;
        while (pid > 0 && done < input.size()) {
            const ssize_t n = write(in[1], input.data() + done, input.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(in[1]);
        return pid > 0 ? waitForExit(pid) : -1;
    }

    // Runs "ip -batch -" inside with these lines; its exit status.
    int ip(const std::string& batch) const { return run({"ip", "-batch", "-"}, batch); }

private:
    int fd_ = -1;
};

// Moves the calling thread into a namespace for the scope.
class EnterNetns {
public:
    explicit EnterNetns(const PrivateNetns& ns) : previous_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        if (previous_ < 0 || setns(ns.fd(), CLONE_NEWNET) != 0) {
            if (previous_ >= 0) close(previous_);
            throw std::runtime_error(std::string("cannot enter the namespace: ") + std::strerror(errno));
        }
    }
    ~EnterNetns() {
        setns(previous_, CLONE_NEWNET);
        close(previous_);
    }
    EnterNetns(const EnterNetns&) = delete;
    EnterNetns& operator=(const EnterNetns&) = delete;

private:
    int previous_;
};

// A link name no other test process uses: prefix, this process, a counter;
// at most 15 characters.
inline std::string uniqueLinkName(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    std::string name = prefix + std::to_string(getpid() % 100000) + "n" + std::to_string(counter++);
    return name.substr(0, 15);
}

}  // namespace linkmond_test
