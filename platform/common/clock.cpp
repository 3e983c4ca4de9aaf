/*
 * Supplies the process-wide monotonic clock and lets another be installed in its place. Both
 * accessors go through one mutex-guarded slot and fall back to a single steady clock when it is
 * empty. They hand out shared ownership, so a replaced clock lives on until its last user lets go.
 */
#include "platform/clock.h"

namespace platform {
namespace {

class SteadyClock final : public MonotonicClock {
public:
    Duration now() const override {
        return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
    }

    // The caller holds the lock. There is no predicate, so this may return early on a notify or a
    // spurious wake, and callers must check their condition again.
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration deadline) override {
        if (deadline == kNever) {
            cv.wait(lock);
            return;
        }
        // Far deadlines would overflow the steady clock's representation.
        const auto limit = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::duration::max()) / 2;
        if (deadline > limit) deadline = limit;
        cv.wait_until(lock, std::chrono::steady_clock::time_point(
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
    }

    // Real time ends a timed wait by itself, so no callback is kept.
    WakerId addWaker(std::function<void()>) override { return 0; }
    void removeWaker(WakerId) override {}
};

struct ClockSlot {
    std::mutex mutex;
    std::shared_ptr<MonotonicClock> clock;  // guarded by mutex; null: steady
};

ClockSlot& slot() {
    static ClockSlot* s = new ClockSlot;  // never destroyed: threads may outlive statics
    return *s;
}

std::shared_ptr<MonotonicClock> steady() {
    static std::shared_ptr<MonotonicClock>* c = new std::shared_ptr<MonotonicClock>(std::make_shared<SteadyClock>());
    return *c;
}

}  // namespace

std::shared_ptr<MonotonicClock> monotonicClock() {
    ClockSlot& s = slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.clock ? s.clock : steady();
}

// Null brings the steady clock back. The result is never null, even on the first call.
std::shared_ptr<MonotonicClock> setMonotonicClock(std::shared_ptr<MonotonicClock> clock) {
    ClockSlot& s = slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::shared_ptr<MonotonicClock> previous = s.clock ? s.clock : steady();
    s.clock = std::move(clock);
    return previous;
}

}  // namespace platform
