#include "state/status_queries.h"

#include <cstdarg>
#include <cstring>

#include "platform/base.h"
#include "platform/log.h"
#include "platform/service.h"
#include "state/shared_net_info.h"

namespace {

// Inlined into every query, so that with the record obtained a query is a
// load of the mapping pointer and a load of the field.
template <typename T>
[[gnu::always_inline]] inline T readField(T SharedNetInfo::*field) noexcept {
    SharedNetInfo* info = getSharedNetInfo();
    if (info == nullptr) [[unlikely]]
        return initialSharedNetInfo().*field;
    return loadSharedField(info->*field);
}

[[gnu::always_inline]] inline bool readFlag(std::uint8_t SharedNetInfo::*field) noexcept {
    return readField(field) != 0;
}

// The IPv6 fields are 16 raw octets at 2-byte-aligned offsets.
[[gnu::always_inline]] inline in6_addr readIPv6(std::uint8_t (SharedNetInfo::*field)[16]) noexcept {
    SharedNetInfo* info = getSharedNetInfo();
    const SharedNetInfo& record = info ? *info : initialSharedNetInfo();
    in6_addr a;
    std::memcpy(&a, record.*field, sizeof a);
    return a;
}

void formatInto(char* buffer, int size, const char* format, ...) LINKMOND_PRINTF(3, 4);
void formatInto(char* buffer, int size, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    chVsprintf(buffer, size, format, args);
    va_end(args);
}

char g_macText[32];  // shared by the threads of the process, unguarded by contract
// What g_macText holds, so that a call for the same octets and separator
// skips the formatting (it dominates the call). Same contract as g_macText.
unsigned char g_macOctets[6];
char g_macSeparator = 0;
bool g_macFormatted = false;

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
    if (info != nullptr && etlIsValidTaskID(loadSharedField(info->serviceTaskId)) != 0)
        std::memcpy(octets, info->mac, sizeof octets);
    else
        std::memcpy(octets, sysGetMAC(), sizeof octets);
    if (g_macFormatted && g_macSeparator == separator && std::memcmp(g_macOctets, octets, sizeof octets) == 0)
        return g_macText;
    if (separator == 0)
        formatInto(g_macText, sizeof g_macText, "%.2x%.2x%.2x%.2x%.2x%.2x", octets[0], octets[1], octets[2], octets[3],
                   octets[4], octets[5]);
    else
        formatInto(g_macText, sizeof g_macText, "%.2x%c%.2x%c%.2x%c%.2x%c%.2x%c%.2x", octets[0], separator, octets[1],
                   separator, octets[2], separator, octets[3], separator, octets[4], separator, octets[5]);
    std::memcpy(g_macOctets, octets, sizeof octets);
    g_macSeparator = separator;
    g_macFormatted = true;
    return g_macText;
}

}  // namespace state
