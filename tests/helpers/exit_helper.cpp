// A host that ends while the library's own threads are busy, as hosts often
// do: without stopping anything first.
//
//   exit_helper service     starts the network service on a clock that runs
//                           a million times faster than real time, so that
//                           its 3 s cycle runs back to back, lets it run a
//                           little and returns from main, service running
//   exit_helper deliveries  joins "networkGroup" with a callback that logs,
//                           posts to it from a second thread without pause
//                           and calls exit() once deliveries flow
//
// Both exit with status 0 when the process ends cleanly.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/log.h"
#include "host/thread_group.h"
#include "service/messages.h"
#include "service/notify.h"
#include "service/service_control.h"

namespace {

class FastClock final : public platform::MonotonicClock {
public:
    static constexpr std::int64_t kSpeedUp = 1'000'000;

    // Counted from this clock's start, not the system's: the system clock's
    // count (its uptime) times the speed-up leaves the 64-bit range after
    // about 2.5 hours of uptime.
    Duration now() const override {
        return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start_) * kSpeedUp;
    }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration deadline) override {
        if (deadline == kNever) {
            cv.wait(lock);
            return;
        }
        cv.wait_until(lock,
                      start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline / kSpeedUp));
    }
    WakerId addWaker(std::function<void()>) override { return 0; }
    void removeWaker(WakerId) override {}

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

int serviceExit() {
    platform::setMonotonicClock(std::make_shared<FastClock>());
    service::startNetworkService(true);
    // Cycles run back to back from here; whichever one runs when main
    // returns meets the exit handlers.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}

// Only objects without destructors: the callback runs on into exit.
std::atomic<int> g_delivered{0};
chThreadGroupMember* g_member = nullptr;  // never left: the process ends joined

int deliveriesExit() {
    g_member = new chThreadGroupMember;
    std::string error;
    if (!g_member->JoinThreadGroup(
            NETWORK_GROUP_NAME,
            [](const msgObject& msg) {
                SpdLog_ModuleTrace(0, "exit_helper", "delivered 0x%x", msg.message);
                g_delivered.fetch_add(1);
            },
            &error)) {
        std::fprintf(stderr, "exit_helper: cannot join: %s\n", error.c_str());
        return 1;
    }
    std::thread([] {
        for (;;) postNetworkGroupMessage(MSG_STATUS_CHANGED, 0, 0);
    }).detach();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_delivered.load() < 200) {
        if (std::chrono::steady_clock::now() > giveUp) {
            std::fprintf(stderr, "exit_helper: no deliveries\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "service") == 0) return serviceExit();
    if (argc == 2 && std::strcmp(argv[1], "deliveries") == 0) return deliveriesExit();
    std::fprintf(stderr, "usage: exit_helper service|deliveries\n");
    return 2;
}
