// The keeper's view of the adapter table on Windows, in two steps: fetch
// GetAdaptersAddresses (gateways included) and the IPv4 route table, then
// interpret them for one adapter. Tests hand the interpreter chains built
// by hand.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdint>

#include "keeper/fields.h"

namespace keeper::win32_view {

// The fields for the adapter whose unicast IPv4 address is localIpv4 (network
// byte order); all zeros when none is. routes may be null. The IPv4 gateway
// is the lowest-metric 0.0.0.0/0 row of routes through that adapter (Wine
// lists every next hop of an interface as a gateway, so the adapter's
// gateway list is used only without a route table); the IPv6 one is the
// adapter's first IPv6 gateway.
NetworkFields interpret(const IP_ADAPTER_ADDRESSES* adapters, const MIB_IPFORWARDTABLE* routes,
                        std::uint32_t localIpv4);

}  // namespace keeper::win32_view
