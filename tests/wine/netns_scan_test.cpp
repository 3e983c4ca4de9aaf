// The system's IP Helper and NDIS query, seen through the module's own scan.
//
// Started by netns_wine.sh inside a network namespace of its own, whose links
// it makes before the namespace's wineserver starts (see that script for the
// layout, which it also passes in LINKMOND_NETNS_* variables). Started any
// other way (a bare run under Wine) the cases skip: they would describe the
// machine's own adapters.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/adapter_info.h"
#include "adapters/publication.h"
#include "adapters/virtual_adapter.h"
#include "platform/adapter_calls.h"
#include "platform/strings.h"
#include "tests/fakes/adapter_list_access.h"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

class WineNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("LINKMOND_NETNS_UP").empty()) GTEST_SKIP() << "only run inside netns_wine.sh's namespace";
    }

    // The adapter table as the system writes it, by the size protocol.
    std::vector<unsigned char> table() {
        const platform::AdapterCalls& os = platform::adapterCalls();
        ULONG size = 0;
        EXPECT_EQ(os.GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr, nullptr,
                                          &size),
                  static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
        std::vector<unsigned char> buffer(size);
        EXPECT_EQ(os.GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                          reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size),
                  static_cast<ULONG>(NO_ERROR));
        return buffer;
    }

    const IP_ADAPTER_ADDRESSES* find(const std::vector<unsigned char>& buffer, const std::string& friendly) {
        for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
            if (chUtf16ToUtf8(a->FriendlyName) == friendly) return a;
        }
        return nullptr;
    }
};

// "name|MAC|ip|dns,dns|virtual" per record, in list order.
std::vector<std::string> describe(NetworkAdapterList& set) {
    std::vector<std::string> out;
    for (const AdapterInfo& r : NetworkAdapterListTestAccess::records(set)) {
        std::string dns;
        for (const chInAddr& d : r.dnsServers) dns += (dns.empty() ? "" : ",") + d.toString();
        out.push_back(r.name + "|" + r.mac + "|" + r.ip.toString() + "|" + dns + "|" + (r.isVirtual ? "v" : "-"));
    }
    return out;
}

TEST_F(WineNetns, ScanKeepsTheUpLinksWithTheirAddressesAndDnsServers) {
    NetworkAdapterList set;
    EXPECT_EQ(set.scanAdapters(), 3);
    // Loopback (its type) and the down pair (its state) give no record, nor
    // does the up link's peer, which has no IPv4 address. The virtual flag
    // comes from the NDIS query through the adapter's device: Wine answers it
    // with the current address, so the link with a VirtualBox address counts
    // as virtual there (a Windows driver would give the burned-in one).
    const std::string dns = env("LINKMOND_NETNS_DNS") + "," + FALLBACK_DNS_SERVER;
    EXPECT_EQ(describe(set), (std::vector<std::string>{
                                 env("LINKMOND_NETNS_UP") + "|024C4D000001|192.168.77.2|" + dns + "|-",
                                 env("LINKMOND_NETNS_UP") + "|024C4D000001|192.168.77.3|" + dns + "|-",
                                 env("LINKMOND_NETNS_VBOX") + "|080027AABBCC|192.168.79.2|" + dns + "|v",
                             }));
    EXPECT_EQ(set.scanAdapters(), 0) << "nothing changed";
}

TEST_F(WineNetns, TableNamesAdaptersByIndexAndAnswersTheDeviceQuery) {
    const std::vector<unsigned char> buffer = table();
    const IP_ADAPTER_ADDRESSES* up = find(buffer, env("LINKMOND_NETNS_UP"));
    const IP_ADAPTER_ADDRESSES* down = find(buffer, env("LINKMOND_NETNS_DOWN"));
    const IP_ADAPTER_ADDRESSES* lo = find(buffer, "lo");
    ASSERT_NE(up, nullptr);
    ASSERT_NE(down, nullptr);
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(up->IfType, static_cast<IFTYPE>(IF_TYPE_ETHERNET_CSMACD));
    EXPECT_EQ(up->OperStatus, IfOperStatusUp);
    EXPECT_EQ(down->OperStatus, IfOperStatusDown);
    EXPECT_EQ(lo->IfType, static_cast<IFTYPE>(IF_TYPE_SOFTWARE_LOOPBACK));

    char expectedName[64];
    std::snprintf(expectedName, sizeof expectedName, "{%08X-0000-0000-0000-4E6574446576}",
                  static_cast<unsigned>(std::atoi(env("LINKMOND_NETNS_UP_INDEX").c_str())));
    EXPECT_STREQ(up->AdapterName, expectedName);
    EXPECT_EQ(queryPermanentMac(up->AdapterName), "024C4D000001");
    EXPECT_EQ(queryPermanentMac(lo->AdapterName), "000000000000") << "loopback answers with no bytes";
    EXPECT_EQ(queryPermanentMac("{00000063-0000-0000-0000-4E6574446576}"), "") << "no such device";

    // The IPv4 table keeps the two-call size protocol and lists the
    // namespace's addresses.
    const platform::AdapterCalls& os = platform::adapterCalls();
    ULONG size = 0;
    ASSERT_EQ(os.GetIpAddrTable(nullptr, &size, FALSE), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<unsigned char> rows(size);
    auto* ipTable = reinterpret_cast<PMIB_IPADDRTABLE>(rows.data());
    ASSERT_EQ(os.GetIpAddrTable(ipTable, &size, TRUE), static_cast<DWORD>(NO_ERROR));
    std::vector<std::string> addresses;
    for (DWORD i = 0; i < ipTable->dwNumEntries; ++i) {
        // Rows past the first lie beyond the declared one-row array.
        MIB_IPADDRROW row;
        std::memcpy(&row, rows.data() + offsetof(MIB_IPADDRTABLE, table) + i * sizeof row, sizeof row);
        in_addr a;
        std::memcpy(&a, &row.dwAddr, sizeof a);
        addresses.push_back(chInAddr(a).toString());
    }
    EXPECT_EQ(addresses,
              (std::vector<std::string>{"127.0.0.1", "192.168.77.2", "192.168.77.3", "192.168.78.2", "192.168.79.2"}));
}

}  // namespace
