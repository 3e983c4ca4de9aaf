// sysGetMAC on Windows: the hardware addresses that the IP Helper adapter
// table reports.
#include <winsock2.h>
#include <iphlpapi.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/sys_mac.h"

namespace {
unsigned char g_mac[6];  // written once, under g_macOnce
std::once_flag g_macOnce;

void findMac() {
    const ULONG flags =
        GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The table may grow between the size query and the read.
    for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.assign(size, 0);
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                  &size);
    }
    if (rc != NO_ERROR) return;
    DWORD bestIndex = ULONG_MAX;
    static const unsigned char zero[6] = {};
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->PhysicalAddressLength != 6) continue;
        if (std::memcmp(a->PhysicalAddress, zero, 6) == 0) continue;
        if (a->IfIndex < bestIndex) {
            bestIndex = a->IfIndex;
            std::memcpy(g_mac, a->PhysicalAddress, 6);
        }
    }
}
}  // namespace

const unsigned char* sysGetMAC() {
    std::call_once(g_macOnce, findMac);
    return g_mac;
}
