// The CPU an idle linkmond uses: the daemon runs on this machine (reading its
// adapters, changing nothing) with a runtime directory of its own, and its
// CPU time (all threads) is sampled over a quiet interval after start-up.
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
#include <ctime>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// CPU time of the whole process (all threads), in seconds, at nanosecond
// resolution: /proc's clock ticks (10 ms) are too coarse for an idle daemon.
double cpuSeconds(pid_t pid) {
    clockid_t clock;
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void IdleDaemonCpu(benchmark::State& state) {
    const char* secondsText = std::getenv("LINKMOND_IDLE_SECONDS");
    const int seconds = secondsText != nullptr ? std::atoi(secondsText) : 60;
    const std::string dir = std::filesystem::temp_directory_path() / ("linkmond-idle-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/etc");
    const std::string runtimeDir = dir + "/run";
    const std::string configDir = dir + "/etc";

    std::vector<std::string> argv = {
        LINKMOND_DAEMON_PATH, "--library", LINKMOND_LIBRARY_PATH, "--runtime-dir", runtimeDir,
        "--config-dir",       configDir};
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

    double used = 0;
    for (auto _ : state) {
        // Let start-up (library load, first scans) settle before sampling.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double before = cpuSeconds(pid);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double after = cpuSeconds(pid);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (before < 0 || after < 0) {
            state.SkipWithError("cannot read the daemon's CPU clock");
            break;
        }
        used = after - before;
        state.SetIterationTime(elapsed);
        state.counters["cpu_percent_of_core"] = 100.0 * used / elapsed;
        state.counters["cpu_s_per_hour"] = used * 3600.0 / elapsed;
        state.counters["cpu_s_sampled"] = used;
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
