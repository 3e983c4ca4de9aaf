// The service's counts in memory and their text form.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <new>

#include "host/common/group_wire.h"
#include "platform/base.h"
#include "host/thread_group.h"
#include "service/metrics.h"

namespace service {

using platform::isValidThreadGroupName;
namespace group_wire = platform::group_wire;
using platform::MemberLoss;
using platform::memberLosses;
using platform::ThreadGroupCounters;
using platform::threadGroupCounters;

namespace {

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

Counts& counts() {
    alignas(Counts) static unsigned char storage[sizeof(Counts)];
    static Counts* c = new (storage) Counts;
    static const Releaser releaser{*c};
    return *c;
}

bool parseUnsigned(std::string_view text, int base, std::uint64_t* out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parseSigned(std::string_view text, std::int64_t* out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Splits on single spaces; an empty field (two spaces, a leading space) is an
// error in a file we wrote ourselves.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = line.find(' ', start);
        out.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return out;
}

bool announcedLess(const ServiceMetrics::Announced& a, std::string_view group, std::uint32_t message) {
    return a.group != group ? std::string_view(a.group) < group : a.message < message;
}

}  // namespace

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
        auto it = std::lower_bound(entries_.begin(), entries_.end(), 0, [&](const ServiceMetrics::Announced& a, int) {
            return announcedLess(a, group, message);
        });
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
    if (reached > 0) c.postsReached.fetch_add(static_cast<std::uint64_t>(reached), std::memory_order_relaxed);
    c.lastChangeUs.store(chTime::getSystemTime().microseconds(), std::memory_order_relaxed);
    c.announced.add(group, message);
}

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

std::string formatMetrics(const ServiceMetrics& m) {
    std::string out;
    auto line = [&out](const char* name, auto value) { out += std::string(name) + " " + std::to_string(value) + "\n"; };
    line("cycles", m.cycles);
    line("scans", m.scans);
    line("scan_errors", m.scanErrors);
    line("events_ignored", m.eventsIgnored);
    line("table_reloads", m.tableReloads);
    line("table_differences", m.tableDifferences);
    line("change_source_failures", m.changeSourceFailures);
    line("posts_reached", m.postsReached);
    line("posts_lost", m.postsLost);
    line("members_skipped", m.membersSkipped);
    line("last_change_us", m.lastChangeUs);
    for (const ServiceMetrics::Announced& a : m.announced) {
        char number[16];
        std::snprintf(number, sizeof number, "0x%x", a.message);
        out += "announced " + a.group + " " + number + " " + std::to_string(a.count) + "\n";
    }
    for (const ServiceMetrics::MemberLost& l : m.memberLosses) {
        out += "member_lost " + l.group + " " + l.member + " " + std::to_string(l.uid) + " " + std::to_string(l.count) +
               "\n";
    }
    return out;
}

bool parseMetrics(std::string_view text, ServiceMetrics* out) {
    ServiceMetrics m;
    struct Field {
        const char* name;
        std::uint64_t* value;
        bool seen;
    };
    std::array<Field, 10> counters{{{"cycles", &m.cycles, false},
                                    {"scans", &m.scans, false},
                                    {"scan_errors", &m.scanErrors, false},
                                    {"events_ignored", &m.eventsIgnored, false},
                                    {"table_reloads", &m.tableReloads, false},
                                    {"table_differences", &m.tableDifferences, false},
                                    {"change_source_failures", &m.changeSourceFailures, false},
                                    {"posts_reached", &m.postsReached, false},
                                    {"posts_lost", &m.postsLost, false},
                                    {"members_skipped", &m.membersSkipped, false}}};
    bool sawLastChange = false;
    if (text.empty() || text.back() != '\n') return false;
    text.remove_suffix(1);
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::vector<std::string_view> f = fields(text.substr(start, end - start));
        start = end + 1;
        if (f.size() == 4 && f[0] == "announced") {
            std::uint64_t number = 0;
            std::uint64_t count = 0;
            if (!isValidThreadGroupName(std::string(f[1])) || f[2].size() < 3 || f[2].substr(0, 2) != "0x" ||
                !parseUnsigned(f[2].substr(2), 16, &number) || number > 0xFFFFFFFFu ||
                !parseUnsigned(f[3], 10, &count) || m.announced.size() >= kMaxAnnouncedKinds) {
                return false;
            }
            const auto message = static_cast<std::uint32_t>(number);
            if (!m.announced.empty() && !announcedLess(m.announced.back(), f[1], message)) return false;
            m.announced.push_back({std::string(f[1]), message, count});
            continue;
        }
        if (f.size() == 5 && f[0] == "member_lost") {
            std::uint64_t id = 0;
            std::uint64_t uid = 0;
            std::uint64_t count = 0;
            const std::string member(f[2]);
            if (!isValidThreadGroupName(std::string(f[1])) ||
                (member != "other" && !group_wire::parseMemberName(member.c_str(), &id)) ||
                !parseUnsigned(f[3], 10, &uid) || uid > 0xFFFFFFFFu || !parseUnsigned(f[4], 10, &count) ||
                m.memberLosses.size() >= kMaxMemberLossLines) {
                return false;
            }
            m.memberLosses.push_back({std::string(f[1]), member, static_cast<std::uint32_t>(uid), count});
            continue;
        }
        if (f.size() != 2) return false;
        if (f[0] == "last_change_us") {
            if (sawLastChange || !parseSigned(f[1], &m.lastChangeUs)) return false;
            sawLastChange = true;
            continue;
        }
        auto field = std::find_if(counters.begin(), counters.end(), [&](const Field& c) { return f[0] == c.name; });
        if (field == counters.end() || field->seen || !parseUnsigned(f[1], 10, field->value)) return false;
        field->seen = true;
    }
    if (!sawLastChange || !std::all_of(counters.begin(), counters.end(), [](const Field& c) { return c.seen; })) {
        return false;
    }
    *out = std::move(m);
    return true;
}

}  // namespace service
