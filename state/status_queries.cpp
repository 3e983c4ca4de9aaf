/*
 * Answers each query with a new read of this process's mapping of the shared record; no field
 * value is cached between calls. The field queries hand a pointer to member to readField, readFlag
 * or readIPv6, which read from the mapping or, without one, from the initial values. The MAC text
 * goes another way: it first checks the service's task, then formats either the record's octets or
 * the system's into one process-wide buffer. Two queries in a row are separate reads and may see
 * different states of the record.
 */
#include "state/status_queries.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "platform/base.h"
#include "host/service.h"
#include "state/shared_net_info.h"

namespace {

// Inlined into every query, so that with the record obtained a query is a
// load of the mapping pointer and a load of the field.
template <typename T>
[[gnu::always_inline]] inline T readField(T SharedNetInfo::*field) noexcept {
    SharedNetInfo* info = getSharedNetInfo();
    // The mapping is asked for on each call, so answers change from the initial values to the real
    // record as soon as it can be obtained, without any reset here.
    if (info == nullptr) [[unlikely]]
        return initialSharedNetInfo().*field;
    return loadSharedField(info->*field);
}

[[gnu::always_inline]] inline bool readFlag(std::uint8_t SharedNetInfo::*field) noexcept {
    // Any nonzero byte counts as set, so a stored 2 reads as true just like 1.
    return readField(field) != 0;
}

// The IPv6 fields are 16 raw octets at 2-byte-aligned offsets.
[[gnu::always_inline]] inline in6_addr readIPv6(std::uint8_t (SharedNetInfo::*field)[16]) noexcept {
    SharedNetInfo* info = getSharedNetInfo();
    const SharedNetInfo& record = info ? *info : initialSharedNetInfo();
    in6_addr a;
    // Copied rather than read through an in6_addr pointer: localIpv6, for one, starts at 0x42 =
    // 66, which is not a multiple of 4.
    std::memcpy(&a, record.*field, sizeof a);
    return a;
}

char g_macText[32];  // shared by the threads of the process, unguarded by contract

// Two lower-case hex digits per octet value: the text is rebuilt on every
// call (a caller may have written into it), so the formatting must be cheap.
constexpr auto kHexPairs = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    // High digit first: v = 0x1A gives digits[1] and digits[10], the pair "1a".
    for (std::size_t v = 0; v < 256; ++v) pairs[v] = {digits[v >> 4], digits[v & 0xF]};
    return pairs;
}();

// out must hold 18 bytes with a separator (12 digits, 5 separators, the final NUL) and 13 without.
void formatMac(char* out, const unsigned char (&octets)[6], char separator) noexcept {
    for (std::size_t i = 0; i < 6; ++i) {
        // Written before each octet but the first. Separator 0 has to be skipped, as a NUL here
        // would end the text after two digits.
        if (i != 0 && separator != 0) *out++ = separator;
        *out++ = kHexPairs[octets[i]][0];
        *out++ = kHexPairs[octets[i]][1];
    }
    *out = '\0';
}

}  // namespace

namespace state {

in_addr netGetLocalIP_ipv4() noexcept { return readField(&SharedNetInfo::localIpv4); }
in6_addr netGetLocalIP_ipv6() noexcept { return readIPv6(&SharedNetInfo::localIpv6); }
int netGetNetworkErrorCode() noexcept { return readField(&SharedNetInfo::networkErrorCode); }
int netGetVPNStatus() noexcept { return readField(&SharedNetInfo::vpnStatus); }
in_addr netGetWanGateway_ipv4() noexcept { return readField(&SharedNetInfo::gatewayIpv4); }
in6_addr netGetWanGateway_ipv6() noexcept { return readIPv6(&SharedNetInfo::gatewayIpv6); }
int netGetWanIPMode() noexcept { return readField(&SharedNetInfo::wanIPMode); }
in_addr netGetWanNetmask_ipv4() noexcept { return readField(&SharedNetInfo::netmaskIpv4); }
in6_addr netGetWanNetmask_ipv6() noexcept { return readIPv6(&SharedNetInfo::netmaskIpv6); }
in_addr netGetWanPrimaryDNS_ipv4() noexcept { return readField(&SharedNetInfo::primaryDnsIpv4); }
in6_addr netGetWanPrimaryDNS_ipv6() noexcept { return readIPv6(&SharedNetInfo::primaryDnsIpv6); }
in_addr netGetWanSecondaryDNS_ipv4() noexcept { return readField(&SharedNetInfo::secondaryDnsIpv4); }
in6_addr netGetWanSecondaryDNS_ipv6() noexcept { return readIPv6(&SharedNetInfo::secondaryDnsIpv6); }
int netGetWanSta_ipv4() noexcept { return readField(&SharedNetInfo::wanStaIpv4); }
int netGetWanSta_ipv6() noexcept { return readField(&SharedNetInfo::wanStaIpv6); }
int netGetWanType_ipv4() noexcept { return readField(&SharedNetInfo::wanTypeIpv4); }
int netGetWanType_ipv6() noexcept { return readField(&SharedNetInfo::wanTypeIpv6); }
bool netIsCableConnected() noexcept { return readFlag(&SharedNetInfo::cableConnected); }
bool netIsIPConflictting_ipv4() noexcept { return readFlag(&SharedNetInfo::ipConflictIpv4); }
bool netIsIPConflictting_ipv6() noexcept { return readFlag(&SharedNetInfo::ipConflictIpv6); }
bool timeIsTrusted() noexcept { return readFlag(&SharedNetInfo::timeTrusted); }

std::uint32_t serviceTaskId() noexcept { return readField(&SharedNetInfo::serviceTaskId); }
bool serviceTaskRunning() { return etlIsValidTaskID(serviceTaskId()) != 0; }

const char* netGetMACText(char separator) {
    unsigned char octets[6];
    SharedNetInfo* info = getSharedNetInfo();
    // Unlike the field queries, a missing record leads to sysGetMAC() and not to the initial
    // values.
    if (info != nullptr && etlIsValidTaskID(loadSharedField(info->serviceTaskId)) != 0)
        std::memcpy(octets, info->mac, sizeof octets);
    else
        std::memcpy(octets, sysGetMAC(), sizeof octets);
    formatMac(g_macText, octets, separator);
    return g_macText;
}

}  // namespace state
