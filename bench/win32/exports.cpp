// One status query against a call of an export that returns a constant, both
// through linkmond.dll's import table, in the same run, as a host program
// under Windows (or Wine) makes them.
//
// Google Benchmark has no Windows build among Debian's packages, so this
// program times the loops itself: each case runs in batches until a batch
// takes at least 50 ms, then times five such batches and reports the
// fastest and the median per-call time.
//
//   bench_exports.exe [--repetitions N]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/linkmond.h"

namespace {

double nowSeconds() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / frequency;
}

// Keeps each result alive, so no call can be dropped.
volatile std::uintptr_t sink;

template <class Call>
double batchSeconds(Call call, long iterations) {
    const double start = nowSeconds();
    for (long i = 0; i < iterations; ++i) sink = sink + call();
    return nowSeconds() - start;
}

template <class Call>
void run(const char* name, Call call, int repetitions) {
    long iterations = 1000;
    while (batchSeconds(call, iterations) < 0.05 && iterations < (1L << 30)) iterations *= 2;
    std::vector<double> perCall;
    for (int r = 0; r < repetitions; ++r) perCall.push_back(batchSeconds(call, iterations) * 1e9 / iterations);
    std::sort(perCall.begin(), perCall.end());
    std::printf("%-28s %10.2f ns (median) %10.2f ns (fastest) %12ld calls x %d\n", name, perCall[perCall.size() / 2],
                perCall.front(), iterations, repetitions);
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repetitions") == 0 && i + 1 < argc) {
            repetitions = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--repetitions N]\n", argv[0]);
            return 2;
        }
    }
    // The first query opens the shared record; that is not what is timed.
    (void)netGetLocalIP_ipv4();

    run(
        "netGetLocalIP_ipv4",
        [] {
            const in_addr a = netGetLocalIP_ipv4();
            std::uint32_t v;
            std::memcpy(&v, &a, sizeof v);
            return static_cast<std::uintptr_t>(v);
        },
        repetitions);
    run(
        "getServiceName (constant)", [] { return reinterpret_cast<std::uintptr_t>(getServiceName()); }, repetitions);
    return 0;
}
