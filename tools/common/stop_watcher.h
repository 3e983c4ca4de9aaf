// Runs a function on a thread of its own when a stop is requested (see
// StopRequest). The thread is cancelled and joined on every way out of the
// owner's scope, an exception included: a std::thread still joinable when
// destroyed would end the process with std::terminate.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "tools/common/tool_os.h"

namespace tools {

class StopWatcher {
public:
    // stop must outlive this object.
    StopWatcher(StopRequest& stop, std::function<void()> onStop)
        : stop_(stop), thread_([this, onStop = std::move(onStop)] {
              if (stop_.wait() != "cancelled") onStop();
          }) {}
    ~StopWatcher() {
        stop_.cancel();
        thread_.join();
    }
    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;

private:
    StopRequest& stop_;
    std::thread thread_;  // last: starts after stop_ is set
};

}  // namespace tools
