// Thread groups between two processes on Windows (or Wine).
//
// Post to receive: one post to a group whose only member is in another
// process, timed from just before the post to the member's callback (both
// stamps from QueryPerformanceCounter, which the two processes share). The
// member echoes the measured latency back through a second group, which also
// paces the loop. Reported: p50, p99 and the largest, in microseconds, and
// the poster's own cost of each post.
//
// Google Benchmark has no Windows build among Debian's packages, so this
// program times itself. The member side is this same program with
// --member-echo.
//
//   bench_groups.exe [--posts N]
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/thread.h"
#include "host/thread_group.h"

namespace {

std::int64_t nowTicks() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

double ticksToMicros(std::int64_t ticks) {
    static const double perMicro = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart) / 1e6;
    }();
    return static_cast<double>(ticks) / perMicro;
}

constexpr std::uint32_t kPing = 1;
constexpr std::uint32_t kStop = 2;

int memberEcho() {
    chThreadGroupSnap pong;
    chThreadGroupMember ping;
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    if (!ping.JoinThreadGroup("benchPing", [&](const msgObject& msg) {
            if (msg.message == kStop) {
                std::lock_guard<std::mutex> lock(m);
                stop = true;
                cv.notify_all();
                return;
            }
            const std::int64_t sent = static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(msg.lParam)) << 32) | msg.wParam);
            const std::int64_t latency = std::min<std::int64_t>(nowTicks() - sent, 0x7FFFFFFF);
            if (pong.IsThreadGroupAlive() == 0) pong.OpenThreadGroup("benchPong");
            pong.PostGroupMessage(kPing, static_cast<std::uint32_t>(latency), 0);
        })) {
        return 1;
    }
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::minutes(5), [&] { return stop; });
    return 0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--member-echo") == 0) return memberEcho();
    long posts = 2000;
    if (argc > 2 && std::strcmp(argv[1], "--posts") == 0) posts = std::strtol(argv[2], nullptr, 10);

    // A scope of our own, inherited by the member.
    const std::string scope = "bench-groups-" + std::to_string(GetCurrentProcessId());
    SetEnvironmentVariableA("LINKMOND_RUNTIME_DIR", scope.c_str());
    _putenv_s("LINKMOND_RUNTIME_DIR", scope.c_str());

    std::mutex m;
    std::condition_variable cv;
    std::vector<double> latencies;  // guarded by m
    chThreadGroupMember pong;
    if (!pong.JoinThreadGroup("benchPong", [&](const msgObject& msg) {
            std::lock_guard<std::mutex> lock(m);
            latencies.push_back(ticksToMicros(msg.wParam));
            cv.notify_all();
        })) {
        std::fprintf(stderr, "cannot join benchPong\n");
        return 1;
    }

    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string command = std::string("\"") + self + "\" --member-echo";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "cannot start the member: error %lu\n", GetLastError());
        return 1;
    }
    CloseHandle(pi.hThread);

    chThreadGroupSnap ping;
    for (int i = 0; i < 5000 && ping.OpenThreadGroup("benchPing") != 1; ++i) Sleep(2);
    std::vector<double> postCost;
    long timedOut = 0;
    for (long i = 0; i < posts + 100; ++i) {
        std::size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(m);
            before = latencies.size();
        }
        const std::int64_t start = nowTicks();
        ping.PostGroupMessage(kPing, static_cast<std::uint32_t>(start), static_cast<std::int32_t>(start >> 32));
        const std::int64_t posted = nowTicks();
        if (i >= 100) postCost.push_back(ticksToMicros(posted - start));  // the first 100 warm up
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return latencies.size() > before; })) ++timedOut;
    }
    ping.PostGroupMessage(kStop, 0, 0);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);

    std::vector<double> measured;
    {
        std::lock_guard<std::mutex> lock(m);
        if (latencies.size() > 100) measured.assign(latencies.begin() + 100, latencies.end());
    }
    std::printf("post->receive between two processes, %zu posts: p50 %.1f us, p99 %.1f us, max %.1f us\n",
                measured.size(), percentile(measured, 0.5), percentile(measured, 0.99), percentile(measured, 1.0));
    std::printf("poster's cost of one post: p50 %.1f us, p99 %.1f us, max %.1f us\n", percentile(postCost, 0.5),
                percentile(postCost, 0.99), percentile(postCost, 1.0));
    if (timedOut > 0) std::printf("%ld post(s) got no echo within 2 s\n", timedOut);
    return 0;
}
