// The metrics file's text: what the service's process writes and every
// reader (linkmondctl, the daemon's .prom file) parses. Kept apart from the
// counting so that a reader carries the format and nothing else.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "host/common/group_wire.h"
#include "host/thread_group.h"
#include "service/metrics.h"

namespace service {

using platform::isValidThreadGroupName;
namespace group_wire = platform::group_wire;

namespace {

// Succeeds only if the digits fill the whole text: from_chars stops at the first character it
// can't use, so "12a" leaves end short of the text's end and fails, as do a sign, a leading space
// and a value over 64 bits. *out may already hold the 12 by then, so a caller must not use it
// after false.
bool parseUnsigned(std::string_view text, int base, std::uint64_t* out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// Decimal only. Unlike parseUnsigned it takes a leading minus, which last_change_us may carry.
bool parseSigned(std::string_view text, std::int64_t* out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Splits on single spaces; an empty field (two spaces, a leading space) is an
// error in a file we wrote ourselves.
std::vector<std::string_view> fields(std::string_view line) {
    // The views point into line and are good only as long as its text. Empty fields are kept, not
    // refused here: "scans  5" gives three fields, and the caller's count check turns it away. An
    // empty line gives one empty field.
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

// Orders by group, then by message number. The right side comes in parts so that parseMetrics can
// compare before it builds an entry.
bool announcedLess(const ServiceMetrics::Announced& a, std::string_view group, std::uint32_t message) {
    return a.group != group ? std::string_view(a.group) < group : a.message < message;
}

}  // namespace

// The names here and the counters table in parseMetrics must change together: the parser refuses a
// name it doesn't know and a file that lacks one it does.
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
        // Room for the longest result, "0xffffffff" and its terminator: 11 bytes.
        char number[16];
        std::snprintf(number, sizeof number, "0x%x", a.message);
        out += "announced " + a.group + " " + number + " " + std::to_string(a.count) + "\n";
    }
    // Names are written unescaped, so a space in one would shift the fields after it.
    for (const ServiceMetrics::MemberLost& l : m.memberLosses) {
        out += "member_lost " + l.group + " " + l.member + " " + std::to_string(l.uid) + " " + std::to_string(l.count) +
               "\n";
    }
    return out;
}

// All or nothing: values gather in a local m, and *out is assigned only once the whole text has
// passed.
bool parseMetrics(std::string_view text, ServiceMetrics* out) {
    ServiceMetrics m;
    struct Field {
        const char* name;
        std::uint64_t* value;
        bool seen;
    };
    // The pointers lead into m, so it must stay in place until the loop is done.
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
    // Without its final newline a text may have been cut inside a number, which would still parse,
    // so it is refused.
    if (text.empty() || text.back() != '\n') return false;
    text.remove_suffix(1);
    std::size_t start = 0;
    // With <= an empty last line is still read, and refused. For "a 1\nb 2" (size 7) start goes 0,
    // 4, 8 and the loop ends.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::vector<std::string_view> f = fields(text.substr(start, end - start));
        start = end + 1;
        if (f.size() == 4 && f[0] == "announced") {
            std::uint64_t number = 0;
            std::uint64_t count = 0;
            // The prefix is checked and cut off by hand because from_chars doesn't accept "0x";
            // the size test asks for at least one digit after it. The range check keeps the cast
            // below from dropping bits.
            if (!isValidThreadGroupName(std::string(f[1])) || f[2].size() < 3 || f[2].substr(0, 2) != "0x" ||
                !parseUnsigned(f[2].substr(2), 16, &number) || number > 0xFFFFFFFFu ||
                !parseUnsigned(f[3], 10, &count) || m.announced.size() >= kMaxAnnouncedKinds) {
                return false;
            }
            const auto message = static_cast<std::uint32_t>(number);
            // Strictly ascending, so duplicates fail too: after 0x10 the same group may continue
            // with 0x11, but not with 0x10 or 0xf.
            if (!m.announced.empty() && !announcedLess(m.announced.back(), f[1], message)) return false;
            m.announced.push_back({std::string(f[1]), message, count});
            continue;
        }
        if (f.size() == 5 && f[0] == "member_lost") {
            std::uint64_t id = 0;
            std::uint64_t uid = 0;
            std::uint64_t count = 0;
            const std::string member(f[2]);
            // "other" is the one member accepted without having the form of a member name. The
            // parsed id serves only as that test. Order and repeats are not checked for these
            // lines.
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
        // seen is tested before parsing, so a repeated counter can't overwrite the first value.
        if (field == counters.end() || field->seen || !parseUnsigned(f[1], 10, field->value)) return false;
        field->seen = true;
    }
    // Each counter and last_change_us must have appeared, so a zero in the result was really in
    // the text. The announced and member_lost lines may be absent.
    if (!sawLastChange || !std::all_of(counters.begin(), counters.end(), [](const Field& c) { return c.seen; })) {
        return false;
    }
    *out = std::move(m);
    return true;
}

}  // namespace service
