// Thin bodies of the service and adapter-list exports.
#include "api/linkmond.hpp"
#include "service/network_service.h"
#include "service/reports.h"
#include "service/service_control.h"

namespace {
// The runtime's reports become the module's log lines from the moment the
// library is loaded.
[[maybe_unused]] const bool kReportsLogged = (service::logReports(), true);
}  // namespace

LINKMOND_API void* startService(bool flag) {
    try {
        return service::startNetworkService(flag);
    } catch (...) {
        return service::networkServiceInstance();
    }
}

LINKMOND_API void stopService() {
    try {
        service::stopNetworkService();
    } catch (...) {}
}

LINKMOND_API const char* getServiceName() { return SERVICE_NAME; }

LINKMOND_API int netServiceRuning() {
    try {
        return service::networkServiceRunning();
    } catch (...) {
        return 0;
    }
}

LINKMOND_API int netGetAdapterCount() {
    try {
        return service::networkAdapterCount();
    } catch (...) {
        return 0;
    }
}

LINKMOND_API std::list<AdapterEntry> netGetAdapterList() {
    try {
        return service::networkAdapterList();
    } catch (...) {
        return {};
    }
}
