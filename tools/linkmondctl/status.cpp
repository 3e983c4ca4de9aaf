// linkmondctl status: every field the status queries give and the local
// time, for a person or (--json) for a script.
#include <iomanip>
#include <iostream>
#include <memory>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <variant>

// GCC 12 at -O2 reports the inactive alternatives of a moved std::variant as
// maybe uninitialised (a known false positive of its optimiser).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <vector>

#include <nlohmann/json.hpp>

#include "host/named_object.h"
#include "host/runtime.h"
#include "keeper/fields.h"
#include "keeper/keeper.h"
#include "platform/base.h"
#include "platform/mapping_guard.h"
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

// The fields whose value is shown but no one keeps: no writer that we know
// of (the service, a running keeper) keeps it, and it still holds the
// record's initial value, so no one ever wrote it. A value someone did write
// may come from a component of its own, and is shown as it is.
std::set<std::string> unmaintained() {
    struct Field {
        const char* key;
        std::size_t offset;
        std::size_t size;
        std::uint32_t keeperBit;  // 0: nothing on a machine defines it
    };
#define LM_FIELD(name, bit) \
    { #name, offsetof(SharedNetInfo, name), sizeof(SharedNetInfo::name), bit }
    static const Field kFields[] = {
        LM_FIELD(netmaskIpv4, keeper::kNetmaskIpv4),
        LM_FIELD(gatewayIpv4, keeper::kGatewayIpv4),
        LM_FIELD(localIpv6, keeper::kLocalIpv6),
        LM_FIELD(netmaskIpv6, keeper::kNetmaskIpv6),
        LM_FIELD(gatewayIpv6, keeper::kGatewayIpv6),
        LM_FIELD(primaryDnsIpv6, keeper::kPrimaryDnsIpv6),
        LM_FIELD(secondaryDnsIpv6, keeper::kSecondaryDnsIpv6),
        LM_FIELD(ipConflictIpv6, keeper::kIpConflictIpv6),
        LM_FIELD(timeTrusted, keeper::kTimeTrusted),
        LM_FIELD(zoneOffsetSeconds, keeper::kZoneOffset),
        LM_FIELD(mac, keeper::kMac),
        LM_FIELD(networkErrorCode, 0),
        LM_FIELD(wanIPMode, 0),
        LM_FIELD(wanTypeIpv4, 0),
        LM_FIELD(wanStaIpv6, 0),
        LM_FIELD(wanTypeIpv6, 0),
        LM_FIELD(ipConflictIpv4, 0),
        LM_FIELD(vpnStatus, 0),
        LM_FIELD(extraOffsetSeconds, 0),
    };
#undef LM_FIELD
    std::set<std::string> keys;
    const SharedNetInfo* info = getSharedNetInfo();
    if (info == nullptr) return keys;
    const bool keeperRuns = GetNamedObjectWriter(keeper::KEEPER_CLAIM_NAME).held;
    const std::uint32_t kept = keeperRuns ? keeper::kKeptOnThisOs : 0;
    const auto* now = reinterpret_cast<const unsigned char*>(info);
    const auto* initial = reinterpret_cast<const unsigned char*>(&initialSharedNetInfo());
    for (const Field& f : kFields) {
        if ((kept & f.keeperBit) != 0) continue;
        if (std::memcmp(now + f.offset, initial + f.offset, f.size) != 0) continue;
        // Without a running service the MAC shown is the machine's own.
        if (std::string(f.key) == "mac" && !state::serviceTaskRunning()) continue;
        keys.insert(f.key);
    }
    return keys;
}

void printForPerson(const std::string& recordPath, const std::vector<Row>& rows, const std::set<std::string>& notKept) {
    // Paths and texts may hold anything; the JSON form escapes them itself.
    std::cout << std::left << std::setw(22) << "Record" << tools::screenText(recordPath) << '\n';
    for (const auto& r : rows) {
        std::cout << std::setw(22) << r.label;
        std::visit(
            [](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>)
                    std::cout << (v ? "yes" : "no");
                else if constexpr (std::is_same_v<T, std::string>)
                    std::cout << chEscapeText(v);
                else
                    std::cout << v;
            },
            r.value);
        if (notKept.count(r.key) != 0) std::cout << "  (no one keeps this field)";
        std::cout << '\n';
    }
}

void printJson(const std::string& recordPath, const std::vector<Row>& rows, const std::set<std::string>& notKept,
               const JsonOutput& output) {
    nlohmann::ordered_json j;
    j["record"] = recordPath;
    for (const auto& r : rows) std::visit([&](const auto& v) { j[r.key] = v; }, r.value);
    // The keys above keep their values and types; this names the ones that
    // are no one's, in the order shown.
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const auto& r : rows)
        if (notKept.count(r.key) != 0) keys.push_back(r.key);
    j["unmaintained"] = keys;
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
    const std::set<std::string> notKept = unmaintained();
    if (json.on())
        printJson(recordPath, rows, notKept, json);
    else
        printForPerson(recordPath, rows, notKept);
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
