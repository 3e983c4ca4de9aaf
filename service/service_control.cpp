#include "service/service_control.h"

#include "service/network_service.h"
#include "state/status_queries.h"

namespace {
// The single instance, owned from startNetworkService to stopNetworkService.
// Written only by the controlling thread; read by the adapter-list callers,
// which the contract keeps away from start and stop.
networkService* serviceInstance = nullptr;
}  // namespace

namespace service {

networkService* startNetworkService(bool flag) {
    if (serviceInstance != nullptr) return serviceInstance;
    // Value-initialised, and published before setup: while the framework
    // starts it, the adapter-list calls already reach its empty set.
    serviceInstance = new networkService();
    serviceInstance->setupService(SERVICE_NAME, flag);
    return serviceInstance;
}

void stopNetworkService() {
    if (serviceInstance == nullptr) return;
    serviceInstance->cleanupService();
    delete serviceInstance;
    serviceInstance = nullptr;
}

networkService* networkServiceInstance() { return serviceInstance; }

int networkServiceRunning() { return state::serviceTaskRunning() ? 1 : 0; }

std::int32_t networkAdapterCount() {
    return serviceInstance != nullptr ? serviceInstance->adapterList.getAdapterCount() : 0;
}

std::list<AdapterEntry> networkAdapterList() {
    return serviceInstance != nullptr ? serviceInstance->adapterList.getAdapterList() : std::list<AdapterEntry>();
}

}  // namespace service
