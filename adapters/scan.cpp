// Rebuilding the adapter set from the operating system's adapter table.
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "adapters/adapter_info.h"
#include "adapters/explanation.h"
#include "adapters/publication.h"
#include "adapters/virtual_adapter.h"
#include "platform/adapter_calls.h"
#include "platform/iphlpapi.h"
#include "platform/log.h"
#include "service/metrics.h"
#include "platform/strings.h"

namespace {

constexpr const char* kModule = "NetworkAdapterList";
constexpr ULONG kInitialTableSize = 15000;

// The IPv4 address of a socket address, or false when it has none.
bool ipv4Of(const SOCKET_ADDRESS& address, in_addr& out) {
    // The null test must come first, since the family is read through the pointer. On false, out
    // is left unwritten.
    if (address.lpSockaddr == nullptr || address.lpSockaddr->sa_family != AF_INET) return false;
    sockaddr_in sin;
    std::memcpy(&sin, address.lpSockaddr, sizeof sin);
    out = sin.sin_addr;
    return true;
}

std::uint8_t octet(const in_addr& a, int i) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &a, 4);
    return bytes[i];
}

bool isZero(const in_addr& a) { return octet(a, 0) == 0 && octet(a, 1) == 0 && octet(a, 2) == 0 && octet(a, 3) == 0; }

bool isUsableUnicast(const in_addr& a) { return !isZero(a) && !(octet(a, 0) == 169 && octet(a, 1) == 254); }

std::list<chInAddr> dnsListOf(const IP_ADAPTER_ADDRESSES& adapter) {
    std::list<chInAddr> servers;
    for (auto* dns = adapter.FirstDnsServerAddress; dns != nullptr; dns = dns->Next) {
        in_addr a;
        if (ipv4Of(dns->Address, a) && !isZero(a)) servers.emplace_back(a);
    }
    // One server gives that server and then the fallback; none gives the fallback alone, which
    // publishAdapter then writes as primary with a secondary of 0. Two or more stay as they are.
    if (servers.size() < 2) servers.emplace_back(std::string(FALLBACK_DNS_SERVER));
    return servers;
}

// What the explanation shows of a socket address, and why it gives no record.
AddressSeen addressSeen(const SOCKET_ADDRESS& address) {
    AddressSeen out;
    if (address.lpSockaddr == nullptr) {
        out.verdict = AddressVerdict::NoSocketAddress;
        return out;
    }
    in_addr a;
    if (!ipv4Of(address, a)) {
        out.verdict = AddressVerdict::NotIpv4;
        // sockaddr_in6 is larger than the generic sockaddr, so the stated length is checked before
        // the copy. If it is too short, text stays empty and describe leaves such a DNS server
        // out.
        if (address.lpSockaddr->sa_family == AF_INET6 &&
            address.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
            sockaddr_in6 sin6;
            std::memcpy(&sin6, address.lpSockaddr, sizeof sin6);
            out.text = chInAddr(sin6.sin6_addr).toString();
        }
        return out;
    }
    out.text = chInAddr(a).toString();
    if (isZero(a)) {
        out.verdict = AddressVerdict::Unspecified;
    } else if (!isUsableUnicast(a)) {
        out.verdict = AddressVerdict::LinkLocal;
    }
    return out;
}

// Copies only what the table itself says. The verdict, the record's MAC text, the virtual check,
// the final DNS list and the record count are filled in later by scanAdapters.
AdapterSeen describe(const IP_ADAPTER_ADDRESSES& adapter) {
    AdapterSeen seen;
    seen.name = adapter.AdapterName != nullptr ? adapter.AdapterName : "";
    seen.friendlyName = adapter.FriendlyName != nullptr ? chUtf16ToUtf8(adapter.FriendlyName) : "";
    seen.ifType = adapter.IfType;
    seen.operStatus = adapter.OperStatus;
    // Clamped to the size of the PhysicalAddress array, so the copy cannot run past it.
    const ULONG length = adapter.PhysicalAddressLength < MAX_ADAPTER_ADDRESS_LENGTH ? adapter.PhysicalAddressLength
                                                                                    : MAX_ADAPTER_ADDRESS_LENGTH;
    seen.hardware.assign(adapter.PhysicalAddress, adapter.PhysicalAddress + length);
    for (auto* unicast = adapter.FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
        seen.unicast.push_back(addressSeen(unicast->Address));
    }
    for (auto* dns = adapter.FirstDnsServerAddress; dns != nullptr; dns = dns->Next) {
        const AddressSeen server = addressSeen(dns->Address);
        if (!server.text.empty()) seen.tableDns.push_back(server.text);
    }
    return seen;
}

// Equal keys exactly when chInAddr's operator== holds: the family and the
// address bytes (an empty address has neither).
std::string addressKey(const chInAddr& a) {
    if (a.isIPv4()) {
        const in_addr v4 = a.toInAddr();
        return std::string(1, '4') + std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
    }
    if (a.isIPv6()) {
        const in6_addr v6 = a.toIn6Addr();
        return std::string(1, '6') + std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
    }
    return std::string();
}

bool allBytesAre(const BYTE* bytes, BYTE value) {
    for (int i = 0; i < 6; ++i) {
        if (bytes[i] != value) return false;
    }
    return true;
}

}  // namespace

int NetworkAdapterList::scanAdapters() { return scanAdapters(nullptr); }

// Fetches the table, filters it into a fresh list, compares that with the old one and swaps it in.
// The result is the signed change in the number of records (three before and two after give -1),
// or 1 when the count is equal but an old address is gone. A failed scan returns 0 just like an
// unchanged one; only explain tells them apart.
int NetworkAdapterList::scanAdapters(ScanExplanation* explain) {
    service::countMetric(service::MetricEvent::Scan);
    // The OS is asked without the lock, so readers are never kept waiting on
    // it.
    const platform::AdapterCalls& os = platform::adapterCalls();
    ULONG tableSize = kInitialTableSize;
    std::vector<std::uint8_t> table(tableSize);
    // DNS servers are not skipped, because dnsListOf reads them from this table.
    constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
    ULONG rc = os.GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(table.data()),
                                       &tableSize);
    // The failed call has stored the needed size in tableSize. There is one retry only: if the
    // table has grown again in between, the second overflow ends the scan as an error below.
    if (rc == ERROR_BUFFER_OVERFLOW) {
        table.resize(tableSize);
        rc = os.GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(table.data()),
                                     &tableSize);
    }
    if (rc != NO_ERROR) {
        service::countMetric(service::MetricEvent::ScanError);
        SpdLog_ModuleTrace(2, kModule, "Scan network error %d", static_cast<int>(rc));
        if (explain != nullptr) {
            explain->failed = true;
            explain->failureCode = rc;
        }
        return 0;
    }

    // The IPv4 table is only fetched to decide whether the scan goes on.
    ULONG ipTableSize = 0;
    std::vector<std::uint8_t> ipTable;
    // A call without a buffer asks for the size. With any other answer ipTable stays empty, and
    // the next call, again with a null buffer, decides whether the scan goes on.
    if (os.GetIpAddrTable(nullptr, &ipTableSize, FALSE) == ERROR_INSUFFICIENT_BUFFER) ipTable.resize(ipTableSize);
    if (os.GetIpAddrTable(ipTable.empty() ? nullptr : reinterpret_cast<PMIB_IPADDRTABLE>(ipTable.data()), &ipTableSize,
                          FALSE) != NO_ERROR) {
        service::countMetric(service::MetricEvent::ScanError);
        if (explain != nullptr) explain->failed = true;
        return 0;
    }

    // From here to the end readers see either the old list or the new one.
    AdapterLockGuard guard(lock);
    // Built aside and swapped in whole, so that a scan that throws half-way
    // (out of memory) leaves the list as it was, like any failed scan.
    std::list<AdapterInfo> fresh;

    // The entries, their strings and their socket addresses all lie inside table, so it must not
    // be resized or freed while this loop runs.
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(table.data()); adapter != nullptr;
         adapter = adapter->Next) {
        // Told what was seen and why, when someone asks; the rules below are
        // the only ones.
        AdapterSeen* seen = explain != nullptr ? &explain->adapters.emplace_back(describe(*adapter)) : nullptr;
        // seen points into explain->adapters and is good for this pass only: the next emplace_back
        // may move the elements.
        const auto passOver = [seen](AdapterVerdict why) {
            if (seen != nullptr) seen->verdict = why;
        };
        // Type is tested before state, so a loopback adapter that is down is explained as
        // loopback.
        if (adapter->IfType == IF_TYPE_TUNNEL || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
            passOver(adapter->IfType == IF_TYPE_TUNNEL ? AdapterVerdict::Tunnel : AdapterVerdict::Loopback);
            continue;
        }
        // The states not listed here, such as IfOperStatusUp and IfOperStatusTesting, go on.
        const IF_OPER_STATUS state = adapter->OperStatus;
        if (state == IfOperStatusDown || state == IfOperStatusUnknown || state == IfOperStatusDormant ||
            state == IfOperStatusNotPresent) {
            passOver(state == IfOperStatusDown      ? AdapterVerdict::OperDown
                     : state == IfOperStatusUnknown ? AdapterVerdict::OperUnknown
                     : state == IfOperStatusDormant ? AdapterVerdict::OperDormant
                                                    : AdapterVerdict::OperNotPresent);
            continue;
        }

        VirtualCheck check;
        // This opens the adapter's device, so it comes after the cheap filters. A device that
        // gives no permanent address matches no prefix and counts as non-virtual. Virtual adapters
        // still get records; selectPreferredAdapter is what steps over them.
        const bool isVirtual = isVirtualAdapter(adapter->AdapterName != nullptr ? adapter->AdapterName : "",
                                                seen != nullptr ? &check : nullptr);
        if (seen != nullptr) {
            seen->virtualChecked = true;
            seen->permanentMac = check.permanentMac;
            seen->virtualPrefix = check.prefix;
        }

        std::string mac;
        // An adapter that reports no hardware address is not passed over: its records carry an
        // empty mac.
        if (adapter->PhysicalAddressLength != 0) {
            const BYTE* hw = adapter->PhysicalAddress;
            if (allBytesAre(hw, 0x00) || allBytesAre(hw, 0xFF)) {
                passOver(allBytesAre(hw, 0x00) ? AdapterVerdict::HardwareAllZero : AdapterVerdict::HardwareAllOnes);
                continue;
            }
            mac = chHexMac6(hw);
        }

        std::string name;
        std::list<chInAddr> dnsServers;
        bool adapterPrepared = false;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            in_addr a;
            if (!ipv4Of(unicast->Address, a) || !isUsableUnicast(a)) continue;
            if (!adapterPrepared) {
                name = chUtf16ToUtf8(adapter->FriendlyName);
                dnsServers = dnsListOf(*adapter);
                adapterPrepared = true;
            }
            AdapterInfo record;
            record.name = name;
            record.mac = mac;
            record.ip = a;
            record.dnsServers = dnsServers;
            record.isVirtual = isVirtual;
            // Appending keeps the table's order, which matters because selectPreferredAdapter and
            // findAdapterByIp take the first match.
            fresh.push_back(std::move(record));
            if (seen != nullptr) ++seen->records;
        }
        if (seen != nullptr) {
            seen->mac = mac;
            // Without a usable address the loop never built the list, so it is built here for the
            // explanation alone.
            if (!adapterPrepared) dnsServers = dnsListOf(*adapter);
            for (const chInAddr& server : dnsServers) seen->dnsServers.push_back(server.toString());
            // The verdict starts as Kept, so only an adapter without records needs a change here.
            if (seen->records == 0) seen->verdict = AdapterVerdict::NoUsableIpv4;
        }
    }

    // The change test runs before the new list goes in, so that running out
    // of memory in it still leaves the list as it was. One hash of the new
    // addresses instead of a search per old record: a scan stays linear in
    // the adapters.
    const int difference = static_cast<int>(fresh.size()) - static_cast<int>(records.size());
    int result = difference;
    if (difference == 0 && !records.empty()) {
        std::unordered_set<std::string> present;
        present.reserve(fresh.size());
        for (const AdapterInfo& now : fresh) present.insert(addressKey(now.ip));
        for (const AdapterInfo& old : records) {
            if (!present.contains(addressKey(old.ip))) {
                SpdLog_ModuleTrace(2, kModule, "Adapter count is not changed, but adapter ip is changed");
                result = 1;
                break;
            }
        }
    }
    // The swap only exchanges the two lists and cannot fail. fresh then holds the old records and,
    // being declared after guard, is destroyed before the lock is released.
    records.swap(fresh);
    return result;
}
