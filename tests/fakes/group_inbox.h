// A group member for tests: joins a group with a callback and keeps what it
// receives, so a test can wait for and assert exact message sequences.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "host/thread_group.h"

namespace linkmond_test {

struct GroupMessage {
    std::uint32_t message;
    std::uint32_t wParam;
    std::int32_t lParam;
    bool operator==(const GroupMessage&) const = default;
};

class GroupInbox {
public:
    GroupInbox() = default;
    explicit GroupInbox(const std::string& group) { join(group); }

    bool join(const std::string& group, std::string* error = nullptr) {
        return member_.JoinThreadGroup(
            group,
            [this](const msgObject& m) {
                std::lock_guard<std::mutex> lock(mu_);
                messages_.push_back({m.message, m.wParam, m.lParam});
                cv_.notify_all();
            },
            error);
    }
    void leave() { member_.LeaveThreadGroup(); }
    chThreadGroupMember& member() { return member_; }

    // Waits until at least count messages arrived (or the timeout passed) and
    // returns all of them.
    std::vector<GroupMessage> waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
        return messages_;
    }
    std::vector<GroupMessage> received() {
        std::lock_guard<std::mutex> lock(mu_);
        return messages_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<GroupMessage> messages_;  // guarded by mu_
    chThreadGroupMember member_;          // last: leaves before the rest goes
};

}  // namespace linkmond_test
