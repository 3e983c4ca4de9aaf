/*
 * Turns one set of counters and readings into a complete metrics page, and separately puts a text
 * on disk by replacing the file in one step. The page is built in memory, family by family: two
 * header lines first, then the samples that belong to them. Values come from the two arguments,
 * except the version, the interface index and the message names, which are looked up while the
 * text is built. The two public functions share no state, so a caller can print the text or pass
 * it on to be written.
 */
#include "tools/common/prometheus.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "service/messages.h"
#include "tools/common/tool_os.h"

#ifndef LINKMOND_VERSION
// A build that defines no version still compiles, and the info sample then carries
// version="unknown".
#define LINKMOND_VERSION "unknown"
#endif

namespace tools {
namespace {

// Label values are escaped as the format asks: backslash, quote, newline.
std::string labelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The backslash goes in ahead of the character, which line is then completed by the common
        // append below: a"b comes out as a\"b.
        if (c == '\\' || c == '"') out += '\\';
        // A raw newline would end the sample in the middle of its label, so it becomes the two
        // characters \n and the common append is skipped.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Must be called before the samples of its family, with the same name they use. The help text is
// written unescaped, so it has to stay on one line without backslashes.
void family(std::ostream& out, const char* name, const char* type, const char* help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

}  // namespace

std::string prometheusText(const service::ServiceMetrics& m, const RecordReadings& r) {
    std::ostringstream out;
    family(out, "linkmond_build_info", "gauge", "Always 1; the version of the tool that wrote these figures.");
    out << "linkmond_build_info{version=\"" << labelValue(LINKMOND_VERSION) << "\"} 1\n";
    family(out, "linkmond_service_running", "gauge", "1 while the service's task is alive, else 0.");
    out << "linkmond_service_running " << (r.serviceRunning ? 1 : 0) << '\n';
    family(out, "linkmond_link_up", "gauge", "1 while the record says the current adapter's link is up, else 0.");
    out << "linkmond_link_up " << (r.linkUp ? 1 : 0) << '\n';
    family(out, "linkmond_current_adapter_index", "gauge",
           "The system's interface index of the adapter that carries the published address; 0 when none does.");
    // The lookup happens at this moment, so the index reflects the system now, not when the
    // readings were taken.
    out << "linkmond_current_adapter_index " << interfaceIndexOfAddress(r.localIpv4) << '\n';
    family(out, "linkmond_keeper_running", "gauge", "1 while a field keeper holds the record's keeper claim, else 0.");
    out << "linkmond_keeper_running " << (r.keeperRunning ? 1 : 0) << '\n';
    family(out, "linkmond_cycles_total", "counter", "Monitoring cycles run.");
    out << "linkmond_cycles_total " << m.cycles << '\n';
    family(out, "linkmond_scans_total", "counter", "Adapter scans started.");
    out << "linkmond_scans_total " << m.scans << '\n';
    family(out, "linkmond_scan_errors_total", "counter", "Adapter scans the system failed.");
    out << "linkmond_scan_errors_total " << m.scanErrors << '\n';
    family(out, "linkmond_change_events_ignored_total", "counter",
           "Change notifications that changed nothing a scan reads, and so woke nothing.");
    out << "linkmond_change_events_ignored_total " << m.eventsIgnored << '\n';
    family(out, "linkmond_adapter_table_reloads_total", "counter",
           "Full dumps of the adapter table after lost notifications or an interrupted dump.");
    out << "linkmond_adapter_table_reloads_total " << m.tableReloads << '\n';
    family(out, "linkmond_adapter_table_differences_total", "counter",
           "Checks that found the adapter table kept from notifications different from a fresh dump (a fault).");
    out << "linkmond_adapter_table_differences_total " << m.tableDifferences << '\n';
    family(out, "linkmond_change_source_failures_total", "counter",
           "Times the change notifications failed or could not be had.");
    out << "linkmond_change_source_failures_total " << m.changeSourceFailures << '\n';
    family(out, "linkmond_announcements_total", "counter", "Messages posted to the groups, per group and message.");
    // An empty list leaves the family with its header lines and no sample.
    for (const service::ServiceMetrics::Announced& a : m.announced) {
        char number[16];
        // Lowercase hex without padding: 1025 gives 0x401. A 32-bit value needs at most 11 bytes
        // with its terminator, so 16 are enough.
        std::snprintf(number, sizeof number, "0x%x", a.message);
        // May be null for a number without a name; the label is then empty, because streaming a
        // null char pointer is undefined.
        const char* name = groupMessageName(a.message);
        out << "linkmond_announcements_total{group=\"" << labelValue(a.group) << "\",message=\"" << number
            << "\",name=\"" << (name != nullptr ? name : "") << "\"} " << a.count << '\n';
    }
    family(out, "linkmond_group_members_reached_total", "counter", "Group members the posts reached.");
    out << "linkmond_group_members_reached_total " << m.postsReached << '\n';
    family(out, "linkmond_group_posts_lost_total", "counter", "Posts a member's full queue refused.");
    out << "linkmond_group_posts_lost_total " << m.postsLost << '\n';
    family(out, "linkmond_group_member_posts_lost_total", "counter",
           "Posts a member's full queue refused, per member (\"other\": the members not itemised).");
    for (const service::ServiceMetrics::MemberLost& l : m.memberLosses) {
        out << "linkmond_group_member_posts_lost_total{group=\"" << labelValue(l.group) << "\",member=\""
            << labelValue(l.member) << "\",uid=\"" << l.uid << "\"} " << l.count << '\n';
    }
    family(out, "linkmond_group_members_skipped_total", "counter",
           "Member entries the service's posts left unconnected by a limit.");
    out << "linkmond_group_members_skipped_total " << m.membersSkipped << '\n';
    family(out, "linkmond_last_change_timestamp_seconds", "gauge",
           "System time of the last change announced, in seconds since the epoch; 0 before the first.");
    char seconds[32];
    // Integer arithmetic keeps the milliseconds exact and drops the rest: 1234567 microseconds
    // give 1.234. The %03 padding matters, as 1050000 must read 1.050 and not 1.50.
    std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(m.lastChangeUs / 1000000),
                  static_cast<long long>((m.lastChangeUs % 1000000) / 1000));
    out << "linkmond_last_change_timestamp_seconds " << (m.lastChangeUs > 0 ? seconds : "0") << '\n';
    return out.str();
}

bool writeFileAtomically(const std::string& path, const std::string& text, std::string* why) {
    // The collector reads every *.prom file of its folder: the file aside
    // must not end in .prom.
    const std::string aside = path + ".tmp";
    {
        // The inner scope closes the stream before the rename; Windows can refuse to rename a file
        // that is still open.
        std::ofstream out(aside, std::ios::binary | std::ios::trunc);
        out << text;
        // Pushes the buffered text out now, so that a full disk shows in the check below instead
        // of being lost in the destructor.
        out.flush();
        if (!out) {
            *why = "cannot write " + aside;
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::permissions(aside, std::filesystem::perms(0644), ec);
    // Both names lie in the same directory, hence on one file system, where a rename can replace
    // the target in one step. The call also resets ec, so the test below judges the rename alone.
    std::filesystem::rename(aside, path, ec);
    if (ec) {
        *why = "cannot rename " + aside + " to " + path + ": " + ec.message();
        // Reuses ec, so the reason has to be composed before this call.
        std::filesystem::remove(aside, ec);
        return false;
    }
    return true;
}

}  // namespace tools
