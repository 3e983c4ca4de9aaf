// The Linux adapter table, device query and scan against the real kernel, in
// a network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "adapters/adapter_info.h"
#include "adapters/virtual_adapter.h"
#include "platform/device_io.h"
#include "platform/adapter_calls.h"
#include "platform/iphlpapi.h"
#include "platform/log.h"
#include "tests/fakes/adapter_list_access.h"
#include "tests/fakes/private_netns.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::EnterNetns;
using linkmond_test::PrivateNetns;

// Renders a socket address for comparison with literal strings. A null pointer gives "null" and a
// family other than IPv4 or IPv6 gives an empty string, so either one fails an expectation with
// readable text instead of crashing the test.
std::string addressText(const sockaddr* sa) {
    if (sa == nullptr) return "null";
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        // Copied into a local of the right type, not cast, so the read does not depend on how the
        // address is aligned inside the table buffer.
        sockaddr_in sin;
        std::memcpy(&sin, sa, sizeof sin);
        inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
    } else if (sa->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, sa, sizeof sin6);
        inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
    }
    return buf;
}

// Every test gets freshly made links. The namespace is filled first, the resolver settings are put
// in place next, and the test thread enters last, so the first table read already sees all of it.
class KernelAdapters : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A skip here ends SetUp and the test body does not run, but TearDown still does. It then
        // resets pointers that are still null, which does nothing.
        if (!PrivateNetns::available(&why)) GTEST_SKIP() << "no network namespace for this test: " << why;
        ns_ = std::make_unique<PrivateNetns>();
        // up: a veth pair, one end with an alias, a VirtualBox-like current
        // address and IPv4 and IPv6 addresses; down: a second pair.
        const std::string batch = "link add " + up_ + " type veth peer name " + peer_ +
                                  "\n"
                                  "link set " +
                                  up_ +
                                  " address 08:00:27:aa:bb:cc\n"
                                  "link set " +
                                  up_ +
                                  " alias \"Uplink \xc3\xa9\"\n"
                                  "addr add 192.168.77.2/24 dev " +
                                  up_ +
                                  "\n"
                                  "addr add 2001:db8:77::2/64 dev " +
                                  up_ +
                                  " nodad\n"
                                  "link set " +
                                  up_ +
                                  " up\n"
                                  "link set " +
                                  peer_ +
                                  " up\n"
                                  "link add " +
                                  down_ + " type veth peer name " + downPeer_ +
                                  "\n"
                                  "addr add 192.168.78.2/24 dev " +
                                  down_ + "\n";
        // No automatic IPv6 link-local addresses: they would arrive while
        // the tests read the table.
        ASSERT_EQ(
            ns_->run({"sysctl", "-qw", "net.ipv6.conf.all.addr_gen_mode=1", "net.ipv6.conf.default.addr_gen_mode=1"}),
            0);
        // Must come after the sysctl: a new link takes the "default" setting when it is created.
        // The "nodad" in the batch makes the IPv6 address usable at once, without duplicate
        // address detection.
        ASSERT_EQ(ns_->ip(batch), 0) << "setting up the namespace failed";
        // The order of the two servers matters: the tests compare the whole DNS list, not just its
        // members.
        resolv_ = dir_.write("resolv.conf", "nameserver 10.77.0.53\nnameserver 10.77.0.54\n");
        resolvEnv_ = std::make_unique<linkmond_test::ScopedEnv>("LINKMOND_RESOLV_CONF", resolv_.c_str());
        netifEnv_ = std::make_unique<linkmond_test::ScopedEnv>("LINKMOND_RESOLVED_NETIF_DIR", "");
        enter_ = std::make_unique<EnterNetns>(*ns_);
        // The kernel reports a veth up once it has seen the carrier of both
        // ends, which it does in the background: wait for it (bounded).
        for (int i = 0; i < 300 && !upIsUp(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(upIsUp()) << up_ << " did not come up";
    }

    // Reads the table afresh on each call. Any failure counts as "not up yet", including a table
    // that grew between the size query and the read, so the loop in SetUp simply tries again.
    bool upIsUp() {
        const platform::AdapterCalls& os = platform::adapterCalls();
        ULONG size = 0;
        if (os.GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) return false;
        std::vector<std::uint8_t> buffer(size);
        if (os.GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()),
                                    &size) != NO_ERROR) {
            return false;
        }
        for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
            // AdapterName is a C string; comparing it with a std::string compares the text, not
            // the pointers.
            if (a->AdapterName == up_) return a->OperStatus == IfOperStatusUp;
        }
        return false;
    }
    // Undoes SetUp in reverse: the thread leaves the namespace before the object that owns it
    // goes. The members are declared in an order that gives the same sequence on destruction.
    void TearDown() override {
        enter_.reset();
        netifEnv_.reset();
        resolvEnv_.reset();
        ns_.reset();
    }

    // Returns the raw bytes of the table. The entries are linked by pointers into this same
    // storage, so callers must keep the vector alive, and must not resize or copy it, while they
    // walk the list.
    std::vector<std::uint8_t> fetchTable() {
        const platform::AdapterCalls& os = platform::adapterCalls();
        constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
        ULONG size = 0;
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(os.GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
        std::vector<std::uint8_t> buffer(size);
        EXPECT_EQ(os.GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                          reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size),
                  NO_ERROR);
        // Returning the local hands over its heap block without copying the elements, so the Next
        // pointers inside stay valid.
        return buffer;
    }

    const std::string up_ = linkmond_test::uniqueLinkName("lu");
    const std::string peer_ = linkmond_test::uniqueLinkName("lp");
    const std::string down_ = linkmond_test::uniqueLinkName("ld");
    const std::string downPeer_ = linkmond_test::uniqueLinkName("lq");
    linkmond_test::TempDir dir_;
    std::string resolv_;
    std::unique_ptr<PrivateNetns> ns_;
    std::unique_ptr<linkmond_test::ScopedEnv> resolvEnv_;
    std::unique_ptr<linkmond_test::ScopedEnv> netifEnv_;
    std::unique_ptr<EnterNetns> enter_;
};

TEST_F(KernelAdapters, ReportsEveryLinkInIndexOrder) {
    const std::vector<std::uint8_t> buffer = fetchTable();

    std::vector<std::string> names;
    unsigned lastIndex = 0;
    const IP_ADAPTER_ADDRESSES* up = nullptr;
    const IP_ADAPTER_ADDRESSES* down = nullptr;
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        names.push_back(a->AdapterName);
        const unsigned index = if_nametoindex(a->AdapterName);
        // Strictly rising, so a link listed twice fails too. A name the kernel does not know has
        // index 0 and can never pass.
        EXPECT_GT(index, lastIndex) << a->AdapterName;
        lastIndex = index;
        if (a->AdapterName == up_) up = a;
        if (a->AdapterName == down_) down = a;
        if (std::string(a->AdapterName) == "lo") {
            EXPECT_EQ(a->IfType, IF_TYPE_SOFTWARE_LOOPBACK);
            EXPECT_EQ(a->OperStatus, IfOperStatusDown) << "a new namespace's loopback is down";
        }
    }
    // The loopback and both ends of the two veth pairs.
    EXPECT_EQ(names.size(), 5u);
    ASSERT_NE(up, nullptr);
    ASSERT_NE(down, nullptr);

    EXPECT_EQ(up->IfType, IF_TYPE_ETHERNET_CSMACD);
    EXPECT_EQ(up->OperStatus, IfOperStatusUp);
    // The alias was set as UTF-8: the bytes c3 a9 become the single UTF-16 unit 00e9.
    EXPECT_EQ(std::u16string(up->FriendlyName), u"Uplink \u00e9");
    ASSERT_EQ(up->PhysicalAddressLength, 6u);
    EXPECT_EQ(std::vector<std::uint8_t>(up->PhysicalAddress, up->PhysicalAddress + 6),
              (std::vector<std::uint8_t>{0x08, 0x00, 0x27, 0xaa, 0xbb, 0xcc}));
    std::vector<std::string> unicast;
    for (auto* u = up->FirstUnicastAddress; u != nullptr; u = u->Next)
        unicast.push_back(addressText(u->Address.lpSockaddr));
    // Only presence is checked for the unicast addresses, so their order and any further ones do
    // not matter.
    EXPECT_NE(std::find(unicast.begin(), unicast.end(), "192.168.77.2"), unicast.end());
    EXPECT_NE(std::find(unicast.begin(), unicast.end(), "2001:db8:77::2"), unicast.end());
    std::vector<std::string> dns;
    for (auto* d = up->FirstDnsServerAddress; d != nullptr; d = d->Next)
        dns.push_back(addressText(d->Address.lpSockaddr));
    EXPECT_EQ(dns, (std::vector<std::string>{"10.77.0.53", "10.77.0.54"}));

    // Right after the table: the device is opened through the table's socket.
    EXPECT_EQ(queryPermanentMac(up_), "000000000000");

    // Neither end of the second pair has been set up, yet the link is still listed, with its
    // address.
    EXPECT_EQ(down->OperStatus, IfOperStatusDown);
    // With no alias the friendly name is the link name. Widening it char by char is right for
    // ASCII names only.
    EXPECT_EQ(std::u16string(down->FriendlyName), std::u16string(down_.begin(), down_.end()));
    ASSERT_NE(down->FirstUnicastAddress, nullptr);
    EXPECT_EQ(addressText(down->FirstUnicastAddress->Address.lpSockaddr), "192.168.78.2");
}

TEST_F(KernelAdapters, TinyBufferGetsTheSizeNeeded) {
    const platform::AdapterCalls& os = platform::adapterCalls();
    ULONG needed = 0;
    ASSERT_EQ(os.GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &needed), ERROR_BUFFER_OVERFLOW);
    // Too small for even one entry, but aligned for it, so the cast pointer is a valid one to
    // pass.
    alignas(IP_ADAPTER_ADDRESSES) std::uint8_t tiny[16];
    ULONG size = sizeof tiny;
    EXPECT_EQ(os.GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(tiny), &size),
              ERROR_BUFFER_OVERFLOW);
    // The size goes in as the capacity and comes back as the need, the same as for a null buffer.
    // This holds only while the links and addresses stay unchanged between the two calls.
    EXPECT_EQ(size, needed);

    ULONG ipSize = 0;
    // This call reports a short buffer with a different code than GetAdaptersAddresses does.
    ASSERT_EQ(os.GetIpAddrTable(nullptr, &ipSize, FALSE), ERROR_INSUFFICIENT_BUFFER);
    std::vector<std::uint8_t> ipTable(ipSize);
    ASSERT_EQ(os.GetIpAddrTable(reinterpret_cast<PMIB_IPADDRTABLE>(ipTable.data()), &ipSize, FALSE), NO_ERROR);
    const auto* table = reinterpret_cast<const MIB_IPADDRTABLE*>(ipTable.data());
    EXPECT_EQ(table->dwNumEntries, 2u);  // the two veth addresses; the new loopback has none yet
}

TEST_F(KernelAdapters, PermanentAddressComesFromTheDriver) {
    // veth has no permanent address: the kernel answers with zeros, as
    // "ethtool -P" shows, whatever the current address is.
    EXPECT_EQ(queryPermanentMac(up_), "000000000000");
    EXPECT_FALSE(isVirtualAdapter(up_)) << "the current 08:00:27 address does not count";
    const std::string missing = linkmond_test::uniqueLinkName("lx");
    // An empty string means no such device, which callers can tell apart from the twelve zeros of
    // a device without a permanent address.
    EXPECT_EQ(queryPermanentMac(missing), "");
    EXPECT_EQ(
        platform::adapterCalls().CreateFileA(("//./" + missing).c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
}

TEST_F(KernelAdapters, ScanFollowsTheKernel) {
    NetworkAdapterList set;
    // One is not a record count: the last scan below also returns 1 and leaves two records.
    EXPECT_EQ(set.scanAdapters(), 1);
    auto records = NetworkAdapterListTestAccess::records(set);
    // The peer is up too but has no address, and the second pair is down, so only one link gives a
    // record.
    ASSERT_EQ(records.size(), 1u);
    const AdapterInfo& r = records.front();
    EXPECT_EQ(r.name, "Uplink \xc3\xa9");
    // This is the current address from the table, in upper case without colons, not the permanent
    // one, which is all zeros for a veth.
    EXPECT_EQ(r.mac, "080027AABBCC");
    EXPECT_EQ(r.ip.toString(), "192.168.77.2");
    EXPECT_EQ(r.dnsServers,
              (std::list<chInAddr>{chInAddr(std::string("10.77.0.53")), chInAddr(std::string("10.77.0.54"))}));
    EXPECT_FALSE(r.isVirtual);

    std::vector<std::string> lines;
    // Installed after the first scan, so only the lines of the next two are collected. The
    // observer holds a reference to lines and has to be replaced before that goes out of scope.
    auto previous = platform::setLogObserver([&](int, std::string_view module, std::string_view text) {
        if (module == "NetworkAdapterList") lines.emplace_back(text);
    });
    // Removed and added in one batch between scans, so the next scan finds one adapter as before,
    // with .3 in place of .2.
    ASSERT_EQ(ns_->ip("addr del 192.168.77.2/24 dev " + up_ + "\naddr add 192.168.77.3/24 dev " + up_ + "\n"), 0);
    const int replaced = set.scanAdapters();
    ASSERT_EQ(ns_->ip("link set " + down_ + " up\nlink set " + downPeer_ + " up\n"), 0);
    const int grown = set.scanAdapters();
    platform::setLogObserver(std::move(previous));

    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(grown, 1);
    // Covers both scans: the changed address gives this one line, and growing from one record to
    // two adds none.
    EXPECT_EQ(lines, (std::vector<std::string>{"Adapter count is not changed, but adapter ip is changed"}));
    std::vector<std::string> addresses;
    for (const AdapterInfo& rec : NetworkAdapterListTestAccess::records(set)) addresses.push_back(rec.ip.toString());
    // The first record has taken the new address and the second link follows it; the two peers, up
    // but without addresses, add nothing.
    EXPECT_EQ(addresses, (std::vector<std::string>{"192.168.77.3", "192.168.78.2"}));
}

}  // namespace
