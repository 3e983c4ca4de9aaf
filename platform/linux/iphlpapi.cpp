// GetAdaptersAddresses and GetIpAddrTable on Linux: descriptions from the
// installed AdapterTableSource (by default rtnetlink), laid into the caller's
// buffer by the common writer.
//
// How Linux links appear in the table:
// - one entry per link of the calling thread's network namespace, in
//   interface-index order; AdapterName is the interface name, FriendlyName
//   its alias (ip link set NAME alias TEXT) or else its name;
// - IfType: loopback 24; tunnels 131 (see interfaceType); Ethernet-like
//   links (Ethernet, Wi-Fi stations, veth, bridge, vlan, bond, macvlan, tap)
//   6; PPP 23; cellular raw-IP and wwan links 243; others 1;
// - OperStatus from the kernel's operational state: UP 1, DOWN 2, TESTING 3,
//   DORMANT 5, NOTPRESENT 6, LOWERLAYERDOWN 7; UNKNOWN, which links that do
//   not track a state report, is 1 when the link is up with its lower layer
//   up, 2 when it is administratively down and 4 otherwise;
// - the unicast chain holds the link's IPv4 and IPv6 addresses (the local
//   address, not the peer, on point-to-point links), the DNS chain the name
//   servers of resolver_config.cpp.
#include <atomic>

#include "platform/adapter_source.h"
#include "platform/iphlpapi.h"
#include "platform/linux/netlink_adapters.h"

namespace platform {

namespace {

class KernelAdapterTable final : public AdapterTableSource {
public:
    std::uint32_t adapters(std::uint32_t family, std::vector<AdapterDescription>& out) override {
        nl::Snapshot snapshot;
        const std::uint32_t rc = nl::fetchSnapshot(true, static_cast<std::uint8_t>(family), snapshot);
        if (rc != NO_ERROR) return rc;
        out = nl::interpretAdapters(snapshot, nl::readResolverConfig(), static_cast<std::uint8_t>(family));
        return NO_ERROR;
    }
    std::uint32_t ipv4Addresses(std::vector<Ipv4AddressRow>& out) override {
        nl::Snapshot snapshot;
        const std::uint32_t rc = nl::fetchSnapshot(false, AF_INET, snapshot);
        if (rc != NO_ERROR) return rc;
        out = nl::interpretIpv4Rows(snapshot);
        return NO_ERROR;
    }
};

KernelAdapterTable kernelTable;
std::atomic<AdapterTableSource*> installedTable{nullptr};

AdapterTableSource& tableSource() {
    AdapterTableSource* s = installedTable.load(std::memory_order_acquire);
    return s != nullptr ? *s : kernelTable;
}

}  // namespace

AdapterTableSource* setAdapterTableSource(AdapterTableSource* source) {
    return installedTable.exchange(source, std::memory_order_acq_rel);
}

}  // namespace platform

ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                           PULONG SizePointer) {
    (void)Flags;
    if (SizePointer == nullptr || Reserved != nullptr) return ERROR_INVALID_PARAMETER;
    if (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6) return ERROR_INVALID_PARAMETER;
    try {
        std::vector<platform::AdapterDescription> adapters;
        const std::uint32_t rc = platform::tableSource().adapters(Family, adapters);
        if (rc != NO_ERROR) return rc;
        return platform::writeAdapterTable(adapters, AdapterAddresses, SizePointer);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD GetIpAddrTable(PMIB_IPADDRTABLE pIpAddrTable, PULONG pdwSize, BOOL bOrder) {
    if (pdwSize == nullptr) return ERROR_INVALID_PARAMETER;
    try {
        std::vector<platform::Ipv4AddressRow> rows;
        const std::uint32_t rc = platform::tableSource().ipv4Addresses(rows);
        if (rc != NO_ERROR) return rc;
        return platform::writeIpAddrTable(rows, bOrder != FALSE, pIpAddrTable, pdwSize);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}
