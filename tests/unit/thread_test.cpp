/*
 * Checks how worker threads host message handlers: queued calls run in order on the host thread,
 * are refused or dropped once the handler or its thread is gone, and are bounded while a loop is
 * stuck. The tests share a pattern: start a chThread, bind a handler to its snapshot, post calls,
 * then use an empty invoke() as a fence, so that what was queued earlier has run before results
 * are read. Gate holds a loop inside a task where a test needs calls to stay queued. The timer
 * tests add a fake clock that moves only when advanced, which makes tick counts exact, and they
 * cover deadlines, interval limits and destruction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/thread.h"
#include "tests/fakes/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using linkmond_test::ScopedFakeClock;

// Generous bound for waits that only guard against a hang.
constexpr auto kHangGuard = 30s;

// Keeps a copy of each message together with the thread that delivered it. The host thread appends
// while the test thread reads, so both go through m_.
class Recorder : public chMessageHandler {
public:
    struct Call {
        msgObject msg;
        std::thread::id thread;
    };

    int onThreadMessage(msgObject& msg) override {
        std::lock_guard<std::mutex> lock(m_);
        calls_.push_back({msg, std::this_thread::get_id()});
        return 1;
    }

    // Returns a copy taken under the lock, so a test can walk the result while the host thread is
    // still free to append.
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(m_);
        return calls_;
    }

private:
    std::mutex m_;
    std::vector<Call> calls_;
};

// Goes through the handler's own host snapshot, so h must still be alive. Tests that post for a
// destroyed or detached handler call MsgAsyncCall on a snapshot they kept. The result is 1 when
// the call was queued and 0 when it was refused.
int post(chMessageHandler* h, std::uint32_t message, std::uint32_t w = 0, std::int32_t l = 0) {
    return h->hostThread().MsgAsyncCall(h, &chMessageHandler::onThreadMessage, message, w, l, 0, nullptr, 0, nullptr);
}

// invoke() returns after the task has run, so writing to the local id by reference is sound. If
// the thread refuses the call, the expectation fails and the id stays the default one that names
// no thread.
std::thread::id threadIdOf(const chThreadSnap& snap) {
    std::thread::id id;
    EXPECT_TRUE(snap.invoke([&] { id = std::this_thread::get_id(); }));
    return id;
}

// Blocks a loop inside a task until released.
class Gate {
public:
    // Returns only once the task is running, so whatever is posted afterwards waits behind it in
    // the queue. A Gate serves once: its promises can be neither set nor asked for their future a
    // second time.
    void block(const chThreadSnap& snap) {
        ASSERT_TRUE(snap.post([this] {
            entered_.set_value();
            // The wait is bounded, so a test that fails before open() cannot hold the loop for
            // good.
            release_.get_future().wait_for(kHangGuard);
        }));
        ASSERT_EQ(entered_.get_future().wait_for(kHangGuard), std::future_status::ready);
    }
    void open() { release_.set_value(); }

private:
    std::promise<void> entered_;
    std::promise<void> release_;
};

// Four posters send 500 calls each, with the poster's index in lParam and its running number in
// wParam. Calls of different posters may interleave freely; only the order within one poster is
// checked.
TEST(ThreadFramework, AsyncCallsRunOnTheHostThreadInPostingOrderPerPoster) {
    chThread worker("worker");
    ASSERT_TRUE(worker.start());
    Recorder handler;
    ASSERT_TRUE(handler.bindToThread(worker.snap()));
    const std::thread::id workerId = threadIdOf(worker.snap());

    constexpr int kPosters = 4;
    constexpr std::uint32_t kEach = 500;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (std::uint32_t i = 0; i < kEach; ++i) EXPECT_EQ(post(&handler, 0x8000, i, p), 1);
        });
    }
    for (auto& t : posters) t.join();
    // All posters have been joined, so this call is queued behind their 2000 and returns after the
    // last of them has run.
    ASSERT_TRUE(worker.snap().invoke([] {}));

    const auto calls = handler.calls();
    ASSERT_EQ(calls.size(), kPosters * kEach);
    std::vector<std::uint32_t> nextOf(kPosters, 0);
    for (const auto& c : calls) {
        EXPECT_EQ(c.thread, workerId);
        EXPECT_EQ(c.msg.message, 0x8000u);
        ASSERT_GE(c.msg.lParam, 0);
        ASSERT_LT(c.msg.lParam, kPosters);
        // The expected number starts at 0 for each poster and goes up by one per call, so a lost,
        // doubled or swapped call shows up as a mismatch.
        EXPECT_EQ(c.msg.wParam, nextOf[c.msg.lParam]++) << "poster " << c.msg.lParam << " out of order";
    }
}

TEST(ThreadFramework, HandlerIsHostedOnTheFrameworkThreadOfItsConstruction) {
    Recorder outside;  // the test's own thread is no framework thread
    EXPECT_TRUE(outside.hostThread().empty());
    // Without a host there is no queue to take the call: it is refused with 0 and is not run on
    // the posting thread instead.
    EXPECT_EQ(post(&outside, 1), 0);
    EXPECT_TRUE(outside.calls().empty());

    chThread worker("worker");
    ASSERT_TRUE(worker.start());
    std::unique_ptr<Recorder> inside;
    // Built inside a task on the worker, so the constructor finds that thread as the current one
    // and no bindToThread is needed.
    ASSERT_TRUE(worker.snap().invoke([&] { inside = std::make_unique<Recorder>(); }));
    EXPECT_EQ(inside->hostThread(), worker.snap());
    EXPECT_EQ(inside->hostThread().name(), "worker");

    ASSERT_TRUE(outside.bindToThread(worker.snap()));
    EXPECT_EQ(post(&outside, 2), 1);
    ASSERT_TRUE(worker.snap().invoke([] {}));
    ASSERT_EQ(outside.calls().size(), 1u);
    EXPECT_EQ(outside.calls()[0].thread, threadIdOf(worker.snap()));
    // Destroyed on the test thread while its host runs: nothing is in flight.
    inside.reset();
}

// The test hands the framework the address of a destroyed handler on
// purpose; GCC's optimiser flags any use of that value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
// The counter lives outside the handler, so it can still be read after the handler has been
// destroyed.
TEST(ThreadFramework, CallsQueuedForADestroyedHandlerAreDropped) {
    chThread worker("worker");
    ASSERT_TRUE(worker.start());
    std::atomic<int> ran{0};
    struct Counting : chMessageHandler {
        std::atomic<int>* ran;
        int onThreadMessage(msgObject&) override { return ++*ran; }
    };
    auto handler = std::make_unique<Counting>();
    handler->ran = &ran;
    ASSERT_TRUE(handler->bindToThread(worker.snap()));
    // Copied before the handler is destroyed, because post() would have to read the host through
    // the handler itself.
    chThreadSnap host = handler->hostThread();

    Gate gate;
    gate.block(worker.snap());
    // The gate keeps the loop busy, so these ten calls are certain to be still queued when the
    // handler is destroyed.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(post(handler.get(), 1), 1);
    chMessageHandler* dangling = handler.get();
    handler.reset();
    // The address of a handler that is gone is refused, never dereferenced.
    EXPECT_EQ(host.MsgAsyncCall(dangling, &chMessageHandler::onThreadMessage, 1, 0, 0, 0, nullptr, 0, nullptr), 0);
    gate.open();
    ASSERT_TRUE(worker.snap().invoke([] {}));
    EXPECT_EQ(ran.load(), 0);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The handler announces that it was entered, spins until the test is about to detach, then lingers
// before setting its flag. A detach that did not wait could return while the flag is still false.
TEST(ThreadFramework, DetachWaitsForACallInProgressOnAnotherThread) {
    chThread worker("worker");
    ASSERT_TRUE(worker.start());
    std::atomic<bool> detaching{false};
    std::atomic<bool> callFinished{false};
    std::promise<void> entered;
    struct Slow : chMessageHandler {
        std::atomic<bool>* detaching;
        std::atomic<bool>* finished;
        std::promise<void>* entered;
        int onThreadMessage(msgObject&) override {
            entered->set_value();
            while (!detaching->load()) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) std::this_thread::yield();  // let detach reach its wait
            finished->store(true);
            return 1;
        }
    } handler;
    handler.detaching = &detaching;
    handler.finished = &callFinished;
    handler.entered = &entered;
    ASSERT_TRUE(handler.bindToThread(worker.snap()));
    ASSERT_EQ(post(&handler, 1), 1);
    // The call must be running, not merely queued, before the detach: a call that is dropped from
    // the queue would never set the finished flag.
    ASSERT_EQ(entered.get_future().wait_for(kHangGuard), std::future_status::ready);
    // Has to be set before detachFromHost(), which waits for the call, while the call waits for
    // this flag. The other order would deadlock.
    detaching = true;
    handler.detachFromHost();
    EXPECT_TRUE(callFinished.load());
    EXPECT_TRUE(handler.hostThread().empty());
    EXPECT_EQ(worker.snap().MsgAsyncCall(&handler, &chMessageHandler::onThreadMessage, 1, 0, 0, 0, nullptr, 0, nullptr),
              0);
}

TEST(ThreadFramework, PostsToAStoppedThreadAreDroppedAndQueuedOnesNeverRun) {
    auto worker = std::make_unique<chThread>("worker");
    ASSERT_TRUE(worker->start());
    Recorder handler;
    ASSERT_TRUE(handler.bindToThread(worker->snap()));
    chThreadSnap snap = worker->snap();

    Gate gate;
    gate.block(snap);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(post(&handler, 1), 1);
    // Stopped while the gate still holds the loop, so the five queued calls cannot have started.
    // Opening the gate first would let some of them run, and joining first would wait for a loop
    // that is still blocked.
    worker->stop();
    EXPECT_FALSE(snap.isRunning());
    EXPECT_EQ(post(&handler, 2), 0);
    gate.open();
    worker->join();
    EXPECT_EQ(post(&handler, 3), 0);
    // A stopped thread makes invoke() return false; waiting for a task that will not run would
    // hang the caller.
    EXPECT_FALSE(snap.invoke([] {}));
    worker.reset();
    // The snapshot outlives its thread object and still refuses.
    EXPECT_EQ(snap.MsgAsyncCall(&handler, &chMessageHandler::onThreadMessage, 4, 0, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(handler.calls().empty());
}

// A loop that does not run its queue (stuck in a call) holds at most
// kQueueLimit calls: the rest are refused at once and counted, and the ones
// that were queued all run, in order, once it goes on.
TEST(ThreadFramework, AStuckLoopsQueueIsBoundedAndItsDropsCounted) {
    chThread worker("worker");
    ASSERT_TRUE(worker.start());
    chThreadSnap snap = worker.snap();
    Gate gate;
    gate.block(snap);

    // The counter is static, shared by all threads of the process, so only its difference means
    // anything here.
    const std::uint64_t droppedBefore = chThreadSnap::droppedCalls();
    std::vector<std::size_t> ran;
    ran.reserve(chThreadSnap::kQueueLimit);
    std::size_t refused = 0;
    // The gate's task has already left the queue and is running, so the whole limit is free and
    // exactly the last seven posts are refused.
    for (std::size_t i = 0; i < chThreadSnap::kQueueLimit + 7; ++i)
        if (!snap.post([&ran, i] { ran.push_back(i); })) ++refused;
    EXPECT_EQ(refused, 7u);
    EXPECT_EQ(chThreadSnap::droppedCalls() - droppedBefore, 7u);

    gate.open();
    // Refused while the queue is still full; once the loop has taken its
    // batch, the call runs after every queued one.
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    bool drained = false;
    while (!(drained = snap.invoke([] {})) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(drained);
    // The vector has no lock: only the worker appends to it, and the successful invoke() orders
    // those writes before this read.
    ASSERT_EQ(ran.size(), chThreadSnap::kQueueLimit);
    for (std::size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i], i);
}

TEST(ThreadFramework, RunServesTheCallingThreadUntilStopped) {
    chThread loop("main");
    Recorder handler;
    ASSERT_TRUE(handler.bindToThread(loop.snap()));
    ASSERT_EQ(post(&handler, 7), 1);  // queued before the loop runs
    std::thread stopper([&] {
        EXPECT_EQ(post(&handler, 8), 1);
        // The stop is itself a queued task, posted after message 8, so both messages run before
        // the loop ends. Calling stop() directly here could drop them.
        loop.snap().post([&loop] { loop.stop(); });
    });
    EXPECT_TRUE(loop.run());
    stopper.join();
    const auto calls = handler.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].msg.message, 7u);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(loop.run());  // a loop runs once
}

// ---------------------------------------------------------------------------
// Timers, on the fake clock.
// ---------------------------------------------------------------------------
class Ticker : public chMessageHandler {
public:
    // Counts ticks and notes how many were ever running at once. With costMs set it moves the fake
    // clock from inside the tick, so the tick appears to take that long without any real waiting.
    int onTick(msgObject&) {
        const int inFlight = ++inFlight_;
        maxInFlight = std::max(maxInFlight.load(), inFlight);
        ++ticks;
        lastThread = std::this_thread::get_id();
        if (clock != nullptr && costMs > 0) clock->advance(std::chrono::milliseconds(costMs));
        --inFlight_;
        return 1;
    }
    std::atomic<int> ticks{0};
    std::atomic<int> maxInFlight{0};
    std::thread::id lastThread;  // host thread only
    linkmond_test::FakeClock* clock = nullptr;
    int costMs = 0;

private:
    std::atomic<int> inFlight_{0};
};

// The cast turns a Ticker method into the base class's method pointer type. It may only be called
// on an object that really is a Ticker.
chMessageProc tickProc() { return static_cast<chMessageProc>(&Ticker::onTick); }

struct TimerCase {
    const char* what;
    int tickCostMs;                          // how far the clock moves during a tick
    std::vector<std::pair<int, int>> steps;  // advance by ms, then total ticks
};

class TimerCases : public ::testing::TestWithParam<TimerCase> {};

// The interval is 3000 ms in each case. The expected count is the total since the start, not the
// ticks of one step.
TEST_P(TimerCases, TicksOnTheStartGridWithoutBurstOrDrift) {
    ScopedFakeClock clock;
    chThread worker("timer");
    ASSERT_TRUE(worker.start());
    Ticker ticker;
    ticker.clock = &*clock;
    ticker.costMs = GetParam().tickCostMs;
    ASSERT_TRUE(ticker.bindToThread(worker.snap()));
    chThreadTimer timer;
    ASSERT_TRUE(timer.SetTimer(3000, &ticker, tickProc()));

    int step = 0;
    for (const auto& [advanceMs, expected] : GetParam().steps) {
        clock->advance(std::chrono::milliseconds(advanceMs));
        // The fence gives the loop its turn at whatever the advance made due before the count is
        // read.
        ASSERT_TRUE(worker.snap().invoke([] {}));
        EXPECT_EQ(ticker.ticks.load(), expected) << GetParam().what << ", step " << step;
        ++step;
    }
    EXPECT_EQ(ticker.maxInFlight.load(), 1);
    std::thread::id tickThread;
    // lastThread is a plain field written on the worker, so it is read there too.
    ASSERT_TRUE(worker.snap().invoke([&] { tickThread = ticker.lastThread; }));
    EXPECT_EQ(tickThread, threadIdOf(worker.snap()));
}

// Deadlines stay at multiples of 3000 from the start. After a jump to 9500, the deadlines at 3000,
// 6000 and 9000 yield a single tick, and the next comes at 12000. A tick costing 700 leaves the
// clock at 3700, yet the next is due at 6000: 2299 more gives 5999 and no tick, 1 more gives it. A
// tick costing 4000 ends at 7000, so 6000 is skipped and 9000 is next: 1999, then 1.
INSTANTIATE_TEST_SUITE_P(
    Timer, TimerCases,
    ::testing::Values(TimerCase{"on time", 0, {{2999, 0}, {1, 1}, {3000, 2}, {2999, 2}, {1, 3}}},
                      TimerCase{"missed deadlines are skipped", 0, {{9500, 1}, {2499, 1}, {1, 2}, {3000, 3}}},
                      TimerCase{"a slow tick does not shift the grid", 700, {{3000, 1}, {2299, 1}, {1, 2}}},
                      TimerCase{"a tick longer than the interval", 4000, {{3000, 1}, {1999, 1}, {1, 2}}}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// Refused are a handler without a host, an interval of zero or less, a null handler and, at the
// end, a host that has stopped. None of the refusals leaves the timer active.
TEST(Timer, RefusesWhatCannotTick) {
    chThreadTimer timer;
    Ticker unhosted;
    EXPECT_FALSE(timer.SetTimer(3000, &unhosted, tickProc()));
    chThread worker("timer");
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(unhosted.bindToThread(worker.snap()));
    EXPECT_FALSE(timer.SetTimer(0, &unhosted, tickProc()));
    EXPECT_FALSE(timer.SetTimer(-5, &unhosted, tickProc()));
    EXPECT_FALSE(timer.SetTimer(3000, nullptr, tickProc()));
    EXPECT_FALSE(timer.IsActive());
    worker.stop();
    worker.join();
    EXPECT_FALSE(timer.SetTimer(3000, &unhosted, tickProc()));
}

// Intervals at the edges of what the clock can count in nanoseconds. An
// interval whose nanoseconds do not fit is refused; one that fits but whose
// deadline lies past the clock's range simply never comes.
struct IntervalCase {
    const char* what;
    std::int64_t intervalMs;
    bool armed;
    std::chrono::milliseconds advance;  // then expect this many ticks
    int ticks;
};

void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.what; }

// The division rounds down to 9223372036854 ms, about 292 years. Multiplied back by 1,000,000 this
// still fits in 64 bits, while one millisecond more does not.
constexpr std::int64_t kLargestFittingMs = std::chrono::nanoseconds::max().count() / 1'000'000;

class TimerIntervals : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(TimerIntervals, AreRefusedOrTickAsTheirDeadlinesCome) {
    const IntervalCase& c = GetParam();
    ScopedFakeClock clock;
    chThread worker("timer");
    ASSERT_TRUE(worker.start());
    Ticker ticker;
    ASSERT_TRUE(ticker.bindToThread(worker.snap()));
    chThreadTimer timer;
    EXPECT_EQ(timer.SetTimer(c.intervalMs, &ticker, tickProc()), c.armed) << c.what;
    EXPECT_EQ(timer.IsActive(), c.armed) << c.what;
    clock->advance(c.advance);
    // A post and a bounded wait rather than invoke(): a timer whose deadline
    // wrapped into the past keeps its loop ticking and would never run it.
    auto fence = std::make_shared<std::promise<void>>();
    // The task shares ownership of the promise, so it stays valid even if the wait below times out
    // and the test returns first.
    ASSERT_TRUE(worker.snap().post([fence] { fence->set_value(); }));
    ASSERT_EQ(fence->get_future().wait_for(5s), std::future_status::ready)
        << c.what << ": the loop never got to the fence";
    EXPECT_EQ(ticker.ticks.load(), c.ticks) << c.what;
}

// About 3.15e12 ms, well below the largest interval that fits, so advancing by it does not
// overflow the nanosecond count. The LL suffix makes the whole product 64-bit; plain int would
// overflow.
constexpr auto kCentury = std::chrono::milliseconds(100LL * 365 * 24 * 3600 * 1000);

// The wrapping cases show why the range must be checked before multiplying: 2^58 * 1,000,000 is a
// multiple of 2^64, so its low 64 bits are 0, and INT64_MAX * 1,000,000 wraps to -1,000,000. 2^40
// ms is about 1.1e18 ns and fits.
INSTANTIATE_TEST_SUITE_P(
    Timer, TimerIntervals,
    ::testing::Values(IntervalCase{"1 ms", 1, true, 1ms, 1},
                      IntervalCase{"2^40 ms, 35 years", 1LL << 40, true, std::chrono::milliseconds(1LL << 40), 1},
                      IntervalCase{"the largest that fits: its deadline is past the clock's range", kLargestFittingMs,
                                   true, kCentury, 0},
                      IntervalCase{"one more than fits", kLargestFittingMs + 1, false, kCentury, 0},
                      IntervalCase{"2^58 ms, whose nanoseconds wrap to 0", 1LL << 58, false, kCentury, 0},
                      IntervalCase{"INT64_MAX ms, whose nanoseconds wrap negative", INT64_MAX, false, kCentury, 0}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(Timer, DestroyingItStopsItForGood) {
    ScopedFakeClock clock;
    chThread worker("timer");
    ASSERT_TRUE(worker.start());
    Ticker ticker;
    ASSERT_TRUE(ticker.bindToThread(worker.snap()));
    auto timer = std::make_unique<chThreadTimer>();
    ASSERT_TRUE(timer->SetTimer(3000, &ticker, tickProc()));
    EXPECT_TRUE(timer->IsActive());
    clock->advance(3000ms);
    ASSERT_TRUE(worker.snap().invoke([] {}));
    // One tick first proves that the timer was running; without it, the unchanged count after ten
    // more intervals would say nothing.
    ASSERT_EQ(ticker.ticks.load(), 1);
    timer.reset();
    clock->advance(30000ms);
    ASSERT_TRUE(worker.snap().invoke([] {}));
    EXPECT_EQ(ticker.ticks.load(), 1);
}

TEST(Timer, DestructionWaitsForARunningTickAndMayComeFromTheTickItself) {
    ScopedFakeClock clock;
    chThread worker("timer");
    ASSERT_TRUE(worker.start());

    struct Blocking : chMessageHandler {
        std::promise<void> entered;
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
        std::unique_ptr<chThreadTimer> self;  // killed from inside its own tick
        std::atomic<int> selfTicks{0};
        int onBlock(msgObject&) {
            // A promise can be set only once, so this method must tick just once: the test
            // advances by a single interval and then destroys the timer.
            entered.set_value();
            while (!release.load()) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) std::this_thread::yield();
            finished = true;
            return 1;
        }
        // Destroys the timer whose tick is running, on the thread that runs it. Waiting for the
        // tick to end, as destruction from another thread does, would here mean waiting for
        // itself.
        int onSelf(msgObject&) {
            ++selfTicks;
            self.reset();
            return 1;
        }
    } handler;
    ASSERT_TRUE(handler.bindToThread(worker.snap()));

    auto blocking = std::make_unique<chThreadTimer>();
    ASSERT_TRUE(blocking->SetTimer(1000, &handler, static_cast<chMessageProc>(&Blocking::onBlock)));
    clock->advance(1000ms);
    ASSERT_EQ(handler.entered.get_future().wait_for(kHangGuard), std::future_status::ready);
    // Released before the reset below, which blocks until the tick returns; the tick in turn spins
    // until it sees this flag.
    handler.release = true;
    blocking.reset();  // from the test thread, while the tick runs
    EXPECT_TRUE(handler.finished.load());

    handler.self = std::make_unique<chThreadTimer>();
    ASSERT_TRUE(handler.self->SetTimer(1000, &handler, static_cast<chMessageProc>(&Blocking::onSelf)));
    clock->advance(1000ms);
    ASSERT_TRUE(worker.snap().invoke([] {}));
    // Five more intervals pass, so a timer that survived its own destruction would raise the count
    // above 1.
    clock->advance(5000ms);
    ASSERT_TRUE(worker.snap().invoke([] {}));
    EXPECT_EQ(handler.selfTicks.load(), 1);
}

TEST(Timer, TicksForADestroyedHandlerAreDropped) {
    ScopedFakeClock clock;
    chThread worker("timer");
    ASSERT_TRUE(worker.start());
    std::atomic<int> ticks{0};
    struct Counting : chMessageHandler {
        std::atomic<int>* ticks;
        int onTick(msgObject&) { return ++*ticks; }
    };
    auto handler = std::make_unique<Counting>();
    handler->ticks = &ticks;
    ASSERT_TRUE(handler->bindToThread(worker.snap()));
    chThreadTimer timer;  // outlives its handler
    ASSERT_TRUE(timer.SetTimer(100, handler.get(), static_cast<chMessageProc>(&Counting::onTick)));
    clock->advance(100ms);
    ASSERT_TRUE(worker.snap().invoke([] {}));
    ASSERT_EQ(ticks.load(), 1);
    // The timer is still set and keeps the address of a handler that is gone. The ten intervals
    // that follow must leave the count at 1.
    handler.reset();
    clock->advance(1000ms);
    ASSERT_TRUE(worker.snap().invoke([] {}));
    EXPECT_EQ(ticks.load(), 1);
}

}  // namespace
