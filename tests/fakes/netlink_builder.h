// Builds rtnetlink dump replies by hand, for feeding the interpreter.
//
//   NetlinkBuilder nl;
//   nl.link(2, "eth0").arphrd(ARPHRD_ETHER).operstate(IF_OPER_UP).hw({...});
//   nl.address(2, AF_INET, "192.168.1.10", 24);
//   platform::nl::Snapshot s = nl.snapshot();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/netlink_adapters.h"

namespace linkmond_test {

// Describes one link, with defaults for an Ethernet link that is up: 0x10043 is 0x10000 + 0x40 +
// 0x2 + 0x1, the four flags named beside it. An empty optional stays distinct from a value of zero
// or an empty string. The setters return the object itself, so calls can be chained.
struct LinkSpec {
    int index = 0;
    std::string name;
    std::uint16_t arphrd = 1;                   // ARPHRD_ETHER
    std::uint32_t flags = 0x10043;              // IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_LOWER_UP
    std::optional<std::uint8_t> operstate = 6;  // IF_OPER_UP
    std::optional<std::vector<std::uint8_t>> hw;
    std::optional<std::string> alias;
    std::optional<std::string> kind;
    // Raw extra attributes: type and payload, written as they are.
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> extra;

    LinkSpec& withArphrd(std::uint16_t v) {
        arphrd = v;
        return *this;
    }
    LinkSpec& withFlags(std::uint32_t v) {
        flags = v;
        return *this;
    }
    // Takes an optional, unlike the other setters, because the field starts at 6: passing
    // std::nullopt is how a test clears that default.
    LinkSpec& withOperstate(std::optional<std::uint8_t> v) {
        operstate = v;
        return *this;
    }
    LinkSpec& withHw(std::vector<std::uint8_t> v) {
        hw = std::move(v);
        return *this;
    }
    LinkSpec& withAlias(std::string v) {
        alias = std::move(v);
        return *this;
    }
    LinkSpec& withKind(std::string v) {
        kind = std::move(v);
        return *this;
    }
    // Appends without looking for an earlier entry of the same type, so two calls with one type
    // leave two entries, in call order.
    LinkSpec& withRaw(std::uint16_t type, std::vector<std::uint8_t> payload) {
        extra.emplace_back(type, std::move(payload));
        return *this;
    }
};

// Has no chaining setters; fields beyond the parameters of address() are assigned directly. The
// prefix length of 24 does not follow the family, so an IPv6 address needs its own length.
struct AddressSpec {
    int index = 0;
    int family = 2;     // AF_INET
    std::string local;  // IFA_LOCAL (IPv4) / IFA_ADDRESS (IPv6)
    std::uint8_t prefixLength = 24;
    std::optional<std::string> peer;  // IFA_ADDRESS when it differs from the local address
    std::uint32_t flags = 0;
    std::uint8_t scope = 0;  // RT_SCOPE_UNIVERSE
};

// RouteSpec::hop() fills this by position (index, gateway, flags), so the order of the fields
// matters.
struct HopSpec {
    int index = 0;
    std::string gateway;
    std::uint8_t flags = 0;  // RTNH_F_*
};

// Left at its defaults this is an IPv4 unicast default route in the main table. The table number
// is 32 bits wide because the route header has only 8 bits for it: table 1000 fits in the
// attribute alone.
struct RouteSpec {
    int family = 2;
    std::uint8_t dstLength = 0;              // 0: a default route
    std::uint32_t table = 254;               // RT_TABLE_MAIN; sent as RTA_TABLE
    std::uint8_t type = 1;                   // RTN_UNICAST
    std::uint32_t flags = 0;                 // rtm_flags (RTNH_F_LINKDOWN...)
    int oif = 0;                             // RTA_OIF, when non-zero
    std::optional<std::string> gateway;      // RTA_GATEWAY
    std::optional<std::uint32_t> metric;     // RTA_PRIORITY
    std::optional<std::uint32_t> nexthopId;  // RTA_NH_ID
    std::vector<HopSpec> multipath;          // RTA_MULTIPATH, when not empty

    // Sets the single gateway only. It leaves the multipath list and the nexthop id as they are,
    // so one route can carry several of these forms at once.
    RouteSpec& via(std::string g) {
        gateway = std::move(g);
        return *this;
    }
    RouteSpec& withMetric(std::uint32_t m) {
        metric = m;
        return *this;
    }
    RouteSpec& inTable(std::uint32_t t) {
        table = t;
        return *this;
    }
    RouteSpec& withFlags(std::uint32_t f) {
        flags = f;
        return *this;
    }
    RouteSpec& withType(std::uint8_t t) {
        type = t;
        return *this;
    }
    RouteSpec& withDstLength(std::uint8_t l) {
        dstLength = l;
        return *this;
    }
    RouteSpec& withNexthop(std::uint32_t id) {
        nexthopId = id;
        return *this;
    }
    // Each call adds one more hop, and hops with the same index are not merged. The first call is
    // what makes the list non-empty.
    RouteSpec& hop(int index, std::string g, std::uint8_t f = 0) {
        multipath.push_back({index, std::move(g), f});
        return *this;
    }
};

struct NexthopSpec {
    std::uint32_t id = 0;
    int family = 2;
    int oif = 0;
    std::optional<std::string> gateway;
    std::vector<std::uint32_t> group;  // NHA_GROUP member ids
    std::uint32_t flags = 0;           // nh_flags
};

// Collects specs by value in one vector per kind. A reference into a vector dies when the vector
// grows, so finish the chain on one spec before adding another of the same kind.
class NetlinkBuilder {
public:
    // A route of the main table through oif (0: none).
    RouteSpec& route(int family, int oif);
    NexthopSpec& nexthop(std::uint32_t id, int family, int oif, std::optional<std::string> gateway);
    NexthopSpec& nexthopGroup(std::uint32_t id, std::vector<std::uint32_t> members);
    std::vector<std::uint8_t> routeBytes() const;
    std::vector<std::uint8_t> nexthopBytes() const;

    LinkSpec& link(int index, std::string name);
    AddressSpec& address(int index, int family, std::string local, std::uint8_t prefixLength = 24);

    std::vector<std::uint8_t> linkBytes() const;
    std::vector<std::uint8_t> addressBytes() const;
    // Covers links and addresses only; routes and nexthops have to be fetched with routeBytes()
    // and nexthopBytes(). The bytes are made at the call, so specs added or changed later do not
    // appear in a snapshot already taken.
    platform::nl::Snapshot snapshot() const { return {linkBytes(), addressBytes()}; }

private:
    std::vector<LinkSpec> links_;
    std::vector<AddressSpec> addresses_;
    std::vector<RouteSpec> routes_;
    std::vector<NexthopSpec> nexthops_;
};

}  // namespace linkmond_test
