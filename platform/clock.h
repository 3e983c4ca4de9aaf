// The monotonic clock that framework threads and timers measure time on.
//
// By default it is the machine's steady clock. Tests install a clock of their
// own (see tests/fakes/fake_clock.h) before they create threads, so that a
// timer of seconds is driven in microseconds and never by sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

class MonotonicClock {
public:
    using Duration = std::chrono::nanoseconds;  // since an arbitrary, fixed epoch
    static constexpr Duration kNever = Duration::max();

    virtual ~MonotonicClock() = default;

    // Never decreases.
    virtual Duration now() const = 0;

    // Blocks on cv, whose lock the caller holds (released while blocked), until
    // now() >= deadline or cv is notified; may also return spuriously. The
    // caller re-checks its own conditions. kNever waits for a notification.
    virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration deadline) = 0;

    // A clock that moves other than with real time calls every registered
    // waker after each move, so that waiters re-check their deadlines. A
    // waker takes the lock of the cv it notifies; the clock never holds a lock
    // of its own while calling it. After removeWaker returns, a call already
    // in progress may still finish: wakers must tolerate their target being
    // gone (capture a weak reference). The real clock never calls them.
    using WakerId = std::uint64_t;
    virtual WakerId addWaker(std::function<void()> wake) = 0;
    virtual void removeWaker(WakerId id) = 0;
};

// The clock new framework threads take at their construction. A thread keeps
// the clock it took for its whole life, so install a clock before creating
// the threads that should use it.
std::shared_ptr<MonotonicClock> monotonicClock();
// Installs a clock (null restores the steady clock); returns the previous one.
std::shared_ptr<MonotonicClock> setMonotonicClock(std::shared_ptr<MonotonicClock> clock);

}  // namespace platform
