/* A C99 host of the library, built against api/linkmond.h alone (as an
 * installed host would be): every C-typed export is called once, so that a
 * declaration C cannot take, or a function missing from the library, fails
 * the build. Prints the record's address and link flag. */
#include "api/linkmond.h"

#include <stdio.h>

int main(void) {
    struct in_addr ip = netGetLocalIP_ipv4();
    struct in6_addr ip6 = netGetLocalIP_ipv6();
    const unsigned char* b = (const unsigned char*)&ip;
    int sum = netGetNetworkErrorCode() + netGetVPNStatus() + netGetWanIPMode() + netGetWanSta_ipv4() +
              netGetWanSta_ipv6() + netGetWanType_ipv4() + netGetWanType_ipv6() + netServiceRuning() +
              netGetAdapterCount();
    struct in_addr others[] = {netGetWanGateway_ipv4(), netGetWanNetmask_ipv4(), netGetWanPrimaryDNS_ipv4(),
                               netGetWanSecondaryDNS_ipv4()};
    struct in6_addr others6[] = {netGetWanGateway_ipv6(), netGetWanNetmask_ipv6(), netGetWanPrimaryDNS_ipv6(),
                                 netGetWanSecondaryDNS_ipv6()};
    bool flags = netIsIPConflictting_ipv4() || netIsIPConflictting_ipv6() || timeIsTrusted();
    (void)others;
    (void)others6;
    (void)ip6;
    (void)flags;
    (void)sum;
    if (0) {
        startService(true);
        stopService();
        PostNetworkGroupMessage(MSG_STATUS_CHANGED, 0, 0);
        PostTimeGroupMessage(MSG_TIME_CHANGED, 0, 0);
    }
    printf("%s %u.%u.%u.%u cable %d mac %s\n", getServiceName(), b[0], b[1], b[2], b[3], netIsCableConnected() ? 1 : 0,
           netGetMACText(':'));
    return 0;
}
