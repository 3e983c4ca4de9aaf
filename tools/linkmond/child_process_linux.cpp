/*
 * Runs another program with its stdin and stdout on pipes and follows it to its end. start() makes
 * the pipes, spawns the child and keeps the parent's ends in Impl; readLine() collects the output
 * into lines. Every way of learning that the child ended goes through Impl::reap, which takes the
 * exit status from the kernel once and remembers it. end() builds on the rest: it closes stdin,
 * waits, and kills only when the grace has run out. runInstead uses none of this and replaces the
 * process itself.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tools/linkmond/child_process.h"

extern char** environ;

namespace {

// The pointers borrow the strings of args, which must stay alive and unchanged while the result is
// in use. The null at the end is what exec and posix_spawn stop at.
std::vector<char*> argvOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = sigdescr_np(WTERMSIG(status));
        return "killed by signal " + std::to_string(WTERMSIG(status)) +
               (name != nullptr ? std::string(" (") + name + ")" : "");
    }
    return "status " + std::to_string(status);
}

// This process's environment but the service manager's variables: the
// manager hears from the daemon alone, and a child that reported there
// would be refused (NotifyAccess=main) or, worse, taken for the daemon.
std::vector<std::string> childEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool managers = false;
        // rfind from position 0 matches only at the start, and the equals sign in each name keeps
        // a longer variable such as NOTIFY_SOCKET_DIR from matching.
        for (const char* name : {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID=", "LINKMOND_NOTIFY="})
            managers = managers || entry.rfind(name, 0) == 0;
        if (!managers) env.push_back(entry);
    }
    return env;
}

}  // namespace

std::string programBesideThisOne(const std::string& name) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the bare name is returned, without a folder.
    return ec ? name : (self.parent_path() / name).string();
}

int runInstead(const std::string& program, const std::vector<std::string>& args, std::string* why) {
    std::vector<char*> argv = argvOf(args);
    // The new program gets this process's environment whole, unlike a child of start(), which goes
    // through childEnvironment.
    execv(program.c_str(), argv.data());
    *why = "cannot run " + program + ": " + std::strerror(errno);
    return 1;
}

struct ChildProcess::Impl {
    pid_t pid = -1;
    int in = -1;     // the child's stdin, our end
    int out = -1;    // the child's stdout, our end
    int pidfd = -1;  // readable once it ended; -1 on a kernel without them
    bool reaped = false;
    std::string how;       // once reaped
    std::string buffered;  // read from out, not yet a whole line

    bool reap(bool block) {
        // A status can be collected only once, and after that the kernel may give the pid to
        // another process; so the pid is not asked about again.
        if (reaped) return true;
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid, &status, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        // waitpid returns 0 for a child that still runs (WNOHANG) and -1 on failure; neither
        // counts as reaped.
        if (r != pid) return false;
        reaped = true;
        how = describe(status);
        return true;
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                                  std::string* why) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        *why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return nullptr;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        *why = std::string("cannot make a pipe: ") + std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the copies 0 and 1 without the close-on-exec flag that the pipe's own
    // descriptors carry, so these two survive the exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Nothing else of ours reaches it: the groups' sockets, the record.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group: a terminal's Ctrl-C is for the daemon, which
    // then ends the child itself. The stop signals the daemon blocks for its
    // own wait are given back to the child.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal that is ignored stays ignored across exec, so these are put back to their default
    // action.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    // Each attribute set above takes effect only through its flag here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv = argvOf(args);
    const std::vector<std::string> envText = childEnvironment();
    // Points into envText, which therefore has to live until the spawn is done.
    std::vector<char*> env = argvOf(envText);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child has its own copies by now. If the parent kept the write end of stdout, readLine()
    // would never see the end of the output.
    close(in[0]);
    close(out[1]);
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
    if (rc != 0) {
        *why = "cannot run " + program + ": " + std::strerror(rc);
        close(in[1]);
        close(out[0]);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    impl->in = in[1];
    impl->out = out[0];
    // Gives -1 where the call fails, and waitFor() then looks at intervals instead. The child is
    // not reaped yet, so the pid is still its own.
    impl->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::~ChildProcess() {
    // May hold the caller for up to five seconds before the child is killed.
    if (!impl_->reaped) end(std::chrono::seconds(5));
    if (impl_->in >= 0) close(impl_->in);
    if (impl_->out >= 0) close(impl_->out);
    if (impl_->pidfd >= 0) close(impl_->pidfd);
}

unsigned long ChildProcess::pid() const { return static_cast<unsigned long>(impl_->pid); }

bool ChildProcess::readLine(std::string* line, std::chrono::milliseconds timeout, bool* timedOut) {
    *timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Looked at before the clock, so a line that is already buffered comes back even with a
        // timeout of 0.
        if (const std::size_t nl = impl_->buffered.find('\n'); nl != std::string::npos) {
            *line = impl_->buffered.substr(0, nl);
            impl_->buffered.erase(0, nl + 1);
            return true;
        }
        if (impl_->out < 0) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            *timedOut = true;
            return false;
        }
        pollfd p{impl_->out, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Goes round again so that the check of the time left is the one place that reports a
        // timeout.
        if (ready == 0) continue;
        char buffer[256];
        // Takes what is there, be it part of a line or several: "started\nab" gives the line
        // "started" and leaves "ab" in buffered for the next call.
        const ssize_t n = read(impl_->out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of output or a read error: closing the pipe here makes later calls return false at
        // once, after any whole lines still buffered.
        if (n <= 0) {
            close(impl_->out);
            impl_->out = -1;
            return false;
        }
        impl_->buffered.append(buffer, static_cast<std::size_t>(n));
    }
}

bool ChildProcess::waitFor(std::chrono::milliseconds timeout, std::string* how) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The first look comes before the time check, so a timeout of 0 still notices a child that has
    // ended.
    while (!impl_->reap(false)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (impl_->pidfd >= 0) {
            pollfd p{impl_->pidfd, POLLIN, 0};
            // The result is not needed: ready, timed out or interrupted, the loop asks reap()
            // again.
            poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    *how = impl_->how;
    return true;
}

void ChildProcess::closeStdin() {
    if (impl_->in >= 0) close(impl_->in);
    // Makes a second call harmless, and keeps the destructor from closing a number that may since
    // belong to another file.
    impl_->in = -1;
}

void ChildProcess::kill() {
    // After reaping, the pid may name some other process, so no signal is sent.
    if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

std::string ChildProcess::end(std::chrono::milliseconds grace) {
    closeStdin();
    std::string how;
    if (waitFor(grace, &how)) return how;
    kill();
    // SIGKILL cannot be caught, so this waits without a limit. A child that ended by itself just
    // before the kill still reports its own status.
    impl_->reap(true);
    return impl_->how;
}
