#include "service/notify.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "service/metrics.h"
#include "host/thread.h"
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
    service::countAnnouncement(groupName, message, reached);
    return reached;
}

// One group's snapshot, built on the first post in the process and never
// shared with the other group. The holder has no destructor: the service's
// thread and the host's threads may post while exit handlers run, and then
// find it still there. The snapshot itself is destroyed at exit or unload
// once no post is using it; a post that comes later is dropped (-1).
struct GroupPoster {
    std::atomic<chThreadGroupSnap*> snapshot{nullptr};
    std::atomic<int> posting{0};  // posts between their count and their end
};
constinit GroupPoster g_networkPoster;
constinit GroupPoster g_timePoster;

// Registered right after the snapshot is built, so it runs before anything
// built earlier is destroyed.
struct Retirer {
    GroupPoster& poster;
    ~Retirer() {
        chThreadGroupSnap* snapshot = poster.snapshot.exchange(nullptr);
        // Posts never block, so one in progress ends soon; one that does not
        // end in time keeps the snapshot, which is then left to the process.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (poster.posting.load() != 0) {
            if (std::chrono::steady_clock::now() > giveUp) return;
            std::this_thread::yield();
        }
        delete snapshot;
    }
};

int post(GroupPoster& poster, const char* groupName, std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) {
    // Counted before the snapshot is read, and the retirer takes the snapshot
    // away before it reads the count: whichever comes second sees the other.
    poster.posting.fetch_add(1);
    chThreadGroupSnap* snapshot = poster.snapshot.load();
    const int reached = snapshot != nullptr ? postThrough(*snapshot, groupName, message, wParam, lParam) : -1;
    poster.posting.fetch_sub(1);
    return reached;
}

}  // namespace

int postNetworkGroupMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) {
    static Retirer retirer = [] {
        g_networkPoster.snapshot.store(new chThreadGroupSnap);
        return Retirer{g_networkPoster};
    }();
    return post(g_networkPoster, NETWORK_GROUP_NAME, message, wParam, lParam);
}

int postTimeGroupMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) {
    static Retirer retirer = [] {
        g_timePoster.snapshot.store(new chThreadGroupSnap);
        return Retirer{g_timePoster};
    }();
    return post(g_timePoster, TIME_GROUP_NAME, message, wParam, lParam);
}
