// The fields of the shared record that the keeper fills, and how it stores
// them: only a field whose value changes is written, and the caller learns
// which ones did, as the mask that its announcement carries.
#pragma once

#include <array>
#include <cstdint>

#include "platform/clock_state.h"
#include "platform/inet.h"
#include "service/messages.h"
#include "state/shared_net_info.h"

namespace keeper {

// Posted to "networkGroup" after the keeper changed record fields; the first
// parameter is the mask of the fields it changed (FieldBit), the second 0.
inline constexpr std::uint32_t MSG_KEEPER_FIELDS_CHANGED = 0xB0008;

// The name of the keeper's claim beside the record: held while a keeper
// keeps it.
inline constexpr const char* KEEPER_CLAIM_NAME = "networkData.keeper";

// The names the tools show: the service's messages and the keeper's.
constexpr const char* messageName(std::uint32_t message) {
    return message == MSG_KEEPER_FIELDS_CHANGED ? "MSG_KEEPER_FIELDS_CHANGED" : groupMessageName(message);
}

enum FieldBit : std::uint32_t {
    kNetmaskIpv4 = 1u << 0,
    kGatewayIpv4 = 1u << 1,
    kMac = 1u << 2,
    kLocalIpv6 = 1u << 3,
    kNetmaskIpv6 = 1u << 4,
    kGatewayIpv6 = 1u << 5,
    kPrimaryDnsIpv6 = 1u << 6,
    kSecondaryDnsIpv6 = 1u << 7,
    kIpConflictIpv6 = 1u << 8,
    kTimeTrusted = 1u << 9,
    // Announced to "timeGroup" as a change of local time, never in the mask
    // of MSG_KEEPER_FIELDS_CHANGED.
    kZoneOffset = 1u << 10,
};

// The fields a keeper on this OS keeps: Windows gives no clock-sync state.
#if defined(_WIN32)
inline constexpr std::uint32_t kKeptOnThisOs = 0x7FF & ~kTimeTrusted;
#else
inline constexpr std::uint32_t kKeptOnThisOs = 0x7FF;
#endif

using Ipv6Bytes = std::array<std::uint8_t, 16>;

// What the OS says about the adapter that carries the published IPv4
// address. All zeros (the record's initial values) when none does.
struct NetworkFields {
    std::uint32_t netmaskIpv4 = 0;  // network byte order, as in_addr
    std::uint32_t gatewayIpv4 = 0;
    std::array<std::uint8_t, 6> mac{};
    Ipv6Bytes localIpv6{};
    Ipv6Bytes netmaskIpv6{};
    Ipv6Bytes gatewayIpv6{};
    Ipv6Bytes primaryDnsIpv6{};
    Ipv6Bytes secondaryDnsIpv6{};
    bool ipConflictIpv6 = false;

    bool operator==(const NetworkFields&) const = default;
};

// The mask of an IPv4 or IPv6 prefix length, as the record holds it.
std::uint32_t ipv4Netmask(unsigned prefixLength);
Ipv6Bytes ipv6Netmask(unsigned prefixLength);

// Each stores the fields that differ from the record's and returns their
// bits. storeClockTrust leaves timeTrusted alone for ClockSync::Unknown.
std::uint32_t storeNetworkFields(SharedNetInfo& info, const NetworkFields& fields);
std::uint32_t storeClockTrust(SharedNetInfo& info, platform::ClockSync sync);
std::uint32_t storeZoneOffset(SharedNetInfo& info, std::int32_t offsetSeconds);

}  // namespace keeper
