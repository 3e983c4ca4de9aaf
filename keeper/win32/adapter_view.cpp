/*
 * Finds the adapter that carries a given IPv4 address in a Windows adapter chain and fills the
 * network fields from it. The match comes first and supplies the netmask; MAC, IPv6 address,
 * gateways and name servers are then read from that adapter alone, with the IPv4 gateway coming
 * from the route table when there is one. Socket addresses pass through one check of family and
 * length before their bytes are copied. Fields for which nothing suitable is found keep their
 * initial values.
 */
#include "keeper/win32/adapter_view.h"

#include <cstring>

namespace keeper::win32_view {

namespace {

// Null unless the address is of the wanted family and long enough for its structure. v4Of and v6Of
// cast without checking, so they must be given only what this returned.
const sockaddr* addressOf(const SOCKET_ADDRESS& a, int family) {
    if (a.lpSockaddr == nullptr || a.lpSockaddr->sa_family != family) return nullptr;
    if (family == AF_INET && a.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in))) return nullptr;
    if (family == AF_INET6 && a.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in6))) return nullptr;
    return a.lpSockaddr;
}

std::uint32_t v4Of(const sockaddr* s) {
    std::uint32_t w;
    std::memcpy(&w, &reinterpret_cast<const sockaddr_in*>(s)->sin_addr, 4);
    return w;
}

Ipv6Bytes v6Of(const sockaddr* s) {
    Ipv6Bytes b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr, 16);
    return b;
}

// fe80::/10: the mask keeps the top two bits of the second byte, so febf:: matches and fec0::
// doesn't.
bool linkLocal(const Ipv6Bytes& b) { return b[0] == 0xfe && (b[1] & 0xc0) == 0x80; }

}  // namespace

NetworkFields interpret(const IP_ADAPTER_ADDRESSES* adapters, const MIB_IPFORWARDTABLE* routes,
                        std::uint32_t localIpv4) {
    NetworkFields f;
    if (localIpv4 == 0) return f;
    const IP_ADAPTER_ADDRESSES* adapter = nullptr;
    for (const IP_ADAPTER_ADDRESSES* a = adapters; a != nullptr && adapter == nullptr; a = a->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* s = addressOf(u->Address, AF_INET);
            if (s != nullptr && v4Of(s) == localIpv4) {
                adapter = a;
                f.netmaskIpv4 = ipv4Netmask(u->OnLinkPrefixLength);
                // Leaves the inner loop only; the outer one stops because adapter is now set, so
                // the first adapter with the address wins.
                break;
            }
        }
    }
    if (adapter == nullptr) return f;
    if (adapter->PhysicalAddressLength == 6) std::memcpy(f.mac.data(), adapter->PhysicalAddress, 6);

    bool haveStable = false;
    bool haveTemporary = false;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
        const sockaddr* s = addressOf(u->Address, AF_INET6);
        if (s == nullptr) continue;
        // Comes before the filter below, so a duplicate link-local address counts as a conflict
        // too.
        if (u->DadState == IpDadStateDuplicate) f.ipConflictIpv6 = true;
        const Ipv6Bytes b = v6Of(s);
        if (linkLocal(b) || u->DadState != IpDadStatePreferred) continue;
        // A random suffix is taken as the sign of a temporary address.
        const bool temporary = u->SuffixOrigin == IpSuffixOriginRandom;
        // A stable address replaces a temporary one seen earlier, and nothing replaces a stable
        // one.
        if (haveStable || (temporary && haveTemporary)) continue;
        f.localIpv6 = b;
        f.netmaskIpv6 = ipv6Netmask(u->OnLinkPrefixLength);
        (temporary ? haveTemporary : haveStable) = true;
    }

    bool haveV4Gateway = false;
    if (routes != nullptr) {
        // Has no meaning until haveV4Gateway is set, which is why the comparison below tests that
        // flag first.
        DWORD best = 0;
        for (DWORD i = 0; i < routes->dwNumEntries; ++i) {
            const MIB_IPFORWARDROW& r = routes->table[i];
            if (r.dwForwardDest != 0 || r.dwForwardMask != 0 || r.dwForwardIfIndex != adapter->IfIndex) continue;
            if (r.dwForwardNextHop == 0) continue;  // on-link: no gateway to name
            // Metrics keep their order even where their values are not the
            // system's own (Wine): the first of the lowest wins.
            if (haveV4Gateway && r.dwForwardMetric1 >= best) continue;
            best = r.dwForwardMetric1;
            f.gatewayIpv4 = r.dwForwardNextHop;
            haveV4Gateway = true;
        }
    }
    for (const IP_ADAPTER_GATEWAY_ADDRESS_LH* g = adapter->FirstGatewayAddress; g != nullptr; g = g->Next) {
        // With a route table that has no matching row, the IPv4 gateway stays zero; this list
        // isn't a second try.
        if (const sockaddr* s = addressOf(g->Address, AF_INET); s != nullptr && routes == nullptr && !haveV4Gateway) {
            f.gatewayIpv4 = v4Of(s);
            haveV4Gateway = true;
        }
        // The zero value doubles as "not set yet", so the first nonzero IPv6 gateway is kept.
        // Link-local ones are accepted, as IPv6 routers commonly announce themselves that way.
        if (const sockaddr* s = addressOf(g->Address, AF_INET6); s != nullptr && f.gatewayIpv6 == Ipv6Bytes{})
            f.gatewayIpv6 = v6Of(s);
    }

    int dns = 0;
    // Counts IPv6 servers only and stops after two; IPv4 entries are stepped over without using a
    // slot.
    for (const IP_ADAPTER_DNS_SERVER_ADDRESS* d = adapter->FirstDnsServerAddress; d != nullptr && dns < 2;
         d = d->Next) {
        const sockaddr* s = addressOf(d->Address, AF_INET6);
        if (s == nullptr) continue;
        (dns++ == 0 ? f.primaryDnsIpv6 : f.secondaryDnsIpv6) = v6Of(s);
    }
    return f;
}

}  // namespace keeper::win32_view
