// What every group transport shares: the process's counters and the
// rate-limited loss report. Internal to the platform layer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "host/thread_group.h"

namespace platform::group_core {

struct Counters {
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> lostFullQueue{0};
    std::atomic<std::uint64_t> removedDead{0};
    std::atomic<std::uint64_t> droppedMalformed{0};
    std::atomic<std::uint64_t> droppedForeign{0};
    std::atomic<std::uint64_t> droppedHandlerQueue{0};
    std::atomic<std::uint64_t> snapshotsConstructed{0};
    std::atomic<std::uint64_t> refusedConnections{0};
    std::atomic<std::uint64_t> skippedMembers{0};
};

Counters& counters();

// Counts n posts lost for one member (also in lostFullQueue). Never throws:
// out of memory the loss is counted in the total only.
void countMemberLoss(const std::string& group, const std::string& member, std::uint32_t uid,
                     std::uint64_t n = 1) noexcept;

// The time loss reports are measured on: the framework's monotonic clock, so
// that tests can move it.
MonotonicClock::Duration reportNow();

// Losses come in floods (a stopped member, a slow reader), so they are
// reported at most once per interval, each report saying how many were lost since
// the previous one. A line is due at the first loss, then at the first event
// (a loss or any other post) once the interval has passed, so that the tail of
// a flood is reported too; flush() takes what is left when the source goes.
// Not thread-safe: the owner guards it.
class LossReport {
public:
    using Duration = MonotonicClock::Duration;
    static constexpr Duration kInterval = std::chrono::seconds(10);

    // Counts n losses; returns how many to report in a line now (0: none).
    std::uint64_t lost(Duration now, std::uint64_t n = 1) {
        unreported_ += n;
        return due(now);
    }
    // For events without loss: what is to be reported now, if anything.
    std::uint64_t due(Duration now) {
        if (unreported_ == 0) return 0;
        if (reported_ && now - lastLine_ < kInterval) return 0;
        reported_ = true;
        lastLine_ = now;
        return take();
    }
    std::uint64_t flush() { return take(); }
    bool pending() const { return unreported_ != 0; }

private:
    std::uint64_t take() {
        const std::uint64_t n = unreported_;
        unreported_ = 0;
        return n;
    }
    std::uint64_t unreported_ = 0;
    bool reported_ = false;
    Duration lastLine_{};
};

// What a membership delivers to, fixed for one join. A delivery in progress
// holds its own reference, so leaving or re-joining from inside the callback
// never destroys the callback that runs.
struct Delivery {
    std::string group;
    chThreadGroupMember::Callback callback;
};

// The delivery side of one membership, the same on every transport: whether
// it delivers, to what, and which thread is inside its callback. A
// transport's receiver thread hands each message to deliver(); leave calls
// close(). No lock of the transport may be held around either: the callback
// may join, leave, or wait for threads that do.
class MemberDelivery {
public:
    void open(std::shared_ptr<const Delivery> delivery);
    // Once it returns no delivery starts, and one running on another thread
    // has ended; one running on the calling thread (leaving from inside the
    // callback) goes on.
    void close();
    bool isOpen() const;
    std::string group() const;  // "" when closed

    // Runs the callback for msg on the calling thread, counting it; false
    // (nothing run) when closed. An exception from the callback is reported.
    bool deliver(const msgObject& msg);

private:
    mutable std::mutex m_;
    std::condition_variable idle_;              // a delivery ended
    std::shared_ptr<const Delivery> delivery_;  // guarded by m_; null when closed
    std::thread::id deliveringOn_;              // guarded by m_; the thread inside the callback, if any
};

// A membership's state as the queries report it, by the same rule on every
// transport: joined from the end of a join to the start of leave, and only
// while it delivers.
template <typename Member>
bool isJoined(const Member& m) {
    return m.joined.load() && m.delivery.isOpen();
}
template <typename Member>
std::string joinedGroup(const Member& m) {
    return m.joined.load() ? m.delivery.group() : std::string();
}

// The receiver's one thread, alike on every transport: named "lm-groups" for
// the OS's tools, and at exit joined, or let go when exit runs on the thread
// itself (a callback that called exit), where a join would never return.
class ReceiverThread {
public:
    // Runs run on the new thread; false when no thread could be made.
    bool start(std::function<void()> run);
    // Once the thread has been told to stop: waits for it to end.
    void finish();

private:
    std::thread thread_;
};

}  // namespace platform::group_core
