// Interpreting rtnetlink link and address dumps into adapter descriptions.
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>

#include "platform/iphlpapi.h"
#include "platform/linux/netlink_adapters.h"

namespace platform::nl {

namespace {

// Kinds of links that carry another protocol's packets, whatever link-layer
// type they show: IP-in-IP, GRE and its Ethernet forms, IPv6 transition
// tunnels, IPsec and WireGuard tunnels, and the UDP-encapsulating overlays.
constexpr std::array<std::string_view, 20> kTunnelKinds = {
    "ipip", "gre",  "gretap",    "erspan", "sit",    "ip6tnl",  "ip6gre", "ip6gretap", "ip6erspan", "vti",
    "vti6", "xfrm", "wireguard", "vxlan",  "geneve", "bareudp", "gtp",    "amt",       "ovpn",      "l2tpeth",
};

// The payload of an attribute as a C string that ends inside the attribute.
std::string_view attrText(const nlattr* attr) {
    // strnlen stops at the payload's end, so a string without a terminating NUL cannot be read
    // past. The view points into the message; whoever keeps the text must copy it.
    const auto* p = static_cast<const char*>(mnl_attr_get_payload(attr));
    return {p, strnlen(p, mnl_attr_get_payload_len(attr))};
}

// Filled by linkAttr for one message, indexed by attribute type. A null entry means the attribute
// was absent or failed validation, so readers test for null. The pointers and kind refer to the
// message buffer and must not outlive it.
struct LinkAttrs {
    const nlattr* tb[IFLA_MAX + 1] = {};
    std::string_view kind;
};

int linkInfoAttr(const nlattr* attr, void* data) {
    auto* link = static_cast<LinkAttrs*>(data);
    // A kind that fails validation leaves the field empty, and interfaceType then decides by the
    // ARPHRD type and the flags.
    if (mnl_attr_get_type(attr) == IFLA_INFO_KIND && mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0)
        link->kind = attrText(attr);
    return MNL_CB_OK;
}

int linkAttr(const nlattr* attr, void* data) {
    auto* link = static_cast<LinkAttrs*>(data);
    const std::uint16_t type = mnl_attr_get_type(attr);
    // This check must come before tb[type] is written: the array ends at IFLA_MAX, and a larger
    // type would index past it.
    if (mnl_attr_type_valid(attr, IFLA_MAX) < 0) return MNL_CB_OK;  // newer than our headers
    switch (type) {
    case IFLA_IFNAME:
        // Returning MNL_CB_OK without storing skips just this attribute and lets the walk go on,
        // so one malformed attribute does not cost the whole link unless it is the name, which
        // parseLink requires.
        if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0) return MNL_CB_OK;
        break;
    case IFLA_IFALIAS:
        if (mnl_attr_validate(attr, MNL_TYPE_STRING) < 0) return MNL_CB_OK;
        break;
    case IFLA_OPERSTATE:
        if (mnl_attr_validate(attr, MNL_TYPE_U8) < 0) return MNL_CB_OK;
        break;
    case IFLA_LINKINFO:
        if (mnl_attr_validate(attr, MNL_TYPE_NESTED) < 0) return MNL_CB_OK;
        mnl_attr_parse_nested(attr, linkInfoAttr, link);
        break;
    default: break;
    }
    // Types without a case above are stored without a check of their size, so a reader has to take
    // the payload length from the attribute. If a type occurs twice, the later one wins.
    link->tb[type] = attr;
    return MNL_CB_OK;
}

struct AddrAttrs {
    const nlattr* tb[IFA_MAX + 1] = {};
};

int addrAttr(const nlattr* attr, void* data) {
    auto* a = static_cast<AddrAttrs*>(data);
    if (mnl_attr_type_valid(attr, IFA_MAX) < 0) return MNL_CB_OK;
    const std::uint16_t type = mnl_attr_get_type(attr);
    // IFA_FLAGS is read as a whole u32 later, so a wrong size is dropped here. The address
    // attributes are stored unchecked, and parseAddressPayload compares their lengths with the
    // family's.
    if (type == IFA_FLAGS && mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return MNL_CB_OK;
    a->tb[type] = attr;
    return MNL_CB_OK;
}

// Walks whole messages only. The length checks are done here, unsigned:
// mnl_nlmsg_ok compares the length as a signed int, so a length field above
// 2^31 would pass it and send the walk far outside the buffer.
template <class Fn>
void forEachMessage(const std::vector<std::uint8_t>& bytes, std::uint16_t type, std::size_t headerSize, Fn&& fn) {
    std::size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= bytes.size()) {
        const auto* nlh = reinterpret_cast<const nlmsghdr*>(bytes.data() + offset);
        const std::size_t length = nlh->nlmsg_len;
        // The loop condition keeps offset below bytes.size(), so the subtraction cannot wrap. A
        // length below the header size, zero included, ends the walk: offset might otherwise stop
        // advancing, and after a bad length the start of the next message is unknown.
        if (length < sizeof(nlmsghdr) || length > bytes.size() - offset) return;
        if (nlh->nlmsg_type == type && mnl_nlmsg_get_payload_len(nlh) >= headerSize) fn(nlh);
        // Messages start on 4-byte boundaries: a length of 61 advances offset by 64. After the
        // last message this may pass the end of the buffer, which the loop condition handles.
        offset += MNL_ALIGN(length);
    }
}

// Every whole message, whatever its type, with the same unsigned checks.
template <class Fn>
void walkMessages(const std::vector<std::uint8_t>& bytes, Fn&& fn) {
    std::size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= bytes.size()) {
        const auto* nlh = reinterpret_cast<const nlmsghdr*>(bytes.data() + offset);
        const std::size_t length = nlh->nlmsg_len;
        if (length < sizeof(nlmsghdr) || length > bytes.size() - offset) return;
        fn(nlh);
        offset += MNL_ALIGN(length);
    }
}

// The interface's own address of a RTM_NEWADDR message: IFA_LOCAL where the
// kernel gives it (on point-to-point links IFA_ADDRESS is the peer), else
// IFA_ADDRESS.
bool parseAddressPayload(const nlmsghdr* nlh, AddressRecord& out) {
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return false;
    AddrAttrs attrs;
    mnl_attr_parse(nlh, sizeof(ifaddrmsg), addrAttr, &attrs);
    const std::size_t length = ifa->ifa_family == AF_INET ? 4 : 16;
    const nlattr* addr = attrs.tb[IFA_LOCAL] != nullptr ? attrs.tb[IFA_LOCAL] : attrs.tb[IFA_ADDRESS];
    // A payload shorter than the family's address is refused, since the copy below reads 4 or 16
    // bytes. The checks up to here leave out untouched when they fail.
    if (addr == nullptr || mnl_attr_get_payload_len(addr) < length) return false;
    out = AddressRecord{};
    out.index = ifa->ifa_index;
    out.family = ifa->ifa_family;
    out.prefixLength = ifa->ifa_prefixlen;
    std::uint32_t flags = ifa->ifa_flags;
    // The header's flags field has 8 bits; IFA_FLAGS carries the full 32-bit set and replaces it
    // when present. For IPv6 the secondary bit has the same value as IFA_F_TEMPORARY, so temporary
    // addresses are marked secondary too.
    if (attrs.tb[IFA_FLAGS] != nullptr) flags = mnl_attr_get_u32(attrs.tb[IFA_FLAGS]);
    out.secondary = (flags & IFA_F_SECONDARY) != 0;
    std::memcpy(out.local.data(), mnl_attr_get_payload(addr), length);
    // On links that are not point-to-point IFA_ADDRESS is the interface's own address, so peer
    // then equals local. A missing or short attribute does not fail the parse.
    if (const nlattr* peer = attrs.tb[IFA_ADDRESS]; peer != nullptr && mnl_attr_get_payload_len(peer) >= length) {
        std::memcpy(out.peer.data(), mnl_attr_get_payload(peer), length);
    }
    const nlattr* brd = attrs.tb[IFA_BROADCAST];
    if (out.family == AF_INET && brd != nullptr && mnl_attr_get_payload_len(brd) >= 4) {
        std::memcpy(out.broadcast.data(), mnl_attr_get_payload(brd), 4);
        out.hasBroadcast = true;
    }
    return true;
}

}  // namespace

// The order of the tests matters: loopback wins over the rest, and the kind is tried before the
// ARPHRD type because several tunnels present themselves as Ethernet. A vxlan link with
// ARPHRD_ETHER gives IF_TYPE_TUNNEL, not IF_TYPE_ETHERNET_CSMACD.
std::uint32_t interfaceType(std::uint16_t arphrd, std::string_view kind, std::uint32_t flags) {
    if (arphrd == ARPHRD_LOOPBACK || (flags & IFF_LOOPBACK) != 0) return IF_TYPE_SOFTWARE_LOOPBACK;
    if (kind == "wwan") return IF_TYPE_WWANPP;
    // An empty kind must not match here. The array's declared size therefore has to equal its
    // number of entries: a spare slot would be an empty string_view and turn links without a kind
    // into tunnels.
    if (std::find(kTunnelKinds.begin(), kTunnelKinds.end(), kind) != kTunnelKinds.end()) return IF_TYPE_TUNNEL;
    switch (arphrd) {
    case ARPHRD_TUNNEL:   // ipip, vti
    case ARPHRD_TUNNEL6:  // ip6tnl, vti6
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE:  // tun, wireguard: no link-layer header at all
        return IF_TYPE_TUNNEL;
    case ARPHRD_ETHER:  // also veth, bridge, vlan, bond, macvlan, tap
    case ARPHRD_EETHER: return IF_TYPE_ETHERNET_CSMACD;
    case ARPHRD_PPP: return IF_TYPE_PPP;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP: return IF_TYPE_IEEE80211;
    case ARPHRD_IEEE1394: return IF_TYPE_IEEE1394;
    case ARPHRD_INFINIBAND: return IF_TYPE_IB;
    case ARPHRD_RAWIP:  // cellular modems in raw-IP mode
        return IF_TYPE_WWANPP;
    default: return IF_TYPE_OTHER;
    }
}

std::int32_t operationalStatus(std::uint8_t operstate, std::uint32_t flags) {
    switch (operstate) {
    case IF_OPER_UP: return IfOperStatusUp;
    case IF_OPER_DOWN: return IfOperStatusDown;
    case IF_OPER_TESTING: return IfOperStatusTesting;
    case IF_OPER_DORMANT: return IfOperStatusDormant;
    case IF_OPER_NOTPRESENT: return IfOperStatusNotPresent;
    case IF_OPER_LOWERLAYERDOWN: return IfOperStatusLowerLayerDown;
    case IF_OPER_UNKNOWN:
        // Drivers that do not track an operational state (tun, loopback,
        // many virtual links) stay UNKNOWN while they carry traffic. Such a
        // link is as usable as an UP one when it is up with its lower layer
        // up; administratively down it is down; anything else stays unknown.
        if ((flags & IFF_UP) == 0) return IfOperStatusDown;
        if ((flags & IFF_LOWER_UP) != 0) return IfOperStatusUp;
        return IfOperStatusUnknown;
    default: return IfOperStatusUnknown;
    }
}

// Decodes strictly: a byte that starts no valid sequence becomes U+FFFD and decoding resumes at
// the next byte, so bad input cannot fail the call. For C3 A9, cp starts as 3 and becomes (3 << 6)
// | 0x29 = 0xE9.
std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // The byte count is enough room: sequences of one to three bytes give one unit, four bytes
    // give two, and a rejected byte gives one.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t need = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        if ((b0 & 0xE0) == 0xC0) {
            need = 1;
            cp = b0 & 0x1F;
            min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            need = 2;
            cp = b0 & 0x0F;
            min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            need = 3;
            cp = b0 & 0x07;
            min = 0x10000;
        } else {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j <= need && i + j < text.size(); ++j) {
            const auto b = static_cast<unsigned char>(text[i + j]);
            if ((b & 0xC0) != 0x80) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        // j <= need means the sequence was cut short by the end or by a non-continuation byte. min
        // rejects overlong forms: C0 AF decodes to 0x2F, below 0x80. Surrogates and values above
        // 0x10FFFF are refused as well.
        if (j <= need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            // Skipping one byte, not the whole attempted sequence, keeps a good character after a
            // truncated one: C3 41 gives U+FFFD and then 'A'.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Surrogate pair: U+1F600 becomes 0xF600 after the subtraction, whose upper ten bits
            // 0x3D give D83D and lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += need + 1;
    }
    return out;
}

bool parseLink(const nlmsghdr* nlh, LinkRecord& out) {
    // The header check comes first because the payload length is an unsigned subtraction that
    // would wrap for a shorter message. The message type is not checked, so callers must pass a
    // link message.
    if (nlh->nlmsg_len < sizeof(nlmsghdr) || mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) return false;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    LinkAttrs attrs;
    mnl_attr_parse(nlh, sizeof(ifinfomsg), linkAttr, &attrs);
    if (attrs.tb[IFLA_IFNAME] == nullptr || ifi->ifi_index <= 0) return false;
    const std::string_view name = attrText(attrs.tb[IFLA_IFNAME]);
    if (name.empty()) return false;

    out = LinkRecord{};
    out.index = static_cast<std::uint32_t>(ifi->ifi_index);
    out.name.assign(name);
    std::string_view alias;
    if (attrs.tb[IFLA_IFALIAS] != nullptr) alias = attrText(attrs.tb[IFLA_IFALIAS]);
    out.friendlyName = utf8ToUtf16(alias.empty() ? name : alias);
    out.ifType = interfaceType(ifi->ifi_type, attrs.kind, ifi->ifi_flags);
    // Without the attribute the state counts as UNKNOWN, which lets operationalStatus decide from
    // the interface flags.
    const std::uint8_t operstate = attrs.tb[IFLA_OPERSTATE] != nullptr ? mnl_attr_get_u8(attrs.tb[IFLA_OPERSTATE])
                                                                       : static_cast<std::uint8_t>(IF_OPER_UNKNOWN);
    out.operStatus = operationalStatus(operstate, ifi->ifi_flags);
    if (const nlattr* hw = attrs.tb[IFLA_ADDRESS]) {
        const auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(hw));
        out.physicalAddress.assign(p,
                                   p + std::min<std::size_t>(mnl_attr_get_payload_len(hw), MAX_ADAPTER_ADDRESS_LENGTH));
    }
    if (const nlattr* perm = attrs.tb[IFLA_PERM_ADDRESS]) {
        const auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(perm));
        out.permanentAddress.assign(p, p + mnl_attr_get_payload_len(perm));
    }
    return true;
}

bool parseAddress(const nlmsghdr* nlh, AddressRecord& out) {
    if (nlh->nlmsg_len < sizeof(nlmsghdr) || mnl_nlmsg_get_payload_len(nlh) < sizeof(ifaddrmsg)) return false;
    return parseAddressPayload(nlh, out);
}

// The index, the secondary flag and the broadcast address are left out of the comparison, so
// records that differ just in those count as the same address.
bool AddressRecord::sameAddress(const AddressRecord& other) const {
    return family == other.family && prefixLength == other.prefixLength && local == other.local && peer == other.peer;
}

AdapterDescription describeLink(const LinkRecord& link, const ResolverConfig& resolver) {
    AdapterDescription d;
    d.index = link.index;
    d.name = link.name;
    d.friendlyName = link.friendlyName;
    d.ifType = link.ifType;
    d.operStatus = link.operStatus;
    d.physicalAddress = link.physicalAddress;
    d.dnsServers = resolver.serversFor(d.index);
    return d;
}

AdapterAddress unicastOf(const AddressRecord& a) {
    AdapterAddress out;
    out.family = a.family;
    out.bytes = a.local;
    out.prefixLength = a.prefixLength;
    // Tests for fe80::/10: fe80 to febf match, while fec0 does not, as 0xc0 & 0xc0 is 0xc0. Such
    // an address is ambiguous without its interface, hence the index as scope.
    if (a.family == AF_INET6 && a.local[0] == 0xfe && (a.local[1] & 0xc0) == 0x80) out.scopeId = a.index;
    return out;
}

Ipv4AddressRow rowOf(const AddressRecord& a) {
    Ipv4AddressRow r;
    r.index = a.index;
    // Expects an IPv4 record. The bytes are copied as they stand, so the address stays in network
    // byte order.
    std::memcpy(&r.address, a.local.data(), 4);
    r.prefixLength = a.prefixLength;
    if (a.hasBroadcast) std::memcpy(&r.broadcast, a.broadcast.data(), 4);
    r.primary = !a.secondary;
    return r;
}

// No filter by type or payload size is applied, so fn must look at nlmsg_type itself before
// parsing.
void forEachMessage(const std::vector<std::uint8_t>& bytes, const std::function<void(const nlmsghdr*)>& fn) {
    walkMessages(bytes, fn);
}

std::vector<AdapterDescription> interpretAdapters(const Snapshot& snapshot, const ResolverConfig& resolver,
                                                  std::uint8_t family) {
    // Links must be read before addresses, which are attached by index and dropped when their link
    // is unknown. The map also puts the result in ascending index order.
    std::map<std::uint32_t, AdapterDescription> links;
    forEachMessage(snapshot.links, RTM_NEWLINK, sizeof(ifinfomsg), [&](const nlmsghdr* nlh) {
        LinkRecord link;
        if (!parseLink(nlh, link)) return;
        links[link.index] = describeLink(link, resolver);  // a repeated index: the later message wins
    });

    forEachMessage(snapshot.addresses, RTM_NEWADDR, sizeof(ifaddrmsg), [&](const nlmsghdr* nlh) {
        AddressRecord pa;
        if (!parseAddressPayload(nlh, pa)) return;
        // The family filters addresses, not adapters: a link without a matching address is still
        // returned, with an empty unicast list.
        if (family != AF_UNSPEC && family != pa.family) return;
        auto it = links.find(pa.index);
        if (it == links.end()) return;
        it->second.unicast.push_back(unicastOf(pa));
    });

    std::vector<AdapterDescription> out;
    out.reserve(links.size());
    for (auto& [index, d] : links) out.push_back(std::move(d));
    return out;
}

std::vector<Ipv4AddressRow> interpretIpv4Rows(const Snapshot& snapshot) {
    std::vector<Ipv4AddressRow> rows;
    forEachMessage(snapshot.addresses, RTM_NEWADDR, sizeof(ifaddrmsg), [&](const nlmsghdr* nlh) {
        AddressRecord pa;
        if (!parseAddressPayload(nlh, pa) || pa.family != AF_INET) return;
        rows.push_back(rowOf(pa));
    });
    // Stable, so addresses of one interface keep their order from the dump: indices 3, 2, 3 become
    // 2, 3, 3 with both 3s in their original sequence.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Ipv4AddressRow& a, const Ipv4AddressRow& b) { return a.index < b.index; });
    return rows;
}

}  // namespace platform::nl
