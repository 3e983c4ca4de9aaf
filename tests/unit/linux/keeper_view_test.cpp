// The keeper's reading of rtnetlink dumps, fed hand-built ones: which
// adapter, which default route, which IPv6 address, and the zone rules.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keeper/linux/route_view.h"
#include "platform/clock_state.h"
#include "tests/fakes/netlink_builder.h"
#include "tests/fakes/test_env.h"

namespace {

using keeper::linux_view::Dumps;
using linkmond_test::NetlinkBuilder;

// Gives the address in network byte order, as inet_pton leaves it, which is the form interpret()
// takes for the published address. A mistyped literal fails the test here instead of turning into
// another address.
std::uint32_t v4(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

// Addresses are compared as text so that a failure prints readable values. Sixteen zero bytes, the
// initial value of an IPv6 field, come out as "::", which is how the tables below write "none".
std::string text(const keeper::Ipv6Bytes& b) {
    char out[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, b.data(), out, sizeof out);
}

std::string text(std::uint32_t a) {
    char out[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, out, sizeof out);
}

// The order is that of the fields of Dumps: links, addresses, routes, nexthop objects. The
// initialiser is positional, so a field moved there has to be moved here too.
Dumps dumpsOf(const NetlinkBuilder& nl) {
    return {nl.linkBytes(), nl.addressBytes(), nl.routeBytes(), nl.nexthopBytes()};
}

// Two Ethernet links; the service publishes 192.0.2.10 on link 2.
NetlinkBuilder twoLinks() {
    NetlinkBuilder nl;
    nl.link(1, "lo").withArphrd(772);
    nl.link(2, "eth0").withHw({0x02, 0x00, 0x5e, 0x00, 0x53, 0x0a});
    nl.link(3, "eth1").withHw({0x02, 0x00, 0x5e, 0x00, 0x53, 0x0b});
    nl.address(1, AF_INET, "127.0.0.1", 8);
    nl.address(2, AF_INET, "192.0.2.10", 27);
    nl.address(3, AF_INET, "198.51.100.7", 24);
    return nl;
}

// The published IPv4 address is the key to everything: it picks link 2, and the other fields are
// then read from that link. Its prefix of 27 leaves three bits set in the last byte, 128 + 64 + 32
// = 224, hence the netmask.
TEST(KeeperView, TheAdapterOfThePublishedAddressGivesNetmaskMacAndNothingElseWithoutRoutes) {
    const NetlinkBuilder nl = twoLinks();
    const keeper::NetworkFields f = keeper::linux_view::interpret(dumpsOf(nl), v4("192.0.2.10"), {});
    EXPECT_EQ(text(f.netmaskIpv4), "255.255.255.224");
    EXPECT_EQ(f.mac, (std::array<std::uint8_t, 6>{0x02, 0x00, 0x5e, 0x00, 0x53, 0x0a}));
    EXPECT_EQ(f.gatewayIpv4, 0u);
    EXPECT_EQ(f.localIpv6, keeper::Ipv6Bytes{});

    // No adapter carries it, or nothing is published: the initial values.
    EXPECT_EQ(keeper::linux_view::interpret(dumpsOf(nl), v4("192.0.2.99"), {}), keeper::NetworkFields{});
    EXPECT_EQ(keeper::linux_view::interpret(dumpsOf(nl), 0, {}), keeper::NetworkFields{});
}

TEST(KeeperView, TheGatewayIsTheMainTablesDefaultThroughTheAdapterWithTheLowestMetric) {
    // A case adds its routes to the two links of twoLinks() and names both gateways expected, so a
    // route of one family that leaked into the other would show as well.
    struct Case {
        const char* what;
        std::function<void(NetlinkBuilder&)> routes;
        const char* v4gateway;
        const char* v6gateway;
    };
    const std::vector<Case> cases = {
        {"the lowest metric of two",
         [](NetlinkBuilder& nl) {
             // The winner stands in the middle, so taking simply the first or the last route of
             // the dump would fail.
             nl.route(AF_INET, 2).via("192.0.2.1").withMetric(200);
             nl.route(AF_INET, 2).via("192.0.2.2").withMetric(100);
             nl.route(AF_INET, 2).via("192.0.2.3").withMetric(300);
         },
         "192.0.2.2", "::"},
        {"no metric counts as 0",
         [](NetlinkBuilder& nl) {
             // The route without a metric comes second and still wins, because 0 is below 5.
             nl.route(AF_INET, 2).via("192.0.2.1").withMetric(5);
             nl.route(AF_INET, 2).via("192.0.2.2");
         },
         "192.0.2.2", "::"},
        {"another adapter's default, a lower metric, is not ours",
         [](NetlinkBuilder& nl) {
             // Metrics are compared only among routes through link 2: the 1 on link 3 does not
             // beat the 100 here.
             nl.route(AF_INET, 3).via("198.51.100.1").withMetric(1);
             nl.route(AF_INET, 2).via("192.0.2.1").withMetric(100);
         },
         "192.0.2.1", "::"},
        {"other tables, other types, other destinations and dead links are not the default",
         [](NetlinkBuilder& nl) {
             // Each of these routes breaks a different condition while the rest of it looks like a
             // usable default, so dropping any one check would let its gateway through.
             nl.route(AF_INET, 2).via("192.0.2.5").inTable(255);
             nl.route(AF_INET, 2).via("192.0.2.6").inTable(100);
             nl.route(AF_INET, 2).via("192.0.2.7").withType(RTN_BLACKHOLE);
             nl.route(AF_INET, 2).via("192.0.2.8").withDstLength(8);
             nl.route(AF_INET, 2).via("192.0.2.9").withFlags(RTNH_F_LINKDOWN);
         },
         "0.0.0.0", "::"},
        {"an on-link default names no gateway", [](NetlinkBuilder& nl) { nl.route(AF_INET, 2); }, "0.0.0.0", "::"},
        {"a router-advertised IPv6 default",
         [](NetlinkBuilder& nl) { nl.route(AF_INET6, 2).via("fe80::1").withMetric(1024); }, "0.0.0.0", "fe80::1"},
        {"IPv6 defaults of equal metric merged into one route",
         [](NetlinkBuilder& nl) {
             // The route itself names no link; the hops do. The first is on link 3, the second on
             // link 2 but marked down, so the third gives the gateway.
             nl.route(AF_INET6, 0)
                 .withMetric(1024)
                 .hop(3, "fe80::3")
                 .hop(2, "fe80::2", RTNH_F_LINKDOWN)
                 .hop(2, "fe80::22");
         },
         "0.0.0.0", "fe80::22"},
        {"nexthop objects, alone and in a group",
         [](NetlinkBuilder& nl) {
             // The routes carry only an id, which leads to the link and gateway of an object. Id
             // 20 is a group: its member 11 is on link 3 and is passed over, and member 12 on link
             // 2 gives fe80::32. The route with id 99 has no metric, so it would beat the metric
             // of 10 if it counted; an id that leads nowhere must drop the route.
             nl.nexthop(10, AF_INET, 2, "192.0.2.30");
             nl.nexthop(11, AF_INET6, 3, "fe80::33");
             nl.nexthop(12, AF_INET6, 2, "fe80::32");
             nl.nexthopGroup(20, {11, 12});
             nl.route(AF_INET, 0).withNexthop(10).withMetric(10);
             nl.route(AF_INET6, 0).withNexthop(20).withMetric(10);
             nl.route(AF_INET, 0).withNexthop(99);  // no such object
         },
         "192.0.2.30", "fe80::32"},
    };
    // A fresh builder for every case keeps the routes of one from deciding the next.
    for (const Case& c : cases) {
        NetlinkBuilder nl = twoLinks();
        c.routes(nl);
        const keeper::NetworkFields f = keeper::linux_view::interpret(dumpsOf(nl), v4("192.0.2.10"), {});
        EXPECT_EQ(text(f.gatewayIpv4), c.v4gateway) << c.what;
        EXPECT_EQ(text(f.gatewayIpv6), c.v6gateway) << c.what;
    }
}

TEST(KeeperView, TheIpv6AddressIsTheAdaptersPreferredGlobalOneAndAFailedOneIsAConflict) {
    // The defaults describe an ordinary address of the published adapter, link 2 with global
    // scope, so a case spells out the link or scope only where that is its point.
    struct Address {
        const char* text;
        std::uint8_t prefix;
        std::uint32_t flags;
        int index = 2;
        std::uint8_t scope = RT_SCOPE_UNIVERSE;
    };
    // When no address is chosen, the netmask stays "::" too. The conflict flag is separate from
    // the choice, since a failed address is never chosen but must still be reported.
    struct Case {
        const char* what;
        std::vector<Address> addresses;
        const char* chosen;
        const char* netmask;
        bool conflict;
    };
    // The temporary address is listed first in the second case, so order alone would pick it. The
    // stable one's prefix of 56 fills three groups of 16 bits and 8 bits of the fourth, giving
    // ffff:ffff:ffff:ff00::. In the last case a failed address on link 3 must not raise the
    // conflict of link 2.
    const std::vector<Case> cases = {
        {"link-local only: none", {{"fe80::a", 64, IFA_F_PERMANENT, 2, RT_SCOPE_LINK}}, "::", "::", false},
        {"a stable one before a temporary one, whatever the order",
         {{"2001:db8::7e", 64, IFA_F_TEMPORARY}, {"2001:db8::a", 56, IFA_F_PERMANENT}},
         "2001:db8::a",
         "ffff:ffff:ffff:ff00::",
         false},
        {"a temporary one when it is all there is",
         {{"2001:db8::7e", 64, IFA_F_TEMPORARY}},
         "2001:db8::7e",
         "ffff:ffff:ffff:ffff::",
         false},
        {"tentative and deprecated ones are not preferred",
         {{"2001:db8::1", 64, IFA_F_TENTATIVE}, {"2001:db8::2", 64, IFA_F_DEPRECATED}, {"2001:db8::3", 64, 0}},
         "2001:db8::3",
         "ffff:ffff:ffff:ffff::",
         false},
        // Only IFA_FLAGS carries flags above the low eight: the u8 field
        // shows 0xc8 (the kernel's DADFAILED report) the same way.
        {"a failed duplicate-address detection",
         {{"2001:db8::1", 64, IFA_F_DADFAILED | IFA_F_TENTATIVE | IFA_F_PERMANENT}},
         "::",
         "::",
         true},
        {"another adapter's addresses are not ours",
         {{"2001:db8::9", 64, IFA_F_DADFAILED, 3}, {"2001:db8::8", 64, 0, 3}},
         "::",
         "::",
         false},
    };
    for (const Case& c : cases) {
        NetlinkBuilder nl = twoLinks();
        for (const Address& a : c.addresses) {
            // Has to be a reference: the flags and scope set below must reach the entry inside the
            // builder, not a copy of it.
            auto& added = nl.address(a.index, AF_INET6, a.text, a.prefix);
            added.flags = a.flags | IFA_F_NOPREFIXROUTE;  // above the u8: only in IFA_FLAGS
            added.scope = a.scope;
        }
        // The IPv6 answers also hang on the IPv4 address passed here, as it is what selects link
        // 2.
        const keeper::NetworkFields f = keeper::linux_view::interpret(dumpsOf(nl), v4("192.0.2.10"), {});
        EXPECT_EQ(text(f.localIpv6), c.chosen) << c.what;
        EXPECT_EQ(text(f.netmaskIpv6), c.netmask) << c.what;
        EXPECT_EQ(f.ipConflictIpv6, c.conflict) << c.what;
    }
}

// The IPv4 server at the head of the list takes up neither place, and the third IPv6 server,
// 2001:db8::55, is dropped.
TEST(KeeperView, TheIpv6NameServersAreTheFirstTwoOfTheAdaptersList) {
    const NetlinkBuilder nl = twoLinks();
    auto server = [](int family, const char* t) {
        platform::AdapterAddress a;
        a.family = family;
        EXPECT_EQ(inet_pton(family, t, a.bytes.data()), 1);
        return a;
    };
    const keeper::NetworkFields f =
        keeper::linux_view::interpret(dumpsOf(nl), v4("192.0.2.10"),
                                      {server(AF_INET, "192.0.2.53"), server(AF_INET6, "2001:db8::53"),
                                       server(AF_INET6, "2001:db8::54"), server(AF_INET6, "2001:db8::55")});
    EXPECT_EQ(text(f.primaryDnsIpv6), "2001:db8::53");
    EXPECT_EQ(text(f.secondaryDnsIpv6), "2001:db8::54");
}

// Three sources are tried in turn. The main file names only the local stub, the file of link 7 has
// no servers, and so the answer comes from the resolv.conf that lies beside the netif directory.
// Only the netif directory is handed over through the environment, so the two must keep this
// layout.
TEST(KeeperView, BehindTheLocalStubTheStubsUpstreamServersAreRead) {
    linkmond_test::TempDir dir;
    const std::string resolvConf = dir.write("etc-resolv.conf", "nameserver 127.0.0.53\noptions edns0\n");
    dir.write("resolve/netif/7", "# no SERVERS= for this link\n");
    dir.write("resolve/resolv.conf", "nameserver 192.0.2.53\nnameserver 2001:db8::53\n");
    linkmond_test::ScopedEnv conf("LINKMOND_RESOLV_CONF", resolvConf.c_str());
    linkmond_test::ScopedEnv netif("LINKMOND_RESOLVED_NETIF_DIR", (dir.path() + "/resolve/netif").c_str());
    // Converts each server by its own family, so a list that mixes both can be compared in one go
    // and in order.
    auto texts = [](const std::vector<platform::AdapterAddress>& servers) {
        std::vector<std::string> out;
        for (const auto& s : servers) {
            char buf[INET6_ADDRSTRLEN];
            out.push_back(inet_ntop(s.family, s.bytes.data(), buf, sizeof buf));
        }
        return out;
    };
    // Both families come back, in the order of the file. Leaving out the IPv4 ones is the work of
    // interpret(), not of serversOf().
    EXPECT_EQ(texts(keeper::linux_view::serversOf(7)), (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
    // A link with servers of its own keeps them.
    dir.write("resolve/netif/8", "SERVERS=2001:db8::8\n");
    EXPECT_EQ(texts(keeper::linux_view::serversOf(8)), (std::vector<std::string>{"2001:db8::8"}));
    // A resolv.conf with real servers is used as it is.
    dir.write("etc-resolv.conf", "nameserver 2001:db8::1\n");
    // Link 7 fell back to the upstream file above. With no stub in the main file that fallback is
    // not taken, and the changed file is read again rather than remembered from the first call.
    EXPECT_EQ(texts(keeper::linux_view::serversOf(7)), (std::vector<std::string>{"2001:db8::1"}));
}

// Offsets are seconds to add to UTC, negative west of it: New York in winter is -5 × 3600 =
// -18000, and Kolkata 5.5 × 3600 = 19800. The half-hour zones catch rounding to whole hours, and
// Adelaide catches the assumption that July is summer.
TEST(ZoneOffset, FollowsTheZoneAndItsDaylightSavingTime) {
    struct Case {
        const char* tz;
        std::int64_t at;  // UTC seconds
        std::int32_t offset;
    };
    constexpr std::int64_t kJan2027 = 1799971200;  // 2027-01-15 00:00:00 UTC
    constexpr std::int64_t kJul2027 = 1815609600;  // 2027-07-15 00:00:00 UTC
    const std::vector<Case> cases = {
        {"UTC", kJan2027, 0},
        {"UTC", kJul2027, 0},
        {"America/New_York", kJan2027, -18000},
        {"America/New_York", kJul2027, -14400},
        {"Australia/Adelaide", kJan2027, 37800},  // southern summer: +10:30
        {"Australia/Adelaide", kJul2027, 34200},
        {"Asia/Kolkata", kJul2027, 19800},
    };
    for (const Case& c : cases) {
        // The zone changes from row to row within one process, so zoneOffsetAt() must follow TZ at
        // each call and not keep the zone it saw first.
        linkmond_test::ScopedEnv tz("TZ", c.tz);
        EXPECT_EQ(platform::zoneOffsetAt(c.at), c.offset) << c.tz << " at " << c.at;
    }
}

TEST(ZoneOffset, TheNextChangeIsTheSecondDaylightSavingTimeBegins) {
    linkmond_test::ScopedEnv tz("TZ", "America/New_York");
    constexpr std::int64_t kMar2027 = 1804464000;    // 2027-03-08 00:00:00 UTC
    constexpr std::int64_t kDstBegins = 1805007600;  // 2027-03-14 07:00:00 UTC (02:00 EST)
    // The change lies 543600 seconds after the start, that is 6 days and 7 hours, well inside the
    // 14 days searched. The answer must be the exact second, not just the day.
    EXPECT_EQ(platform::nextZoneChange(kMar2027, kMar2027 + 14 * 86400), kDstBegins);
    // The second returned is the first with the new offset: one second before it -18000 still
    // holds, and at it -14400 does.
    EXPECT_EQ(platform::zoneOffsetAt(kDstBegins - 1), -18000);
    EXPECT_EQ(platform::zoneOffsetAt(kDstBegins), -14400);
    EXPECT_EQ(platform::nextZoneChange(kMar2027, kMar2027 + 86400), 0) << "no change within that day";
}

}  // namespace
