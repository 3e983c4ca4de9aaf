// The CPU an idle linkmond uses: the daemon runs on this machine (reading its
// adapters, changing nothing) with a runtime directory of its own, and its
// user+system time is sampled from /proc over a quiet interval after start-up.
// The figure is extrapolated to an hour; the target is at most 0.1 % of one
// core, i.e. 3.6 CPU-seconds per hour.
//
// LINKMOND_IDLE_SECONDS sets the interval (default 60).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// utime + stime of the process, in clock ticks.
long long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name may hold spaces; the fields we want follow its ')'.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

void IdleDaemonCpu(benchmark::State& state) {
    const char* secondsText = std::getenv("LINKMOND_IDLE_SECONDS");
    const int seconds = secondsText != nullptr ? std::atoi(secondsText) : 60;
    const std::string dir = std::filesystem::temp_directory_path() / ("linkmond-idle-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/etc");
    const std::string runtimeDir = dir + "/run";
    const std::string configDir = dir + "/etc";

    std::vector<std::string> argv = {LINKMOND_DAEMON_PATH, "--library", LINKMOND_LIBRARY_PATH, "--runtime-dir",
                                      runtimeDir, "--config-dir", configDir};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir + "/linkmond.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        state.SkipWithError("cannot start linkmond");
        return;
    }

    double cpuSeconds = 0;
    for (auto _ : state) {
        // Let start-up (library load, first scans) settle before sampling.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const long long before = cpuTicks(pid);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const long long after = cpuTicks(pid);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpuSeconds = static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
        state.SetIterationTime(elapsed);
        state.counters["cpu_percent_of_core"] = 100.0 * cpuSeconds / elapsed;
        state.counters["cpu_s_per_hour"] = cpuSeconds * 3600.0 / elapsed;
        state.counters["cpu_s_sampled"] = cpuSeconds;
    }

    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("linkmond did not stop cleanly");
    std::filesystem::remove_all(dir);
}

BENCHMARK(IdleDaemonCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
