// The stop-signal thread of linkmondctl watch: it runs its function on a
// signal, and ends and is joined on every way out of its scope, an exception
// thrown after it started included (a joinable std::thread destroyed by the
// unwinding would end the process). Each case blocks signals, so it runs in a
// child of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/fakes/child_process.h"
#include "tools/linkmondctl/signal_waiter.h"

namespace {

using linkmond_test::runInChild;

sigset_t blockedStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

TEST(SignalWaiter, RunsItsFunctionOnASignalOfTheSet) {
    EXPECT_EQ(runInChild([] {
                  const sigset_t set = blockedStopSignals();
                  std::atomic<int> calls{0};
                  {
                      const tools::SignalWaiter waiter(set, [&] { ++calls; });
                      kill(getpid(), SIGHUP);
                      for (int i = 0; i < 1000 && calls.load() == 0; ++i)
                          std::this_thread::sleep_for(std::chrono::milliseconds(5));
                      EXPECT_EQ(calls.load(), 1);
                  }
                  EXPECT_EQ(calls.load(), 1) << "ending the waiter ran the function again";
              }),
              0);
}

TEST(SignalWaiter, AnExceptionAfterItStartedEndsItCleanly) {
    EXPECT_EQ(runInChild([] {
                  const sigset_t set = blockedStopSignals();
                  std::atomic<int> calls{0};
                  try {
                      const tools::SignalWaiter waiter(set, [&] { ++calls; });
                      throw std::runtime_error("the printer failed");
                  } catch (const std::runtime_error&) {
                  }
                  EXPECT_EQ(calls.load(), 0) << "no signal came";
              }),
              0)
        << "the process did not survive the exception (128 + 6: std::terminate)";
}

}  // namespace
