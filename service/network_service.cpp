#include "service/network_service.h"

#include "adapters/publication.h"
#include "platform/base.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "service/messages.h"
#include "service/notify.h"

namespace {
constexpr const char* kModule = "NetworkServer";
const chMessageProc kMonitorCycle = static_cast<chMessageProc>(&networkService::onMonitorTimer);
}  // namespace

networkService::~networkService() { cleanupService(); }

bool networkService::onStart() {
    OsNetworkAdapter::onStart();
    netInfo = getSharedNetInfo();
    // Without a record the service still scans (the adapter list stays
    // available in this process) but publishes nothing and stores no task.
    if (netInfo != nullptr) {
        const std::uint32_t task = etlGetCurrentTaskId();
        // Two writers would overwrite each other's task and announce every
        // change twice; the running one keeps the record.
        if (std::string why; !recordWriter.Claim(SHARED_NET_INFO_NAME, task, &why)) {
            SpdLog_ModuleTrace(4, kModule, "the service does not start: %s", why.c_str());
            netInfo = nullptr;
            return false;
        }
        storeSharedField(netInfo->serviceTaskId, task);
    }
    // The first cycle runs as soon as this thread is free, not after the
    // first interval; onStart itself never scans.
    hostThread().MsgAsyncCall(this, kMonitorCycle, MSG_ASYNC_SCAN, 0, 0, 0, nullptr, 0, nullptr);
    monitorTimer.SetTimer(MONITOR_INTERVAL_MS, this, kMonitorCycle);
    return true;
}

void networkService::onStop() { recordWriter.Release(); }

bool networkService::keepsItsRecord() {
    if (netInfo == nullptr || sharedNetInfoStillNamed(netInfo)) return true;
    SpdLog_ModuleTrace(4, kModule,
                       "the record %s/%s is no longer the one this service writes (the runtime directory was removed "
                       "or the record replaced); nobody new would see its publications, so the service stops",
                       platform::runtimeDirectory().c_str(), SHARED_NET_INFO_NAME);
    return false;
}

int networkService::onMonitorTimer(msgObject&) {
    if (!keepsItsRecord()) {
        // From the host thread: the loop ends after this call, and no later
        // tick or call reaches the instance. onStop releases the claim.
        cleanupService();
        return 1;
    }
    if (adapterList.scanAdapters() != 0) postNetworkGroupMessage(MSG_ADAPTERS_CHANGED, 0, 0);
    updateCurrentAdapter(netInfo);
    return 1;
}

// Both answer false and touch nothing without a record.
bool networkService::updateCurrentAdapter(SharedNetInfo* info) { return ::updateCurrentAdapter(adapterList, info); }

bool networkService::publishAdapter(SharedNetInfo* info, const AdapterInfo& current) {
    return ::publishAdapter(info, current);
}
