// Interpreting rtnetlink dumps and resolver files into adapter descriptions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "platform/iphlpapi.h"
#include "platform/linux/netlink_adapters.h"
#include "tests/fakes/fifo.h"
#include "tests/fakes/netlink_builder.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::NetlinkBuilder;
using platform::nl::DumpStatus;
using platform::nl::ResolverConfig;
using platform::nl::Snapshot;

// The buffer has room for the longest text of either family. The zone is not part of the result,
// so fe80::1 with a scope id still reads "fe80::1". A family inet_ntop() does not know leaves the
// zeroed buffer, which gives an empty string.
std::string text(const platform::AdapterAddress& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.family, a.bytes.data(), buf, sizeof buf);
    return buf;
}

// Keeps the order of the list, so comparisons with the result check the order of addresses as well
// as their values.
std::vector<std::string> texts(const std::vector<platform::AdapterAddress>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(text(a));
    return out;
}

// The flags of a link that is switched on and has a working lower layer; IFF_UP alone says only
// that it was switched on.
constexpr std::uint32_t kUp = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;

// Neither the hardware type nor the kind is enough alone. ARPHRD_ETHER gives Ethernet for "veth"
// but a tunnel for "gretap" and "vxlan", and ARPHRD_NONE gives a tunnel for "wireguard" but WWANPP
// for "wwan".
TEST(LinkMapping, TypesOfLinuxLinks) {
    struct Case {
        const char* what;
        std::uint16_t arphrd;
        const char* kind;
        std::uint32_t flags;
        std::uint32_t expected;
    };
    // The kind "tun" appears twice on purpose: with Ethernet framing it is a tap device and counts
    // as Ethernet, without a link header it is a tunnel. A link with no kind, like the second
    // ARPHRD_SIT row, is judged by its hardware type.
    const std::vector<Case> cases = {
        {"loopback", ARPHRD_LOOPBACK, "", IFF_LOOPBACK, IF_TYPE_SOFTWARE_LOOPBACK},
        {"physical Ethernet", ARPHRD_ETHER, "", 0, IF_TYPE_ETHERNET_CSMACD},
        {"veth", ARPHRD_ETHER, "veth", 0, IF_TYPE_ETHERNET_CSMACD},
        {"bridge", ARPHRD_ETHER, "bridge", 0, IF_TYPE_ETHERNET_CSMACD},
        {"vlan", ARPHRD_ETHER, "vlan", 0, IF_TYPE_ETHERNET_CSMACD},
        {"bond", ARPHRD_ETHER, "bond", 0, IF_TYPE_ETHERNET_CSMACD},
        {"tap", ARPHRD_ETHER, "tun", 0, IF_TYPE_ETHERNET_CSMACD},
        {"tun", ARPHRD_NONE, "tun", IFF_POINTOPOINT, IF_TYPE_TUNNEL},
        {"wireguard", ARPHRD_NONE, "wireguard", IFF_POINTOPOINT, IF_TYPE_TUNNEL},
        {"ipip", ARPHRD_TUNNEL, "ipip", 0, IF_TYPE_TUNNEL},
        {"vti", ARPHRD_TUNNEL, "vti", 0, IF_TYPE_TUNNEL},
        {"ip6tnl", ARPHRD_TUNNEL6, "ip6tnl", 0, IF_TYPE_TUNNEL},
        {"sit", ARPHRD_SIT, "sit", 0, IF_TYPE_TUNNEL},
        {"gre", ARPHRD_IPGRE, "gre", 0, IF_TYPE_TUNNEL},
        {"ip6gre", ARPHRD_IP6GRE, "ip6gre", 0, IF_TYPE_TUNNEL},
        {"gretap: Ethernet framing, still a tunnel", ARPHRD_ETHER, "gretap", 0, IF_TYPE_TUNNEL},
        {"vxlan", ARPHRD_ETHER, "vxlan", 0, IF_TYPE_TUNNEL},
        {"tunnel type without a kind", ARPHRD_SIT, "", 0, IF_TYPE_TUNNEL},
        {"PPP", ARPHRD_PPP, "", IFF_POINTOPOINT, IF_TYPE_PPP},
        {"cellular raw IP", ARPHRD_RAWIP, "", 0, IF_TYPE_WWANPP},
        {"wwan", ARPHRD_NONE, "wwan", 0, IF_TYPE_WWANPP},
        {"CAN bus", ARPHRD_CAN, "vcan", 0, IF_TYPE_OTHER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::nl::interfaceType(c.arphrd, c.kind, c.flags), c.expected) << c.what;
    }
}

// A state the kernel does report wins over the flags. Only IF_OPER_UNKNOWN falls back to them: all
// of kUp gives Up, IFF_UP alone gives Unknown and no flags give Down. The value 7 lies past
// IF_OPER_UP, the last state defined, and gives Unknown even with kUp.
TEST(LinkMapping, OperationalStates) {
    struct Case {
        std::uint8_t operstate;
        std::uint32_t flags;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {IF_OPER_UP, kUp, IfOperStatusUp},
        {IF_OPER_DOWN, IFF_UP, IfOperStatusDown},
        {IF_OPER_LOWERLAYERDOWN, IFF_UP, IfOperStatusLowerLayerDown},
        {IF_OPER_TESTING, IFF_UP, IfOperStatusTesting},
        {IF_OPER_DORMANT, IFF_UP, IfOperStatusDormant},
        {IF_OPER_NOTPRESENT, IFF_UP, IfOperStatusNotPresent},
        {IF_OPER_UNKNOWN, kUp, IfOperStatusUp},  // tun, many virtual links
        {IF_OPER_UNKNOWN, IFF_UP, IfOperStatusUnknown},
        {IF_OPER_UNKNOWN, 0, IfOperStatusDown},
        {7, kUp, IfOperStatusUnknown},
    };
    for (const Case& c : cases) {
        // The braces turn the state into an int, because a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(platform::nl::operationalStatus(c.operstate, c.flags), c.expected)
            << int{c.operstate} << " flags " << c.flags;
    }
}

TEST(NetlinkInterpret, LinksInIndexOrderWithTheirAddresses) {
    NetlinkBuilder nl;
    // The links are added as 3, 1, 2, so the order of the result cannot come from the dump. The
    // two bytes at the end of the alias are the UTF-8 form of U+00E9, which must come out as one
    // UTF-16 unit in friendlyName.
    nl.link(3, "veth1").withHw({0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}).withAlias("Uplink \xc3\xa9");
    // With the state unknown, the Up expected for this link below can only come from its flags.
    nl.link(1, "lo")
        .withArphrd(ARPHRD_LOOPBACK)
        .withFlags(IFF_UP | IFF_LOOPBACK | IFF_RUNNING | IFF_LOWER_UP)
        .withOperstate(IF_OPER_UNKNOWN)
        .withHw({0, 0, 0, 0, 0, 0});
    nl.link(2, "wg0").withArphrd(ARPHRD_NONE).withKind("wireguard").withOperstate(std::nullopt);
    nl.address(3, AF_INET, "192.168.7.2", 24);
    nl.address(3, AF_INET6, "fe80::aa:bbff:fecc:ddee", 64);
    nl.address(3, AF_INET6, "2001:db8::2", 64);
    nl.address(2, AF_INET, "10.8.0.2", 32).peer = "10.8.0.1";  // point-to-point: local, not the peer
    nl.address(9, AF_INET, "10.9.9.9", 24);                    // no such link
    nl.address(1, AF_INET, "127.0.0.1", 8);

    ResolverConfig resolver;
    // One variable serves both lists: each assignment copies it, so changing its bytes afterwards
    // leaves the global entry as it was.
    platform::AdapterAddress dns;
    dns.family = AF_INET;
    dns.bytes = {10, 0, 0, 53};
    resolver.global = {dns};
    dns.bytes = {10, 3, 3, 53};
    resolver.perLink[3] = {dns};

    const auto adapters = platform::nl::interpretAdapters(nl.snapshot(), resolver, AF_UNSPEC);
    // The address on link 9 makes no adapter of its own; it is dropped because no link message
    // describes that index.
    ASSERT_EQ(adapters.size(), 3u);
    EXPECT_EQ(adapters[0].name, "lo");
    EXPECT_EQ(adapters[0].ifType, IF_TYPE_SOFTWARE_LOOPBACK);
    EXPECT_EQ(adapters[0].operStatus, IfOperStatusUp);
    EXPECT_EQ(adapters[0].friendlyName, u"lo");
    EXPECT_EQ(texts(adapters[0].dnsServers), (std::vector<std::string>{"10.0.0.53"}));

    EXPECT_EQ(adapters[1].name, "wg0");
    EXPECT_EQ(adapters[1].ifType, IF_TYPE_TUNNEL);
    EXPECT_TRUE(adapters[1].physicalAddress.empty());
    EXPECT_EQ(texts(adapters[1].unicast), (std::vector<std::string>{"10.8.0.2"}));

    const auto& veth = adapters[2];
    EXPECT_EQ(veth.index, 3u);
    EXPECT_EQ(veth.friendlyName, u"Uplink \u00e9");
    EXPECT_EQ(veth.ifType, IF_TYPE_ETHERNET_CSMACD);
    EXPECT_EQ(veth.physicalAddress, (std::vector<std::uint8_t>{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}));
    // Addresses keep the order of the dump with both families mixed, which is what lets the next
    // two checks pick the IPv6 ones by position.
    EXPECT_EQ(texts(veth.unicast), (std::vector<std::string>{"192.168.7.2", "fe80::aa:bbff:fecc:ddee", "2001:db8::2"}));
    // The zone of a link-local address is the index of its link, here 3. The global address after
    // it has none and stays at 0.
    EXPECT_EQ(veth.unicast[1].scopeId, 3u) << "link-local addresses carry their zone";
    EXPECT_EQ(veth.unicast[2].scopeId, 0u);
    EXPECT_EQ(texts(veth.dnsServers), (std::vector<std::string>{"10.3.3.53"}));

    // The family limits the addresses, not the adapters listed here, so veth1 is still the third
    // entry.
    const auto v4only = platform::nl::interpretAdapters(nl.snapshot(), resolver, AF_INET);
    EXPECT_EQ(texts(v4only[2].unicast), (std::vector<std::string>{"192.168.7.2"}));

    // The rows are built from the address messages without asking for a matching link, so link 9
    // is present here. Of the six addresses the two IPv6 ones fall away, and the rest, dumped for
    // links 3, 2, 9 and 1, come out sorted by index.
    const auto rows = platform::nl::interpretIpv4Rows(nl.snapshot());
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].index, 1u);
    EXPECT_EQ(rows[3].index, 9u);
}

TEST(NetlinkInterpret, SkipsWhatItCannotRead) {
    NetlinkBuilder nl;
    // An attribute number above IFLA_MAX must be passed over by its length: used as an index into
    // a table of known attributes it would point past the end. The attributes after it must still
    // be read.
    nl.link(2, "eth0")
        .withRaw(IFLA_MAX + 7, {1, 2, 3, 4, 5, 6, 7})  // newer than our headers
        .withRaw(IFLA_OPERSTATE, {});                  // too short to hold a state
    nl.link(0, "bogus0");                              // no valid index
    nl.link(4, "").withRaw(IFLA_MAX + 1, {});          // no name
    nl.address(2, AF_INET, "10.0.0.1", 24);
    Snapshot s = nl.snapshot();
    // A message of another type in the stream, and a truncated tail.
    const std::vector<std::uint8_t> foreign = nl.addressBytes();
    // An address message inside the link stream is well formed, so it has to be told apart by its
    // message type and stepped over.
    s.links.insert(s.links.end(), foreign.begin(), foreign.end());
    // The first four bytes claim a message of 64 bytes, but only six are left, fewer than a
    // netlink header needs. The reader has to stop here and keep what it has already read.
    s.links.insert(s.links.end(), {0x40, 0, 0, 0, 16, 0});

    const auto adapters = platform::nl::interpretAdapters(s, {}, AF_UNSPEC);
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].name, "eth0");
    EXPECT_EQ(adapters[0].operStatus, IfOperStatusUp) << "a malformed state reads as unknown on an up link";
    EXPECT_EQ(texts(adapters[0].unicast), (std::vector<std::string>{"10.0.0.1"}));
}

// Random bytes, and valid dumps with bytes flipped or cut short, never make
// the interpreter read outside its input (ASan watches) or produce an entry
// the table could not hold.
TEST(NetlinkInterpret, SurvivesArbitraryBytes) {
    NetlinkBuilder nl;
    nl.link(2, "eth0").withHw({1, 2, 3, 4, 5, 6}).withAlias("x").withKind("veth");
    nl.link(3, "wg0").withArphrd(ARPHRD_NONE).withKind("wireguard");
    nl.address(2, AF_INET, "10.0.0.1", 24);
    nl.address(3, AF_INET6, "2001:db8::1", 64);
    const Snapshot valid = nl.snapshot();

    // The seed is fixed, so each run damages the same bytes in the same way and a failing round
    // can be repeated.
    std::mt19937 rng(20261223);
    // A failed ASSERT leaves only this lambda, which is why the loop asks HasFatalFailure() after
    // each call. Since last starts at 0 and the index must grow strictly, index 0 and repeated
    // indexes are refused too.
    auto check = [](const Snapshot& s) {
        const auto adapters = platform::nl::interpretAdapters(s, {}, AF_UNSPEC);
        std::uint32_t last = 0;
        for (const auto& a : adapters) {
            ASSERT_GT(a.index, last);
            last = a.index;
            ASSERT_FALSE(a.name.empty());
            ASSERT_LE(a.physicalAddress.size(), 8u);
            for (const auto& u : a.unicast) ASSERT_TRUE(u.family == AF_INET || u.family == AF_INET6);
        }
        // The rows are not looked at; the call is made so that reads outside the input show up
        // under the sanitizer.
        platform::nl::interpretIpv4Rows(s);
    };
    for (int round = 0; round < 20000; ++round) {
        Snapshot s = valid;
        // The stream is picked by round % 2 and the damage by round % 3, so six rounds in a row
        // cover each pairing: round 0 puts noise in the links and round 3 puts it in the
        // addresses. The other stream stays valid.
        std::vector<std::uint8_t>& target = round % 2 == 0 ? s.links : s.addresses;
        switch (round % 3) {
        case 0:  // pure noise
            target.resize(rng() % 600);
            for (auto& b : target) b = static_cast<std::uint8_t>(rng());
            break;
        case 1:  // a few flipped bytes
            // The modulo needs a target that is not empty, which holds because each round starts
            // from a new copy of the valid dump. Two flips may hit the same bit and undo each
            // other.
            for (int i = 0; i < 4; ++i) target[rng() % target.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
        default:  // cut short
            // The new size is always below the old one, so at least one byte is lost, and it may
            // be zero.
            target.resize(rng() % target.size());
            break;
        }
        check(s);
        if (HasFatalFailure()) return;
    }
}

TEST(NetlinkFetch, RetriesInterruptedAndOverrunDumpsAFewTimes) {
    struct Case {
        const char* what;
        std::vector<DumpStatus> answers;
        std::uint32_t expected;
        std::size_t attempts;
    };
    using enum DumpStatus;
    // The answers after the expected end are traps. A sixth attempt, or a retry after Failed,
    // would reach Complete and turn the expected error into NO_ERROR with a call too many.
    const std::vector<Case> cases = {
        {"at once", {Complete}, NO_ERROR, 1},
        {"after two interruptions", {Interrupted, Interrupted, Complete}, NO_ERROR, 3},
        {"after an overrun", {Overrun, Complete}, NO_ERROR, 2},
        {"never consistent",
         {Interrupted, Interrupted, Interrupted, Interrupted, Interrupted, Complete},
         ERROR_GEN_FAILURE,
         5},
        {"a hard failure is not retried", {Failed, Complete}, ERROR_GEN_FAILURE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t calls = 0;
        Snapshot out;
        const std::uint32_t rc = platform::nl::fetchWithRetry(
            [&](Snapshot& s) {
                const DumpStatus st = c.answers[calls++];
                // Attempt n leaves n bytes of value n. After two interruptions the result must be
                // {3, 3, 3}, so data left over from an earlier attempt would show in length or
                // value.
                s.links.assign(calls, static_cast<std::uint8_t>(calls));  // partial data of this attempt
                return st;
            },
            platform::nl::kDumpAttempts, out);
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(calls, c.attempts);
        // After a failure the test asks nothing of the output, which may hold the data of a broken
        // attempt.
        if (rc == NO_ERROR) {
            EXPECT_EQ(out.links, std::vector<std::uint8_t>(calls, static_cast<std::uint8_t>(calls)));
        }
    }
}

TEST(ResolverFiles, NameserversOfResolvConf) {
    const auto servers = platform::nl::parseResolvConf(
        "# comment\n"
        "search example.org\n"
        "  nameserver 10.0.0.1   # trailing comment\n"
        "nameserver fe80::1%eth0\n"
        "nameserverx 10.0.0.99\n"
        "nameserver not-an-address\n"
        "options edns0\n"
        "nameserver 10.0.0.3\r\n"
        "nameserver 10.0.0.4\n");
    EXPECT_EQ(texts(servers), (std::vector<std::string>{"10.0.0.1", "fe80::1", "10.0.0.3"}));
}

TEST(ResolverFiles, ServersOfAResolvedLinkState) {
    // Each entry is cut down to its address: port, server name, brackets and zone go, and a word
    // that is no address is skipped without ending the list.
    EXPECT_EQ(texts(platform::nl::parseResolvedLinkState("# This is private data. Do not parse.\n"
                                                         "ADMIN_STATE=configured\n"
                                                         "SERVERS=192.168.1.1 1.1.1.1:853#one.one.one.one "
                                                         "[2001:db8::53]:53 fe80::1%3 junk\n"
                                                         "DOMAINS=lan\n")),
              (std::vector<std::string>{"192.168.1.1", "1.1.1.1", "2001:db8::53", "fe80::1"}));
    EXPECT_TRUE(platform::nl::parseResolvedLinkState("ADMIN_STATE=configured\nLLMNR=yes\n").empty());
}

TEST(ResolverFiles, PerLinkStateWinsWhereItListsServers) {
    linkmond_test::TempDir dir;
    const std::string resolv = dir.write("resolv.conf", "nameserver 10.0.0.53\n");
    // Three situations follow: link 2 lists servers, link 3 has a file that lists none and link 1
    // has no file under its number. The last two get the global server. The file named "lo" must
    // not count for link 1, because state files are matched by index.
    dir.write("netif/2", "SERVERS=10.2.2.53\n");
    dir.write("netif/3", "LLMNR=yes\n");
    dir.write("netif/lo", "SERVERS=10.9.9.9\n");
    linkmond_test::ScopedEnv resolvEnv("LINKMOND_RESOLV_CONF", resolv.c_str());
    {
        // The inner block ends this setting before the same variable is set again below.
        linkmond_test::ScopedEnv netifEnv("LINKMOND_RESOLVED_NETIF_DIR", (dir.path() + "/netif").c_str());
        const ResolverConfig config = platform::nl::readResolverConfig();
        EXPECT_EQ(texts(config.serversFor(2)), (std::vector<std::string>{"10.2.2.53"}));
        EXPECT_EQ(texts(config.serversFor(3)), (std::vector<std::string>{"10.0.0.53"}));
        EXPECT_EQ(texts(config.serversFor(1)), (std::vector<std::string>{"10.0.0.53"}));
    }
    linkmond_test::ScopedEnv noPerLink("LINKMOND_RESOLVED_NETIF_DIR", "");
    EXPECT_TRUE(platform::nl::readResolverConfig().perLink.empty());
}

// Resolver files are written by others: a FIFO in place of resolv.conf or of a
// per-link state file is skipped at once, and the regular files still count.
TEST(ResolverFiles, FifosAreSkippedWithoutWaiting) {
    linkmond_test::TempDir dir;
    dir.write("netif/2", "SERVERS=10.2.2.53\n");
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here. A reader that opens these paths like regular files would therefore never return.
    linkmond_test::ScopedFifo resolv(dir.path() + "/resolv.conf");
    linkmond_test::ScopedFifo link3(dir.path() + "/netif/3");
    ASSERT_TRUE(resolv.ok() && link3.ok());
    linkmond_test::ScopedEnv resolvEnv("LINKMOND_RESOLV_CONF", (dir.path() + "/resolv.conf").c_str());
    linkmond_test::ScopedEnv netifEnv("LINKMOND_RESOLVED_NETIF_DIR", (dir.path() + "/netif").c_str());
    // The read runs on a thread of its own so that the wait for it can be limited. The future of
    // std::async also waits in its destructor, so a stuck reader has to be freed before the test
    // can end.
    auto config = std::async(std::launch::async, [] { return platform::nl::readResolverConfig(); });
    const bool done = config.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    EXPECT_TRUE(done) << "the reader waits for a writer of a FIFO";
    // Unsticks a reader that waits, so that the failure ends the test.
    while (config.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // Both are released on each pass, because a reader freed from one FIFO may go on to block
        // at the other. When the read finished in time the loop body does not run.
        resolv.releaseReaders();
        link3.releaseReaders();
    }
    const ResolverConfig c = config.get();
    EXPECT_TRUE(c.global.empty());
    EXPECT_EQ(texts(c.serversFor(2)), (std::vector<std::string>{"10.2.2.53"}));
    // A skipped file leaves no entry at all, not an empty one.
    EXPECT_EQ(c.perLink.count(3), 0u);
}

}  // namespace
