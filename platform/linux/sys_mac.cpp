// sysGetMAC on Linux: the link-layer addresses that getifaddrs reports, and
// sysfs for which of them hardware backs. On a typical host the lowest
// indices go to virtual links (ifb, bridges, dummies), so the index alone
// would name one of those rather than the machine's network card.
#include "platform/linux/sys_mac.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <memory>
#include <mutex>
#include <tuple>

#include "platform/sys_mac.h"

namespace platform::linux_mac {

const Link* pickSystemLink(const std::vector<Link>& links) {
    const Link* best = nullptr;
    // Smaller is better: device first, then up, then the lower index.
    auto rank = [](const Link& l) { return std::make_tuple(!l.hasDevice, !l.up, l.index); };
    for (const Link& l : links)
        if (best == nullptr || rank(l) < rank(*best)) best = &l;
    return best;
}

std::vector<Link> systemLinks(const std::string& netClassDir) {
    std::vector<Link> links;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // Out of memory is for a later call to get past; anything else means
        // there is no address to be had.
        if (errno == ENOMEM) throw std::bad_alloc();
        return links;
    }
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET || !ifa->ifa_name) continue;
        if (ifa->ifa_flags & IFF_LOOPBACK) continue;
        sockaddr_ll ll;
        std::memcpy(&ll, ifa->ifa_addr, sizeof ll);
        if (ll.sll_hatype == ARPHRD_LOOPBACK || ll.sll_halen != 6) continue;
        static const unsigned char zero[6] = {};
        if (std::memcmp(ll.sll_addr, zero, 6) == 0) continue;
        Link link;
        link.name = ifa->ifa_name;
        link.index = ll.sll_ifindex;
        link.up = (ifa->ifa_flags & IFF_UP) != 0;
        // The kernel's interface names never hold '/', so this stays below
        // netClassDir; "device" is a symbolic link there, not followed.
        struct stat st {};
        link.hasDevice = lstat((netClassDir + "/" + link.name + "/device").c_str(), &st) == 0;
        std::memcpy(link.mac.data(), ll.sll_addr, 6);
        links.push_back(std::move(link));
    }
    return links;
}

}  // namespace platform::linux_mac

namespace {
// Found once; a look-up that ran out of memory is tried again at the next
// call. (Not std::call_once: an exception through it hangs the next caller
// under some thread runtimes.)
unsigned char g_mac[6];  // written once, under g_macMutex, before g_macFound
std::atomic<bool> g_macFound{false};
std::mutex g_macMutex;

// Throws when memory runs out.
void findMac() {
    const auto links = platform::linux_mac::systemLinks("/sys/class/net");
    if (const auto* link = platform::linux_mac::pickSystemLink(links)) std::memcpy(g_mac, link->mac.data(), 6);
}
}  // namespace

const unsigned char* sysGetMAC() {
    if (g_macFound.load(std::memory_order_acquire)) return g_mac;
    try {
        const std::lock_guard<std::mutex> lock(g_macMutex);
        if (!g_macFound.load(std::memory_order_relaxed)) {
            findMac();
            g_macFound.store(true, std::memory_order_release);
        }
    } catch (...) {
        // Out of memory: six zero octets for this call only, not for the
        // rest of the process.
        static const unsigned char zero[6] = {};
        return zero;
    }
    return g_mac;
}
