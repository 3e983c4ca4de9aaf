// What the running service counts, for `linkmondctl metrics`.
//
// Every process counts in memory (the counters cost one relaxed atomic add);
// only the service's process writes them out, to the file "metrics" of its
// runtime directory after each monitoring cycle, and any process may read
// that file. Like the record, the file is trusted only when its owner wrote
// it: a regular file owned by the reader, in the checked runtime directory.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace service {

struct ServiceMetrics {
    std::uint64_t cycles = 0;                // monitoring cycles run
    std::uint64_t scans = 0;                 // adapter scans started
    std::uint64_t scanErrors = 0;            // scans the OS failed (counted as no change)
    std::uint64_t eventsIgnored = 0;         // notifications that changed nothing a scan reads
    std::uint64_t tableReloads = 0;          // full dumps to recover the kept adapter table
    std::uint64_t tableDifferences = 0;      // checks that found the kept table wrong (a fault)
    std::uint64_t changeSourceFailures = 0;  // change notifications that failed or could not be had
    std::uint64_t postsReached = 0;          // group members reached by posts from this process
    std::uint64_t postsLost = 0;             // posts from this process a full member queue refused
    std::uint64_t membersSkipped = 0;        // member entries left unconnected by a limit
    // System time (microseconds since the epoch) of the last change announced
    // to a group from this process; 0 before the first.
    std::int64_t lastChangeUs = 0;
    struct Announced {
        std::string group;
        std::uint32_t message = 0;
        std::uint64_t count = 0;
        bool operator==(const Announced&) const = default;
    };
    // Posts per group and message number, ordered by group then number. At
    // most kMaxAnnouncedKinds entries: numbers beyond that are not itemised.
    std::vector<Announced> announced;
    // postsLost per member, as the group transport itemises them (member
    // "other" for the rest).
    struct MemberLost {
        std::string group;
        std::string member;
        std::uint32_t uid = 0;
        std::uint64_t count = 0;
        bool operator==(const MemberLost&) const = default;
    };
    std::vector<MemberLost> memberLosses;
    bool operator==(const ServiceMetrics&) const = default;
};
constexpr std::size_t kMaxAnnouncedKinds = 32;
constexpr std::size_t kMaxMemberLossLines = 64;

// Posts per group and message number, as ServiceMetrics::announced holds
// them. Any thread may add.
class AnnouncementCounts {
public:
    // Out of memory, or with kMaxAnnouncedKinds kinds already held, a new
    // kind goes uncounted.
    void add(std::string_view group, std::uint32_t message) noexcept;
    std::vector<ServiceMetrics::Announced> snapshot() const;
    // Lets go of the entries and their memory; counting goes on from none.
    void release() noexcept;

private:
    mutable std::mutex mu_;
    std::vector<ServiceMetrics::Announced> entries_;  // guarded by mu_; ordered
};

enum class MetricEvent { Cycle, Scan, ScanError, EventIgnored, TableReload, TableCheckDifference, ChangeSourceFailure };
void countMetric(MetricEvent event, std::uint64_t times = 1) noexcept;
// One post to a group; reached is what the post returned (members reached,
// negative when there was no group).
void countAnnouncement(std::string_view group, std::uint32_t message, int reached) noexcept;

// This process's counts so far (postsLost from the group transport).
ServiceMetrics currentMetrics();

// The file's text: one "name value" pair a line, "announced <group>
// <0xnumber> <count>" for each entry, "member_lost <group> <member> <uid>
// <count>" for each member that lost posts. parseMetrics takes only what
// formatMetrics writes and fails on anything else.
std::string formatMetrics(const ServiceMetrics& metrics);
bool parseMetrics(std::string_view text, ServiceMetrics* out);

// Replaces the runtime directory's "metrics" file with this process's counts.
bool writeMetricsFile(std::string* why = nullptr);
// Reads and checks it; false with why when absent, refused or malformed.
bool readMetricsFile(ServiceMetrics* out, std::string* why);

}  // namespace service
