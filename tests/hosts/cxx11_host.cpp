// A C++11 host of the library, built against api/linkmond.hpp alone: it runs
// the service in its own process and prints what the three C++-valued
// exports hand over, through the header's own chInAddr, chTime and
// AdapterEntry:
//   adapter <name> <address>     one line per record, once the first scan is in
//   local <YYYY-MM-DD HH:MM:SS.mmm>
#include "api/linkmond.hpp"

#include <chrono>
#include <iostream>
#include <list>
#include <thread>

int main() {
    startService(true);
    // The first scan runs on the service's own thread, after startService
    // has returned.
    for (int i = 0; i < 100 && netGetAdapterCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::list<AdapterEntry> adapters = netGetAdapterList();
    for (std::list<AdapterEntry>::const_iterator it = adapters.begin(); it != adapters.end(); ++it) {
        std::cout << "adapter " << it->name << ' ' << it->ip.toString() << '\n';
    }
    std::cout << "local " << timeGetLocalTime().toString() << '\n';
    stopService();
    return adapters.empty() ? 1 : 0;
}
