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
//
// A call that answers ERROR_BUFFER_OVERFLOW (or, for GetIpAddrTable,
// ERROR_INSUFFICIENT_BUFFER) keeps the table it read for the calling thread's
// next call, if that comes within a second. The retry of the size protocol
// thus gets exactly the table whose size it was told, even when links change
// in between, and the kernel is asked once instead of twice. Only the retry
// proper gets it: the same thread, family and network namespace, a buffer of
// at least the size told.
#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include "platform/adapter_source.h"
#include "platform/iphlpapi.h"
#include "platform/linux/netlink_adapters.h"
#include "platform/linux/table_devices.h"

namespace platform {

namespace {

class KernelAdapterTable final : public AdapterTableSource {
public:
    std::uint32_t adapters(std::uint32_t family, std::vector<AdapterDescription>& out) override {
        nl::Snapshot snapshot;
        const std::uint32_t rc = nl::fetchSnapshot(true, static_cast<std::uint8_t>(family), snapshot);
        if (rc != NO_ERROR) return rc;
        out = nl::interpretAdapters(snapshot, nl::readResolverConfig(), static_cast<std::uint8_t>(family));
        nl::rememberTableDevices(out);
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

// The calling thread's network namespace (0 when it cannot be told).
std::uint64_t currentNetns() {
    struct stat st;
    return stat("/proc/thread-self/ns/net", &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// What a call that reported a short buffer read, kept for the retry.
template <class Table>
struct PendingTable {
    const AdapterTableSource* source = nullptr;
    std::uint32_t family = 0;
    std::uint32_t sizeTold = 0;
    std::uint64_t netns = 0;
    std::chrono::steady_clock::time_point readAt;
    Table table;

    // The kept table, when this call is the retry: the same source, family
    // and namespace, a buffer of the size told, within the window. Whatever
    // this call is, the kept table is dropped.
    bool take(const AdapterTableSource* from, std::uint32_t fam, const void* buffer, std::uint32_t size, Table& out) {
        const bool usable = source == from && family == fam && buffer != nullptr && size >= sizeTold &&
                            std::chrono::steady_clock::now() - readAt < std::chrono::seconds(1) && netns != 0 &&
                            netns == currentNetns();
        if (usable) out = std::move(table);
        source = nullptr;
        table = Table();
        return usable;
    }
    void keep(const AdapterTableSource* from, std::uint32_t fam, std::uint32_t told, Table&& t) {
        source = from;
        family = fam;
        sizeTold = told;
        netns = currentNetns();
        readAt = std::chrono::steady_clock::now();
        table = std::move(t);
    }
};

thread_local PendingTable<std::vector<AdapterDescription>> pendingAdapters;
thread_local PendingTable<std::vector<Ipv4AddressRow>> pendingRows;

std::atomic<AdapterTableSource*> installedTable{nullptr};

AdapterTableSource& tableSource() {
    // Never destroyed: the service's thread may read the table while exit
    // handlers run.
    static auto* kernelTable = new KernelAdapterTable;
    AdapterTableSource* s = installedTable.load(std::memory_order_acquire);
    return s != nullptr ? *s : *kernelTable;
}

std::uint32_t readAdapterTable(std::uint32_t family, void* buffer, std::uint32_t* size) {
    AdapterTableSource& source = tableSource();
    std::vector<AdapterDescription> adapters;
    if (!pendingAdapters.take(&source, family, buffer, *size, adapters)) {
        const std::uint32_t rc = source.adapters(family, adapters);
        if (rc != NO_ERROR) return rc;
    }
    const std::uint32_t rc = writeAdapterTable(adapters, buffer, size);
    if (rc == ERROR_BUFFER_OVERFLOW) pendingAdapters.keep(&source, family, *size, std::move(adapters));
    return rc;
}

std::uint32_t readIpAddrTable(bool sorted, void* buffer, std::uint32_t* size) {
    AdapterTableSource& source = tableSource();
    std::vector<Ipv4AddressRow> rows;
    if (!pendingRows.take(&source, AF_INET, buffer, *size, rows)) {
        const std::uint32_t rc = source.ipv4Addresses(rows);
        if (rc != NO_ERROR) return rc;
    }
    const std::uint32_t rc = writeIpAddrTable(rows, sorted, buffer, size);
    if (rc == ERROR_INSUFFICIENT_BUFFER) pendingRows.keep(&source, AF_INET, *size, std::move(rows));
    return rc;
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
        return platform::readAdapterTable(Family, AdapterAddresses, SizePointer);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD GetIpAddrTable(PMIB_IPADDRTABLE pIpAddrTable, PULONG pdwSize, BOOL bOrder) {
    if (pdwSize == nullptr) return ERROR_INVALID_PARAMETER;
    try {
        return platform::readIpAddrTable(bOrder != FALSE, pIpAddrTable, pdwSize);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}
