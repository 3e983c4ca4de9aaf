// linkmondctl status: every field the status queries give and the local
// time, for a person or (--json) for a script.
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <variant>

// GCC 12 at -O2 reports the inactive alternatives of a moved std::variant as
// maybe uninitialised (a known false positive of its optimiser).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base.h"
#include "platform/mapping_guard.h"
#include "host/runtime.h"
#include "platform/strings.h"
#include "state/shared_net_info.h"
#include "state/status_queries.h"
#include "time/local_time.h"
#include "tools/command_line.h"
#include "tools/common/tool_os.h"
#include "tools/linkmondctl/commands.h"

namespace {

using Value = std::variant<std::string, long long, bool>;

struct Row {
    const char* key;    // JSON name
    const char* label;  // for a person
    Value value;
};

std::string text(const in_addr& a) { return chInAddr(a).toString(); }
std::string text(const in6_addr& a) { return chInAddr(a).toString(); }

long long timeOffset(std::int32_t SharedNetInfo::*field) {
    SharedNetInfo* info = getSharedNetInfo();
    return info != nullptr ? loadSharedField(info->*field) : 0;
}

std::vector<Row> collect() {
    const std::uint32_t task = state::serviceTaskId();
    return {
        {"serviceRunning", "Service running", state::serviceTaskRunning()},
        {"serviceTaskId", "Service task id", static_cast<long long>(task)},
        {"localIpv4", "Local IPv4", text(state::netGetLocalIP_ipv4())},
        {"netmaskIpv4", "Netmask IPv4", text(state::netGetWanNetmask_ipv4())},
        {"gatewayIpv4", "Gateway IPv4", text(state::netGetWanGateway_ipv4())},
        {"primaryDnsIpv4", "Primary DNS IPv4", text(state::netGetWanPrimaryDNS_ipv4())},
        {"secondaryDnsIpv4", "Secondary DNS IPv4", text(state::netGetWanSecondaryDNS_ipv4())},
        {"localIpv6", "Local IPv6", text(state::netGetLocalIP_ipv6())},
        {"netmaskIpv6", "Netmask IPv6", text(state::netGetWanNetmask_ipv6())},
        {"gatewayIpv6", "Gateway IPv6", text(state::netGetWanGateway_ipv6())},
        {"primaryDnsIpv6", "Primary DNS IPv6", text(state::netGetWanPrimaryDNS_ipv6())},
        {"secondaryDnsIpv6", "Secondary DNS IPv6", text(state::netGetWanSecondaryDNS_ipv6())},
        {"cableConnected", "Cable connected", state::netIsCableConnected()},
        {"ipConflictIpv4", "IP conflict IPv4", state::netIsIPConflictting_ipv4()},
        {"ipConflictIpv6", "IP conflict IPv6", state::netIsIPConflictting_ipv6()},
        {"wanIPMode", "WAN IP mode", static_cast<long long>(state::netGetWanIPMode())},
        {"wanStaIpv4", "WAN state IPv4", static_cast<long long>(state::netGetWanSta_ipv4())},
        {"wanTypeIpv4", "WAN type IPv4", static_cast<long long>(state::netGetWanType_ipv4())},
        {"wanStaIpv6", "WAN state IPv6", static_cast<long long>(state::netGetWanSta_ipv6())},
        {"wanTypeIpv6", "WAN type IPv6", static_cast<long long>(state::netGetWanType_ipv6())},
        {"networkErrorCode", "Network error code", static_cast<long long>(state::netGetNetworkErrorCode())},
        {"vpnStatus", "VPN status", static_cast<long long>(state::netGetVPNStatus())},
        {"timeTrusted", "Time trusted", state::timeIsTrusted()},
        {"mac", "MAC", std::string(state::netGetMACText(':'))},
        {"extraOffsetSeconds", "Extra time offset (s)", timeOffset(&SharedNetInfo::extraOffsetSeconds)},
        {"zoneOffsetSeconds", "Zone time offset (s)", timeOffset(&SharedNetInfo::zoneOffsetSeconds)},
    };
}

void printForPerson(const std::string& recordPath, const std::vector<Row>& rows) {
    // Paths and texts may hold anything; the JSON form escapes them itself.
    std::cout << std::left << std::setw(22) << "Record" << tools::screenText(recordPath) << '\n';
    for (const auto& r : rows) {
        std::cout << std::setw(22) << r.label;
        std::visit(
            [](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>) std::cout << (v ? "yes" : "no");
                else if constexpr (std::is_same_v<T, std::string>) std::cout << chEscapeText(v);
                else std::cout << v;
            },
            r.value);
        std::cout << '\n';
    }
}

void printJson(const std::string& recordPath, const std::vector<Row>& rows, const JsonOutput& output) {
    nlohmann::ordered_json j;
    j["record"] = recordPath;
    for (const auto& r : rows) std::visit([&](const auto& v) { j[r.key] = v; }, r.value);
    std::cout << formatJson(j, output) << '\n';
}

void runStatus(const JsonOutput& json) {
    requireRecord();
    const std::string recordPath = platform::runtimeObjectName(SHARED_NET_INFO_NAME);
    const std::uint64_t faultsBefore = platform::shrunkMappingFaults();
    auto rows = collect();
    // Shown here, not among the fields that watch compares: it changes all
    // the time.
    rows.push_back({"localTime", "Local time", local_time::timeGetLocalTime().toString()});
    // Known only when an adapter of this machine, as our own scan sees it,
    // carries the published address.
    if (const std::string current = currentAdapterName(); !current.empty()) {
        rows.push_back({"currentAdapter", "Current adapter", current});
    }
    if (platform::shrunkMappingFaults() != faultsBefore || recordCutShort()) {
        std::cerr << "linkmondctl: the record " << tools::screenText(recordPath)
                  << " was cut short (truncated) while it was read; its service makes it whole again at its next "
                     "cycle\n";
        throw CLI::RuntimeError(1);
    }
    if (json.on()) printJson(recordPath, rows, json);
    else printForPerson(recordPath, rows);
    // As systemctl is-active: a script asks "does it run?" by the exit code.
    if (!state::serviceTaskRunning()) throw CLI::RuntimeError(tools::kExitNotRunning);
}

}  // namespace

void requireRecord() {
    std::string why;
    if (!platform::checkRuntimeDirectory(&why)) {
        std::cerr << "linkmondctl: " << tools::screenText(why) << '\n';
        throw CLI::RuntimeError(1);
    }
    if (getSharedNetInfo() == nullptr) {
        const std::string refusal = platform::lastRuntimeRefusal();
        std::cerr << "linkmondctl: cannot open the shared record "
                  << tools::screenText(platform::runtimeObjectName(SHARED_NET_INFO_NAME))
                  << (refusal.empty() ? std::string() : ": " + tools::screenText(refusal)) << '\n';
        throw CLI::RuntimeError(1);
    }
}

bool recordCutShort() { return platform::reattachShrunkMappings() > 0; }

std::vector<StatusField> statusFields() {
    std::vector<StatusField> out;
    for (const auto& r : collect()) {
        StatusField f{r.key, nullptr};
        std::visit([&](const auto& v) { f.value = v; }, r.value);
        out.push_back(std::move(f));
    }
    return out;
}

void addStatusCommand(CLI::App& app) {
    auto* cmd = app.add_subcommand("status", "Show every field of this machine's shared network record");
    auto json = addJsonOption(cmd, "Print one JSON object for scripts");
    cmd->callback([json] { runStatus(*json); });
}
