#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "tools/common/tool_os.h"

namespace tools {

void setEnvironment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

struct StopRequest::Impl {
    sigset_t signals;
    std::atomic<bool> cancelled{false};
};

StopRequest::StopRequest() : impl_(std::make_unique<Impl>()) {
    sigemptyset(&impl_->signals);
    sigaddset(&impl_->signals, SIGINT);
    sigaddset(&impl_->signals, SIGTERM);
    // A closed terminal or a supervisor's reload: a stop as clean as for
    // SIGTERM, rather than death by the default action that leaves member
    // sockets and a service task behind.
    sigaddset(&impl_->signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &impl_->signals, nullptr);
}

StopRequest::~StopRequest() = default;

std::string StopRequest::wait() { return wait({}); }

std::string StopRequest::wait(const std::function<void()>& onHangUp) {
    while (true) {
        int received = 0;
        while (sigwait(&impl_->signals, &received) != 0) {
        }
        if (impl_->cancelled.load()) return "cancelled";
        if (received == SIGHUP && onHangUp) {
            onHangUp();
            continue;
        }
        return "signal " + std::to_string(received);
    }
}

void StopRequest::cancel() {
    impl_->cancelled.store(true);
    // The signal stays pending until wait() takes it, whichever comes first.
    kill(getpid(), SIGTERM);
}

}  // namespace tools
