/*
 * Plays the operating system's side of an adapter scan from an in-memory table that tests fill
 * with chained builder calls. Constructing FakeAdapterOs routes the platform's adapter calls to
 * this object, and destroying it puts the earlier ones back. A table query is counted, runs the
 * test's hook, and then returns either the configured error code or the table's contents. A device
 * query goes through open, permanentAddress and close, tied together by a token.
 */
#include "tests/fakes/fake_adapter_os.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/base.h"
#include "platform/iphlpapi.h"

namespace linkmond_test {

namespace {

// Throws on text that is neither IPv4 nor IPv6, so a mistyped address stops the test while it
// builds its table. The prefix length is left to the caller.
platform::AdapterAddress parseAddress(std::string_view text) {
    const chInAddr parsed{std::string(text)};
    platform::AdapterAddress a;
    if (parsed.isIPv4()) {
        a.family = AF_INET;
        std::memcpy(a.bytes.data(), &parsed.toInAddr(), 4);
    } else if (parsed.isIPv6()) {
        a.family = AF_INET6;
        std::memcpy(a.bytes.data(), &parsed.toIn6Addr(), 16);
    } else {
        throw std::invalid_argument("not an address: " + std::string(text));
    }
    return a;
}

constexpr std::string_view kDevicePrefix = "//./";

}  // namespace

AdapterBuilder& AdapterBuilder::mac(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    unsigned b[6];
    const std::string s(text);
    if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        throw std::invalid_argument("not a MAC address: " + s);
    for (unsigned v : b) bytes.push_back(static_cast<std::uint8_t>(v));
    return hardware(std::move(bytes));
}

AdapterBuilder& AdapterBuilder::hardware(std::vector<std::uint8_t> bytes) {
    a_.physicalAddress = std::move(bytes);
    return *this;
}

AdapterBuilder& AdapterBuilder::type(std::uint32_t ifType) {
    a_.ifType = ifType;
    return *this;
}

AdapterBuilder& AdapterBuilder::oper(std::int32_t operStatus) {
    a_.operStatus = operStatus;
    return *this;
}

AdapterBuilder& AdapterBuilder::friendly(std::u16string name) {
    a_.friendlyName = std::move(name);
    return *this;
}

AdapterBuilder& AdapterBuilder::ipv4(std::string_view text) {
    platform::AdapterAddress a = parseAddress(text);
    if (a.family != AF_INET) throw std::invalid_argument("not IPv4: " + std::string(text));
    // Each address added here gets a /24 prefix, that is netmask 255.255.255.0.
    a.prefixLength = 24;
    a_.unicast.push_back(a);
    return *this;
}

AdapterBuilder& AdapterBuilder::ipv6(std::string_view text) {
    platform::AdapterAddress a = parseAddress(text);
    if (a.family != AF_INET6) throw std::invalid_argument("not IPv6: " + std::string(text));
    a.prefixLength = 64;
    a_.unicast.push_back(a);
    return *this;
}

AdapterBuilder& AdapterBuilder::unicastWithoutAddress() {
    a_.unicast.push_back(platform::AdapterAddress{});
    return *this;
}

AdapterBuilder& AdapterBuilder::dns(std::string_view text) {
    a_.dnsServers.push_back(parseAddress(text));
    return *this;
}

AdapterBuilder& AdapterBuilder::dnsWithoutAddress() {
    a_.dnsServers.push_back(platform::AdapterAddress{});
    return *this;
}

AdapterBuilder AdapterBuilder::adapter(std::string name) { return table_.adapter(std::move(name)); }

AdapterBuilder AdapterTable::adapter(std::string name) {
    // The builder keeps a reference to this element. Appending to a deque leaves references to its
    // elements valid, so builders of earlier adapters still work; clear() ends them all.
    platform::AdapterDescription& a = adapters_.emplace_back();
    // Taken after the append, so indexes start at 1: the third adapter has index 3 and hardware
    // address 02:00:00:00:00:03.
    a.index = static_cast<std::uint32_t>(adapters_.size());
    // Must come before name is moved from. Each char becomes one UTF-16 unit, which suits ASCII
    // names.
    a.friendlyName.assign(name.begin(), name.end());
    a.name = std::move(name);
    a.ifType = IF_TYPE_ETHERNET_CSMACD;
    a.operStatus = IfOperStatusUp;
    a.physicalAddress = {0x02, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(a.index)};
    return AdapterBuilder(*this, a);
}

const platform::AdapterDescription* AdapterTable::find(const std::string& name) const {
    for (const auto& a : adapters_) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// The sources go in first and the calls last, so the calls are not switched over before both
// sources are in place. The three members are declared last in the class, so the table, hooks and
// mutex already exist by then.
FakeAdapterOs::FakeAdapterOs()
    : previousTable_(platform::setAdapterTableSource(this)),
      previousDevices_(platform::setDeviceSource(this)),
      previousCalls_(platform::installAdapterCalls(&platform::sourceAdapterCalls())) {}

// Fakes that overlap must be destroyed in reverse order of construction, since each puts back what
// it found.
FakeAdapterOs::~FakeAdapterOs() {
    platform::installAdapterCalls(previousCalls_);
    platform::setAdapterTableSource(previousTable_);
    platform::setDeviceSource(previousDevices_);
}

int FakeAdapterOs::adaptersCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return adaptersCalls_;
}

int FakeAdapterOs::ipAddrCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ipAddrCalls_;
}

std::vector<std::string> FakeAdapterOs::openedPaths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openedPaths_;
}

int FakeAdapterOs::openDevices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(open_.size());
}

std::uint32_t FakeAdapterOs::adapters(std::uint32_t family, std::vector<platform::AdapterDescription>& out) {
    int call;
    {
        // The lock ends before the hook runs: the mutex is not recursive, and a hook may call
        // adaptersCalls() or another method that takes it.
        std::lock_guard<std::mutex> lock(mutex_);
        call = ++adaptersCalls_;
    }
    // call counts from 1. The error code and the table are read after the hook, so its edits
    // already show in this same call.
    if (beforeAdaptersCall) beforeAdaptersCall(call);
    if (adaptersCode_ != 0) return adaptersCode_;
    out = table.descriptions();
    // Only unicast addresses are filtered by family. An adapter left with none stays in the list,
    // and its DNS servers are untouched.
    if (family != AF_UNSPEC) {
        for (auto& a : out)
            std::erase_if(a.unicast, [&](const auto& u) { return u.family != static_cast<int>(family); });
    }
    return 0;
}

std::uint32_t FakeAdapterOs::ipv4Addresses(std::vector<platform::Ipv4AddressRow>& out) {
    int call;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        call = ++ipAddrCalls_;
    }
    if (beforeIpAddrCall) beforeIpAddrCall(call);
    if (ipTableCode_ != 0) return ipTableCode_;
    out.clear();
    for (const auto& a : table.descriptions()) {
        // One row per IPv4 address: an adapter with two of them yields two rows with the same
        // index, one with only IPv6 yields none.
        for (const auto& u : a.unicast) {
            if (u.family != AF_INET) continue;
            platform::Ipv4AddressRow row;
            row.index = a.index;
            std::memcpy(&row.address, u.bytes.data(), 4);
            row.prefixLength = u.prefixLength;
            out.push_back(row);
        }
    }
    return 0;
}

bool FakeAdapterOs::open(const std::string& path, std::uint64_t& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before any check, so refused paths are listed too.
    openedPaths_.push_back(path);
    if (path.compare(0, kDevicePrefix.size(), kDevicePrefix) != 0) return false;
    const std::string name = path.substr(kDevicePrefix.size());
    auto it = devices_.find(name);
    // A configured device decides alone, even for a name missing from the table; without one, the
    // name must be in the table.
    if (it != devices_.end() ? it->second.openFails_ : table.find(name) == nullptr) return false;
    token = nextToken_++;
    open_[token] = name;
    return true;
}

bool FakeAdapterOs::permanentAddress(std::uint64_t token, std::vector<std::uint8_t>& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    // at() throws for a token that is not open, such as one already closed.
    const std::string& name = open_.at(token);
    auto it = devices_.find(name);
    if (it != devices_.end()) {
        if (it->second.queryFails_) return false;
        // A device configured without permanentMac() succeeds with an empty address; the table's
        // hardware address is not used for it.
        address = it->second.permanent_;
        return true;
    }
    const platform::AdapterDescription* a = table.find(name);
    // The adapter may have left the table since it was opened; the query then succeeds with no
    // bytes.
    address = a != nullptr ? a->physicalAddress : std::vector<std::uint8_t>{};
    return true;
}

void FakeAdapterOs::close(std::uint64_t token) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing an unknown token does nothing, and a closed token's number is not handed out again
    // because nextToken_ only grows.
    open_.erase(token);
}

}  // namespace linkmond_test
