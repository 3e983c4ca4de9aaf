// The adapter table on Linux: descriptions read over rtnetlink, for the
// stand-in GetAdaptersAddresses and GetIpAddrTable of adapter_calls.h, which
// are the default adapter calls here.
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
//
// A thread's view of the adapters is its network namespace: a table kept for
// the size protocol's retry is only handed to a retry made in the same one.
//
// Where this process keeps a table of that namespace from change
// notifications (kept_table.h: the service's change source does), the calls
// read it instead of dumping the kernel's; its unicast chains then hold the
// IPv4 addresses alone. A call for IPv6 addresses always dumps.
#include <sys/stat.h>

#include <new>

#include "platform/adapter_source.h"
#include "platform/common/os_adapters.h"
#include "platform/iphlpapi.h"
#include "platform/linux/kept_table.h"
#include "platform/linux/netlink_adapters.h"
#include "platform/linux/table_devices.h"

namespace platform {

namespace {

std::shared_ptr<nl::KeptAdapterTable> keptTable() {
    auto table = nl::tableForView(osAdapterView());
    return table && table->loaded() ? table : nullptr;
}

class KernelAdapterTable final : public AdapterTableSource {
public:
    std::uint32_t adapters(std::uint32_t family, std::vector<AdapterDescription>& out) override {
        if (family != AF_INET6) {
            if (const auto kept = keptTable()) {
                out = kept->adapters();
                nl::rememberKeptTable(kept);
                return NO_ERROR;
            }
        }
        nl::Snapshot snapshot;
        const std::uint32_t rc = nl::fetchSnapshot(true, static_cast<std::uint8_t>(family), snapshot);
        if (rc != NO_ERROR) return rc;
        out = nl::interpretAdapters(snapshot, nl::readResolverConfig(), static_cast<std::uint8_t>(family));
        nl::rememberTableDevices(out);
        return NO_ERROR;
    }
    std::uint32_t ipv4Addresses(std::vector<Ipv4AddressRow>& out) override {
        if (const auto kept = keptTable()) {
            out = kept->ipv4Rows();
            return NO_ERROR;
        }
        nl::Snapshot snapshot;
        const std::uint32_t rc = nl::fetchSnapshot(false, AF_INET, snapshot);
        if (rc != NO_ERROR) return rc;
        out = nl::interpretIpv4Rows(snapshot);
        return NO_ERROR;
    }
};

}  // namespace

const AdapterCalls& osAdapterCalls() { return sourceAdapterCalls(); }

AdapterTableSource* osAdapterTableSource() {
    // Built in place and never destroyed: the service's thread may read the
    // table while exit handlers run. It holds nothing, so an unload leaks
    // nothing either.
    alignas(KernelAdapterTable) static unsigned char storage[sizeof(KernelAdapterTable)];
    static auto* kernelTable = new (storage) KernelAdapterTable;
    return kernelTable;
}

std::uint64_t osAdapterView() {
    struct stat st;
    return stat("/proc/thread-self/ns/net", &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

}  // namespace platform
