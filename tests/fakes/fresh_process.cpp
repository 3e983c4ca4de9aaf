// runSelfWithFilter on Linux: posix_spawn of /proc/self/exe.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/fresh_process.h"

extern char** environ;

namespace linkmond_test {

int runSelfWithFilter(const std::string& filter, const std::string& resultFile, const std::string& outputFile,
                      std::string* why) {
    // The path is resolved here because the child runs the same executable, whatever the current
    // directory or PATH.
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        *why = std::string("/proc/self/exe: ") + std::strerror(errno);
        return -1;
    }
    // readlink writes no terminator, so the length it returned bounds the string.
    const std::string self(buf, static_cast<std::size_t>(n));
    const std::string filterArg = "--gtest_filter=" + filter;
    // Brief: only a failure of the case shows, with its messages.
    char brief[] = "--gtest_brief=1";
    // These pointers refer to the strings above, which have to live until posix_spawn returns.
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filterArg.c_str()), brief, nullptr};
    const std::string resultVar = std::string(kFreshResultVariable) + "=" + resultFile;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // An inherited value is dropped: when this process is itself such a child, getenv could
        // otherwise find the old result file first.
        if (std::strncmp(*e, kFreshResultVariable, std::strlen(kFreshResultVariable)) != 0) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(resultVar.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // After the open, so that stderr shares stdout's file and offset and neither stream overwrites
    // the other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error rather than setting errno.
    if (err != 0) {
        *why = self + ": " + std::strerror(err);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal handled during the wait is no failure; wait again.
        if (errno != EINTR) {
            *why = std::string("waitpid: ") + std::strerror(errno);
            return -1;
        }
    }
    // A death by signal becomes 128 plus its number, as in shells: SIGABRT (6) gives 134, never 0
    // or -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace linkmond_test
