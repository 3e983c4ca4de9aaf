// Interpreting rtnetlink dumps for the keeper.
#include "keeper/linux/route_view.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/linux/netlink_adapters.h"
#include "platform/outside_file.h"

namespace keeper::linux_view {

namespace {

// Calls fn for the messages of one type in a raw dump. Everything that reads a dump here goes
// through this walk, so its length checks are what let callers cast the payload to their family
// header.
template <class Fn>
void forEachMessage(const std::vector<std::uint8_t>& bytes, std::uint16_t type, std::size_t headerSize, Fn&& fn) {
    // The count is signed because mnl_nlmsg_next subtracts the aligned length, which can take it
    // below zero after a last message without padding; mnl_nlmsg_ok then ends the loop.
    int remaining = static_cast<int>(bytes.size());
    const auto* msg = reinterpret_cast<const nlmsghdr*>(bytes.data());
    for (; mnl_nlmsg_ok(msg, remaining); msg = mnl_nlmsg_next(msg, &remaining)) {
        // A message too short for its family header is skipped without ending the walk. For
        // ifaddrmsg (8 bytes) after the 16-byte netlink header, anything under 24 bytes is passed
        // over.
        if (msg->nlmsg_type != type || msg->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(headerSize)) continue;
        fn(msg);
    }
}

// Every attribute of a message after its family header, by type; a
// malformed one ends the walk (mnl stops at it).
template <std::size_t N>
struct Attrs {
    // Indexed directly by attribute type, hence N + 1 slots. Null means absent. The pointers lead
    // into the dump's own bytes, so they are good only while that buffer lives unchanged.
    const nlattr* tb[N + 1] = {};
};

template <std::size_t N>
Attrs<N> attrsOf(const nlmsghdr* msg, std::size_t headerSize) {
    Attrs<N> a;
    mnl_attr_parse(
        msg, static_cast<unsigned>(headerSize),
        [](const nlattr* attr, void* data) {
            auto* out = static_cast<Attrs<N>*>(data);
            // A type above N, such as one from a newer kernel, is left out but the walk goes on.
            // If a type occurs twice, the later attribute replaces the earlier one.
            if (mnl_attr_type_valid(attr, N) >= 0) out->tb[mnl_attr_get_type(attr)] = attr;
            return MNL_CB_OK;
        },
        &a);
    return a;
}

// Keeps "absent or too short" apart from a real zero, so each caller picks its own fallback
// through value_or.
std::optional<std::uint32_t> u32Of(const nlattr* attr) {
    if (attr == nullptr || mnl_attr_get_payload_len(attr) < 4) return std::nullopt;
    std::uint32_t v;
    // Copied rather than dereferenced, since attribute payloads are aligned to 4 bytes at best and
    // the bytes may come from anywhere.
    std::memcpy(&v, mnl_attr_get_payload(attr), 4);
    return v;
}

// An address attribute of the family's length, copied into 16 bytes.
bool addressOf(const nlattr* attr, int family, Ipv6Bytes& out) {
    const std::size_t len = family == AF_INET ? 4 : 16;
    // The length must match exactly. On failure out keeps its old value, so callers have to test
    // the result or start from zeros.
    if (attr == nullptr || mnl_attr_get_payload_len(attr) != len) return false;
    // Clearing first leaves bytes 4 to 15 zero for an IPv4 address, so isZero works for both
    // families.
    out = {};
    std::memcpy(out.data(), mnl_attr_get_payload(attr), len);
    return true;
}

// The first four bytes in memory order, which for an IPv4 address means network byte order. It can
// be compared with localIpv4 without swapping.
std::uint32_t word(const Ipv6Bytes& b) {
    std::uint32_t w;
    std::memcpy(&w, b.data(), 4);
    return w;
}

bool isZero(const Ipv6Bytes& b) {
    for (auto v : b)
        if (v != 0) return false;
    return true;
}

// One nexthop object, either a single hop with its own interface and gateway or a group that names
// other objects by id. An empty group vector marks the single kind.
struct Nexthop {
    int family = 0;
    std::uint32_t oif = 0;
    Ipv6Bytes gateway{};
    bool hasGateway = false;
    bool down = false;
    std::vector<std::uint32_t> group;  // member ids of a group
};

// Indexes the nexthop dump by id so that routes holding just an id can be resolved. Members are
// kept as ids and looked up later, because a group may come before its members in the dump.
std::map<std::uint32_t, Nexthop> nexthopsOf(const Dumps& d) {
    std::map<std::uint32_t, Nexthop> out;
    forEachMessage(d.nexthops, RTM_NEWNEXTHOP, sizeof(nhmsg), [&](const nlmsghdr* msg) {
        const auto* nh = static_cast<const nhmsg*>(mnl_nlmsg_get_payload(msg));
        const auto a = attrsOf<NHA_MAX>(msg, sizeof(nhmsg));
        const auto id = u32Of(a.tb[NHA_ID]);
        if (!id) return;
        Nexthop n;
        n.family = nh->nh_family;
        n.down = (nh->nh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0;
        // Zero stands for no interface; it can't match, since interpret asks for gateways only
        // with a nonzero index.
        n.oif = u32Of(a.tb[NHA_OIF]).value_or(0);
        n.hasGateway = addressOf(a.tb[NHA_GATEWAY], nh->nh_family, n.gateway);
        if (const nlattr* g = a.tb[NHA_GROUP]) {
            const auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(g));
            // Whole entries only: with 8-byte entries, a 20-byte payload gives two members and the
            // last 4 bytes are ignored.
            for (std::size_t at = 0; at + sizeof(nexthop_grp) <= mnl_attr_get_payload_len(g);
                 at += sizeof(nexthop_grp)) {
                nexthop_grp member;
                std::memcpy(&member, p + at, sizeof member);
                n.group.push_back(member.id);
            }
        }
        out[*id] = std::move(n);
    });
    return out;
}

// The best default route so far. found is needed because 0 is a valid metric and so can't mean
// "none yet".
struct Candidate {
    bool found = false;
    std::uint32_t metric = 0;
    Ipv6Bytes gateway{};
};

void consider(Candidate& best, std::uint32_t metric, const Ipv6Bytes& gateway) {
    if (isZero(gateway)) return;  // on-link default: no gateway to name
    // Strictly lower wins and ties keep the earlier route. With metrics 100, 100, 50 in dump
    // order, the first is taken, the second refused, and the third replaces the first.
    if (best.found && metric >= best.metric) return;
    best = {true, metric, gateway};
}

// The main table's default route through index with the lowest metric, for
// one family; its gateway, or zeros.
Ipv6Bytes defaultGateway(const Dumps& d, int family, std::uint32_t index,
                         const std::map<std::uint32_t, Nexthop>& nexthops) {
    Candidate best;
    forEachMessage(d.routes, RTM_NEWROUTE, sizeof(rtmsg), [&](const nlmsghdr* msg) {
        const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(msg));
        // Prefix length 0 is the default route. Requiring RTN_UNICAST drops blackhole, unreachable
        // and similar defaults, which lead to no gateway.
        if (rt->rtm_family != family || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
        const auto a = attrsOf<RTA_MAX>(msg, sizeof(rtmsg));
        // rtm_table is one byte and can't hold table ids above 255, so the 32-bit attribute is
        // preferred when present.
        if (u32Of(a.tb[RTA_TABLE]).value_or(rt->rtm_table) != RT_TABLE_MAIN) return;
        // A route without a priority attribute counts as metric 0, so it beats any route with a
        // positive metric.
        const std::uint32_t metric = u32Of(a.tb[RTA_PRIORITY]).value_or(0);
        if (const auto id = u32Of(a.tb[RTA_NH_ID])) {
            // A nexthop object, or a group of them.
            auto it = nexthops.find(*id);
            // An id missing from the nexthop dump, for instance when that dump is empty, makes the
            // route contribute nothing.
            if (it == nexthops.end()) return;
            std::vector<const Nexthop*> members;
            // A single object is handled as a list of one. Groups are expanded one level, and
            // members with unknown ids are dropped.
            if (it->second.group.empty()) members.push_back(&it->second);
            for (std::uint32_t m : it->second.group)
                if (auto mi = nexthops.find(m); mi != nexthops.end()) members.push_back(&mi->second);
            // The family test matters because an IPv4 route may use an IPv6 nexthop, whose gateway
            // can't go into an IPv4 field.
            for (const Nexthop* n : members)
                if (!n->down && n->oif == index && n->hasGateway && n->family == family)
                    consider(best, metric, n->gateway);
            return;
        }
        if (const nlattr* mp = a.tb[RTA_MULTIPATH]) {
            // Equal-metric IPv6 defaults merged into one route: each next hop
            // with its own interface and gateway.
            const auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(mp));
            std::size_t left = mnl_attr_get_payload_len(mp);
            while (left >= sizeof(rtnexthop)) {
                rtnexthop hop;
                std::memcpy(&hop, p, sizeof hop);
                // A hop length below the header size would keep the walk from advancing properly,
                // and one above left would read past the attribute; either ends the walk, keeping
                // what was found before.
                if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > left) break;
                if (static_cast<std::uint32_t>(hop.rtnh_ifindex) == index &&
                    (hop.rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) == 0) {
                    // The hop's attributes follow it, each aligned.
                    std::size_t at = RTNH_ALIGN(sizeof(rtnexthop));
                    // at counts from the start of the hop. With an 8-byte header and one IPv6
                    // gateway attribute of 4 + 16 bytes, it goes from 8 to 28 and the loop ends at
                    // rtnh_len 28.
                    while (at + sizeof(nlattr) <= hop.rtnh_len) {
                        nlattr attr;
                        std::memcpy(&attr, p + at, sizeof attr);
                        if (attr.nla_len < sizeof(nlattr) || at + attr.nla_len > hop.rtnh_len) break;
                        const std::size_t len = attr.nla_len - sizeof(nlattr);
                        // The mask strips the nested and byte-order flag bits that share the type
                        // field.
                        if ((attr.nla_type & NLA_TYPE_MASK) == RTA_GATEWAY && len == (family == AF_INET ? 4u : 16u)) {
                            Ipv6Bytes gw{};
                            std::memcpy(gw.data(), p + at + sizeof(nlattr), len);
                            consider(best, metric, gw);
                        }
                        at += NLA_ALIGN(attr.nla_len);
                    }
                }
                // The next hop starts at an aligned offset. A last hop without padding may give a
                // step larger than left; it has been considered by then, so stopping loses
                // nothing.
                const std::size_t step = RTNH_ALIGN(hop.rtnh_len);
                if (step > left) break;
                p += step;
                left -= step;
            }
            return;
        }
        // Plain route with one next hop: here the route's own flags tell whether it is dead or its
        // link is down, where the multipath branch reads them per hop.
        if ((rt->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0) return;
        if (u32Of(a.tb[RTA_OIF]).value_or(0) != index) return;
        Ipv6Bytes gw{};
        if (addressOf(a.tb[RTA_GATEWAY], family, gw)) consider(best, metric, gw);
    });
    return best.gateway;
}

}  // namespace

std::uint32_t interfaceOf(const Dumps& d, std::uint32_t localIpv4) {
    // Zero means no address to look for, and is refused before it could match an entry of 0.0.0.0.
    if (localIpv4 == 0) return 0;
    std::uint32_t found = 0;
    forEachMessage(d.addresses, RTM_NEWADDR, sizeof(ifaddrmsg), [&](const nlmsghdr* msg) {
        const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(msg));
        // forEachMessage has no early exit, so once an interface is found the remaining messages
        // are skipped here and the first match stands.
        if (found != 0 || ifa->ifa_family != AF_INET) return;
        const auto a = attrsOf<IFA_MAX>(msg, sizeof(ifaddrmsg));
        Ipv6Bytes local{};
        // On a point-to-point link IFA_ADDRESS holds the peer, so matching it while IFA_LOCAL
        // exists could pick an interface by the other end's address.
        if (!addressOf(a.tb[IFA_LOCAL] != nullptr ? a.tb[IFA_LOCAL] : a.tb[IFA_ADDRESS], AF_INET, local)) return;
        if (word(local) == localIpv4) found = ifa->ifa_index;
    });
    return found;
}

NetworkFields interpret(const Dumps& d, std::uint32_t localIpv4, const std::vector<platform::AdapterAddress>& servers) {
    NetworkFields f;
    const std::uint32_t index = interfaceOf(d, localIpv4);
    // The rest relies on a nonzero index, because the route code uses 0 for a missing interface.
    if (index == 0) return f;

    // Addresses of the adapter: the published one's prefix, the preferred
    // global IPv6 address (a stable one before a temporary one), and whether
    // any IPv6 address failed duplicate-address detection.
    bool haveStable = false;
    bool haveTemporary = false;
    forEachMessage(d.addresses, RTM_NEWADDR, sizeof(ifaddrmsg), [&](const nlmsghdr* msg) {
        const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(msg));
        if (ifa->ifa_index != index) return;
        const auto a = attrsOf<IFA_MAX>(msg, sizeof(ifaddrmsg));
        if (ifa->ifa_family == AF_INET) {
            Ipv6Bytes local{};
            if (addressOf(a.tb[IFA_LOCAL] != nullptr ? a.tb[IFA_LOCAL] : a.tb[IFA_ADDRESS], AF_INET, local) &&
                word(local) == localIpv4 && f.netmaskIpv4 == 0)
                f.netmaskIpv4 = ipv4Netmask(ifa->ifa_prefixlen);
            return;
        }
        if (ifa->ifa_family != AF_INET6) return;
        // The u8 field holds only the low eight flags; IFA_FLAGS has them all.
        const std::uint32_t flags = u32Of(a.tb[IFA_FLAGS]).value_or(ifa->ifa_flags);
        // Tested before the scope filter, so a failed link-local address also raises the conflict.
        if ((flags & IFA_F_DADFAILED) != 0) f.ipConflictIpv6 = true;
        if (ifa->ifa_scope != RT_SCOPE_UNIVERSE) return;
        // Tentative, deprecated and failed addresses are passed over, so localIpv6 may stay zero
        // although the adapter has global addresses.
        if ((flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED)) != 0) return;
        Ipv6Bytes address{};
        // On a point-to-point link IFA_ADDRESS is the peer, IFA_LOCAL ours.
        if (!addressOf(a.tb[IFA_LOCAL] != nullptr ? a.tb[IFA_LOCAL] : a.tb[IFA_ADDRESS], AF_INET6, address)) return;
        const bool temporary = (flags & IFA_F_TEMPORARY) != 0;
        // A stable address may replace a temporary one, never the reverse. For temporary A, stable
        // B, temporary C: A is stored, B overwrites it, C is ignored. Within a kind the first one
        // stays.
        if (haveStable || (temporary && haveTemporary)) return;
        f.localIpv6 = address;
        f.netmaskIpv6 = ipv6Netmask(ifa->ifa_prefixlen);
        (temporary ? haveTemporary : haveStable) = true;
    });

    forEachMessage(d.links, RTM_NEWLINK, sizeof(ifinfomsg), [&](const nlmsghdr* msg) {
        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(msg));
        if (static_cast<std::uint32_t>(ifi->ifi_index) != index) return;
        const auto a = attrsOf<IFLA_MAX>(msg, sizeof(ifinfomsg));
        // Links whose hardware address isn't 6 bytes long, such as tunnels, leave mac as it was
        // initialised.
        if (const nlattr* hw = a.tb[IFLA_ADDRESS]; hw != nullptr && mnl_attr_get_payload_len(hw) == 6)
            std::memcpy(f.mac.data(), mnl_attr_get_payload(hw), 6);
    });

    // Parsed once and shared by both gateway lookups.
    const auto nexthops = nexthopsOf(d);
    f.gatewayIpv4 = word(defaultGateway(d, AF_INET, index, nexthops));
    f.gatewayIpv6 = defaultGateway(d, AF_INET6, index, nexthops);

    int dns = 0;
    for (const platform::AdapterAddress& s : servers) {
        // dns counts IPv6 servers only, so an IPv4 entry in between doesn't use up a slot.
        if (s.family != AF_INET6 || dns >= 2) continue;
        Ipv6Bytes b{};
        std::memcpy(b.data(), s.bytes.data(), 16);
        (dns++ == 0 ? f.primaryDnsIpv6 : f.secondaryDnsIpv6) = b;
    }
    return f;
}

std::vector<platform::AdapterAddress> serversOf(std::uint32_t index) {
    const platform::nl::ResolverConfig config = platform::nl::readResolverConfig();
    std::vector<platform::AdapterAddress> servers = config.serversFor(index);
    // A per-link list is taken as it is, even if it names just loopback servers; the stub check
    // below is for lists from elsewhere.
    if (config.perLink.count(index) != 0 || servers.empty()) return servers;
    for (const platform::AdapterAddress& s : servers) {
        const bool loopback =
            s.family == AF_INET
                ? s.bytes[0] == 127
                : (s.family == AF_INET6 &&
                   s.bytes == std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
        if (!loopback) return servers;
    }
    // Only the local stub: what it forwards to is what the machine uses.
    const char* netifEnv = std::getenv("LINKMOND_RESOLVED_NETIF_DIR");
    // The variable replaces the default directory. Set to an empty string, it turns the upstream
    // lookup off and the stub's list is returned.
    const std::string netifDir = netifEnv != nullptr ? netifEnv : "/run/systemd/resolve/netif";
    if (netifDir.empty()) return servers;
    std::string text;
    // The file is a sibling of the directory: /run/systemd/resolve/netif gives
    // /run/systemd/resolve/resolv.conf.
    const std::string upstream = std::filesystem::path(netifDir).parent_path().string() + "/resolv.conf";
    if (!platform::readOutsideFile(upstream, 1 << 20, &text)) return servers;
    std::vector<platform::AdapterAddress> forwarded = platform::nl::parseResolvConf(text);
    // An upstream file that names no servers falls back to the stub's list, so the result isn't
    // empty once this point is reached.
    return forwarded.empty() ? servers : forwarded;
}

}  // namespace keeper::linux_view
