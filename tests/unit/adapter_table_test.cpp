// The buffer protocol of the stand-in GetAdaptersAddresses and GetIpAddrTable
// over the common writer, and the handle bookkeeping of the stand-in device
// calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/adapter_calls.h"
#include "platform/base.h"
#include "platform/iphlpapi.h"
#include "platform/strings.h"
#include "tests/fakes/fake_adapter_os.h"

namespace {

using linkmond_test::FakeAdapterOs;

const platform::AdapterCalls& calls() { return platform::adapterCalls(); }

std::string text(DWORD networkOrder) {
    in_addr a;
    std::memcpy(&a, &networkOrder, sizeof a);
    return chInAddr(a).toString();
}

constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;

// True when the whole range of length bytes from p lies in the buffer; a range that ends exactly
// at the buffer's end still counts. The tests ask this before they follow a pointer.
bool inside(const void* p, const std::vector<std::uint8_t>& buffer, std::size_t length) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return b >= buffer.data() && b + length <= buffer.data() + buffer.size();
}

TEST(AdapterTable, OverflowGivesTheExactSizeAndTheChainStaysInside) {
    FakeAdapterOs os;
    os.table.adapter("eth0")
        .friendly(u"Wired \u00e9")
        .mac("00:1a:2b:3c:4d:5e")
        .ipv4("192.168.1.10")
        .ipv6("fe80::1")
        .dns("10.0.0.53")
        .dnsWithoutAddress()
        .adapter("wlan0")
        .type(IF_TYPE_IEEE80211)
        .oper(IfOperStatusDormant)
        .hardware({1, 2, 3, 4, 5, 6, 7, 8, 9});

    // Size 0 with no buffer is the measuring call: it fails with the overflow code and leaves the
    // needed size here.
    ULONG size = 0;
    ASSERT_EQ(calls().GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
    // Two adapter records alone do not suffice, because names, addresses and server entries are
    // stored in the same buffer.
    ASSERT_GT(size, 2 * sizeof(IP_ADAPTER_ADDRESSES));
    std::vector<std::uint8_t> buffer(size - 1);
    // A separate variable, since the call overwrites it: one byte too few must be refused, and the
    // full size must be reported again.
    ULONG shortSize = size - 1;
    EXPECT_EQ(calls().GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                           reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &shortSize),
              ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(shortSize, size);

    // Filled with a non-zero pattern so that a field the writer forgets shows up as garbage
    // instead of passing for a null pointer or a zero length.
    buffer.assign(size, 0xcc);
    ASSERT_EQ(calls().GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                           reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size),
              NO_ERROR);
    const auto* eth0 = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
    // Five bytes: the four letters of "eth0" and the terminator.
    ASSERT_TRUE(inside(eth0->AdapterName, buffer, 5));
    EXPECT_STREQ(eth0->AdapterName, "eth0");
    EXPECT_EQ(chUtf16ToUtf8(eth0->FriendlyName), "Wired \xc3\xa9");
    EXPECT_EQ(eth0->PhysicalAddressLength, 6u);
    EXPECT_EQ(eth0->PhysicalAddress[5], 0x5e);
    EXPECT_EQ(eth0->IfType, IF_TYPE_ETHERNET_CSMACD);
    EXPECT_EQ(eth0->OperStatus, IfOperStatusUp);

    const auto* u = eth0->FirstUnicastAddress;
    ASSERT_TRUE(inside(u, buffer, sizeof *u));
    ASSERT_TRUE(inside(u->Address.lpSockaddr, buffer, sizeof(sockaddr_in)));
    sockaddr_in sin;
    // Copied out instead of read through a cast pointer, so the check does not depend on how the
    // writer aligned the address.
    std::memcpy(&sin, u->Address.lpSockaddr, sizeof sin);
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(chInAddr(sin.sin_addr).toString(), "192.168.1.10");
    ASSERT_NE(u->Next, nullptr);
    EXPECT_EQ(u->Next->Address.lpSockaddr->sa_family, AF_INET6);
    // The IPv6 form is larger than sockaddr_in, so it needs a check with its own size.
    EXPECT_TRUE(inside(u->Next->Address.lpSockaddr, buffer, sizeof(sockaddr_in6)));
    EXPECT_EQ(u->Next->Next, nullptr);

    const auto* d = eth0->FirstDnsServerAddress;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Address.lpSockaddr->sa_family, AF_INET);
    ASSERT_NE(d->Next, nullptr);
    // The entry stays in the chain with a null address, so whoever walks the list has to test the
    // pointer before reading the family.
    EXPECT_EQ(d->Next->Address.lpSockaddr, nullptr);
    EXPECT_EQ(d->Next->Next, nullptr);

    const auto* wlan0 = eth0->Next;
    ASSERT_TRUE(inside(wlan0, buffer, sizeof *wlan0));
    EXPECT_STREQ(wlan0->AdapterName, "wlan0");
    // Nine bytes were given; the length is cut to what the PhysicalAddress array holds, so a
    // reader can trust it as a bound.
    EXPECT_EQ(wlan0->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    EXPECT_EQ(wlan0->OperStatus, IfOperStatusDormant);
    // An adapter without addresses has null list heads; with the 0xcc fill these must have been
    // written on purpose.
    EXPECT_EQ(wlan0->FirstUnicastAddress, nullptr);
    EXPECT_EQ(wlan0->FirstDnsServerAddress, nullptr);
    EXPECT_EQ(wlan0->Next, nullptr);
}

TEST(AdapterTable, RefusesBadArguments) {
    FakeAdapterOs os;
    os.table.adapter("eth0");
    // The array is aligned, so buffer + 1 is certain to be misaligned.
    alignas(16) std::uint8_t buffer[4096];
    // One less than the array, so the range from buffer + 1 still lies within it and alignment is
    // the only thing wrong with the first call.
    ULONG size = sizeof buffer - 1;
    EXPECT_EQ(calls().GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                           reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer + 1), &size),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(calls().GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(calls().GetAdaptersAddresses(99, kFlags, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(calls().GetIpAddrTable(nullptr, nullptr, FALSE), ERROR_INVALID_PARAMETER);
}

TEST(IpAddrTable, TwoCallProtocolAndOrder) {
    FakeAdapterOs os;
    os.table.adapter("eth0").ipv4("10.0.0.9").ipv6("2001:db8::1").adapter("eth1").ipv4("10.0.0.2").ipv4("9.9.9.9");

    ULONG size = 0;
    ASSERT_EQ(calls().GetIpAddrTable(nullptr, &size, FALSE), ERROR_INSUFFICIENT_BUFFER);
    // MIB_IPADDRTABLE already contains one row, so three IPv4 addresses need two more. The IPv6
    // address takes no row.
    EXPECT_EQ(size, sizeof(MIB_IPADDRTABLE) + 2 * sizeof(MIB_IPADDRROW));
    std::vector<std::uint8_t> buffer(size);
    auto* table = reinterpret_cast<PMIB_IPADDRTABLE>(buffer.data());
    ASSERT_EQ(calls().GetIpAddrTable(table, &size, FALSE), NO_ERROR);
    ASSERT_EQ(table->dwNumEntries, 3u);

    // Reads the buffer anew on each call, so the same lambda shows the table before and after the
    // sorted query. A row reads as address/mask@index, where the index counts adapters from 1.
    auto rows = [&] {
        std::vector<std::string> out;
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            MIB_IPADDRROW row;
            std::memcpy(&row, buffer.data() + offsetof(MIB_IPADDRTABLE, table) + i * sizeof row, sizeof row);
            out.push_back(text(row.dwAddr) + "/" + text(row.dwMask) + "@" + std::to_string(row.dwIndex));
        }
        return out;
    };
    EXPECT_EQ(rows(), (std::vector<std::string>{"10.0.0.9/255.255.255.0@1", "10.0.0.2/255.255.255.0@2",
                                                "9.9.9.9/255.255.255.0@2"}));
    ASSERT_EQ(calls().GetIpAddrTable(table, &size, TRUE), NO_ERROR);
    EXPECT_EQ(rows(), (std::vector<std::string>{"9.9.9.9/255.255.255.0@2", "10.0.0.2/255.255.255.0@2",
                                                "10.0.0.9/255.255.255.0@1"}));
}

TEST(StandInDevices, AnswerOnlyThePermanentAddressQueryOnOpenHandles) {
    FakeAdapterOs os;
    os.device("eth0").permanentMac({0x08, 0x00, 0x27, 0x12, 0x34, 0x56});
    auto open = [](const char* path, DWORD disposition) {
        return calls().CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   disposition, 0, nullptr);
    };
    constexpr DWORD kCreateAlways = 2;
    // The device exists, so the disposition alone is the reason for the refusal.
    EXPECT_EQ(open("//./eth0", kCreateAlways), INVALID_HANDLE_VALUE) << "a device is only ever opened";
    EXPECT_EQ(open(nullptr, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    // Failed opens must not be counted, or the balance of opens and closes below would be off.
    EXPECT_EQ(os.openDevices(), 0);

    HANDLE eth0 = open("//./eth0", OPEN_EXISTING);
    ASSERT_NE(eth0, INVALID_HANDLE_VALUE);
    EXPECT_EQ(os.openDevices(), 1);

    DWORD oid = OID_802_3_PERMANENT_ADDRESS;
    DWORD otherOid = 0x01010102;  // the current address
    std::uint8_t out[256];
    // A marker value, so that any byte written by a refused query, or past the end of a good one,
    // can be seen.
    std::fill(std::begin(out), std::end(out), 0xee);
    DWORD returned = 0;
    auto query = [&](HANDLE h, DWORD code, DWORD* in, DWORD inSize, DWORD outSize, LPOVERLAPPED overlapped) {
        return calls().DeviceIoControl(h, code, in, inSize, out, outSize, &returned, overlapped);
    };
    alignas(16) std::uint8_t overlapped[64] = {};
    struct Refused {
        const char* what;
        DWORD code;
        DWORD* in;
        DWORD inSize;
        DWORD outSize;
        LPOVERLAPPED overlapped;
    };
    // Each row spoils one aspect of the query that succeeds further down, so the refusal can be
    // put down to that aspect.
    const std::vector<Refused> refused = {
        {"another object", IOCTL_NDIS_QUERY_GLOBAL_STATS, &otherOid, sizeof otherOid, sizeof out, nullptr},
        {"another request", 0x00170006, &oid, sizeof oid, sizeof out, nullptr},
        {"no input", IOCTL_NDIS_QUERY_GLOBAL_STATS, nullptr, 0, sizeof out, nullptr},
        {"a short input", IOCTL_NDIS_QUERY_GLOBAL_STATS, &oid, 2, sizeof out, nullptr},
        {"an output shorter than the address", IOCTL_NDIS_QUERY_GLOBAL_STATS, &oid, sizeof oid, 5, nullptr},
        {"overlapped I/O", IOCTL_NDIS_QUERY_GLOBAL_STATS, &oid, sizeof oid, sizeof out,
         reinterpret_cast<LPOVERLAPPED>(overlapped)},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(query(eth0, r.code, r.in, r.inSize, r.outSize, r.overlapped));
        // The marker is still there, so a refused query has not begun to fill the output.
        EXPECT_EQ(out[0], 0xee) << "nothing written";
    }

    ASSERT_TRUE(query(eth0, IOCTL_NDIS_QUERY_GLOBAL_STATS, &oid, sizeof oid, sizeof out, nullptr));
    EXPECT_EQ(returned, 6u);
    // Seven bytes are compared though six were returned: the seventh must still be the marker,
    // although the caller offered 256 bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 7),
              (std::vector<std::uint8_t>{0x08, 0x00, 0x27, 0x12, 0x34, 0x56, 0xee}));

    // A closed, a doubled or a made-up handle is refused, not followed.
    int notAHandle = 0;
    // Points to a real int, so following it would not crash but read a wrong object; the handle
    // has to be looked up among the open ones instead.
    EXPECT_FALSE(calls().CloseHandle(&notAHandle));
    EXPECT_FALSE(query(&notAHandle, IOCTL_NDIS_QUERY_GLOBAL_STATS, &oid, sizeof oid, sizeof out, nullptr));
    EXPECT_FALSE(calls().CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_TRUE(calls().CloseHandle(eth0));
    EXPECT_EQ(os.openDevices(), 0);
    // The second close of the same handle must fail and, as the last line checks, must not reach
    // the count of open devices.
    EXPECT_FALSE(calls().CloseHandle(eth0));
    EXPECT_FALSE(query(eth0, IOCTL_NDIS_QUERY_GLOBAL_STATS, &oid, sizeof oid, sizeof out, nullptr));
    EXPECT_EQ(os.openDevices(), 0) << "the source saw one close per open";
}

}  // namespace
