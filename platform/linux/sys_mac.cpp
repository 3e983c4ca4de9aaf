// sysGetMAC on Linux: the link-layer addresses that getifaddrs reports.
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "platform/service.h"

namespace {
unsigned char g_mac[6];  // written once, under g_macOnce
std::once_flag g_macOnce;

void findMac() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    int bestIndex = INT_MAX;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
        if (ifa->ifa_flags & IFF_LOOPBACK) continue;
        sockaddr_ll ll;
        std::memcpy(&ll, ifa->ifa_addr, sizeof ll);
        if (ll.sll_hatype == ARPHRD_LOOPBACK || ll.sll_halen != 6) continue;
        static const unsigned char zero[6] = {};
        if (std::memcmp(ll.sll_addr, zero, 6) == 0) continue;
        if (ll.sll_ifindex < bestIndex) {
            bestIndex = ll.sll_ifindex;
            std::memcpy(g_mac, ll.sll_addr, 6);
        }
    }
    freeifaddrs(list);
}
}  // namespace

const unsigned char* sysGetMAC() {
    std::call_once(g_macOnce, findMac);
    return g_mac;
}
