// Where the stand-in adapter calls (sourceAdapterCalls, adapter_calls.h) get
// the adapter table and the adapter devices from.
//
// GetAdaptersAddresses and GetIpAddrTable ask an AdapterTableSource for plain
// descriptions and lay them into the caller's buffer with one common writer;
// CreateFileA, DeviceIoControl and CloseHandle ask a DeviceSource. Where the
// operating system has no such calls of its own, its platform layer gives the
// default sources; tests install their own, so the code under test runs
// through the very same buffer layout and handle bookkeeping on every OS.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/inet.h"

namespace platform {

// One unicast or DNS server address of an adapter.
struct AdapterAddress {
    // AF_INET or AF_INET6. AF_UNSPEC makes an entry without a socket address
    // (its lpSockaddr is null). Any other value gives a bare sockaddr of that
    // family.
    int family = AF_UNSPEC;
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in bytes 0-3
    std::uint32_t scopeId = 0;             // IPv6 zone: the interface index
    std::uint8_t prefixLength = 0;
    bool operator==(const AdapterAddress&) const = default;
};

struct AdapterDescription {
    std::uint32_t index = 0;                    // interface index
    std::string name;                           // AdapterName
    std::u16string friendlyName;                // FriendlyName
    std::uint32_t ifType = 0;                   // IF_TYPE_*
    std::int32_t operStatus = 0;                // IfOperStatus*
    std::vector<std::uint8_t> physicalAddress;  // only the first 8 bytes are reported
    std::vector<AdapterAddress> unicast;        // in chain order
    std::vector<AdapterAddress> dnsServers;     // in chain order
    bool operator==(const AdapterDescription&) const = default;
};

// One row of the IPv4 address table. Addresses in network byte order.
struct Ipv4AddressRow {
    std::uint32_t index = 0;
    std::uint32_t address = 0;
    std::uint8_t prefixLength = 0;
    std::uint32_t broadcast = 0;
    bool primary = true;
    bool operator==(const Ipv4AddressRow&) const = default;
};

class AdapterTableSource {
public:
    virtual ~AdapterTableSource() = default;
    // The adapters in table order. family is AF_UNSPEC, AF_INET or AF_INET6
    // and selects the unicast addresses. Returns NO_ERROR, or the Win32 code
    // that GetAdaptersAddresses then returns as it is.
    virtual std::uint32_t adapters(std::uint32_t family, std::vector<AdapterDescription>& out) = 0;
    // The IPv4 addresses. Returns NO_ERROR or the code GetIpAddrTable returns.
    virtual std::uint32_t ipv4Addresses(std::vector<Ipv4AddressRow>& out) = 0;
};

class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    // Opens the device named by path, exactly as given to CreateFileA. On
    // success stores a token of the source's choosing and returns true.
    virtual bool open(const std::string& path, std::uint64_t& token) = 0;
    // The permanent hardware address. false: the device rejects the query.
    virtual bool permanentAddress(std::uint64_t token, std::vector<std::uint8_t>& address) = 0;
    // Called exactly once per successful open.
    virtual void close(std::uint64_t token) = 0;
};

// Install a source (null: the platform layer's default again, if it has one)
// and return the one installed before. Install before the calls that should
// see it start; the source must outlive them.
AdapterTableSource* setAdapterTableSource(AdapterTableSource* source);
DeviceSource* setDeviceSource(DeviceSource* source);

// The common writers behind GetAdaptersAddresses and GetIpAddrTable, with
// their return codes and size protocol.
std::uint32_t writeAdapterTable(const std::vector<AdapterDescription>& adapters, void* buffer, std::uint32_t* size);
std::uint32_t writeIpAddrTable(const std::vector<Ipv4AddressRow>& rows, bool sortByAddress, void* buffer,
                               std::uint32_t* size);

}  // namespace platform
