/*
 * Encodes links, addresses, routes and nexthops as rtnetlink messages, in the byte form a kernel
 * dump has, so that a parser can be fed without a kernel. The adding methods only store specs and
 * return a reference through which the caller sets the optional fields. The byte methods are const
 * and encode every stored spec of their kind, in the order added, each time they are called. They
 * append no closing NLMSG_DONE message.
 */
#include "tests/fakes/netlink_builder.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <stdexcept>

namespace linkmond_test {

namespace {

// The length is rounded up to netlink's 4-byte alignment, because a reader steps from one message
// to the next by the aligned length.
void append(std::vector<std::uint8_t>& out, const nlmsghdr* nlh) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(nlh);
    out.insert(out.end(), p, p + MNL_ALIGN(nlh->nlmsg_len));
}

std::vector<std::uint8_t> addressBytesOf(int family, const std::string& text) {
    std::vector<std::uint8_t> b(family == AF_INET ? 4 : 16);
    if (inet_pton(family, text.c_str(), b.data()) != 1) throw std::invalid_argument("bad address " + text);
    return b;
}

}  // namespace

// Nothing is encoded until linkBytes runs, so fields set later through the reference still count.
LinkSpec& NetlinkBuilder::link(int index, std::string name) {
    LinkSpec& s = links_.emplace_back();
    s.index = index;
    s.name = std::move(name);
    return s;
}

AddressSpec& NetlinkBuilder::address(int index, int family, std::string local, std::uint8_t prefixLength) {
    AddressSpec& s = addresses_.emplace_back();
    s.index = index;
    s.family = family;
    s.local = std::move(local);
    s.prefixLength = prefixLength;
    return s;
}

std::vector<std::uint8_t> NetlinkBuilder::linkBytes() const {
    std::vector<std::uint8_t> out;
    for (const LinkSpec& s : links_) {
        // Aligned because the buffer is used as an nlmsghdr. The plain mnl put calls do not check
        // the room left, so one link with all its attributes has to fit.
        alignas(nlmsghdr) char buf[4096];
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = RTM_NEWLINK;
        nlh->nlmsg_flags = NLM_F_MULTI;
        auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifi->ifi_index = s.index;
        ifi->ifi_type = s.arphrd;
        ifi->ifi_flags = s.flags;
        mnl_attr_put_strz(nlh, IFLA_IFNAME, s.name.c_str());
        // An unset optional leaves its attribute out altogether, which a parser can tell from one
        // that is present with the value zero.
        if (s.operstate) mnl_attr_put_u8(nlh, IFLA_OPERSTATE, *s.operstate);
        if (s.hw) mnl_attr_put(nlh, IFLA_ADDRESS, s.hw->size(), s.hw->data());
        if (s.alias) mnl_attr_put_strz(nlh, IFLA_IFALIAS, s.alias->c_str());
        if (s.kind) {
            // The kind is nested inside IFLA_LINKINFO, whose length is known only when
            // mnl_attr_nest_end fills it in.
            nlattr* info = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
            mnl_attr_put_strz(nlh, IFLA_INFO_KIND, s.kind->c_str());
            mnl_attr_nest_end(nlh, info);
        }
        // Written as raw bytes, with no check of type or size, so a test can also encode unusual
        // payloads.
        for (const auto& [type, payload] : s.extra) mnl_attr_put(nlh, type, payload.size(), payload.data());
        append(out, nlh);
    }
    return out;
}

std::vector<std::uint8_t> NetlinkBuilder::addressBytes() const {
    std::vector<std::uint8_t> out;
    for (const AddressSpec& s : addresses_) {
        alignas(nlmsghdr) char buf[512];
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = RTM_NEWADDR;
        nlh->nlmsg_flags = NLM_F_MULTI;
        auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        ifa->ifa_family = static_cast<std::uint8_t>(s.family);
        ifa->ifa_prefixlen = s.prefixLength;
        ifa->ifa_scope = s.scope;
        ifa->ifa_index = static_cast<std::uint32_t>(s.index);
        const auto local = addressBytesOf(s.family, s.local);
        const auto peer = s.peer ? addressBytesOf(s.family, *s.peer) : local;
        // As the kernel does: IFA_ADDRESS always, IFA_LOCAL for IPv4 (and for
        // IPv6 only on point-to-point links, where IFA_ADDRESS is the peer).
        mnl_attr_put(nlh, IFA_ADDRESS, peer.size(), peer.data());
        if (s.family == AF_INET || s.peer) mnl_attr_put(nlh, IFA_LOCAL, local.size(), local.data());
        // The header's own flags field is only 8 bits wide and stays zero here; the flags travel
        // in this 32-bit attribute alone.
        if (s.flags != 0) mnl_attr_put_u32(nlh, IFA_FLAGS, s.flags);
        append(out, nlh);
    }
    return out;
}

RouteSpec& NetlinkBuilder::route(int family, int oif) {
    RouteSpec& s = routes_.emplace_back();
    s.family = family;
    s.oif = oif;
    return s;
}

NexthopSpec& NetlinkBuilder::nexthop(std::uint32_t id, int family, int oif, std::optional<std::string> gateway) {
    NexthopSpec& s = nexthops_.emplace_back();
    s.id = id;
    s.family = family;
    s.oif = oif;
    s.gateway = std::move(gateway);
    return s;
}

NexthopSpec& NetlinkBuilder::nexthopGroup(std::uint32_t id, std::vector<std::uint32_t> members) {
    NexthopSpec& s = nexthops_.emplace_back();
    s.id = id;
    // A group has no family of its own; its members carry theirs.
    s.family = AF_UNSPEC;
    s.group = std::move(members);
    return s;
}

std::vector<std::uint8_t> NetlinkBuilder::routeBytes() const {
    std::vector<std::uint8_t> out;
    for (const RouteSpec& s : routes_) {
        alignas(nlmsghdr) char buf[2048];
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = RTM_NEWROUTE;
        nlh->nlmsg_flags = NLM_F_MULTI;
        auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rt->rtm_family = static_cast<std::uint8_t>(s.family);
        rt->rtm_dst_len = s.dstLength;
        // The header field holds 8 bits, so a larger table number goes only into RTA_TABLE: table
        // 254 appears in both places, while table 1000 puts RT_TABLE_COMPAT here and 1000 in the
        // attribute.
        rt->rtm_table = static_cast<std::uint8_t>(s.table < 256 ? s.table : RT_TABLE_COMPAT);
        rt->rtm_type = s.type;
        rt->rtm_flags = s.flags;
        rt->rtm_protocol = RTPROT_BOOT;
        mnl_attr_put_u32(nlh, RTA_TABLE, s.table);
        if (s.metric) mnl_attr_put_u32(nlh, RTA_PRIORITY, *s.metric);
        // Interface index 0 means none, as for a route whose interfaces come from its hops or its
        // nexthop object.
        if (s.oif != 0) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<std::uint32_t>(s.oif));
        if (s.gateway) {
            const auto g = addressBytesOf(s.family, *s.gateway);
            mnl_attr_put(nlh, RTA_GATEWAY, g.size(), g.data());
        }
        if (s.nexthopId) mnl_attr_put_u32(nlh, RTA_NH_ID, *s.nexthopId);
        if (!s.multipath.empty()) {
            nlattr* mp = mnl_attr_nest_start(nlh, RTA_MULTIPATH);
            for (const HopSpec& h : s.multipath) {
                auto* hop = static_cast<rtnexthop*>(mnl_nlmsg_get_payload_tail(nlh));
                // libmnl has no call for the rtnexthop header, so its room is claimed by hand. The
                // message length has to grow before the gateway is put, or the attribute would be
                // written over the header.
                nlh->nlmsg_len += MNL_ALIGN(sizeof(rtnexthop));
                std::memset(hop, 0, sizeof *hop);
                hop->rtnh_ifindex = h.index;
                hop->rtnh_flags = h.flags;
                const auto g = addressBytesOf(s.family, h.gateway);
                mnl_attr_put(nlh, RTA_GATEWAY, g.size(), g.data());
                // Covers the hop header and its attributes, and is how a reader finds the next
                // hop: 8 + 4 + 4 = 16 for an IPv4 gateway, 8 + 4 + 16 = 28 for IPv6.
                hop->rtnh_len = static_cast<unsigned short>(reinterpret_cast<char*>(mnl_nlmsg_get_payload_tail(nlh)) -
                                                            reinterpret_cast<char*>(hop));
            }
            mnl_attr_nest_end(nlh, mp);
        }
        append(out, nlh);
    }
    return out;
}

std::vector<std::uint8_t> NetlinkBuilder::nexthopBytes() const {
    std::vector<std::uint8_t> out;
    for (const NexthopSpec& s : nexthops_) {
        alignas(nlmsghdr) char buf[1024];
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = RTM_NEWNEXTHOP;
        nlh->nlmsg_flags = NLM_F_MULTI;
        auto* nh = static_cast<nhmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nhmsg)));
        nh->nh_family = static_cast<std::uint8_t>(s.family);
        nh->nh_flags = s.flags;
        mnl_attr_put_u32(nlh, NHA_ID, s.id);
        // A group carries only its member ids; an interface or gateway set on the same spec is not
        // encoded.
        if (!s.group.empty()) {
            std::vector<nexthop_grp> members;
            for (std::uint32_t id : s.group) {
                // The weight stays zero, which the kernel's format reads as a weight of 1, so the
                // members share equally.
                nexthop_grp g{};
                g.id = id;
                members.push_back(g);
            }
            // One attribute holds the whole array, 8 bytes a member: two members make a payload of
            // 16.
            mnl_attr_put(nlh, NHA_GROUP, members.size() * sizeof(nexthop_grp), members.data());
        } else {
            if (s.oif != 0) mnl_attr_put_u32(nlh, NHA_OIF, static_cast<std::uint32_t>(s.oif));
            if (s.gateway) {
                const auto g = addressBytesOf(s.family, *s.gateway);
                mnl_attr_put(nlh, NHA_GATEWAY, g.size(), g.data());
            }
        }
        append(out, nlh);
    }
    return out;
}

}  // namespace linkmond_test
