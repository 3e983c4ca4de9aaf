// The Linux adapter table, in two steps: fetch the kernel's link and address
// dumps as raw netlink bytes, then interpret those bytes (and the resolver
// configuration) into adapter descriptions. The interpreter trusts nothing in
// the bytes, so it can be fed anything.
#pragma once

#include <linux/netlink.h>

#include <array>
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
    std::vector<std::uint8_t> links;      // RTM_NEWLINK messages
    std::vector<std::uint8_t> addresses;  // RTM_NEWADDR messages
};

enum class DumpStatus {
    Complete,
    Interrupted,  // the kernel flagged the dump inconsistent (NLM_F_DUMP_INTR)
    Overrun,      // the socket's receive queue overflowed (ENOBUFS)
    Failed,
};

// What a dump that failed was told: the errno of an NLMSG_ERROR answer or of
// the socket call that failed; 0 when the kernel said nothing (a truncated or
// empty reply).
struct DumpError {
    int error = 0;
    bool refused = false;      // the kernel answered the request with NLMSG_ERROR
    std::string text() const;  // "Operation not permitted", or a plain fallback
};

// A socket of the calling thread's network namespace for repeated dumps. Each
// dump reads its whole reply, so one socket serves any number of them; after
// Overrun or Failed it is closed and opened again by the next dump.
class DumpSocket {
public:
    DumpSocket() = default;
    ~DumpSocket();
    DumpSocket(const DumpSocket&) = delete;
    DumpSocket& operator=(const DumpSocket&) = delete;

    // RTM_NEWLINK messages of every link.
    DumpStatus links(std::vector<std::uint8_t>& out, DumpError* error = nullptr);
    // RTM_NEWADDR messages of family; index 0: of every link, else the kernel
    // is asked for that link's alone (older kernels answer with every link's:
    // the caller filters).
    DumpStatus addresses(std::uint8_t family, std::uint32_t index, std::vector<std::uint8_t>& out,
                         DumpError* error = nullptr);
    // RTM_NEWROUTE messages of family, every table's.
    DumpStatus routes(std::uint8_t family, std::vector<std::uint8_t>& out, DumpError* error = nullptr);
    // RTM_NEWNEXTHOP messages of every nexthop object; a kernel without
    // nexthop objects refuses the request (Failed, error->refused).
    DumpStatus nexthops(std::vector<std::uint8_t>& out, DumpError* error = nullptr);

private:
    DumpStatus run(std::uint16_t type, std::uint8_t family, std::uint32_t index, std::vector<std::uint8_t>& out,
                   DumpError* error);
    bool ensureOpen(DumpError* error);
    void reset();
    struct mnl_socket* nl_ = nullptr;
    std::uint32_t seq_ = 0;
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

// A link as a link message describes it, with what the adapter table shows.
struct LinkRecord {
    std::uint32_t index = 0;
    std::string name;
    std::u16string friendlyName;
    std::uint32_t ifType = 0;
    std::int32_t operStatus = 0;
    std::vector<std::uint8_t> physicalAddress;   // the first 8 bytes of IFLA_ADDRESS
    std::vector<std::uint8_t> permanentAddress;  // IFLA_PERM_ADDRESS; the kernel leaves it out when all zeros
    bool operator==(const LinkRecord&) const = default;
};

// An address as an address message describes it.
struct AddressRecord {
    std::uint32_t index = 0;
    std::uint8_t family = 0;
    std::uint8_t prefixLength = 0;
    bool secondary = false;
    std::array<std::uint8_t, 16> local{};  // the interface's own address
    std::array<std::uint8_t, 16> peer{};   // IFA_ADDRESS (the peer on point-to-point links)
    std::array<std::uint8_t, 4> broadcast{};
    bool hasBroadcast = false;
    // The kernel's identity of an address: the same local address, peer and
    // prefix on the same link.
    bool sameAddress(const AddressRecord& other) const;
    bool operator==(const AddressRecord&) const = default;
};

// One message each; false when it is not a usable link or address message.
bool parseLink(const nlmsghdr* nlh, LinkRecord& out);
bool parseAddress(const nlmsghdr* nlh, AddressRecord& out);
// Every whole message of a run of messages, in order.
void forEachMessage(const std::vector<std::uint8_t>& bytes, const std::function<void(const nlmsghdr*)>& fn);

// Name servers: per link where systemd-resolved keeps per-link state, and the
// resolv.conf list for every other link.
struct ResolverConfig {
    std::vector<AdapterAddress> global;
    std::map<std::uint32_t, std::vector<AdapterAddress>> perLink;  // by interface index

    const std::vector<AdapterAddress>& serversFor(std::uint32_t index) const;
};

// The "nameserver" lines of a resolv.conf text, at most the first three (the
// number the C library's resolver uses).
std::vector<AdapterAddress> parseResolvConf(std::string_view text);
// The "SERVERS=" line of a systemd-resolved per-link state file; empty when
// the link has no servers of its own.
std::vector<AdapterAddress> parseResolvedLinkState(std::string_view text);

// Reads /etc/resolv.conf (or the file the resolver file's variable names,
// platform/settings.h) and the per-link files of /run/systemd/resolve/netif
// (or the per-link variable's directory; set but empty: no per-link state). A missing file gives an empty list.
ResolverConfig readResolverConfig();

// The table's forms of a link and an address.
AdapterDescription describeLink(const LinkRecord& link, const ResolverConfig& resolver);
AdapterAddress unicastOf(const AddressRecord& address);
Ipv4AddressRow rowOf(const AddressRecord& address);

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
