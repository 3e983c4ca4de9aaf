#include "service/service_control.h"

#include <atomic>

#include "service/network_service.h"
#include "state/status_queries.h"

namespace {
// The single instance, owned from startNetworkService to stopNetworkService.
// Written only by the controlling thread. The adapter-list callers, kept away
// from stop by contract but not from start, read it on their own threads.
std::atomic<networkService*> serviceInstance{nullptr};
}  // namespace

namespace service {

networkService* startNetworkService(bool flag) {
    if (networkService* running = serviceInstance.load(std::memory_order_acquire)) return running;
    // Value-initialised, and published before setup: while the framework
    // starts it, the adapter-list calls already reach its empty set.
    auto* created = new networkService();
    serviceInstance.store(created, std::memory_order_release);
    created->setupService(SERVICE_NAME, flag);
    return created;
}

void stopNetworkService() {
    networkService* running = serviceInstance.load(std::memory_order_acquire);
    if (running == nullptr) return;
    running->cleanupService();
    delete running;
    serviceInstance.store(nullptr, std::memory_order_release);
}

networkService* networkServiceInstance() { return serviceInstance.load(std::memory_order_acquire); }

int networkServiceRunning() { return state::serviceTaskRunning() ? 1 : 0; }

std::int32_t networkAdapterCount() {
    networkService* running = serviceInstance.load(std::memory_order_acquire);
    return running != nullptr ? running->adapterList.getAdapterCount() : 0;
}

std::list<AdapterEntry> networkAdapterList() {
    networkService* running = serviceInstance.load(std::memory_order_acquire);
    return running != nullptr ? running->adapterList.getAdapterList() : std::list<AdapterEntry>();
}

}  // namespace service
