// The keeper's reading of the Windows adapter table, from chains built by
// hand the way GetAdaptersAddresses lays them out, and from what Wine's own
// table gives.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keeper/keeper.h"
#include "keeper/win32/adapter_view.h"

namespace {

// The address is read as it lies in memory, first octet in the first byte, which is the order
// inet_ntop wants. The result copies the characters out of the local array before that array goes
// away.
std::string text(std::uint32_t a) {
    char out[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, out, sizeof out);
}

std::string text(const keeper::Ipv6Bytes& b) {
    char out[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, b.data(), out, sizeof out);
}

// Owns every node and address of a chain; deques keep them in place.
class Chain {
public:
    // Each call adds one node at the end of the chain, and the reference it returns stays good
    // while later adapters are added. The caller passes that reference to unicast, gateway and dns
    // to fill the adapter's lists. The mac must fit in PhysicalAddress.
    IP_ADAPTER_ADDRESSES& adapter(DWORD index, std::vector<BYTE> mac) {
        IP_ADAPTER_ADDRESSES& a = adapters_.emplace_back();
        // Zeroing leaves Next and the list heads null, and null is the end mark that append and
        // any walk of the chain stop at.
        std::memset(&a, 0, sizeof a);
        a.IfIndex = index;
        a.Ipv6IfIndex = index;
        a.PhysicalAddressLength = static_cast<DWORD>(mac.size());
        std::memcpy(a.PhysicalAddress, mac.data(), mac.size());
        // The node before the new one sits at size - 2: with two adapters, entry 0 gets its Next.
        // The test on the size keeps the first adapter, which has no predecessor, from making that
        // index wrap around.
        if (adapters_.size() > 1) adapters_[adapters_.size() - 2].Next = &a;
        return a;
    }
    // Addresses stay in the order of the calls, so a test chooses what a reader meets first. With
    // the defaults left alone the address is past duplicate detection and set by hand, the plain
    // stable case.
    void unicast(IP_ADAPTER_ADDRESSES& a, const char* address, UINT8 prefix, IP_DAD_STATE dad = IpDadStatePreferred,
                 IP_SUFFIX_ORIGIN suffix = IpSuffixOriginManual) {
        IP_ADAPTER_UNICAST_ADDRESS& u = unicast_.emplace_back();
        std::memset(&u, 0, sizeof u);
        u.Address = socketAddress(address);
        u.OnLinkPrefixLength = prefix;
        u.DadState = dad;
        u.SuffixOrigin = suffix;
        append(a.FirstUnicastAddress, &u);
    }
    void gateway(IP_ADAPTER_ADDRESSES& a, const char* address) {
        IP_ADAPTER_GATEWAY_ADDRESS_LH& g = gateways_.emplace_back();
        std::memset(&g, 0, sizeof g);
        g.Address = socketAddress(address);
        append(a.FirstGatewayAddress, &g);
    }
    void dns(IP_ADAPTER_ADDRESSES& a, const char* address) {
        IP_ADAPTER_DNS_SERVER_ADDRESS& d = dns_.emplace_back();
        std::memset(&d, 0, sizeof d);
        d.Address = socketAddress(address);
        append(a.FirstDnsServerAddress, &d);
    }
    // Gives null for a chain without adapters. The pointer, and all that hangs from it, is good
    // only as long as the Chain lives.
    const IP_ADAPTER_ADDRESSES* first() const { return adapters_.empty() ? nullptr : &adapters_.front(); }

private:
    // Walks the links themselves rather than the nodes, so an empty list needs no case of its own:
    // the first node is stored in head, the second in the first one's Next. The new node must have
    // a null Next already.
    template <class T>
    static void append(T*& head, T* node) {
        T** at = &head;
        while (*at != nullptr) at = &(*at)->Next;
        *at = node;
    }
    // IPv4 is tried first, and text that does not parse as such is taken as IPv6; text that is
    // neither fails the test. Both kinds are stored in a sockaddr_in6, which is large enough for
    // either, and the result points into sockets_.
    SOCKET_ADDRESS socketAddress(const char* address) {
        sockaddr_in6& s = sockets_.emplace_back();
        std::memset(&s, 0, sizeof s);
        SOCKET_ADDRESS out{};
        out.lpSockaddr = reinterpret_cast<sockaddr*>(&s);
        auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
        if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            out.iSockaddrLength = sizeof(sockaddr_in);
        } else {
            EXPECT_EQ(inet_pton(AF_INET6, address, &s.sin6_addr), 1) << address;
            s.sin6_family = AF_INET6;
            out.iSockaddrLength = sizeof(sockaddr_in6);
        }
        return out;
    }
    // Nodes point at each other and at the sockets by address. Growing a vector could move earlier
    // elements and leave those pointers dangling; adding at the end of a deque does not.
    std::deque<IP_ADAPTER_ADDRESSES> adapters_;
    std::deque<IP_ADAPTER_UNICAST_ADDRESS> unicast_;
    std::deque<IP_ADAPTER_GATEWAY_ADDRESS_LH> gateways_;
    std::deque<IP_ADAPTER_DNS_SERVER_ADDRESS> dns_;
    std::deque<sockaddr_in6> sockets_;
};

// A route table of rows (destination 0/0 unless given).
std::vector<std::uint64_t> routeTable(const std::vector<MIB_IPFORWARDROW>& rows) {
    // Words of 64 bits give the table its alignment. The division rounds down and the 2 more than
    // makes up for it: five rows of 56 bytes and the count are 284 bytes, which gives 35 + 2
    // words, or 296 bytes.
    std::vector<std::uint64_t> buffer((sizeof(DWORD) + rows.size() * sizeof(MIB_IPFORWARDROW)) / 8 + 2, 0);
    auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
    table->dwNumEntries = static_cast<DWORD>(rows.size());
    // MIB_IPFORWARDTABLE declares a single row, and the later ones lie directly behind it in the
    // buffer.
    for (std::size_t i = 0; i < rows.size(); ++i) table->table[i] = rows[i];
    return buffer;
}

// The mask stays zero in each row, so a row given another dest differs from a default route by its
// destination alone.
MIB_IPFORWARDROW row(DWORD index, const char* nextHop, DWORD metric, const char* dest = "0.0.0.0") {
    MIB_IPFORWARDROW r{};
    r.dwForwardIfIndex = index;
    inet_pton(AF_INET, nextHop, &r.dwForwardNextHop);
    inet_pton(AF_INET, dest, &r.dwForwardDest);
    r.dwForwardMetric1 = metric;
    return r;
}

std::uint32_t v4(const char* t) {
    std::uint32_t a = 0;
    inet_pton(AF_INET, t, &a);
    return a;
}

TEST(KeeperWin32, TheAdapterOfThePublishedAddressGivesEveryField) {
    Chain chain;
    IP_ADAPTER_ADDRESSES& other = chain.adapter(3, {0x02, 0, 0, 0, 0, 0x03});
    chain.unicast(other, "198.51.100.7", 24);
    chain.gateway(other, "198.51.100.1");
    IP_ADAPTER_ADDRESSES& ours = chain.adapter(7, {0x02, 0x00, 0x5e, 0x00, 0x53, 0x07});
    // The address expected in the end is the last IPv6 one added. Before it come a link-local, a
    // random-suffix and a duplicate address, so taking the first in the list would fail. Its
    // prefix of 48, against 64 for the others, shows that the netmask comes from the same entry.
    chain.unicast(ours, "fe80::7", 64);
    chain.unicast(ours, "2001:db8::7e", 64, IpDadStatePreferred, IpSuffixOriginRandom);
    chain.unicast(ours, "2001:db8::bad", 64, IpDadStateDuplicate);
    chain.unicast(ours, "2001:db8::7", 48);
    chain.unicast(ours, "192.0.2.10", 27);
    chain.gateway(ours, "192.0.2.99");  // Wine's every next hop: the route table decides
    chain.gateway(ours, "fe80::1");
    // An IPv4 server stands first and must not land in the IPv6 fields; of the three IPv6 servers
    // the third has no field to go to.
    chain.dns(ours, "192.0.2.53");
    chain.dns(ours, "2001:db8::53");
    chain.dns(ours, "2001:db8::54");
    chain.dns(ours, "2001:db8::55");
    const auto routes = routeTable({row(3, "198.51.100.1", 1), row(7, "192.0.2.2", 30), row(7, "192.0.2.1", 20),
                                    row(7, "192.0.2.3", 20), row(7, "192.0.2.4", 5, "10.0.0.0")});

    const keeper::NetworkFields f = keeper::win32_view::interpret(
        chain.first(), reinterpret_cast<const MIB_IPFORWARDTABLE*>(routes.data()), v4("192.0.2.10"));
    // A prefix of 27 leaves 5 host bits, so the last octet is 256 - 32 = 224.
    EXPECT_EQ(text(f.netmaskIpv4), "255.255.255.224");
    EXPECT_EQ(text(f.gatewayIpv4), "192.0.2.1") << "the first of the lowest-metric defaults through it";
    EXPECT_EQ(f.mac, (std::array<std::uint8_t, 6>{0x02, 0x00, 0x5e, 0x00, 0x53, 0x07}));
    EXPECT_EQ(text(f.localIpv6), "2001:db8::7") << "a stable address before a temporary one";
    EXPECT_EQ(text(f.netmaskIpv6), "ffff:ffff:ffff::");
    EXPECT_EQ(text(f.gatewayIpv6), "fe80::1");
    EXPECT_EQ(text(f.primaryDnsIpv6), "2001:db8::53");
    EXPECT_EQ(text(f.secondaryDnsIpv6), "2001:db8::54");
    EXPECT_TRUE(f.ipConflictIpv6);

    // Without a route table, the adapter's own first IPv4 gateway.
    EXPECT_EQ(text(keeper::win32_view::interpret(chain.first(), nullptr, v4("192.0.2.10")).gatewayIpv4), "192.0.2.99");
    // No adapter carries the address, or none is published.
    EXPECT_EQ(keeper::win32_view::interpret(chain.first(), nullptr, v4("192.0.2.11")), keeper::NetworkFields{});
    EXPECT_EQ(keeper::win32_view::interpret(chain.first(), nullptr, 0), keeper::NetworkFields{});
}

// The real table of this system (Wine's, under Wine): for the first IPv4
// address it lists, the keeper's reading and its OS source give the prefix
// and MAC the table itself holds.
TEST(KeeperWin32, TheSystemsOwnTableReadsConsistently) {
    // The table must fit in these 64 KiB; if it needs more, the call returns an error and the
    // assertion below stops the test.
    ULONG size = 64 * 1024;
    std::vector<std::uint64_t> buffer(size / 8);
    ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size),
              static_cast<ULONG>(NO_ERROR));
    const auto* chain = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
    for (const IP_ADAPTER_ADDRESSES* a = chain; a != nullptr; a = a->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
            std::uint32_t address;
            std::memcpy(&address, &reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr, 4);
            // No route table is passed, so only the netmask and the MAC are compared below; the
            // IPv4 gateway could differ from what the OS source finds.
            const keeper::NetworkFields f = keeper::win32_view::interpret(chain, nullptr, address);
            EXPECT_EQ(f.netmaskIpv4, keeper::ipv4Netmask(u->OnLinkPrefixLength)) << text(address);
            // Adapters may have no hardware address or one of another length, and then there are
            // no six bytes to compare with.
            if (a->PhysicalAddressLength == 6) {
                EXPECT_EQ(0, std::memcmp(f.mac.data(), a->PhysicalAddress, 6)) << text(address);
            }
            keeper::NetworkFields read;
            ASSERT_TRUE(keeper::makeOsNetworkSource()->read(address, read));
            EXPECT_EQ(read.netmaskIpv4, f.netmaskIpv4) << text(address);
            EXPECT_EQ(read.mac, f.mac) << text(address);
            // One address is enough. Leaving here keeps the skip below for a table with no IPv4
            // address at all.
            return;
        }
    }
    GTEST_SKIP() << "no IPv4 address in this system's adapter table";
}

}  // namespace
