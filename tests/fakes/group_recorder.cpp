/*
 * Joins a thread group and collects its messages in a list that the member's callback fills and
 * the waiting methods read, both under one mutex with a condition variable between them. waitFor
 * returns a copy and leaves the list as it was, while messagesUntilMarker removes what it reports.
 * A test that mixes them therefore sees in waitFor only what came after the last marker.
 */
#include "tests/fakes/group_recorder.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "api/linkmond.h"
#include "platform/thread_group.h"
#include "service/messages.h"

namespace linkmond_test {

struct GroupRecorder::Impl {
    std::string group;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<msgObject> received;  // guarded by mutex
    // Declared last and so destroyed first, while the mutex and list its callback uses still
    // exist.
    chThreadGroupMember member;
};

GroupRecorder::GroupRecorder(const std::string& group) : impl_(std::make_unique<Impl>()) {
    impl_->group = group;
    Impl* impl = impl_.get();
    std::string why;
    const bool joined = impl_->member.JoinThreadGroup(
        group,
        [impl](const msgObject& msg) {
            {
                std::lock_guard<std::mutex> hold(impl->mutex);
                impl->received.push_back(msg);
            }
            // Notified after the lock is released, so a woken waiter need not block on it again.
            impl->arrived.notify_all();
        },
        &why);
    if (!joined) throw std::runtime_error("cannot join group " + group + ": " + why);
}

GroupRecorder::~GroupRecorder() { impl_->member.LeaveThreadGroup(); }

std::vector<msgObject> GroupRecorder::waitFor(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(impl_->mutex);
    // On a timeout the result is simply shorter than n; the caller has to check its size.
    impl_->arrived.wait_for(hold, bound, [&] { return impl_->received.size() >= n; });
    return impl_->received;
}

std::vector<std::uint32_t> GroupRecorder::messagesUntilMarker(std::chrono::milliseconds bound) {
    // Through the module's own posting path, so the marker is ordered after
    // everything the module posted from this thread.
    if (impl_->group == NETWORK_GROUP_NAME) {
        PostNetworkGroupMessage(kMarker, 0, 0);
    } else if (impl_->group == TIME_GROUP_NAME) {
        PostTimeGroupMessage(kMarker, 0, 0);
    } else {
        chThreadGroupSnap snap;
        snap.OpenThreadGroup(impl_->group);
        snap.PostGroupMessage(kMarker, 0, 0);
    }

    std::unique_lock<std::mutex> hold(impl_->mutex);
    const auto isMarker = [](const msgObject& m) { return m.message == kMarker; };
    // The whole list is searched, since the marker may have arrived before this wait began.
    const bool seen = impl_->arrived.wait_for(hold, bound, [&] {
        return std::any_of(impl_->received.begin(), impl_->received.end(), isMarker);
    });
    // Thrown before the erase, so the messages received so far stay in the list.
    if (!seen) throw std::runtime_error("the marker posted to " + impl_->group + " never arrived");
    const auto marker = std::find_if(impl_->received.begin(), impl_->received.end(), isMarker);
    std::vector<std::uint32_t> before;
    for (auto it = impl_->received.begin(); it != marker; ++it) before.push_back(it->message);
    // With 5, 7, marker, 9 received, 5 and 7 are returned and 9 stays for the next call.
    impl_->received.erase(impl_->received.begin(), marker + 1);
    return before;
}

}  // namespace linkmond_test
