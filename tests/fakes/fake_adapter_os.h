// A stand-in for the OS adapter table and adapter devices: it installs the
// platform's stand-in adapter calls (sourceAdapterCalls) with itself as their
// sources, so the code under test makes its GetAdaptersAddresses,
// GetIpAddrTable, CreateFileA, DeviceIoControl and CloseHandle calls through
// adapterCalls() as ever, on every OS, and the common writer lays the table
// into its buffer.
//
//   FakeAdapterOs os;
//   os.table.adapter("eth0").mac("00:1a:2b:3c:4d:5e").ipv4("192.168.1.10").dns("10.0.0.1");
//   os.device("eth0").permanentMac({0x08, 0x00, 0x27});
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapter_calls.h"
#include "platform/adapter_source.h"
#include "tests/fakes/fake_change_notifier.h"

namespace linkmond_test {

class AdapterTable;

// Edits one adapter of a table; every call returns the builder for chaining.
class AdapterBuilder {
public:
    AdapterBuilder(AdapterTable& table, platform::AdapterDescription& adapter) : table_(table), a_(adapter) {}

    AdapterBuilder& mac(std::string_view text);                 // "00:1a:2b:3c:4d:5e"
    AdapterBuilder& hardware(std::vector<std::uint8_t> bytes);  // any length, 0 included
    AdapterBuilder& type(std::uint32_t ifType);
    AdapterBuilder& oper(std::int32_t operStatus);
    AdapterBuilder& friendly(std::u16string name);
    AdapterBuilder& ipv4(std::string_view text);
    AdapterBuilder& ipv6(std::string_view text);
    AdapterBuilder& unicastWithoutAddress();     // lpSockaddr null
    AdapterBuilder& dns(std::string_view text);  // IPv4 or IPv6
    AdapterBuilder& dnsWithoutAddress();
    // The next adapter of the same table.
    AdapterBuilder adapter(std::string name);

private:
    AdapterTable& table_;
    platform::AdapterDescription& a_;
};

// Adapters in table order. A new adapter is Ethernet, up, with a hardware
// address made from its position, its name as friendly name, and nothing else.
class AdapterTable {
public:
    AdapterBuilder adapter(std::string name);
    void clear() { adapters_.clear(); }
    std::vector<platform::AdapterDescription> descriptions() const { return {adapters_.begin(), adapters_.end()}; }
    const platform::AdapterDescription* find(const std::string& name) const;

private:
    std::deque<platform::AdapterDescription> adapters_;
};

// How one adapter device answers.
class DeviceAnswer {
public:
    // The bytes the permanent-address query writes (fewer than six allowed).
    DeviceAnswer& permanentMac(std::vector<std::uint8_t> bytes) {
        permanent_ = std::move(bytes);
        return *this;
    }
    DeviceAnswer& openFails() {
        openFails_ = true;
        return *this;
    }
    DeviceAnswer& queryFails() {
        queryFails_ = true;
        return *this;
    }

private:
    friend class FakeAdapterOs;
    std::vector<std::uint8_t> permanent_;
    bool openFails_ = false;
    bool queryFails_ = false;
};

class FakeAdapterOs final : public platform::AdapterTableSource, public platform::DeviceSource {
public:
    FakeAdapterOs();            // installs the stand-in calls, with itself for both sources
    ~FakeAdapterOs() override;  // puts back what was installed before
    FakeAdapterOs(const FakeAdapterOs&) = delete;
    FakeAdapterOs& operator=(const FakeAdapterOs&) = delete;

    // Edit only while no call is running (or from the hooks below).
    AdapterTable table;
    // The fake OS's change notifications: silent unless a test emits, so that
    // changes of the real machine never add cycles to a test.
    FakeChangeNotifier changes;

    // A device answer for that adapter name. Without one, a device exists for
    // each adapter of the table and answers with its hardware address; a name
    // that is not in the table cannot be opened.
    DeviceAnswer& device(const std::string& name) { return devices_[name]; }

    // Every GetAdaptersAddresses / GetIpAddrTable call returns code.
    void failAdapters(std::uint32_t code) { adaptersCode_ = code; }
    void failIpAddrTable(std::uint32_t code) { ipTableCode_ = code; }
    // Run before each GetAdaptersAddresses / GetIpAddrTable call (for
    // example to change the table between the two calls of one scan).
    std::function<void(int call)> beforeAdaptersCall;
    std::function<void(int call)> beforeIpAddrCall;

    int adaptersCalls() const;
    int ipAddrCalls() const;
    std::vector<std::string> openedPaths() const;  // every path CreateFileA was given
    int openDevices() const;                       // opened and not yet closed

    std::uint32_t adapters(std::uint32_t family, std::vector<platform::AdapterDescription>& out) override;
    std::uint32_t ipv4Addresses(std::vector<platform::Ipv4AddressRow>& out) override;
    bool open(const std::string& path, std::uint64_t& token) override;
    bool permanentAddress(std::uint64_t token, std::vector<std::uint8_t>& address) override;
    void close(std::uint64_t token) override;

private:
    mutable std::mutex mutex_;                     // guards the call counters, openedPaths_, open_ and nextToken_
    std::map<std::string, DeviceAnswer> devices_;  // set up before the calls, like table
    std::uint32_t adaptersCode_ = 0;
    std::uint32_t ipTableCode_ = 0;
    int adaptersCalls_ = 0;
    int ipAddrCalls_ = 0;
    std::vector<std::string> openedPaths_;
    std::map<std::uint64_t, std::string> open_;  // token -> adapter name
    std::uint64_t nextToken_ = 1;
    platform::AdapterTableSource* previousTable_;
    platform::DeviceSource* previousDevices_;
    const platform::AdapterCalls* previousCalls_;
};

}  // namespace linkmond_test
