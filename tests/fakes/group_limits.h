// Thread-group limits set for one test and put back after it.
#pragma once

#include "host/thread_group.h"

namespace linkmond_test {

class ScopedGroupLimits {
public:
    template <typename Change>
    explicit ScopedGroupLimits(Change change) {
        platform::ThreadGroupLimits limits = saved_;
        change(limits);
        platform::setThreadGroupLimits(limits);
    }
    ~ScopedGroupLimits() { platform::setThreadGroupLimits(saved_); }
    ScopedGroupLimits(const ScopedGroupLimits&) = delete;
    ScopedGroupLimits& operator=(const ScopedGroupLimits&) = delete;

private:
    platform::ThreadGroupLimits saved_ = platform::threadGroupLimits();
};

// A poster that keeps nothing for a member beyond its socket buffer:
// for tests of what a full queue does, which would otherwise need thousands
// of posts to fill it.
inline ScopedGroupLimits shortMemberQueues() {
    return ScopedGroupLimits([](platform::ThreadGroupLimits& l) { l.memberQueue = 0; });
}

}  // namespace linkmond_test
