// The thread framework's loops, handler liveness and timers.
//
// Lock order (a lock on the left may be held while taking one on its right,
// never the other way): handler registry -> handler state -> loop. No lock of
// the framework is held while user code (a call, a tick, a task) runs, or
// while a clock's wakers are called.
#include "host/thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/report.h"
#include "platform/clock.h"
#include "platform/thread_name.h"
#include "platform/strings.h"

namespace {

using Duration = platform::MonotonicClock::Duration;
using Task = std::function<void()>;

// The liveness of one handler. A handler gets a new state when it is bound
// again after a detach, so calls queued for its earlier life stay dropped.
struct HandlerState {
    std::mutex m;
    std::condition_variable idle;              // a call into the handler ended
    bool alive = true;                         // guarded by m
    std::shared_ptr<chThreadSnap::Impl> host;  // guarded by m
    std::vector<std::thread::id> running;      // guarded by m: threads inside a call into it
};

// Handlers by address. Looking a handler up by its address, and never through
// its memory, lets a caller holding a pointer to a handler that is being
// destroyed (or is gone) be told "no" instead of touching freed memory.
struct Registry {
    std::mutex m;
    std::unordered_map<const chMessageHandler*, std::shared_ptr<HandlerState>> map;  // guarded by m
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: handlers may outlive statics
    return *r;
}

std::shared_ptr<HandlerState> stateOf(const chMessageHandler* handler) {
    if (handler == nullptr) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.map.find(handler);
    return it == r.map.end() ? nullptr : it->second;
}

bool isAlive(HandlerState& st) {
    std::lock_guard<std::mutex> lock(st.m);
    return st.alive;
}

void logFailure(const std::string& thread, const char* what) {
    platform::report(4, "Thread", "thread \"%s\": a call ended in an exception: %s", chEscapeText(thread).c_str(),
                     chEscapeText(what).c_str());
}

// Runs fn as a call into the handler unless it is dead; false when dropped.
template <typename F>
bool callInto(HandlerState& st, F&& fn) {
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(st.m);
        if (!st.alive) return false;
        st.running.push_back(self);
    }
    struct Leave {
        HandlerState& st;
        std::thread::id self;
        ~Leave() {
            std::lock_guard<std::mutex> lock(st.m);
            st.running.erase(std::find(st.running.begin(), st.running.end(), self));
            st.idle.notify_all();
        }
    } leave{st, self};
    fn();
    return true;
}

void detachState(HandlerState& st) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(st.m);
    st.alive = false;
    st.host.reset();
    st.idle.wait(lock, [&] {
        return std::all_of(st.running.begin(), st.running.end(), [&](std::thread::id t) { return t == self; });
    });
}

struct TimerCore;

// Signals a waiting invoke() when the task that carries it is run or dropped.
struct Completion {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;  // guarded by m
    bool ran = false;   // guarded by m
};

struct CompletionGuard {
    std::shared_ptr<Completion> c;
    bool ran = false;  // set by the task on the loop thread before the guard goes
    ~CompletionGuard() {
        std::lock_guard<std::mutex> lock(c->m);
        c->done = true;
        c->ran = ran;
        c->cv.notify_all();
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// The loop of one framework thread.
// ---------------------------------------------------------------------------
struct chThreadSnap::Impl : std::enable_shared_from_this<chThreadSnap::Impl> {
    explicit Impl(std::string n) : name(std::move(n)), clock(platform::monotonicClock()) {}

    const std::string name;
    const std::shared_ptr<platform::MonotonicClock> clock;

    enum class State { Idle, Running, Ended };

    std::mutex m;
    std::condition_variable wake;                    // work queued, timers changed, stop, clock moved
    std::condition_variable tickDone;                // a timer tick ended
    std::deque<Task> queue;                          // guarded by m
    std::vector<std::shared_ptr<TimerCore>> timers;  // guarded by m; every one active
    State state = State::Idle;                       // guarded by m
    bool stopRequested = false;                      // guarded by m
    std::atomic<bool> stopFlag{false};               // stopRequested, for the loop between tasks

    bool enqueue(Task&& task);
    bool claim();  // Idle -> Running for start()/run(); false otherwise
    void requestStop();
    void loop();

private:
    bool runDueTimers(std::unique_lock<std::mutex>& lock, Duration now);
    Duration nextDeadline() const;  // under m
    void endLoop(std::unique_lock<std::mutex>& lock);
};

namespace {

thread_local chThreadSnap::Impl* tlCurrent = nullptr;

struct TimerCore {
    std::weak_ptr<chThreadSnap::Impl> loop;
    std::shared_ptr<HandlerState> handler;
    chMessageHandler* target = nullptr;
    chMessageProc proc = nullptr;
    Duration interval{};
    Duration start{};
    // All below guarded by the loop's m.
    Duration next{};
    bool active = true;
    bool running = false;
    std::thread::id runningOn;
};

// from + interval, or never when that lies past what the clock can count:
// such a deadline cannot come, and wrapping would put it in the past.
Duration deadlineAfter(Duration from, Duration interval) {
    return interval > platform::MonotonicClock::kNever - from ? platform::MonotonicClock::kNever : from + interval;
}

// The first deadline start + k * interval that lies after now.
Duration firstDeadlineAfter(const TimerCore& t, Duration now) {
    if (now < t.start) return deadlineAfter(t.start, t.interval);
    const auto passed = (now - t.start) / t.interval;  // passed * interval <= now - start: no overflow
    return deadlineAfter(t.start + passed * t.interval, t.interval);
}

void runTask(const std::string& thread, Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        logFailure(thread, e.what());
    } catch (...) {
        logFailure(thread, "unknown exception");
    }
}

}  // namespace

namespace {
std::atomic<std::uint64_t> droppedLoopCalls{0};  // trivially destructible: usable during exit
}  // namespace

std::uint64_t chThreadSnap::droppedCalls() noexcept { return droppedLoopCalls.load(std::memory_order_relaxed); }

bool chThreadSnap::Impl::enqueue(Task&& task) {
    std::lock_guard<std::mutex> lock(m);
    if (stopRequested || state == State::Ended) return false;
    if (queue.size() >= kQueueLimit) {
        droppedLoopCalls.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    queue.push_back(std::move(task));
    wake.notify_one();
    return true;
}

bool chThreadSnap::Impl::claim() {
    std::lock_guard<std::mutex> lock(m);
    if (state != State::Idle || stopRequested) return false;
    state = State::Running;
    return true;
}

void chThreadSnap::Impl::requestStop() {
    std::deque<Task> dropped;
    std::vector<std::shared_ptr<TimerCore>> droppedTimers;
    {
        std::lock_guard<std::mutex> lock(m);
        stopRequested = true;
        stopFlag.store(true, std::memory_order_relaxed);
        if (state == State::Idle) {
            // Never started: nothing will ever run what it holds.
            state = State::Ended;
            dropped.swap(queue);
            for (auto& t : timers) t->active = false;
            droppedTimers.swap(timers);
        }
        wake.notify_all();
    }
    // The tasks are destroyed here, outside the lock: their captures may
    // release anything, invoke() waiters included.
}

Duration chThreadSnap::Impl::nextDeadline() const {
    Duration next = platform::MonotonicClock::kNever;
    for (const auto& t : timers) next = std::min(next, t->next);
    return next;
}

// Runs each timer due at now once, earliest deadline first. A tick that ends
// after its next deadline is not repeated within this turn: its next deadline
// is computed from the clock after it ended.
bool chThreadSnap::Impl::runDueTimers(std::unique_lock<std::mutex>& lock, Duration now) {
    bool ran = false;
    while (!stopRequested) {
        std::shared_ptr<TimerCore> due;
        for (const auto& t : timers) {
            if (t->next <= now && (!due || t->next < due->next)) due = t;
        }
        if (!due) break;
        due->running = true;
        due->runningOn = std::this_thread::get_id();
        lock.unlock();
        {
            Task tick = [&due] {
                msgObject msg;
                callInto(*due->handler, [&] { (due->target->*due->proc)(msg); });
            };
            runTask(name, tick);
        }
        lock.lock();
        due->running = false;
        if (due->active) due->next = firstDeadlineAfter(*due, clock->now());
        tickDone.notify_all();
        ran = true;
    }
    return ran;
}

void chThreadSnap::Impl::endLoop(std::unique_lock<std::mutex>& lock) {
    state = State::Ended;
    std::deque<Task> dropped;
    dropped.swap(queue);
    std::vector<std::shared_ptr<TimerCore>> droppedTimers;
    for (auto& t : timers) t->active = false;
    droppedTimers.swap(timers);
    lock.unlock();
    dropped.clear();
    droppedTimers.clear();
    lock.lock();
}

void chThreadSnap::Impl::loop() {
    const std::shared_ptr<Impl> self = shared_from_this();
    Impl* const outer = tlCurrent;  // a tool may run a loop from inside a task
    tlCurrent = this;
    const std::weak_ptr<Impl> weak = self;
    const auto waker = clock->addWaker([weak] {
        if (auto loopImpl = weak.lock()) {
            std::lock_guard<std::mutex> lock(loopImpl->m);
            loopImpl->wake.notify_all();
        }
    });

    std::unique_lock<std::mutex> lock(m);
    std::deque<Task> batch;
    while (!stopRequested) {
        // Take the batch before reading the clock: a task queued after the
        // clock passed a deadline then always runs after that deadline's tick.
        batch.swap(queue);
        const Duration now = clock->now();
        const bool ticked = runDueTimers(lock, now);
        if (!batch.empty()) {
            lock.unlock();
            while (!batch.empty() && !stopFlag.load(std::memory_order_relaxed)) {
                Task task = std::move(batch.front());
                batch.pop_front();
                runTask(name, task);
            }
            batch.clear();  // dropped by a stop
            lock.lock();
            continue;
        }
        if (ticked || stopRequested || !queue.empty()) continue;
        clock->waitUntil(lock, wake, nextDeadline());
    }
    endLoop(lock);
    lock.unlock();
    clock->removeWaker(waker);
    tlCurrent = outer;
}

// ---------------------------------------------------------------------------
// chThreadSnap
// ---------------------------------------------------------------------------
int chThreadSnap::MsgAsyncCall(chMessageHandler* handler, chMessageProc proc, std::uint32_t message,
                               std::uint32_t wParam, std::int32_t lParam, int /*flags*/, const void* /*data*/,
                               int /*dataSize*/, polymorphic_frame<msgExtraObject>* /*extra*/) {
    if (!impl_ || proc == nullptr) return 0;
    std::shared_ptr<HandlerState> st = stateOf(handler);
    if (!st || !isAlive(*st)) return 0;
    msgObject msg;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    return impl_->enqueue([st, handler, proc, msg]() mutable { callInto(*st, [&] { (handler->*proc)(msg); }); }) ? 1
                                                                                                                 : 0;
}

bool chThreadSnap::post(std::function<void()> task) const {
    if (!impl_ || !task) return false;
    return impl_->enqueue(std::move(task));
}

bool chThreadSnap::post(chMessageHandler* handler, std::function<void()> task) const {
    if (!impl_ || !task) return false;
    std::shared_ptr<HandlerState> st = stateOf(handler);
    if (!st || !isAlive(*st)) return false;
    return impl_->enqueue([st, task = std::move(task)] { callInto(*st, task); });
}

bool chThreadSnap::invoke(std::function<void()> task) const {
    if (!impl_ || !task) return false;
    if (isCurrent()) {
        task();
        return true;
    }
    auto completion = std::make_shared<Completion>();
    {
        auto guard = std::make_shared<CompletionGuard>();
        guard->c = completion;
        if (!impl_->enqueue([guard, task = std::move(task)] {
                task();
                guard->ran = true;
            }))
            return false;
    }
    std::unique_lock<std::mutex> lock(completion->m);
    completion->cv.wait(lock, [&] { return completion->done; });
    return completion->ran;
}

bool chThreadSnap::invoke(chMessageHandler* handler, std::function<void()> task) const {
    if (!impl_ || !task) return false;
    std::shared_ptr<HandlerState> st = stateOf(handler);
    if (!st) return false;
    if (isCurrent()) return callInto(*st, task);
    auto completion = std::make_shared<Completion>();
    {
        auto guard = std::make_shared<CompletionGuard>();
        guard->c = completion;
        if (!impl_->enqueue([st, guard, task = std::move(task)] { guard->ran = callInto(*st, task); })) return false;
    }
    std::unique_lock<std::mutex> lock(completion->m);
    completion->cv.wait(lock, [&] { return completion->done; });
    return completion->ran;
}

bool chThreadSnap::isRunning() const {
    if (!impl_) return false;
    std::lock_guard<std::mutex> lock(impl_->m);
    return !impl_->stopRequested && impl_->state != Impl::State::Ended;
}

bool chThreadSnap::isCurrent() const { return impl_ && tlCurrent == impl_.get(); }

std::string chThreadSnap::name() const { return impl_ ? impl_->name : std::string(); }

// ---------------------------------------------------------------------------
// chThread
// ---------------------------------------------------------------------------
struct chThread::Runner {
    std::thread thread;
};

chThread::chThread(std::string name)
    : name_(name), snap_(std::make_shared<chThreadSnap::Impl>(std::move(name))), runner_(std::make_unique<Runner>()) {}

chThread::~chThread() {
    stop();
    if (runner_->thread.joinable()) {
        if (runner_->thread.get_id() == std::this_thread::get_id()) {
            runner_->thread.detach();  // the loop holds its own reference and ends by itself
        } else {
            runner_->thread.join();
        }
    }
}

bool chThread::start() {
    if (!snap_.impl()->claim()) return false;
    std::shared_ptr<chThreadSnap::Impl> impl = snap_.impl();
    try {
        runner_->thread = std::thread([impl] {
            platform::osNameCurrentThread(impl->name);
            impl->loop();
        });
    } catch (const std::system_error&) {
        std::unique_lock<std::mutex> lock(impl->m);
        impl->stopRequested = true;
        impl->stopFlag.store(true, std::memory_order_relaxed);
        impl->state = chThreadSnap::Impl::State::Ended;
        return false;
    }
    return true;
}

bool chThread::run() {
    if (!snap_.impl()->claim()) return false;
    snap_.impl()->loop();
    return true;
}

void chThread::stop() { snap_.impl()->requestStop(); }

void chThread::join() {
    if (runner_->thread.joinable() && runner_->thread.get_id() != std::this_thread::get_id()) runner_->thread.join();
}

chThreadSnap chThread::current() {
    return tlCurrent != nullptr ? chThreadSnap(tlCurrent->shared_from_this()) : chThreadSnap();
}

// ---------------------------------------------------------------------------
// chMessageHandler
// ---------------------------------------------------------------------------
chMessageHandler::chMessageHandler() {
    auto st = std::make_shared<HandlerState>();
    if (tlCurrent != nullptr) st->host = tlCurrent->shared_from_this();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    r.map[this] = std::move(st);
}

chMessageHandler::~chMessageHandler() {
    std::shared_ptr<HandlerState> st;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.m);
        auto it = r.map.find(this);
        if (it != r.map.end()) {
            st = std::move(it->second);
            r.map.erase(it);
        }
    }
    if (st) detachState(*st);
}

chThreadSnap chMessageHandler::hostThread() const {
    std::shared_ptr<HandlerState> st = stateOf(this);
    if (!st) return {};
    std::lock_guard<std::mutex> lock(st->m);
    return st->alive ? chThreadSnap(st->host) : chThreadSnap();
}

int chMessageHandler::onThreadMessage(msgObject&) { return 0; }

bool chMessageHandler::bindToThread(const chThreadSnap& thread) {
    if (thread.empty()) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    std::shared_ptr<HandlerState>& st = r.map[this];
    if (st) {
        std::lock_guard<std::mutex> stateLock(st->m);
        if (st->alive) {
            st->host = thread.impl();
            return true;
        }
    }
    auto fresh = std::make_shared<HandlerState>();
    fresh->host = thread.impl();
    st = std::move(fresh);
    return true;
}

void chMessageHandler::detachFromHost() {
    if (std::shared_ptr<HandlerState> st = stateOf(this)) detachState(*st);
}

// ---------------------------------------------------------------------------
// chThreadTimer
// ---------------------------------------------------------------------------
struct chThreadTimer::Impl {
    mutable std::mutex m;
    std::shared_ptr<TimerCore> core;  // guarded by m; the current arming
};

namespace {

void disarm(const std::shared_ptr<TimerCore>& core) {
    if (!core) return;
    std::shared_ptr<chThreadSnap::Impl> loopImpl = core->loop.lock();
    if (!loopImpl) return;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(loopImpl->m);
    core->active = false;
    auto& timers = loopImpl->timers;
    timers.erase(std::remove(timers.begin(), timers.end(), core), timers.end());
    loopImpl->tickDone.wait(lock, [&] { return !core->running || core->runningOn == self; });
}

}  // namespace

chThreadTimer::chThreadTimer() : impl_(std::make_unique<Impl>()) {}

chThreadTimer::~chThreadTimer() { KillTimer(); }

bool chThreadTimer::SetTimer(std::int64_t intervalMs, chMessageHandler* handler, chMessageProc proc) {
    // An interval is counted in the clock's nanoseconds; one that does not fit
    // (about 292 years and more) would wrap, to zero or below.
    constexpr std::int64_t kLongestMs = Duration::max().count() / 1'000'000;
    if (intervalMs <= 0 || intervalMs > kLongestMs || handler == nullptr || proc == nullptr) return false;
    std::shared_ptr<HandlerState> st = stateOf(handler);
    if (!st) return false;
    std::shared_ptr<chThreadSnap::Impl> host;
    {
        std::lock_guard<std::mutex> lock(st->m);
        if (!st->alive) return false;
        host = st->host;
    }
    if (!host) return false;

    auto core = std::make_shared<TimerCore>();
    core->loop = host;
    core->handler = st;
    core->target = handler;
    core->proc = proc;
    core->interval = std::chrono::milliseconds(intervalMs);
    {
        std::lock_guard<std::mutex> lock(host->m);
        if (host->stopRequested || host->state == chThreadSnap::Impl::State::Ended) return false;
        core->start = host->clock->now();
        core->next = deadlineAfter(core->start, core->interval);
        host->timers.push_back(core);
        host->wake.notify_all();
    }
    std::shared_ptr<TimerCore> old;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        old = std::exchange(impl_->core, core);
    }
    disarm(old);
    return true;
}

void chThreadTimer::KillTimer() {
    std::shared_ptr<TimerCore> core;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        core = std::move(impl_->core);
        impl_->core.reset();
    }
    disarm(core);
}

bool chThreadTimer::IsActive() const {
    std::shared_ptr<TimerCore> core;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        core = impl_->core;
    }
    if (!core) return false;
    std::shared_ptr<chThreadSnap::Impl> loopImpl = core->loop.lock();
    if (!loopImpl) return false;
    std::lock_guard<std::mutex> lock(loopImpl->m);
    return core->active;
}
