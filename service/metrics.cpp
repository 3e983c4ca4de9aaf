// The service's counts in memory (their text form: metrics_text.cpp).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "platform/base.h"
#include "host/thread_group.h"
#include "service/metrics.h"

namespace service {

using platform::MemberLoss;
using platform::memberLosses;
using platform::ThreadGroupCounters;
using platform::threadGroupCounters;

namespace {

// Each counter is atomic by itself and nothing ties them together, so a reader may see one updated
// before another. announced brings its own lock.
struct Counts {
    std::atomic<std::uint64_t> cycles{0};
    std::atomic<std::uint64_t> scans{0};
    std::atomic<std::uint64_t> scanErrors{0};
    std::atomic<std::uint64_t> eventsIgnored{0};
    std::atomic<std::uint64_t> tableReloads{0};
    std::atomic<std::uint64_t> tableDifferences{0};
    std::atomic<std::uint64_t> changeSourceFailures{0};
    std::atomic<std::uint64_t> postsReached{0};
    std::atomic<std::int64_t> lastChangeUs{0};
    AnnouncementCounts announced;
};

// Built in place and never destroyed: the service's thread counts while exit
// handlers run. What the counts hold on the heap is let go when statics go,
// at exit or unload, so that an unloaded library leaves nothing behind.
struct Releaser {
    Counts& counts;
    ~Releaser() { counts.announced.release(); }
};

// The order of the statics matters: the releaser needs a built Counts to refer to. After its
// destructor has run, the atomics and the mutex are still usable, so late calls keep counting.
Counts& counts() {
    alignas(Counts) static unsigned char storage[sizeof(Counts)];
    static Counts* c = new (storage) Counts;
    static const Releaser releaser{*c};
    return *c;
}

// Orders by group first, then by number: ("networkGroup", 0xB0007) comes before ("timeGroup",
// 0xB0001). add searches and inserts by this order.
bool announcedLess(const ServiceMetrics::Announced& a, std::string_view group, std::uint32_t message) {
    return a.group != group ? std::string_view(a.group) < group : a.message < message;
}

}  // namespace

// Relaxed order is enough because no other data is published through these counters.
void countMetric(MetricEvent event, std::uint64_t times) noexcept {
    Counts& c = counts();
    const auto add = [times](std::atomic<std::uint64_t>& counter) {
        counter.fetch_add(times, std::memory_order_relaxed);
    };
    switch (event) {
    case MetricEvent::Cycle: add(c.cycles); break;
    case MetricEvent::Scan: add(c.scans); break;
    case MetricEvent::ScanError: add(c.scanErrors); break;
    case MetricEvent::EventIgnored: add(c.eventsIgnored); break;
    case MetricEvent::TableReload: add(c.tableReloads); break;
    case MetricEvent::TableCheckDifference: add(c.tableDifferences); break;
    case MetricEvent::ChangeSourceFailure: add(c.changeSourceFailures); break;
    }
}

void AnnouncementCounts::add(std::string_view group, std::uint32_t message) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mu_);
        // The 0 is a dummy search value: the comparison uses the captured group and message, so no
        // Announced with its string is built just to search.
        auto it = std::lower_bound(entries_.begin(), entries_.end(), 0, [&](const ServiceMetrics::Announced& a, int) {
            return announcedLess(a, group, message);
        });
        // lower_bound gives the first entry not less than the wanted one: either the match or the
        // place where inserting keeps the order. With 32 kinds held, a known kind still counts up
        // and a new one is dropped.
        if (it != entries_.end() && it->group == group && it->message == message) {
            ++it->count;
        } else if (entries_.size() < kMaxAnnouncedKinds) {
            entries_.insert(it, ServiceMetrics::Announced{std::string(group), message, 1});
        }
    } catch (...) {
        // Out of memory: this post goes uncounted, the poster goes on.
    }
}

void AnnouncementCounts::release() noexcept {
    // Declared before the lock, so it is destroyed after the mutex is released and the memory is
    // freed outside it. The swap also gives up the capacity, which clear() would keep.
    std::vector<ServiceMetrics::Announced> gone;
    std::lock_guard<std::mutex> lock(mu_);
    gone.swap(entries_);
}

std::vector<ServiceMetrics::Announced> AnnouncementCounts::snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
}

void countAnnouncement(std::string_view group, std::uint32_t message, int reached) noexcept {
    Counts& c = counts();
    // A negative result must not reach the cast: -1 would become 2^64 - 1 and wrap the total down
    // by one. The time and the kind below are recorded even when nobody was reached.
    if (reached > 0) c.postsReached.fetch_add(static_cast<std::uint64_t>(reached), std::memory_order_relaxed);
    c.lastChangeUs.store(chTime::getSystemTime().microseconds(), std::memory_order_relaxed);
    c.announced.add(group, message);
}

// Loads the counters one after another while other threads may go on counting, so the result is
// not a single instant's picture.
ServiceMetrics currentMetrics() {
    Counts& c = counts();
    ServiceMetrics m;
    m.cycles = c.cycles.load(std::memory_order_relaxed);
    m.scans = c.scans.load(std::memory_order_relaxed);
    m.scanErrors = c.scanErrors.load(std::memory_order_relaxed);
    m.eventsIgnored = c.eventsIgnored.load(std::memory_order_relaxed);
    m.tableReloads = c.tableReloads.load(std::memory_order_relaxed);
    m.tableDifferences = c.tableDifferences.load(std::memory_order_relaxed);
    m.changeSourceFailures = c.changeSourceFailures.load(std::memory_order_relaxed);
    m.postsReached = c.postsReached.load(std::memory_order_relaxed);
    const ThreadGroupCounters groups = threadGroupCounters();
    m.postsLost = groups.lostFullQueue;
    m.membersSkipped = groups.skippedMembers;
    try {
        for (const MemberLoss& l : memberLosses()) {
            // Members past the 64th are left out of the list only; postsLost comes from the
            // transport's own total.
            if (m.memberLosses.size() == kMaxMemberLossLines) break;
            m.memberLosses.push_back({l.group, l.member, l.uid, l.lost});
        }
    } catch (...) {
        m.memberLosses.clear();  // out of memory: the total still says it
    }
    m.lastChangeUs = c.lastChangeUs.load(std::memory_order_relaxed);
    m.announced = c.announced.snapshot();
    return m;
}

}  // namespace service
