// Checks every status query against the fields of a record.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "state/shared_net_info.h"
#include "state/status_queries.h"

namespace linkmond_test {

// in_addr and in6_addr have no operator==, so addresses are compared as raw memory, with no byte
// order conversion.
inline bool sameBytes(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// The queries take no record, so the caller must first make r the state they are meant to report.
// EXPECT macros do not stop at a failure, so one call shows all mismatching fields.
inline void expectQueriesMatch(const SharedNetInfo& r) {
    in_addr a4;
    in6_addr a6;
    a4 = state::netGetLocalIP_ipv4();
    EXPECT_TRUE(sameBytes(&a4, &r.localIpv4, 4));
    a4 = state::netGetWanNetmask_ipv4();
    EXPECT_TRUE(sameBytes(&a4, &r.netmaskIpv4, 4));
    a4 = state::netGetWanGateway_ipv4();
    EXPECT_TRUE(sameBytes(&a4, &r.gatewayIpv4, 4));
    a4 = state::netGetWanPrimaryDNS_ipv4();
    EXPECT_TRUE(sameBytes(&a4, &r.primaryDnsIpv4, 4));
    a4 = state::netGetWanSecondaryDNS_ipv4();
    EXPECT_TRUE(sameBytes(&a4, &r.secondaryDnsIpv4, 4));
    a6 = state::netGetLocalIP_ipv6();
    EXPECT_TRUE(sameBytes(&a6, r.localIpv6, 16));
    a6 = state::netGetWanNetmask_ipv6();
    EXPECT_TRUE(sameBytes(&a6, r.netmaskIpv6, 16));
    a6 = state::netGetWanGateway_ipv6();
    EXPECT_TRUE(sameBytes(&a6, r.gatewayIpv6, 16));
    a6 = state::netGetWanPrimaryDNS_ipv6();
    EXPECT_TRUE(sameBytes(&a6, r.primaryDnsIpv6, 16));
    a6 = state::netGetWanSecondaryDNS_ipv6();
    EXPECT_TRUE(sameBytes(&a6, r.secondaryDnsIpv6, 16));
    EXPECT_EQ(state::netGetNetworkErrorCode(), r.networkErrorCode);
    EXPECT_EQ(state::netGetVPNStatus(), r.vpnStatus);
    EXPECT_EQ(state::netGetWanIPMode(), r.wanIPMode);
    EXPECT_EQ(state::netGetWanSta_ipv4(), r.wanStaIpv4);
    EXPECT_EQ(state::netGetWanSta_ipv6(), r.wanStaIpv6);
    EXPECT_EQ(state::netGetWanType_ipv4(), r.wanTypeIpv4);
    EXPECT_EQ(state::netGetWanType_ipv6(), r.wanTypeIpv6);
    // The record holds these flags as numbers and the queries are compared with a truth value: any
    // non-zero field, 2 as well as 1, expects true.
    EXPECT_EQ(state::netIsCableConnected(), r.cableConnected != 0);
    EXPECT_EQ(state::netIsIPConflictting_ipv4(), r.ipConflictIpv4 != 0);
    EXPECT_EQ(state::netIsIPConflictting_ipv6(), r.ipConflictIpv6 != 0);
    EXPECT_EQ(state::timeIsTrusted(), r.timeTrusted != 0);
    EXPECT_EQ(state::serviceTaskId(), r.serviceTaskId);
}

// The initial record, built independently of initSharedNetInfo.
inline SharedNetInfo expectedInitialRecord() {
    SharedNetInfo r;
    // Clears padding as well as fields, so each field not assigned below is expected to be zero.
    // The cast to void* avoids a compiler warning about writing over an object of class type.
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    r.cableConnected = 1;
    r.wanStaIpv4 = 2;
    r.wanTypeIpv4 = 2;
    // 8 hours: 8 * 3600 = 28800.
    r.zoneOffsetSeconds = 28800;
    return r;
}

}  // namespace linkmond_test
