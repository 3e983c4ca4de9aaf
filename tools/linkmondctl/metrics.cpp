// linkmondctl metrics: what the running service counts, in the Prometheus
// text exposition format, read from the metrics file the service's process
// keeps in its runtime directory.
#include <cstdio>
#include <iostream>
#include <string>

#include "service/metrics.h"
#include "host/runtime.h"
#include "service/messages.h"
#include "state/status_queries.h"
#include "tools/linkmondctl/commands.h"

namespace {

// Label values are escaped as the format asks: backslash, quote, newline.
std::string labelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

void family(std::ostream& out, const char* name, const char* type, const char* help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

void runMetrics() {
    service::ServiceMetrics m;
    std::string why;
    if (!service::readMetricsFile(&m, &why)) {
        std::cerr << "linkmondctl metrics: " << why << '\n';
        throw CLI::RuntimeError(1);
    }
    std::ostream& out = std::cout;
    family(out, "linkmond_service_running", "gauge", "1 while the service's task is alive, else 0.");
    out << "linkmond_service_running " << (state::serviceTaskRunning() ? 1 : 0) << '\n';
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
    for (const service::ServiceMetrics::Announced& a : m.announced) {
        char number[16];
        std::snprintf(number, sizeof number, "0x%x", a.message);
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
    std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(m.lastChangeUs / 1000000),
                  static_cast<long long>((m.lastChangeUs % 1000000) / 1000));
    out << "linkmond_last_change_timestamp_seconds " << (m.lastChangeUs > 0 ? seconds : "0") << '\n';
    out.flush();
}

}  // namespace

void addMetricsCommand(CLI::App& app) {
    auto* cmd = app.add_subcommand("metrics", "Print what the running service counts, in the Prometheus text format");
    cmd->callback(runMetrics);
}
