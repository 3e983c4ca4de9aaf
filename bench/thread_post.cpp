// The cost of a queued call: posting alone, and a post followed by its run on
// the target thread (round trip back to the poster).
#include <benchmark/benchmark.h>

#include <atomic>

#include "host/thread.h"

namespace {

class Sink : public chMessageHandler {
public:
    int onThreadMessage(msgObject& msg) override {
        seen.store(msg.wParam, std::memory_order_release);
        seen.notify_one();
        return 1;
    }
    std::atomic<std::uint32_t> seen{0};
};

// Throughput: many posts in flight, then one fence per batch.
void BM_MsgAsyncCallThroughput(benchmark::State& state) {
    chThread worker("bench");
    worker.start();
    Sink sink;
    sink.bindToThread(worker.snap());
    chThreadSnap host = sink.hostThread();
    std::uint32_t n = 0;
    for (auto _ : state) {
        host.MsgAsyncCall(&sink, &chMessageHandler::onThreadMessage, 1, ++n, 0, 0, nullptr, 0, nullptr);
        if ((n & 1023) == 0) host.invoke([] {});
    }
    host.invoke([] {});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgAsyncCallThroughput);

// Latency: one call at a time, the poster waits until it has run.
void BM_MsgAsyncCallRoundTrip(benchmark::State& state) {
    chThread worker("bench");
    worker.start();
    Sink sink;
    sink.bindToThread(worker.snap());
    chThreadSnap host = sink.hostThread();
    std::uint32_t n = 0;
    for (auto _ : state) {
        ++n;
        host.MsgAsyncCall(&sink, &chMessageHandler::onThreadMessage, 1, n, 0, 0, nullptr, 0, nullptr);
        for (std::uint32_t v = sink.seen.load(std::memory_order_acquire); v != n;
             v = sink.seen.load(std::memory_order_acquire))
            sink.seen.wait(v, std::memory_order_acquire);
    }
}
BENCHMARK(BM_MsgAsyncCallRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
