// The read side of the shared record: one query per field, the MAC text and
// whether the service runs. The exported functions of the same names (see
// api/linkmond.h) are thin wrappers; tools inside the project call these.
//
// When no record can be obtained every query answers from
// initialSharedNetInfo(): cable connected, WAN state and type (IPv4) 2,
// everything else zero. The field queries never throw.
#pragma once

#include <cstdint>

#include "platform/inet.h"

namespace state {

in_addr netGetLocalIP_ipv4() noexcept;
in6_addr netGetLocalIP_ipv6() noexcept;
int netGetNetworkErrorCode() noexcept;
int netGetVPNStatus() noexcept;
in_addr netGetWanGateway_ipv4() noexcept;
in6_addr netGetWanGateway_ipv6() noexcept;
int netGetWanIPMode() noexcept;
in_addr netGetWanNetmask_ipv4() noexcept;
in6_addr netGetWanNetmask_ipv6() noexcept;
in_addr netGetWanPrimaryDNS_ipv4() noexcept;
in6_addr netGetWanPrimaryDNS_ipv6() noexcept;
in_addr netGetWanSecondaryDNS_ipv4() noexcept;
in6_addr netGetWanSecondaryDNS_ipv6() noexcept;
int netGetWanSta_ipv4() noexcept;
int netGetWanSta_ipv6() noexcept;
int netGetWanType_ipv4() noexcept;
int netGetWanType_ipv6() noexcept;
bool netIsCableConnected() noexcept;
bool netIsIPConflictting_ipv4() noexcept;
bool netIsIPConflictting_ipv6() noexcept;
bool timeIsTrusted() noexcept;

// Lower-case hex of six octets: the record's mac while the service's task is
// valid, else sysGetMAC(). 12 digits for separator 0, else 17 characters.
// One buffer per process, overwritten by every call.
const char* netGetMACText(char separator);

// The task identifier the service stored, and whether it names a live task.
std::uint32_t serviceTaskId() noexcept;
bool serviceTaskRunning();

}  // namespace state
