// A thread that waits for one of a set of signals and then runs a function;
// the signals must be blocked in every thread (block them before any thread
// starts). It is ended and joined on every way out of the owner's scope, an
// exception included: a std::thread still joinable when destroyed would end
// the process with std::terminate.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace tools {

class SignalWaiter {
public:
    // signals must not be empty.
    SignalWaiter(const sigset_t& signals, std::function<void()> onSignal)
        : signals_(signals), wakeUp_(firstOf(signals)), thread_([this, onSignal = std::move(onSignal)] {
              int received = 0;
              sigwait(&signals_, &received);
              if (!stopping_.load()) onSignal();
          }) {}
    ~SignalWaiter() {
        // Still in sigwait unless a signal came: wake it with one of the set,
        // sent to this thread only.
        stopping_.store(true);
        pthread_kill(thread_.native_handle(), wakeUp_);
        thread_.join();
    }
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

private:
    static int firstOf(const sigset_t& signals) {
        for (int s = 1; s < NSIG; ++s)
            if (sigismember(&signals, s) == 1) return s;
        return SIGTERM;
    }
    const sigset_t signals_;
    const int wakeUp_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;  // last: starts after the members it reads
};

}  // namespace tools
