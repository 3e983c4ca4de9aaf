// The OS-neutral half of change events: the coalescing trigger, the resume
// detector, the source factory and the on/off setting.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/change_events.h"
#include "host/common/os_thread.h"

namespace platform {

struct ChangeTrigger::Impl {
    using Duration = MonotonicClock::Duration;

    Impl(Fire f, TriggerTiming t, std::shared_ptr<MonotonicClock> c)
        : fire(std::move(f)), timing(t), clock(std::move(c)) {}

    const Fire fire;
    const TriggerTiming timing;
    const std::shared_ptr<MonotonicClock> clock;

    std::mutex m;
    std::condition_variable wake;      // the trigger's thread waits on it
    std::condition_variable progress;  // waitFired and waitIdle wait on it
    bool stop = false;                 // guarded by m
    bool pending = false;              // guarded by m: a change waits for its cycle
    bool urgent = false;               // guarded by m: a Lost or Resumed waits
    bool atOnce = false;               // guarded by m: the first change of a quiet period waits
    Duration firstChange{};            // guarded by m: first change of the pending burst
    Duration lastChange{};             // guarded by m
    Duration lastFire{};               // guarded by m
    bool everFired = false;            // guarded by m
    bool followUp = false;             // guarded by m: the last cycle fired at once; the next need not wait minGap
    std::uint64_t fired = 0;           // guarded by m
    std::uint64_t passes = 0;          // guarded by m: waits the thread has entered
    MonotonicClock::WakerId waker = 0;

    // When the next cycle is due; kNever when nothing waits.
    Duration deadline() const {
        if (urgent) return Duration::min();
        if (!pending) return MonotonicClock::kNever;
        if (atOnce) return Duration::min();
        Duration due = std::min(lastChange + timing.quiet, firstChange + timing.maxWait);
        if (everFired && !followUp) due = std::max(due, lastFire + timing.minGap);
        return due;
    }

    void run() {
        osNameCurrentThread("lm-trigger");
        std::unique_lock<std::mutex> lock(m);
        while (!stop) {
            const Duration now = clock->now();
            if (deadline() <= now) {
                // Whatever arrived up to here is covered by this cycle: the
                // scan it queues starts after this moment.
                followUp = atOnce && !urgent;
                pending = false;
                urgent = false;
                atOnce = false;
                lastFire = now;
                everFired = true;
                lock.unlock();
                fire();
                lock.lock();
                ++fired;
                progress.notify_all();
                continue;
            }
            ++passes;
            progress.notify_all();
            clock->waitUntil(lock, wake, deadline());
        }
    }
};

ChangeTrigger::ChangeTrigger(Fire fire, TriggerTiming timing, std::shared_ptr<MonotonicClock> clock)
    : impl_(std::make_shared<Impl>(std::move(fire), timing, std::move(clock))) {
    const std::weak_ptr<Impl> weak = impl_;
    impl_->waker = impl_->clock->addWaker([weak] {
        if (auto impl = weak.lock()) {
            std::lock_guard<std::mutex> lock(impl->m);
            impl->wake.notify_all();
        }
    });
    thread_ = std::thread([impl = impl_] { impl->run(); });
}

ChangeTrigger::~ChangeTrigger() {
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        impl_->stop = true;
        impl_->wake.notify_all();
    }
    thread_.join();
    impl_->clock->removeWaker(impl_->waker);
}

void ChangeTrigger::notify(ChangeEvent event) {
    const MonotonicClock::Duration now = impl_->clock->now();
    std::lock_guard<std::mutex> lock(impl_->m);
    // A change that joins a pending burst only moves its due time later:
    // the trigger's thread, which sleeps until the earlier one, finds that
    // out then. Waking it for every change of a storm would cost a thread
    // switch per notification.
    const bool wake = event != ChangeEvent::Changed || !impl_->pending;
    if (event == ChangeEvent::Changed) {
        if (!impl_->pending) {
            impl_->firstChange = now;
            if (!impl_->everFired || now - impl_->lastFire >= impl_->timing.minGap) impl_->atOnce = true;
        }
        impl_->pending = true;
        impl_->lastChange = now;
    } else {
        impl_->urgent = true;
    }
    if (wake) impl_->wake.notify_all();
}

std::uint64_t ChangeTrigger::fired() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->fired;
}

bool ChangeTrigger::waitFired(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->m);
    return impl_->progress.wait_for(lock, timeout, [&] { return impl_->fired >= count; });
}

bool ChangeTrigger::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->m);
    const std::uint64_t before = impl_->passes;
    // Make the thread look again even when nothing else would wake it.
    impl_->wake.notify_all();
    return impl_->progress.wait_for(lock, timeout, [&] { return impl_->passes > before; });
}

bool ResumeDetector::observe(std::chrono::nanoseconds sleptSoFar) {
    const bool jumped = have_ && sleptSoFar - last_ >= kThreshold;
    have_ = true;
    last_ = sleptSoFar;
    return jumped;
}

namespace {

struct FactorySlot {
    std::mutex m;
    ChangeSourceFactory factory;  // guarded by m; empty: the OS's
};

FactorySlot& factorySlot() {
    static FactorySlot* s = new FactorySlot;  // never destroyed: services may outlive statics
    return *s;
}

}  // namespace

ChangeSourceFactory setChangeSourceFactory(ChangeSourceFactory factory) {
    FactorySlot& s = factorySlot();
    std::lock_guard<std::mutex> lock(s.m);
    return std::exchange(s.factory, std::move(factory));
}

std::unique_ptr<ChangeSource> makeChangeSource() {
    ChangeSourceFactory factory;
    {
        FactorySlot& s = factorySlot();
        std::lock_guard<std::mutex> lock(s.m);
        factory = s.factory;
    }
    return factory ? factory() : makeOsChangeSource();
}

bool changeEventsEnabled() {
    const char* value = std::getenv("LINKMOND_CHANGE_EVENTS");
    return value == nullptr || std::strcmp(value, "0") != 0;
}

}  // namespace platform
