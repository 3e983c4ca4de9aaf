// The OS-neutral half of thread groups: names, counters, the loss report and
// delivery into the thread framework. The transport is in platform/<os>/.
#include "host/thread_group.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "host/common/group_wire.h"
#include "platform/report.h"
#include "platform/thread_name.h"
#include "host/common/thread_group_core.h"
#include "host/settings.h"
#include "platform/strings.h"

namespace platform::group_core {

Counters& counters() {
    // Trivially destructible, so never destroyed: library threads may count
    // until the process ends.
    static_assert(std::is_trivially_destructible_v<Counters>);
    static Counters c;
    return c;
}

MonotonicClock::Duration reportNow() { return monotonicClock()->now(); }

void MemberDelivery::open(std::shared_ptr<const Delivery> delivery) {
    std::shared_ptr<const Delivery> old;  // released outside the lock: its captures may do anything
    std::lock_guard<std::mutex> lock(m_);
    old = std::exchange(delivery_, std::move(delivery));
}

void MemberDelivery::close() {
    std::shared_ptr<const Delivery> old;
    std::unique_lock<std::mutex> lock(m_);
    old = std::move(delivery_);
    delivery_.reset();
    const std::thread::id self = std::this_thread::get_id();
    idle_.wait(lock, [&] { return deliveringOn_ == std::thread::id() || deliveringOn_ == self; });
}

bool MemberDelivery::isOpen() const {
    std::lock_guard<std::mutex> lock(m_);
    return delivery_ != nullptr;
}

std::string MemberDelivery::group() const {
    std::shared_ptr<const Delivery> d;
    {
        std::lock_guard<std::mutex> lock(m_);
        d = delivery_;
    }
    return d ? d->group : std::string();
}

bool ReceiverThread::start(std::function<void()> run) {
    try {
        thread_ = std::thread([run = std::move(run)] {
            osNameCurrentThread("lm-groups");
            run();
        });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void ReceiverThread::finish() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

bool MemberDelivery::deliver(const msgObject& msg) {
    std::shared_ptr<const Delivery> d;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!delivery_) return false;
        d = delivery_;
        deliveringOn_ = std::this_thread::get_id();
    }
    counters().delivered.fetch_add(1, std::memory_order_relaxed);
    try {
        d->callback(msg);
    } catch (...) {
        // Exceptions must not end the receiver thread.
        platform::report(4, "ThreadGroup", "group \"%s\": a member's callback threw; message 0x%x dropped",
                         d->group.c_str(), msg.message);
    }
    d.reset();  // the last reference when the callback left: its captures go here,
                // unlocked
    std::lock_guard<std::mutex> lock(m_);
    deliveringOn_ = std::thread::id();
    idle_.notify_all();
    return true;
}

}  // namespace platform::group_core

namespace {

using platform::group_core::counters;
using platform::group_core::LossReport;

// What one handler membership has waiting in its host thread's queue.
struct HandlerFeed {
    HandlerFeed(chMessageHandler* h, std::string g) : handler(h), group(std::move(g)) {}
    chMessageHandler* const handler;
    const std::string group;
    std::atomic<std::size_t> queued{0};
    std::mutex m;
    LossReport drops;  // guarded by m

    void dropped() {
        counters().droppedHandlerQueue.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(m);
        if (const std::uint64_t n = drops.lost(platform::group_core::reportNow())) {
            platform::report(3, "ThreadGroup",
                             "group \"%s\": a member's message queue is full; %llu message(s) dropped since the "
                             "last report",
                             group.c_str(), static_cast<unsigned long long>(n));
        }
    }
};

// One queued message: gives its place back when the call has run or has
// been dropped (handler detached, thread stopped), whichever destroys it.
struct QueuedSlot {
    std::shared_ptr<HandlerFeed> feed;
    ~QueuedSlot() { feed->queued.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

bool chThreadGroupMember::JoinThreadGroup(const std::string& name, chMessageHandler* handler, std::string* errorText) {
    auto feed = std::make_shared<HandlerFeed>(handler, name);
    return JoinThreadGroup(
        name,
        [feed](const msgObject& m) {
            if (feed->queued.fetch_add(1, std::memory_order_relaxed) >= kHandlerQueueLimit) {
                feed->queued.fetch_sub(1, std::memory_order_relaxed);
                feed->dropped();
                return;
            }
            auto slot = std::make_shared<QueuedSlot>();
            slot->feed = feed;
            // The handler is looked up by address, never through its memory:
            // a detached or destroyed handler just makes the post fail.
            feed->handler->hostThread().post(feed->handler,
                                             [slot, msg = m]() mutable { slot->feed->handler->onThreadMessage(msg); });
        },
        errorText);
}

namespace platform {

ThreadGroupCounters threadGroupCounters() {
    const group_core::Counters& c = group_core::counters();
    ThreadGroupCounters out;
    out.delivered = c.delivered.load(std::memory_order_relaxed);
    out.lostFullQueue = c.lostFullQueue.load(std::memory_order_relaxed);
    out.removedDead = c.removedDead.load(std::memory_order_relaxed);
    out.droppedMalformed = c.droppedMalformed.load(std::memory_order_relaxed);
    out.droppedForeign = c.droppedForeign.load(std::memory_order_relaxed);
    out.droppedHandlerQueue = c.droppedHandlerQueue.load(std::memory_order_relaxed);
    out.snapshotsConstructed = c.snapshotsConstructed.load(std::memory_order_relaxed);
    out.refusedConnections = c.refusedConnections.load(std::memory_order_relaxed);
    out.skippedMembers = c.skippedMembers.load(std::memory_order_relaxed);
    return out;
}

namespace {

// Per-member losses: a fixed table under a spin lock (taken only to count a
// loss or to read the table for the metrics).
struct LossSlot {
    char group[72];
    char member[24];
    std::uint32_t uid;
    std::uint64_t lost;
};
constinit LossSlot g_losses[kMaxMemberLossEntries] = {};
constinit std::size_t g_lossSlots = 0;  // guarded by g_lossLock
constinit std::atomic_flag g_lossLock = ATOMIC_FLAG_INIT;

class LossLock {
public:
    LossLock() {
        while (g_lossLock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~LossLock() { g_lossLock.clear(std::memory_order_release); }
    LossLock(const LossLock&) = delete;
    LossLock& operator=(const LossLock&) = delete;
};

void copyName(char* to, std::size_t size, const std::string& from) {
    const std::size_t n = std::min(from.size(), size - 1);
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

}  // namespace

std::vector<MemberLoss> memberLosses() {
    std::vector<MemberLoss> out;
    out.reserve(kMaxMemberLossEntries);
    LossLock lock;
    for (std::size_t i = 0; i < g_lossSlots; ++i) {
        out.push_back(MemberLoss{g_losses[i].group, g_losses[i].member, g_losses[i].uid, g_losses[i].lost});
    }
    return out;
}

}  // namespace platform

namespace platform::group_core {

void countMemberLoss(const std::string& group, const std::string& member, std::uint32_t uid, std::uint64_t n) noexcept {
    counters().lostFullQueue.fetch_add(n, std::memory_order_relaxed);
    LossLock lock;
    // The member's own entry; with no room left, the group's "other".
    const bool room = g_lossSlots + 1 < kMaxMemberLossEntries;
    for (const bool named : {true, false}) {
        const std::string& name = named ? member : std::string("other");
        for (std::size_t i = 0; i < g_lossSlots; ++i) {
            if (group == g_losses[i].group && name == g_losses[i].member) {
                g_losses[i].lost += n;
                return;
            }
        }
        if (named && !room) continue;
        if (g_lossSlots == kMaxMemberLossEntries) return;  // counted in the total only
        LossSlot& slot = g_losses[g_lossSlots++];
        copyName(slot.group, sizeof slot.group, group);
        copyName(slot.member, sizeof slot.member, name);
        slot.uid = named ? uid : 0;
        slot.lost = n;
        return;
    }
}

}  // namespace platform::group_core

namespace platform {}  // namespace platform
