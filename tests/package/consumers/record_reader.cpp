// Built as C++11 against the installed linkmond.hpp and liblinkmond.so: the
// same lines as record_reader.c, with the address turned into text by the
// header's chInAddr, then the local time's year and the adapter list, which
// is empty outside the service's process.
#include <linkmond.hpp>

#include <iostream>
#include <list>

int main() {
    const chInAddr ip(netGetLocalIP_ipv4());
    std::cout << "running " << (netServiceRuning() != 0) << '\n'
              << "cable " << (netIsCableConnected() ? 1 : 0) << '\n'
              << "ip " << ip.toString() << '\n'
              << "wanSta " << netGetWanSta_ipv4() << '\n'
              << "service " << getServiceName() << '\n';
    const chTime now = timeGetLocalTime();
    std::cout << "sane-year " << (now.year() >= 2020 && now.toString().size() == 23) << '\n';
    const std::list<AdapterEntry> adapters = netGetAdapterList();
    std::cout << "adapters " << adapters.size() << '\n';
    return 0;
}
