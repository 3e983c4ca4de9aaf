// The stop thread of linkmondctl watch: it runs its function when a stop is
// requested, and is cancelled and joined on every way out of its scope, an
// exception thrown after it started included (a joinable std::thread
// destroyed by the unwinding would end the process). The stop request blocks
// signals, so each case runs in a child of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/fakes/child_process.h"
#include "tools/common/stop_watcher.h"

namespace {

using linkmond_test::runInChild;

TEST(StopWatcher, RunsItsFunctionOnEachStopSignal) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EQ(runInChild([sig] {
                      tools::StopRequest stop;
                      std::atomic<int> calls{0};
                      {
                          const tools::StopWatcher watcher(stop, [&] { ++calls; });
                          kill(getpid(), sig);
                          for (int i = 0; i < 3000 && calls.load() == 0; ++i)
                              std::this_thread::sleep_for(std::chrono::milliseconds(5));
                          EXPECT_EQ(calls.load(), 1);
                      }
                      EXPECT_EQ(calls.load(), 1) << "ending the watcher ran the function again";
                  }),
                  0)
            << "signal " << sig;
    }
}

TEST(StopWatcher, AnExceptionAfterItStartedEndsItCleanly) {
    EXPECT_EQ(runInChild([] {
                  tools::StopRequest stop;
                  std::atomic<int> calls{0};
                  try {
                      const tools::StopWatcher watcher(stop, [&] { ++calls; });
                      throw std::runtime_error("the printer failed");
                  } catch (const std::runtime_error&) {}
                  EXPECT_EQ(calls.load(), 0) << "no stop was requested";
              }),
              0)
        << "the process did not survive the exception (134: std::terminate)";
}

}  // namespace
