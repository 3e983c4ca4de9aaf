// A monotonic clock that moves only when a test says so.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "platform/clock.h"

namespace linkmond_test {

class FakeClock final : public platform::MonotonicClock {
public:
    Duration now() const override;
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration deadline) override;
    WakerId addWaker(std::function<void()> wake) override;
    void removeWaker(WakerId id) override;

    // Moves the clock forward and wakes every framework loop that waits on
    // it. Returns once the loops have been notified, not once they have run:
    // follow with a fence (chThreadSnap::invoke) to wait for the ticks.
    void advance(Duration by);
    void advance(std::chrono::milliseconds by) { advance(std::chrono::duration_cast<Duration>(by)); }

private:
    mutable std::mutex m_;
    Duration now_{std::chrono::hours(1)};                               // guarded by m_
    WakerId nextId_ = 1;                                                // guarded by m_
    std::map<WakerId, std::shared_ptr<std::function<void()>>> wakers_;  // guarded by m_
};

// Installs a FakeClock for the scope; threads created inside it use it.
class ScopedFakeClock {
public:
    ScopedFakeClock();
    ~ScopedFakeClock();
    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
    FakeClock& operator*() const { return *clock_; }
    FakeClock* operator->() const { return clock_.get(); }

private:
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<platform::MonotonicClock> previous_;
};

}  // namespace linkmond_test
