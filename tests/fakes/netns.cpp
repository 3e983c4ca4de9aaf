/*
 * Runs programs for tests, optionally inside a network namespace, and collects how they ended. A
 * one-shot command has its output drained from a pipe and is then waited for, while a daemon
 * writes to a log file and is polled. Both start through startProcess, which gets the namespace's
 * descriptor or -1. A child can be reaped only once, so the daemon's methods share a record of its
 * exit and consult it before they signal or wait.
 */
#include "tests/fakes/netns.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace linkmond_test {

namespace {

int namespaceFd(const PrivateNetns* inside) { return inside != nullptr ? inside->fd() : -1; }

}  // namespace

int runCommand(const std::vector<std::string>& argv, std::string* output, const PrivateNetns* inside) {
    int fds[2] = {-1, -1};
    // Without an output string both ends stay -1, which startProcess turns into /dev/null.
    // Close-on-exec keeps the pipe's own descriptors out of the program; its dup2 copies stay
    // open.
    if (output != nullptr && pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = startProcess(argv, namespaceFd(inside), -1, fds[1], fds[1]);
    if (output != nullptr) {
        // The parent's write end must go before the loop, or read would never report the end of
        // output.
        close(fds[1]);
        output->clear();
        char buf[4096];
        ssize_t n;
        // Draining comes before waiting: a child with more output than the pipe holds would block
        // in write and never exit.
        while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) output->append(buf, static_cast<std::size_t>(n));
        }
        close(fds[0]);
    }
    return pid > 0 ? waitForExit(pid) : -1;
}

DaemonProcess::DaemonProcess(const std::vector<std::string>& argv, const std::string& logPath,
                             const PrivateNetns* inside)
    : logPath_(logPath) {
    const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = startProcess(argv, namespaceFd(inside), -1, fd, fd);
    if (fd >= 0) close(fd);
}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        reap(true);
    }
}

// True means there is nothing left to wait for, which includes a process that never started. Once
// exited_ is set the pid is not used again, since the kernel may give it to another process.
bool DaemonProcess::reap(bool wait) {
    if (exited_ || pid_ <= 0) return true;
    int status = 0;
    const int rc = waitpid(pid_, &status, wait ? 0 : WNOHANG);
    if (rc == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return exited_;
}

bool DaemonProcess::running() { return pid_ > 0 && !reap(false); }

void DaemonProcess::signal(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
}

int DaemonProcess::stop(int signal, std::chrono::milliseconds bound) {
    if (pid_ <= 0) return -1;
    if (!exited_) kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Tests for the exit before each 20 ms sleep, so a process that has already ended gives its
    // status without delay.
    while (!reap(false) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited_) {
        kill(pid_, SIGKILL);
        reap(true);
        return -1;
    }
    return status_;
}

std::string DaemonProcess::log() const {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::unique_ptr<NetNamespace> NetNamespace::create(std::string* why) {
    if (geteuid() != 0) {
        *why = "network namespaces need root";
        return nullptr;
    }
    std::unique_ptr<NetNamespace> ns;
    try {
        // The constructor is private, so std::make_unique could not call it. The PrivateNetns
        // member throws when no namespace can be made.
        ns.reset(new NetNamespace);
    } catch (const std::exception& e) {
        *why = e.what();
        return nullptr;
    }
    std::string output;
    // A new namespace starts with its loopback down. This first command also shows whether ip can
    // run at all.
    if (!ns->ip({"link", "set", "lo", "up"}, &output)) {
        *why = "cannot run ip inside the namespace: " + output;
        return nullptr;
    }
    return ns;
}

bool NetNamespace::ip(const std::vector<std::string>& args, std::string* output) const {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, output, &ns_) == 0;
}

}  // namespace linkmond_test
