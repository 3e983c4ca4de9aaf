#include "service/notify.h"

#include <string>

#include "platform/metrics.h"
#include "platform/thread.h"
#include "service/messages.h"

namespace {

// The aliveness test runs on every post; the open only while the group is not
// alive, and its result does not matter: the post runs either way and its
// result goes back to the caller.
int postThrough(chThreadGroupSnap& snapshot, const char* groupName, std::uint32_t message, std::uint32_t wParam,
                std::int32_t lParam) {
    if (snapshot.IsThreadGroupAlive() == 0) {
        snapshot.OpenThreadGroup(std::string(groupName));
    }
    const int reached = snapshot.PostGroupMessage(message, wParam, lParam);
    platform::countAnnouncement(groupName, message, reached);
    return reached;
}

}  // namespace

int postNetworkGroupMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) {
    // One per process, built on the first call (thread-safe), destroyed at
    // unload; never shared with the time group.
    static chThreadGroupSnap snapshot;
    return postThrough(snapshot, NETWORK_GROUP_NAME, message, wParam, lParam);
}

int postTimeGroupMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) {
    static chThreadGroupSnap snapshot;
    return postThrough(snapshot, TIME_GROUP_NAME, message, wParam, lParam);
}
