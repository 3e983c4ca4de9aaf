/*
 * Compares freshly read values with the shared record and writes the differences field by field.
 * The storing functions go through small helpers that return the field's bit after a write and 0
 * otherwise, so results can be ORed into one mask. Keeper::refresh calls them in turn under its
 * refresh mutex and posts its messages from the combined mask. The two netmask functions touch no
 * record: they turn a prefix length into octets.
 */
#include "keeper/fields.h"

#include <cstring>

namespace keeper {
namespace {

template <typename T>
std::uint32_t storeIfChanged(T& field, T value, std::uint32_t bit) {
    if (loadSharedField(field) == value) return 0;
    storeSharedField(field, value);
    return bit;
}

// The record's IPv6 fields and the MAC are plain octets at 2-byte offsets:
// compared and copied as blocks.
template <std::size_t N>
std::uint32_t copyIfChanged(std::uint8_t (&field)[N], const std::array<std::uint8_t, N>& value, std::uint32_t bit) {
    if (std::memcmp(field, value.data(), N) == 0) return 0;
    std::memcpy(field, value.data(), N);
    return bit;
}

// s_addr is uint32_t on Linux and u_long on Windows: both 32 bits, whole.
std::uint32_t storeAddrIfChanged(in_addr& field, std::uint32_t value, std::uint32_t bit) {
    if (static_cast<std::uint32_t>(loadSharedField(field.s_addr)) == value) return 0;
    storeSharedField(field.s_addr, static_cast<decltype(in_addr::s_addr)>(value));
    return bit;
}

}  // namespace

std::uint32_t ipv4Netmask(unsigned prefixLength) {
    if (prefixLength > 32) prefixLength = 32;
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. For 20 the shift
    // is 12, giving 0xFFFFF000 and the octets 255, 255, 240, 0.
    const std::uint32_t host = prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
    // Laid out high byte first, so the word is in network order in memory whatever the host's byte
    // order.
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
                                   static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
    std::uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

Ipv6Bytes ipv6Netmask(unsigned prefixLength) {
    Ipv6Bytes mask{};
    if (prefixLength > 128) prefixLength = 128;
    for (unsigned i = 0; i < 16 && prefixLength > 0; ++i) {
        const unsigned bits = prefixLength >= 8 ? 8 : prefixLength;
        // The low byte of the shifted value keeps the leading ones: prefix 67 fills eight bytes
        // with 0xFF, then 3 bits give 0x1FE0, stored as 0xE0.
        mask[i] = static_cast<std::uint8_t>(0xFF00u >> bits);
        prefixLength -= bits;
    }
    return mask;
}

std::uint32_t storeNetworkFields(SharedNetInfo& info, const NetworkFields& f) {
    std::uint32_t changed = 0;
    changed |= storeAddrIfChanged(info.netmaskIpv4, f.netmaskIpv4, kNetmaskIpv4);
    changed |= storeAddrIfChanged(info.gatewayIpv4, f.gatewayIpv4, kGatewayIpv4);
    changed |= copyIfChanged(info.mac, f.mac, kMac);
    changed |= copyIfChanged(info.localIpv6, f.localIpv6, kLocalIpv6);
    changed |= copyIfChanged(info.netmaskIpv6, f.netmaskIpv6, kNetmaskIpv6);
    changed |= copyIfChanged(info.gatewayIpv6, f.gatewayIpv6, kGatewayIpv6);
    changed |= copyIfChanged(info.primaryDnsIpv6, f.primaryDnsIpv6, kPrimaryDnsIpv6);
    changed |= copyIfChanged(info.secondaryDnsIpv6, f.secondaryDnsIpv6, kSecondaryDnsIpv6);
    changed |=
        storeIfChanged(info.ipConflictIpv6, static_cast<std::uint8_t>(f.ipConflictIpv6 ? 1 : 0), kIpConflictIpv6);
    return changed;
}

std::uint32_t storeClockTrust(SharedNetInfo& info, platform::ClockSync sync) {
    // Returning 0 keeps the last known state and adds no bit to the announcement.
    if (sync == platform::ClockSync::Unknown) return 0;
    const auto trusted = static_cast<std::uint8_t>(sync == platform::ClockSync::Synchronised ? 1 : 0);
    return storeIfChanged(info.timeTrusted, trusted, kTimeTrusted);
}

// An unchanged offset returns 0, so a routine poll posts no time messages.
std::uint32_t storeZoneOffset(SharedNetInfo& info, std::int32_t offsetSeconds) {
    return storeIfChanged(info.zoneOffsetSeconds, offsetSeconds, kZoneOffset);
}

}  // namespace keeper
