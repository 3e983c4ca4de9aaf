// Linkmond: the exported interface of the network-monitoring service module.
//
// Every function here may be called from any thread of any process that loads
// the library, except where a comment says otherwise. No exception crosses
// this interface.
#pragma once

#include <cstdint>
#include <list>

#include "adapters/adapter_info.h"
#include "platform/base.h"
#include "platform/export.h"
#include "platform/inet.h"

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

// --- Status queries -------------------------------------------------------
// Each reads one field of the shared record "networkData" afresh. Addresses
// keep network byte order. When no record can be obtained (an unusable
// runtime directory, say) every query answers with the record's initial
// values: cable connected, WAN state and type (IPv4) 2, everything else zero.
LINKMOND_API in_addr netGetLocalIP_ipv4();
LINKMOND_API in6_addr netGetLocalIP_ipv6();
LINKMOND_API int netGetNetworkErrorCode();
LINKMOND_API int netGetVPNStatus();
LINKMOND_API in_addr netGetWanGateway_ipv4();
LINKMOND_API in6_addr netGetWanGateway_ipv6();
LINKMOND_API int netGetWanIPMode();
LINKMOND_API in_addr netGetWanNetmask_ipv4();
LINKMOND_API in6_addr netGetWanNetmask_ipv6();
LINKMOND_API in_addr netGetWanPrimaryDNS_ipv4();
LINKMOND_API in6_addr netGetWanPrimaryDNS_ipv6();
LINKMOND_API in_addr netGetWanSecondaryDNS_ipv4();
LINKMOND_API in6_addr netGetWanSecondaryDNS_ipv6();
LINKMOND_API int netGetWanSta_ipv4();
LINKMOND_API int netGetWanSta_ipv6();
LINKMOND_API int netGetWanType_ipv4();
LINKMOND_API int netGetWanType_ipv6();
LINKMOND_API bool netIsCableConnected();
LINKMOND_API bool netIsIPConflictting_ipv4();
LINKMOND_API bool netIsIPConflictting_ipv6();
LINKMOND_API bool timeIsTrusted();

// The hardware address as lower-case hex: 12 digits when separator is 0, else
// six pairs joined by the separator. While the service runs, the record's mac
// octets; otherwise this machine's address (sysGetMAC). The text lives in one
// buffer per process that the next call overwrites; do not call this on two
// threads at once.
LINKMOND_API const char* netGetMACText(char separator);

// --- Service and adapter list ---------------------------------------------
// startService/stopService: call from one thread, never concurrently with
// each other or with netGetAdapterCount/netGetAdapterList in this process.
LINKMOND_API void* startService(bool flag);
LINKMOND_API void stopService();
LINKMOND_API const char* getServiceName();
LINKMOND_API int netServiceRuning();
LINKMOND_API int netGetAdapterCount();
LINKMOND_API std::list<AdapterEntry> netGetAdapterList();

// --- Local time --------------------------------------------------------------
LINKMOND_API chTime timeGetLocalTime();
LINKMOND_API bool timeSetLocalTime(const chTime& localTime);

// --- Notifications -----------------------------------------------------------
LINKMOND_API int PostNetworkGroupMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam);
LINKMOND_API int PostTimeGroupMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam);

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
