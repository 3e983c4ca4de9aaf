// Thread groups between two processes.
//
// BM_PostToReceive: one post to a group whose only member is in another
// process, timed from just before the post to the member's callback (both
// stamps on CLOCK_MONOTONIC, which the two processes share). The member
// echoes the measured latency back through a second group, which also paces
// the loop. Reported as manual time (mean) plus p50_us and p99_us.
//
// BM_PostCost/<members>: the poster's cost of one PostGroupMessage to a group
// of 1, 10 or 100 members in another process (its one receiver thread drains
// them all). "reached" is the mean number of members a post was queued to: a
// figure below the member count means the receiver fell behind and the rest
// were counted as lost.
//
// BM_Burst: bursts of 10,000 back-to-back posts to one member in another
// process whose callback costs about 10 us, twice a post's cost, so that it
// keeps up on average (the poster pauses 150 ms between bursts) but not
// within a burst.
// "reached" is the share of each burst that was queued to the member,
// "lost_per_burst" what its full queue refused, and "received" the share the
// member really got (counted in the member and reported back at the end).
//
// The member side runs as this same program with --member-echo, --members
// or --burst-member.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/thread.h"
#include "host/thread_group.h"

extern char** environ;

namespace {

std::int64_t monoNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// --- member side ---------------------------------------------------------------

int memberEcho() {
    chThreadGroupSnap pong;
    chThreadGroupMember ping;
    if (!ping.JoinThreadGroup("benchPing", [&pong](const msgObject& m) {
            const std::int64_t sent =
                (static_cast<std::int64_t>(static_cast<std::uint32_t>(m.lParam)) << 32) | m.wParam;
            const std::int64_t latency = monoNs() - sent;
            if (pong.IsThreadGroupAlive() == 0) pong.OpenThreadGroup("benchPong");
            pong.PostGroupMessage(1, static_cast<std::uint32_t>(std::min<std::int64_t>(latency, 0xFFFFFFFF)), 0);
        })) {
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {}
    return 0;
}

int members(int count) {
    std::vector<std::unique_ptr<chThreadGroupMember>> all;
    for (int i = 0; i < count; ++i) {
        all.push_back(std::make_unique<chThreadGroupMember>());
        if (!all.back()->JoinThreadGroup("benchCost", [](const msgObject&) {})) return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {}
    return 0;
}

int burstMember() {
    std::atomic<std::uint64_t> got{0};
    chThreadGroupMember member;
    if (!member.JoinThreadGroup("benchBurst", [&got](const msgObject&) {
            const std::int64_t until = monoNs() + 10000;
            while (monoNs() < until) {}
            got.fetch_add(1, std::memory_order_relaxed);
        })) {
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
        // Each byte asks how many arrived so far.
        std::printf("%llu\n", static_cast<unsigned long long>(got.load()));
        std::fflush(stdout);
    }
    return 0;
}

// --- poster side ---------------------------------------------------------------

// The member process: this program in member mode, stdin held open until
// the end, "ready" read from its stdout.
class MemberProcess {
public:
    explicit MemberProcess(const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<char*> argv{self.data()};
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        char buf[16] = {};
        ready_ = pid_ > 0 && read(out[0], buf, 6) == 6 && std::strncmp(buf, "ready\n", 6) == 0;
        reply_ = out[0];
    }
    ~MemberProcess() {
        if (stdin_ >= 0) close(stdin_);
        if (reply_ >= 0) close(reply_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    // Writes one byte and reads one line back (for --burst-member).
    std::string ask() {
        if (write(stdin_, "?", 1) != 1) return {};
        std::string line;
        char c;
        while (read(reply_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int reply_ = -1;
    bool ready_ = false;
};

struct RuntimeDir {
    RuntimeDir() {
        char templ[] = "/tmp/linkmond-bench-XXXXXX";
        path = mkdtemp(templ);
        setenv("LINKMOND_RUNTIME_DIR", (path + "/run").c_str(), 1);
    }
    ~RuntimeDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

void BM_PostToReceive(benchmark::State& state) {
    RuntimeDir dir;
    std::mutex mu;
    std::condition_variable cv;
    std::int64_t echoed = -1;  // guarded by mu
    chThreadGroupMember pong;
    pong.JoinThreadGroup("benchPong", [&](const msgObject& m) {
        std::lock_guard<std::mutex> lock(mu);
        echoed = m.wParam;
        cv.notify_one();
    });
    MemberProcess member({"--member-echo"});
    if (!member.ready()) {
        state.SkipWithError("member process did not start");
        return;
    }
    chThreadGroupSnap ping;
    ping.OpenThreadGroup("benchPing");

    std::vector<double> latenciesUs;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(mu);
            echoed = -1;
        }
        const std::int64_t now = monoNs();
        ping.PostGroupMessage(1, static_cast<std::uint32_t>(now), static_cast<std::int32_t>(now >> 32));
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return echoed >= 0; })) {
            state.SkipWithError("no echo within 5 s");
            return;
        }
        latenciesUs.push_back(static_cast<double>(echoed) / 1000.0);
        state.SetIterationTime(static_cast<double>(echoed) / 1e9);
    }
    std::sort(latenciesUs.begin(), latenciesUs.end());
    if (!latenciesUs.empty()) {
        state.counters["p50_us"] = latenciesUs[latenciesUs.size() / 2];
        state.counters["p99_us"] = latenciesUs[std::min(latenciesUs.size() - 1, latenciesUs.size() * 99 / 100)];
    }
}
BENCHMARK(BM_PostToReceive)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_PostCost(benchmark::State& state) {
    RuntimeDir dir;
    const int count = static_cast<int>(state.range(0));
    MemberProcess member({"--members", std::to_string(count)});
    if (!member.ready()) {
        state.SkipWithError("member process did not start");
        return;
    }
    chThreadGroupSnap snap;
    snap.OpenThreadGroup("benchCost");
    snap.PostGroupMessage(0, 0, 0);  // connects to every member once
    std::int64_t reached = 0;
    for (auto _ : state) {
        reached += snap.PostGroupMessage(1, 2, 3);
    }
    state.counters["reached"] = benchmark::Counter(static_cast<double>(reached), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PostCost)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_Burst(benchmark::State& state) {
    RuntimeDir dir;
    MemberProcess member({"--burst-member"});
    if (!member.ready()) {
        state.SkipWithError("member process did not start");
        return;
    }
    chThreadGroupSnap snap;
    snap.OpenThreadGroup("benchBurst");
    constexpr int kBurst = 10000;
    std::int64_t reached = 0;
    std::int64_t bursts = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) reached += snap.PostGroupMessage(1, static_cast<std::uint32_t>(i), 0);
        ++bursts;
        state.PauseTiming();
        // Time to catch up: 10,000 callbacks of 10 us, with room to spare.
        timespec pause{0, 150'000'000};
        nanosleep(&pause, nullptr);
        state.ResumeTiming();
    }
    // Whatever is still on its way arrives within a few seconds.
    std::uint64_t received = 0;
    for (int i = 0; i < 500; ++i) {
        received = std::strtoull(member.ask().c_str(), nullptr, 10);
        if (received >= static_cast<std::uint64_t>(reached)) break;
        timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
    const double posted = static_cast<double>(bursts) * kBurst;
    state.counters["reached"] = static_cast<double>(reached) / posted;
    state.counters["lost_per_burst"] = (posted - static_cast<double>(reached)) / static_cast<double>(bursts);
    state.counters["received"] = static_cast<double>(received) / posted;
}
BENCHMARK(BM_Burst)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--member-echo") == 0) return memberEcho();
    if (argc == 3 && std::strcmp(argv[1], "--members") == 0) return members(std::atoi(argv[2]));
    if (argc == 2 && std::strcmp(argv[1], "--burst-member") == 0) return burstMember();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
