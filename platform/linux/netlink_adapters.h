// The Linux adapter table, in two steps: fetch the kernel's link and address
// dumps as raw netlink bytes, then interpret those bytes (and the resolver
// configuration) into adapter descriptions. The interpreter trusts nothing in
// the bytes, so it can be fed anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapter_source.h"

namespace platform::nl {

// Whole netlink messages, back to back, as the kernel sent them. The byte
// vectors start at operator new's alignment, which netlink headers need.
struct Snapshot {
    std::vector<std::uint8_t> links;       // RTM_NEWLINK messages
    std::vector<std::uint8_t> addresses;   // RTM_NEWADDR messages
};

enum class DumpStatus {
    Complete,
    Interrupted,   // the kernel flagged the dump inconsistent (NLM_F_DUMP_INTR)
    Overrun,       // the socket's receive queue overflowed (ENOBUFS)
    Failed,
};

// One attempt at a snapshot.
using DumpAttempt = std::function<DumpStatus(Snapshot& out)>;

// A change that races with a dump makes the kernel flag it; a fresh dump
// usually succeeds at once, so a few attempts are plenty.
inline constexpr int kDumpAttempts = 5;

// Runs attempt until it gives a complete snapshot, at most maxAttempts times.
// NO_ERROR, or ERROR_GEN_FAILURE when no attempt succeeded.
std::uint32_t fetchWithRetry(const DumpAttempt& attempt, int maxAttempts, Snapshot& out);

// The calling thread's network namespace: links (when wanted) and the
// addresses of family (AF_UNSPEC, AF_INET or AF_INET6).
std::uint32_t fetchSnapshot(bool wantLinks, std::uint8_t family, Snapshot& out);

// Name servers: per link where systemd-resolved keeps per-link state, and the
// resolv.conf list for every other link.
struct ResolverConfig {
    std::vector<AdapterAddress> global;
    std::map<std::uint32_t, std::vector<AdapterAddress>> perLink;   // by interface index

    const std::vector<AdapterAddress>& serversFor(std::uint32_t index) const;
};

// The "nameserver" lines of a resolv.conf text, at most the first three (the
// number the C library's resolver uses).
std::vector<AdapterAddress> parseResolvConf(std::string_view text);
// The "SERVERS=" line of a systemd-resolved per-link state file; empty when
// the link has no servers of its own.
std::vector<AdapterAddress> parseResolvedLinkState(std::string_view text);

// Reads /etc/resolv.conf (or $LINKMOND_RESOLV_CONF) and the per-link files of
// /run/systemd/resolve/netif (or $LINKMOND_RESOLVED_NETIF_DIR; set but empty:
// no per-link state). A missing file gives an empty list.
ResolverConfig readResolverConfig();

// Adapters in interface-index order. Messages of other types, attributes of
// unknown types and malformed attributes are skipped; an address for a link
// that is not in the dump is dropped. family selects the unicast addresses.
std::vector<AdapterDescription> interpretAdapters(const Snapshot& snapshot, const ResolverConfig& resolver,
                                                  std::uint8_t family);
// The IPv4 rows of an address dump, in interface-index order.
std::vector<Ipv4AddressRow> interpretIpv4Rows(const Snapshot& snapshot);

// Mappings of the kernel's link type and state, exposed for their tests.
// arphrd: ARPHRD_*; kind: IFLA_INFO_KIND or ""; flags: IFF_*.
std::uint32_t interfaceType(std::uint16_t arphrd, std::string_view kind, std::uint32_t flags);
// operstate: IF_OPER_* (RFC 2863, from 0); flags: IFF_*.
std::int32_t operationalStatus(std::uint8_t operstate, std::uint32_t flags);

// UTF-8 to UTF-16; each byte of an invalid sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

}  // namespace platform::nl
