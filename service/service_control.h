// The process's single network service and the questions about it. The
// exports startService, stopService, netServiceRuning, netGetAdapterCount and
// netGetAdapterList are thin wrappers of these.
//
// startNetworkService and stopNetworkService are called from one thread,
// never at the same time as each other or as the adapter-list functions.
#pragma once

#include <cstdint>
#include <list>

#include "adapters/adapter_info.h"

class networkService;

namespace service {

// Creates the instance and sets it up under SERVICE_NAME with flag, or
// returns the existing one untouched (flag then unused).
networkService* startNetworkService(bool flag);
// Cleans the instance up, destroys it and forgets it; nothing without one.
void stopNetworkService();
// The instance, null when none.
networkService* networkServiceInstance();
// 1 while the task stored in the shared record lives, else 0. Any process.
int networkServiceRunning();
// From the instance's adapter set; 0 and empty without an instance.
std::int32_t networkAdapterCount();
std::list<AdapterEntry> networkAdapterList();

}  // namespace service
