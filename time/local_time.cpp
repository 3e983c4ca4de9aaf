#include "time/local_time.h"

#include <cstdint>

#include "service/messages.h"
#include "service/notify.h"
#include "state/shared_net_info.h"

namespace local_time {

namespace {

// The two offsets added as 32-bit integers. The sum wraps like the 32-bit
// addition it is (computed unsigned, so an extreme pair is no undefined
// behaviour).
std::int32_t offsetSum() {
    // Other components may write the offsets at any time: whole loads.
    SharedNetInfo* info = getSharedNetInfo();
    const auto extra = static_cast<std::uint32_t>(info != nullptr ? loadSharedField(info->extraOffsetSeconds)
                                                                  : initialSharedNetInfo().extraOffsetSeconds);
    const auto zone = static_cast<std::uint32_t>(info != nullptr ? loadSharedField(info->zoneOffsetSeconds)
                                                                 : initialSharedNetInfo().zoneOffsetSeconds);
    return static_cast<std::int32_t>(extra + zone);
}

chTime shift() { return chTime(0, 0, 0, 0, 0, offsetSum(), 0); }

}  // namespace

chTime timeGetLocalTime() {
    const chTime offset = shift();
    return chTime::getSystemTime() + offset;
}

bool timeSetLocalTime(const chTime& localTime) {
    const chTime offset = shift();
    // A refusal is the caller's to know: "true" would report a clock that
    // never moved as set.
    const bool set = chTime::setSystemTime(localTime - offset);
    postTimeGroupMessage(MSG_TIME_CHANGED, 0, 0);
    postTimeGroupMessage(MSG_STATUS_CHANGED, 0, 0);
    return set;
}

}  // namespace local_time
