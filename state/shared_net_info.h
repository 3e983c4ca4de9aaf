// The shared network record "networkData": 216 bytes, the same in every
// process that loads the library. Its layout is a format shared between
// processes and tools; every offset is checked below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/inet.h"

struct SharedNetInfo {
    std::uint32_t serviceTaskId;    // 0x00 task of the service's thread
    std::uint8_t mac[6];            // 0x04
    std::uint8_t reserved0A[2];     // 0x0A
    std::int32_t networkErrorCode;  // 0x0C
    std::uint8_t cableConnected;    // 0x10 flag
    std::uint8_t reserved11[3];     // 0x11
    std::int32_t wanIPMode;         // 0x14
    std::int32_t wanStaIpv4;        // 0x18
    std::int32_t wanTypeIpv4;       // 0x1C
    std::uint8_t ipConflictIpv4;    // 0x20 flag
    std::uint8_t reserved21[3];     // 0x21
    in_addr localIpv4;              // 0x24 network byte order
    in_addr netmaskIpv4;            // 0x28
    in_addr gatewayIpv4;            // 0x2C
    in_addr primaryDnsIpv4;         // 0x30
    in_addr secondaryDnsIpv4;       // 0x34
    std::int32_t wanStaIpv6;        // 0x38
    std::int32_t wanTypeIpv6;       // 0x3C
    std::uint8_t ipConflictIpv6;    // 0x40 flag
    std::uint8_t reserved41[1];     // 0x41
    // The IPv6 fields are only 2-byte aligned, so they are raw octets: an
    // in6_addr member would be moved to a 4-byte boundary.
    std::uint8_t localIpv6[16];         // 0x42
    std::uint8_t netmaskIpv6[16];       // 0x52
    std::uint8_t gatewayIpv6[16];       // 0x62
    std::uint8_t primaryDnsIpv6[16];    // 0x72
    std::uint8_t secondaryDnsIpv6[16];  // 0x82
    std::uint8_t reserved92[42];        // 0x92 never touched here
    std::uint8_t timeTrusted;           // 0xBC flag
    std::uint8_t reservedBD[3];         // 0xBD
    std::int32_t extraOffsetSeconds;    // 0xC0
    std::int32_t zoneOffsetSeconds;     // 0xC4
    std::int32_t vpnStatus;             // 0xC8
    std::uint8_t reservedCC[12];        // 0xCC never touched here
};

static_assert(sizeof(in_addr) == 4);
static_assert(sizeof(SharedNetInfo) == 216);
static_assert(offsetof(SharedNetInfo, serviceTaskId) == 0x00);
static_assert(offsetof(SharedNetInfo, mac) == 0x04);
static_assert(offsetof(SharedNetInfo, networkErrorCode) == 0x0C);
static_assert(offsetof(SharedNetInfo, cableConnected) == 0x10);
static_assert(offsetof(SharedNetInfo, wanIPMode) == 0x14);
static_assert(offsetof(SharedNetInfo, wanStaIpv4) == 0x18);
static_assert(offsetof(SharedNetInfo, wanTypeIpv4) == 0x1C);
static_assert(offsetof(SharedNetInfo, ipConflictIpv4) == 0x20);
static_assert(offsetof(SharedNetInfo, localIpv4) == 0x24);
static_assert(offsetof(SharedNetInfo, netmaskIpv4) == 0x28);
static_assert(offsetof(SharedNetInfo, gatewayIpv4) == 0x2C);
static_assert(offsetof(SharedNetInfo, primaryDnsIpv4) == 0x30);
static_assert(offsetof(SharedNetInfo, secondaryDnsIpv4) == 0x34);
static_assert(offsetof(SharedNetInfo, wanStaIpv6) == 0x38);
static_assert(offsetof(SharedNetInfo, wanTypeIpv6) == 0x3C);
static_assert(offsetof(SharedNetInfo, ipConflictIpv6) == 0x40);
static_assert(offsetof(SharedNetInfo, localIpv6) == 0x42);
static_assert(offsetof(SharedNetInfo, netmaskIpv6) == 0x52);
static_assert(offsetof(SharedNetInfo, gatewayIpv6) == 0x62);
static_assert(offsetof(SharedNetInfo, primaryDnsIpv6) == 0x72);
static_assert(offsetof(SharedNetInfo, secondaryDnsIpv6) == 0x82);
static_assert(offsetof(SharedNetInfo, reserved92) == 0x92);
static_assert(offsetof(SharedNetInfo, timeTrusted) == 0xBC);
static_assert(offsetof(SharedNetInfo, extraOffsetSeconds) == 0xC0);
static_assert(offsetof(SharedNetInfo, zoneOffsetSeconds) == 0xC4);
static_assert(offsetof(SharedNetInfo, vpnStatus) == 0xC8);
static_assert(offsetof(SharedNetInfo, reservedCC) == 0xCC);

namespace shared_net_info_detail {
// This process's mapping; null until obtained, never cleared afterwards.
// Stored under the named-object mutex, read without a lock.
extern std::atomic<SharedNetInfo*> mapping;
SharedNetInfo* obtain() noexcept;
}  // namespace shared_net_info_detail

// This process's mapping of the record; null while it cannot be obtained
// (the next call then tries again), also when obtaining it ran out of memory.
// Once obtained, a call is one load.
inline SharedNetInfo* getSharedNetInfo() noexcept {
    if (SharedNetInfo* info = shared_net_info_detail::mapping.load(std::memory_order_acquire)) return info;
    return shared_net_info_detail::obtain();
}
// The name of the record's named object.
inline constexpr const char* SHARED_NET_INFO_NAME = "networkData";
// Whether info, this process's mapping, is still the record that the name
// reaches: false once the record was removed or replaced (the runtime
// directory deleted, say), when new openers get another record and never see
// what is written into this one.
bool sharedNetInfoStillNamed(const SharedNetInfo* info) noexcept;
// Whether info, this process's mapping, still has its 216 bytes. The record's
// owner can cut the file short under every process that maps it; its writer
// then gets it back here at full size, zero-filled, at the same address
// (Restored: the caller initialises it again).
enum class SharedNetInfoExtent { Intact, Restored, Short };
SharedNetInfoExtent restoreSharedNetInfoIfShrunk(SharedNetInfo* info) noexcept;
// Puts the initial values into a record that was just created.
void initSharedNetInfo(SharedNetInfo* info) noexcept;
// The initial values, as initSharedNetInfo writes them. The queries answer
// from this when no record can be obtained.
const SharedNetInfo& initialSharedNetInfo() noexcept;

// The record is read and written without a lock by several threads and
// processes at once. Each 32-bit field and each flag is loaded and stored
// whole through these (plain moves on the machine, but visible as atomic to
// the compiler and to the thread sanitizer). The 16-byte IPv6 fields are
// copied as blocks with no such guarantee.
template <typename T>
inline T loadSharedField(T& field) noexcept {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <typename T>
inline void storeSharedField(T& field, T value) noexcept {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
