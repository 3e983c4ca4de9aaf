#include "tests/fakes/netns.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace linkmond_test {

namespace {

// Spawns argv with stdout and stderr on fd (or /dev/null for -1).
int spawn(const std::vector<std::string>& argv, int fd) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A child of its own process group, so that a test runner's Ctrl-C does
    // not race our own orderly stop.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

int runCommand(const std::vector<std::string>& argv, std::string* output) {
    int fds[2] = {-1, -1};
    if (output != nullptr && pipe2(fds, O_CLOEXEC) != 0) return -1;
    const int pid = spawn(argv, output != nullptr ? fds[1] : -1);
    if (output != nullptr) {
        close(fds[1]);
        output->clear();
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) output->append(buf, static_cast<std::size_t>(n));
        }
        close(fds[0]);
    }
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return exitStatus(status);
}

DaemonProcess::DaemonProcess(const std::vector<std::string>& argv, const std::string& logPath) : logPath_(logPath) {
    const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = spawn(argv, fd);
    if (fd >= 0) close(fd);
}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        reap(true);
    }
}

bool DaemonProcess::reap(bool wait) {
    if (exited_ || pid_ <= 0) return true;
    int status = 0;
    const int rc = waitpid(pid_, &status, wait ? 0 : WNOHANG);
    if (rc == pid_) {
        exited_ = true;
        status_ = exitStatus(status);
    }
    return exited_;
}

bool DaemonProcess::running() { return pid_ > 0 && !reap(false); }

int DaemonProcess::stop(int signal, std::chrono::milliseconds bound) {
    if (pid_ <= 0) return -1;
    if (!exited_) kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + bound;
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
    static std::atomic<int> counter{0};
    // Unique to the process and the test; short enough for interface and
    // namespace name limits.
    std::string name = "lmt" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::string output;
    if (runCommand({"ip", "netns", "add", name}, &output) != 0) {
        *why = "ip netns add " + name + " failed: " + output;
        return nullptr;
    }
    auto ns = std::unique_ptr<NetNamespace>(new NetNamespace(name));
    if (!ns->ip({"link", "set", "lo", "up"}, &output)) {
        *why = "cannot run inside namespace " + name + ": " + output;
        return nullptr;  // the destructor deletes it
    }
    return ns;
}

NetNamespace::~NetNamespace() { runCommand({"ip", "netns", "del", name_}); }

std::vector<std::string> NetNamespace::wrap(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

bool NetNamespace::ip(const std::vector<std::string>& args, std::string* output) const {
    std::vector<std::string> argv = {"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, output) == 0;
}

}  // namespace linkmond_test
