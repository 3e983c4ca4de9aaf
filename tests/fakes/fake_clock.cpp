#include "tests/fakes/fake_clock.h"

#include <vector>

namespace linkmond_test {

platform::MonotonicClock::Duration FakeClock::now() const {
    std::lock_guard<std::mutex> lock(m_);
    return now_;
}

// Only an advance moves this clock, and every advance calls the wakers, which
// notify cv under the caller's lock: waiting without a deadline loses nothing.
void FakeClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration deadline) {
    if (now() >= deadline) return;
    cv.wait(lock);
}

platform::MonotonicClock::WakerId FakeClock::addWaker(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(m_);
    const WakerId id = nextId_++;
    wakers_.emplace(id, std::make_shared<std::function<void()>>(std::move(wake)));
    return id;
}

void FakeClock::removeWaker(WakerId id) {
    std::lock_guard<std::mutex> lock(m_);
    wakers_.erase(id);
}

void FakeClock::advance(Duration by) {
    std::vector<std::shared_ptr<std::function<void()>>> wakers;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (by > Duration::zero()) now_ += by;
        for (auto& [id, wake] : wakers_) wakers.push_back(wake);
    }
    for (auto& wake : wakers) (*wake)();
}

ScopedFakeClock::ScopedFakeClock()
    : clock_(std::make_shared<FakeClock>()), previous_(platform::setMonotonicClock(clock_)) {}

ScopedFakeClock::~ScopedFakeClock() { platform::setMonotonicClock(previous_); }

}  // namespace linkmond_test
