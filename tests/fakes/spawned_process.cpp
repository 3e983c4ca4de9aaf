/*
 * Starts a program with pipes on its stdin and stdout and lets a test talk to it line by line.
 * Output is read in blocks and kept in a buffer, from which lines are cut. The exit status is
 * collected once, by whichever wait sees the end first, and stored for later calls. Signalling and
 * the destructor check that record, so a reaped pid is not signalled.
 */
#include "tests/fakes/spawned_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace linkmond_test {

std::string helperPath(const std::string& name) { return std::string(LINKMOND_TEST_HELPER_DIR) + "/" + name; }

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv) {
    int inPipe[2];
    int outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0) return;
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        close(inPipe[0]);
        close(inPipe[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made by dup2 lose close-on-exec, so the child keeps descriptors 0 and 1 while the
    // original pipe ends close at exec. Its stderr is inherited.
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A process group of its own: tests stop some of these programs, and a
    // stopped process in the test runner's group would be sent SIGHUP by the
    // kernel should that group become orphaned meanwhile (its runner started
    // in the background by a shell that has since ended). Its own group
    // stays tied to this process, which is in another group of the session.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    // posix_spawn does not search PATH. On failure pid_ stays -1, which is what started() reports.
    if (posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ) == 0) pid_ = pid;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop the child's ends: with the write end still open here, readLine would
    // not see the end of output.
    close(inPipe[0]);
    close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
}

SpawnedProcess::~SpawnedProcess() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        kill(pid_, SIGCONT);
        wait();
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
}

// Bytes after the newline stay buffered for the next call. If one read brings "a\nb\nc", two calls
// return "a" and "b", and "c" waits for its newline; a last line without one is not returned.
bool SpawnedProcess::readLine(std::string* line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The buffer is searched before the deadline is checked, so a complete line already held
        // is returned even with a timeout of 0.
        const auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            *line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (out_ < 0 || left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

void SpawnedProcess::writeStdin(const std::string& text) {
    if (in_ >= 0) (void)!write(in_, text.data(), text.size());
}

void SpawnedProcess::closeStdin() {
    if (in_ >= 0) close(in_);
    // Resetting to -1 keeps the destructor from closing a descriptor number that may have been
    // reused.
    in_ = -1;
}

void SpawnedProcess::signal(int sig) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int SpawnedProcess::wait() {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
        reaped_ = true;
        // A process ended by SIGKILL (9) gives 137, which is 128 + 9.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
}

// On a timeout the child is neither killed nor reaped, so a later wait() can still collect it. The
// deadline is checked after waitpid, so even a timeout of 0 looks once.
int SpawnedProcess::waitFor(int timeoutMs) {
    if (pid_ <= 0) return -1;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!reaped_) {
        int st = 0;
        const pid_t got = waitpid(pid_, &st, WNOHANG);
        if (got == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        } else if (got < 0 && errno != EINTR) {
            return -1;
        } else if (std::chrono::steady_clock::now() >= giveUp) {
            return -1;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return status_;
}

}  // namespace linkmond_test
