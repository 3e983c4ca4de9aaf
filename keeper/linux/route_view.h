// The keeper's view of the kernel's tables on Linux, in two steps: fetch the
// link, address, route and nexthop dumps as raw rtnetlink bytes, then
// interpret them for one adapter. The interpreter trusts nothing in the
// bytes, so tests and the fuzzer feed it anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keeper/fields.h"
#include "platform/adapter_source.h"

namespace keeper::linux_view {

struct Dumps {
    std::vector<std::uint8_t> links;      // RTM_NEWLINK
    std::vector<std::uint8_t> addresses;  // RTM_NEWADDR, both families
    std::vector<std::uint8_t> routes;     // RTM_NEWROUTE, both families, every table
    std::vector<std::uint8_t> nexthops;   // RTM_NEWNEXTHOP; empty on kernels without them
};

// This network namespace's tables. False when a dump failed.
bool fetchDumps(Dumps& out);

// The interface index whose IPv4 address is localIpv4; 0 when none.
std::uint32_t interfaceOf(const Dumps& dumps, std::uint32_t localIpv4);

// The fields for the adapter that carries localIpv4, with its name servers
// (any family; the IPv6 ones are taken in order). All zeros when no adapter
// carries it.
NetworkFields interpret(const Dumps& dumps, std::uint32_t localIpv4,
                        const std::vector<platform::AdapterAddress>& servers);

// The name servers of link index, from the same source that gives the
// service its IPv4 pair. Where that is systemd-resolved's local stub (only
// loopback servers, no per-link list), the stub's own upstream list
// (resolv.conf beside resolved's netif directory) is used instead.
std::vector<platform::AdapterAddress> serversOf(std::uint32_t index);

}  // namespace keeper::linux_view
