// The cost of the status queries, through the exported functions as a host
// calls them, next to one read of the monotonic clock in the same run.
// Target: a query costs at most a twentieth of the clock read.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "api/linkmond.h"

namespace {

void BM_clock_gettime_MONOTONIC(benchmark::State& state) {
    timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_clock_gettime_MONOTONIC);

// The floor of any export: a call into the library that returns a constant.
void BM_export_call_floor_getServiceName(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(getServiceName());
}
BENCHMARK(BM_export_call_floor_getServiceName);

void BM_netGetLocalIP_ipv4(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(netGetLocalIP_ipv4());
}
BENCHMARK(BM_netGetLocalIP_ipv4);

void BM_netGetLocalIP_ipv6(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(netGetLocalIP_ipv6());
}
BENCHMARK(BM_netGetLocalIP_ipv6);

void BM_netGetMACText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(netGetMACText(':'));
}
BENCHMARK(BM_netGetMACText);

}  // namespace

int main(int argc, char** argv) {
    // A runtime directory of the benchmark's own, so that no running service
    // or other process is touched.
    char templ[] = "/tmp/linkmond-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return 1;
    const std::string dir = std::string(templ) + "/run";
    setenv("LINKMOND_RUNTIME_DIR", dir.c_str(), 1);
    if (netGetWanSta_ipv4() != 2) return 1;  // creates the record

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(templ, ec);
    return 0;
}
