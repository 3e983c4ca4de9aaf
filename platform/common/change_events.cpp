// The OS-neutral half of change events: the resume detector and the source
// factory.
#include <mutex>
#include <utility>

#include "platform/change_events.h"

namespace platform {

bool ResumeDetector::observe(std::chrono::nanoseconds sleptSoFar) {
    const bool jumped = have_ && sleptSoFar - last_ >= kThreshold;
    have_ = true;
    last_ = sleptSoFar;
    return jumped;
}

namespace {

struct FactorySlot {
    std::mutex m;
    ChangeSourceFactory factory;  // guarded by m; empty: the OS's
};

FactorySlot& factorySlot() {
    static FactorySlot* s = new FactorySlot;  // never destroyed: services may outlive statics
    return *s;
}

}  // namespace

ChangeSourceFactory setChangeSourceFactory(ChangeSourceFactory factory) {
    FactorySlot& s = factorySlot();
    std::lock_guard<std::mutex> lock(s.m);
    return std::exchange(s.factory, std::move(factory));
}

std::unique_ptr<ChangeSource> makeChangeSource() {
    ChangeSourceFactory factory;
    {
        FactorySlot& s = factorySlot();
        std::lock_guard<std::mutex> lock(s.m);
        factory = s.factory;
    }
    return factory ? factory() : makeOsChangeSource();
}

}  // namespace platform
